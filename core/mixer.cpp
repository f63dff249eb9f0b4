#include "core/mixer.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
}

#include "core/mix_duck.h"
#include "core/mix_limit.h"
#include "core/mix_meter.h"
#include "core/mix_timeline.h"
#include "core/mix_wide.h"
#include "velto/velto/results.h"
#include "velto/velto/velto.h"

// The mix is plain IEEE double arithmetic in the order written here, on
// every target: no multiply-add is fused, so that a block is the same
// sample for sample wherever it is mixed. The build compiles this file with
// -ffp-contract=off and at one optimisation level (-O3, at which GCC
// vectorises the loops over a chunk's samples), so that every helper can be
// inlined into them.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

const char *const kModule = "core/mixer";

// kavo_amixer_add_source's answer when 100 sources exist: the value of
// the queues' "no room" code, though room never comes (sources stay).
constexpr int kFull = -2;

// The block is summed and limited in chunks of this many interleaved
// samples, so that the sums stay in the cache and need no allocation.
constexpr int kChunkSamples = 4096;
static_assert(KAVO_AMIXER_MAX_CHANNELS <= kChunkSamples);
static_assert(kChunkSamples <= KAVO_MIX_LIMIT_MAX_SAMPLES);
static_assert(KAVO_AMIXER_MAX_CHANNELS <= KAVO_MIX_LIMIT_MAX_CHANNELS);

// Sample indices are kept within this bound, far beyond any real mix, so
// that sums and differences of them cannot overflow.
constexpr double kMaxSample = 4611686018427387904.0; // 2^62

// The lowest ceiling the look-ahead limiter takes, in dBTP.
constexpr double kMinCeilingDb = -60.0;

// Slots: the host's 100, then the media's own.
constexpr int kSlots = KAVO_AMIXER_MAX_SOURCES + 1;
constexpr int kMediaSlot = KAVO_AMIXER_MEDIA_SLOT;
static_assert(kMediaSlot == kSlots - 1);

// `source_count` is published by kavo_amixer_add_source with a release
// store under the table lock and read by the setters, on any thread, with
// an acquire load; under the table lock it may be read plainly.
static_assert(velto_atomic_fits<int32_t>);
static_assert(offsetof(kavo_amixer, source_count) % alignof(int32_t) == 0);
static_assert(std::atomic<double>::is_always_lock_free);

// What one block pulls and sums (defined with its parts below).
struct BlockRecords;

} // namespace

// Gains, fades and volume, the lock of the source table, and the mixing
// thread's scratch. `asked` is what the host set last, written by any
// thread and read by the mixing thread once per block; `used` is what the
// last block reached, the mixing thread's own, so that a change can be
// ramped from it.
struct kavo_amixer_levels {
    struct Asked {
        std::atomic<double> gain{1.0};
        std::atomic<double> trim{1.0};     // a constant factor beside the gain
        std::atomic<double> fade_in{0.0};  // seconds
        std::atomic<double> fade_out{0.0}; // seconds
        std::atomic<int32_t> curve{KAVO_AMIXER_FADE_LINEAR};
        std::atomic<int32_t> duck_role{KAVO_DUCK_NONE};
    };
    struct Levels {
        double gain = 1.0;
        double fade_in = 0.0;
        double fade_out = 0.0;
        int32_t curve = KAVO_AMIXER_FADE_LINEAR;
    };
    Asked asked[kSlots];
    Levels used[kSlots];
    // A hash of each source's name, written with its slot, so that a
    // search by name compares strings only where the hashes agree.
    uint32_t name_hash[kSlots];
    // The media's own source, beside the host's slots; `has_media` is set
    // under the table lock once it is filled.
    kavo_amixer_source media{};
    std::atomic<bool> has_media{false};
    // Per slot, the mixing thread's: bytes allocated in the slot's buffer,
    // and samples per channel asked of the source so far.
    int32_t buf_size[kSlots] = {};
    int64_t pulled[kSlots] = {};
    // A source placed on the timeline reads through its own record (owned;
    // written with the slot); NULL: through the mixer's callback.
    kavo_mix_timeline *timeline[kSlots] = {};
    int64_t clock_samples = 0; // samples per channel mixed since the open
    std::atomic<double> volume{1.0};
    std::atomic<double> master_trim{1.0};
    double used_volume = 1.0;
    // The limiter the host chose (any thread) and the one the current
    // block uses, with the look-ahead one's state, carried across blocks.
    std::atomic<int32_t> limiter{KAVO_LIMITER_RUNNING};
    std::atomic<double> ceiling_db{KAVO_LIMITER_DEFAULT_CEILING_DB};
    int32_t used_limiter = KAVO_LIMITER_RUNNING;
    double used_ceiling_db = NAN;
    kavo_mix_limit true_peak{};
    // Ducking: the options the host set (any thread), those in use, the
    // envelope's state, and the envelope's level for any thread to read.
    std::atomic<double> duck_asked[5] = {-30.0, -12.0, 10.0, 300.0, 0.0};
    kavo_duck_options duck_used{NAN, NAN, NAN, NAN, NAN};
    kavo_mix_duck duck{};
    std::atomic<double> duck_db{0.0};
    // The mixing thread's per block: the keys' peak at each frame, their
    // sum, and the ducked sources' gain at each frame; grown with the block.
    std::vector<float> key_peak, key_sum;
    std::vector<double> duck_gain;
    // The table lock: guards the mixer's source slots (`sources`, each
    // written once when added), `source_count` and the selection
    // (`selected`, `selected_count`). Held only for those reads and writes,
    // never across a callback.
    std::mutex table_lock;
    // One chunk of the mix (mixing thread only): the integer sum of the
    // sources summed as integers, the sum of the scaled ones, the gain of
    // each sample of a source whose gain changes within the block, where
    // the block's ramps stand at each sample and 1 minus that, and the
    // frame of each sample counted from a frame start.
    int32_t int_sum[kChunkSamples];
    double scaled_sum[kChunkSamples];
    float float_sum[kChunkSamples]; // the scaled sum for the look-ahead limiter
    double gain[kChunkSamples];
    double ramp[kChunkSamples];
    double rest[kChunkSamples];
    double frame[kChunkSamples];
    int32_t frame_channels = 0; // the channel count `frame` was made for
    // The block size, channel count and first frame of the chunk that
    // `ramp` and `rest` were made for.
    int64_t ramp_key[3] = {0, 0, -1};
    // The meters of every slot and of the output (owned).
    kavo_mix_meter *meter = nullptr;
    // The records of the current block (owned), kept from block to block.
    std::unique_ptr<BlockRecords> records;
};

// One allocation: the record as hosts know it, then the private state.
struct mixer_box {
    kavo_amixer pub;
    kavo_amixer_levels *levels;
};

