#include "core/mix_meter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavutil/error.h>
}

#include "core/mix_kweight.h"
#include "velto/velto/results.h"
#include "velto/velto/velto.h"

namespace {

const char *const kModule = "core/mix_meter";

constexpr double kFullScale = 32768.0;
// An output block that is not aligned for 16-bit reads is measured in
// copies of this many samples.
constexpr int64_t kScratchSamples = 4096;
constexpr int kWindowSlices = 40; // 400 ms of 10 ms slices
constexpr int kHopSlices = 10;    // a gating block every 100 ms
constexpr double kOffset = -0.691;
constexpr double kAbsoluteGate = -70.0;
constexpr double kRelativeGate = -10.0;
// Gated blocks are kept as a histogram of their loudness, 0.1 LU a bin
// from the absolute gate up, each bin with the sum of its blocks' energy,
// so that the integrated loudness is exact but for the blocks in the one
// bin that the relative gate cuts.
constexpr double kBinLu = 0.1;
constexpr int kBins = 1000; // -70 to +30 LUFS; louder blocks fall in the top bin

double loudness_of(double mean_square)
{
    return mean_square > 0.0 ? kOffset + 10.0 * std::log10(mean_square) : -HUGE_VAL;
}

double db_of(double ratio)
{
    return ratio > 0.0 ? 20.0 * std::log10(ratio) : -HUGE_VAL;
}

/* ---- Loudness of one meter ----------------------------------------------- */

struct FilterFree {
    void operator()(kavo_kweight *k) const { kavo_kweight_free(k); }
};

struct Loudness {
    std::unique_ptr<kavo_kweight, FilterFree> filter;
    int64_t slice_frames = 1;
    int64_t fill = 0;         // frames in the slice being measured
    double slice_energy = 0;  // its weighted energy so far, in full-scale units
    double ring[kWindowSlices] = {};
    int ring_at = 0;
    int64_t slices = 0;       // whole slices measured
    double bin_energy[kBins] = {};
    uint32_t bin_count[kBins] = {};
    int top_bin = -1;
    double gated_energy = 0;  // blocks above the absolute gate: energy, count
    int64_t gated_blocks = 0;
    double momentary = 0;     // mean squares (weighted, full-scale units); 0: silence
    double integrated = 0;
    bool quiet = true;        // the filter holds no signal
    int64_t silent_run = 0;   // frames of silence heard since the last sound

    Loudness(kavo_kweight *k, int rate)
        : filter(k), slice_frames(std::max<int64_t>(1, std::lround(rate / 100.0)))
    {
    }

    void end_slice()
    {
        ring[ring_at] = slice_energy;
        ring_at = (ring_at + 1) % kWindowSlices;
        slices++;
        slice_energy = 0.0;
        fill = 0;
        double sum = 0.0;
        for (double e : ring)
            sum += e;
        double mean = sum / double(kWindowSlices * slice_frames);
        momentary = mean;
        if (slices >= kWindowSlices && slices % kHopSlices == 0)
            gate(mean);
    }

    void gate(double mean)
    {
        double l = loudness_of(mean);
        if (!(l > kAbsoluteGate))
            return;
        int bin = std::min(kBins - 1, int((l - kAbsoluteGate) / kBinLu));
        bin_energy[bin] += mean;
        bin_count[bin]++;
        top_bin = std::max(top_bin, bin);
        gated_energy += mean;
        gated_blocks++;
        // The relative gate; a bin counts when its middle is above it.
        double rel = loudness_of(gated_energy / double(gated_blocks)) + kRelativeGate;
        int first = std::max(0, int(std::ceil((rel - kAbsoluteGate) / kBinLu - 0.5)));
        double e = 0.0;
        int64_t n = 0;
        for (int b = first; b <= top_bin; b++) {
            e += bin_energy[b];
            n += bin_count[b];
        }
        integrated = n > 0 ? e / double(n) : 0.0;
    }

    // `frames` frames of `x`, their energy scaled by `scale`.
    void add(const int16_t *x, int64_t frames, int channels, double scale)
    {
        quiet = false;
        while (frames > 0) {
            int64_t n = std::min(frames, slice_frames - fill);
            slice_energy += kavo_kweight_energy(filter.get(), x, n) * scale;
            fill += n;
            x += n * channels;
            frames -= n;
            if (fill == slice_frames)
                end_slice();
        }
    }

