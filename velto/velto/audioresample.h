/*
 * Audio resampler: converts blocks of audio between sample formats,
 * channel counts and rates, rebuilding its conversion context by itself
 * when the input parameters change.
 *
 * The record and its conversion function share one name; in C and C++ the
 * record is always spelled `struct velto_resample`.
 */
#ifndef VELTO_AUDIORESAMPLE_H
#define VELTO_AUDIORESAMPLE_H

#include <stdint.h>

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

struct AVFrame;
struct SwrContext;

typedef struct velto_resample_par {
    int32_t channels;
    int32_t sample_fmt;      /* AVSampleFormat code; -1 = not set */
    int32_t sample_rate;
    int32_t channel_layout;  /* mask of the default layout for `channels` */
} velto_resample_par;

struct velto_resample {
    velto_resample_par *out; /* parameters of the converted samples */
    velto_resample_par *in;  /* parameters the context was built for */
    struct SwrContext *swr;
};

VELTO_API struct velto_resample *velto_resample_alloc(void);
VELTO_API int velto_resample_set_fmtpar(velto_resample_par *par, int sample_fmt, int channels,
                                        int sample_rate);
VELTO_API int velto_resample_open(struct velto_resample *r);
/* Returns the samples per channel written into `dst`, or a negative code. */
VELTO_API int velto_resample(struct velto_resample *r, struct AVFrame *src, struct AVFrame *dst);
VELTO_API void velto_resample_close(struct velto_resample *r);

VELTO_END_DECLS

#endif