namespace {

static_assert(std::is_standard_layout_v<mixer_box>);

using Levels = kavo_amixer_levels::Levels;

kavo_amixer_levels *levels_of(const kavo_amixer *m)
{
    return reinterpret_cast<const mixer_box *>(m)->levels;
}

kavo_amixer_source *slot_of(kavo_amixer *m, int i)
{
    return i == kMediaSlot ? &levels_of(m)->media : &m->sources[i];
}

const kavo_amixer_source *slot_of(const kavo_amixer *m, int i)
{
    return i == kMediaSlot ? &levels_of(m)->media : &m->sources[i];
}

int32_t count_of(const kavo_amixer *m)
{
    return m->source_count.load(std::memory_order_acquire);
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
// `at` is where that part lies in the source's window: the window offset,
// in mix samples from the source's start, of frame `first`.
struct Window {
    int64_t first = 0;
    int64_t frames = 0;
    int64_t at = 0;
};

Window window_of(const kavo_amixer *m, int i, int count)
{
    const kavo_amixer_source *src = slot_of(m, i);
    int64_t block_start = levels_of(m)->clock_samples, block_end = block_start + count;
    int64_t start = to_sample(src->start, m->sample_rate);
    if (src->ended || start >= block_end)
        return {};
    int64_t first = std::max(start, block_start);
    Window w{first - block_start, block_end - first, first - start};
    if (has_end(src))
        w.frames = std::min(w.frames, to_sample(src->start + src->length, m->sample_rate) - first);
    return w;
}

// Makes room for one block in the source's buffer. The buffer is made at
// the source's first block and only grows if a later block is longer.
bool reserve_block(kavo_amixer *m, int i, int32_t len)
{
    kavo_amixer_source *src = slot_of(m, i);
    int32_t &size = levels_of(m)->buf_size[i];
    if (src->buf && size >= len)
        return true;
    auto *buf = static_cast<uint8_t *>(realloc(src->buf, static_cast<size_t>(len)));
    if (!buf) {
        velto_logp(0, VELTO_LOG_ERROR, kModule, "kavo_amixer_get_mix_data",
                   "cannot allocate a source buffer");
        return false;
    }
    src->buf = buf;
    size = len;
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

// A gain times a trim, within the gain cap; a trim of 1.0 leaves the gain
// exactly as it is.
double trimmed(double gain, double trim)
{
    return std::min(gain * trim, KAVO_AMIXER_MAX_GAIN);
}

Levels asked_levels(const kavo_amixer_levels::Asked &a)
{
    return {trimmed(a.gain.load(std::memory_order_relaxed), a.trim.load(std::memory_order_relaxed)),
            a.fade_in.load(std::memory_order_relaxed), a.fade_out.load(std::memory_order_relaxed),
            a.curve.load(std::memory_order_relaxed)};
}

// A source on the timeline: its content at the window's span, in bytes;
// 0 once it has nothing more there.
int32_t read_timeline(kavo_amixer *m, int i, Window w)
{
    kavo_amixer_source *src = slot_of(m, i);
    int32_t n = kavo_mix_timeline_read(levels_of(m)->timeline[i], src->name, w.at,
                                       reinterpret_cast<int16_t *>(src->buf),
                                       static_cast<int32_t>(w.frames), m->sample_rate,
                                       m->channels);
    return n > 0 ? n * m->channels * 2 : n;
}

// Asks the source for its part of the block and silences what it did not
// deliver: the tail after a short answer, everything after an end (0) or an
// error (< 0). A source that has not played yet takes its levels at once.
// Called without the table lock: the slots it reads were filled before the
// block's snapshot of the table, and only the mixing thread writes them.
Pull pull_source(kavo_amixer *m, int i, Window w)
{
    kavo_amixer_source *src = slot_of(m, i);
    kavo_amixer_levels *lv = levels_of(m);
    auto len = static_cast<int32_t>(w.frames * m->channels * 2);
    memset(src->buf, 0, static_cast<size_t>(len));
    int32_t n = lv->timeline[i] ? read_timeline(m, i, w)
                                : m->call(m->user, src->name, src->buf, len);
    if (n == 0)
        src->ended = 1;
    n = std::clamp(n, 0, len);
    memset(src->buf + n, 0, static_cast<size_t>(len - n));

    Pull p{i, w, w.at, {}, asked_levels(lv->asked[i])};
    p.from = lv->pulled[i] == 0 ? p.to : lv->used[i];
    lv->used[i] = p.to;
    lv->pulled[i] += w.frames;
    src->position = static_cast<double>(w.at + w.frames) / m->sample_rate;
    return p;
}

// What a block takes from the source table: the sources registered when
// it began, and how often each is summed (once each with no selection,
// otherwise once per selection entry naming it).
// The slots are listed in `slot`: the host's in order, then the media's.
struct Table {
    int32_t count = 0;
    int32_t slot[kSlots];
    int32_t weight[kSlots];
};

Table snapshot(kavo_amixer *m)
{
    Table t;
    kavo_amixer_levels *lv = levels_of(m);
    std::lock_guard<std::mutex> hold(lv->table_lock);
    int32_t hosts = m->source_count;
    for (int l = 0; l < hosts; l++)
        t.slot[t.count++] = l;
    if (lv->has_media)
        t.slot[t.count++] = kMediaSlot;
    int selected = std::min(m->selected_count, KAVO_AMIXER_MAX_SELECTED);
    for (int l = 0; l < kSlots; l++)
        t.weight[l] = selected <= 0 ? 1 : 0;
    for (int e = 0; e < selected; e++) {
        int l = m->selected[e];
        if ((l >= 0 && l < hosts) || (l == kMediaSlot && lv->has_media))
            t.weight[l]++;
    }
    return t;
}

/* ---- Gain curves ------------------------------------------------------- */

// From a to b as t goes from 0 to 1: exactly a at 0 and b at 1. `rest` is
// 1 - t, computed once for all sources.
double lerp(double a, double b, double t, double rest)
{
    return a * rest + b * t;
}

// A fade curve in samples: k / in over the first `in` samples, and
// left / out over the last `out` ones, where left = samples - 1 - k; 1
// elsewhere, exactly. With `power` (equal-power fades) each ramp x becomes
// sin(x * pi / 2), so that a fade-out and a fade-in of the same length
// keep the power of their sum.
struct Fade {
    int64_t in = 0, out = 0;
    double inv_in = 0.0, inv_out = 0.0;
    bool power = false;
    bool operator==(const Fade &o) const
    {
        return in == o.in && out == o.out && power == o.power;
    }
};

Fade fade_of(const Levels &l, int rate, bool ends)
{
    Fade f;
    f.in = to_sample(l.fade_in, rate);
    f.out = ends ? to_sample(l.fade_out, rate) : 0;
    f.inv_in = f.in > 0 ? 1.0 / double(f.in) : 0.0;
    f.inv_out = f.out > 0 ? 1.0 / double(f.out) : 0.0;
    f.power = l.curve == KAVO_AMIXER_FADE_EQUAL_POWER;
    return f;
}

double shaped(const Fade &f, double x)
{
    return f.power ? std::sin(x * (M_PI / 2.0)) : x;
}

double fade_at(const Fade &f, int64_t k, int64_t left)
{
    double g = k < f.in ? shaped(f, double(k) * f.inv_in) : 1.0;
    return left < f.out ? g * shaped(f, double(left) * f.inv_out) : g;
}

// Whether the fade changes anything for samples [k, k + n).
bool fade_acts(const Fade &f, int64_t k, int64_t n, int64_t samples)
{
    return k < f.in || (f.out > 0 && k + n > samples - f.out);
}

// How one source enters the sum in this block.
struct Voice {
    // kWhole: summed `weight` times as integers; kScaled: times `gain`;
    // kCurve: times a gain that changes from sample to sample.
    enum Kind { kWhole, kScaled, kCurve } kind = kWhole;
    const int16_t *samples = nullptr; // the source's buffer, from frame `first`
    int64_t first = 0, frames = 0;
    int32_t weight = 1;
    double gain = 1.0; // kScaled: weight × gain
    // kCurve: the gain from `g0` to `g1` across the block, times the fade
    // from `f0` to `f1` (blended across the block when they differ).
    double g0 = 1.0, g1 = 1.0;
    Fade f0, f1;
    bool blend = false;
    int64_t played = 0, total = 0; // samples played before the block; in all
    // A ducked kCurve voice: its gains times this envelope, one value a
    // frame of the block; NULL: none.
    const double *duck = nullptr;
    double duck_end = 1.0; // the ducking gain at its last frame
    int slot = 0;
};

Voice voice_of(const kavo_amixer *m, const Pull &p, int32_t weight)
{
    const kavo_amixer_source *src = slot_of(m, p.index);
    Voice v;
    v.slot = p.index;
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
    v.blend = !(v.f0 == v.f1) && (fades || fade_acts(v.f0, v.played, v.frames, v.total));
    if (v.g0 != v.g1 || v.blend || fades)
        v.kind = Voice::kCurve;
    else if (p.to.gain != 1.0)
        v.kind = Voice::kScaled;
    v.gain = v.g1;
    return v;
}

// Whether two curve voices have the same gain at the same samples.
bool same_curve(const Voice &a, const Voice &b)
{
    return a.g0 == b.g0 && a.g1 == b.g1 && a.f0 == b.f0 && a.f1 == b.f1 && a.blend == b.blend &&
           a.first == b.first && a.frames == b.frames && a.played == b.played &&
           a.total == b.total && a.duck == b.duck;
}

// One chunk of the mix: frames [f0, f1) of a block of `count` frames.
struct Chunk {
    int64_t f0, f1;
    int channels;
    int count;
    int64_t samples() const { return (f1 - f0) * channels; }
};

// The samples [at, at + n) of the chunk that a voice covers, from frame a
// of the block.
struct Span {
    int64_t a, at, n;
};

Span span_of(const Chunk &c, const Voice &v)
{
    int64_t a = std::max(c.f0, v.first), b = std::min(c.f1, v.first + v.frames);
    if (a >= b)
        return {a, 0, 0};
    return {a, (a - c.f0) * c.channels, (b - a) * c.channels};
}

// Where a ramp across the block stands at each sample of the chunk: past 0
// at the block's first frame, exactly 1 at its last; and 1 minus that.
void fill_ramp(const Chunk &c, double *__restrict ramp, double *__restrict rest)
{
    auto first = static_cast<int32_t>(c.f0), frames = static_cast<int32_t>(c.f1 - c.f0);
    for (int32_t f = 0; f < frames; f++)
        rest[f] = double(first + f + 1) / double(c.count);
    int ch = c.channels;
    if (ch == 2) {
        for (int32_t f = 0; f < frames; f++)
            ramp[2 * f] = ramp[2 * f + 1] = rest[f];
    } else {
        for (int32_t f = 0; f < frames; f++)
            std::fill_n(ramp + f * ch, ch, rest[f]);
    }
    auto n = static_cast<int32_t>(c.samples());
    for (int32_t j = 0; j < n; j++)
        rest[j] = 1.0 - ramp[j];
}

// The frame of each interleaved sample of a chunk, from a frame start.
void fill_frames(int channels, double *frame)
{
    for (int f = 0; f < kChunkSamples / channels; f++)
        std::fill_n(frame + f * channels, channels, double(f));
}

// A curve voice's gain over `n` samples: ramped or steady, times the
// fade-in and then the fade-out where kIn and kOut tell that they act.
// `k` and `left` are the source's sample and the samples left after it at
// the voice's first frame in the chunk, from which `frame` counts.
struct CurveRun {
    double g0, g1;
    double k, left;
    double inv_in, inv_out;
};

template <bool kRamp, bool kIn, bool kOut>
void curve_run(const CurveRun &r, int64_t n, const double *__restrict ramp,
                                 const double *__restrict rest, const double *__restrict frame,
                                 double *__restrict gain)
{
    for (int64_t j = 0; j < n; j++) {
        double g = kRamp ? lerp(r.g0, r.g1, ramp[j], rest[j]) : r.g1;
        if constexpr (kIn)
            g *= (r.k + frame[j]) * r.inv_in;
        if constexpr (kOut)
            g *= (r.left - frame[j]) * r.inv_out;
        gain[j] = g;
    }
}

using CurveFn = void (*)(const CurveRun &, int64_t, const double *, const double *,
                         const double *, double *);

CurveFn curve_fn(bool ramp, bool in, bool out)
{
    static const CurveFn fns[8] = {
        curve_run<false, false, false>, curve_run<false, false, true>,
        curve_run<false, true, false>,  curve_run<false, true, true>,
        curve_run<true, false, false>,  curve_run<true, false, true>,
        curve_run<true, true, false>,   curve_run<true, true, true>,
    };
    return fns[ramp * 4 + in * 2 + out];
}

// Gains of a curve voice whose fade changes within the block: the old
// curve blended into the new one, sample by sample.
void blend_gains(const Voice &v, const Span &s, const kavo_amixer_levels *lv, int channels,
                 double *gain)
{
    const double *ramp = lv->ramp + s.at, *rest = lv->rest + s.at;
    int64_t k0 = v.played + (s.a - v.first);
    for (int64_t j = 0; j < s.n; j++) {
        double g = v.g0 == v.g1 ? v.g1 : lerp(v.g0, v.g1, ramp[j], rest[j]);
        int64_t k = k0 + j / channels, left = v.total - 1 - k;
        gain[j] = g * lerp(fade_at(v.f0, k, left), fade_at(v.f1, k, left), ramp[j], rest[j]);
    }
}

// The gain of each sample of the voice's span, in runs over which the
// fade-in and fade-out each act on every sample or on none.
void curve_gains(const Voice &v, const Span &s, const kavo_amixer_levels *lv, int channels,
                 double *gain)
{
    if (v.blend || v.f1.power) {
        blend_gains(v, s, lv, channels, gain);
        return;
    }
    int64_t k0 = v.played + (s.a - v.first), frames = s.n / channels;
    // Frames [0, in_end) are in the fade-in, [out_start, frames) in the
    // fade-out.
    int64_t in_end = std::clamp<int64_t>(v.f1.in - k0, 0, frames);
    int64_t out_start =
        v.f1.out > 0 ? std::clamp<int64_t>(v.total - v.f1.out - k0, 0, frames) : frames;
    int64_t cuts[4] = {0, std::min(in_end, out_start), std::max(in_end, out_start), frames};
    CurveRun r{v.g0, v.g1, double(k0), double(v.total - 1 - k0), v.f1.inv_in, v.f1.inv_out};
    for (int i = 0; i < 3; i++) {
        int64_t p = cuts[i], q = cuts[i + 1], j = p * channels;
        if (p < q)
            curve_fn(v.g0 != v.g1, q <= in_end, p >= out_start)(
                r, (q - p) * channels, lv->ramp + s.at + j, lv->rest + s.at + j,
                lv->frame + j, gain + j);
    }
}

// A ducked voice's gains times the envelope at each frame.
void apply_duck(const double *__restrict duck, int64_t n, int channels, double *__restrict gain)
{
    if (channels == 2) {
        for (int64_t f = 0; f < n / 2; f++) {
            gain[2 * f] = gain[2 * f] * duck[f];
            gain[2 * f + 1] = gain[2 * f + 1] * duck[f];
        }
        return;
    }
    for (int64_t j = 0; j < n; j++)
        gain[j] = gain[j] * duck[j / channels];
}

// Whether a ducked voice's gains are its steady gain times the envelope:
// no ramp and no fade in this block.
bool duck_alone(const Voice &v)
{
    return v.duck && v.g0 == v.g1 && !v.blend && !v.f1.power &&
           !fade_acts(v.f1, v.played, v.frames, v.total);
}

// Those gains, `g` times the envelope at each frame (as apply_duck makes
// them from a steady gain).
void duck_gains(const double *__restrict duck, int64_t n, int channels, double g,
                double *__restrict gain)
{
    if (channels == 2) {
        for (int64_t f = 0; f < n / 2; f++)
            gain[2 * f] = gain[2 * f + 1] = g * duck[f];
        return;
    }
    for (int64_t j = 0; j < n; j++)
        gain[j] = g * duck[j / channels];
}

// The sources a block pulls and the voices it sums, kept with the mixer:
// a block fills as many as it pulls, instead of making all of them anew.
struct BlockRecords {
    Pull pulls[kSlots];
    Voice voices[kSlots];
};

/* ---- Summing ----------------------------------------------------------- */

// The sums take each source's samples in order of registration. Whether a
// double sum is first written or added to, its value is the same: the
// chunk's scaled sum starts from 0.0, and 0.0 + x is x (a zero's sign,
// which it may change, never reaches a mixed sample).

// Integer sums do not depend on their order: whole voices are summed four
// at a time where they cover the same samples, a missing one as silence.
constexpr int kGroup = 4;
const int16_t kSilence[kChunkSamples] = {};

struct WholeGroup {
    const int16_t *s[kGroup];
    int16_t weight[kGroup];
    int size = 0;
    int64_t at = 0, n = 0;
    bool unit = true; // every weight is 1
};

KAVO_WIDE_LOOPS void add_one(int32_t *__restrict sum, const int16_t *__restrict a, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        sum[i] += a[i];
}

KAVO_WIDE_LOOPS void add_whole(int32_t *__restrict sum, const int16_t *__restrict a,
                                 const int16_t *__restrict b, const int16_t *__restrict c,
                                 const int16_t *__restrict d, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        sum[i] += (a[i] + b[i]) + (c[i] + d[i]);
}

// With weights that fit 16 bits, in 16-bit products.
KAVO_WIDE_LOOPS void add_weighted(int32_t *__restrict sum, const int16_t *__restrict a,
                                    const int16_t *__restrict b, const int16_t *__restrict c,
                                    const int16_t *__restrict d, const int16_t *w, int64_t n)
{
    int16_t wa = w[0], wb = w[1], wc = w[2], wd = w[3];
    for (int64_t i = 0; i < n; i++)
        sum[i] += (a[i] * wa + b[i] * wb) + (c[i] * wc + d[i] * wd);
}

void flush_group(WholeGroup &g, int32_t *sum)
{
    if (g.size == 0)
        return;
    if (g.size == 1 && g.unit) {
        add_one(sum + g.at, g.s[0], g.n);
        g.size = 0;
        return;
    }
    for (int k = g.size; k < kGroup; k++) {
        g.s[k] = kSilence;
        g.weight[k] = 0;
    }
    if (g.unit)
        add_whole(sum + g.at, g.s[0], g.s[1], g.s[2], g.s[3], g.n);
    else
        add_weighted(sum + g.at, g.s[0], g.s[1], g.s[2], g.s[3], g.weight, g.n);
    g.size = 0;
    g.unit = true;
}

// Whether a group is to be added out before a voice over `span` joins it:
// it is full, or its voices cover other samples.
template <typename Group>
bool group_is_done(const Group &g, const Span &span)
{
    return g.size == kGroup || (g.size > 0 && (g.at != span.at || g.n != span.n));
}

// The voice's samples join the group; the caller sets its factor.
template <typename Group>
void join_group(Group &g, const int16_t *s, const Span &span)
{
    g.at = span.at;
    g.n = span.n;
    g.s[g.size] = s;
}

void add_to_group(WholeGroup &g, int32_t *sum, const int16_t *s, const Span &span,
                  int16_t weight)
{
    if (group_is_done(g, span))
        flush_group(g, sum);
    join_group(g, s, span);
    g.weight[g.size++] = weight;
    g.unit &= weight == 1;
}

// The scaled sums: in doubles for the running limiter, in floats for the
// look-ahead one (T), each product and sum rounded to T.
template <typename T, bool kFirst>
void add_scaled(T *__restrict sum, const int16_t *__restrict s, int64_t n, double gain)
{
    T g = T(gain);
    for (int64_t i = 0; i < n; i++)
        sum[i] = (kFirst ? T(0) : sum[i]) + g * T(s[i]);
}

template <typename T, bool kFirst>
void add_curve(T *__restrict sum, const int16_t *__restrict s, int64_t n,
               const double *__restrict gain)
{
    for (int64_t i = 0; i < n; i++)
        sum[i] = (kFirst ? T(0) : sum[i]) + T(gain[i]) * T(s[i]);
}

template <typename T>
KAVO_WIDE_LOOPS void set_scaled(T *__restrict sum, const int16_t *__restrict s, int64_t n,
                                double gain)
{
    add_scaled<T, true>(sum, s, n, gain);
}

template <typename T>
KAVO_WIDE_LOOPS void more_scaled(T *__restrict sum, const int16_t *__restrict s, int64_t n,
                                 double gain)
{
    add_scaled<T, false>(sum, s, n, gain);
}

template <typename T>
KAVO_WIDE_LOOPS void set_curve(T *__restrict sum, const int16_t *__restrict s, int64_t n,
                               const double *__restrict gain)
{
    add_curve<T, true>(sum, s, n, gain);
}

template <typename T>
KAVO_WIDE_LOOPS void more_curve(T *__restrict sum, const int16_t *__restrict s, int64_t n,
                                const double *__restrict gain)
{
    add_curve<T, false>(sum, s, n, gain);
}

// Four scaled voices over the same samples, added in their order in one
// pass: the same sums as adding each in turn.
template <typename T, bool kFirst>
KAVO_WIDE_LOOPS void add_four(T *__restrict sum, const int16_t *__restrict a,
                              const int16_t *__restrict b, const int16_t *__restrict c,
                              const int16_t *__restrict d, int64_t n, const double *gain)
{
    T ga = T(gain[0]), gb = T(gain[1]), gc = T(gain[2]), gd = T(gain[3]);
    for (int64_t i = 0; i < n; i++) {
        T x = kFirst ? T(0) : sum[i];
        sum[i] = (((x + ga * T(a[i])) + gb * T(b[i])) + gc * T(c[i])) + gd * T(d[i]);
    }
}

// Scaled voices in a row over the same samples, waiting to be added to
// the chunk's scaled sum together.
struct ScaledGroup {
    const int16_t *s[kGroup];
    double gain[kGroup];
    int size = 0;
    int64_t at = 0, n = 0;
};

// The chunk's scaled sum, written in the order of the voices: the first
// voice writes it over when it covers the chunk, else onto zeros.
template <typename T>
struct ScaledSum {
    T *sum;
    int64_t samples;
    bool written = false;

    // Where samples [at, at + n) go, and whether they are the first.
    T *to(int64_t at, int64_t n, bool &first)
    {
        first = !written && n == samples;
        if (!written && !first)
            std::fill_n(sum, samples, T(0));
        written = true;
        return sum + at;
    }
};

// Adds the waiting voices (a missing one of four as silence at gain 0,
// which adds +0 and changes no sum).
template <typename T>
void flush_scaled(ScaledGroup &g, ScaledSum<T> &sum)
{
    if (g.size == 0)
        return;
    bool first;
    T *to = sum.to(g.at, g.n, first);
    if (g.size == 1) {
        (first ? set_scaled<T> : more_scaled<T>)(to, g.s[0], g.n, g.gain[0]);
        g.size = 0;
        return;
    }
    for (int k = g.size; k < kGroup; k++) {
        g.s[k] = kSilence;
        g.gain[k] = 0.0;
    }
    (first ? add_four<T, true> : add_four<T, false>)(to, g.s[0], g.s[1], g.s[2], g.s[3], g.n,
                                                     g.gain);
    g.size = 0;
}

template <typename T>
void add_to_scaled(ScaledGroup &g, ScaledSum<T> &sum, const int16_t *s, const Span &span,
                   double gain)
{
    if (group_is_done(g, span))
        flush_scaled(g, sum);
    join_group(g, s, span);
    g.gain[g.size++] = gain;
}

// Four curve voices with the same gains over the same samples, added in
// their order in one pass: the same sums as adding each in turn.
template <typename T, bool kFirst>
KAVO_WIDE_LOOPS void add_four_curves(T *__restrict sum, const int16_t *__restrict a,
                                     const int16_t *__restrict b, const int16_t *__restrict c,
                                     const int16_t *__restrict d, int64_t n,
                                     const double *__restrict gain)
{
    for (int64_t i = 0; i < n; i++) {
        T x = kFirst ? T(0) : sum[i], g = T(gain[i]);
        sum[i] = (((x + g * T(a[i])) + g * T(b[i])) + g * T(c[i])) + g * T(d[i]);
    }
}

// Curve voices in a row with the same gains (ducked sources at one gain),
// waiting to be added together with them.
struct CurveGroup {
    const int16_t *s[kGroup];
    int size = 0;
    int64_t at = 0, n = 0;
};

// Adds the waiting curve voices with `gain` (a missing one of four as
// silence, which adds +0).
template <typename T>
void flush_curves(CurveGroup &g, ScaledSum<T> &sum, const double *gain)
{
    if (g.size == 0)
        return;
    bool first;
    T *to = sum.to(g.at, g.n, first);
    if (g.size == 1) {
        (first ? set_curve<T> : more_curve<T>)(to, g.s[0], g.n, gain);
        g.size = 0;
        return;
    }
    for (int k = g.size; k < kGroup; k++)
        g.s[k] = kSilence;
    (first ? add_four_curves<T, true> : add_four_curves<T, false>)(to, g.s[0], g.s[1], g.s[2],
                                                                   g.s[3], g.n, gain);
    g.size = 0;
}

// How a block's sums are kept: the integer sum alone, or beside it the
// sum of the scaled sources in doubles (or floats), or that sum alone when
// no source is summed as integers; or, when every scaled source's gain is
// a whole number of 2^-shift that keeps all sums exact, everything as
// whole numbers of 2^-shift in the integer sum.
struct Plan {
    enum Form { kInt, kBoth, kScaled, kExact } form = kInt;
    int shift = 0;
    int16_t scale[KAVO_AMIXER_MAX_SOURCES]; // kExact: each voice's factor
    bool ramps = false;                     // a curve or the volume ramps
    bool frames = false;                    // a curve has fades
};

// The smallest k from 0 to 15 for which gain × 2^k is a whole number; -1
// when there is none or that number is not below 2^15.
int exact_shift(double gain)
{
    for (int k = 0; k < 16; k++) {
        double x = std::ldexp(gain, k);
        if (x >= 32768.0)
            return -1;
        if (x == std::trunc(x))
            return k;
    }
    return -1;
}

// The exact form holds when every product gain × sample and every partial
// sum is a whole number of 2^-shift below 2^31 of them: then the doubles
// would carry them without rounding, in any order.
bool plan_exact(const Voice *voices, int nvoices, Plan &p)
{
    int shift = 0;
    for (int l = 0; l < nvoices; l++) {
        if (voices[l].kind == Voice::kCurve)
            return false;
        int k = voices[l].kind == Voice::kScaled ? exact_shift(voices[l].gain) : 0;
        if (k < 0)
            return false;
        shift = std::max(shift, k);
    }
    int64_t total = 0;
    for (int l = 0; l < nvoices; l++) {
        const Voice &v = voices[l];
        double scale = std::ldexp(v.kind == Voice::kScaled ? v.gain : double(v.weight), shift);
        if (scale >= 32768.0)
            return false;
        p.scale[l] = static_cast<int16_t>(scale);
        total += p.scale[l];
    }
    if (total * 32768 >= (int64_t(1) << 31))
        return false;
    p.shift = shift;
    return true;
}

Plan plan_of(const Voice *voices, int nvoices, bool volume_ramps)
{
    Plan p;
    p.ramps = volume_ramps;
    bool whole = false;
    for (int l = 0; l < nvoices; l++) {
        const Voice &v = voices[l];
        whole |= v.kind == Voice::kWhole;
        if (v.kind == Voice::kCurve) {
            // Equal-power curves are computed sample by sample with the
            // block's ramp (blend_gains).
            p.ramps |= v.g0 != v.g1 || v.blend || v.f1.power;
            p.frames = true;
        }
        if (v.kind != Voice::kWhole)
            p.form = Plan::kBoth;
    }
    if (p.form == Plan::kBoth && plan_exact(voices, nvoices, p))
        p.form = Plan::kExact;
    else if (p.form == Plan::kBoth && !whole)
        p.form = Plan::kScaled;
    return p;
}

// Adds the chunk's part of every voice to the sums (the scaled ones to
// `scaled_sum`); false when no voice reached the scaled sum (which then
// holds nothing of this chunk).
template <typename T>
bool sum_voices(kavo_amixer_levels *lv, const Chunk &c, const Plan &p, const Voice *voices,
                int nvoices, T *scaled_sum)
{
    if (p.form != Plan::kScaled)
        memset(lv->int_sum, 0, size_t(c.samples()) * sizeof(int32_t));
    WholeGroup group;
    ScaledGroup waiting;
    CurveGroup curves;
    ScaledSum<T> sum{scaled_sum, c.samples()};
    const Voice *cached = nullptr; // whose gains lv->gain holds
    for (int l = 0; l < nvoices; l++) {
        const Voice &v = voices[l];
        Span s = span_of(c, v);
        if (s.n == 0)
            continue;
        const int16_t *in = v.samples + (s.a - v.first) * c.channels;
        if (p.form == Plan::kExact || v.kind == Voice::kWhole) {
            auto w = static_cast<int16_t>(p.form == Plan::kExact ? p.scale[l] : v.weight);
            add_to_group(group, lv->int_sum, in, s, w);
            continue;
        }
        if (v.kind == Voice::kScaled) {
            flush_curves(curves, sum, lv->gain);
            add_to_scaled(waiting, sum, in, s, v.gain);
            continue;
        }
        flush_scaled(waiting, sum);
        if (!cached || !same_curve(*cached, v)) {
            flush_curves(curves, sum, lv->gain);
            if (duck_alone(v)) {
                duck_gains(v.duck + s.a, s.n, c.channels, v.g1, lv->gain);
            } else {
                curve_gains(v, s, lv, c.channels, lv->gain);
                if (v.duck)
                    apply_duck(v.duck + s.a, s.n, c.channels, lv->gain);
            }
        }
        cached = &v;
        if (curves.size == kGroup)
            flush_curves(curves, sum, lv->gain);
        curves.at = s.at;
        curves.n = s.n;
        curves.s[curves.size++] = in;
    }
    flush_scaled(waiting, sum);
    flush_curves(curves, sum, lv->gain);
    flush_group(group, lv->int_sum);
    if (p.form == Plan::kScaled && !sum.written) // nothing in this chunk: silence
        memset(lv->int_sum, 0, size_t(c.samples()) * sizeof(int32_t));
    return sum.written;
}

/* ---- Limiting ---------------------------------------------------------- */

// The master volume across the block: from `from` to `to`.
struct Volume {
    double from, to;
    bool unity() const { return from == 1.0 && to == 1.0; }
};

// The mixed value of each sample of the chunk before the limiter: the
// sums, scaled by the volume, in the scaled sum's type T.
template <Plan::Form kForm, bool kScaled, int kVolume /* 0: 1.0, 1: steady, 2: ramped */,
          typename T = double>
struct Mixed {
    const int32_t *__restrict is;
    const T *__restrict ds;
    const double *__restrict ramp;
    const double *__restrict rest;
    double exact; // kExact: 2^-shift
    Volume vol;

    T operator()(int64_t i) const
    {
        T x;
        if constexpr (kForm == Plan::kExact)
            x = T(is[i]) * T(exact);
        else if constexpr (kForm == Plan::kScaled)
            x = ds[i];
        else if constexpr (kScaled)
            x = T(is[i]) + ds[i];
        else
            x = T(is[i]);
        if constexpr (kVolume == 1)
            x *= T(vol.to);
        if constexpr (kVolume == 2)
            x *= T(lerp(vol.from, vol.to, ramp[i], rest[i]));
        return x;
    }
    // For the stores at gain 1.0: the sums themselves when they are whole
    // numbers, else the mixed values, and whether one truncates into range
    // (the doubles that do lie strictly between -32769 and 32768).
    using Value = std::conditional_t<kForm == Plan::kInt && kVolume == 0, int32_t, double>;
    Value value(int64_t i) const
    {
        if constexpr (std::is_same_v<Value, int32_t>)
            return is[i];
        else
            return (*this)(i);
    }
    static bool fits(Value v)
    {
        if constexpr (std::is_same_v<Value, int32_t>)
            return v >= -32768 && v <= 32767;
        else
            return v > -32769.0 && v < 32768.0;
    }
};

// Writes sample i of the chunk's output, which need not be aligned.
inline void put(uint8_t *out, int64_t i, int16_t sample)
{
    memcpy(out + 2 * i, &sample, sizeof(sample));
}

// Stores samples from `i` on while each is in range, with the limiter's
// gain at 1.0 (which then changes nothing), in runs that vectorise: each
// value is truncated toward zero. Returns where it stopped: at the first
// sample out of range, or at n.
template <typename X>
int64_t store_in_range(const X &x, int64_t i, int64_t n, uint8_t *__restrict out)
{
    constexpr int64_t kRun = 64;
    typename X::Value v[kRun];
    while (i < n) {
        int64_t m = std::min(kRun, n - i);
        int32_t out_of_range = 0;
        for (int64_t j = 0; j < m; j++) {
            v[j] = x.value(i + j);
            out_of_range |= int32_t(!X::fits(v[j]));
        }
        int64_t end = m;
        if (out_of_range) {
            end = 0;
            while (X::fits(v[end]))
                end++;
        }
        for (int64_t j = 0; j < end; j++)
            put(out, i + j, static_cast<int16_t>(v[j]));
        if (end < m)
            return i + end;
        i += m;
    }
    return n;
}

// The same for sums that are whole numbers already: checked, then stored
// from the sums themselves.
template <typename X>
    requires std::is_same_v<typename X::Value, int32_t>
int64_t store_in_range(const X &x, int64_t i, int64_t n, uint8_t *__restrict out)
{
    constexpr int64_t kRun = 256;
    const int32_t *__restrict is = x.is;
    while (i < n) {
        int64_t m = std::min(kRun, n - i);
        int32_t out_of_range = 0;
        for (int64_t j = i; j < i + m; j++)
            out_of_range |= int32_t(!X::fits(is[j]));
        int64_t end = i + m;
        if (out_of_range) {
            end = i;
            while (X::fits(is[end]))
                end++;
        }
        for (int64_t j = i; j < end; j++)
            put(out, j, static_cast<int16_t>(is[j]));
        if (end < i + m)
            return end;
        i += m;
    }
    return n;
}

// The limiter, sample by sample from `i`: a running `gain` drops to just
// fit a sample that would clip and recovers by 1/32 of its distance to 1.0
// at every sample. Returns after the sample at which the gain is back at
// 1.0, or at n.
template <typename X>
int64_t limit_from(const X &x, int64_t i, int64_t n, double &gain, uint8_t *out)
{
    double g = gain;
    while (i < n) {
        // Truncated toward zero; within range thanks to the gain caps.
        auto v = static_cast<int64_t>(x(i) * g);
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
        put(out, i++, static_cast<int16_t>(v));
        if (g == 1.0)
            break;
    }
    gain = g;
    return i;
}

// Limits the chunk into `out` with the gain carried from the chunk before.
template <typename X>
void limit(const X &x, int64_t n, double &gain, uint8_t *out)
{
    int64_t i = 0;
    while (i < n) {
        if (gain == 1.0)
            i = store_in_range(x, i, n, out);
        if (i < n)
            i = limit_from(x, i, n, gain, out);
    }
}

// The mixed floats of n samples, for the look-ahead limiter.
template <typename X>
KAVO_WIDE_LOOPS void fill_mixed(const X &x, int64_t n, float *__restrict to)
{
    for (int64_t i = 0; i < n; i++)
        to[i] = x(i);
}

// Limits the chunk into `out`: with the running limiter, whose gain
// `gain` carries from chunk to chunk within the block, or with the
// look-ahead one, which keeps its own state from block to block and takes
// the chunk in floats.
template <Plan::Form kForm, bool kScaled, int kVolume>
void limit_chunk(kavo_amixer_levels *lv, const Plan &p, Volume vol, const Chunk &c, int rate,
                 double &gain, uint8_t *out)
{
    double exact = std::ldexp(1.0, -p.shift);
    int64_t n = c.samples();
    if (lv->used_limiter == KAVO_LIMITER_RUNNING) {
        Mixed<kForm, kScaled, kVolume> x{lv->int_sum, lv->scaled_sum, lv->ramp, lv->rest,
                                         exact, vol};
        limit(x, n, gain, out);
        return;
    }
    Mixed<kForm, kScaled, kVolume, float> x{lv->int_sum, lv->float_sum, lv->ramp, lv->rest,
                                            exact, vol};
    fill_mixed(x, n, kavo_mix_limit_input(&lv->true_peak, c.channels, rate));
    kavo_mix_limit_run(&lv->true_peak, c.f1 - c.f0, c.channels, rate, out);
}

template <Plan::Form kForm, bool kScaled>
void limit_by_volume(kavo_amixer_levels *lv, const Plan &p, Volume vol, const Chunk &c,
                     int rate, double &gain, uint8_t *out)
{
    if (vol.unity())
        limit_chunk<kForm, kScaled, 0>(lv, p, vol, c, rate, gain, out);
    else if (vol.from == vol.to)
        limit_chunk<kForm, kScaled, 1>(lv, p, vol, c, rate, gain, out);
    else
        limit_chunk<kForm, kScaled, 2>(lv, p, vol, c, rate, gain, out);
}

// Whether the ramp arrays already hold this chunk's ramp.
bool ramp_made(const kavo_amixer_levels *lv, const Chunk &c)
{
    return lv->ramp_key[0] == c.count && lv->ramp_key[1] == c.channels && lv->ramp_key[2] == c.f0;
}

void mix_voices(kavo_amixer *m, const Voice *voices, int nvoices, int count, Volume vol,
                uint8_t *out)
{
    kavo_amixer_levels *lv = levels_of(m);
    Plan plan = plan_of(voices, nvoices, vol.from != vol.to);
    if (plan.frames && lv->frame_channels != m->channels) {
        fill_frames(m->channels, lv->frame);
        lv->frame_channels = m->channels;
    }
    int64_t chunk_frames = kChunkSamples / m->channels;
    double gain = 1.0;
    for (int64_t f0 = 0; f0 < count; f0 += chunk_frames) {
        Chunk c{f0, std::min<int64_t>(count, f0 + chunk_frames), m->channels, count};
        if (plan.ramps && !ramp_made(lv, c)) {
            fill_ramp(c, lv->ramp, lv->rest);
            lv->ramp_key[0] = c.count;
            lv->ramp_key[1] = c.channels;
            lv->ramp_key[2] = c.f0;
        }
        bool scaled = lv->used_limiter == KAVO_LIMITER_RUNNING
                          ? sum_voices(lv, c, plan, voices, nvoices, lv->scaled_sum)
                          : sum_voices(lv, c, plan, voices, nvoices, lv->float_sum);
        uint8_t *dst = out + c.f0 * c.channels * 2;
        int rate = m->sample_rate;
        if (plan.form == Plan::kExact)
            limit_by_volume<Plan::kExact, false>(lv, plan, vol, c, rate, gain, dst);
        else if (scaled && plan.form == Plan::kScaled)
            limit_by_volume<Plan::kScaled, true>(lv, plan, vol, c, rate, gain, dst);
        else if (scaled)
            limit_by_volume<Plan::kBoth, true>(lv, plan, vol, c, rate, gain, dst);
        else
            limit_by_volume<Plan::kInt, false>(lv, plan, vol, c, rate, gain, dst);
    }
}

// Tells the meters what each pulled source contributed (at its gain at
// the block's end, ducking included) and what the block came to (the
// chain's last step, after the limiter).
void meter_block(kavo_amixer *m, const Table &table, const Pull *pulls, int npulls,
                 const Voice *voices, const uint8_t *out, int count)
{
    kavo_mix_meter *meter = levels_of(m)->meter;
    for (int p = 0, v = 0; p < npulls; p++) {
        const Voice *voice = table.weight[pulls[p].index] > 0 ? &voices[v++] : nullptr;
        double gain = 0.0;
        if (voice) {
            int64_t last = voice->played + voice->frames - 1;
            gain = voice->g1 * fade_at(voice->f1, last, voice->total - 1 - last) * voice->duck_end;
        }
        kavo_mix_meter_block(meter, pulls[p].index,
                             reinterpret_cast<const int16_t *>(slot_of(m, pulls[p].index)->buf),
                             gain, int(pulls[p].window.frames), m->channels);
    }
    kavo_mix_meter_output(meter, out, count, m->channels);
}

// The limiter of this block, as the host chose it last. A change of
// ceiling keeps the look-ahead limiter's state; a change of limiter starts
// it afresh.
void take_limiter(kavo_amixer *m)
{
    kavo_amixer_levels *lv = levels_of(m);
    int32_t mode = lv->limiter.load(std::memory_order_relaxed);
    double ceiling = lv->ceiling_db.load(std::memory_order_relaxed);
    if (mode != lv->used_limiter)
        kavo_mix_limit_reset(&lv->true_peak);
    if (!(ceiling == lv->used_ceiling_db))
        kavo_mix_limit_set_ceiling(&lv->true_peak, ceiling);
    lv->used_limiter = mode;
    lv->used_ceiling_db = ceiling;
}

// The ducking options the host set last, taken at the block's start; a
// change keeps the envelope where it is.
void take_ducking(kavo_amixer *m)
{
    kavo_amixer_levels *lv = levels_of(m);
    double v[5];
    for (int i = 0; i < 5; i++)
        v[i] = lv->duck_asked[i].load(std::memory_order_relaxed);
    kavo_duck_options o{v[0], v[1], v[2], v[3], v[4]};
    const kavo_duck_options &u = lv->duck_used;
    if (o.threshold_db == u.threshold_db && o.depth_db == u.depth_db &&
        o.attack_ms == u.attack_ms && o.release_ms == u.release_ms &&
        o.lookahead_ms == u.lookahead_ms)
        return;
    kavo_mix_duck_set(&lv->duck, &o, m->sample_rate);
    lv->duck_used = o;
}

// The keys' peak over the channels at each frame of the block: the sum of
// the key voices, each at the gain it ends the block with (fades aside).
KAVO_WIDE_LOOPS void add_key(float *__restrict to, const int16_t *__restrict s, int64_t n, float g)
{
    for (int64_t i = 0; i < n; i++)
        to[i] = to[i] + g * float(s[i]);
}

// The largest magnitude of each frame's channels.
KAVO_WIDE_LOOPS void frame_peaks(const float *__restrict sum, int count, int ch,
                                 float *__restrict peak)
{
    if (ch == 2) {
        for (int f = 0; f < count; f++) {
            float a = std::fabs(sum[2 * f]), b = std::fabs(sum[2 * f + 1]);
            peak[f] = a < b ? b : a;
        }
        return;
    }
    for (int f = 0; f < count; f++) {
        float m = 0.0f;
        for (int c = 0; c < ch; c++)
            m = std::max(m, std::fabs(sum[f * ch + c]));
        peak[f] = m;
    }
}

// The same of one key voice alone, from its samples at gain `g`: each
// sample's magnitude is the sum's (0 + x is x, and the sign goes).
KAVO_WIDE_LOOPS void one_key_peaks(const int16_t *__restrict s, int count, float g,
                                   float *__restrict peak)
{
    for (int f = 0; f < count; f++) {
        float a = std::fabs(g * float(s[2 * f])), b = std::fabs(g * float(s[2 * f + 1]));
        peak[f] = a < b ? b : a;
    }
}

void key_peaks(kavo_amixer_levels *lv, const Voice *voices, const int32_t *roles, int nvoices,
               int count, int ch)
{
    int keys = 0, last = 0;
    for (int l = 0; l < nvoices; l++) {
        if (roles[l] == KAVO_DUCK_KEY) {
            keys++;
            last = l;
        }
    }
    const Voice &one = voices[last];
    if (keys == 1 && ch == 2 && one.first == 0 && one.frames == count) {
        one_key_peaks(one.samples, count, float(one.g1), lv->key_peak.data());
        return;
    }
    std::vector<float> &sum = lv->key_sum;
    std::fill_n(sum.begin(), size_t(count) * size_t(ch), 0.0f);
    for (int l = 0; l < nvoices; l++) {
        const Voice &v = voices[l];
        if (roles[l] == KAVO_DUCK_KEY)
            add_key(sum.data() + v.first * ch, v.samples, v.frames * ch, float(v.g1));
    }
    frame_peaks(sum.data(), count, ch, lv->key_peak.data());
}

// Ducking of the block (the mix chain's per-source gain): the keys' level
// sets the envelope, which the ducked voices take as a gain at each frame;
// a block whose envelope is one gain scales them by it. With no key and
// the envelope at rest, nothing is done, and the voices stay as they were.
void duck_voices(kavo_amixer *m, Voice *voices, int nvoices, int count)
{
    kavo_amixer_levels *lv = levels_of(m);
    take_ducking(m);
    int32_t roles[kSlots];
    bool keys = false, ducked = false;
    for (int l = 0; l < nvoices; l++) {
        roles[l] = lv->asked[voices[l].slot].duck_role.load(std::memory_order_relaxed);
        keys |= roles[l] == KAVO_DUCK_KEY;
        ducked |= roles[l] == KAVO_DUCK_DUCKED;
    }
    if (!keys && kavo_mix_duck_resting(&lv->duck)) {
        lv->duck_db.store(0.0, std::memory_order_relaxed);
        return;
    }
    if (lv->duck_gain.size() < size_t(count)) {
        lv->key_peak.resize(size_t(count));
        lv->duck_gain.resize(size_t(count));
        lv->key_sum.resize(size_t(count) * size_t(m->channels));
    }
    if (keys)
        key_peaks(lv, voices, roles, nvoices, count, m->channels);
    else
        std::fill_n(lv->key_peak.begin(), count, 0.0f);
    bool flat = kavo_mix_duck_run(&lv->duck, lv->key_peak.data(), count, lv->duck_gain.data());
    lv->duck_db.store(kavo_mix_duck_level_db(&lv->duck), std::memory_order_relaxed);
    double g = lv->duck_gain[0];
    for (int l = 0; ducked && l < nvoices; l++) {
        Voice &v = voices[l];
        if (roles[l] != KAVO_DUCK_DUCKED || (flat && g == 1.0))
            continue;
        v.duck_end = v.frames > 0 ? lv->duck_gain[size_t(v.first + v.frames - 1)] : g;
        if (flat && v.kind != Voice::kCurve) {
            v.kind = Voice::kScaled;
            v.gain = v.g1 * g;
            continue;
        }
        v.kind = Voice::kCurve;
        v.duck = lv->duck_gain.data();
    }
}

// The volume across this block; at once in the first block after an open.
Volume take_volume(kavo_amixer *m)
{
    kavo_amixer_levels *lv = levels_of(m);
    double to = trimmed(lv->volume.load(std::memory_order_relaxed),
                        lv->master_trim.load(std::memory_order_relaxed));
    Volume v{lv->clock_samples == 0 ? to : lv->used_volume, to};
    lv->used_volume = to;
    return v;
}

bool valid_level(double x)
{
    return std::isfinite(x) && x >= 0.0;
}

// FNV-1a of a name.
uint32_t hash_of(const char *name)
{
    uint32_t h = 2166136261u;
    for (const char *c = name; *c; c++)
        h = (h ^ uint8_t(*c)) * 16777619u;
    return h;
}

// Whether source i bears the name whose hash is `hash`.
bool bears(const kavo_amixer *m, int i, const char *name, uint32_t hash)
{
    return levels_of(m)->name_hash[i] == hash && strcmp(slot_of(m, i)->name, name) == 0;
}

// The slots a search by name looks at: the host's published ones, then
// the media's once it is registered.
template <typename F>
void for_each_slot(const kavo_amixer *m, int hosts, F f)
{
    for (int i = 0; i < hosts; i++)
        f(i);
    if (levels_of(m)->has_media.load(std::memory_order_acquire))
        f(kMediaSlot);
}

// Calls `f` on the levels of every registered source bearing `name`;
// returns how many there were.
template <typename F>
int for_each_named(kavo_amixer *m, const char *name, F f)
{
    int matches = 0;
    uint32_t hash = hash_of(name);
    for_each_slot(m, count_of(m), [&](int i) {
        if (bears(m, i, name, hash)) {
            f(levels_of(m)->asked[i]);
            matches++;
        }
    });
    return matches;
}

// Appends every source bearing `name` to the selection, or none; returns
// how many bear it.
int select_named(kavo_amixer *m, const char *name, bool *full)
{
    uint32_t hash = hash_of(name);
    std::lock_guard<std::mutex> hold(levels_of(m)->table_lock);
    int matches = 0;
    for_each_slot(m, m->source_count, [&](int i) { matches += bears(m, i, name, hash); });
    int used = m->selected_count > 0 ? m->selected_count : 0;
    // All matches or none: a partial selection of a shared name would be
    // heard differently from what was asked.
    *full = matches > KAVO_AMIXER_MAX_SELECTED - used;
    if (matches == 0 || *full)
        return matches;
    for_each_slot(m, m->source_count, [&](int i) {
        if (bears(m, i, name, hash))
            m->selected[used++] = i;
    });
    m->selected_count = used;
    return matches;
}

char *copy_name(const char *name)
{
    char *copy = strdup(name);
    if (!copy)
        velto_logp(0, VELTO_LOG_ERROR, kModule, "kavo_amixer_add_source",
                   "cannot copy the source name");
    return copy;
}

} // namespace

kavo_amixer *kavo_amixer_alloc(void)
{
    auto *box = new (std::nothrow) mixer_box{};
    if (!box)
        return nullptr;
    box->levels = new (std::nothrow) kavo_amixer_levels;
    if (box->levels) {
        box->levels->meter = kavo_mix_meter_alloc(kSlots);
        box->levels->records.reset(new (std::nothrow) BlockRecords);
    }
    if (!box->levels || !box->levels->meter || !box->levels->records) {
        if (box->levels)
            kavo_mix_meter_free(box->levels->meter);
        delete box->levels;
        delete box;
        return nullptr;
    }
    for (int32_t &entry : box->pub.selected)
        entry = -1;
    kavo_mix_limit_reset(&box->levels->true_peak);
    kavo_mix_duck_reset(&box->levels->duck);
    return &box->pub;
}

int kavo_amixer_open(kavo_amixer *mixer, int channels, int sample_rate)
{
    if (!mixer)
        return KAVO_E_ARG;
    mixer->channels = channels;
    mixer->sample_rate = sample_rate;
    mixer->sample_fmt = AV_SAMPLE_FMT_S16;
    levels_of(mixer)->clock_samples = 0;
    kavo_mix_limit_reset(&levels_of(mixer)->true_peak);
    kavo_mix_duck_reset(&levels_of(mixer)->duck);
    // The ducking steps are per sample rate: taken afresh at the next block.
    levels_of(mixer)->duck_used.threshold_db = NAN;
    mixer->clock = 0.0;
    mixer->opened = 1;
    // Without meters (a format they cannot take, no memory) the mix goes on.
    kavo_mix_meter_open(levels_of(mixer)->meter, channels, sample_rate);
    return 0;
}

namespace {

// Fills the next host slot; `timeline` (may be NULL) is owned from here on,
// also when the slot cannot be had.
int add_slot(kavo_amixer *mixer, const char *name, double start, double length,
             kavo_mix_timeline *timeline)
{
    if (!mixer || !name) {
        kavo_mix_timeline_close(timeline);
        return KAVO_E_ARG;
    }
    char *copy = count_of(mixer) < KAVO_AMIXER_MAX_SOURCES ? copy_name(name) : nullptr;
    if (!copy) {
        kavo_mix_timeline_close(timeline);
        return count_of(mixer) >= KAVO_AMIXER_MAX_SOURCES ? kFull : AVERROR(ENOMEM);
    }
    kavo_amixer_levels *lv = levels_of(mixer);
    std::unique_lock<std::mutex> hold(lv->table_lock);
    int32_t n = mixer->source_count;
    if (n >= KAVO_AMIXER_MAX_SOURCES) {
        hold.unlock();
        free(copy);
        kavo_mix_timeline_close(timeline);
        return kFull;
    }
    // Beyond source_count: no other thread reads this slot yet.
    kavo_amixer_source *src = &mixer->sources[n];
    memset(src, 0, sizeof(*src));
    src->name = copy;
    src->start = start;
    src->length = length;
    lv->name_hash[n] = hash_of(copy);
    lv->timeline[n] = timeline;
    // Publishes the filled slot to the setters.
    mixer->source_count.store(n + 1, std::memory_order_release);
    return 0;
}

} // namespace

int kavo_amixer_add_source(kavo_amixer *mixer, const char *name, double start, double length)
{
    return add_slot(mixer, name, start, length, nullptr);
}

int kavo_amixer_add_timeline_source(kavo_amixer *mixer, const char *name, double start,
                                    double length, kavo_mix_timeline *source)
{
    if (!source)
        return KAVO_E_ARG;
    return add_slot(mixer, name, start, length, source);
}

namespace {

// Where the timeline source in slot i is read after a seek to mix sample
// `clock`: its window offset, or -1 when its window is over by then.
int64_t offset_after_seek(const kavo_amixer *m, int i, int64_t clock)
{
    const kavo_amixer_source *src = slot_of(m, i);
    if (has_end(src) && clock >= to_sample(src->start + src->length, m->sample_rate))
        return -1;
    return std::max<int64_t>(0, clock - to_sample(src->start, m->sample_rate));
}

} // namespace

int kavo_amixer_seek(kavo_amixer *mixer, double seconds)
{
    if (!mixer || !mixer->opened || mixer->sample_rate <= 0 || !std::isfinite(seconds))
        return KAVO_E_ARG;
    kavo_amixer_levels *lv = levels_of(mixer);
    lv->clock_samples = std::max<int64_t>(0, to_sample(seconds, mixer->sample_rate));
    kavo_mix_limit_reset(&lv->true_peak);
    kavo_mix_duck_reset(&lv->duck);
    lv->duck_db.store(0.0, std::memory_order_relaxed);
    mixer->clock = static_cast<double>(lv->clock_samples) / mixer->sample_rate;
    // A source on the timeline that had nothing more where it was may have
    // something where the timeline is now; a file source's decoder goes
    // where its window will be read next.
    for_each_slot(mixer, count_of(mixer), [&](int i) {
        if (!lv->timeline[i])
            return;
        slot_of(mixer, i)->ended = 0;
        int64_t k = offset_after_seek(mixer, i, lv->clock_samples);
        if (k >= 0)
            kavo_mix_timeline_seek(lv->timeline[i], k, mixer->sample_rate, mixer->channels);
    });
    return 0;
}

int kavo_amixer_seek_ahead(kavo_amixer *mixer, double seconds)
{
    if (!mixer || !mixer->opened || mixer->sample_rate <= 0 || !std::isfinite(seconds))
        return KAVO_E_ARG;
    // Slots and their timeline records are written once, before they are
    // published (count_of): read here without the table lock.
    kavo_amixer_levels *lv = levels_of(mixer);
    int64_t clock = std::max<int64_t>(0, to_sample(seconds, mixer->sample_rate));
    for_each_slot(mixer, count_of(mixer), [&](int i) {
        int64_t k = lv->timeline[i] ? offset_after_seek(mixer, i, clock) : -1;
        if (k >= 0)
            kavo_mix_timeline_seek_ahead(lv->timeline[i], k, mixer->sample_rate, mixer->channels);
    });
    return 0;
}

int kavo_amixer_timeline_ready(kavo_amixer *mixer, int count, int wait_ms)
{
    if (!mixer || !mixer->opened || count <= 0)
        return 1;
    kavo_amixer_levels *lv = levels_of(mixer);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, wait_ms));
    int ready = 1;
    for_each_slot(mixer, count_of(mixer), [&](int i) {
        if (!lv->timeline[i])
            return;
        Window w = window_of(mixer, i, count);
        if (w.frames <= 0 || kavo_mix_timeline_ready_at(lv->timeline[i], w.at, int32_t(w.frames),
                                                        mixer->sample_rate, mixer->channels))
            return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (!kavo_mix_timeline_ready(lv->timeline[i], int(std::max<int64_t>(0, left.count()))))
            ready = 0;
    });
    return ready;
}

