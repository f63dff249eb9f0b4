#include "core/mixer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
}

#include "velto/velto/velto.h"

namespace {

const char *const kModule = "core/mixer";

// The block is summed and limited in chunks of this many interleaved
// samples, so that the sums stay in the cache and need no allocation.
constexpr int kChunkSamples = 4096;
static_assert(KAVO_AMIXER_MAX_CHANNELS <= kChunkSamples);

// Sample indices are kept within this bound, far beyond any real mix, so
// that sums and differences of them cannot overflow.
constexpr double kMaxSample = 4611686018427387904.0; // 2^62

// `source_count` is published by kavo_amixer_add_source with a release
// store and read by the setters, on any thread, with an acquire load; the
// owner's thread, the only one that adds sources, may read it plainly.
static_assert(std::atomic_ref<int32_t>::required_alignment <= alignof(int32_t));
static_assert(offsetof(kavo_amixer, source_count) % alignof(int32_t) == 0);
static_assert(std::atomic<double>::is_always_lock_free);

} // namespace

// Gains, fades and volume. `asked` is what the host set last, written by
// any thread and read by the mixing thread once per block; `used` is what
// the last block reached, the mixing thread's own, so that a change can be
// ramped from it.
struct kavo_amixer_levels {
    struct Asked {
        std::atomic<double> gain{1.0};
        std::atomic<double> fade_in{0.0};  // seconds
        std::atomic<double> fade_out{0.0}; // seconds
    };
    struct Levels {
        double gain = 1.0;
        double fade_in = 0.0;
        double fade_out = 0.0;
    };
    Asked asked[KAVO_AMIXER_MAX_SOURCES];
    Levels used[KAVO_AMIXER_MAX_SOURCES];
    std::atomic<double> volume{1.0};
    double used_volume = 1.0;
    // One chunk of the mix (mixing thread only): the integer sum of the
    // sources played as they are, the sum of the scaled ones, and the gain
    // of each sample of one source.
    int32_t int_sum[kChunkSamples];
    double scaled_sum[kChunkSamples];
    double sample_gain[kChunkSamples];
    int32_t whole[kChunkSamples]; // the scaled sums truncated, when in range
    double ramp[kChunkSamples];   // where the block's ramps stand, per sample
};

namespace {

using Levels = kavo_amixer_levels::Levels;

int32_t count_of(const kavo_amixer *m)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(m->source_count))
        .load(std::memory_order_acquire);
}

// The sample index at `seconds`, rounded to the nearest; NaN counts as 0.
int64_t to_sample(double seconds, int rate)
{
    double x = seconds * rate;
    if (std::isnan(x))
        return 0;
    return std::llround(std::clamp(x, -kMaxSample, kMaxSample));
}

// A source has an end unless its length is -1.0 (or NaN or +inf, which
// never ended one either).
bool has_end(const kavo_amixer_source *src)
{
    return src->length != -1.0 && !std::isnan(src->length) && src->length != INFINITY;
}

// Samples per channel that the source plays in all.
int64_t source_samples(const kavo_amixer_source *src, int rate)
{
    return to_sample(src->start + src->length, rate) - to_sample(src->start, rate);
}

// The part of the current block that a source plays: `frames` samples per
// channel from frame `first` of the block; none when frames <= 0.
struct Window {
    int64_t first = 0;
    int64_t frames = 0;
};

Window window_of(const kavo_amixer *m, const kavo_amixer_source *src, int count)
{
    int64_t block_start = m->clock_samples, block_end = block_start + count;
    int64_t start = to_sample(src->start, m->sample_rate);
    if (src->ended || start >= block_end)
        return {};
    int64_t first = std::max(start, block_start);
    Window w{first - block_start, block_end - first};
    if (has_end(src))
        w.frames = std::min(w.frames, source_samples(src, m->sample_rate) - src->pulled);
    return w;
}

