#include "core/queue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

#include "core/thread.h"

namespace {

const char *const kModule = "core/queue";

// `count` and the slots' `pts` are read by other threads without the lock.
void store_count(kavo_data *q, int32_t value)
{
    std::atomic_ref<int32_t>(q->count).store(value, std::memory_order_release);
}

void store_pts(double &field, double value)
{
    std::atomic_ref<double>(field).store(value, std::memory_order_relaxed);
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

// Everything is allocated before the destination is touched, so a failed
// copy leaves it as it was.
int copy_frame(velto_frame *dst, const velto_frame *src)
{
    bool ok;
    uint8_t *data = copy_payload(src->data, src->size, &ok);
    if (!ok) {
        velto_logp(0, 0, kModule, "copy_frame", "cannot allocate the frame payload");
        return AVERROR(ENOMEM);
    }
    velto_frame_unref(dst);
    dst->size = src->size;
    dst->media_type = src->media_type;
    dst->format = src->format;
    dst->height = src->height;
    dst->width = src->width;
    dst->channels = src->channels;
    dst->duration = src->duration;
    dst->nb_samples = src->nb_samples;
    store_pts(dst->pts, src->pts);
    memcpy(dst->linesize, src->linesize, sizeof(dst->linesize));
    dst->data = data;
    return 0;
}

// The destination gets a new FFmpeg packet referencing the source's data;
// a source without one leaves an empty packet, so every record keeps its
// packet.
int copy_packet(velto_pkt *dst, const velto_pkt *src)
{
    bool ok;
    uint8_t *data = copy_payload(src->data, src->size, &ok);
    AVPacket *avpkt = src->avpkt ? av_packet_clone(src->avpkt) : av_packet_alloc();
    if (!ok || !avpkt) {
        free(data);
        av_packet_free(&avpkt);
        velto_logp(0, 0, kModule, "copy_packet", "cannot allocate the packet copy");
        return AVERROR(ENOMEM);
    }
    velto_pkt_unref(dst);
    av_packet_free(&dst->avpkt);
    dst->avpkt = avpkt;
    dst->size = src->size;
    store_pts(dst->pts, src->pts);
    dst->duration = src->duration;
    dst->media_type = src->media_type;
    dst->data = data;
    return 0;
}

int copy_record(const kavo_data *q, void *dst, const void *src)
{
    if (q->mode == KAVO_DATA_FRAMES)
        return copy_frame(static_cast<velto_frame *>(dst), static_cast<const velto_frame *>(src));
    return copy_packet(static_cast<velto_pkt *>(dst), static_cast<const velto_pkt *>(src));
}

void *slot(kavo_data *q, int index)
{
    if (q->mode == KAVO_DATA_FRAMES)
        return q->frames[index];
    return q->packets[index];
}

bool record_valid(const kavo_data *q, const void *record)
{
    if (q->mode == KAVO_DATA_FRAMES) {
        auto *f = static_cast<const velto_frame *>(record);
        return payload_valid(f->data, f->size);
    }
    auto *p = static_cast<const velto_pkt *>(record);
    return payload_valid(p->data, p->size);
}

int next_index(int index)
{
    return (index + 1) % KAVO_DATA_CAPACITY;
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
            velto_logp(0, 0, kModule, __func__, "cannot allocate the queue slots");
            kavo_data_close(q);
            return nullptr;
        }
    }
    return q;
}

int kavo_data_write(kavo_data *queue, void *record)
{
    if (!queue || !record || !record_valid(queue, record))
        return -255;
    kavo_mix_guard guard(queue->lock);
    if (queue->count >= KAVO_DATA_CAPACITY)
        return -2;
    int r = copy_record(queue, slot(queue, queue->write_index), record);
    if (r < 0)
        return r;
    queue->write_index = next_index(queue->write_index);
    store_count(queue, queue->count + 1);
    return 0;
}

int kavo_data_read(kavo_data *queue, void *record)
{
    if (!queue || !record)
        return -255;
    kavo_mix_guard guard(queue->lock);
    if (queue->count < 1)
        return -2;
    int r = copy_record(queue, record, slot(queue, queue->read_index));
    if (r < 0)
        return r;
    queue->read_index = next_index(queue->read_index);
    store_count(queue, queue->count - 1);
    return 0;
}

int kavo_data_flush(kavo_data *queue)
{
    if (!queue)
        return -255;
    kavo_mix_guard guard(queue->lock);
    queue->read_index = 0;
    queue->write_index = 0;
    store_count(queue, 0);
    for (int i = 0; i < KAVO_DATA_CAPACITY; i++) {
        if (queue->mode == KAVO_DATA_FRAMES) {
            store_pts(queue->frames[i]->pts, 0.0);
            queue->frames[i]->duration = 0.0;
        } else {
            store_pts(queue->packets[i]->pts, 0.0);
            queue->packets[i]->duration = 0.0;
        }
    }
    return 0;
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
