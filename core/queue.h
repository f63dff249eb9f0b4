/*
 * A bounded first-in-first-out queue of 50 frame or packet records between
 * the decoder stage's worker and its readers. It never blocks: a write to a
 * full queue and a read from an empty one fail at once with KAVO_E_AGAIN
 * (-2). A write copies the record, payload included; a read hands the
 * queued payload over to the reader's record, so the slot holds no memory
 * once it is read and producer and consumer never share memory. A writer
 * that waits for room attaches a signal, which every read and flush
 * notifies.
 */
#ifndef KAVO_QUEUE_H
#define KAVO_QUEUE_H

#include <pthread.h>
#include <stdint.h>

#include "velto/velto/atomic.h"
#include "velto/velto/export.h"
#include "velto/velto/results.h"
#include "velto/velto/velto.h"

VELTO_BEGIN_DECLS

#define KAVO_DATA_CAPACITY 50

/* Queue kinds. */
#define KAVO_DATA_FRAMES 0
#define KAVO_DATA_PACKETS 1

/* The slots and indices are guarded by `lock`; `count` and `bytes` change
 * under it too, and are atomic for the readers that look without it. */
typedef struct kavo_data {
    velto_frame *frames[KAVO_DATA_CAPACITY]; /* mode 0: the slot records, under lock */
    velto_pkt *packets[KAVO_DATA_CAPACITY];  /* mode 1: the slot records, under lock */
    int32_t read_index;                      /* slot read next, under lock */
    int32_t write_index;                     /* slot written next, under lock */
    VELTO_ATOMIC(int32_t) count;             /* entries not yet read, 0 to 50; atomic */
    int32_t mode;                            /* 0 frames, 1 packets */
    pthread_mutex_t *lock;                   /* owned; held by write, read, flush */
    VELTO_ATOMIC64(int64_t) bytes;           /* payload bytes of the entries not yet read;
                                                atomic */
    struct kavo_signal *signal;              /* not owned, may be NULL: notified after every
                                                read and flush; set before the queue is shared */
} kavo_data;

/* A new empty queue of `mode` 0 (frames) or 1 (packets); NULL for any other
 * mode or when memory is exhausted. */
VELTO_API kavo_data *kavo_data_alloc(int mode);
/* Copies `record` (a velto_frame for mode 0, a velto_pkt for mode 1) into the
 * queue. 0; KAVO_E_AGAIN (-2) when full; KAVO_E_ARG (-255) for a NULL queue
 * or record, or a record whose size promises bytes that it has no data for; AVERROR(ENOMEM) when the copy
 * cannot be allocated. Nothing changes on failure. */
VELTO_API int kavo_data_write(kavo_data *queue, void *record);
/* Moves the oldest entry into `record`, releasing what the record held; the
 * payload is handed over, not copied. 0; KAVO_E_AGAIN (-2) when empty;
 * KAVO_E_ARG (-255) for a NULL queue or record; AVERROR(ENOMEM) when a packet's FFmpeg reference cannot
 * be made. On failure the record and the queue are untouched. */
VELTO_API int kavo_data_read(kavo_data *queue, void *record);
/* Empties the queue, releases the payloads it held and zeroes pts and
 * duration of every slot; 0, or KAVO_E_ARG (-255) for a NULL queue. */
VELTO_API int kavo_data_flush(kavo_data *queue);
/* Frees the queue and its slots; NULL is ignored. No other thread may use
 * the queue any more. */
VELTO_API void kavo_data_close(kavo_data *queue);

/* Internal, for the decoder stage's worker: like kavo_data_write, but the
 * record's payload moves into the queue instead of being copied, with a
 * packet's FFmpeg packet, or a frame's FFmpeg picture when the frame
 * carries its planes by reference (data NULL, `size` their bytes); the
 * record is left without them. A read hands such a picture on as it is. */
int kavo_data_put(kavo_data *queue, void *record);

/* Internal: attaches `signal` (NULL detaches), which every later read and
 * flush notifies once the queue's lock is released, so that a writer can
 * wait for room on it. Call before other threads use the queue. */
void kavo_data_set_signal(kavo_data *queue, struct kavo_signal *signal);

/* The fill level, for readers that look at it without taking the lock. */
static inline int32_t kavo_data_count(const kavo_data *queue)
{
#ifdef __cplusplus
    return queue->count.load(std::memory_order_acquire);
#else
    return __atomic_load_n(&queue->count, __ATOMIC_ACQUIRE);
#endif
}

/* Payload bytes queued, for a writer that bounds the queue's memory. */
static inline int64_t kavo_data_bytes(const kavo_data *queue)
{
#ifdef __cplusplus
    return queue->bytes.load(std::memory_order_acquire);
#else
    return __atomic_load_n(&queue->bytes, __ATOMIC_ACQUIRE);
#endif
}

VELTO_END_DECLS

#endif
