#include "core/decoder.h"

#include <atomic>
#include <cstdlib>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/time.h>
}

#include "core/thread.h"
#include "core/queue.h"
#include "velto/velto/codec.h"
#include "velto/velto/decoder.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"

namespace {

const char *const kFile = "core/decoder";
constexpr int kAgain = AVERROR(EAGAIN);
// Bounds the retries of a packet that the decoder keeps refusing with
// EAGAIN although its frames were taken, and the empty answers taken while
// draining, so that a misbehaving decoder cannot hold the worker forever.
constexpr int kMaxRetries = 64;
// How long a seek's own I/O may take on a source that stalls; with the
// wait for the interrupted read it keeps a seek within a second.
constexpr int64_t kSeekIoLimitUs = 800000;
// Polls of 3 ms for which a seek lets a read in progress end by itself
// before it interrupts it: an interrupted read may give up inside a packet.
constexpr int kSeekGracePolls = 10;

int load(int32_t &v)
{
    return std::atomic_ref<int32_t>(v).load();
}

void store(int32_t &v, int x)
{
    std::atomic_ref<int32_t>(v).store(x);
}

bool is_running(kavo_decoder *d)
{
    return load(d->running) != 0;
}

int add(int32_t &v, int x)
{
    return std::atomic_ref<int32_t>(v).fetch_add(x);
}

velto_format *format_of(kavo_decoder *d)
{
    velto_internal *internal = d->context ? d->context->internal : nullptr;
    return internal ? internal->format : nullptr;
}

kavo_data *packet_queue(kavo_decoder *d)
{
    return std::atomic_ref<kavo_data *>(d->pkt_queue).load();
}

// A queue that does not exist counts as empty.
bool is_drained(kavo_data *q)
{
    return !q || kavo_data_count(q) < 1;
}

/* ---- The worker --------------------------------------------------------- */

struct worker {
    kavo_decoder *d;
    int serial;             // seek_serial when the last packet was read
    bool fed[2] = {false, false}; // a packet of this type reached its decoder
    bool has_audio = false; // the source has an audio stream to queue
    int64_t picture_memory = KAVO_DECODER_PICTURE_MEMORY;
};

// Room for `frame` in `queue` beyond its fifty entries: pictures are also
// bounded by memory, though a few always fit. The player paces pictures by
// the sound, so while no sound is queued the pictures may use all fifty
// entries: the samples it waits for may lie behind them in the file.
bool has_room(const worker &w, kavo_data *queue, const velto_frame *frame)
{
    kavo_decoder *d = w.d;
    if (queue != d->yuv_queue || kavo_data_count(queue) < KAVO_DECODER_MIN_PICTURES)
        return true;
    if (kavo_data_bytes(queue) + (frame->size > 0 ? frame->size : 0) <= w.picture_memory)
        return true;
    return w.has_audio && kavo_data_count(d->pcm_queue) == 0;
}

// Queues a decoded frame, waiting for room while the stage runs; its
// payload, or the picture it references, moves into the queue. A frame
// decoded from packets read before a seek is dropped.
void store_frame(worker &w, kavo_data *queue, velto_frame *frame)
{
    kavo_decoder *d = w.d;
    while (is_running(d)) {
        int r = -2;
        if (has_room(w, queue, frame)) {
            kavo_mix_guard guard(d->lock);
            if (d->seek_serial != w.serial)
                return;
            r = kavo_data_put(queue, frame);
        }
        if (r != -2)
            return;
        mix_sleep(10);
    }
}

// The next decoded frame. A picture is taken by reference: its planes are
// copied once, into the reader's record, on the reader's thread.
int next_frame(kavo_decoder *d, velto_frame *frame)
{
    if (frame->media_type == 1)
        return velto_get_frame(d->context, frame);
    return velto_codec_get_picture(d->context->internal->codec, frame);
}

// Queues every frame that the decoder of `type` has ready. Returns the
// answer that ended the run: -11 when it wants packets, AVERROR_EOF once it
// is drained, or a failure, which marks the stage for audio.
int take_frames(worker &w, int type)
{
    kavo_decoder *d = w.d;
    velto_frame *frame = type == 1 ? d->audio_frame : d->video_frame;
    kavo_data *queue = type == 1 ? d->pcm_queue : d->yuv_queue;
    int r = kAgain;
    while (is_running(d) && (r = next_frame(d, frame)) == 0)
        store_frame(w, queue, frame);
    if (r != 0 && r != kAgain && r != AVERROR_EOF && type == 1) {
        velto_logp(0, 1, kFile, "take_frames", "audio decode error %d", r);
        store(d->status, -1);
    }
    return r;
}

// Gives the worker's packet to its decoder. When the decoder first wants
// its frames taken (EAGAIN), they are queued and the same packet is sent
// again, so no packet is lost.
int send_packet(worker &w, int type)
{
    kavo_decoder *d = w.d;
    int r = kAgain;
    for (int i = 0; i < kMaxRetries && is_running(d); i++) {
        r = velto_send_pkt(d->context, d->pkt);
        if (r != kAgain)
            break;
        take_frames(w, type);
    }
    if (r >= 0)
        w.fed[type] = true;
    return r;
}

// Mode 1: the video packet goes undecoded into the packet queue, made when
// the first one arrives. Single writer and single reader: no stage lock.
void queue_packet(kavo_decoder *d)
{
    kavo_data *q = packet_queue(d);
    if (!q) {
        q = kavo_data_alloc(1);
        if (!q) {
            velto_logp(0, 0, kFile, "queue_packet", "packet queue alloc error");
            return;
        }
        std::atomic_ref<kavo_data *>(d->pkt_queue).store(q);
    }
    while (kavo_data_put(q, d->pkt) == -2 && is_running(d))
        mix_sleep(10);
}

void handle_packet(worker &w)
{
    kavo_decoder *d = w.d;
    int type = d->pkt->media_type;
    int mode = load(d->mode);
    if (type == 0 && mode == 1) {
        queue_packet(d);
        return;
    }
    // Packets of other stream kinds, and video in an unknown mode, are
    // skipped; only the decoders of the chosen streams are fed.
    if (type != 1 && !(type == 0 && mode == 0))
        return;
    int r = send_packet(w, type);
    if (r < 0) {
        // The decoder rejected this packet. A bad audio packet marks the
        // stage (kavo_decoder_get_pcm then answers -1); a bad video packet
        // is skipped like a picture that fails to decode.
        velto_logp(0, 1, kFile, "handle_packet", "send pkt error %d, media type %d", r, type);
        if (type == 1)
            store(d->status, -1);
    }
    take_frames(w, type);
}

// End of input: the end-of-stream packet makes the decoder hand out the
// frames it still holds (with B-frames, the last pictures of every file).
void drain(worker &w, int type)
{
    kavo_decoder *d = w.d;
    velto_pkt_unref(d->pkt); // an empty packet marks the end of the stream
    d->pkt->media_type = type;
    int r = send_packet(w, type);
    if (r < 0 && r != AVERROR_EOF)
        velto_logp(0, 1, kFile, "drain", "send end of stream error %d", r);
    // A decoded block that yields no samples is answered with -11, and a
    // threaded decoder reports a broken picture when it would hand it out
    // and then goes on with the next: keep going until it is empty.
    for (int i = 0; i < kMaxRetries && is_running(d); i++) {
        if (take_frames(w, type) == AVERROR_EOF)
            break;
    }
}

// After a seek nothing decoded from earlier packets may come out: the
// decoders forget what they hold before the first packet read after it.
void restart_decoders(worker &w)
{
    if (w.fed[0] || w.fed[1])
        velto_internal_flush_decoders(w.d->context->internal);
}

// Reads the next packet under the stage lock. A waiting seek makes a read
// in progress give up; that read is made again once the seek is done.
int read_packet(kavo_decoder *d, int *serial)
{
    for (;;) {
        while (load(d->seek_waiting) > 0 && is_running(d))
            mix_sleep(3);
        int r;
        bool interrupted;
        {
            kavo_mix_guard guard(d->lock);
            r = velto_get_pkt(d->context, d->pkt);
            interrupted = r < 0 && load(d->seek_waiting) > 0;
            *serial = d->seek_serial;
        }
        if (!interrupted || !is_running(d))
            return r;
        velto_pkt_unref(d->pkt);
    }
}

void *decoder_worker(void *arg)
{
    auto *d = static_cast<kavo_decoder *>(arg);
    worker w{d, 0};
    int channels, rate, fmt;
    w.has_audio = velto_get_audio_par(d->context, &channels, &rate, &fmt) == 0;
    if (d->picture_memory > 0)
        w.picture_memory = d->picture_memory;
    {
        kavo_mix_guard guard(d->lock);
        w.serial = d->seek_serial;
    }
    while (is_running(d)) {
        velto_pkt_unref(d->pkt);
        int serial;
        int r = read_packet(d, &serial);
        if (serial != w.serial) {
            restart_decoders(w);
            w.serial = serial;
        }
        if (r < 0) {
            // End of input or a failed read: both are the end.
            for (int type = 1; type >= 0; type--) {
                if (w.fed[type])
                    drain(w, type);
            }
            store(d->status, 0);
            break;
        }
        handle_packet(w);
    }
    store(d->running, 0);
    return nullptr;
}

// Starts the worker; `running` is 1 before it exists, so a consumer that
// asks right after the open never sees the stage as ended.
int start_worker(kavo_decoder *d)
{
    d->lock = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!d->lock)
        return AVERROR(ENOMEM);
    if (pthread_mutex_init(d->lock, nullptr) != 0) {
        free(d->lock);
        d->lock = nullptr;
        return AVERROR(ENOMEM);
    }
    d->thread = static_cast<pthread_t *>(malloc(sizeof(pthread_t)));
    if (!d->thread)
        return AVERROR(ENOMEM);
    store(d->running, 1);
    if (pthread_create(d->thread, nullptr, decoder_worker, d) != 0) {
        store(d->running, 0);
        free(d->thread);
        d->thread = nullptr;
        velto_logp(0, 0, kFile, "kavo_decoder_open", "create decoder thread error");
        return -1;
    }
    return 0;
}

