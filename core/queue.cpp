#include "core/queue.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "core/thread.h"

namespace {

const char *const kModule = "core/queue";

// `count` and `bytes` are read by other threads without the lock
// (kavo_data_count, kavo_data_bytes); they are written under it.
static_assert(velto_atomic_fits<int32_t> && velto_atomic_fits<int64_t>);
static_assert(offsetof(kavo_data, count) % sizeof(int32_t) == 0);
static_assert(offsetof(kavo_data, bytes) % sizeof(int64_t) == 0);

void store_count(kavo_data *q, int32_t value)
{
    q->count.store(value, std::memory_order_release);
}

bool has_payload(const uint8_t *data, int32_t size)
{
    return data && size > 0;
}

// A record may carry no payload (size 0 or unset), but never a size
// without the bytes behind it.
bool payload_valid(const uint8_t *data, int32_t size)
{
    return size <= 0 || data;
}

// A fresh copy of a payload, or nullptr with *ok cleared when it cannot be
// made. No payload copies to nullptr.
uint8_t *copy_payload(const uint8_t *data, int32_t size, bool *ok)
{
    *ok = true;
    if (!has_payload(data, size))
        return nullptr;
    auto *copy = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
    if (!copy) {
        *ok = false;
        return nullptr;
    }
    memcpy(copy, data, static_cast<size_t>(size));
    return copy;
}

// The descriptive fields of a frame. Its FFmpeg frame (avframe) is never
// copied: a queued frame is its flat payload plus these fields, or, moved
// in by the decoder stage, a picture its FFmpeg frame references.
void copy_frame_fields(velto_frame *dst, const velto_frame *src)
{
    dst->size = src->size;
    dst->media_type = src->media_type;
    dst->format = src->format;
    dst->height = src->height;
    dst->width = src->width;
    dst->channels = src->channels;
    dst->duration = src->duration;
    dst->nb_samples = src->nb_samples;
    dst->pts = src->pts;
    memcpy(dst->linesize, src->linesize, sizeof(dst->linesize));
}

void copy_packet_fields(velto_pkt *dst, const velto_pkt *src)
{
    dst->size = src->size;
    dst->pts = src->pts;
    dst->duration = src->duration;
    dst->media_type = src->media_type;
}

// How a record reaches its destination: a copy of its payload (the
// caller's write, which keeps its record), or the payload itself, which
// the source gives up (the worker's put and every read).
enum class Transfer { copy, move };

// Everything is allocated before the destination is touched, so a failed
// copy leaves it as it was.
int transfer_frame(velto_frame *dst, velto_frame *src, Transfer how)
{
    uint8_t *data = src->data;
    if (how == Transfer::copy) {
        bool ok;
        data = copy_payload(src->data, src->size, &ok);
        if (!ok) {
            velto_logp(0, VELTO_LOG_ERROR, kModule, "copy_frame",
                       "cannot allocate the frame payload");
            return AVERROR(ENOMEM);
        }
    }
    velto_frame_unref(dst);
    copy_frame_fields(dst, src);
    dst->data = data;
    if (how == Transfer::move) {
        // A picture held by reference moves with the record.
        src->data = nullptr;
        if (dst->avframe && src->avframe)
            av_frame_move_ref(dst->avframe, src->avframe);
    }
    return 0;
}

// The destination gets a new FFmpeg packet referencing the source's data
// (a read, or a caller's write) or the source's own (the worker's put); a
// source without one leaves an empty packet, so every record keeps its
// packet.
int transfer_packet(velto_pkt *dst, velto_pkt *src, Transfer payload, Transfer avpkt_how)
{
    bool ok = true;
    uint8_t *data = payload == Transfer::copy ? copy_payload(src->data, src->size, &ok) : src->data;
    AVPacket *avpkt = avpkt_how == Transfer::copy && src->avpkt ? av_packet_clone(src->avpkt)
                                                                : av_packet_alloc();
    if (!ok || !avpkt) {
        if (payload == Transfer::copy)
            free(data);
        av_packet_free(&avpkt);
        velto_logp(0, VELTO_LOG_ERROR, kModule, "copy_packet", "cannot allocate the packet copy");
        return AVERROR(ENOMEM);
    }
    if (avpkt_how == Transfer::move && src->avpkt)
        av_packet_move_ref(avpkt, src->avpkt);
    velto_pkt_unref(dst);
    av_packet_free(&dst->avpkt);
    dst->avpkt = avpkt;
    copy_packet_fields(dst, src);
    dst->data = data;
    if (payload == Transfer::move)
        src->data = nullptr;
    return 0;
}

// Writes copy or move by `how`; a read moves the payload and gives the
// reader a reference to the queued FFmpeg packet.
int write_record(const kavo_data *q, void *dst, void *src, Transfer how)
{
    if (q->mode == KAVO_DATA_FRAMES)
        return transfer_frame(static_cast<velto_frame *>(dst), static_cast<velto_frame *>(src), how);
    return transfer_packet(static_cast<velto_pkt *>(dst), static_cast<velto_pkt *>(src), how, how);
}

int read_record(const kavo_data *q, void *dst, void *src)
{
    if (q->mode == KAVO_DATA_FRAMES)
        return transfer_frame(static_cast<velto_frame *>(dst), static_cast<velto_frame *>(src),
                              Transfer::move);
    return transfer_packet(static_cast<velto_pkt *>(dst), static_cast<velto_pkt *>(src),
                           Transfer::move, Transfer::copy);
}

void *slot(kavo_data *q, int index)
{
    if (q->mode == KAVO_DATA_FRAMES)
        return q->frames[index];
    return q->packets[index];
}

// A frame whose planes are still in the FFmpeg picture it references
// (the decoder stage's pictures) counts as carrying its payload.
bool references_picture(const velto_frame *f)
{
    return !f->data && f->avframe && f->avframe->buf[0];
}

// Only a move carries a referenced picture; a copy needs the bytes.
bool record_valid(const kavo_data *q, const void *record, Transfer how)
{
    if (q->mode == KAVO_DATA_FRAMES) {
        auto *f = static_cast<const velto_frame *>(record);
        return payload_valid(f->data, f->size) || (how == Transfer::move && references_picture(f));
    }
    auto *p = static_cast<const velto_pkt *>(record);
    return payload_valid(p->data, p->size);
}

// Bytes of payload a record carries.
int64_t payload_bytes(const kavo_data *q, const void *record)
{
    if (q->mode == KAVO_DATA_FRAMES) {
        auto *f = static_cast<const velto_frame *>(record);
        return has_payload(f->data, f->size) || (references_picture(f) && f->size > 0) ? f->size : 0;
    }
    auto *p = static_cast<const velto_pkt *>(record);
    return has_payload(p->data, p->size) ? p->size : 0;
}

void store_bytes(kavo_data *q, int64_t value)
{
    q->bytes.store(value, std::memory_order_release);
}

int next_index(int index)
{
    return (index + 1) % KAVO_DATA_CAPACITY;
}

int write_entry(kavo_data *queue, void *record, Transfer how)
{
    if (!queue || !record || !record_valid(queue, record, how))
        return KAVO_E_ARG;
    kavo_mix_guard guard(queue->lock);
    int32_t count = queue->count.load(std::memory_order_relaxed);
    if (count >= KAVO_DATA_CAPACITY)
        return KAVO_E_AGAIN;
    int64_t bytes = payload_bytes(queue, record);
    int r = write_record(queue, slot(queue, queue->write_index), record, how);
    if (r < 0)
        return r;
    queue->write_index = next_index(queue->write_index);
    store_bytes(queue, queue->bytes.load(std::memory_order_relaxed) + bytes);
    store_count(queue, count + 1);
    return 0;
}

int read_entry(kavo_data *queue, void *record)
{
    kavo_mix_guard guard(queue->lock);
    int32_t count = queue->count.load(std::memory_order_relaxed);
    if (count < 1)
        return KAVO_E_AGAIN;
    void *entry = slot(queue, queue->read_index);
    int64_t bytes = payload_bytes(queue, entry);
    int r = read_record(queue, record, entry);
    if (r < 0)
        return r;
    queue->read_index = next_index(queue->read_index);
    store_bytes(queue, queue->bytes.load(std::memory_order_relaxed) - bytes);
    store_count(queue, count - 1);
    return 0;
}

void flush_entries(kavo_data *queue)
{
    kavo_mix_guard guard(queue->lock);
    queue->read_index = 0;
    queue->write_index = 0;
    store_count(queue, 0);
    store_bytes(queue, 0);
    // The entries are dropped with their payloads: a flushed queue holds no
    // memory beyond its slot records.
    for (int i = 0; i < KAVO_DATA_CAPACITY; i++) {
        if (queue->mode == KAVO_DATA_FRAMES) {
            velto_frame_unref(queue->frames[i]);
            queue->frames[i]->pts = 0.0;
            queue->frames[i]->duration = 0.0;
        } else {
            velto_pkt_unref(queue->packets[i]);
            queue->packets[i]->pts = 0.0;
            queue->packets[i]->duration = 0.0;
        }
    }
}

} // namespace

