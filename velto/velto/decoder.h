/*
 * Decoder: decodes the chosen audio and video streams of an opened source
 * and normalises what comes out. Audio leaves resampled to signed 16-bit
 * interleaved samples, in blocks of up to VELTO_DECODER_BLOCK_SAMPLES,
 * with the channels and rate its caller sets (velto_decoder_set_audio_out;
 * stereo at 44100 Hz until then). Video leaves as decoded when it is a
 * YUV420P or NV12 picture of the size the stream opened with, otherwise
 * converted to YUV420P of that size.
 */
#ifndef VELTO_DECODER_H
#define VELTO_DECODER_H

#include <stdint.h>

#include "velto/velto/atomic.h"
#include "velto/velto/export.h"
#include "velto/velto/records.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

/* FFmpeg's pixel-format, sample-format and hardware-device enums, which C
 * cannot forward-declare. */
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVStream;
struct velto_format;
struct velto_resample;
struct velto_video_scale;

/* The decoder's output: the sample format is fixed; the channels and the
 * rate are those of a new decoder, which velto_decoder_set_audio_out
 * changes; a block holds up to BLOCK_SAMPLES samples per channel; a
 * picture that is not passed through is converted to PIX_FMT. */
#define VELTO_DECODER_CHANNELS 2
#define VELTO_DECODER_SAMPLE_FMT AV_SAMPLE_FMT_S16 /* 1 */
#define VELTO_DECODER_SAMPLE_RATE 44100
#define VELTO_DECODER_BLOCK_SAMPLES 20736
#define VELTO_DECODER_PIX_FMT AV_PIX_FMT_YUV420P  /* 0 */

typedef struct velto_decoder {
    int32_t hw;                          /* hardware-frames flag; always 0 */
    struct AVBufferRef *hw_device;       /* made by velto_hw_decoder_init */
    struct AVCodecContext *actx;         /* NULL without an audio stream */
    struct AVCodecContext *vctx;         /* NULL without a video stream */
    struct { int32_t num; int32_t den; } audio_time_base;
    struct { int32_t num; int32_t den; } video_time_base;
    struct AVFrame *vframe;              /* output picture (own YUV420P or a reference to the decoded one) */
    struct AVFrame *decoded;             /* target of avcodec_receive_frame */
    VELTO_ATOMIC64(double) last_pts;     /* seconds of the last frame handed out;
                                            atomic: a seek reads it */
    struct AVFrame *aframe;              /* resampled block: S16 interleaved at the output's
                                            channels and rate, room for
                                            VELTO_DECODER_BLOCK_SAMPLES samples */
    struct velto_video_scale *scale;     /* target = published video parameters */
    struct velto_resample *resample;     /* output = published audio parameters */
    int64_t audio_tail_pts;              /* audio stream counts where the next
                                            resampled sample starts */
    int32_t still;                       /* the video stream is one still picture */
    int32_t still_sent;                  /* its decoder has been drained since the
                                            last flush */
    int64_t still_pts;                   /* video stream counts: the still's start */
    int64_t still_duration;              /* and its length, 0 when unknown */
    int32_t max_width;                   /* the largest picture decoded (0: no bound); */
    int32_t max_height;                  /* taken from the format by velto_decoder_init */
    int32_t refused_width;               /* the size of a video stream refused for */
    int32_t refused_height;              /* being larger, else 0 */
} velto_decoder;

VELTO_API velto_decoder *velto_decoder_alloc(void);
VELTO_API int velto_decoder_init(velto_decoder *dec, struct velto_format *format, int reserved);
/*
 * Sets up the given streams (either may be NULL): 0; KAVO_E_ARG (-255) for
 * a NULL decoder; KAVO_E_FFMPEG (-1) when streams were given and none of
 * them is usable.
 *
 * A stream is usable when its decoder is found and opens and its converter
 * can be made for what the decoder announces: a known pixel format and
 * sides up to VELTO_VIDEO_SCALE_MAX_SIDE, a rate up to
 * VELTO_RESAMPLE_MAX_RATE and up to VELTO_RESAMPLE_MAX_CHANNELS channels.
 * An unusable stream is logged and dropped (its context is NULL), so a
 * file with usable audio and damaged video opens audio-only, and one with
 * usable video and damaged audio opens video-only: the player plays what
 * it can rather than refusing the whole file.
 */
VELTO_API int velto_decoder_create(velto_decoder *dec, int reserved1, struct AVStream *audio_stream,
                                   struct AVStream *video_stream, int reserved2);
/* A still picture (a video stream of one attached picture, the cover of
 * an audio file) is decoded at once: its decoder runs one thread and is
 * drained right after each packet, so the picture comes out of the next
 * velto_decoder_recive_frame; a packet sent again (after a seek) is
 * decoded anew, and an end-of-stream packet is answered with 0. A picture
 * without times gets the stream's start and duration. */
VELTO_API int velto_decoder_send_pkt(velto_decoder *dec, velto_pkt *pkt);
/* media_type 0 video, 1 audio. Audio: fills out's sample count, channels,
 * format and rate, the samples stay in dec->aframe. Video: the picture
 * stays in dec->vframe. */
VELTO_API int velto_decoder_recive_frame(velto_decoder *dec, struct AVFrame *out, int media_type);
VELTO_API void velto_decoder_close(velto_decoder *dec);
/* Internal: switches the resampled audio to `channels` at `sample_rate`
 * (still signed 16-bit), for a player that asks for other than stereo at
 * 44100 Hz; call after velto_decoder_create, before any packet is sent. 0
 * (also without audio); KAVO_E_ARG (-255) for a NULL decoder or bad values;
 * the resampler's negative code when it cannot be rebuilt. */
int velto_decoder_set_audio_out(velto_decoder *dec, int channels, int sample_rate);

/* Hardware helpers; nothing in the library calls them. */
VELTO_API enum AVPixelFormat velto_find_fmt_by_hw_type(enum AVHWDeviceType type);
VELTO_API enum AVPixelFormat velto_get_hw_format(struct AVCodecContext *ctx,
                                                 const enum AVPixelFormat *pix_fmts);
VELTO_API int velto_hw_decoder_init(velto_decoder *dec, enum AVHWDeviceType type);

VELTO_END_DECLS

#endif
