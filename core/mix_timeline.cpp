#include "core/mix_timeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "core/mix_file.h"
#include "core/mix_key.h"
#include "velto/velto/audioresample.h"
#include "velto/velto/velto.h"

namespace {

const char *const kModule = "core/mix_timeline";

constexpr int kMaxChannels = 8;
// Mix samples a conversion runs before the first one heard after a jump,
// and the span it drops them in.
constexpr int64_t kRunIn = 256;
constexpr int64_t kBlockFrames = 4096;
constexpr int kMaxRate = 768000;

// What a span of raw content brought: frames read, or a refusal.
constexpr int32_t kRefused = KAVO_MIX_CANNOT_SEEK;

bool valid_seconds(double s)
{
    return std::isfinite(s) && s >= 0.0;
}

} // namespace

struct kavo_mix_timeline {
    // Where the content comes from: the host's callback, or a file.
    kavo_mix_read_call read = nullptr;
    void *user = nullptr;
    kavo_mix_file *file = nullptr;
    // The content's own format.
    int rate = 0, channels = 0, fmt = AV_SAMPLE_FMT_S16;
    int bytes_per_frame = 0;
    bool settled = false; // rate and channels known (a callback's 0 is the mix's)
    double in_point_s = 0.0, loop_length_s = 0.0;
    // In content samples: the in-point, and the loop's length (0: learned
    // at the content's end, on the mixing thread; a seek's caller reads it).
    int64_t in_point = 0;
    bool loop = false;
    std::atomic<int64_t> loop_length{0};
    // Reading on: the window offset (mix samples) the next span is expected
    // at, and the content sample (from the in-point, before looping) that
    // comes next into the conversion.
    int64_t next_k = -1;
    int64_t next_content = 0;
    bool over = false;     // the content has nothing more from here on
    bool refused = false;  // refused a jump: silent until its window starts again
    bool told = false;     // the refusal was told once
    // The owner's hooks; the mix rate of the read in progress; the file's
    // position a seek prepared (-1: none) and the frames it wants there.
    kavo_mix_timeline_host host{};
    int mix_rate = 0;
    int64_t want_at = -1, want_frames = 0;
    bool told_late = false, told_failure = false;
    // Conversion to the mix's format; NULL while none is needed.
    struct velto_resample *resample = nullptr;
    int conv_rate = 0, conv_channels = 0; // the mix format it was made for
    AVFrame *in_frame = nullptr;
    AVFrame *out_frame = nullptr;
    std::vector<uint8_t> raw;
    kavo_mix_keyed *key = nullptr; // the key change its content goes through; owned
};