    // A block of `frames` frames of `x` (NULL when it was not heard) in
    // which the meter heard nothing (`silent`) or something. A short
    // silence goes through the filters as it is (a block of a few frames
    // between two sounds); a longer one clears them.
    void measure(const int16_t *x, int64_t frames, int channels, double scale, bool silent)
    {
        if (frames <= 0)
            return;
        if (!silent) {
            silent_run = 0;
            add(x, frames, channels, scale);
            return;
        }
        if (x && !quiet && silent_run + frames < slice_frames)
            add(x, frames, channels, scale);
        else
            silence(frames);
        silent_run += frames;
    }

    // `frames` frames of silence. The filters' memory is cleared rather
    // than rung out: what it holds after a source stops is a tail of a
    // few milliseconds far below the signal.
    void silence(int64_t frames)
    {
        if (!quiet) {
            kavo_kweight_clear(filter.get());
            quiet = true;
        }
        while (frames > 0) {
            int64_t n = std::min(frames, slice_frames - fill);
            fill += n;
            frames -= n;
            if (fill == slice_frames)
                end_slice();
        }
    }
};

/* ---- Peak and sum of squares --------------------------------------------- */

struct Level {
    int32_t peak = 0;   // largest magnitude
    double squares = 0; // sum of squares
};

// Folds what a vector loop left in its lanes (`lanes` highest and lowest
// samples, `sums` sums of squares) with the samples [i, n) it did not take.
Level fold(const int16_t *h, const int16_t *l, int lanes, const uint64_t *s, int sums,
           const int16_t *x, int64_t i, int64_t n)
{
    int32_t hi = 0, lo = 0;
    uint64_t squares = 0;
    for (int k = 0; k < lanes; k++) {
        hi = std::max<int32_t>(hi, h[k]);
        lo = std::min<int32_t>(lo, l[k]);
    }
    for (int k = 0; k < sums; k++)
        squares += s[k];
    for (; i < n; i++) {
        hi = std::max<int32_t>(hi, x[i]);
        lo = std::min<int32_t>(lo, x[i]);
        squares += uint64_t(int32_t(x[i]) * x[i]);
    }
    return {std::max(hi, -lo), double(squares)};
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KAVO_METER_AVX2 1
// The same sixteen samples at a time, where the processor has AVX2, with
// the squares summed in floats: each pair's sum converted (2^31, which
// only two -32768 reach, converts as its negative, which the magnitude
// puts right) and added in eight lanes, over at most kFloatRun samples
// before the lanes go into the double total, which keeps the sum within a
// few parts in a million.
constexpr int64_t kFloatRun = 4096;

__attribute__((target("avx2"))) Level level_of_avx2(const int16_t *x, int64_t n)
{
    __m256i vhi = _mm256_setzero_si256(), vlo = _mm256_setzero_si256();
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    double total = 0.0;
    int64_t i = 0;
    while (i + 16 <= n) {
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
        int64_t end = std::min(n, i + kFloatRun);
        for (; i + 32 <= end; i += 32) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + i));
            __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + i + 16));
            vhi = _mm256_max_epi16(vhi, _mm256_max_epi16(v, w));
            vlo = _mm256_min_epi16(vlo, _mm256_min_epi16(v, w));
            __m256 p = _mm256_cvtepi32_ps(_mm256_madd_epi16(v, v));
            __m256 q = _mm256_cvtepi32_ps(_mm256_madd_epi16(w, w));
            s0 = _mm256_add_ps(s0, _mm256_and_ps(p, magnitude));
            s1 = _mm256_add_ps(s1, _mm256_and_ps(q, magnitude));
        }
        for (; i + 16 <= end; i += 16) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + i));
            vhi = _mm256_max_epi16(vhi, v);
            vlo = _mm256_min_epi16(vlo, v);
            __m256 p = _mm256_cvtepi32_ps(_mm256_madd_epi16(v, v));
            s0 = _mm256_add_ps(s0, _mm256_and_ps(p, magnitude));
        }
        alignas(32) float l[16];
        _mm256_store_ps(l, s0);
        _mm256_store_ps(l + 8, s1);
        for (float f : l)
            total += f;
    }
    alignas(32) int16_t h[16], lo[16];
    _mm256_store_si256(reinterpret_cast<__m256i *>(h), vhi);
    _mm256_store_si256(reinterpret_cast<__m256i *>(lo), vlo);
    Level r = fold(h, lo, 16, nullptr, 0, x, i, n);
    r.squares += total;
    return r;
}