// Makes room for one block in the source's buffer. The buffer is made at
// the source's first block and only grows if a later block is longer.
bool reserve_block(kavo_amixer_source *src, int32_t len)
{
    if (src->buf && src->buf_size >= len)
        return true;
    auto *buf = static_cast<uint8_t *>(realloc(src->buf, static_cast<size_t>(len)));
    if (!buf) {
        velto_logp(0, VELTO_LOG_ERROR, kModule, "kavo_amixer_get_mix_data",
                   "cannot allocate a source buffer");
        return false;
    }
    src->buf = buf;
    src->buf_size = len;
    return true;
}

// A source pulled in the current block, with the levels it goes from and
// to across the block.
struct Pull {
    int index;
    Window window;
    int64_t played; // samples it had played before this block
    Levels from, to;
};

Levels asked_levels(const kavo_amixer_levels::Asked &a)
{
    return {a.gain.load(std::memory_order_relaxed), a.fade_in.load(std::memory_order_relaxed),
            a.fade_out.load(std::memory_order_relaxed)};
}

// Asks the source for its part of the block and silences what it did not
// deliver: the tail after a short answer, everything after an end (0) or an
// error (< 0). A source that has not played yet takes its levels at once.
Pull pull_source(kavo_amixer *m, int i, Window w)
{
    kavo_amixer_source *src = &m->sources[i];
    auto len = static_cast<int32_t>(w.frames * m->channels * 2);
    memset(src->buf, 0, static_cast<size_t>(len));
    int32_t n = m->call(m->user, src->name, src->buf, len);
    if (n == 0)
        src->ended = 1;
    n = std::clamp(n, 0, len);
    memset(src->buf + n, 0, static_cast<size_t>(len - n));

    Pull p{i, w, src->pulled, {}, asked_levels(m->levels->asked[i])};
    p.from = p.played == 0 ? p.to : m->levels->used[i];
    m->levels->used[i] = p.to;
    src->pulled += w.frames;
    src->position += static_cast<double>(w.frames) / m->sample_rate;
    return p;
}

// How often each source is summed: once each with no selection, otherwise
// once per selection entry naming it.
void source_weights(const kavo_amixer *m, int32_t *weight)
{
    int selected = std::min(m->selected_count, KAVO_AMIXER_MAX_SELECTED);
    for (int l = 0; l < m->source_count; l++)
        weight[l] = selected <= 0 ? 1 : 0;
    for (int e = 0; e < selected; e++) {
        int l = m->selected[e];
        if (l >= 0 && l < m->source_count)
            weight[l]++;
    }
}

/* ---- Gain curves ------------------------------------------------------- */

// From a to b as t goes from 0 to 1: exactly a at 0 and b at 1.
double lerp(double a, double b, double t)
{
    return a * (1.0 - t) + b * t;
}

// A fade curve in samples: k / in over the first `in` samples, and
// left / out over the last `out` ones, where left = samples - 1 - k; 1
// elsewhere, exactly.
struct Fade {
    int64_t in = 0, out = 0;
    double inv_in = 0.0, inv_out = 0.0;
};

Fade fade_of(const Levels &l, int rate, bool ends)
{
    Fade f;
    f.in = to_sample(l.fade_in, rate);
    f.out = ends ? to_sample(l.fade_out, rate) : 0;
    f.inv_in = f.in > 0 ? 1.0 / double(f.in) : 0.0;
    f.inv_out = f.out > 0 ? 1.0 / double(f.out) : 0.0;
    return f;
}

double fade_at(const Fade &f, int64_t k, int64_t left)
{
    double g = k < f.in ? double(k) * f.inv_in : 1.0;
    return left < f.out ? g * double(left) * f.inv_out : g;
}

// Whether the fade changes anything for samples [k, k + n).
bool fade_acts(const Fade &f, int64_t k, int64_t n, int64_t samples)
{
    return k < f.in || (f.out > 0 && k + n > samples - f.out);
}