kavo_data *kavo_data_alloc(int mode)
{
    if (mode != KAVO_DATA_FRAMES && mode != KAVO_DATA_PACKETS)
        return nullptr;
    auto *q = static_cast<kavo_data *>(calloc(1, sizeof(kavo_data)));
    if (!q)
        return nullptr;
    q->mode = mode;
    q->lock = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!q->lock || pthread_mutex_init(q->lock, nullptr) != 0) {
        free(q->lock);
        q->lock = nullptr;
        kavo_data_close(q);
        return nullptr;
    }
    for (int i = 0; i < KAVO_DATA_CAPACITY; i++) {
        bool made;
        if (mode == KAVO_DATA_FRAMES)
            made = (q->frames[i] = velto_create_frame()) != nullptr;
        else
            made = (q->packets[i] = velto_create_pkt()) != nullptr;
        if (!made) {
            velto_logp(0, VELTO_LOG_ERROR, kModule, __func__, "cannot allocate the queue slots");
            kavo_data_close(q);
            return nullptr;
        }
    }
    return q;
}

int kavo_data_write(kavo_data *queue, void *record)
{
    return write_entry(queue, record, Transfer::copy);
}

int kavo_data_put(kavo_data *queue, void *record)
{
    return write_entry(queue, record, Transfer::move);
}

int kavo_data_read(kavo_data *queue, void *record)
{
    if (!queue || !record)
        return KAVO_E_ARG;
    int r = read_entry(queue, record);
    // Outside the queue's lock: a writer waiting for room checks the count
    // under the signal's lock, never under this one.
    if (r == 0)
        kavo_signal_notify(queue->signal);
    return r;
}

int kavo_data_flush(kavo_data *queue)
{
    if (!queue)
        return KAVO_E_ARG;
    flush_entries(queue);
    kavo_signal_notify(queue->signal);
    return 0;
}

void kavo_data_set_signal(kavo_data *queue, kavo_signal *signal)
{
    if (queue)
        queue->signal = signal;
}

void kavo_data_close(kavo_data *queue)
{
    if (!queue)
        return;
    for (int i = 0; i < KAVO_DATA_CAPACITY; i++) {
        if (queue->frames[i]) {
            velto_frame_unref(queue->frames[i]);
            velto_del_frame(queue->frames[i]);
        }
        if (queue->packets[i]) {
            velto_pkt_unref(queue->packets[i]);
            velto_del_pkt(queue->packets[i]);
        }
    }
    if (queue->lock) {
        pthread_mutex_destroy(queue->lock);
        free(queue->lock);
    }
    free(queue);
}
