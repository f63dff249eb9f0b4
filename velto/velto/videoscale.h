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

VELTO_BEGIN_DECLS

struct AVFrame;
struct SwsContext;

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

VELTO_API struct velto_video_scale *velto_video_scale_alloc(void);
VELTO_API int velto_video_scale_set_picpar(velto_pic_par *par, int pix_fmt, int height, int width);
VELTO_API int velto_video_scale_open(struct velto_video_scale *s);
VELTO_API int velto_video_scale(struct velto_video_scale *s, struct AVFrame *src, struct AVFrame *dst);
VELTO_API void velto_video_scale_close(struct velto_video_scale *s);

VELTO_END_DECLS

#endif
