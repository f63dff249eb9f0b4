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

extern "C" {
#include <libavutil/error.h>
}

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

/* ---- K-weighting --------------------------------------------------------- */

struct Biquad {
    double b0, b1, b2, a1, a2;
};

// The two stages, designed by the bilinear transform from their analogue
// prototypes (a high shelf and a high-pass), pre-warped at their corner
// frequencies; at 48 kHz they are the filters BS.1770 lists.
struct KWeighting {
    Biquad shelf, highpass;
};

KWeighting design(double rate)
{
    KWeighting k;
    double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
    double w = std::tan(M_PI * f0 / rate);
    double vh = std::pow(10.0, gain_db / 20.0), vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1.0 + w / q + w * w;
    k.shelf = {(vh + vb * w / q + w * w) / a0, 2.0 * (w * w - vh) / a0,
               (vh - vb * w / q + w * w) / a0, 2.0 * (w * w - 1.0) / a0,
               (1.0 - w / q + w * w) / a0};
    f0 = 38.13547087602444;
    q = 0.5003270373238773;
    w = std::tan(M_PI * f0 / rate);
    a0 = 1.0 + w / q + w * w;
    k.highpass = {1.0, -2.0, 1.0, 2.0 * (w * w - 1.0) / a0, (1.0 - w / q + w * w) / a0};
    return k;
}

// One channel's filter memory: inputs, shelf outputs, high-pass outputs.
struct ChannelState {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
};

// One sample through both stages (direct form I; the high-pass's
// numerator is 1, -2, 1); returns the weighted sample.
inline double k_step(const KWeighting &k, ChannelState &s, double x)
{
    const Biquad &a = k.shelf, &b = k.highpass;
    double y = a.b0 * x + a.b1 * s.x1 + a.b2 * s.x2 - a.a2 * s.y2 - a.a1 * s.y1;
    double z = (y - s.y1) - (s.y1 - s.y2) - b.a2 * s.z2 - b.a1 * s.z1;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    s.z2 = s.z1;
    s.z1 = z;
    return z;
}

// Sum of squares of the weighted samples of every channel of `n` frames,
// each channel's times its weight. Two channels are filtered side by side,
// so that their two chains of dependent operations overlap.
double k_energy(const KWeighting &k, ChannelState *st, const double *weight, const int16_t *x,
                int64_t n, int channels)
{
    if (channels == 2) {
        ChannelState l = st[0], r = st[1];
        double el = 0.0, er = 0.0;
        for (int64_t i = 0; i < n; i++) {
            double zl = k_step(k, l, x[2 * i]);
            double zr = k_step(k, r, x[2 * i + 1]);
            el += zl * zl;
            er += zr * zr;
        }
        st[0] = l;
        st[1] = r;
        return el * weight[0] + er * weight[1];
    }
    double e = 0.0;
    for (int c = 0; c < channels; c++) {
        if (weight[c] == 0.0)
            continue;
        ChannelState s = st[c];
        double ec = 0.0;
        for (int64_t i = 0; i < n; i++) {
            double z = k_step(k, s, x[i * channels + c]);
            ec += z * z;
        }
        st[c] = s;
        e += ec * weight[c];
    }
    return e;
}

// BS.1770's channel weights: 1.0, but for the 5.1 layout (L R C LFE Ls
// Rs) whose LFE does not count and whose rear pair counts 1.41 times.
std::vector<double> channel_weights(int channels)
{
    std::vector<double> w(size_t(channels), 1.0);
    if (channels == 6) {
        w[3] = 0.0;
        w[4] = w[5] = 1.41;
    }
    return w;
}

/* ---- Loudness of one meter ----------------------------------------------- */

struct Loudness {
    std::vector<ChannelState> state;
    std::vector<double> weight;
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
    double momentary = -HUGE_VAL;
    double integrated = -HUGE_VAL;
    bool quiet = true;        // the filter holds no signal

