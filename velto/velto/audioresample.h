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
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

struct AVFrame;
struct SwrContext;

/* Largest rate and channel count a context is built for: a hostile header
 * claiming more would make the conversion context take seconds and
 * gigabytes to build. */
#define VELTO_RESAMPLE_MAX_RATE 768000
#define VELTO_RESAMPLE_MAX_CHANNELS 64

typedef struct velto_resample_par {
    int32_t channels;
    int32_t sample_fmt;      /* AVSampleFormat code; AV_SAMPLE_FMT_NONE (-1) when
                              * not set */
    int32_t sample_rate;
    int32_t channel_layout;  /* mask of the default layout for `channels`, cut to
                              * 32 bits; informative only, the conversion context
                              * is built from `channels` */
} velto_resample_par;

struct velto_resample {
    velto_resample_par *out; /* parameters of the converted samples */
    velto_resample_par *in;  /* parameters the context was built for */
    struct SwrContext *swr;
};

/* New resampler, both parameter records with sample_fmt AV_SAMPLE_FMT_NONE;
 * NULL on exhausted memory. */
VELTO_API struct velto_resample *velto_resample_alloc(void);
/* Sets format, channels, rate and the default layout's mask; KAVO_E_ARG
 * (-255) for NULL. */
VELTO_API int velto_resample_set_fmtpar(velto_resample_par *par, int sample_fmt, int channels,
                                        int sample_rate);
/* (Re)builds the context from `out` and `in`: result of swr_init, FFmpeg's
 * code when the context cannot be made, KAVO_E_ARG (-255) when a record is
 * missing or a sample format is unset (an existing context then stays). A
 * rate outside 1..VELTO_RESAMPLE_MAX_RATE or a channel count outside
 * 1..VELTO_RESAMPLE_MAX_CHANNELS on either side is refused with
 * AVERROR(EINVAL) and leaves no context. */
VELTO_API int velto_resample_open(struct velto_resample *r);
/*
 * Converts `src` into the planes of `dst`, rebuilding the context first when
 * `src` differs from `in` in rate, format or channel count. Returns the
 * samples per channel written, a negative FFmpeg code, or the failure of the
 * rebuild; KAVO_E_ARG (-255) for NULL arguments or when there is no context;
 * AVERROR(EINVAL) for a `src` without rate, format or channels, or a frame
 * missing a plane the conversion needs.
 *
 * The call asks for up to `src` samples × out rate / src rate + 256 samples,
 * but never more than `dst` holds: the free room of the buffers that hold its
 * planes when they are reference-counted, otherwise its declared nb_samples
 * when that is set. Samples that do not fit stay buffered in the context for
 * the next call. Only the planes of `dst` are written.
 */
VELTO_API int velto_resample(struct velto_resample *r, struct AVFrame *src, struct AVFrame *dst);
/* Releases the parameters, the context and the record; NULL is ignored. */
VELTO_API void velto_resample_close(struct velto_resample *r);

VELTO_END_DECLS

#endif
