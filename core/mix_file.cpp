#include "core/mix_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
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

// A decoded frame may overshoot the bound by this much, and a frame that
// starts after the sample asked for is preceded by at most this much
// silence (whatever its time says): a second each.
constexpr int64_t kSlackSeconds = 1;
constexpr int64_t kMaxPadSeconds = 1;

// After a seek (and at the open) the worker decodes this far ahead at
// first, and further as the reader takes samples, up to the whole bound:
// ten sources that seek at once do not all refill seconds of audio while
// the media's own decoder is busy with the same seek.
constexpr double kFirstFillSeconds = 0.5;

// How far before a seek's target decoding starts.
constexpr double kRunInSeconds = 0.3;

enum class Step { kGo, kEnd };

// A run of the ring's samples that follow each other in the file: `count`
// samples from the file's sample `start`. A loop's join starts a new run.
struct Run {
    int64_t start = 0;
    int64_t count = 0;
};

} // namespace

// The worker and the reader meet under `lock`: the ring of decoded samples
// and its runs, the seek and the join asked for, the end and the failure,
// the prefetch to be told.
struct kavo_mix_file {
    velto_context *ctx = nullptr;
    velto_pkt *pkt = nullptr;
    velto_frame *frame = nullptr;
    int rate = 0, channels = 0;
    // The worker's own.
    double origin = 0.0;   // seconds: the time of the file's first sample
    bool has_origin = false;
    bool tell_ready = false; // the prefetch's samples came: wake the reader
    bool filling = true;     // decoding on up to the bound (else: waiting for the wake level)

    std::mutex lock;
    std::condition_variable changed;
    std::vector<int16_t> ring; // interleaved, `capacity` frames
    int64_t capacity = 0;      // frames the ring holds
    int64_t ahead = 0;         // frames the worker decodes ahead, at most
    int64_t first_fill = 0;    // and right after a seek
    int64_t taken = 0;         // frames the reader took since the last seek
    int64_t head = 0;          // ring frame of runs.front().start
    int64_t count = 0;         // frames held, in all runs
    std::deque<Run> runs;      // never empty; the worker appends to the back one
    int64_t skip = 0;          // decoded frames the worker drops before the back run goes on
    bool aligning = false;     // the next frame is the first after a seek: placed by its time
    int64_t seek_to = -1;      // asked of the worker; -1: none
    bool rejoin = false;       // the back run reached the loop's end: go on at its start
    int64_t loop_start = -1, loop_end = -1; // the reader's loop; -1 start: none
    bool ended = false;        // the worker reached the end of the back run's file
    int64_t length = -1;       // samples of the whole file, once known
    int failure = 0;
    bool stop = false;
    uint64_t changes = 0;      // counts every change a waiting reader looks for
    int64_t want_at = -1, want_frames = 0; // the prefetch not yet told
    kavo_mix_file_wake_call wake = nullptr;
    void *wake_user = nullptr;
    std::thread worker;
};

namespace {

void copy_text(char *why, int size, const char *text)
{
    if (why && size > 0)
        snprintf(why, size_t(size), "%s", text);
}

int64_t back_end(const kavo_mix_file *f)
{
    const Run &r = f->runs.back();
    return r.start + r.count;
}

// How far ahead the worker decodes now, and below what it starts again
// once it has got there: it decodes in runs of a sixteenth of a second or
// more, not a packet at every read, and wakes early enough for a mix that
// runs faster than real time (a host that takes blocks at once).
int64_t fill_bound(const kavo_mix_file *f)
{
    return std::min(f->ahead, f->first_fill + f->taken);
}

int64_t wake_level(const kavo_mix_file *f)
{
    int64_t bound = fill_bound(f);
    return bound - std::min(bound / 2, int64_t(f->rate / 16));
}

// Wakes the worker when the reader has taken it below its wake level.
void make_room(kavo_mix_file *f)
{
    if (f->count < wake_level(f))
        f->changed.notify_all();
}

// Appends `n` frames of `data` (NULL: silence) to the ring and its back
// run, under the lock.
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
        f->runs.back().count += run;
        i += run;
    }
}