namespace {

bool same_format(const kavo_mix_timeline *t, int mix_rate, int mix_channels)
{
    return t->rate == mix_rate && t->channels == mix_channels && t->fmt == AV_SAMPLE_FMT_S16;
}

int64_t loop_length_of(const kavo_mix_timeline *t)
{
    return t->loop_length.load(std::memory_order_relaxed);
}

// The content sample `j` (from the in-point, before looping) as a position
// of the source, for a loop of `loop_length` (0: not known).
int64_t position_in(const kavo_mix_timeline *t, int64_t j, int64_t loop_length)
{
    if (t->loop && loop_length > 0)
        j %= loop_length;
    return t->in_point + j;
}

int64_t position_of(const kavo_mix_timeline *t, int64_t j)
{
    return position_in(t, j, loop_length_of(t));
}

// Samples left before the loop's join from content sample j; INT64_MAX
// when no join is known.
int64_t before_join(const kavo_mix_timeline *t, int64_t j)
{
    int64_t length = loop_length_of(t);
    if (!t->loop || length <= 0)
        return INT64_MAX;
    return length - j % length;
}

// One read of the source at `position` into `buf`: frames read, 0 at the
// content's end, kRefused, or a negative failure.
int32_t read_at(kavo_mix_timeline *t, const char *name, int64_t position, uint8_t *buf,
                int32_t frames)
{
    if (t->file) {
        auto *out = reinterpret_cast<int16_t *>(buf);
        int wait = t->host.wait_ms ? t->host.wait_ms(t->host.user) : 0;
        return wait > 0 ? kavo_mix_file_read_wait(t->file, position, out, frames, wait)
                        : kavo_mix_file_read(t->file, position, out, frames);
    }
    int32_t len = frames * t->bytes_per_frame;
    memset(buf, 0, size_t(len));
    int32_t r = t->read(t->user, name, position, buf, len);
    if (r == kRefused || r <= 0)
        return r;
    return std::min(r, len) / t->bytes_per_frame;
}

// A file's span that came to nothing: `frames` content samples of silence,
// told to the owner: late (its decoder had not got there yet) or failed.
void tell_silence(kavo_mix_timeline *t, const char *name, int32_t r, int32_t frames)
{
    if (!t->file)
        return;
    const char *n = name ? name : "";
    if (r == KAVO_E_AGAIN) {
        int64_t samples = (int64_t(frames) * t->mix_rate + t->rate / 2) / t->rate;
        if (t->host.late)
            t->host.late(t->host.user, name, samples);
        if (!t->told_late)
            velto_logp(0, VELTO_LOG_WARNING, kModule, "kavo_mix_timeline_read",
                       "the mix source %s was not decoded in time: silence in its place", n);
        t->told_late = true;
        return;
    }
    if (t->host.failed)
        t->host.failed(t->host.user, name, r);
    if (!t->told_failure)
        velto_logp(0, VELTO_LOG_ERROR, kModule, "kavo_mix_timeline_read",
                   "the mix source %s gave no samples: %d", n, r);
    t->told_failure = true;
}

// A loop without a length repeats its content from the in-point to the
// end: a file knows its length once its worker has decoded to the end, so
// that a jump past the first join lands in the right pass.
int64_t known_loop_length(const kavo_mix_timeline *t)
{
    int64_t length = loop_length_of(t);
    if (!t->loop || length > 0 || !t->file)
        return length;
    int64_t end = kavo_mix_file_length(t->file);
    return end > t->in_point ? end - t->in_point : 0;
}

void learn_loop_length(kavo_mix_timeline *t)
{
    t->loop_length.store(known_loop_length(t), std::memory_order_relaxed);
}

// Reads `frames` samples of content from content sample j on, across the
// loop's joins: the frames read (fewer at the content's end), or kRefused.
// Failures and a late file leave silence in their place.
int32_t read_content(kavo_mix_timeline *t, const char *name, int64_t j, uint8_t *buf,
                     int32_t frames)
{
    int32_t done = 0;
    bool restarted = false;
    while (done < frames) {
        auto want = static_cast<int32_t>(std::min<int64_t>(frames - done, before_join(t, j)));
        uint8_t *at = buf + size_t(done) * t->bytes_per_frame;
        int32_t r = read_at(t, name, position_of(t, j), at, want);
        if (r == kRefused)
            return kRefused;
        if (r < 0) {
            tell_silence(t, name, r, want);
            memset(at, 0, size_t(want) * t->bytes_per_frame);
            r = want; // silence stands in; the source stays
        }
        if (r == 0) {
            // The content ends here: a loop without a length learns it (from
            // the file's own length where known: a jump may have landed past
            // the end) and starts again from its in-point, once per span at most.
            int64_t end = t->file ? kavo_mix_file_length(t->file) : -1;
            int64_t length = (end >= 0 ? end : position_of(t, j)) - t->in_point;
            if (!t->loop || restarted || length <= 0)
                return done;
            t->loop_length.store(length, std::memory_order_relaxed);
            restarted = true;
            continue;
        }
        done += r;
        j += r;
    }
    return done;
}

void free_conversion(kavo_mix_timeline *t)
{
    velto_resample_close(t->resample);
    t->resample = nullptr;
}

// A conversion from the content's format to the mix's, with nothing
// buffered from before.
int fresh_conversion(kavo_mix_timeline *t, int mix_rate, int mix_channels)
{
    free_conversion(t);
    t->resample = velto_resample_alloc();
    if (!t->resample)
        return AVERROR(ENOMEM);
    velto_resample_set_fmtpar(t->resample->out, AV_SAMPLE_FMT_S16, mix_channels, mix_rate);
    velto_resample_set_fmtpar(t->resample->in, t->fmt, t->channels, t->rate);
    int r = velto_resample_open(t->resample);
    if (r < 0)
        free_conversion(t);
    t->conv_rate = mix_rate;
    t->conv_channels = mix_channels;
    return r;
}

void describe(AVFrame *f, int fmt, int rate, int channels, uint8_t *data, int frames)
{
    f->format = fmt;
    f->sample_rate = rate;
    av_channel_layout_uninit(&f->ch_layout);
    av_channel_layout_default(&f->ch_layout, channels);
    f->nb_samples = frames;
    f->data[0] = data;
    f->extended_data = f->data;
    f->linesize[0] = frames * channels * av_get_bytes_per_sample(AVSampleFormat(fmt));
}

uint8_t *raw_room(kavo_mix_timeline *t, int32_t frames)
{
    size_t need = size_t(frames) * t->bytes_per_frame;
    if (t->raw.size() < need)
        t->raw.resize(need);
    return t->raw.data();
}

// Fills `frames` of the mix's format through the conversion, reading on
// from next_content: the frames made.
int32_t read_converted(kavo_mix_timeline *t, const char *name, int16_t *out, int32_t frames,
                       int mix_rate, int mix_channels)
{
    int32_t made = 0;
    while (made < frames) {
        int64_t want = (int64_t(frames - made) * t->rate + mix_rate - 1) / mix_rate + 1;
        auto n = static_cast<int32_t>(std::min<int64_t>(want, 1 << 16));
        uint8_t *raw = raw_room(t, n);
        int32_t got = t->over ? 0 : read_content(t, name, t->next_content, raw, n);
        if (got == kRefused)
            return kRefused;
        t->next_content += got;
        if (got < n)
            t->over = true;
        describe(t->in_frame, t->fmt, t->rate, t->channels, got > 0 ? raw : nullptr, got);
        if (got == 0)
            t->in_frame->extended_data = nullptr; // drains what the conversion holds
        describe(t->out_frame, AV_SAMPLE_FMT_S16, mix_rate, mix_channels,
                 reinterpret_cast<uint8_t *>(out + size_t(made) * mix_channels), frames - made);
        int r = velto_resample(t->resample, t->in_frame, t->out_frame);
        if (r < 0) {
            velto_logp(0, VELTO_LOG_ERROR, kModule, "kavo_mix_timeline_read",
                       "cannot convert the source: %d", r);
            return made;
        }
        made += r;
        if (got == 0 && r == 0)
            break;
    }
    return made;
}

// Lines the source up with window offset k after a jump (or at its first
// span), with a conversion that holds nothing. A mix sample falls between
// two content samples unless both rates count it whole: the conversion
// starts at the last such sample at least kRunIn before k, and what it
// makes before k is dropped, so that the samples from k on are those a
// conversion from the content's start makes there.
int start_at(kavo_mix_timeline *t, const char *name, int64_t k, int mix_rate, int mix_channels)
{
    t->over = false;
    if (same_format(t, mix_rate, mix_channels)) {
        free_conversion(t);
        t->next_content = k;
        return 0;
    }
    int r = fresh_conversion(t, mix_rate, mix_channels);
    if (r < 0)
        return r;
    int64_t g = std::gcd<int64_t>(t->rate, mix_rate);
    int64_t step_mix = mix_rate / g, step_content = t->rate / g;
    int64_t q = std::max<int64_t>(0, k - kRunIn) / step_mix;
    t->next_content = q * step_content;
    int64_t drop = k - q * step_mix;
    std::vector<int16_t> scratch(size_t(std::min<int64_t>(drop, kBlockFrames)) * mix_channels);
    while (drop > 0) {
        auto n = static_cast<int32_t>(std::min<int64_t>(drop, kBlockFrames));
        int32_t made = read_converted(t, name, scratch.data(), n, mix_rate, mix_channels);
        if (made <= 0)
            return made;
        drop -= made;
    }
    return 0;
}

// A rate or channel count of 0 (a callback that takes the mix's format)
// is settled at the first read, and with it the in-point and loop length
// in samples.
void settle(kavo_mix_timeline *t, int mix_rate, int mix_channels)
{
    if (t->settled)
        return;
    if (t->rate == 0)
        t->rate = mix_rate;
    if (t->channels == 0)
        t->channels = mix_channels;
    t->bytes_per_frame = t->channels * av_get_bytes_per_sample(AVSampleFormat(t->fmt));
    t->in_point = std::llround(t->in_point_s * t->rate);
    t->loop_length.store(std::llround(t->loop_length_s * t->rate), std::memory_order_relaxed);
    t->settled = true;
}

// How many content samples a read after a jump needs at first: a few
// blocks of the mix.
constexpr int64_t kReadyMixSamples = 4096;

// The content samples a read after a jump needs first, at `mix_rate` (0:
// not known yet).
int64_t ready_frames(const kavo_mix_timeline *t, int mix_rate)
{
    if (mix_rate <= 0)
        return kReadyMixSamples;
    return (kReadyMixSamples + kRunIn) * t->rate / mix_rate + 1;
}

// Where a read at window offset k after a jump starts reading the content
// (start_at): a content sample from the in-point, before looping.
int64_t jump_content(const kavo_mix_timeline *t, int64_t k, int mix_rate, int mix_channels)
{
    if (same_format(t, mix_rate, mix_channels))
        return k;
    int64_t g = std::gcd<int64_t>(t->rate, mix_rate);
    return std::max<int64_t>(0, k - kRunIn) / (mix_rate / g) * (t->rate / g);
}

// Has the file's decoder go to content position `position` for the next
// read.
void prepare(kavo_mix_timeline *t, int64_t position)
{
    int64_t frames = ready_frames(t, t->mix_rate);
    t->want_at = position;
    t->want_frames = frames;
    kavo_mix_file_prefetch(t->file, position, frames);
}

int check_options(const kavo_mix_options *o)
{
    if (!o)
        return 0;
    if (!valid_seconds(o->in_point) || !valid_seconds(o->loop_length) || o->sample_rate < 0 ||
        o->sample_rate > kMaxRate || o->channels < 0 || o->channels > kMaxChannels)
        return KAVO_E_ARG;
    if (o->sample_fmt != 0 && o->sample_fmt != AV_SAMPLE_FMT_S16 &&
        o->sample_fmt != AV_SAMPLE_FMT_FLT)
        return KAVO_E_ARG;
    return 0;
}

kavo_mix_timeline *make(const kavo_mix_options *o, int rate, int channels, int fmt)
{
    auto *t = new (std::nothrow) kavo_mix_timeline;
    if (!t)
        return nullptr;
    t->in_frame = av_frame_alloc();
    t->out_frame = av_frame_alloc();
    t->key = kavo_mix_keyed_alloc();
    if (!t->in_frame || !t->out_frame || !t->key) {
        kavo_mix_timeline_close(t);
        return nullptr;
    }
    t->rate = rate;
    t->channels = channels;
    t->fmt = fmt;
    if (o) {
        t->in_point_s = o->in_point;
        t->loop = o->loop != 0;
        t->loop_length_s = o->loop_length;
    }
    return t;
}

} // namespace

