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
constexpr float kPhase[3][kTaps] = {
    {-8.299807046e-03f, 1.990724729e-02f, -4.040975209e-02f, 7.811321039e-02f,
     -1.674414953e-01f, 9.002855101e-01f, 2.929572760e-01f, -1.110764815e-01f,
     5.613810255e-02f, -2.872468522e-02f, 1.325440240e-02f, -4.703527581e-03f},
    {-8.989659065e-03f, 2.313743210e-02f, -4.834744889e-02f, 9.363267172e-02f,
     -1.909904123e-01f, 6.315574165e-01f, 6.315574165e-01f, -1.909904123e-01f,
     9.363267172e-02f, -4.834744889e-02f, 2.313743210e-02f, -8.989659065e-03f},
    {-4.703527581e-03f, 1.325440240e-02f, -2.872468522e-02f, 5.613810255e-02f,
     -1.110764815e-01f, 2.929572760e-01f, 9.002855101e-01f, -1.674414953e-01f,
     7.811321039e-02f, -4.040975209e-02f, 1.990724729e-02f, -8.299807046e-03f},
};
// Above the largest sum of the magnitudes of a phase's taps (1.9933): an
// interpolated value is at most this times the largest sample it reads.
constexpr float kOvershoot = 2.0f;

// Full scale of a 16-bit sample, as loudness meters read it.
constexpr double kFullScale = 32768.0;
// The time constant of the gain's recovery, and how close to 1 it snaps.
constexpr double kReleaseSeconds = 0.05;
constexpr double kSnap = 1e-4;
// Going back from a cut, each boundary is at most the next plus this.
constexpr double kAttackStep = 0.5;

// Where the run starts in `signal`: after room for the past frames.
int base_of(int channels)
{
    return kBefore * channels;
}

// The largest magnitude of v[0, n), in lanes that vectorise (a maximum
// does not depend on the order it is taken in).
template <typename T>
T largest(const T *__restrict v, int64_t n)
{
    constexpr int kLanes = 8;
    T lane[kLanes] = {};
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        for (int i = 0; i < kLanes; i++) {
            T a = std::fabs(v[j + i]);
            lane[i] = lane[i] < a ? a : lane[i];
        }
    }
    T m = 0;
    for (; j < n; j++)
        m = std::max(m, std::fabs(v[j]));
    for (T a : lane)
        m = std::max(m, a);
    return m;
}

// The interpolated values of one phase over n intervals from p (already
// at the phase's first tap), with a stride of `ch` between taps.
template <int kCh>
void interpolate(const float *__restrict p, int64_t n, int ch, const float *__restrict taps,
                 float *__restrict y)
{
    const int stride = kCh > 0 ? kCh : ch;
    for (int64_t j = 0; j < n; j++) {
        const float *q = p + j;
        float v = taps[0] * q[0];
        for (int t = 1; t < kTaps; t++)
            v = v + taps[t] * q[t * stride];
        y[j] = v;
    }
}

// The largest interpolated magnitude, over the three phases, of each
// interval that starts at samples [a, b) of `s` (interleaved, `ch`
// channels; an interval lies between a sample and the same channel's next
// one), into folded[0, b - a); `y` is scratch of as many floats.
KAVO_WIDE_LOOPS void interpolated_peaks(const float *__restrict s, int64_t a, int64_t b, int ch,
                                        float *__restrict folded, float *__restrict y)
{
    const float *p = s + a + kFirstTap * ch;
    int64_t n = b - a;
    std::fill_n(folded, n, 0.0f);
    for (const auto &taps : kPhase) {
        if (ch == 2)
            interpolate<2>(p, n, ch, taps, y);
        else if (ch == 1)
            interpolate<1>(p, n, ch, taps, y);
        else
            interpolate<0>(p, n, ch, taps, y);
        for (int64_t j = 0; j < n; j++) {
            float v = std::fabs(y[j]);
            folded[j] = folded[j] < v ? v : folded[j];
        }
    }
}