int kavo_amixer_set_fade_curve(kavo_amixer *mixer, const char *name, int curve)
{
    if (!mixer || !name ||
        (curve != KAVO_AMIXER_FADE_LINEAR && curve != KAVO_AMIXER_FADE_EQUAL_POWER))
        return KAVO_E_ARG;
    int n = for_each_named(mixer, name, [curve](kavo_amixer_levels::Asked &a) {
        a.curve.store(curve, std::memory_order_relaxed);
    });
    return n > 0 ? 0 : KAVO_E_UNSUPPORTED;
}

int kavo_amixer_add_media_source(kavo_amixer *mixer, const char *name)
{
    if (!mixer || !name)
        return KAVO_E_ARG;
    kavo_amixer_levels *lv = levels_of(mixer);
    if (lv->has_media.load(std::memory_order_acquire))
        return KAVO_E_STATE;
    char *copy = copy_name(name);
    if (!copy)
        return AVERROR(ENOMEM);
    std::unique_lock<std::mutex> hold(lv->table_lock);
    if (lv->has_media.load(std::memory_order_relaxed)) {
        hold.unlock();
        free(copy);
        return KAVO_E_STATE;
    }
    lv->media = {};
    lv->media.name = copy;
    lv->media.start = 0.0;
    lv->media.length = -1.0;
    lv->name_hash[kMediaSlot] = hash_of(copy);
    lv->has_media.store(true, std::memory_order_release);
    return 0;
}

