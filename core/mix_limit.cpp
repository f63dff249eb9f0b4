#include "core/mix_limit.h"

#include "core/kavo_types.h"
#include "core/mix_wide.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Plain IEEE arithmetic in the order written (the build compiles this file
// as the mixer: -O3, no fused multiply-add).
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

constexpr int kSpan = KAVO_MIX_LIMIT_SPAN;
constexpr int kBefore = KAVO_MIX_LIMIT_BEFORE;
constexpr int kAfter = KAVO_MIX_LIMIT_AFTER;
constexpr int kTaps = 12;
// Tap t of a phase weighs the sample t - 5 frames from the interval's start.
constexpr int kFirstTap = -5;

// The values at 1/4, 2/4 and 3/4 of an interval from the 12 samples around
// it: a sinc windowed by a Kaiser window (beta 4, half-width 6), each phase
// scaled to sum to 1. Literals, so that every target uses the same taps.
// The taps at 3/4 are those at 1/4 reversed, and those at 2/4 are
// symmetric, so each is kept as the 6 weights of the sums
// u_t = q_t + q_(11-t) and, for the outer phases, of the differences
// v_t = q_t - q_(11-t) (q_t: the sample that tap t weighs, t < 6).
constexpr float kQuarter[kTaps] = {
    -8.299807046e-03f, 1.990724729e-02f, -4.040975209e-02f, 7.811321039e-02f,
    -1.674414953e-01f, 9.002855101e-01f, 2.929572760e-01f, -1.110764815e-01f,
    5.613810255e-02f, -2.872468522e-02f, 1.325440240e-02f, -4.703527581e-03f};
constexpr float kHalf[kTaps / 2] = {-8.989659065e-03f, 2.313743210e-02f, -4.834744889e-02f,
                                    9.363267172e-02f,  -1.909904123e-01f, 6.315574165e-01f};

struct Mirrored {
    float even[kTaps / 2]; // of u_t: the outer phases' common part
    float odd[kTaps / 2];  // of v_t: their difference
};

constexpr Mirrored mirrored()
{
    Mirrored m{};
    for (int t = 0; t < kTaps / 2; t++) {
        m.even[t] = (kQuarter[t] + kQuarter[kTaps - 1 - t]) / 2.0f;
        m.odd[t] = (kQuarter[t] - kQuarter[kTaps - 1 - t]) / 2.0f;
    }
    return m;
}
constexpr Mirrored kOuter = mirrored();

// Above the largest sum of the magnitudes of a phase's taps (1.9933): an
// interpolated value is at most this times the largest sample it reads.
constexpr float kOvershoot = 2.0f;

// Full scale of a 16-bit sample, as loudness meters read it.
constexpr double kFullScale = 32768.0;
// The time constant of the gain's recovery, and how close to 1 it snaps.
constexpr double kReleaseSeconds = 0.05;
constexpr double kSnap = 1e-4;
// Going back from a cut, each boundary is at most the next plus the steep
// step; and, as far as the gain carried into the run allows falling at no
// more than the steep step per span, at most the next plus the slow one.
constexpr double kSteepStep = 0.5;
constexpr double kAttackStep = 0.02;

// Where the run starts in `signal`: after room for the past frames.
int base_of(int channels)
{
    return kBefore * channels;
}

// The largest magnitude of v[0, n). The magnitudes of floats (never NaN
// here) order as their bits with the sign cleared do as integers, whose
// largest is taken in vectors (that of floats is not, as a NaN would make
// it depend on the order). Inlined into its callers, so that it is built
// at their width.
[[gnu::always_inline]] inline float largest(const float *__restrict v, int64_t n)
{
    int32_t m = 0;
    for (int64_t j = 0; j < n; j++) {
        int32_t bits;
        memcpy(&bits, v + j, sizeof bits);
        bits &= 0x7fffffff;
        m = m < bits ? bits : m;
    }
    float r;
    memcpy(&r, &m, sizeof r);
    return r;
}

// The largest magnitude of each span of the run.
KAVO_WIDE_LOOPS void span_peaks(const float *s, int64_t frames, int ch, double *peak)
{
    for (int64_t f0 = 0, k = 0; f0 < frames; f0 += kSpan, k++) {
        int64_t n = std::min<int64_t>(kSpan, frames - f0) * ch;
        peak[k] = double(largest(s + f0 * ch, n));
    }
}

