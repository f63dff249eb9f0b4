/*
 * The audio mixer: turns up to 100 named sources into blocks of signed
 * 16-bit interleaved PCM. For every block it asks each due source for its
 * samples through one callback, sums the sources that are to be heard and
 * keeps the sum inside the 16-bit range with a running gain limiter.
 *
 * Time is counted in samples per channel from the open: a source with
 * start s is heard from sample llround(s * rate) and, with a length, up to
 * (not including) sample llround((s + length) * rate), whatever the block
 * size. Each source has a gain and fades, and the mix a master volume; a
 * change is ramped across the next block so that it makes no click.
 *
 * The chain. Every block goes through the same steps in one order, in
 * playback and in a save alike, so that both give the same samples:
 *  1. read: each due source's samples for the block (a callback source
 *     through `call`, a source on the timeline through its own record, the
 *     media's own audio through the owner's feed);
 *  2. key change, on the sources that have one, done on the source's own
 *     samples before any gain (inside its read: the mixer receives them
 *     shifted);
 *  3. per-source gain: host gain x trim x fades x ducking envelope (the
 *     envelope lowers the ducked sources while the key sources are loud:
 *     kavo_amixer_set_ducking);
 *  4. sum of the sources to be heard (those at whole gains, or at gains
 *     that are short binary fractions, as exact integers; the others in
 *     doubles, or in floats for the look-ahead limiter);
 *  5. master volume x master trim;
 *  6. limiter: the running one (the default), or the look-ahead true-peak
 *     one (kavo_amixer_set_limiter);
 *  7. meters, of what each source contributed and of the block handed out.
 *
 * Threads. The mixer owns one lock, the table lock, which guards the
 * source table (the slots of `sources` as they are added, and
 * `source_count`) and the selection (`selected`, `selected_count`); it is
 * held only while those are read or written, never across a callback. So
 * kavo_amixer_add_source and kavo_amixer_select_source may be called from
 * any thread at any time, also while a block is being mixed and from
 * inside the callback, which is called without the lock. A block takes the
 * sources and the selection as they are when it begins: what is added or
 * selected during a block takes part from the next block, never from the
 * middle of one. The gain, fade and volume setters take no lock and may be
 * called from any thread at any time. Blocks (kavo_amixer_get_mix_data)
 * must not overlap each other, kavo_amixer_open must not overlap a block,
 * and kavo_amixer_close must overlap no other call. The fields of a source
 * that a block updates (`position`, `ended`, `buf`) and the clock are
 * written by the mixing thread alone.
 */
#ifndef KAVO_MIXER_H
#define KAVO_MIXER_H

#include <stdint.h>

#include "core/mix_timeline.h"
#include "core/kavo_types.h"
#include "velto/velto/atomic.h"
#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

struct kavo_mix_timeline;

#define KAVO_AMIXER_MAX_SOURCES 100
#define KAVO_AMIXER_MAX_SELECTED 100
#define KAVO_AMIXER_MAX_CHANNELS 1024
#define KAVO_AMIXER_MAX_GAIN 65536.0

/*
 * Supplies the next samples of a source: writes PCM of the mixer's format
 * into `buffer` (zeroed, `len` bytes) from its start and returns the bytes
 * written. `len` is what the source plays in this block: a whole block, or
 * less in the block where the source starts (the samples from its start
 * sample on; the mixer places them there) and in the block where it ends
 * (up to its end sample). Returning less than `len` leaves silence for the
 * rest and the source is asked again next block; 0 ends the source. A
 * negative result makes that block silent; more than `len` counts as `len`.
 * The type, kavo_mix_call, is declared with the host's other callbacks in
 * core/kavo_types.h.
 */

/* The record layouts below are fixed: hosts built against them write `call`
 * and `user` directly. What the mixer keeps besides (buffer sizes, samples
 * pulled, gains, fades, the media's own source, the lock) is private state
 * that the mixer allocates with the record. */
typedef struct kavo_amixer_source {
    char *name;       /* owned copy; the key of the callback and of selection */
    double start;     /* mix time in seconds from which the source is pulled */
    double length;    /* seconds it plays from its first sample; -1.0 = until it ends */
    double position;  /* seconds pulled so far */
    uint8_t *buf;     /* owned block buffer, made at the source's first block */
    int32_t ended;    /* 1 once the callback returned 0 */
} kavo_amixer_source;

