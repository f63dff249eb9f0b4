/*
 * The duration of an FFmpeg frame, in its time base. FFmpeg renamed the
 * field (pkt_duration until libavutil 57.30, duration from then on); the
 * wrapper's modules reach it only through these two helpers.
 * Internal to the library: nothing here is exported.
 */
#ifndef VELTO_FRAME_DURATION_H
#define VELTO_FRAME_DURATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#include <libavutil/frame.h>
#include <libavutil/version.h>
#ifdef __cplusplus
}
#endif

static inline int64_t velto_frame_duration(const AVFrame *f)
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return f->duration;
#else
    return f->pkt_duration;
#endif
}

static inline void velto_set_frame_duration(AVFrame *f, int64_t duration)
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    f->duration = duration;
#else
    f->pkt_duration = duration;
#endif
}

#endif
