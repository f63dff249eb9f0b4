/*
 * Key change: shifts the pitch of a mix source by semitones (-12 to 12,
 * fractional allowed) and keeps its duration, with SoundTouch.
 *
 * Two records. kavo_mix_key is one stream processor: 16-bit interleaved
 * PCM in, the same rate and channels out, its own delay taken out, so that
 * output sample i is the keyed input sample i and a flushed stream gives
 * exactly as many samples as went in. kavo_mix_keyed reads a source at a
 * position through a processor: it asks the source for its content in
 * fixed chunks on a grid of the source's own positions (whatever span the
 * caller asks for), reads ahead as far as the processor's delay needs, and
 * starts again from a point before the span after a jump, so that the same
 * position read the same way gives the same samples in playback and save.
 * At 0 semitones it reads the source straight through: the very samples,
 * no delay.
 *
 * Threads. A processor is used by one thread at a time; one that shifts
 * the key stretches on a worker thread of its own, which takes the input
 * in the order it was put (the output is the same as on one thread), so
 * that its caller goes on while it works: a keyed reader feeds its
 * processors a few chunks ahead of what a read needs and waits only for
 * the output it needs. A keyed reader is read on the mixing thread;
 * kavo_mix_keyed_set may be called from any thread at any time: the
 * change is taken up after the content read ahead, with a crossfade of
 * KAVO_MIX_KEY_CROSSFADE samples from the old key to the new.
 */
#ifndef KAVO_MIX_KEY_H
#define KAVO_MIX_KEY_H

#include <stdint.h>

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

#define KAVO_MIX_KEY_MAX_SEMITONES 12.0
/* Samples per channel of each chunk fed to a processor. */
#define KAVO_MIX_KEY_CHUNK 1024
/* Samples of content a keyed reader processes before the position it was
 * asked for after a jump, so that the processor has settled there. */
#define KAVO_MIX_KEY_PREROLL 8192
/* Samples over which a change of key crossfades from the old to the new. */
#define KAVO_MIX_KEY_CROSSFADE 1024

typedef struct kavo_mix_key kavo_mix_key;
typedef struct kavo_mix_keyed kavo_mix_keyed;

/* Whether `semitones` is a key this module takes: finite, within +-12. */
int kavo_mix_key_valid(double semitones);

/* A processor for `channels` (1..8) at `rate` (1..768000) shifting by
 * `semitones`: 0 with it in *out; KAVO_E_ARG (-255) for values out of
 * range; AVERROR(ENOMEM); AVERROR(EAGAIN) when its worker thread cannot
 * start. 0 semitones copies its input (no worker). Measures its own delay
 * once here (about 3 s of test signal through a private copy). */
int kavo_mix_key_open(kavo_mix_key **out, int rate, int channels, double semitones);
/* Starts a new stream: everything held is dropped. */
void kavo_mix_key_reset(kavo_mix_key *k);
/* Feeds `frames` samples per channel; returns at once (the worker
 * stretches them). */
void kavo_mix_key_put(kavo_mix_key *k, const int16_t *in, int32_t frames);
/* Ends the stream: what the processor holds becomes available. */
void kavo_mix_key_flush(kavo_mix_key *k);
/* Writes up to `room` output samples per channel: the frames written,
 * waiting for the worker until `room` are ready or it has stretched all
 * that was put. Output sample i is input sample i keyed; never more than
 * was put in. */
int32_t kavo_mix_key_take(kavo_mix_key *k, int16_t *out, int32_t room);
/* Input samples the processor may hold before their output is available:
 * a reader that wants output up to position p feeds input up to p plus
 * this. 0 at 0 semitones. */
int32_t kavo_mix_key_latency(const kavo_mix_key *k);
/* The delay measured at open, in samples (what the processor takes out). */
int32_t kavo_mix_key_delay(const kavo_mix_key *k);
double kavo_mix_key_semitones(const kavo_mix_key *k);
void kavo_mix_key_close(kavo_mix_key *k);

/* What a keyed reader reads from: the source's content from `position`
 * (its own samples, from 0), `frames` samples per channel into `out`
 * (zeroed): `frames` while the content goes on (silence where it has
 * none), fewer where it ends, 0 once it has ended; KAVO_MIX_CANNOT_SEEK
 * when it refuses the position (the span stays silent). */
typedef int32_t (*kavo_mix_key_source)(void *user, int64_t position, int16_t *out,
                                       int32_t frames);

/* A keyed reader at 0 semitones; NULL when memory is exhausted. */
kavo_mix_keyed *kavo_mix_keyed_alloc(void);
/* Asks for a key: 0, or KAVO_E_ARG (-255) when kavo_mix_key_valid says no
 * (the key stays). Any thread. */
int kavo_mix_keyed_set(kavo_mix_keyed *s, double semitones);
double kavo_mix_keyed_asked(const kavo_mix_keyed *s);
/* Whether reads go through a processor: a key other than 0 is asked, or
 * the change back to 0 has not finished. When not, a reader may read the
 * source itself. Mixing thread. */
int kavo_mix_keyed_active(const kavo_mix_keyed *s);
/* Writes the keyed content from `position` on, `frames` samples per
 * channel of `channels` at `rate`, into `out`, reading `src`: the frames
 * written, fewer where the content ends, 0 after it;
 * KAVO_MIX_CANNOT_SEEK when the source refused (the span is silent). A
 * position other than where the last read ended is a jump. Mixing thread. */
int32_t kavo_mix_keyed_read(kavo_mix_keyed *s, int64_t position, int16_t *out, int32_t frames,
                            int rate, int channels, kavo_mix_key_source src, void *user);
/* The position up to which a read of `frames` from `position` may read
 * its source. It takes up the key asked now, and the next read works to
 * that key (not to one asked in between), so that a caller who makes sure
 * of the content up to here before the read never has the read find less.
 * Mixing thread. */
int64_t kavo_mix_keyed_reads_to(kavo_mix_keyed *s, int64_t position, int32_t frames);
/* Whether everything the source gave up to its end has been read out
 * (always true while reads go straight through). Mixing thread. */
int kavo_mix_keyed_drained(const kavo_mix_keyed *s);
/* Where a read from `position` after a jump starts reading its source
 * (`position` itself while reads go straight through). Mixing thread. */
int64_t kavo_mix_keyed_jump_start(const kavo_mix_keyed *s, int64_t position);
/* Forgets the position: the next read starts afresh (a seek). Mixing thread. */
void kavo_mix_keyed_restart(kavo_mix_keyed *s);
void kavo_mix_keyed_close(kavo_mix_keyed *s);

VELTO_END_DECLS

#endif
