/*
 * The audio mixer: turns up to 100 named sources into blocks of signed
 * 16-bit interleaved PCM. For every block it asks each due source for its
 * samples through one callback, sums the sources that are to be heard and
 * keeps the sum inside the 16-bit range with a running gain limiter.
 *
 * The mixer takes no lock: calls on one mixer, and its callback, must not
 * overlap.
 */
#ifndef KAVO_MIXER_H
#define KAVO_MIXER_H

#include <stdint.h>

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

#define KAVO_AMIXER_MAX_SOURCES 100
#define KAVO_AMIXER_MAX_SELECTED 100

/*
 * Supplies one block of a source: writes PCM of the mixer's format into
 * `buffer` (zeroed, `len` bytes) from its start and returns the bytes
 * written. `len` is a full block; less leaves silence for the rest and the
 * source is asked again next block; 0 ends the source. A negative result
 * makes that block silent; more than `len` counts as a full block.
 */
typedef int32_t (*kavo_mix_call)(void *user, const char *name, uint8_t *buffer, int32_t len);

typedef struct kavo_amixer_source {
    char *name;       /* owned copy; the key of the callback and of selection */
    double start;     /* mix time in seconds from which the source is pulled */
    double length;    /* longest pulled time in seconds; -1.0 = no limit */
    double position;  /* seconds pulled so far */
    uint8_t *buf;     /* owned block buffer, made at the source's first block */
    int32_t ended;    /* 1 once the callback returned 0 */
    int32_t buf_size; /* bytes allocated in buf */
} kavo_amixer_source;

typedef struct kavo_amixer {
    kavo_amixer_source sources[KAVO_AMIXER_MAX_SOURCES]; /* in order of registration */
    int32_t selected[KAVO_AMIXER_MAX_SELECTED]; /* source indices; -1 = unused */
    int32_t selected_count; /* 0: nothing selected, every source is heard */
    kavo_mix_call call;     /* set by the owner after alloc */
    int32_t channels;
    int32_t sample_rate;
    int32_t source_count;
    int32_t sample_fmt;     /* AVSampleFormat of the blocks; 1 (S16) after open */
    double clock;           /* seconds: start time of the next block */
    void *user;             /* first argument of every callback; set by the owner */
    int32_t opened;
} kavo_amixer;

/* A new mixer with every field zero and every selection entry -1; NULL when
 * memory is exhausted. */
VELTO_API kavo_amixer *kavo_amixer_alloc(void);
/* Sets the block format (S16) and restarts the mix clock at 0.0; sources and
 * selection stay. 0, or -255 for a NULL mixer. */
VELTO_API int kavo_amixer_open(kavo_amixer *mixer, int channels, int sample_rate);
/* Registers a source with a copy of `name`. 0; -255 for a NULL mixer or
 * name; -2 when 100 sources exist; AVERROR(ENOMEM) when the name cannot be
 * copied (nothing registered). */
VELTO_API int kavo_amixer_add_source(kavo_amixer *mixer, const char *name, double start,
                                     double length);
/* Mixes one block of `count` samples per channel into `out`. 0; -255 for a
 * NULL mixer or buffer, a mixer not opened, or a count or format that gives
 * no block. */
VELTO_API int kavo_amixer_get_mix_data(kavo_amixer *mixer, uint8_t *out, int count);
/* Appends every source bearing `name` to the selection. 0 when exactly one
 * did; -65535 when none or several did, or when the list has no room for all
 * of them (then nothing is appended). */
VELTO_API int kavo_amixer_select_source(kavo_amixer *mixer, const char *name);
/* Frees the mixer, its names and buffers; NULL is ignored. */
VELTO_API void kavo_amixer_close(kavo_amixer *mixer);

VELTO_END_DECLS

#endif