typedef struct kavo_amixer {
    /* The host's sources in order of registration; a slot is filled under
     * the table lock. The media's own source has a slot of its own beside
     * them (kavo_amixer_add_media_source), so it takes none of these. */
    kavo_amixer_source sources[KAVO_AMIXER_MAX_SOURCES];
    int32_t selected[KAVO_AMIXER_MAX_SELECTED]; /* source indices (KAVO_AMIXER_MEDIA_SLOT:
                                                   the media); -1 = unused; table lock */
    int32_t selected_count; /* 0: nothing selected, every source is heard; table lock */
    kavo_mix_call call;     /* set by the owner after alloc */
    int32_t channels;
    int32_t sample_rate;
    VELTO_ATOMIC(int32_t) source_count; /* table lock; published by a release store, for
                                           the setters; atomic */
    int32_t sample_fmt;     /* AVSampleFormat of the blocks; 1 (S16) after open */
    double clock;           /* seconds: start time of the next block */
    void *user;             /* first argument of every callback; set by the owner */
    int32_t opened;
} kavo_amixer;

/* The selection's index of the media's own source. */
#define KAVO_AMIXER_MEDIA_SLOT KAVO_AMIXER_MAX_SOURCES

/* A new mixer with every field zero and every selection entry -1, gains and
 * volume 1.0 and no fades; NULL when memory is exhausted. */
VELTO_API kavo_amixer *kavo_amixer_alloc(void);
/* Sets the block format (S16) and restarts the mix clock at 0.0; sources and
 * selection stay. Must not overlap a block. 0, or KAVO_E_ARG (-255) for a NULL mixer. */
VELTO_API int kavo_amixer_open(kavo_amixer *mixer, int channels, int sample_rate);
/* Registers a source with a copy of `name`: heard from `start` seconds of
 * mix time for `length` seconds (-1.0: until its callback returns 0; any
 * other length of 0 or less: never). Its length counts from the first sample it plays, so a
 * source added after its start has passed is heard from the next block for
 * its whole length; one added while a block is mixed takes part from the
 * next block. Gain 1.0, no fades. 0; KAVO_E_ARG (-255) for a NULL mixer or name;
 * -2 when 100 sources exist; AVERROR(ENOMEM) when the name cannot be copied
 * (nothing registered). Any thread, any time, also from the callback;
 * takes the table lock. */
VELTO_API int kavo_amixer_add_source(kavo_amixer *mixer, const char *name, double start,
                                     double length);
/* Registers a source on the media's timeline (core/mix_timeline.h): heard
 * in the window from `start` for `length` seconds of mix time (-1.0: until
 * its content ends) with, at every mix time t in it, its content at
 * t - start, also after a seek (kavo_amixer_seek). It is read through its
 * own record, never through `call`. The mixer owns `source` from here on,
 * also when it refuses it. Codes as for kavo_amixer_add_source, and
 * KAVO_E_ARG (-255) for a NULL source. */
VELTO_API int kavo_amixer_add_timeline_source(kavo_amixer *mixer, const char *name, double start,
                                              double length, struct kavo_mix_timeline *source);
/* Moves the mix clock to `seconds` of media time (negative: 0), where the
 * next block starts; sources on the timeline are read there (a file
 * source's decoder is sent there now: kavo_amixer_timeline_ready tells when
 * it has got there), and those that had ended may play again. Other
 * sources read on. Not during a
 * block (the mixing thread calls it, e.g. when it handles a seek). 0;
 * KAVO_E_ARG (-255) for a NULL or unopened mixer or a non-finite time. */
VELTO_API int kavo_amixer_seek(kavo_amixer *mixer, double seconds);
/* A seek to `seconds` is on its way to the mixing thread (its
 * kavo_amixer_seek follows): the decoders of the file sources on the
 * timeline go there now, so that their first samples are decoded sooner.
 * Nothing a block reads changes. Any thread, while the mixer is open.
 * Codes as kavo_amixer_seek. */
VELTO_API int kavo_amixer_seek_ahead(kavo_amixer *mixer, double seconds);
/* 1 when every source on the timeline finds the samples of its part of the
 * next block (`count` samples per channel) decoded, else 0, after waiting
 * up to `wait_ms` in all (0: not at all); a file source's decoder not yet
 * on its way there is sent there. The mixing thread, between blocks. */
VELTO_API int kavo_amixer_timeline_ready(kavo_amixer *mixer, int count, int wait_ms);
/* Registers the media's own audio under `name` in the slot kept for it,
 * beside the host's 100: due from 0 with no end. Selection, gains and
 * fades find it by its name as any other source. 0; KAVO_E_ARG (-255) for
 * a NULL mixer or name; KAVO_E_STATE (-4095) when it is registered already;
 * AVERROR(ENOMEM) when the name cannot be copied. Same thread rules as
 * kavo_amixer_add_source. */