// How one source enters the sum in this block.
struct Voice {
    enum Kind { kPlain, kScaled, kCurve } kind = kPlain;
    const int16_t *samples = nullptr; // the source's buffer, from frame `first`
    int64_t first = 0, frames = 0;
    int32_t weight = 1;  // kPlain: summed this many times, as integers
    double gain = 1.0;   // kScaled: weight × gain
    // kCurve: the gain from `g0` to `g1` across the block, times the fade
    // from `f0` to `f1` (blended across the block when they differ).
    double g0 = 1.0, g1 = 1.0;
    Fade f0, f1;
    bool blend = false;
    int64_t played = 0, total = 0; // samples played before the block; in all
};

Voice voice_of(const kavo_amixer *m, const Pull &p, int32_t weight)
{
    const kavo_amixer_source *src = &m->sources[p.index];
    Voice v;
    v.samples = reinterpret_cast<const int16_t *>(src->buf);
    v.first = p.window.first;
    v.frames = p.window.frames;
    v.weight = weight;
    bool ends = has_end(src);
    v.total = ends ? source_samples(src, m->sample_rate) : INT64_MAX;
    v.played = p.played;
    v.f0 = fade_of(p.from, m->sample_rate, ends);
    v.f1 = fade_of(p.to, m->sample_rate, ends);
    v.g0 = weight * p.from.gain;
    v.g1 = weight * p.to.gain;
    bool fades = fade_acts(v.f1, v.played, v.frames, v.total);
    v.blend = (v.f0.in != v.f1.in || v.f0.out != v.f1.out) &&
              (fades || fade_acts(v.f0, v.played, v.frames, v.total));
    if (v.g0 != v.g1 || v.blend || fades)
        v.kind = Voice::kCurve;
    else if (p.to.gain != 1.0)
        v.kind = Voice::kScaled;
    v.gain = v.g1;
    return v;
}

// The frame of interleaved sample j: kCh is the channel count when it is
// 1 or 2 (so that loops over samples vectorize), 0 for any other.
template <int kCh>
int frame_of(int j, int channels)
{
    if constexpr (kCh == 1)
        return j;
    else if constexpr (kCh == 2)
        return j >> 1;
    else
        return j / channels;
}

// The gain of each sample of frames [a, b) of the block for a curve voice:
// the ramped gain, then each fade over the frames it covers, in passes that
// vectorize. `ramp` holds where the block's ramps stand at these samples.
template <int kCh>
void curve_gains(const Voice &v, int64_t a, int64_t b, const double *__restrict ramp,
                 int channels, double *__restrict gain)
{
    int64_t k0 = v.played + (a - v.first), frames = b - a;
    auto n = static_cast<int>(frames * channels);
    // A steady gain stays exact, whatever the block size.
    if (v.g0 == v.g1) {
        std::fill_n(gain, n, v.g1);
    } else {
        for (int j = 0; j < n; j++)
            gain[j] = lerp(v.g0, v.g1, ramp[j]);
    }
    if (v.blend) {
        for (int j = 0; j < n; j++) {
            int64_t k = k0 + frame_of<kCh>(j, channels), left = v.total - 1 - k;
            gain[j] *= lerp(fade_at(v.f0, k, left), fade_at(v.f1, k, left), ramp[j]);
        }
        return;
    }
    // Frames [0, in_end) are in the fade-in, [out_start, frames) in the
    // fade-out.
    auto in_end = static_cast<int>(std::clamp<int64_t>(v.f1.in - k0, 0, frames));
    auto out_start = static_cast<int>(
        v.f1.out > 0 ? std::clamp<int64_t>(v.total - v.f1.out - k0, 0, frames) : frames);
    auto k = double(k0), left = double(v.total - 1 - k0);
    for (int j = 0; j < in_end * channels; j++)
        gain[j] *= (k + frame_of<kCh>(j, channels)) * v.f1.inv_in;
    for (int j = out_start * channels; j < n; j++)
        gain[j] *= (left - frame_of<kCh>(j, channels)) * v.f1.inv_out;
}