// Drops `n` frames from the front of the ring (within its front run),
// under the lock; a front run used up gives way to the next.
void drop(kavo_mix_file *f, int64_t n)
{
    Run &r = f->runs.front();
    n = std::min(n, r.count);
    f->head = (f->head + n) % f->capacity;
    f->count -= n;
    f->taken += n;
    r.start += n;
    r.count -= n;
    if (r.count == 0 && f->runs.size() > 1)
        f->runs.pop_front();
}

// The run that holds the file's sample `position`: its index, or -1. The
// back run also holds the sample the worker decodes next.
int locate(const kavo_mix_file *f, int64_t position)
{
    int n = int(f->runs.size());
    for (int i = 0; i < n; i++) {
        const Run &r = f->runs[size_t(i)];
        int64_t end = r.start + r.count + (i == n - 1 ? 1 : 0);
        if (position >= r.start && position < end)
            return i;
    }
    return -1;
}

// Drops everything before `position` in run i: the runs before it and the
// start of its own.
void consume_to(kavo_mix_file *f, int i, int64_t position)
{
    for (; i > 0; i--) {
        int64_t n = f->runs.front().count;
        f->head = (f->head + n) % f->capacity;
        f->count -= n;
        f->runs.pop_front();
    }
    drop(f, position - f->runs.front().start);
}

// Frames ready from `position` on in run i and the runs after it.
int64_t ready_from(const kavo_mix_file *f, int i, int64_t position)
{
    int64_t n = f->runs[size_t(i)].start + f->runs[size_t(i)].count - position;
    for (size_t j = size_t(i) + 1; j < f->runs.size(); j++)
        n += f->runs[j].count;
    return n;
}

// The ring starts again at `position`: the worker seeks there.
void restart(kavo_mix_file *f, int64_t position)
{
    f->runs.clear();
    f->runs.push_back({position, 0});
    f->head = f->count = 0;
    f->skip = 0;
    f->taken = 0;
    f->seek_to = position;
    f->rejoin = false;
    f->ended = false;
    f->changes++;
    f->changed.notify_all();
}

// The worker is on its way to `position`: a seek or a join asked for.
bool on_its_way(const kavo_mix_file *f, int64_t position)
{
    return f->seek_to == position || (f->rejoin && position == f->loop_start);
}

// How far past what the back run holds a position may lie for the worker
// to reach it decoding on (dropping what lies before) instead of seeking:
// as far as it decodes ahead. A seek there would give other samples than
// decoding on does (a compressed file's frames after a seek, the
// resampler's start), and whether a read finds the worker that far behind
// depends on timing: the samples heard must not.
int64_t reach_limit(const kavo_mix_file *f)
{
    return f->ahead;
}

// A position a little past what the back run holds, which the worker
// reaches decoding on.
bool within_reach(const kavo_mix_file *f, int64_t position)
{
    int64_t end = back_end(f);
    return f->seek_to < 0 && !f->rejoin && !f->ended && !f->aligning && position > end &&
           position - end <= reach_limit(f);
}

void reach(kavo_mix_file *f, int64_t position)
{
    int64_t next = back_end(f) - f->skip; // the file's sample the worker decodes next
    while (f->runs.size() > 1)
        f->runs.pop_front();
    f->head = f->count = 0;
    f->runs.back() = {position, 0};
    f->skip = position - next;
    f->changed.notify_all();
}

// Moves the ring to `position` for a read or a prefetch: 0 with run i
// holding it from its front; KAVO_E_AGAIN when the worker must get there
// first (it is told to).
int go_to(kavo_mix_file *f, int64_t position)
{
    int i = locate(f, position);
    if (i < 0) {
        if (within_reach(f, position))
            reach(f, position);
        else if (!on_its_way(f, position))
            restart(f, position);
        return KAVO_E_AGAIN;
    }
    consume_to(f, i, position);
    make_room(f);
    return 0;
}

// Whether a read of `frames` from `position` finds all it can get, under
// the lock: the samples, or the end or a failure before them.
bool ready_for(const kavo_mix_file *f, int64_t position, int64_t frames)
{
    if (f->failure || f->stop || (f->length >= 0 && position >= f->length))
        return true;
    int i = locate(f, position);
    if (i < 0)
        return false;
    bool last = size_t(i) + 1 == f->runs.size();
    return ready_from(f, i, position) >= frames || (last && f->ended);
}

