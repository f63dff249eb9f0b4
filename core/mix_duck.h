/*
 * Ducking: the gain of the mix's ducked sources (music) while its key
 * sources (a voice, a dub) are loud, as an envelope over the frames of a
 * block, computed from the key sources' level.
 *
 * The key's level is the peak of the sum of the key sources (each at its
 * gain) over each span of KAVO_MIX_DUCK_SPAN frames of mix time, the
 * spans counted from the mix's start (or from the last reset), whatever
 * the blocks are. The key counts as above the threshold while a span's
 * peak is at or above it, and for 10 ms after (a hold, so that the gaps
 * of a low voice's waveform and of its syllables do not let the music
 * through). The envelope, in dB, moves at each span boundary by a fixed
 * step towards the depth while the key is above (reaching it `attack_ms`
 * after it started moving) and towards 0 dB otherwise (reaching it after
 * `release_ms`): linear in dB. Within a span the gain goes linearly from
 * its value at one boundary to the next. A span's gain is set from the
 * spans before it (one span, 0.73 ms at 44.1 kHz, after the key rises),
 * so that a block's envelope does not depend on where the block ends;
 * with a look-ahead the key's samples up to `lookahead_ms` ahead count as
 * well, as far as the block being mixed reaches (then the envelope does
 * depend on the blocks: playback and save mix the same ones from the
 * start).
 *
 * Deterministic: the same key samples give the same envelope, with the
 * state carried from block to block and cleared by a reset (a seek).
 */
#ifndef KAVO_MIX_DUCK_H
#define KAVO_MIX_DUCK_H

#include <stdint.h>

#include "core/kavo_types.h"
#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

enum {
    KAVO_MIX_DUCK_SPAN = 32 /* frames */
};
#define KAVO_MIX_DUCK_HOLD_MS 10.0
#define KAVO_MIX_DUCK_MAX_DEPTH_DB (-96.0)
#define KAVO_MIX_DUCK_MAX_TIME_MS 10000.0
#define KAVO_MIX_DUCK_MAX_LOOKAHEAD_MS 20.0

typedef struct kavo_mix_duck {
    /* The options in use, as set by kavo_mix_duck_set. */
    double threshold;   /* the key's peak, in sample units (full scale 32768) */
    double depth_db;    /* at most 0 */
    double attack_step; /* dB per span towards the depth */
    double release_step; /* dB per span towards 0 */
    double depth_gain;  /* 10^(depth_db / 20) */
    int32_t hold_spans;
    int32_t lookahead;  /* frames */
    /* The state, carried from block to block. */
    double at_db;   /* the envelope at the current span's start */
    double next_db; /* and at its end */
    double at_gain, next_gain;
    int32_t span_pos;  /* frames of the current span already passed */
    float span_peak;   /* the key's peak over them */
    int32_t hold_left; /* spans the key still counts as above */
} kavo_mix_duck;

/* Checks options: 1 when `o` is usable (threshold -120 to 0 dB, depth
 * KAVO_MIX_DUCK_MAX_DEPTH_DB to 0, attack and release 0 to
 * KAVO_MIX_DUCK_MAX_TIME_MS, look-ahead 0 to KAVO_MIX_DUCK_MAX_LOOKAHEAD_MS,
 * all finite), else 0. */
int kavo_mix_duck_valid(const kavo_duck_options *o);
/* The defaults: -30 dB, -12 dB, 10 ms, 300 ms, no look-ahead. */
kavo_duck_options kavo_mix_duck_defaults(void);
/* Takes options (valid ones) for a mix at `rate`; the state stays. */
void kavo_mix_duck_set(kavo_mix_duck *d, const kavo_duck_options *o, int rate);
/* Clears the state: 0 dB, no key heard, a span starting now. */
void kavo_mix_duck_reset(kavo_mix_duck *d);
/* Whether a block with no key changes nothing: the envelope rests at 0 dB
 * and the key is not held. */
int kavo_mix_duck_resting(const kavo_mix_duck *d);
/* The envelope over `frames` frames, from the key's peak over the
 * channels at each frame (`key`, in sample units), into `gain` (linear).
 * 1 when every frame got the same gain, else 0. */
int kavo_mix_duck_run(kavo_mix_duck *d, const float *key, int64_t frames, double *gain);
/* The envelope where the last run ended, in dB. */
double kavo_mix_duck_level_db(const kavo_mix_duck *d);

VELTO_END_DECLS

#endif