kavo_amixer_source *kavo_amixer_media_source(kavo_amixer *mixer)
{
    if (!mixer || !levels_of(mixer)->has_media.load(std::memory_order_acquire))
        return nullptr;
    return &levels_of(mixer)->media;
}

int kavo_amixer_get_mix_data(kavo_amixer *mixer, uint8_t *out, int count)
{
    if (!mixer || !mixer->opened || !out)
        return KAVO_E_ARG;
    // Only signed 16-bit blocks are mixed; a block must have a size that the
    // callback's byte count can carry.
    int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(mixer->sample_fmt));
    int64_t len = int64_t(bps) * mixer->channels * count;
    if (bps != 2 || len <= 0 || len > INT32_MAX || mixer->sample_rate <= 0 ||
        mixer->channels > KAVO_AMIXER_MAX_CHANNELS)
        return KAVO_E_ARG;

    // The sources and selection of this block; what changes from here on
    // takes part from the next block.
    Table table = snapshot(mixer);
    Pull *pulls = levels_of(mixer)->records->pulls;
    int npulls = 0;
    for (int t = 0; t < table.count; t++) {
        int i = table.slot[t];
        // Without a callback there is nothing to pull: sources wait, silent.
        Window w = window_of(mixer, i, count);
        bool readable = mixer->call || levels_of(mixer)->timeline[i];
        if (!readable || w.frames <= 0 || !reserve_block(mixer, i, static_cast<int32_t>(len)))
            continue;
        pulls[npulls++] = pull_source(mixer, i, w);
    }

    Voice *voices = levels_of(mixer)->records->voices;
    int nvoices = 0;
    for (int p = 0; p < npulls; p++) {
        int32_t weight = table.weight[pulls[p].index];
        if (weight > 0)
            voices[nvoices++] = voice_of(mixer, pulls[p], weight);
    }
    duck_voices(mixer, voices, nvoices, count);
    take_limiter(mixer);
    mix_voices(mixer, voices, nvoices, count, take_volume(mixer), out);
    meter_block(mixer, table, pulls, npulls, voices, out, count);
    kavo_amixer_levels *lv = levels_of(mixer);
    lv->clock_samples += count;
    mixer->clock = static_cast<double>(lv->clock_samples) / mixer->sample_rate;
    return 0;
}

