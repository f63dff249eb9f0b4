/*
 * K-weighting, the filter of the loudness meters (ITU-R BS.1770): each
 * channel through a high shelf of +4 dB above about 1.5 kHz and a
 * high-pass at 38 Hz, two biquads designed for the rate by the bilinear
 * transform, and the squares of the weighted samples summed over the
 * channels with BS.1770's channel weights (1.0, but for 5.1, L R C LFE Ls
 * Rs, whose LFE does not count and whose rear pair counts 1.41 times).
 *
 * One filter follows one signal: its memory carries from call to call, so
 * the same samples give the same energy however they are cut into calls
 * (but for the rounding of floats). Stereo, the common case, is filtered
 * four frames at a time in floats; other layouts one sample at a time in
 * doubles.
 *
 * Internal to the meters (core/mix_meter.h); C++. A filter is used by one
 * thread at a time.
 */
#ifndef KAVO_MIX_KWEIGHT_H
#define KAVO_MIX_KWEIGHT_H

#include <stdint.h>

#ifdef __cplusplus

struct kavo_kweight;

/* A filter for `channels` interleaved channels at `rate`, its memory
 * clear; NULL when memory is exhausted or either is below 1. */
kavo_kweight *kavo_kweight_alloc(int channels, int rate);
/* Frees it; NULL is ignored. */
void kavo_kweight_free(kavo_kweight *k);
/* Filters `frames` frames of `x` on from where the last call ended: the
 * weighted sum over the channels of the squares of the K-weighted
 * samples, in sample units squared. */
double kavo_kweight_energy(kavo_kweight *k, const int16_t *x, int64_t frames);
/* Forgets the memory, as if the signal had been silent for long. */
void kavo_kweight_clear(kavo_kweight *k);

#endif /* __cplusplus */

#endif