int kavo_mix_timeline_callback(kavo_mix_timeline **out, kavo_mix_read_call read, void *user,
                               const kavo_mix_options *opts)
{
    if (!out || !read || check_options(opts) < 0)
        return KAVO_E_ARG;
    // Rate and channels 0 are the mix's, known at the first read.
    int fmt = opts && opts->sample_fmt ? opts->sample_fmt : AV_SAMPLE_FMT_S16;
    kavo_mix_timeline *t =
        make(opts, opts ? opts->sample_rate : 0, opts ? opts->channels : 0, fmt);
    if (!t)
        return AVERROR(ENOMEM);
    t->read = read;
    t->user = user;
    *out = t;
    return 0;
}

int kavo_mix_timeline_file(kavo_mix_timeline **out, const char *url,
                           const kavo_mix_options *opts, char *why, int why_size)
{
    if (why && why_size > 0)
        *why = '\0';
    if (!out || !url || check_options(opts) < 0)
        return KAVO_E_ARG;
    kavo_mix_timeline *t = make(opts, 0, 0, AV_SAMPLE_FMT_S16);
    if (!t)
        return AVERROR(ENOMEM);
    int r = kavo_mix_file_open(&t->file, url, &t->rate, &t->channels, why, why_size);
    if (r < 0) {
        kavo_mix_timeline_close(t);
        return r;
    }
    settle(t, t->rate, t->channels);
    if (t->loop)
        kavo_mix_file_set_loop(t->file, t->in_point,
                               loop_length_of(t) > 0 ? t->in_point + loop_length_of(t) : -1);
    // The first read is at the in-point: decoded from there on at once.
    prepare(t, t->in_point);
    *out = t;
    return 0;
}

