#include "core/mix_duck.h"

#include <algorithm>
#include <cmath>

#include "core/mix_wide.h"

// Plain IEEE arithmetic in the order written (the build compiles this file
// as the mixer: -O3, no fused multiply-add).
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace {

constexpr int kSpan = KAVO_MIX_DUCK_SPAN;
constexpr double kFullScale = 32768.0;

bool within(double v, double lo, double hi)
{
    return std::isfinite(v) && v >= lo && v <= hi;
}

double gain_of(double db)
{
    return db == 0.0 ? 1.0 : std::pow(10.0, db / 20.0);
}

// The largest of v[0, n), in lanes that vectorise.
float largest(const float *__restrict v, int64_t n)
{
    constexpr int kLanes = 8;
    float lane[kLanes] = {};
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        for (int i = 0; i < kLanes; i++)
            lane[i] = lane[i] < v[j + i] ? v[j + i] : lane[i];
    }
    float m = 0.0f;
    for (; j < n; j++)
        m = std::max(m, v[j]);
    for (float a : lane)
        m = std::max(m, a);
    return m;
}

// The gain at frames [p, p + n) of a span, going linearly from `a` at its
// start to `b` at its end; `p + n` is at most a span.
KAVO_WIDE_LOOPS void ramp(double *__restrict gain, int32_t p, int32_t n, double a, double b)
{
    for (int32_t j = 0; j < n; j++) {
        double t = double(p + j) / kSpan;
        gain[j] = a * (1.0 - t) + b * t;
    }
}

// The envelope's next boundary from this one: a step towards the depth
// while the key is above, towards 0 dB otherwise.
double stepped(const kavo_mix_duck *d, double db, bool above)
{
    if (above)
        return std::max(d->depth_db, db - d->attack_step);
    return std::min(0.0, db + d->release_step);
}

// The gain of a boundary in dB, computed once per value that the envelope
// takes between its rests.
double boundary_gain(const kavo_mix_duck *d, double db)
{
    if (db == 0.0)
        return 1.0;
    if (db == d->depth_db)
        return d->depth_gain;
    return gain_of(db);
}

// Ends the current span: the key's peak over it holds the key above (or
// counts the hold down), and the next span goes from the boundary reached
// to the one after it. `ahead` says whether the look-ahead hears the key.
void next_span(kavo_mix_duck *d, bool ahead)
{
    if (double(d->span_peak) >= d->threshold)
        d->hold_left = d->hold_spans;
    else if (d->hold_left > 0)
        d->hold_left--;
    d->span_peak = 0.0f;
    d->span_pos = 0;
    d->at_db = d->next_db;
    d->at_gain = d->next_gain;
    d->next_db = stepped(d, d->at_db, d->hold_left > 0 || ahead);
    d->next_gain = d->next_db == d->at_db ? d->at_gain : boundary_gain(d, d->next_db);
}

} // namespace

int kavo_mix_duck_valid(const kavo_duck_options *o)
{
    return o && within(o->threshold_db, -120.0, 0.0) &&
           within(o->depth_db, KAVO_MIX_DUCK_MAX_DEPTH_DB, 0.0) &&
           within(o->attack_ms, 0.0, KAVO_MIX_DUCK_MAX_TIME_MS) &&
           within(o->release_ms, 0.0, KAVO_MIX_DUCK_MAX_TIME_MS) &&
           within(o->lookahead_ms, 0.0, KAVO_MIX_DUCK_MAX_LOOKAHEAD_MS);
}

kavo_duck_options kavo_mix_duck_defaults(void)
{
    return {-30.0, -12.0, 10.0, 300.0, 0.0};
}

void kavo_mix_duck_set(kavo_mix_duck *d, const kavo_duck_options *o, int rate)
{
    double span_ms = 1000.0 * kSpan / rate;
    double depth = -o->depth_db;
    d->threshold = kFullScale * std::pow(10.0, o->threshold_db / 20.0);
    d->depth_db = o->depth_db;
    d->depth_gain = gain_of(o->depth_db);
    // A time of 0 (or under a span) moves the whole depth in one span.
    d->attack_step = o->attack_ms > span_ms ? depth * span_ms / o->attack_ms : depth;
    d->release_step = o->release_ms > span_ms ? depth * span_ms / o->release_ms : depth;
    d->hold_spans = std::max(1, int32_t(std::ceil(KAVO_MIX_DUCK_HOLD_MS / span_ms)));
    d->lookahead = int32_t(std::llround(o->lookahead_ms * rate / 1000.0));
    // The envelope stays within the new depth.
    d->at_db = std::max(d->at_db, d->depth_db);
    d->next_db = std::max(d->next_db, d->depth_db);
    d->at_gain = boundary_gain(d, d->at_db);
    d->next_gain = boundary_gain(d, d->next_db);
}

void kavo_mix_duck_reset(kavo_mix_duck *d)
{
    d->at_db = d->next_db = 0.0;
    d->at_gain = d->next_gain = 1.0;
    d->span_pos = 0;
    d->span_peak = 0.0f;
    d->hold_left = 0;
}

int kavo_mix_duck_resting(const kavo_mix_duck *d)
{
    return d->at_db == 0.0 && d->next_db == 0.0 && d->hold_left == 0 && d->span_peak == 0.0f;
}

int kavo_mix_duck_run(kavo_mix_duck *d, const float *key, int64_t frames, double *gain)
{
    // Where the key is next at or above the threshold, for the look-ahead:
    // `loud` walks forward with the frames.
    int64_t loud = -1;
    auto next_loud = [&](int64_t from) {
        int64_t f = std::max(from, loud);
        while (f < frames && double(key[f]) < d->threshold)
            f++;
        return f;
    };
    double first = d->at_gain;
    bool flat = true;
    for (int64_t f = 0; f < frames;) {
        if (d->span_pos == kSpan) {
            bool ahead = false;
            if (d->lookahead > 0) {
                loud = next_loud(f);
                ahead = loud < frames && loud < f + d->lookahead;
            }
            next_span(d, ahead);
        }
        int64_t n = std::min<int64_t>(kSpan - d->span_pos, frames - f);
        d->span_peak = std::max(d->span_peak, largest(key + f, n));
        if (d->at_gain == d->next_gain) {
            std::fill_n(gain + f, n, d->at_gain);
        } else {
            ramp(gain + f, d->span_pos, int32_t(n), d->at_gain, d->next_gain);
        }
        flat = flat && d->at_gain == d->next_gain && d->at_gain == first;
        d->span_pos += int32_t(n);
        f += n;
    }
    return flat;
}

double kavo_mix_duck_level_db(const kavo_mix_duck *d)
{
    double t = double(d->span_pos) / kSpan;
    return d->at_db * (1.0 - t) + d->next_db * t;
}