bool has_avx2()
{
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}
#endif

// The extremes and the sum of squares. With SSE2 eight samples at a time,
// exactly: the squares of each pair summed by one multiply-add into 32
// bits (at most 2^31, so exact as unsigned), then into 64-bit sums.
Level level_of(const int16_t *x, int64_t n)
{
#if defined(KAVO_METER_AVX2)
    if (has_avx2())
        return level_of_avx2(x, n);
#endif
#if defined(__SSE2__)
    __m128i vhi = _mm_setzero_si128(), vlo = _mm_setzero_si128();
    __m128i s0 = _mm_setzero_si128(), s1 = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i));
        vhi = _mm_max_epi16(vhi, v);
        vlo = _mm_min_epi16(vlo, v);
        __m128i sq = _mm_madd_epi16(v, v);
        s0 = _mm_add_epi64(s0, _mm_unpacklo_epi32(sq, zero));
        s1 = _mm_add_epi64(s1, _mm_unpackhi_epi32(sq, zero));
    }
    alignas(16) int16_t h[8], l[8];
    alignas(16) uint64_t s[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(h), vhi);
    _mm_store_si128(reinterpret_cast<__m128i *>(l), vlo);
    _mm_store_si128(reinterpret_cast<__m128i *>(s), s0);
    _mm_store_si128(reinterpret_cast<__m128i *>(s + 2), s1);
    return fold(h, l, 8, s, 4, x, i, n);
#else
    return fold(nullptr, nullptr, 0, nullptr, 0, x, 0, n);
#endif
}

/* ---- Published figures --------------------------------------------------- */

// What readers see: the four figures of the last block (linear: the
// peak's ratio to full scale, the block's mean square, the momentary and
// integrated mean squares). They are kept twice, each copy under a
// sequence counter that is odd while it is written, and `latest` names the
// copy written last: the writer fills the other one, so a reader always
// finds a whole copy, also while the writer is stopped in the middle of
// one (a reader retries only when the writer has moved on meanwhile).
struct Published {
    struct Copy {
        std::atomic<uint32_t> seq{0};
        std::atomic<double> figure[4];
    };
    Copy copy[2];
    std::atomic<uint32_t> latest{0};

    Published()
    {
        for (Copy &c : copy)
            for (auto &f : c.figure)
                f.store(0.0, std::memory_order_relaxed);
    }

    void write(const double (&v)[4])
    {
        Copy &c = copy[latest.load(std::memory_order_relaxed) ^ 1];
        uint32_t s = c.seq.load(std::memory_order_relaxed);
        c.seq.store(s + 1, std::memory_order_relaxed);
        // Each figure is stored with release, so a reader that sees it sees
        // the odd count before it (and no fence is needed).
        for (int i = 0; i < 4; i++)
            c.figure[i].store(v[i], std::memory_order_release);
        c.seq.store(s + 2, std::memory_order_release);
        latest.store(latest.load(std::memory_order_relaxed) ^ 1, std::memory_order_release);
    }

    static bool try_read(const Copy &c, double (&v)[4])
    {
        uint32_t s = c.seq.load(std::memory_order_acquire);
        if (s & 1)
            return false;
        for (int i = 0; i < 4; i++)
            v[i] = c.figure[i].load(std::memory_order_acquire);
        return c.seq.load(std::memory_order_relaxed) == s;
    }

    void read(kavo_meter *out) const
    {
        double v[4];
        for (;;) {
            uint32_t i = latest.load(std::memory_order_acquire);
            if (try_read(copy[i], v) || try_read(copy[i ^ 1], v))
                break;
        }
        *out = {db_of(v[0]), 0.5 * db_of(v[1]), loudness_of(v[2]), loudness_of(v[3])};
    }
};