VELTO_API int kavo_amixer_add_media_source(kavo_amixer *mixer, const char *name);
/* The media's own source, or NULL before it is registered. Its fields are
 * the mixing thread's (see above). */
VELTO_API kavo_amixer_source *kavo_amixer_media_source(kavo_amixer *mixer);
/* Mixes one block of `count` samples per channel into `out`: each source
 * scaled by its gain and fades, summed, scaled by the volume and kept in
 * range by a running limiter. With every gain and the volume at 1.0 and no
 * fade the block is the plain limited sum. The sources and selection are
 * those registered when the block begins, read under the table lock; the
 * callback is called without it. 0; KAVO_E_ARG (-255) for a NULL mixer or buffer, a
 * mixer not opened, or a count or format that gives no block (also more
 * than KAVO_AMIXER_MAX_CHANNELS channels). */
VELTO_API int kavo_amixer_get_mix_data(kavo_amixer *mixer, uint8_t *out, int count);
/* Appends every source bearing `name` to the selection, heard from the
 * next block on. 0 when exactly one did; KAVO_E_UNSUPPORTED (-65535) when none or several did,
 * or when the list has no room for all of them (then nothing is appended).
 * Any thread, any time, also from the callback; takes the table lock. */
VELTO_API int kavo_amixer_select_source(kavo_amixer *mixer, const char *name);
/* Sets the gain of every source registered so far under `name`, a factor
 * on its samples (1.0 leaves them as they are; gains above
 * KAVO_AMIXER_MAX_GAIN act as that). It takes effect at the next block,
 * ramped linearly from the old gain to the new across that block (frame j
 * of a block of n frames gets old + (new - old) * (j + 1) / n), or at once
 * for a source that has not played yet. 0; KAVO_E_UNSUPPORTED (-65535) when no source
 * bears the name; KAVO_E_ARG (-255) for a NULL mixer or name, or a gain that is
 * negative or not finite. Any thread, any time; takes no lock. */
VELTO_API int kavo_amixer_set_gain(kavo_amixer *mixer, const char *name, double gain);
/* Sets the fades of every source registered so far under `name`: the gain
 * rises linearly from 0 at the source's first sample to 1 after
 * `fade_in_s` seconds, and falls linearly to 0 at its last sample over the
 * last `fade_out_s` seconds before its end (start + length). A source
 * without a length has no end, so its fade-out does not apply. With the
 * lengths in whole samples, Fi = llround(fade_in_s * rate) and likewise Fo,
 * sample k (from 0) of a source of N samples is scaled by
 * min(1, k / Fi) * min(1, (N - 1 - k) / Fo); a fade of 0 is none. The fades multiply the gain. A change takes effect at the next
 * block, blended from the old curve to the new across that block, or at
 * once for a source that has not played yet. Codes and thread rules as for
 * kavo_amixer_set_gain, also for either length negative or not finite. */
VELTO_API int kavo_amixer_set_fade(kavo_amixer *mixer, const char *name, double fade_in_s,
                                   double fade_out_s);
/* The shape of every fade of the sources bearing `name`: linear (the
 * default), or equal power, where each linear ramp x becomes
 * sin(x * pi / 2), so that a source fading out and one fading in over the
 * same span cross without a dip. Taken up at the next block. 0;
 * KAVO_E_UNSUPPORTED (-65535) when no source bears the name; KAVO_E_ARG
 * (-255) for a NULL mixer or name or an unknown curve. Any thread. */
#define KAVO_AMIXER_FADE_LINEAR KAVO_FADE_LINEAR
#define KAVO_AMIXER_FADE_EQUAL_POWER KAVO_FADE_EQUAL_POWER
VELTO_API int kavo_amixer_set_fade_curve(kavo_amixer *mixer, const char *name, int curve);
/* Sets the master volume, a factor on the summed block before the limiter
 * (above 1.0 the limiter keeps the result in range; above
 * KAVO_AMIXER_MAX_GAIN it acts as that). Ramped across the next block, or
 * at once before the first block after an open; 1.0 leaves the mix as it
 * is. 0; KAVO_E_ARG (-255) for a NULL mixer or a volume that is negative or not finite.
 * Any thread, any time; takes no lock. */