// After a change by the worker: the prefetch is told once it is ready.
void note_change(kavo_mix_file *f)
{
    f->changes++;
    f->changed.notify_all();
    if (f->want_at >= 0 && ready_for(f, f->want_at, f->want_frames)) {
        f->want_at = -1;
        f->tell_ready = true;
    }
}

// Places a decoded frame in the ring: the first of the file sets its
// origin, the first after a seek or a join is lined up by its time, the
// others follow one another without a gap; the loop's end cuts it.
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
    if (f->seek_to >= 0 || f->rejoin)
        return; // of the old position
    int64_t end = back_end(f);
    if (f->aligning) {
        int64_t at = std::isfinite(fr->pts) ? std::llround((fr->pts - f->origin) * f->rate) : end;
        int64_t lead = end - at;
        if (lead >= n)
            return; // all before the target
        if (lead > 0) {
            data += lead * f->channels;
            n -= lead;
        } else if (lead < 0) {
            int64_t pad = std::min<int64_t>(-lead, kMaxPadSeconds * f->rate);
            if (f->count + pad <= f->capacity)
                push(f, nullptr, pad);
        }
        f->aligning = false;
        f->skip = 0;
        end = back_end(f);
    }
    int64_t skipped = std::min(f->skip, n);
    f->skip -= skipped;
    data += skipped * f->channels;
    n -= skipped;
    bool looping = f->loop_start >= 0 && f->loop_end > f->loop_start &&
                   f->runs.back().start < f->loop_end;
    if (looping && end + n >= f->loop_end) {
        n = std::max<int64_t>(0, f->loop_end - end);
        f->rejoin = true;
    }
    if (f->count + n > f->capacity) {
        velto_logp(0, VELTO_LOG_ERROR, kModule, "kavo_mix_file_read", "a frame too large");
        n = f->capacity - f->count;
    }
    push(f, data, n);
    note_change(f);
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

// Carries out a seek asked for (or a loop's join): decoding restarts before
// `target`, and the next decoded frame is lined up to it.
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
        note_change(f);
    }
}

// The worker decoded to the file's end: a loop goes on from its start,
// anything else waits for a seek.
void reach_end(kavo_mix_file *f)
{
    if (!f->aligning)
        f->length = back_end(f) - f->skip;
    const Run &back = f->runs.back();
    bool empty_loop = back.start == f->loop_start && back.count == 0;
    if (f->loop_start >= 0 && !empty_loop && (f->length < 0 || f->loop_start < f->length))
        f->rejoin = true;
    else
        f->ended = true;
    note_change(f);
}

void tell_ready(kavo_mix_file *f)
{
    if (!f->tell_ready)
        return;
    f->tell_ready = false;
    if (f->wake)
        f->wake(f->wake_user);
}

void run_worker(kavo_mix_file *f)
{
    std::unique_lock<std::mutex> hold(f->lock);
    for (;;) {
        f->changed.wait(hold, [f] {
            int64_t level = f->filling ? fill_bound(f) : wake_level(f);
            return f->stop || f->seek_to >= 0 || f->rejoin ||
                   (!f->ended && f->failure == 0 && f->count < level);
        });
        f->filling = f->count < fill_bound(f);
        if (f->stop)
            return;
        int64_t target = -1;
        if (f->seek_to >= 0) {
            target = f->seek_to;
            f->seek_to = -1;
        } else if (f->rejoin) {
            // The loop's start follows its end in the ring.
            target = f->loop_start;
            f->rejoin = false;
            f->runs.push_back({target, 0});
        }
        if (target >= 0) {
            f->aligning = true;
            f->skip = 0;
            hold.unlock();
            seek_file(f, target);
            tell_ready(f);
            hold.lock();
            continue;
        }
        hold.unlock();
        Step s = decode_step(f);
        hold.lock();
        if (s == Step::kEnd && f->seek_to < 0 && !f->rejoin)
            reach_end(f);
        hold.unlock();
        tell_ready(f);
        hold.lock();
    }
}

