/*
 * Video scaler: converts pictures between pixel formats and sizes,
 * rebuilding its context by itself when a picture of another format or
 * size arrives.
 *
 * The record and its conversion function share one name; in C and C++ the
 * record is always spelled `struct velto_video_scale`.
 */
#ifndef VELTO_VIDEOSCALE_H
#define VELTO_VIDEOSCALE_H

#include <stdint.h>

#include "velto/velto/export.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

struct AVFrame;
struct SwsContext;

/* Largest picture side a context is built for. */
#define VELTO_VIDEO_SCALE_MAX_SIDE 16384

typedef struct velto_pic_par {
    int32_t width;
    int32_t height;
    int32_t pix_fmt;         /* AVPixelFormat code */
} velto_pic_par;

struct velto_video_scale {
    velto_pic_par *dst;      /* target description */
    velto_pic_par *src;      /* pictures the context was built for */
    struct SwsContext *sws;
    int32_t hw;              /* 1: source pictures live on a hardware device */
};

/* New scaler with zero descriptions; NULL ("no MEM" logged) on exhausted
 * memory. */
VELTO_API struct velto_video_scale *velto_video_scale_alloc(void);
/* Note the order: pixel format, height, width. KAVO_E_ARG (-255) for NULL. */
VELTO_API int velto_video_scale_set_picpar(velto_pic_par *par, int pix_fmt, int height, int width);
/* Builds the context from `src` to `dst` (nearest-neighbour): 0,
 * KAVO_E_ARG (-255) for a missing record, KAVO_E_FFMPEG (-1) when FFmpeg
 * cannot build it or when either description has an unknown pixel format or a
 * side outside 1..VELTO_VIDEO_SCALE_MAX_SIDE (libswscale would abort the
 * process on an unknown format). A context already present is not released:
 * callers that reopen free it (and clear `sws`) first. */
VELTO_API int velto_video_scale_open(struct velto_video_scale *s);
/*
 * Converts `src` into the buffers of `dst`, rebuilding the context first when
 * `src` differs from the `src` description. Chroma lines of the target are
 * written half as long as its luma lines where that half still holds a chroma
 * line of the target width and fits the stride the buffer has; the line sizes
 * of `dst` are updated accordingly.
 * Returns 0; KAVO_E_ARG (-255) for NULL arguments or when there is no context;
 * AVERROR(EINVAL) for a source without size or format, or a target declared
 * smaller than, or in another format than, the `dst` description; the failure
 * of a rebuild; KAVO_E_FFMPEG (-1) when the conversion fails; FFmpeg's code
 * when a hardware picture cannot be moved to memory.
 */
VELTO_API int velto_video_scale(struct velto_video_scale *s, struct AVFrame *src, struct AVFrame *dst);
/* Releases the descriptions, the context and the record; NULL is ignored. */
VELTO_API void velto_video_scale_close(struct velto_video_scale *s);

VELTO_END_DECLS

#endif