static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// One meter: the mixing thread's measures of the current block, its
// loudness (the output's always; a source's once it is read), and what
// readers see.
struct Meter {
    bool heard = false;  // measured in this block
    Level level;
    int64_t frames = 0;  // frames it played in this block
    double gain = 0.0;
    bool silent = true;  // readers see silence
    bool listed = false; // in the mixer's list of live meters
    std::unique_ptr<Loudness> loudness;
    std::atomic<bool> watched{false};
    Published published;
};

} // namespace

struct kavo_mix_meter {
    int slots = 0;
    int channels = 0;
    int rate = 0;
    bool opened = false;
    std::unique_ptr<Meter[]> meters; // slots, then the output's
    // The source slots whose meters a block may change: heard since they
    // last read silence, or measuring loudness (room for every slot).
    std::vector<int> live;
    bool failed_once = false;        // a source's loudness could not be made
    std::vector<int16_t> scratch;    // an unaligned output's copies (kScratchSamples
                                     // samples, and a frame at least)
};

namespace {

Meter *meter_of(kavo_mix_meter *m, int slot)
{
    if (slot == KAVO_MIX_METER_MASTER)
        return &m->meters[size_t(m->slots)];
    return slot >= 0 && slot < m->slots ? &m->meters[size_t(slot)] : nullptr;
}

Loudness *make_loudness(const kavo_mix_meter *m)
{
    try {
        std::unique_ptr<kavo_kweight, FilterFree> k(kavo_kweight_alloc(m->channels, m->rate));
        return k ? new Loudness(k.release(), m->rate) : nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Publishes a meter's figures for a block of `frames` frames, as linear
// values (the peak's ratio to full scale and mean squares): the readers
// take the logarithms.
void publish(const kavo_mix_meter *m, Meter &mt, int64_t frames)
{
    double peak = 0.0, ms = 0.0;
    if (mt.heard && mt.gain > 0.0 && frames > 0) {
        peak = mt.level.peak * mt.gain / kFullScale;
        double samples = double(frames) * m->channels;
        ms = mt.level.squares * mt.gain * mt.gain / (samples * kFullScale * kFullScale);
    }
    double mom = mt.loudness ? mt.loudness->momentary : 0.0;
    double integ = mt.loudness ? mt.loudness->integrated : 0.0;
    bool silent = peak == 0.0 && mom == 0.0 && integ == 0.0;
    if (silent && mt.silent)
        return;
    mt.published.write({peak, ms, mom, integ});
    mt.silent = silent;
}

} // namespace

kavo_mix_meter *kavo_mix_meter_alloc(int slots)
{
    if (slots < 0)
        return nullptr;
    auto *m = new (std::nothrow) kavo_mix_meter;
    if (!m)
        return nullptr;
    m->meters.reset(new (std::nothrow) Meter[size_t(slots) + 1]);
    if (!m->meters) {
        delete m;
        return nullptr;
    }
    m->slots = slots;
    return m;
}

int kavo_mix_meter_open(kavo_mix_meter *m, int channels, int sample_rate)
{
    if (!m || channels < 1 || sample_rate < 1)
        return KAVO_E_ARG;
    m->opened = false;
    try {
        m->scratch.resize(size_t(std::max<int64_t>(kScratchSamples, channels)));
        m->live.reserve(size_t(m->slots));
    } catch (const std::bad_alloc &) {
        return AVERROR(ENOMEM);
    }
    m->channels = channels;
    m->rate = sample_rate;
    for (int i = 0; i <= m->slots; i++) {
        Meter &mt = m->meters[size_t(i)];
        mt.heard = false;
        mt.listed = false;
        mt.loudness.reset();
        if (!mt.silent) {
            mt.published.write({0.0, 0.0, 0.0, 0.0});
            mt.silent = true;
        }
    }
    m->live.clear();
    // The output's loudness is always measured; a source's from its first
    // read on, which a new run keeps.
    Meter &master = m->meters[size_t(m->slots)];
    master.loudness.reset(make_loudness(m));
    if (!master.loudness) {
        velto_logp(0, VELTO_LOG_ERROR, kModule, __func__, "cannot make the output's meter");
        return AVERROR(ENOMEM);
    }
    m->opened = true;
    return 0;
}

void kavo_mix_meter_block(kavo_mix_meter *m, int slot, const int16_t *heard, double gain,
                          int frames, int channels)
{
    if (!m || !m->opened || slot < 0 || slot >= m->slots || channels != m->channels ||
        frames < 0 || (!heard && frames > 0))
        return;
    Meter &mt = m->meters[size_t(slot)];
    mt.heard = true;
    if (!mt.listed) {
        mt.listed = true;
        m->live.push_back(slot);
    }
    mt.gain = std::isfinite(gain) && gain > 0.0 ? gain : 0.0;
    mt.frames = frames;
    mt.level = mt.gain > 0.0 ? level_of(heard, int64_t(frames) * channels) : Level{};
    if (mt.watched.load(std::memory_order_relaxed) && !mt.loudness) {
        mt.loudness.reset(make_loudness(m));
        if (!mt.loudness && !m->failed_once) {
            velto_logp(0, VELTO_LOG_ERROR, kModule, __func__,
                       "cannot make a source's loudness meter");
            m->failed_once = true;
        }
    }
    if (!mt.loudness)
        return;
    mt.loudness->measure(mt.gain > 0.0 ? heard : nullptr, frames, channels,
                         mt.gain * mt.gain / (kFullScale * kFullScale), mt.level.peak == 0);
}

namespace {

// The output's block, which need not be aligned: read in place when it is,
// else in aligned copies of whole frames.
void measure_output(kavo_mix_meter *m, const uint8_t *out, int64_t frames)
{
    Meter &master = m->meters[size_t(m->slots)];
    master.heard = true;
    master.gain = 1.0;
    master.level = {};
    int channels = m->channels;
    int64_t piece = reinterpret_cast<uintptr_t>(out) % alignof(int16_t) == 0
                        ? frames
                        : std::max<int64_t>(1, kScratchSamples / channels);
    std::vector<int16_t> &copy = m->scratch;
    for (int64_t f = 0; f < frames; f += piece) {
        int64_t n = std::min(piece, frames - f);
        const uint8_t *at = out + f * channels * 2;
        const int16_t *x = reinterpret_cast<const int16_t *>(at);
        if (piece != frames) {
            memcpy(copy.data(), at, size_t(n * channels) * 2);
            x = copy.data();
        }
        Level l = level_of(x, n * channels);
        master.level.peak = std::max(master.level.peak, l.peak);
        master.level.squares += l.squares;
        // Digital silence is silence, not what the filters ring out.
        master.loudness->measure(x, n, channels, 1.0 / (kFullScale * kFullScale),
                                 l.peak == 0);
    }
}

} // namespace

void kavo_mix_meter_output(kavo_mix_meter *m, const void *out, int frames, int channels)
{
    if (!m || !m->opened || channels != m->channels || frames < 0 || (!out && frames > 0))
        return;
    measure_output(m, static_cast<const uint8_t *>(out), frames);
    Meter &master = m->meters[size_t(m->slots)];
    publish(m, master, frames);
    size_t kept = 0;
    for (int i : m->live) {
        Meter &mt = m->meters[size_t(i)];
        if (mt.loudness)
            mt.loudness->measure(nullptr,
                                 frames - (mt.heard ? std::min<int64_t>(mt.frames, frames) : 0),
                                 m->channels, 0.0, true);
        publish(m, mt, frames);
        mt.heard = false;
        mt.listed = !mt.silent || mt.loudness;
        if (mt.listed)
            m->live[kept++] = i;
    }
    m->live.resize(kept);
}

int kavo_mix_meter_read(kavo_mix_meter *m, int slot, kavo_meter *out)
{
    if (!m || !out)
        return KAVO_E_ARG;
    Meter *mt = meter_of(m, slot);
    if (!mt)
        return KAVO_E_ARG;
    if (slot != KAVO_MIX_METER_MASTER && !mt->watched.load(std::memory_order_relaxed))
        mt->watched.store(true, std::memory_order_relaxed);
    mt->published.read(out);
    return 0;
}

void kavo_mix_meter_free(kavo_mix_meter *m)
{
    delete m;
}