// The largest interpolated magnitude of each of n intervals from p
// (already at the first tap), with a stride of `ch` between taps: at 2/4,
// the sum of the symmetric taps' products; at 1/4 and 3/4, S + D and
// S - D, where S sums the outer phases' common part and D their
// difference, so that the larger of the two magnitudes is |S| + |D|.
template <int kCh>
[[gnu::always_inline]] inline void fold(const float *__restrict p, int64_t n, int ch, float *__restrict folded)
{
    const int stride = kCh > 0 ? kCh : ch;
    for (int64_t j = 0; j < n; j++) {
        const float *q = p + j;
        float half = 0.0f, common = 0.0f, apart = 0.0f;
        for (int t = 0; t < kTaps / 2; t++) {
            float a = q[t * stride], b = q[(kTaps - 1 - t) * stride];
            float u = a + b, v = a - b;
            half = half + kHalf[t] * u;
            common = common + kOuter.even[t] * u;
            apart = apart + kOuter.odd[t] * v;
        }
        float outer = std::fabs(common) + std::fabs(apart), mid = std::fabs(half);
        folded[j] = outer < mid ? mid : outer;
    }
}

// Raises the peak of each span [k0, k1) of the run in `s` (interleaved,
// `ch` channels) to the largest interpolated magnitude of its intervals:
// those from the sample before the span to its last one (an interval lies
// between a sample and the same channel's next one). `folded` is scratch.
KAVO_WIDE_LOOPS void interpolated_peaks(const float *__restrict s, int64_t frames, int ch,
                                        int64_t k0, int64_t k1, float *__restrict folded,
                                        double *__restrict peak)
{
    int64_t a = (k0 * kSpan - 1) * ch, b = std::min(frames, k1 * kSpan) * ch;
    const float *p = s + a + kFirstTap * ch;
    if (ch == 2)
        fold<2>(p, b - a, ch, folded);
    else if (ch == 1)
        fold<1>(p, b - a, ch, folded);
    else
        fold<0>(p, b - a, ch, folded);
    for (int64_t k = k0; k < k1; k++) {
        int64_t f0 = k * kSpan, f1 = std::min(frames, f0 + kSpan);
        float m = largest(folded + (f0 - 1) * ch - a, (f1 - f0 + 1) * ch);
        peak[k] = std::max(peak[k], double(m));
    }
}

// The estimate of each span's true peak, into l->need: its largest sample,
// and where the interpolation may reach the ceiling, its largest
// interpolated value. The interpolation of a span reads up to 6 frames
// into the spans beside it (or the past before the run, or the reflection
// after it), so it is at most kOvershoot times the largest sample of the
// span and its neighbours; spans under the ceiling by that much are not
// interpolated. Runs of spans that are, are interpolated in one pass.
void estimate(kavo_mix_limit *l, const float *s, int64_t frames, int ch, int64_t spans)
{
    double *peak = l->need;
    span_peaks(s, frames, ch, peak);
    double past = double(largest(s - kBefore * ch, kBefore * ch));
    for (int64_t k = 0; k < spans; k++) {
        double around = std::max({k > 0 ? peak[k - 1] : past, peak[k],
                                  k + 1 < spans ? peak[k + 1] : 0.0});
        l->hot[k] = around * double(kOvershoot) > l->ceiling;
    }
    for (int64_t k = 0; k < spans;) {
        if (!l->hot[k]) {
            k++;
            continue;
        }
        int64_t end = k;
        while (end < spans && l->hot[end])
            end++;
        interpolated_peaks(s, frames, ch, k, end, l->folded, peak);
        k = end;
    }
}

// What follows the run is not known: it is read as the run reflected
// about its last frame (frame frames - 1 + j as frames - 1 - j), as if the
// signal went on as it came, or as silence when the run is too short.
void extend(float *s, int64_t frames, int ch)
{
    float *after = s + frames * ch;
    if (frames <= kAfter) {
        std::fill_n(after, kAfter * ch, 0.0f);
        return;
    }
    for (int64_t j = 0; j < kAfter; j++)
        std::copy_n(s + (frames - 2 - j) * ch, ch, after + j * ch);
}

double recovered(double g, double share)
{
    if (g >= 1.0)
        return 1.0;
    g = g + (1.0 - g) * share;
    return g > 1.0 - kSnap ? 1.0 : g;
}

// Truncated toward zero into the 16-bit range.
inline int16_t to_sample(float y)
{
    return static_cast<int16_t>(std::clamp(y, -32768.0f, 32767.0f));
}

// Where a gain ramp across a span of n frames stands at each of its
// samples: f / n at every channel of frame f.
void fill_ramp(float *ramp, int64_t n, int ch)
{
    for (int64_t f = 0; f < n; f++)
        std::fill_n(ramp + f * ch, ch, float(f) / float(n));
}