VELTO_API int kavo_amixer_set_volume(kavo_amixer *mixer, double volume);
/* Sets the part of every source registered so far under `name` in
 * ducking: KAVO_DUCK_NONE (the default), KAVO_DUCK_KEY (its level lowers
 * the ducked sources) or KAVO_DUCK_DUCKED. Taken at the next block. 0;
 * KAVO_E_UNSUPPORTED (-65535) when no source bears the name; KAVO_E_ARG
 * (-255) for a NULL mixer or name or an unknown role. Any thread, any
 * time; takes no lock. */
VELTO_API int kavo_amixer_set_duck_role(kavo_amixer *mixer, const char *name, int role);
/* Sets how the ducked sources follow the keys (core/mix_duck.h): while
 * the peak of the keys' sum (each key at its gain) is at or above the
 * threshold, and 10 ms after, the ducked sources' gain moves linearly in
 * dB to the depth over the attack time, and back to 0 dB over the release
 * time after; computed per span of 32 frames of mix time, the same in
 * playback and save, carried from block to block and started afresh by a
 * seek or an open. It multiplies their gain, trim and fades. Taken at the
 * next block; the envelope goes on from where it is. 0; KAVO_E_ARG (-255)
 * for a NULL mixer or options, or options out of range (threshold -120
 * to 0 dB, depth -96 to 0 dB, attack and release 0 to 10000 ms,
 * look-ahead 0 to 20 ms). Any thread, any time; takes no lock. */
VELTO_API int kavo_amixer_set_ducking(kavo_amixer *mixer, const kavo_duck_options *options);
/* The ducking envelope where the last block ended, in dB (0: not
 * ducked); 0 for a NULL mixer. Any thread. */
VELTO_API double kavo_amixer_get_duck_gain(const kavo_amixer *mixer);
/* The meter of the first source registered under `name`, or of the mixed
 * output for a NULL name (core/mix_meter.h): peak and RMS of the last
 * block, momentary and integrated loudness. A source is measured as it
 * contributes (at its gain at the end of each block, before the volume and
 * the limiter); its loudness from its meter's first read on. 0;
 * KAVO_E_UNSUPPORTED (-65535) when no source bears the name; KAVO_E_ARG
 * (-255) for a NULL mixer or record. Any thread, any time; takes no lock. */
VELTO_API int kavo_amixer_get_meter(kavo_amixer *mixer, const char *name, kavo_meter *out);
/* Chooses the limiter: KAVO_LIMITER_RUNNING (the default: a sample past
 * the 16-bit range is clipped and sets a gain that recovers by 1/32 of its
 * distance to 1.0 at every sample, afresh in each block), or
 * KAVO_LIMITER_TRUE_PEAK (core/mix_limit.h: a gain per span of samples,
 * come down before each peak, that keeps the true peak of the output
 * under `ceiling_dbtp`, carried from block to block and started afresh by
 * an open or a seek). Both are deterministic; the look-ahead one depends
 * on where blocks begin, which playback and save share. The ceiling (from
 * -60 to 0 dBTP) is that of the look-ahead limiter and is kept with the
 * running one. Taken at the next block. 0; KAVO_E_ARG (-255) for a NULL
 * mixer, an unknown mode or a ceiling out of range (nothing changes). Any
 * thread, any time; takes no lock. */
VELTO_API int kavo_amixer_set_limiter(kavo_amixer *mixer, int mode, double ceiling_dbtp);
/* Sets a trim, a constant factor beside the host's gain: of every source
 * registered so far under `name`, or, with `name` NULL, of the mix beside
 * the master volume. What a source (or the mix) is scaled by is gain x trim
 * (volume x trim), within KAVO_AMIXER_MAX_GAIN; 1.0 (the default) leaves
 * it exactly as the gain alone. It is meant for a gain that sets a level
 * once (a loudness normalisation), so that the host's own gain stays the
 * host's. A change is taken as a gain change is: ramped across the next
 * block, or at once for a source that has not played yet (for the mix:
 * before the first block after an open). 0; KAVO_E_UNSUPPORTED (-65535)
 * when no source bears the name; KAVO_E_ARG (-255) for a NULL mixer or a
 * gain that is negative or not finite. Any thread, any time; takes no lock. */
VELTO_API int kavo_amixer_set_trim(kavo_amixer *mixer, const char *name, double gain);
/* Frees the mixer, its names and buffers; NULL is ignored. No other call on
 * the mixer may overlap it or follow it. */
VELTO_API void kavo_amixer_close(kavo_amixer *mixer);

VELTO_END_DECLS

#endif