namespace {

int32_t read_plain(kavo_mix_timeline *t, const char *name, int64_t k, int16_t *out,
                   int32_t frames, int mix_rate, int mix_channels)
{
    if (!t || !out || frames <= 0 || k < 0 || mix_rate <= 0 || mix_channels <= 0)
        return KAVO_E_ARG;
    memset(out, 0, size_t(frames) * mix_channels * sizeof(int16_t));
    settle(t, mix_rate, mix_channels);
    t->mix_rate = mix_rate;
    if (k != t->next_k || t->conv_rate != mix_rate || t->conv_channels != mix_channels) {
        // A jump: a source that refused one is due again at its window's start.
        if (t->refused && k != 0) {
            t->next_k = k + frames;
            return frames;
        }
        t->refused = false;
        int r = start_at(t, name, k, mix_rate, mix_channels);
        if (r == kRefused) {
            t->refused = true;
        } else if (r < 0) {
            return KAVO_E_FFMPEG;
        }
        t->conv_rate = mix_rate;
        t->conv_channels = mix_channels;
    }
    t->next_k = k + frames;
    if (t->refused)
        return frames;
    int32_t got;
    if (!t->resample) {
        got = t->over ? 0 : read_content(t, name, t->next_content,
                                         reinterpret_cast<uint8_t *>(out), frames);
        if (got > 0)
            t->next_content += got;
        if (got >= 0 && got < frames)
            t->over = true;
    } else {
        got = read_converted(t, name, out, frames, mix_rate, mix_channels);
    }
    if (got != kRefused)
        return got;
    memset(out, 0, size_t(frames) * mix_channels * sizeof(int16_t));
    t->refused = true;
    if (t->told)
        return frames;
    t->told = true;
    velto_logp(0, VELTO_LOG_WARNING, kModule, __func__,
               "the mix source %s cannot seek: silent until its start", name ? name : "");
    if (t->host.refused)
        t->host.refused(t->host.user, name);
    return kRefused;
}

struct keyed_content {
    kavo_mix_timeline *t;
    const char *name;
    int rate, channels;
};

int32_t read_for_key(void *user, int64_t position, int16_t *out, int32_t frames)
{
    auto *c = static_cast<keyed_content *>(user);
    return read_plain(c->t, c->name, position, out, frames, c->rate, c->channels);
}

} // namespace

