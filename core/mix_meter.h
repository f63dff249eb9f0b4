/*
 * Meters of the mix: for each source slot of the mixer and for its output
 * (the master), the peak and RMS of the last block, the momentary loudness
 * (the last 400 ms) and the integrated loudness since the run began.
 *
 * Loudness is measured as ITU-R BS.1770 does it: each channel through the
 * K-weighting filter (core/mix_kweight.h: a high shelf of +4 dB above
 * about 1.5 kHz and a high-pass at 38 Hz), the mean squares of the
 * channels summed (with the surround weights for 5.1: LFE left out, the
 * rear pair at 1.41), and L = -0.691 + 10 log10(sum). The integrated loudness gates 400 ms blocks
 * taken every 100 ms: blocks at or below -70 LUFS are left out, and then
 * those more than 10 LU below the loudness of the rest. Time is counted in
 * slices of 10 ms (rate / 100 frames, rounded): the momentary window is the
 * last 40 whole slices, a gating block 40 slices ending every 10th.
 *
 * Figures are dBFS for peak and RMS (a full-scale sine: peak 0, RMS
 * -3.01) and LUFS for loudness; silence, and loudness before anything was
 * measured, read -HUGE_VAL (minus infinity).
 *
 * What is measured, and at what cost. The output is measured in full on
 * every block. A source is measured as it contributes: its samples as it
 * delivered them, times the gain it has at the end of the block (its
 * weight in the selection, its gain and fades), before the master volume
 * and the limiter. Its peak and RMS are measured on every block (one pass
 * of integer arithmetic over its samples). Its loudness needs its own
 * K-weighting filter, which costs several times what mixing the source
 * does, so a source's loudness is measured from the block after its meter
 * was first read (kavo_mix_meter_read) on: until then, and for the first
 * 400 ms after, its momentary and integrated loudness read what has been
 * measured (minus infinity before anything was).
 *
 * Runs: kavo_mix_meter_open (at the mixer's open) resets every meter, so
 * "integrated" counts from the run's start; a seek resets nothing, so it
 * counts everything heard since, and the momentary window is the last
 * 400 ms heard.
 *
 * Threads. The mixing thread calls open (not during a block), block and
 * output; kavo_mix_meter_read may be called from any thread at any time:
 * each meter's figures are published together, in the one of two copies
 * that readers are not told to read, under a sequence counter (every field
 * an atomic), so a reader never gets figures of two blocks and never waits
 * for the mixing thread.
 */
#ifndef KAVO_MIX_METER_H
#define KAVO_MIX_METER_H

#include <stdint.h>

#include "core/kavo_types.h"
#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

typedef struct kavo_mix_meter kavo_mix_meter;

/* The slot of the output's meter. */
#define KAVO_MIX_METER_MASTER (-1)

/* Meters for `slots` source slots and the output, all reading silence;
 * NULL when memory is exhausted or `slots` is negative. */
kavo_mix_meter *kavo_mix_meter_alloc(int slots);
/* Starts a run of blocks of `channels` interleaved channels at
 * `sample_rate`: every meter reads silence and counts from here. 0;
 * KAVO_E_ARG for a NULL meter or a rate or channel count below 1;
 * AVERROR(ENOMEM) when the filters cannot be made (nothing is measured
 * until an open succeeds). Mixing thread, not during a block. */
int kavo_mix_meter_open(kavo_mix_meter *m, int channels, int sample_rate);
/* Source `slot`'s part of the current block: `frames` frames of `heard`
 * (interleaved, the run's channel count, which `channels` must match),
 * contributing at `gain` (0: not heard). The rest of the block counts as
 * silence. Once per slot and block at most, before kavo_mix_meter_output.
 * Ignored for a slot out of range, a mismatched channel count or a meter
 * not opened. Mixing thread. */
void kavo_mix_meter_block(kavo_mix_meter *m, int slot, const int16_t *heard, double gain,
                          int frames, int channels);
/* The block the mix puts out, `frames` frames of 16-bit samples (aligned
 * or not): measured for the output, and it ends the block for every
 * source (one not given this block heard silence). Mixing thread. */
void kavo_mix_meter_output(kavo_mix_meter *m, const void *out, int frames, int channels);
/* The figures of `slot` (KAVO_MIX_METER_MASTER: the output) as of the
 * last block; reading a source's meter starts the measure of its loudness.
 * 0; KAVO_E_ARG for a NULL meter or record or a slot out of range. Any
 * thread, any time. */
int kavo_mix_meter_read(kavo_mix_meter *m, int slot, kavo_meter *out);
/* Frees the meters; NULL is ignored. No other call may overlap it. */
void kavo_mix_meter_free(kavo_mix_meter *m);

VELTO_END_DECLS

#endif
