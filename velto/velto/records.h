/*
 * Records: the packet and frame records that every media module passes
 * around, with their create, unref and delete calls, and the audio
 * parameters a media context and its codec keep.
 */
#ifndef VELTO_RECORDS_H
#define VELTO_RECORDS_H

#include <stdint.h>

#include "velto/velto/export.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

struct AVPacket;
struct AVFrame;

/* One compressed packet. Owns `data` and `avpkt`. */
typedef struct velto_pkt {
    double duration;        /* seconds read from a container; from an encoder in its
                               time base: samples (1/rate) for audio, ms for video */
    double pts;             /* same unit as duration */
    int32_t media_type;     /* 0 video, 1 audio, -1 unset */
    uint8_t *data;          /* heap copy of the payload */
    int32_t size;           /* bytes in data */
    struct AVPacket *avpkt;
    int32_t reserved;
} velto_pkt;

/* One decoded, or to-be-encoded, frame of audio or video. Owns `data` and
 * `avframe`. */
/* A still picture: the video stream of an audio file with an attached
 * picture (an MP3's or M4A's cover) holds one picture, which lasts for
 * the whole media. It comes out of a reader like any picture, as one
 * YUV420P picture of its size, exactly once after the open (and once more
 * after each seek, which reads it again). Its `pts` is the stream's start
 * (0.0 when unknown) and its `duration` runs from there to the end of the
 * media (the container's duration; 0.0 when the length is unknown), so
 * pts + duration is where the media ends: a player keeps it on screen to
 * the end. Its packet carries the same times. velto_video_is_still tells
 * whether a source's video is such a picture. */

typedef struct velto_frame {
    double duration;        /* seconds */
    double pts;             /* seconds */
    int32_t media_type;     /* 0 video, 1 audio, -1 unset */
    uint8_t *data;          /* video planes one after another, or interleaved PCM */
    int32_t size;           /* bytes in data */
    int32_t nb_samples;     /* audio: samples per channel */
    int32_t format;         /* AVSampleFormat or AVPixelFormat code */
    int32_t channels;
    int32_t width;
    int32_t height;
    int32_t linesize[8];
    struct AVFrame *avframe;
    int32_t reserved;
} velto_frame;

VELTO_API velto_pkt *velto_create_pkt(void);
VELTO_API int velto_pkt_unref(velto_pkt *pkt);
VELTO_API int velto_del_pkt(velto_pkt *pkt);
VELTO_API velto_frame *velto_create_frame(void);
VELTO_API int velto_frame_unref(velto_frame *frame);
VELTO_API int velto_del_frame(velto_frame *frame);

/* Audio parameters set on a media context (velto_set_audio_par) or on its
 * codec (velto_internal_set_audio_par); made and filled by
 * velto_store_audio_par. */
typedef struct velto_audio_par {
    int32_t channels;
    int32_t sample_fmt;
    int32_t sample_rate;
} velto_audio_par;

VELTO_END_DECLS

#endif