// Takes the stage lock for a seek. A read in progress ends within a moment
// unless it waits on a stalled network; then it is made to give up, by the
// first seek to wait (while any seek waits, the worker starts no read).
void lock_for_seek(kavo_decoder *d, bool first)
{
    for (int i = 0; i < kSeekGracePolls; i++) {
        if (pthread_mutex_trylock(d->lock) == 0)
            return;
        mix_sleep(3);
    }
    if (first)
        velto_format_interrupt_at(format_of(d), av_gettime_relative());
    mix_lock(d->lock);
}

// The player may ask for its own channel count and rate through
// kavo_decoder_set_audio_par before the open: the decoder's resampler then
// produces those instead of stereo at 44100 Hz.
int apply_audio_par(kavo_decoder *d)
{
    const velto_audio_par *want = d->context->audio_par;
    velto_internal *internal = d->context->internal;
    velto_decoder *dec = internal && internal->codec ? internal->codec->decoder : nullptr;
    if (!want || want->channels < 1 || want->sample_rate < 1 || !dec)
        return 0; // nothing asked, or nothing decoded
    return velto_decoder_set_audio_out(dec, want->channels, want->sample_rate);
}

velto_frame *make_frame(int media_type)
{
    velto_frame *frame = velto_create_frame();
    if (frame)
        frame->media_type = media_type;
    return frame;
}

} // namespace