/* ---- Summing and limiting ---------------------------------------------- */

void add_plain(int32_t *__restrict sum, const int16_t *__restrict s, int64_t n, int32_t weight)
{
    if (weight == 1) {
        for (int64_t i = 0; i < n; i++)
            sum[i] += s[i];
        return;
    }
    for (int64_t i = 0; i < n; i++)
        sum[i] += weight * s[i];
}

void add_scaled(double *__restrict sum, const int16_t *__restrict s, int64_t n, double gain)
{
    for (int64_t i = 0; i < n; i++)
        sum[i] += gain * s[i];
}

void add_curve(double *__restrict sum, const int16_t *__restrict s, int64_t n,
               const double *__restrict gain)
{
    for (int64_t i = 0; i < n; i++)
        sum[i] += gain[i] * s[i];
}

// One chunk of the mix: frames [f0, f1) of a block of `count` frames, and
// where a ramp across the block stands at each of its samples: past 0 at
// the block's first frame, exactly 1 at its last.
struct Chunk {
    int64_t f0, f1;
    int channels;
    int count;
    const double *ramp;
    int64_t samples() const { return (f1 - f0) * channels; }
};

template <int kCh>
void fill_ramp(const Chunk &c, double *__restrict ramp)
{
    auto n = static_cast<int>(c.samples()), first = static_cast<int>(c.f0);
    for (int j = 0; j < n; j++)
        ramp[j] = double(first + frame_of<kCh>(j, c.channels) + 1) / double(c.count);
}

// Calls f.template operator()<kCh>() with kCh as frame_of wants it.
template <typename F>
void by_channels(int channels, F f)
{
    if (channels == 1)
        f.template operator()<1>();
    else if (channels == 2)
        f.template operator()<2>();
    else
        f.template operator()<0>();
}

// Adds the voice's part of the chunk to the sums.
void add_voice(kavo_amixer_levels *lv, const Chunk &c, const Voice &v)
{
    int64_t a = std::max(c.f0, v.first), b = std::min(c.f1, v.first + v.frames);
    if (a >= b)
        return;
    const int16_t *s = v.samples + (a - v.first) * c.channels;
    int64_t at = (a - c.f0) * c.channels, n = (b - a) * c.channels;
    switch (v.kind) {
    case Voice::kPlain:
        add_plain(lv->int_sum + at, s, n, v.weight);
        return;
    case Voice::kScaled:
        add_scaled(lv->scaled_sum + at, s, n, v.gain);
        return;
    case Voice::kCurve:
        by_channels(c.channels, [&]<int kCh>() {
            curve_gains<kCh>(v, a, b, c.ramp + at, c.channels, lv->sample_gain);
        });
        add_curve(lv->scaled_sum + at, s, n, lv->sample_gain);
        return;
    }
}

// The master volume across the block: from `from` to `to`.
struct Volume {
    double from, to;
    bool unity() const { return from == 1.0 && to == 1.0; }
};

// Scales the chunk's sums by the volume, into the scaled sum alone.
void apply_volume(kavo_amixer_levels *lv, const Chunk &c, bool scaled, Volume vol)
{
    int32_t *__restrict is = lv->int_sum;
    double *__restrict ds = lv->scaled_sum;
    int64_t n = c.samples();
    if (!scaled)
        std::fill_n(ds, n, 0.0);
    if (vol.from == vol.to) {
        for (int64_t i = 0; i < n; i++)
            ds[i] = (is[i] + ds[i]) * vol.to;
        return;
    }
    for (int64_t i = 0; i < n; i++)
        ds[i] = (is[i] + ds[i]) * lerp(vol.from, vol.to, c.ramp[i]);
}