int kavo_amixer_select_source(kavo_amixer *mixer, const char *name)
{
    if (!mixer || !name)
        return KAVO_E_UNSUPPORTED;
    bool full = false;
    int matches = select_named(mixer, name, &full);
    if (matches > 0 && full)
        velto_logp(0, VELTO_LOG_WARNING, kModule, __func__, "the selection list is full");
    return matches == 1 && !full ? 0 : KAVO_E_UNSUPPORTED;
}

int kavo_amixer_set_gain(kavo_amixer *mixer, const char *name, double gain)
{
    if (!mixer || !name || !valid_level(gain))
        return KAVO_E_ARG;
    gain = std::min(gain, KAVO_AMIXER_MAX_GAIN);
    int n = for_each_named(mixer, name, [gain](kavo_amixer_levels::Asked &a) {
        a.gain.store(gain, std::memory_order_relaxed);
    });
    return n > 0 ? 0 : KAVO_E_UNSUPPORTED;
}

int kavo_amixer_set_fade(kavo_amixer *mixer, const char *name, double fade_in_s,
                         double fade_out_s)
{
    if (!mixer || !name || !valid_level(fade_in_s) || !valid_level(fade_out_s))
        return KAVO_E_ARG;
    // A block that overlaps this call may take one of the two before the
    // other; the next block takes both, and each change is blended in.
    int n = for_each_named(mixer, name, [=](kavo_amixer_levels::Asked &a) {
        a.fade_in.store(fade_in_s, std::memory_order_relaxed);
        a.fade_out.store(fade_out_s, std::memory_order_relaxed);
    });
    return n > 0 ? 0 : KAVO_E_UNSUPPORTED;
}