int32_t kavo_mix_timeline_read(kavo_mix_timeline *t, const char *name, int64_t k, int16_t *out,
                               int32_t frames, int mix_rate, int mix_channels)
{
    if (!t)
        return KAVO_E_ARG;
    // Also at 0 semitones, where it reads straight through: it follows the
    // position, so that a key asked later goes on from there.
    keyed_content c{t, name, mix_rate, mix_channels};
    return kavo_mix_keyed_read(t->key, k, out, frames, mix_rate, mix_channels, read_for_key, &c);
}

kavo_mix_keyed *kavo_mix_timeline_key(kavo_mix_timeline *t)
{
    return t ? t->key : nullptr;
}

void kavo_mix_timeline_set_host(kavo_mix_timeline *t, const kavo_mix_timeline_host *host)
{
    if (!t)
        return;
    t->host = host ? *host : kavo_mix_timeline_host{};
    kavo_mix_file_set_wake(t->file, t->host.wake, t->host.user);
}

int kavo_mix_timeline_seek(kavo_mix_timeline *t, int64_t k, int mix_rate, int mix_channels)
{
    if (!t || k < 0 || mix_rate <= 0 || mix_channels <= 0)
        return KAVO_E_ARG;
    // A keyed source starts again from a point before k.
    kavo_mix_keyed_restart(t->key);
    k = kavo_mix_keyed_jump_start(t->key, k);
    if (!t->file)
        return 0;
    settle(t, mix_rate, mix_channels);
    learn_loop_length(t);
    t->mix_rate = mix_rate;
    t->next_k = -1; // the read at k starts afresh, where this prepares it
    // A keyed source's read at k reads its content from further back.
    if (kavo_mix_keyed_active(t->key))
        k = std::max<int64_t>(0, kavo_mix_keyed_jump_start(t->key, k));
    prepare(t, position_of(t, jump_content(t, k, mix_rate, mix_channels)));
    return 0;
}

