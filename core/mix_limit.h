/*
 * The mix's look-ahead true-peak limiter: keeps the mixed block under a
 * ceiling in dBTP (the peak of the signal between its samples, as a
 * loudness meter's 4x oversampled true peak reads it), with a gain that
 * changes smoothly instead of clipping.
 *
 * The gain is set per span of KAVO_MIX_LIMIT_SPAN frames, counted from the
 * start of each run (a block of the mix, or a chunk of a long block). For
 * each span the limiter estimates the true peak of the unlimited signal:
 * the largest sample, and the largest of the values at 1/4, 2/4 and 3/4
 * between each pair of samples from the sample before the span to the one
 * after it, interpolated by a 12-tap windowed sinc (at 44.1 kHz its
 * values of a sine are within 1 % of the sine's up to 10 kHz, 1.5 % up to
 * 16 kHz and 5.4 % at 18 kHz). An interpolated value is at most the sum
 * of its taps' magnitudes (under 2) times the largest sample it reads, all
 * of which lie in the span and the spans beside it: so a span whose
 * samples and whose neighbours' are all under half the ceiling is not
 * interpolated. From the peak p a span needs the gain
 * need = min(1, ceiling / p).
 *
 * The gain is a linear ramp across each span between values at the span
 * boundaries; each boundary is at most the need of the two spans beside
 * it and of their neighbours, so every sample of a span and of the spans
 * beside it (which its interpolation reads) is scaled by at most its need
 * (the look-ahead: the gain has come down a span before a peak arrives).
 * Going back in the run, a boundary is at most the next one plus 0.02, so
 * that a cut is approached over several milliseconds (a sudden fall of the
 * gain is what an AAC encoder then turns into peaks over the ceiling), as
 * far as the gain carried into the run allows: where the cut comes too
 * early in the run for that, the gain falls by up to 0.5 per span. After a peak the gain recovers towards 1
 * with a time constant of 50 ms (a share of its distance to 1 per span),
 * and is exactly 1.0 once within 1e-4 of it (after about 0.5 s).
 *
 * The run's future beyond its end is not known (the mix is not delayed
 * against the media's pictures, and callback sources cannot be read
 * ahead). The first boundary of a run is the gain carried from the run
 * before, cut at once to the need of the first span when that is lower:
 * the one place the gain may step. Past the end, the last span's estimate
 * reads the run reflected about its last frame (as if the signal went on
 * as it came); the next run's first span reads what did follow. Where the
 * signal did not go on so, a peak in a run's last frames may pass the
 * ceiling, by up to about 0.5 dB in the tests: within the margin below.
 *
 * The ceiling is held with a margin under the one asked
 * (KAVO_MIX_LIMIT_MARGIN_DB, 1 dB), which leaves room for what an AAC
 * encoder adds to the peaks: FFmpeg's, at 128 kbit/s, adds up to about
 * 0.6 dB to a limited mix, the most on sharp attacks (and several dB where
 * a loud signal is cut off abruptly, which no limiter before the encoder
 * sees). With every span's estimate under the ceiling and the gain at 1.0,
 * the output is the input truncated toward zero, as the running limiter
 * gives it when nothing clips.
 *
 * The input comes in floats (the mixer sums the sources for this limiter
 * in floats, where a vector holds twice as many). The arithmetic is plain
 * IEEE float and double, in a fixed order, so the
 * same input gives the same samples on every target. A run depends on
 * where it starts: playback and save mix the same blocks from the start.
 */
#ifndef KAVO_MIX_LIMIT_H
#define KAVO_MIX_LIMIT_H

#include <stdint.h>

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

enum {
    KAVO_MIX_LIMIT_SPAN = 32,           /* frames per span */
    KAVO_MIX_LIMIT_MAX_SAMPLES = 4096,  /* interleaved samples per run */
    KAVO_MIX_LIMIT_MAX_CHANNELS = 1024,
    KAVO_MIX_LIMIT_BEFORE = 6, /* frames of the past a run's estimate reads */
    KAVO_MIX_LIMIT_AFTER = 6   /* and past its end */
};
#define KAVO_MIX_LIMIT_MARGIN_DB 1.0

/* Zero-filled by its owner, then kavo_mix_limit_reset. */
typedef struct kavo_mix_limit {
    double ceiling; /* in sample units (full scale 32768), with the margin; 0: the default */
    double gain;    /* at the end of the last run */
    double last_need; /* of the last span of the last run */
    int32_t channels; /* of the past held in `signal`; 0: none yet */
    int32_t rate;
    int32_t ramp_channels; /* the channel count `ramp` was made for; 0: none */
    /* The last frames of the unlimited signal before the run, then the run
     * itself, then what the interpolator reads after it. */
    float signal[(KAVO_MIX_LIMIT_BEFORE + KAVO_MIX_LIMIT_AFTER) * KAVO_MIX_LIMIT_MAX_CHANNELS +
                 KAVO_MIX_LIMIT_MAX_SAMPLES];
    double need[KAVO_MIX_LIMIT_MAX_SAMPLES / KAVO_MIX_LIMIT_SPAN + 2];
    double bound[KAVO_MIX_LIMIT_MAX_SAMPLES / KAVO_MIX_LIMIT_SPAN + 2];
    /* Scratch: the spans that are interpolated, the largest interpolated
     * value of each interval, where a whole span's gain ramp stands at each
     * of its samples (and that of a span cut short), and the run's output. */
    uint8_t hot[KAVO_MIX_LIMIT_MAX_SAMPLES / KAVO_MIX_LIMIT_SPAN + 2];
    float folded[KAVO_MIX_LIMIT_MAX_SAMPLES + KAVO_MIX_LIMIT_MAX_CHANNELS];
    float ramp[KAVO_MIX_LIMIT_MAX_SAMPLES];
    float short_ramp[KAVO_MIX_LIMIT_MAX_SAMPLES];
    int16_t pcm[KAVO_MIX_LIMIT_MAX_SAMPLES];
} kavo_mix_limit;

/* Sets the ceiling in dBTP. Taken from the next run. */
void kavo_mix_limit_set_ceiling(kavo_mix_limit *l, double ceiling_dbtp);
/* Forgets the past: gain 1.0, no history (after a seek or an open). */
void kavo_mix_limit_reset(kavo_mix_limit *l);
/* Where the next run's samples are to be written: the mix before any
 * limiting, `channels` interleaved, in sample units, up to
 * KAVO_MIX_LIMIT_MAX_SAMPLES of them. A run of another channel count or
 * rate than the one before starts without a past. NULL for a channel count
 * out of (0, KAVO_MIX_LIMIT_MAX_CHANNELS]. */
float *kavo_mix_limit_input(kavo_mix_limit *l, int channels, int rate);
/* Limits the `frames` frames written at kavo_mix_limit_input (with the
 * same channels and rate) into `out` (S16, any alignment); nothing when
 * frames * channels is out of (0, KAVO_MIX_LIMIT_MAX_SAMPLES] or the
 * channels or rate are not those of the input. */
void kavo_mix_limit_run(kavo_mix_limit *l, int64_t frames, int channels, int rate, uint8_t *out);

VELTO_END_DECLS

#endif
