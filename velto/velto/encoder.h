/*
 * Encoder: AAC audio when a rate and channels are given, and H.264 video
 * when a size is given and FFmpeg has an H.264 encoder.
 * Audio of any block size and format is resampled to the encoder's
 * format, queued in a FIFO and handed over in frames of exactly 1024
 * samples (the last one of an output may be shorter). The encoder counts
 * the audio's time itself in samples (time base 1/rate): the frames' own
 * pts are not used, the audio is taken as one continuous stream. Video is
 * timed in milliseconds.
 */
#ifndef VELTO_ENCODER_H
#define VELTO_ENCODER_H

#include <stdint.h>

#include "velto/velto/export.h"
#include "velto/velto/records.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct velto_resample;
struct velto_video_scale;

#define VELTO_ENCODER_FRAME_SAMPLES 1024

typedef struct velto_encoder {
    struct AVCodecContext *actx;         /* AAC; NULL when not requested or failed */
    struct AVCodecContext *vctx;         /* H.264; NULL when not requested or absent */
    struct AVFrame *vframe;              /* YUV420P picture for the video encoder */
    struct AVFrame *aframe;              /* resampled block, reused as the 1024-sample frame */
    struct velto_video_scale *scale;     /* to the video encoder's size and format */
    struct velto_resample *resample;     /* to the audio encoder's format */
    struct AVAudioFifo *fifo;            /* converted samples waiting for the encoder */
    double next_pts;                     /* seconds of audio accepted so far */
    int64_t next_sample;                 /* samples of audio accepted so far: the pts of
                                            the next audio frame, time base 1/rate */
} velto_encoder;

VELTO_API velto_encoder *velto_encoder_alloc(void);
VELTO_API int velto_encoder_open_with_par(velto_encoder *enc, int width, int height, int bit_rate,
                                          int sample_rate, int channels, int reserved);
/* Hands `frame` to the encoder of its media type (1 audio, 0 video). Audio
 * is converted to the encoder's format and queued, then one whole frame of
 * the queue goes to the encoder: avcodec_send_frame's result;
 * VELTO_E_QUEUED (-3) when fewer than a whole frame waits (not a failure);
 * AVERROR(EAGAIN) when the queue had no room for the block, which is then
 * not queued. A conversion that fails answers its code (KAVO_E_UNSUPPORTED
 * (-65535) when its converter cannot be rebuilt). KAVO_E_NO_ENTRY (-3)
 * without that encoder or for another media type; KAVO_E_ARG (-255) for
 * NULL. */
VELTO_API int velto_encoder_send_frame(velto_encoder *enc, velto_frame *frame);
/* Takes a packet of the encoder named by pkt->media_type (1 audio, 0
 * video) into pkt->avpkt, timed in that encoder's time base, which the
 * packet's time_base tells: 1/rate for audio, 1/1000 for video. */
VELTO_API int velto_encoder_recive_pkt(velto_encoder *enc, velto_pkt *pkt);
VELTO_API void velto_encoder_close(velto_encoder *enc);
/* Only reports missing encoders, then closes the record: always
 * KAVO_E_FFMPEG (-1). */
VELTO_API int velto_encoder_open(velto_encoder *enc, int reserved);

/* ---- End of an output (used by the encoder stage, core/encoder) ---------- */

/* One step of finishing the encoder of `media_type` (1 audio, 0 video). Audio
 * first takes what the resampler still holds, then hands over the samples
 * still queued in whole frames and the rest as one shorter last frame (so the
 * output's audio is as long as what was sent); then, for both, the end of the
 * stream. 0 when something was handed over: take the packets, then call
 * again; AVERROR(EAGAIN) when packets must be taken first; AVERROR_EOF once
 * the end of the stream was handed over; KAVO_E_NO_ENTRY (-3) without that
 * encoder; KAVO_E_ARG (-255). */
int velto_encoder_flush(velto_encoder *enc, int media_type);
/* Hands the audio encoder one whole frame of the queued samples, as
 * velto_encoder_send_frame does after queueing a block: the samples handed
 * over (1024); 0 when fewer than a whole frame is queued; AVERROR(EAGAIN)
 * when the encoder's packets must be taken first; KAVO_E_NO_ENTRY (-3)
 * without an audio encoder; KAVO_E_ARG (-255) for NULL. */
int velto_encoder_send_queued(velto_encoder *enc);

VELTO_END_DECLS

#endif