/* ---- Exported functions ------------------------------------------------- */

kavo_decoder *kavo_decoder_alloc(void)
{
    auto *d = static_cast<kavo_decoder *>(calloc(1, sizeof(kavo_decoder)));
    if (!d)
        return nullptr;
    d->context = velto_create_context();
    if (!d->context) {
        free(d);
        return nullptr;
    }
    return d;
}

int kavo_decoder_set_mode(kavo_decoder *decoder, int mode)
{
    if (!decoder)
        return -255;
    store(decoder->mode, mode);
    return 0;
}

int kavo_decoder_set_picture_memory(kavo_decoder *decoder, int64_t bytes)
{
    if (!decoder || bytes < 0)
        return -255;
    if (decoder->pkt)
        return -4095; // the worker reads the bound when it starts
    decoder->picture_memory = bytes;
    return 0;
}

int kavo_decoder_set_io_timeout(kavo_decoder *decoder, int ms)
{
    if (!decoder || !decoder->context)
        return -255;
    return velto_set_io_timeout(decoder->context, ms);
}

int kavo_decoder_open(kavo_decoder *decoder, const char *source)
{
    if (!decoder || !decoder->context || !source)
        return -255;
    if (decoder->pkt)
        return -4095; // opened before: a context is opened once
    decoder->pkt = velto_create_pkt();
    decoder->audio_frame = make_frame(1);
    decoder->video_frame = make_frame(0);
    decoder->pcm_queue = kavo_data_alloc(0);
    decoder->yuv_queue = kavo_data_alloc(0);
    if (!decoder->pkt || !decoder->audio_frame || !decoder->video_frame ||
        !decoder->pcm_queue || !decoder->yuv_queue)
        return AVERROR(ENOMEM);
    int r = velto_open(decoder->context, source, 0, 0);
    if (r < 0)
        return r;
    r = apply_audio_par(decoder);
    if (r < 0) {
        velto_logp(0, 0, kFile, "kavo_decoder_open", "audio par error %d", r);
        return r;
    }
    // The worker's reads may change the container's stream table (MPEG-TS
    // adds streams as they appear): the duration is taken now, before it
    // runs.
    decoder->duration_result = velto_get_duration(decoder->context, &decoder->duration);
    return start_worker(decoder);
}