    Loudness(int channels, int rate)
        : state(size_t(channels)), weight(channel_weights(channels)),
          slice_frames(std::max<int64_t>(1, std::lround(rate / 100.0)))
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
        momentary = loudness_of(mean);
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
        integrated = n > 0 ? loudness_of(e / double(n)) : -HUGE_VAL;
    }

    // `frames` frames of `x`, their energy scaled by `scale`.
    void add(const KWeighting &k, const int16_t *x, int64_t frames, int channels, double scale)
    {
        quiet = false;
        while (frames > 0) {
            int64_t n = std::min(frames, slice_frames - fill);
            slice_energy += k_energy(k, state.data(), weight.data(), x, n, channels) * scale;
            fill += n;
            x += n * channels;
            frames -= n;
            if (fill == slice_frames)
                end_slice();
        }
    }

    // `frames` frames of silence. The filters' memory is cleared rather
    // than rung out: what it holds after a source stops is a tail of a
    // few milliseconds far below the signal.
    void silence(int64_t frames)
    {
        if (!quiet) {
            std::fill(state.begin(), state.end(), ChannelState{});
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

// The extremes and the exact sum of squares. With SSE2 eight samples at a
// time: the squares of each pair summed by one multiply-add into 32 bits
// (at most 2^31, so exact as unsigned), then into 64-bit sums.
Level level_of(const int16_t *x, int64_t n)
{
    int64_t i = 0;
    int32_t hi = 0, lo = 0;
    uint64_t squares = 0;
#if defined(__SSE2__)
    __m128i vhi = _mm_setzero_si128(), vlo = _mm_setzero_si128();
    __m128i s0 = _mm_setzero_si128(), s1 = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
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
    for (int k = 0; k < 8; k++) {
        hi = std::max<int32_t>(hi, h[k]);
        lo = std::min<int32_t>(lo, l[k]);
    }
    squares = s[0] + s[1] + s[2] + s[3];
#endif
    for (; i < n; i++) {
        hi = std::max<int32_t>(hi, x[i]);
        lo = std::min<int32_t>(lo, x[i]);
        squares += uint64_t(int32_t(x[i]) * x[i]);
    }
    return {std::max(hi, -lo), double(squares)};
}

/* ---- Published figures --------------------------------------------------- */

// What readers see: the four figures of the last block, under a sequence
// counter that is odd while they are written.
struct Published {
    std::atomic<uint32_t> seq{0};
    std::atomic<double> figure[4];

    Published()
    {
        for (auto &f : figure)
            f.store(-HUGE_VAL, std::memory_order_relaxed);
    }

    void write(const double (&v)[4])
    {
        uint32_t s = seq.load(std::memory_order_relaxed);
        seq.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (int i = 0; i < 4; i++)
            figure[i].store(v[i], std::memory_order_relaxed);
        seq.store(s + 2, std::memory_order_release);
    }

    void read(kavo_meter *out) const
    {
        double v[4];
        for (;;) {
            uint32_t s = seq.load(std::memory_order_acquire);
            for (int i = 0; i < 4; i++)
                v[i] = figure[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            // The writer takes a few stores per block: a retry is rare
            // and short.
            if (!(s & 1) && seq.load(std::memory_order_relaxed) == s)
                break;
        }
        *out = {v[0], v[1], v[2], v[3]};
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
    KWeighting k{};
    std::unique_ptr<Meter[]> meters; // slots, then the output's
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
        return new Loudness(m->channels, m->rate);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Publishes a meter's figures for a block of `frames` frames.
void publish(const kavo_mix_meter *m, Meter &mt, int64_t frames)
{
    double peak = -HUGE_VAL, rms = -HUGE_VAL;
    if (mt.heard && mt.gain > 0.0) {
        peak = db_of(mt.level.peak * mt.gain / kFullScale);
        double samples = double(frames) * m->channels;
        rms = 0.5 * db_of(mt.level.squares * mt.gain * mt.gain / (samples * kFullScale * kFullScale));
    }
    double mom = mt.loudness ? mt.loudness->momentary : -HUGE_VAL;
    double integ = mt.loudness ? mt.loudness->integrated : -HUGE_VAL;
    bool silent = peak == -HUGE_VAL && mom == -HUGE_VAL && integ == -HUGE_VAL;
    if (silent && mt.silent)
        return;
    mt.published.write({peak, rms, mom, integ});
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
    } catch (const std::bad_alloc &) {
        return AVERROR(ENOMEM);
    }
    m->channels = channels;
    m->rate = sample_rate;
    m->k = design(sample_rate);
    for (int i = 0; i <= m->slots; i++) {
        Meter &mt = m->meters[size_t(i)];
        mt.heard = false;
        mt.loudness.reset();
        if (!mt.silent) {
            mt.published.write({-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL});
            mt.silent = true;
        }
    }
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
    if (mt.level.peak > 0)
        mt.loudness->add(m->k, heard, frames, channels,
                         mt.gain * mt.gain / (kFullScale * kFullScale));
    else
        mt.loudness->silence(frames);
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
        if (l.peak > 0)
            master.loudness->add(m->k, x, n, channels, 1.0 / (kFullScale * kFullScale));
        else
            master.loudness->silence(n);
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
    for (int i = 0; i < m->slots; i++) {
        Meter &mt = m->meters[size_t(i)];
        if (!mt.heard && mt.silent && !mt.loudness)
            continue;
        if (mt.loudness)
            mt.loudness->silence(frames - (mt.heard ? std::min<int64_t>(mt.frames, frames) : 0));
        publish(m, mt, frames);
        mt.heard = false;
    }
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