void kavo_mix_timeline_seek_ahead(const kavo_mix_timeline *t, int64_t k, int mix_rate,
                                  int mix_channels)
{
    // A keyed read starts further back, by the key change's own state:
    // its seek alone knows where.
    if (!t || !t->file || k < 0 || mix_rate <= 0 || mix_channels <= 0 ||
        kavo_mix_keyed_asked(t->key) != 0.0)
        return;
    int64_t j = jump_content(t, k, mix_rate, mix_channels);
    kavo_mix_file_prefetch(t->file, position_in(t, j, known_loop_length(t)),
                           ready_frames(t, mix_rate));
}

int kavo_mix_timeline_ready_at(kavo_mix_timeline *t, int64_t k, int32_t frames, int mix_rate,
                               int mix_channels)
{
    if (!t || !t->file || k < 0 || frames <= 0 || mix_rate <= 0 || mix_channels <= 0)
        return 1;
    // A keyed source reads its content ahead of the mix by the key change's
    // own measure: only a seek's first samples are waited for.
    if (kavo_mix_keyed_active(t->key))
        return kavo_mix_timeline_ready(t, 0);
    if (t->want_at < 0) {
        settle(t, mix_rate, mix_channels);
        if (k != t->next_k || t->conv_rate != mix_rate || t->conv_channels != mix_channels) {
            kavo_mix_timeline_seek(t, k, mix_rate, mix_channels);
        } else if (!t->over) {
            // Reading on: the content the read takes next, and a little more
            // for the conversion.
            int64_t n = same_format(t, mix_rate, mix_channels)
                            ? frames
                            : int64_t(frames) * t->rate / mix_rate + 2;
            t->want_at = position_of(t, t->next_content);
            t->want_frames = n;
            kavo_mix_file_prefetch(t->file, t->want_at, n);
        }
    }
    return kavo_mix_timeline_ready(t, 0);
}

int kavo_mix_timeline_ready(kavo_mix_timeline *t, int wait_ms)
{
    if (!t || !t->file || t->want_at < 0)
        return 1;
    if (!kavo_mix_file_ready(t->file, t->want_at, t->want_frames, wait_ms))
        return 0;
    t->want_at = -1;
    return 1;
}

void kavo_mix_timeline_close(kavo_mix_timeline *t)
{
    if (!t)
        return;
    kavo_mix_file_close(t->file);
    kavo_mix_keyed_close(t->key);
    free_conversion(t);
    av_frame_free(&t->in_frame);
    av_frame_free(&t->out_frame);
    delete t;
}
