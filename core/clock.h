/*
 * The audio/video clock of one player. Audio is the master: the playback
 * loop sets the clock from the audio it hands out, and a video frame is due
 * once that clock has passed the frame's end by a fixed margin.
 */
#ifndef KAVO_CLOCK_H
#define KAVO_CLOCK_H

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

/* How far the audio clock must be past a video frame's end before the frame
 * is shown: one 1024-sample block at 22050 Hz, whatever the actual rate. */
#define KAVO_TIME_SYNC_SHOW_MARGIN (1024.0 / 22050.0)

/* The `kind` argument of the clock functions. */
#define KAVO_TIME_SYNC_VIDEO 0
#define KAVO_TIME_SYNC_AUDIO 1

typedef struct kavo_time_sync {
    double audio_clock; /* seconds: presentation time of the audio last handed out */
    double video_clock; /* seconds: recorded with each video decision, never read */
} kavo_time_sync;

/* A new clock with both times 0.0; NULL when memory is exhausted. */
VELTO_API kavo_time_sync *kavo_time_sync_alloc(void);
/* Kind 0 stores `time` as video_clock, kind 1 as audio_clock, other kinds
 * change nothing; `duration` is not used. Returns 0 (-255 for a NULL clock). */
VELTO_API int kavo_time_sync_update(kavo_time_sync *sync, double time, double duration, int kind);
/* 1 when a unit of `kind` with this pts and duration is due, else 0. Audio
 * is always due; video when audio_clock - margin > pts + duration. */
VELTO_API int kavo_time_sync_need_show(kavo_time_sync *sync, double pts, double duration, int kind);
/* Restarts both times at `time`; -255 for a NULL clock, else 0. */
VELTO_API int kavo_time_sync_master(kavo_time_sync *sync, double time);
/* Frees the clock; NULL is ignored. */
VELTO_API void kavo_time_sync_close(kavo_time_sync *sync);

VELTO_END_DECLS

#endif