// Which sums hold the chunk's mix.
enum class Sums { kInt, kBoth, kScaled };

// Limits the chunk's sums into `out` with a running `gain` that carries
// from chunk to chunk: it drops to just fit a sample that would clip and
// recovers by 1/32 of its distance to 1.0 at every sample. Integer sums
// pass through a double unchanged, so plain sources stay bit-exact.
template <Sums kSums>
void limit_chunk(const kavo_amixer_levels *lv, const Chunk &c, double &gain, uint8_t *out)
{
    int64_t n = c.samples();
    uint8_t *dst = out + c.f0 * c.channels * 2;
    double g = gain;
    for (int64_t i = 0; i < n; i++) {
        double x = kSums == Sums::kScaled ? 0.0 : double(lv->int_sum[i]);
        if constexpr (kSums != Sums::kInt)
            x += lv->scaled_sum[i];
        // Truncated toward zero; within range thanks to the gain caps.
        auto v = static_cast<int64_t>(x * g);
        if (v > 32767) {
            g = 32767.0 / double(v);
            v = 32767;
        }
        if (v < -32768) {
            g = -32768.0 / double(v);
            v = -32768;
        }
        if (g < 1.0)
            g += (1.0 - g) / 32.0;
        auto sample = static_cast<int16_t>(v);
        memcpy(dst + i * 2, &sample, sizeof(sample));
    }
    gain = g;
}

// With the gain at 1.0 and every sum within range the limiter changes
// nothing: the chunk is checked, then stored, in passes that vectorize. A
// sum x is stored as trunc(x); a scaled sum is first truncated (clamped
// far outside the range, so that the conversion is defined) into `whole`.
template <Sums kSums>
bool store_unlimited(kavo_amixer_levels *lv, const Chunk &c, uint8_t *out)
{
    int64_t n = c.samples();
    uint8_t *dst = out + c.f0 * c.channels * 2;
    const int32_t *whole = lv->int_sum;
    if constexpr (kSums != Sums::kInt) {
        const int32_t *__restrict is = lv->int_sum;
        const double *__restrict ds = lv->scaled_sum;
        int32_t *__restrict w = lv->whole;
        for (int64_t i = 0; i < n; i++) {
            double x = kSums == Sums::kBoth ? double(is[i]) + ds[i] : ds[i];
            w[i] = static_cast<int32_t>(std::clamp(x, -65536.0, 65536.0));
        }
        whole = w;
    }
    int32_t out_of_range = 0;
    for (int64_t i = 0; i < n; i++)
        out_of_range |= int32_t(whole[i] < -32768) | int32_t(whole[i] > 32767);
    if (out_of_range)
        return false;
    for (int64_t i = 0; i < n; i++) {
        auto sample = static_cast<int16_t>(whole[i]);
        memcpy(dst + i * 2, &sample, sizeof(sample));
    }
    return true;
}

template <Sums kSums>
void limit(kavo_amixer_levels *lv, const Chunk &c, double &gain, uint8_t *out)
{
    if (gain != 1.0 || !store_unlimited<kSums>(lv, c, out))
        limit_chunk<kSums>(lv, c, gain, out);
}

void mix_voices(kavo_amixer *m, const Voice *voices, int nvoices, int count, Volume vol,
                uint8_t *out)
{
    kavo_amixer_levels *lv = m->levels;
    int64_t chunk_frames = kChunkSamples / m->channels;
    bool ramps = vol.from != vol.to;
    for (int l = 0; l < nvoices; l++)
        ramps |= voices[l].kind == Voice::kCurve;
    double gain = 1.0;
    for (int64_t f0 = 0; f0 < count; f0 += chunk_frames) {
        Chunk c{f0, std::min<int64_t>(count, f0 + chunk_frames), m->channels, count, lv->ramp};
        if (ramps)
            by_channels(c.channels, [&]<int kCh>() { fill_ramp<kCh>(c, lv->ramp); });
        auto n = static_cast<size_t>(c.samples());
        memset(lv->int_sum, 0, n * sizeof(int32_t));
        bool scaled = false;
        for (int l = 0; l < nvoices; l++) {
            if (voices[l].kind != Voice::kPlain && !scaled) {
                std::fill_n(lv->scaled_sum, n, 0.0);
                scaled = true;
            }
            add_voice(lv, c, voices[l]);
        }
        if (!vol.unity()) {
            apply_volume(lv, c, scaled, vol);
            limit<Sums::kScaled>(lv, c, gain, out);
        } else if (scaled) {
            limit<Sums::kBoth>(lv, c, gain, out);
        } else {
            limit<Sums::kInt>(lv, c, gain, out);
        }
    }
}

