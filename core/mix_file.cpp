#include "core/mix_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include "velto/velto/audioresample.h"
#include "velto/velto/codec.h"
#include "velto/velto/decoder.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"
#include "velto/velto/velto.h"

namespace {

const char *const kModule = "core/mix_file";

// A decoded frame may overshoot the bound by this much.
constexpr int64_t kSlackFrames = VELTO_DECODER_BLOCK_SAMPLES;
// A frame that starts after the sample asked for is preceded by at most
// this much silence (a second's worth at most, whatever its time says).
constexpr int64_t kMaxPadSeconds = 1;

// How far before a seek's target decoding starts.
constexpr double kRunInSeconds = 0.3;

enum class Step { kGo, kEnd };

} // namespace

// The worker and the reader meet under `lock`: the ring of decoded samples,
// where it starts, the seek asked for, the end and the failure.
struct kavo_mix_file {
    velto_context *ctx = nullptr;
    velto_pkt *pkt = nullptr;
    velto_frame *frame = nullptr;
    int rate = 0, channels = 0;
    // The worker's own.
    double origin = 0.0;   // seconds: the time of the file's first sample
    bool has_origin = false;
    bool aligning = false; // the next frame is the first after a seek

    std::mutex lock;
    std::condition_variable changed;
    std::vector<int16_t> ring; // interleaved, `capacity` frames
    int64_t capacity = 0;      // frames the ring holds
    int64_t ahead = 0;         // frames the worker decodes ahead
    int64_t head = 0;          // ring frame of `start`
    int64_t start = 0;         // the file's sample held first
    int64_t count = 0;         // frames held
    int64_t seek_to = -1;      // asked of the worker; -1: none
    bool ended = false;        // the worker reached the end from `start`
    int64_t length = -1;       // samples of the whole file, once known
    int failure = 0;
    bool stop = false;
    bool told_late = false;
    std::thread worker;
};

