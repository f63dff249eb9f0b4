#include "core/mix_kweight.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "core/mix_wide.h"

namespace {

/* ---- The two stages ------------------------------------------------------ */

struct Biquad {
    double b0, b1, b2, a1, a2;
};

// The stages, designed by the bilinear transform from their analogue
// prototypes (a high shelf and a high-pass), pre-warped at their corner
// frequencies; at 48 kHz they are the filters BS.1770 lists.
struct Design {
    Biquad shelf, highpass;
};

Design design(double rate)
{
    Design k;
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

/* ---- Any layout: one sample at a time, in doubles ----------------------- */

// One channel's memory: inputs, shelf outputs, high-pass outputs.
struct ChannelState {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
};

// One sample through both stages (direct form I; the high-pass's
// numerator is 1, -2, 1); returns the weighted sample.
inline double k_step(const Design &k, ChannelState &s, double x)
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

// BS.1770's channel weights.
std::vector<double> channel_weights(int channels)
{
    std::vector<double> w(size_t(channels), 1.0);
    if (channels == 6) {
        w[3] = 0.0;
        w[4] = w[5] = 1.41;
    }
    return w;
}

/* ---- Stereo, four frames at a time --------------------------------------- */

// A filter's feedback makes each sample wait for the one before. So the
// stereo filter runs in the scattered look-ahead form: each biquad's
// numerator and denominator are multiplied by its denominator at -z, and
// the product's by itself at jz, which leaves a feedback on z^-4 and z^-8
// only. Then four frames in a row are four recursions that run side by
// side: one vector of eight floats holds both channels of four frames.
//
// The stages are linear, so the parts that feed forward come first: the
// high-pass's numerator (1 - z^-1)^2 on the integer samples, exactly; the
// shelf's numerator and both denominators at -z as one filter of six taps
// that reads the interleaved floats; then each stage's factor on z^-2 and
// z^-4 from the jz step, whose taps are in the vectors before (shifted by
// half a vector). Last come the two recursions, the shelf's and then the
// high-pass's, on the vectors one and two steps back. The shelf's gain b0
// is taken out of its taps and put back on the energy.
//
// Rounding: the high-pass's poles lie near 1, so the form adds poles near
// j, -1 and -j, cancelled by zeros of the factors it multiplies by. The
// high-pass's jz factor is kept apart from the shelf's so that its zeros
// near +-j stay where its own rounded coefficients put them, against the
// feedback's; the zero near -1 is rounded within the six taps, which
// holds to 0.1 dB in the last tens of Hz below half the rate, where no
// sound is. Every operation is a plain multiply or add, so the vector
// loop, its scalar tail and every target give the same floats.
constexpr int kLook = 4;                 // frames a step
constexpr int kHistory = 2 * 2 * kLook;  // floats kept of each signal: the last 8 frames
constexpr int64_t kChunk = 512;          // frames filtered in one go

struct Stereo {
    float c[6];       // the six-tap filter, 1 to 6 frames back (tap 0 is 1)
    float s2, s4;     // the shelf's factor, 2 and 4 frames back (tap 0 is 1)
    float h2, h4;     // the high-pass's
    float f1, f2;     // the shelf's feedback, 4 and 8 frames back
    float g1, g2;     // the high-pass's
};

// The product of two polynomials in z^-1.
std::vector<double> times(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> p(a.size() + b.size() - 1, 0.0);
    for (size_t i = 0; i < a.size(); i++)
        for (size_t j = 0; j < b.size(); j++)
            p[i + j] += a[i] * b[j];
    return p;
}

Stereo stereo_of(const Design &k)
{
    const Biquad &s = k.shelf, &h = k.highpass;
    // D(z) D(-z) = 1 + e1 z^-2 + e2 z^-4, and the same of that at jz:
    // 1 + (2 e2 - e1^2) z^-4 + e2^2 z^-8.
    double e1s = 2.0 * s.a2 - s.a1 * s.a1, e2s = s.a2 * s.a2;
    double e1h = 2.0 * h.a2 - h.a1 * h.a1, e2h = h.a2 * h.a2;
    std::vector<double> c = times(times({1.0, s.b1 / s.b0, s.b2 / s.b0}, {1.0, -s.a1, s.a2}),
                                  {1.0, -h.a1, h.a2});
    Stereo f;
    for (int i = 0; i < 6; i++)
        f.c[i] = float(c[size_t(i) + 1]);
    f.s2 = float(-e1s);
    f.s4 = float(e2s);
    f.h2 = float(-e1h);
    f.h4 = float(e2h);
    f.f1 = float(2.0 * e2s - e1s * e1s);
    f.f2 = float(e2s * e2s);
    f.g1 = float(2.0 * e2h - e1h * e1h);
    f.g2 = float(e2h * e2h);
    return f;
}

// What a step needs of the signals before it: the input 0 to 6 frames
// back, the six-tap filter's output `a` and the shelf's factor's `b` 2
// and 4 frames back, and the two recursions' `y` and `z` 4 and 8 frames
// back; as floats, or as vectors of them.
template <typename T>
struct Taps {
    T x[7];
    T a2, a4, b2, b4;
    T y4, y8, z4, z8;
};

// The six-tap filter's output at one place. The taps are summed in pairs,
// so that each output waits for few additions in a row.
template <typename T, typename C>
inline void six_taps(const C &k, const Taps<T> &t, T &a)
{
    T p = t.x[0] + k.c[0] * t.x[1], q = k.c[1] * t.x[2] + k.c[2] * t.x[3];
    T r = k.c[3] * t.x[4] + k.c[4] * t.x[5];
    a = (p + q) + (r + k.c[5] * t.x[6]);
}

// The shelf's factor on z^-2 and z^-4, from `a`.
template <typename T, typename C>
inline void shelf_factor(const C &k, const Taps<T> &t, const T &a, T &b)
{
    b = (a + k.s2 * t.a2) + k.s4 * t.a4;
}

// The rest from `b`: the high-pass's factor, the shelf's recursion into
// `y` and the high-pass's into `z`.
template <typename T, typename C>
inline void recursions(const C &k, const Taps<T> &t, const T &b, T &y, T &z)
{
    T w = (b + k.h2 * t.b2) + k.h4 * t.b4;
    y = (w - k.f2 * t.y8) - k.f1 * t.y4;
    z = (y - k.g2 * t.z8) - k.g1 * t.z4;
}

typedef float Lanes __attribute__((vector_size(8 * sizeof(float))));

inline void load(Lanes &v, const float *p)
{
    memcpy(&v, p, sizeof v);
}

inline void splat(Lanes &v, float x)
{
    for (int l = 0; l < 8; l++)
        v[l] = x;
}

// The coefficients as vectors.
struct StereoLanes {
    Lanes c[6], s2, s4, h2, h4, f1, f2, g1, g2;
};

StereoLanes lanes_of(const Stereo &f)
{
    StereoLanes k;
    for (int i = 0; i < 6; i++)
        splat(k.c[i], f.c[i]);
    splat(k.s2, f.s2);
    splat(k.s4, f.s4);
    splat(k.h2, f.h2);
    splat(k.h4, f.h4);
    splat(k.f1, f.f1);
    splat(k.f2, f.f2);
    splat(k.g1, f.g1);
    splat(k.g2, f.g2);
    return k;
}

inline void store(float *p, const Lanes &v)
{
    memcpy(p, &v, sizeof v);
}

// Two frames back: the back half of the vector before and the front half
// of this one.
inline void two_back(Lanes &to, const Lanes &before, const Lanes &now)
{
    to = __builtin_shufflevector(before, now, 4, 5, 6, 7, 8, 9, 10, 11);
}

// The parts that feed forward of `steps` steps: from the floats `x` into
// the shelf's factor's output `b`, all of it, and the six-tap output `a`,
// its last vector (each with its history before it). A loop of its own:
// with the recursions beside it, the coefficients outnumber the
// registers.
KAVO_WIDE_LOOPS void forward_steps(const Stereo &f, const float *__restrict x,
                                   float *__restrict a, float *__restrict b, int64_t steps)
{
    const StereoLanes k = lanes_of(f);
    Taps<Lanes> t;
    load(t.a4, a - 8);
    for (int64_t s = 0; s < steps; s++) {
        const float *p = x + 8 * s;
#pragma GCC unroll 8
        for (int i = 0; i < 7; i++)
            load(t.x[i], p - 2 * i);
        Lanes na, nb;
        six_taps(k, t, na);
        two_back(t.a2, t.a4, na);
        shelf_factor(k, t, na, nb);
        store(b + 8 * s, nb);
        t.a4 = na;
    }
    if (steps > 0)
        store(a + 8 * (steps - 1), t.a4);
}

// The recursions of `steps` steps from `b` into the shelf's `y` and the
// high-pass's `z`, their last two vectors; returns the sum of the squares
// of `z`.
KAVO_WIDE_LOOPS double recursion_steps(const Stereo &f, const float *__restrict b,
                                       float *__restrict y, float *__restrict z, int64_t steps)
{
    const StereoLanes k = lanes_of(f);
    Taps<Lanes> t;
    load(t.b4, b - 8);
    load(t.y8, y - 16);
    load(t.y4, y - 8);
    load(t.z8, z - 16);
    load(t.z4, z - 8);
    Lanes acc = {};
    for (int64_t s = 0; s < steps; s++) {
        Lanes nb, ny, nz;
        load(nb, b + 8 * s);
        two_back(t.b2, t.b4, nb);
        recursions(k, t, nb, ny, nz);
        acc = acc + nz * nz;
        t.b4 = nb;
        t.y8 = t.y4;
        t.y4 = ny;
        t.z8 = t.z4;
        t.z4 = nz;
    }
    if (steps > 0) {
        int64_t last = 8 * (steps - 1);
        store(y + last - 8, t.y8);
        store(y + last, t.y4);
        store(z + last - 8, t.z8);
        store(z + last, t.z4);
    }
    double e = 0.0;
    for (int l = 0; l < 8; l++)
        e += acc[l];
    return e;
}

// The same one frame at a time, for the frames [from, to) of a chunk.
double stereo_tail(const Stereo &k, const float *x, float *a, float *b, float *y, float *z,
                   int64_t from, int64_t to)
{
    double e = 0.0;
    for (int64_t j = 2 * from; j < 2 * to; j++) {
        Taps<float> t;
        for (int i = 0; i < 7; i++)
            t.x[i] = x[j - 2 * i];
        t.a2 = a[j - 4];
        t.a4 = a[j - 8];
        t.b2 = b[j - 4];
        t.b4 = b[j - 8];
        t.y4 = y[j - 8];
        t.y8 = y[j - 16];
        t.z4 = z[j - 8];
        t.z8 = z[j - 16];
        six_taps(k, t, a[j]);
        shelf_factor(k, t, a[j], b[j]);
        recursions(k, t, b[j], y[j], z[j]);
        e += double(z[j]) * z[j];
    }
    return e;
}

} // namespace

struct kavo_kweight {
    int channels = 0;
    Design k{};
    std::vector<ChannelState> state; // any layout's memory
    std::vector<double> weight;
    Stereo stereo{};
    double gain2 = 1.0;              // the shelf's b0 squared
    int16_t last[4] = {};            // the last two frames of input
    // Stereo memory and scratch: the input's second difference, the
    // six-tap filter's output, the shelf's factor's, the shelf's and the
    // high-pass's, each with the last 8 frames before it.
    float x[kHistory + 2 * kChunk];
    float a[kHistory + 2 * kChunk];
    float b[kHistory + 2 * kChunk];
    float y[kHistory + 2 * kChunk];
    float z[kHistory + 2 * kChunk];
};

namespace {

double any_energy(kavo_kweight *f, const int16_t *x, int64_t n)
{
    int channels = f->channels;
    double e = 0.0;
    for (int c = 0; c < channels; c++) {
        if (f->weight[size_t(c)] == 0.0)
            continue;
        ChannelState s = f->state[size_t(c)];
        double ec = 0.0;
        for (int64_t i = 0; i < n; i++) {
            double z = k_step(f->k, s, x[i * channels + c]);
            ec += z * z;
        }
        f->state[size_t(c)] = s;
        e += ec * f->weight[size_t(c)];
    }
    return e;
}

// The second difference x[n] - 2 x[n-1] + x[n-2] of each channel, as
// floats (exact: at most 4 * 32768), from the floats [from, n) on.
KAVO_WIDE_LOOPS void second_difference(float *__restrict to, const int16_t *__restrict x,
                                       int64_t from, int64_t n)
{
    for (int64_t j = from; j < n; j++)
        to[j] = float(int32_t(x[j]) - 2 * int32_t(x[j - 2]) + int32_t(x[j - 4]));
}

// `n` frames (at most kChunk) of stereo `x`; the memory moves on by them.
double stereo_chunk(kavo_kweight *f, const int16_t *x, int64_t n)
{
    float *X = f->x + kHistory, *A = f->a + kHistory, *B = f->b + kHistory;
    float *Y = f->y + kHistory, *Z = f->z + kHistory;
    int64_t floats = 2 * n, head = std::min<int64_t>(4, floats);
    auto in = [&](int64_t j) { return int32_t(j >= 0 ? x[j] : f->last[4 + j]); };
    for (int64_t j = 0; j < head; j++)
        X[j] = float(in(j) - 2 * in(j - 2) + in(j - 4));
    second_difference(X, x, head, floats);
    int16_t last[4];
    for (int64_t j = 0; j < 4; j++)
        last[j] = int16_t(in(floats - 4 + j));
    memcpy(f->last, last, sizeof last);
    int64_t steps = n / kLook;
    forward_steps(f->stereo, X, A, B, steps);
    double e = recursion_steps(f->stereo, B, Y, Z, steps);
    e += stereo_tail(f->stereo, X, A, B, Y, Z, kLook * steps, n);
    for (float *s : {f->x, f->a, f->b, f->y, f->z})
        memmove(s, s + floats, kHistory * sizeof(float));
    return e;
}

} // namespace

kavo_kweight *kavo_kweight_alloc(int channels, int rate)
{
    if (channels < 1 || rate < 1)
        return nullptr;
    try {
        auto *f = new kavo_kweight;
        f->channels = channels;
        f->k = design(rate);
        f->state.resize(size_t(channels));
        f->weight = channel_weights(channels);
        f->stereo = stereo_of(f->k);
        f->gain2 = f->k.shelf.b0 * f->k.shelf.b0;
        kavo_kweight_clear(f);
        return f;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void kavo_kweight_free(kavo_kweight *k)
{
    delete k;
}

double kavo_kweight_energy(kavo_kweight *k, const int16_t *x, int64_t frames)
{
    if (k->channels != 2)
        return frames > 0 ? any_energy(k, x, frames) : 0.0;
    double e = 0.0;
    for (int64_t f = 0; f < frames; f += kChunk)
        e += stereo_chunk(k, x + 2 * f, std::min(kChunk, frames - f));
    return e * k->gain2;
}

void kavo_kweight_clear(kavo_kweight *k)
{
    std::fill(k->state.begin(), k->state.end(), ChannelState{});
    std::fill_n(k->last, 4, int16_t(0));
    for (float *s : {k->x, k->a, k->b, k->y, k->z})
        std::fill_n(s, kHistory, 0.0f);
}