int kavo_amixer_set_trim(kavo_amixer *mixer, const char *name, double gain)
{
    if (!mixer || !valid_level(gain))
        return KAVO_E_ARG;
    gain = std::min(gain, KAVO_AMIXER_MAX_GAIN);
    if (!name) {
        levels_of(mixer)->master_trim.store(gain, std::memory_order_relaxed);
        return 0;
    }
    int n = for_each_named(mixer, name, [gain](kavo_amixer_levels::Asked &a) {
        a.trim.store(gain, std::memory_order_relaxed);
    });
    return n > 0 ? 0 : KAVO_E_UNSUPPORTED;
}

int kavo_amixer_set_duck_role(kavo_amixer *mixer, const char *name, int role)
{
    if (!mixer || !name ||
        (role != KAVO_DUCK_NONE && role != KAVO_DUCK_KEY && role != KAVO_DUCK_DUCKED))
        return KAVO_E_ARG;
    int n = for_each_named(mixer, name, [role](kavo_amixer_levels::Asked &a) {
        a.duck_role.store(role, std::memory_order_relaxed);
    });
    return n > 0 ? 0 : KAVO_E_UNSUPPORTED;
}

int kavo_amixer_set_ducking(kavo_amixer *mixer, const kavo_duck_options *options)
{
    if (!mixer || !kavo_mix_duck_valid(options))
        return KAVO_E_ARG;
    // A block that overlaps this call may take some of the five before the
    // others; the next block takes them all.
    const double v[5] = {options->threshold_db, options->depth_db, options->attack_ms,
                         options->release_ms, options->lookahead_ms};
    for (int i = 0; i < 5; i++)
        levels_of(mixer)->duck_asked[i].store(v[i], std::memory_order_relaxed);
    return 0;
}