// The volume across this block; at once in the first block after an open.
Volume take_volume(kavo_amixer *m)
{
    kavo_amixer_levels *lv = m->levels;
    double to = lv->volume.load(std::memory_order_relaxed);
    Volume v{m->clock_samples == 0 ? to : lv->used_volume, to};
    lv->used_volume = to;
    return v;
}

bool valid_level(double x)
{
    return std::isfinite(x) && x >= 0.0;
}

// Calls `f` on the levels of every registered source bearing `name`;
// returns how many there were.
template <typename F>
int for_each_named(kavo_amixer *m, const char *name, F f)
{
    int n = count_of(m), matches = 0;
    for (int i = 0; i < n; i++) {
        if (strcmp(m->sources[i].name, name) == 0) {
            f(m->levels->asked[i]);
            matches++;
        }
    }
    return matches;
}

} // namespace

kavo_amixer *kavo_amixer_alloc(void)
{
    auto *m = static_cast<kavo_amixer *>(calloc(1, sizeof(kavo_amixer)));
    if (!m)
        return nullptr;
    m->levels = new (std::nothrow) kavo_amixer_levels;
    if (!m->levels) {
        free(m);
        return nullptr;
    }
    for (int32_t &entry : m->selected)
        entry = -1;
    return m;
}

int kavo_amixer_open(kavo_amixer *mixer, int channels, int sample_rate)
{
    if (!mixer)
        return -255;
    mixer->channels = channels;
    mixer->sample_rate = sample_rate;
    mixer->sample_fmt = AV_SAMPLE_FMT_S16;
    mixer->clock_samples = 0;
    mixer->clock = 0.0;
    mixer->opened = 1;
    return 0;
}

int kavo_amixer_add_source(kavo_amixer *mixer, const char *name, double start, double length)
{
    if (!mixer || !name)
        return -255;
    int32_t n = count_of(mixer);
    if (n >= KAVO_AMIXER_MAX_SOURCES)
        return -2;
    char *copy = strdup(name);
    if (!copy) {
        velto_logp(0, VELTO_LOG_ERROR, kModule, __func__, "cannot copy the source name");
        return AVERROR(ENOMEM);
    }
    kavo_amixer_source *src = &mixer->sources[n];
    memset(src, 0, sizeof(*src));
    src->name = copy;
    src->start = start;
    src->length = length;
    // Publishes the filled slot to the setters.
    std::atomic_ref<int32_t>(mixer->source_count).store(n + 1, std::memory_order_release);
    return 0;
}