// The estimate of each span's true peak, into l->need: its largest sample,
// and where the interpolation may reach the ceiling, its largest
// interpolated value. The interpolation of a span reads up to 6 frames
// into the spans beside it (or the past before the run, or the reflection
// after it), so it is at most kOvershoot times the largest sample of the
// span and its neighbours; spans under the ceiling by that much are not
// interpolated. Runs of spans that are, are interpolated in one pass.
void estimate(kavo_mix_limit *l, const float *s, const double *x, int64_t frames, int ch,
              int64_t spans)
{
    double *peak = l->need;
    for (int64_t k = 0; k < spans; k++) {
        int64_t f0 = k * kSpan, f1 = std::min(frames, f0 + kSpan);
        peak[k] = largest(x + f0 * ch, (f1 - f0) * ch);
    }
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
        int64_t a = (k * kSpan - 1) * ch, b = std::min(frames, end * kSpan) * ch;
        interpolated_peaks(s, a, b, ch, l->folded, l->scratch);
        for (; k < end; k++) {
            int64_t f0 = k * kSpan, f1 = std::min(frames, f0 + kSpan);
            float m = largest(l->folded + (f0 - 1) * ch - a, (f1 - f0 + 1) * ch);
            peak[k] = std::max(peak[k], double(m));
        }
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
inline int16_t to_sample(double y)
{
    return static_cast<int16_t>(std::clamp(y, -32768.0, 32767.0));
}

// Frames [f0, f0 + n) of x times a gain from `g0` at the first frame
// towards `g1` at the frame after the last, truncated into range; `gain`
// is scratch of n * ch doubles.
void apply(const double *__restrict x, int64_t f0, int64_t n, int ch, double g0, double g1,
           double *__restrict gain, uint8_t *out)
{
    const double *in = x + f0 * ch;
    int64_t count = n * ch;
    int16_t v[kSpan * 8];
    if (g0 != g1) {
        for (int64_t f = 0; f < n; f++) {
            double t = double(f) / double(n);
            std::fill_n(gain + f * ch, ch, g0 * (1.0 - t) + g1 * t);
        }
    }
    for (int64_t done = 0; done < count;) {
        int64_t m = std::min<int64_t>(count - done, kSpan * 8);
        const double *a = in + done;
        if (g0 != g1) {
            const double *g = gain + done;
            for (int64_t j = 0; j < m; j++)
                v[j] = to_sample(a[j] * g[j]);
        } else if (g0 != 1.0) {
            for (int64_t j = 0; j < m; j++)
                v[j] = to_sample(a[j] * g0);
        } else {
            for (int64_t j = 0; j < m; j++)
                v[j] = to_sample(a[j]);
        }
        memcpy(out + 2 * (f0 * ch + done), v, size_t(m) * 2);
        done += m;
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

void kavo_mix_limit_run(kavo_mix_limit *l, const double *x, int64_t frames, int ch, int rate,
                        uint8_t *out)
{
    if (frames <= 0 || ch <= 0 || ch > KAVO_MIX_LIMIT_MAX_CHANNELS ||
        frames * ch > KAVO_MIX_LIMIT_MAX_SAMPLES)
        return;
    if (l->ceiling <= 0.0)
        kavo_mix_limit_set_ceiling(l, KAVO_LIMITER_DEFAULT_CEILING_DB);
    int base = base_of(ch);
    if (l->channels != ch || l->rate != rate) {
        std::fill_n(l->signal, base, 0.0f); // no past: silence
        l->channels = ch;
        l->rate = rate;
    }
    float *s = l->signal + base;
    int64_t n = frames * ch;
    for (int64_t j = 0; j < n; j++)
        s[j] = float(x[j]);
    extend(s, frames, ch);

    int64_t spans = (frames + kSpan - 1) / kSpan;
    estimate(l, s, x, frames, ch, spans);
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
    for (int64_t k = spans - 1; k >= 1; k--)
        b[k] = std::min(b[k], b[k + 1] + kAttackStep);
    for (int64_t k = 0; k < spans; k++) {
        int64_t f0 = k * kSpan, f1 = std::min(frames, f0 + kSpan);
        apply(x, f0, f1 - f0, ch, b[k], b[k + 1], l->gains, out);
    }
    l->gain = b[spans];
    // The last frames, as the past of the next run.
    memmove(l->signal, s + n - base, size_t(base) * sizeof(float));
}