int kavo_decoder_get_pcm(kavo_decoder *decoder, velto_frame *frame)
{
    if (!decoder || !frame)
        return -255;
    if (!is_running(decoder) && is_drained(decoder->pcm_queue))
        return -5;
    // Queue reads take only the queue's own lock: a worker blocked in a
    // network read holds the stage lock, and what it queued before must
    // still reach the player.
    int r = kavo_data_read(decoder->pcm_queue, frame);
    if (r != 0 && load(decoder->status) == -1)
        return -1;
    return r;
}

int kavo_decoder_get_yuv(kavo_decoder *decoder, velto_frame *frame)
{
    if (!decoder || !frame)
        return -255;
    if (!is_running(decoder) && is_drained(decoder->yuv_queue))
        return -5;
    int r = kavo_data_read(decoder->yuv_queue, frame);
    if (r == 0 && !frame->data && frame->avframe && frame->avframe->buf[0])
        r = velto_frame_pack_picture(frame);
    return r;
}

int kavo_decoder_get_pkt(kavo_decoder *decoder, velto_pkt *packet)
{
    if (!decoder || !packet)
        return -255;
    // `running` first: once it reads 0, the worker's last writes are seen.
    bool running = is_running(decoder);
    kavo_data *q = packet_queue(decoder);
    if (!running && is_drained(q))
        return -5;
    return kavo_data_read(q, packet); // -255 while no video packet arrived
}

int kavo_decoder_seek(kavo_decoder *decoder, double t)
{
    if (!decoder || !decoder->context)
        return -255;
    if (!decoder->lock)
        return velto_seek(decoder->context, t); // no worker shares the context
    lock_for_seek(decoder, add(decoder->seek_waiting, 1) == 0);
    velto_format *fmt = format_of(decoder);
    velto_format_interrupt_at(fmt, av_gettime_relative() + kSeekIoLimitUs);
    int r = velto_seek(decoder->context, t);
    velto_format_interrupt_at(fmt, 0);
    if (r >= 0) {
        kavo_data_flush(decoder->pcm_queue);
        kavo_data_flush(decoder->yuv_queue);
        decoder->seek_serial++;
    }
    add(decoder->seek_waiting, -1);
    mix_unlock(decoder->lock);
    return r;
}

int kavo_decoder_get_duration(kavo_decoder *decoder, double *seconds)
{
    if (!decoder || !decoder->context || !seconds)
        return -255;
    // Without a worker nothing else uses the context; with one, the answer
    // is what the open found, which no read can change.
    if (!decoder->thread)
        return velto_get_duration(decoder->context, seconds);
    *seconds = decoder->duration;
    return decoder->duration_result;
}

int kavo_decoder_set_audio_par(kavo_decoder *decoder, int channels, int sample_rate,
                               int sample_fmt)
{
    if (!decoder || !decoder->context)
        return -255;
    return velto_set_audio_par(decoder->context, channels, sample_rate, sample_fmt);
}

int kavo_decoder_get_audio_par(kavo_decoder *decoder, int *channels, int *sample_rate,
                               int *sample_fmt)
{
    if (!decoder || !decoder->context || !channels || !sample_rate || !sample_fmt)
        return -255;
    return velto_get_audio_par(decoder->context, channels, sample_rate, sample_fmt);
}

int kavo_decoder_set_video_par(kavo_decoder *decoder, int a, int b, int c)
{
    if (!decoder || !decoder->context)
        return -255;
    return velto_set_video_par(decoder->context, a, b, c);
}

int kavo_decoder_get_video_par(kavo_decoder *decoder, int *width, int *height, int *pix_fmt)
{
    if (!decoder || !decoder->context || !width || !height || !pix_fmt)
        return -255;
    return velto_get_video_par(decoder->context, width, height, pix_fmt);
}

void kavo_decoder_close(kavo_decoder *decoder)
{
    if (!decoder)
        return;
    velto_logp(0, 2, kFile, "kavo_decoder_close", "in decoder close");
    store(decoder->running, 0);
    // A worker blocked in a network read would hold the join until the
    // network answers: make the read give up.
    if (decoder->thread)
        velto_format_abort(format_of(decoder));
    if (decoder->thread)
        pthread_join(*decoder->thread, nullptr);
    kavo_data_close(decoder->pcm_queue);
    kavo_data_close(decoder->yuv_queue);
    kavo_data_close(decoder->pkt_queue);
    velto_close(decoder->context);
    velto_del_pkt(decoder->pkt);
    velto_del_frame(decoder->audio_frame);
    velto_del_frame(decoder->video_frame);
    if (decoder->lock) {
        pthread_mutex_destroy(decoder->lock);
        free(decoder->lock);
    }
    free(decoder->thread);
    free(decoder);
    velto_logp(0, 2, kFile, "kavo_decoder_close", "kavo decoder close");
}