int kavo_amixer_get_mix_data(kavo_amixer *mixer, uint8_t *out, int count)
{
    if (!mixer || !mixer->opened || !out || !mixer->levels)
        return -255;
    // Only signed 16-bit blocks are mixed; a block must have a size that the
    // callback's byte count can carry.
    int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(mixer->sample_fmt));
    int64_t len = int64_t(bps) * mixer->channels * count;
    if (bps != 2 || len <= 0 || len > INT32_MAX || mixer->sample_rate <= 0 ||
        mixer->channels > KAVO_AMIXER_MAX_CHANNELS)
        return -255;

    Pull pulls[KAVO_AMIXER_MAX_SOURCES];
    int npulls = 0;
    for (int i = 0; i < mixer->source_count; i++) {
        kavo_amixer_source *src = &mixer->sources[i];
        // Without a callback there is nothing to pull: sources wait, silent.
        Window w = window_of(mixer, src, count);
        if (!mixer->call || w.frames <= 0 || !reserve_block(src, static_cast<int32_t>(len)))
            continue;
        pulls[npulls++] = pull_source(mixer, i, w);
    }

    int32_t weight[KAVO_AMIXER_MAX_SOURCES];
    source_weights(mixer, weight);
    Voice voices[KAVO_AMIXER_MAX_SOURCES];
    int nvoices = 0;
    for (int p = 0; p < npulls; p++) {
        if (weight[pulls[p].index] > 0)
            voices[nvoices++] = voice_of(mixer, pulls[p], weight[pulls[p].index]);
    }
    mix_voices(mixer, voices, nvoices, count, take_volume(mixer), out);
    mixer->clock_samples += count;
    mixer->clock = static_cast<double>(mixer->clock_samples) / mixer->sample_rate;
    return 0;
}

int kavo_amixer_select_source(kavo_amixer *mixer, const char *name)
{
    if (!mixer || !name)
        return -65535;
    int matches = 0;
    for (int i = 0; i < mixer->source_count; i++)
        matches += strcmp(mixer->sources[i].name, name) == 0;
    int used = mixer->selected_count > 0 ? mixer->selected_count : 0;
    // All matches or none: a partial selection of a shared name would be
    // heard differently from what was asked.
    if (matches == 0 || matches > KAVO_AMIXER_MAX_SELECTED - used) {
        if (matches > 0)
            velto_logp(0, VELTO_LOG_WARNING, kModule, __func__, "the selection list is full");
        return -65535;
    }
    for (int i = 0; i < mixer->source_count; i++) {
        if (strcmp(mixer->sources[i].name, name) == 0)
            mixer->selected[used++] = i;
    }
    mixer->selected_count = used;
    return matches == 1 ? 0 : -65535;
}

int kavo_amixer_set_gain(kavo_amixer *mixer, const char *name, double gain)
{
    if (!mixer || !mixer->levels || !name || !valid_level(gain))
        return -255;
    gain = std::min(gain, KAVO_AMIXER_MAX_GAIN);
    int n = for_each_named(mixer, name, [gain](kavo_amixer_levels::Asked &a) {
        a.gain.store(gain, std::memory_order_relaxed);
    });
    return n > 0 ? 0 : -65535;
}

int kavo_amixer_set_fade(kavo_amixer *mixer, const char *name, double fade_in_s,
                         double fade_out_s)
{
    if (!mixer || !mixer->levels || !name || !valid_level(fade_in_s) || !valid_level(fade_out_s))
        return -255;
    // A block that overlaps this call may take one of the two before the
    // other; the next block takes both, and each change is blended in.
    int n = for_each_named(mixer, name, [=](kavo_amixer_levels::Asked &a) {
        a.fade_in.store(fade_in_s, std::memory_order_relaxed);
        a.fade_out.store(fade_out_s, std::memory_order_relaxed);
    });
    return n > 0 ? 0 : -65535;
}

int kavo_amixer_set_volume(kavo_amixer *mixer, double volume)
{
    if (!mixer || !mixer->levels || !valid_level(volume))
        return -255;
    mixer->levels->volume.store(std::min(volume, KAVO_AMIXER_MAX_GAIN), std::memory_order_relaxed);
    return 0;
}

void kavo_amixer_close(kavo_amixer *mixer)
{
    if (!mixer)
        return;
    for (int i = 0; i < mixer->source_count; i++) {
        free(mixer->sources[i].name);
        free(mixer->sources[i].buf);
    }
    delete mixer->levels;
    free(mixer);
}