// The ring for the file's rate and channels: a few seconds ahead.
bool make_ring(kavo_mix_file *f)
{
    f->ahead = int64_t(KAVO_MIX_FILE_AHEAD_SECONDS) * f->rate;
    f->first_fill = std::llround(kFirstFillSeconds * f->rate);
    f->capacity = f->ahead + (kSlackSeconds + kMaxPadSeconds) * f->rate;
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
    f->runs.push_back({0, 0});
    Step s = Step::kGo;
    while (s == Step::kGo && f->count == 0)
        s = decode_step(f);
    if (f->count == 0) {
        copy_text(why, why_size, "the file has no audio that decodes");
        return KAVO_E_NO_ENTRY;
    }
    if (s == Step::kEnd) {
        std::lock_guard<std::mutex> hold(f->lock);
        reach_end(f);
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
    std::lock_guard<std::mutex> hold(f->lock);
    if (f->failure)
        return f->failure;
    if (f->length >= 0 && position >= f->length)
        return 0;
    if (go_to(f, position) != 0)
        return KAVO_E_AGAIN;
    // Within the front run only: a join ends the read.
    int64_t n = std::min<int64_t>(frames, f->runs.front().count);
    int ch = f->channels;
    for (int64_t i = 0; i < n;) {
        int64_t run = std::min(n - i, f->capacity - f->head);
        memcpy(out + i * ch, f->ring.data() + f->head * ch, size_t(run * ch) * sizeof(int16_t));
        drop(f, run);
        i += run;
    }
    make_room(f);
    if (n == 0)
        return f->ended && f->runs.size() == 1 ? 0 : KAVO_E_AGAIN;
    return static_cast<int32_t>(n);
}

int32_t kavo_mix_file_read_wait(kavo_mix_file *f, int64_t position, int16_t *out, int32_t frames,
                                int wait_ms)
{
    if (!f || !out || frames <= 0 || position < 0)
        return KAVO_E_ARG;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, wait_ms));
    int32_t done = 0;
    while (done < frames) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> hold(f->lock);
            seen = f->changes;
        }
        int32_t r = kavo_mix_file_read(f, position + done, out + int64_t(done) * f->channels,
                                       frames - done);
        if (r > 0) {
            done += r;
            continue;
        }
        if (r == 0)
            break;
        if (r != KAVO_E_AGAIN)
            return r;
        std::unique_lock<std::mutex> hold(f->lock);
        if (!f->changed.wait_until(hold, until, [&] { return f->stop || f->changes != seen; }))
            return AVERROR(ETIMEDOUT);
        if (f->stop)
            return AVERROR_EXIT;
    }
    return done;
}

void kavo_mix_file_prefetch(kavo_mix_file *f, int64_t position, int64_t frames)
{
    if (!f || position < 0)
        return;
    std::lock_guard<std::mutex> hold(f->lock);
    if (f->failure || (f->length >= 0 && position >= f->length))
        return;
    go_to(f, position);
    f->want_at = ready_for(f, position, frames) ? -1 : position;
    f->want_frames = frames;
}

int kavo_mix_file_ready(kavo_mix_file *f, int64_t position, int64_t frames, int wait_ms)
{
    if (!f || position < 0)
        return 1;
    std::unique_lock<std::mutex> hold(f->lock);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, wait_ms));
    return f->changed.wait_until(hold, until, [&] { return ready_for(f, position, frames); }) ? 1
                                                                                            : 0;
}

void kavo_mix_file_set_loop(kavo_mix_file *f, int64_t start, int64_t end)
{
    if (!f)
        return;
    std::lock_guard<std::mutex> hold(f->lock);
    f->loop_start = start;
    f->loop_end = start >= 0 && end > start ? end : -1;
    if (start < 0 || f->seek_to >= 0 || f->rejoin) {
        f->changed.notify_all();
        return;
    }
    // What is decoded past the loop's end already gives way to its start.
    Run &back = f->runs.back();
    int64_t over = f->loop_end >= 0 && back.start < f->loop_end ? back_end(f) - f->loop_end : 0;
    if (over > 0 && !f->aligning) {
        back.count -= over;
        f->count -= over;
        f->skip = 0;
        f->ended = false;
        f->rejoin = true;
    } else if (f->ended) {
        // Decoded to its end already: the loop goes on from its start.
        f->ended = false;
        f->rejoin = true;
    }
    f->changed.notify_all();
}

void kavo_mix_file_set_wake(kavo_mix_file *f, kavo_mix_file_wake_call call, void *user)
{
    if (!f)
        return;
    std::lock_guard<std::mutex> hold(f->lock);
    f->wake = call;
    f->wake_user = user;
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