double kavo_amixer_get_duck_gain(const kavo_amixer *mixer)
{
    return mixer ? levels_of(mixer)->duck_db.load(std::memory_order_relaxed) : 0.0;
}

int kavo_amixer_set_limiter(kavo_amixer *mixer, int mode, double ceiling_dbtp)
{
    if (!mixer || (mode != KAVO_LIMITER_RUNNING && mode != KAVO_LIMITER_TRUE_PEAK) ||
        !std::isfinite(ceiling_dbtp) || ceiling_dbtp > 0.0 || ceiling_dbtp < kMinCeilingDb)
        return KAVO_E_ARG;
    kavo_amixer_levels *lv = levels_of(mixer);
    lv->ceiling_db.store(ceiling_dbtp, std::memory_order_relaxed);
    lv->limiter.store(mode, std::memory_order_relaxed);
    return 0;
}

int kavo_amixer_set_volume(kavo_amixer *mixer, double volume)
{
    if (!mixer || !valid_level(volume))
        return KAVO_E_ARG;
    levels_of(mixer)->volume.store(std::min(volume, KAVO_AMIXER_MAX_GAIN),
                                   std::memory_order_relaxed);
    return 0;
}

int kavo_amixer_get_meter(kavo_amixer *mixer, const char *name, kavo_meter *out)
{
    if (!mixer || !out)
        return KAVO_E_ARG;
    int slot = name ? -1 : KAVO_MIX_METER_MASTER;
    uint32_t hash = name ? hash_of(name) : 0;
    for_each_slot(mixer, name ? count_of(mixer) : 0, [&](int i) {
        if (name && slot == -1 && bears(mixer, i, name, hash))
            slot = i;
    });
    if (name && slot == -1)
        return KAVO_E_UNSUPPORTED;
    return kavo_mix_meter_read(levels_of(mixer)->meter, slot, out);
}

void kavo_amixer_close(kavo_amixer *mixer)
{
    if (!mixer)
        return;
    kavo_amixer_levels *lv = levels_of(mixer);
    for (int i = 0; i < mixer->source_count; i++) {
        free(mixer->sources[i].name);
        free(mixer->sources[i].buf);
        kavo_mix_timeline_close(lv->timeline[i]);
    }
    free(lv->media.name);
    free(lv->media.buf);
    kavo_mix_meter_free(lv->meter);
    delete lv;
    delete reinterpret_cast<mixer_box *>(mixer);
}