namespace {

void copy_text(char *why, int size, const char *text)
{
    if (why && size > 0)
        snprintf(why, size_t(size), "%s", text);
}

// Appends `n` frames of `data` (NULL: silence) to the ring, under the lock.
void push(kavo_mix_file *f, const int16_t *data, int64_t n)
{
    int ch = f->channels;
    for (int64_t i = 0; i < n;) {
        int64_t at = (f->head + f->count) % f->capacity;
        int64_t run = std::min(n - i, f->capacity - at);
        int16_t *dst = f->ring.data() + at * ch;
        if (data)
            memcpy(dst, data + i * ch, size_t(run * ch) * sizeof(int16_t));
        else
            memset(dst, 0, size_t(run * ch) * sizeof(int16_t));
        f->count += run;
        i += run;
    }
}

// Drops `n` frames from the front of the ring, under the lock.
void drop(kavo_mix_file *f, int64_t n)
{
    n = std::min(n, f->count);
    f->head = (f->head + n) % f->capacity;
    f->start += n;
    f->count -= n;
}

// Places a decoded frame in the ring: the first of the file sets its
// origin, the first after a seek is lined up by its time, the others follow
// one another without a gap.
void place(kavo_mix_file *f, const velto_frame *fr)
{
    int64_t n = fr->nb_samples;
    if (n <= 0 || !fr->data || fr->channels != f->channels)
        return;
    if (!f->has_origin) {
        f->origin = std::isfinite(fr->pts) ? fr->pts : 0.0;
        f->has_origin = true;
    }
    const auto *data = reinterpret_cast<const int16_t *>(fr->data);
    std::lock_guard<std::mutex> hold(f->lock);
    if (f->seek_to >= 0 || f->count + n > f->capacity)
        return; // of the old position, or no room (never, with the slack)
    if (f->aligning) {
        int64_t next = f->start + f->count;
        int64_t at = std::isfinite(fr->pts) ? std::llround((fr->pts - f->origin) * f->rate) : next;
        int64_t skip = next - at;
        if (skip >= n)
            return; // all before the target
        if (skip > 0) {
            data += skip * f->channels;
            n -= skip;
        } else if (skip < 0) {
            push(f, nullptr, std::min<int64_t>(-skip, kMaxPadSeconds * f->rate));
        }
        f->aligning = false;
    }
    push(f, data, n);
    f->changed.notify_all();
}

// Hands every frame the decoder has ready to the ring.
void take_frames(kavo_mix_file *f)
{
    for (;;) {
        f->frame->media_type = 1;
        if (velto_get_frame(f->ctx, f->frame) != 0)
            return;
        place(f, f->frame);
    }
}

// Reads and decodes one packet of the file's audio; at the end of the
// input, drains the decoder.
Step decode_step(kavo_mix_file *f)
{
    velto_pkt_unref(f->pkt);
    int r = velto_get_pkt(f->ctx, f->pkt);
    if (r != 0) {
        velto_pkt_unref(f->pkt); // an empty packet ends the stream
        f->pkt->media_type = 1;
        velto_send_pkt(f->ctx, f->pkt);
        take_frames(f);
        return Step::kEnd;
    }
    if (f->pkt->media_type != 1)
        return Step::kGo;
    for (int tries = 0; tries < 8; tries++) {
        r = velto_send_pkt(f->ctx, f->pkt);
        take_frames(f);
        if (r != AVERROR(EAGAIN))
            break;
    }
    // A damaged packet is skipped, as a player does; the stream goes on.
    return Step::kGo;
}

// Carries out a seek asked for: the ring restarts at the target, which the
// next decoded frame is lined up to.
void seek_file(kavo_mix_file *f, int64_t target)
{
    // Lossy decoders need a run-in (an MP3's bit reservoir, Opus's
    // pre-skip): decoding starts that far before the target, and what comes
    // before the target is dropped.
    double at = std::max(0.0, double(target) / f->rate - kRunInSeconds);
    int r = velto_seek(f->ctx, f->origin + at);
    if (r >= 0)
        r = velto_internal_flush_decoders(f->ctx->internal);
    std::lock_guard<std::mutex> hold(f->lock);
    if (r < 0) {
        velto_logp(0, VELTO_LOG_ERROR, kModule, "kavo_mix_file_read", "seek failed: %d", r);
        f->failure = r;
        f->changed.notify_all();
    }
}

void run_worker(kavo_mix_file *f)
{
    std::unique_lock<std::mutex> hold(f->lock);
    for (;;) {
        f->changed.wait(hold, [f] {
            return f->stop || f->seek_to >= 0 ||
                   (!f->ended && f->failure == 0 && f->count < f->ahead);
        });
        if (f->stop)
            return;
        if (f->seek_to >= 0) {
            int64_t target = f->seek_to;
            f->seek_to = -1;
            f->start = target;
            f->head = f->count = 0;
            f->ended = false;
            f->aligning = true;
            hold.unlock();
            seek_file(f, target);
            hold.lock();
            continue;
        }
        hold.unlock();
        Step s = decode_step(f);
        hold.lock();
        if (s == Step::kEnd && f->seek_to < 0) {
            f->ended = true;
            if (!f->aligning)
                f->length = f->start + f->count;
            f->changed.notify_all();
        }
    }
}

// The ring for the file's rate and channels: a few seconds ahead.
bool make_ring(kavo_mix_file *f)
{
    f->ahead = int64_t(KAVO_MIX_FILE_AHEAD_SECONDS) * f->rate;
    f->capacity = f->ahead + kSlackFrames + kMaxPadSeconds * f->rate;
    try {
        f->ring.resize(size_t(f->capacity * f->channels));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Opens the file and decodes up to its first audio on the caller's thread.
int open_file(kavo_mix_file *f, const char *url, char *why, int why_size)
{
    f->ctx = velto_create_context();
    f->pkt = velto_create_pkt();
    f->frame = velto_create_frame();
    if (!f->ctx || !f->pkt || !f->frame) {
        copy_text(why, why_size, "out of memory");
        return AVERROR(ENOMEM);
    }
    velto_set_video_copy(f->ctx, 1); // the pictures are not decoded
    int r = velto_open(f->ctx, url, 0, 0);
    if (r != 0) {
        velto_format *fmt = f->ctx->internal ? f->ctx->internal->format : nullptr;
        if (!fmt || velto_format_failure(fmt, why, why_size) == 0)
            copy_text(why, why_size, "cannot open the file");
        return r;
    }
    velto_codec *codec = f->ctx->internal ? f->ctx->internal->codec : nullptr;
    velto_decoder *dec = codec ? codec->decoder : nullptr;
    if (!dec || !dec->actx) {
        copy_text(why, why_size, "the file has no audio that decodes");
        return KAVO_E_NO_ENTRY;
    }
    f->rate = dec->actx->sample_rate;
    f->channels = dec->actx->ch_layout.nb_channels;
    if (f->rate < 1 || f->rate > VELTO_RESAMPLE_MAX_RATE || f->channels < 1 ||
        f->channels > VELTO_RESAMPLE_MAX_CHANNELS) {
        copy_text(why, why_size, "the file's audio has no usable rate or channel count");
        return KAVO_E_NO_ENTRY;
    }
    if ((r = velto_decoder_set_audio_out(dec, f->channels, f->rate)) < 0) {
        copy_text(why, why_size, "cannot convert the file's audio");
        return r;
    }
    if (!make_ring(f)) {
        copy_text(why, why_size, "out of memory");
        return AVERROR(ENOMEM);
    }
    Step s = Step::kGo;
    while (s == Step::kGo && f->count == 0)
        s = decode_step(f);
    if (f->count == 0) {
        copy_text(why, why_size, "the file has no audio that decodes");
        return KAVO_E_NO_ENTRY;
    }
    if (s == Step::kEnd) {
        f->ended = true;
        f->length = f->count;
    }
    return 0;
}

} // namespace

int kavo_mix_file_open(kavo_mix_file **out, const char *url, int *sample_rate, int *channels,
                       char *why, int why_size)
{
    copy_text(why, why_size, "");
    if (!out || !url || !sample_rate || !channels)
        return KAVO_E_ARG;
    *out = nullptr;
    auto *f = new (std::nothrow) kavo_mix_file;
    if (!f) {
        copy_text(why, why_size, "out of memory");
        return AVERROR(ENOMEM);
    }
    int r = open_file(f, url, why, why_size);
    if (r == 0) {
        try {
            f->worker = std::thread(run_worker, f);
        } catch (const std::system_error &) {
            copy_text(why, why_size, "cannot start the file's decoder thread");
            r = KAVO_E_STATE;
        }
    }
    if (r != 0) {
        velto_logp(0, VELTO_LOG_ERROR, kModule, "kavo_mix_file_open", "%s: %s", url, why ? why : "");
        kavo_mix_file_close(f);
        return r;
    }
    *out = f;
    *sample_rate = f->rate;
    *channels = f->channels;
    return 0;
}

int32_t kavo_mix_file_read(kavo_mix_file *f, int64_t position, int16_t *out, int32_t frames)
{
    if (!f || !out || frames <= 0 || position < 0)
        return KAVO_E_ARG;
    std::unique_lock<std::mutex> hold(f->lock);
    if (f->failure)
        return f->failure;
    if (f->length >= 0 && position >= f->length)
        return 0;
    bool held = f->seek_to < 0 && position >= f->start && position <= f->start + f->count;
    bool asked = f->seek_to == position;
    if (held) {
        drop(f, position - f->start);
    } else if (!asked) {
        f->seek_to = position;
        f->start = position;
        f->head = f->count = 0;
        f->ended = false;
    }
    f->changed.notify_all();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(KAVO_MIX_FILE_WAIT_MS);
    f->changed.wait_until(hold, until, [&] {
        return f->stop || f->failure != 0 ||
               (f->seek_to < 0 && (f->count >= frames || f->ended));
    });
    if (f->failure)
        return f->failure;
    if (f->seek_to >= 0 && f->count == 0)
        return KAVO_E_AGAIN;
    int64_t n = std::min<int64_t>(frames, f->count);
    int ch = f->channels;
    for (int64_t i = 0; i < n;) {
        int64_t run = std::min(n - i, f->capacity - f->head);
        memcpy(out + i * ch, f->ring.data() + f->head * ch, size_t(run * ch) * sizeof(int16_t));
        drop(f, run);
        i += run;
    }
    f->changed.notify_all();
    if (n < frames && !f->ended && !f->told_late) {
        f->told_late = true;
        velto_logp(0, VELTO_LOG_WARNING, kModule, __func__, "the file's decoder fell behind");
    }
    return n == 0 && !f->ended ? KAVO_E_AGAIN : static_cast<int32_t>(n);
}

int64_t kavo_mix_file_length(kavo_mix_file *f)
{
    if (!f)
        return -1;
    std::lock_guard<std::mutex> hold(f->lock);
    return f->length;
}

void kavo_mix_file_close(kavo_mix_file *f)
{
    if (!f)
        return;
    if (f->worker.joinable()) {
        {
            std::lock_guard<std::mutex> hold(f->lock);
            f->stop = true;
            f->changed.notify_all();
        }
        // A read blocked on a network source gives up at once.
        f->ctx->closing.store(1);
        f->worker.join();
    }
    if (f->ctx)
        velto_close(f->ctx);
    velto_pkt_unref(f->pkt);
    velto_del_pkt(f->pkt);
    velto_frame_unref(f->frame);
    velto_del_frame(f->frame);
    delete f;
}