// `count` samples of x times a gain from g0 towards g1 (where `ramp`
// stands at each sample), truncated into range.
KAVO_WIDE_LOOPS void scale(const float *__restrict x, int64_t count, float g0, float g1,
                           const float *__restrict ramp, int16_t *__restrict v)
{
    if (g0 == g1) {
        for (int64_t j = 0; j < count; j++)
            v[j] = to_sample(x[j] * g0);
        return;
    }
    for (int64_t j = 0; j < count; j++)
        v[j] = to_sample(x[j] * (g0 * (1.0f - ramp[j]) + g1 * ramp[j]));
}

// Each span of the run times its gain ramp, between the gains at its
// boundaries, into l->pcm.
void apply(kavo_mix_limit *l, const float *s, int64_t frames, int ch, int64_t spans)
{
    // A whole span fits a run only up to 128 channels.
    if (l->ramp_channels != ch && kSpan * ch <= KAVO_MIX_LIMIT_MAX_SAMPLES) {
        fill_ramp(l->ramp, kSpan, ch);
        l->ramp_channels = ch;
    }
    for (int64_t k = 0; k < spans; k++) {
        int64_t f0 = k * kSpan, n = std::min<int64_t>(kSpan, frames - f0);
        if (n < kSpan) // the run's last span, cut short: a ramp of its own
            fill_ramp(l->short_ramp, n, ch);
        scale(s + f0 * ch, n * ch, float(l->bound[k]), float(l->bound[k + 1]),
              n < kSpan ? l->short_ramp : l->ramp, l->pcm + f0 * ch);
    }
}

} // namespace

void kavo_mix_limit_set_ceiling(kavo_mix_limit *l, double ceiling_dbtp)
{
    l->ceiling = kFullScale * std::pow(10.0, (ceiling_dbtp - KAVO_MIX_LIMIT_MARGIN_DB) / 20.0);
}

void kavo_mix_limit_reset(kavo_mix_limit *l)
{
    l->gain = 1.0;
    l->last_need = 1.0;
    l->channels = 0;
}

float *kavo_mix_limit_input(kavo_mix_limit *l, int ch, int rate)
{
    if (ch <= 0 || ch > KAVO_MIX_LIMIT_MAX_CHANNELS)
        return nullptr;
    int base = base_of(ch);
    if (l->channels != ch || l->rate != rate) {
        std::fill_n(l->signal, base, 0.0f); // no past: silence
        l->channels = ch;
        l->rate = rate;
    }
    return l->signal + base;
}

void kavo_mix_limit_run(kavo_mix_limit *l, int64_t frames, int ch, int rate, uint8_t *out)
{
    if (frames <= 0 || ch <= 0 || ch != l->channels || rate != l->rate ||
        frames * ch > KAVO_MIX_LIMIT_MAX_SAMPLES)
        return;
    if (l->ceiling <= 0.0)
        kavo_mix_limit_set_ceiling(l, KAVO_LIMITER_DEFAULT_CEILING_DB);
    int base = base_of(ch);
    float *s = l->signal + base;
    int64_t n = frames * ch;
    extend(s, frames, ch);

    int64_t spans = (frames + kSpan - 1) / kSpan;
    estimate(l, s, frames, ch, spans);
    for (int64_t k = 0; k < spans; k++)
        l->need[k] = l->need[k] > l->ceiling ? l->ceiling / l->need[k] : 1.0;
    // The interpolation around a span reads into the spans beside it, so a
    // span's need holds for them as well: each span takes the least need
    // of itself and its two neighbours (the one before the run is the last
    // of the run before; the one after it is not known yet).
    double *need = l->need;
    double before = l->last_need;
    l->last_need = need[spans - 1];
    for (int64_t k = 0; k < spans; k++) {
        double here = need[k];
        need[k] = std::min({before, here, k + 1 < spans ? need[k + 1] : 1.0});
        before = here;
    }
    // Boundary k is where span k starts; boundary `spans` is the run's end.
    double share = std::min(1.0, double(kSpan) / (kReleaseSeconds * rate));
    double *b = l->bound;
    b[0] = std::min(l->gain, need[0]);
    for (int64_t k = 1; k <= spans; k++) {
        double next = k < spans ? need[k] : 1.0;
        b[k] = std::min({recovered(b[k - 1], share), need[k - 1], next});
    }
    double steep = b[spans], slow = b[spans];
    for (int64_t k = spans - 1; k >= 1; k--) {
        steep = std::min(b[k], steep + kSteepStep);
        slow = std::min(steep, slow + kAttackStep);
        b[k] = std::min(steep, std::max(slow, b[0] - kSteepStep * double(k)));
    }
    apply(l, s, frames, ch, spans);
    memcpy(out, l->pcm, size_t(n) * sizeof(int16_t));
    l->gain = b[spans];
    // The last frames, as the past of the next run.
    memmove(l->signal, s + n - base, size_t(base) * sizeof(float));
}
