/*
 * velto: the media wrapper over FFmpeg, and the one header a C user of
 * the wrapper includes.
 *
 * It brings in the named results (results.h), the packet and frame
 * records (records.h), the log (log.h) and the process-wide Android data
 * (android_data.h), and declares the media context through which sources
 * are read and outputs written.
 */
#ifndef VELTO_VELTO_H
#define VELTO_VELTO_H

#include <stdint.h>

#include "velto/velto/android_data.h"
#include "velto/velto/atomic.h"
#include "velto/velto/export.h"
#include "velto/velto/log.h"
#include "velto/velto/records.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

struct velto_internal;
struct velto_context_waiter;

/* ---- Media context ------------------------------------------------------ */

#define VELTO_CONTEXT_MAGIC 1242098

typedef struct velto_context {
    struct velto_internal *internal;
    velto_audio_par *audio_par;
    int32_t reserved;
    int32_t magic;
    VELTO_ATOMIC(int32_t) busy;    /* 1 while velto_open or velto_get_pkt runs; atomic */
    VELTO_ATOMIC(int32_t) closing; /* set by velto_close; aborts an open and reads; atomic */
    int32_t io_timeout_ms; /* silence bound of a network source, set before the open */
    int32_t video_copy;    /* 1: the video stream is kept for copying, not decoded */
    int32_t open_timeout_ms; /* bound on an output's open, set before the open */
    VELTO_ATOMIC(int32_t) *abort_flag; /* output: not owned, may be NULL; non-zero
                              makes its I/O give up; set before the open */
    struct velto_context_waiter *waiter; /* owned: lets a close wait for an open running
                                            on another thread */
    int32_t max_width;     /* largest picture decoded, set before the open; */
    int32_t max_height;    /* 0 = FFmpeg's own bound */
    char *protocols; /* owned, NULL: the role's default; set before the open (access.h) */
    char *formats;   /* owned, NULL: every container; a source's, set before the open */
    int32_t audio_track; /* a source's audio stream to play, -1 (the default) the best */
} velto_context;

VELTO_API velto_context *velto_create_context(void);
/* Releases nothing and answers KAVO_E_FFMPEG (-1): velto_close releases a
 * context. */
VELTO_API int velto_del_context(void);
/* Opens a source for reading. A source whose audio or video stream cannot be
 * decoded opens with the other stream alone (velto_get_video_par then reports
 * 0, 0, AV_PIX_FMT_NONE (-1)); KAVO_E_FFMPEG (-1) when no stream is usable. A
 * network source that sends nothing for the context's silence bound fails
 * with KAVO_E_FFMPEG (-1). */
VELTO_API int velto_open(velto_context *ctx, const char *url, int reserved, int no_url_ok);
VELTO_API int velto_open_with_par(velto_context *ctx, const char *url, int reserved, int role,
                                  int height, int width, int ignored1, int video_bit_rate,
                                  int sample_rate, int channels, int ignored2, int extra);
/* Opens an output for writing: AAC audio from the encoder and a copy of the
 * video stream that `src` (an open source) chose, whose packets are then
 * written unchanged; no video encoder is opened (a picture sent to it is
 * refused). The output keeps the source's order: video is stream 0 when the
 * source's video stream comes before its audio stream, else audio is. 0;
 * KAVO_E_ARG (-255); KAVO_E_UNSUPPORTED (-65535) in the decoder role; the
 * encoder's failure; KAVO_E_FFMPEG (-1) when the output cannot be made or
 * opened. */
VELTO_API int velto_open_with_vcodec(velto_context *ctx, velto_context *src, const char *url,
                                     int reserved, int role, int height, int width,
                                     int ignored1, int video_bit_rate, int sample_rate,
                                     int channels, int ignored2, int extra);
/* Closes and releases the context. It may run on another thread while
 * velto_open or a packet read runs on the context (once that call has begun):
 * it aborts the call, waits for it to return (the call then fails with
 * KAVO_E_FFMPEG (-1)) and releases everything after. */
VELTO_API int velto_close(velto_context *ctx);
/* Bounds how long a network source may send nothing before an open, read or
 * seek on it fails, and how long a write to an output may make no progress
 * (milliseconds; 0 = no bound; 10000 by default). Takes effect at the next
 * open: 0; KAVO_E_ARG (-255) for a bad context or a negative value. */
VELTO_API int velto_set_io_timeout(velto_context *ctx, int ms);
/* Before the open: the protocols the source or output may open and, for a
 * source, the containers it may be (comma-separated FFmpeg names; NULL
 * restores the default: VELTO_SOURCE_PROTOCOLS or VELTO_OUTPUT_PROTOCOLS of
 * velto/velto/access.h, and every container). What the lists refuse fails
 * the open with the refusal named. 0; KAVO_E_ARG (-255) for a bad context
 * or a list that is not one (velto_access_list_ok); KAVO_E_STATE (-4095)
 * once opened; VELTO_E_NO_MEMORY (-2). */
VELTO_API int velto_set_access(velto_context *ctx, const char *protocols, const char *formats);
/* Before the open: the audio stream (its index in the container) that the
 * source plays, in place of FFmpeg's best choice; -1 restores that. A
 * source without an audio stream of that index fails its open
 * (AVERROR_STREAM_NOT_FOUND, "Stream not found"). 0; KAVO_E_ARG (-255) for
 * a bad context or an index below -1; KAVO_E_STATE (-4095) once opened. */
VELTO_API int velto_set_audio_track(velto_context *ctx, int index);

/* One audio stream of a source, as velto_list_audio_tracks finds it. */
typedef struct velto_audio_track {
    int32_t index;       /* its index among the container's streams */
    int32_t channels;
    int32_t sample_rate; /* Hz */
    int32_t chosen;      /* 1 for the stream the source would play */
    char codec[32];      /* FFmpeg's codec name ("aac"), "" when unknown */
    char language[16];   /* its "language" tag ("eng"), "" when none */
} velto_audio_track;
/* Opens `url` as the unopened context `ctx` would (its lists, silence bound
 * and audio track), reads its audio streams into `out` (at most `max`) and
 * closes it again; no decoder is made. The number of audio streams (more
 * than `max` when they did not fit), or a negative code: KAVO_E_ARG
 * (-255) for a bad context, URL or `max`, KAVO_E_STATE (-4095) for an
 * opened context, else the open's failure in FFmpeg's code (its reason in
 * `why`, `size` bytes, when not NULL). */
VELTO_API int velto_list_audio_tracks(velto_context *ctx, const char *url, velto_audio_track *out,
                                      int max, char *why, int size);
/* For a reader that copies the video packets and decodes only the sound (a
 * save): with `copy` non-zero, the next velto_open opens no video decoder at
 * all; the chosen video stream stays for an output that copies it
 * (velto_open_with_vcodec) and velto_get_video_par still reports its width
 * and height (pixel format AV_PIX_FMT_YUV420P, 0). Video packets are then
 * read as before, while velto_send_pkt of a video packet and velto_get_frame
 * of a video frame answer KAVO_E_UNSUPPORTED (-65535). 0; KAVO_E_ARG (-255)
 * for a bad context; KAVO_E_STATE (-4095) once the context is opened. */
VELTO_API int velto_set_video_copy(velto_context *ctx, int copy);
/* Bounds the pictures decoded: a video stream larger than `max_width` x
 * `max_height` gets no decoder (its decoder_refused_* fields tell its
 * size), and FFmpeg allocates no picture of more pixels, also while it
 * probes the source. 0, 0 lifts the bound. 0; KAVO_E_ARG (-255) for a bad
 * context or a negative size; KAVO_E_STATE (-4095) once opened. */
VELTO_API int velto_set_picture_limit(velto_context *ctx, int max_width, int max_height);
/* Bounds the whole open of an output's I/O (connecting, handshakes) in
 * milliseconds; 0 = no bound; 15000 by default. Takes effect at the next
 * open: 0; KAVO_E_ARG (-255) for a bad context or a negative value. */
VELTO_API int velto_set_open_timeout(velto_context *ctx, int ms);
VELTO_API int velto_get_metadata(velto_context *ctx, const char *key, char **value_out);
VELTO_API int velto_set_audio_par(velto_context *ctx, int channels, int sample_rate, int sample_fmt);
VELTO_API int velto_set_video_par(velto_context *ctx, int a, int b, int c);
VELTO_API int velto_get_audio_par(velto_context *ctx, int *channels_out, int *sample_rate_out,
                                  int *sample_fmt_out);
VELTO_API int velto_get_video_par(velto_context *ctx, int *width_out, int *height_out,
                                  int *pix_fmt_out);
/* 1 when the source's video stream is one still picture (see velto_frame in
 * records.h), 0 when it is moving video or there is none; KAVO_E_ARG (-255)
 * for a bad context. */
VELTO_API int velto_video_is_still(velto_context *ctx);
/* How the source's video is meant to be shown, as FFmpeg's tools show it:
 * *rotation_out the clockwise turn that makes it upright (0, 90, 180 or
 * 270 degrees, from the stream's display matrix; other angles count as 0),
 * and its sample aspect ratio (1:1 when the source tells none). 0;
 * KAVO_E_ARG (-255) for a bad context or a NULL output; KAVO_E_NO_ENTRY
 * (-3) without video (the outputs untouched). */
VELTO_API int velto_get_video_display(velto_context *ctx, int *rotation_out, int *sar_num_out,
                                      int *sar_den_out);
/* Seeks an opened source to the key picture at or before `seconds` (the first
 * one for a target before it), so that everything from the target on can be
 * decoded: avformat_seek_file's result, >= 0 on success; KAVO_E_ARG (-255)
 * for a bad context, no open source or a NaN target; KAVO_E_FFMPEG (-1) in
 * encoder role. */
VELTO_API int velto_seek(velto_context *ctx, double seconds);
/* The media's length in seconds, as FFmpeg reports it: the container's
 * duration when it knows one, else the longest of the chosen streams,
 * counted from the media's start (velto_get_start_time). -1.0 when nothing
 * is known or no source is open. 0; KAVO_E_ARG (-255) for a bad context or
 * a NULL out. */
VELTO_API int velto_get_duration(velto_context *ctx, double *seconds_out);
/* The source's time, in seconds, at which the media starts: the earliest
 * start of its chosen audio and video streams (as ffprobe's start_time), the
 * container's start when neither knows one, else 0.0 (also before an
 * open). Position 0 of a player is this time of the source. 0; KAVO_E_ARG
 * (-255) for a bad context or a NULL out. */
VELTO_API int velto_get_start_time(velto_context *ctx, double *seconds_out);
/* Not implemented: KAVO_E_UNSUPPORTED (-65535). */
VELTO_API int velto_set_video_codec(velto_context *ctx, int codec);

/* Reading a source: the next packet of its audio or video stream, with
 * `pts` and `duration` in seconds. Times that leave their stream's run (a
 * damaged timestamp far past the media's end, or one that jumps away and
 * back) come repaired from their neighbours, and a still picture's packet
 * gets its stream's start and the rest of the media as duration; a real
 * discontinuity is kept. The thresholds are those of
 * velto/velto/pkt_times.h. */
VELTO_API int velto_get_pkt(velto_context *ctx, velto_pkt *pkt);
VELTO_API int velto_send_pkt(velto_context *ctx, velto_pkt *pkt);
VELTO_API int velto_get_frame(velto_context *ctx, velto_frame *frame);
VELTO_API int velto_send_frame(velto_context *ctx, velto_frame *frame);
VELTO_API int velto_get_frame_raw(velto_context *ctx, void *buffer, int length);
VELTO_API int velto_get_pkt_raw(velto_context *ctx, void *buffer, int length);

/* Internal: makes a blocking open or read on the context, running or to
 * come, give up with a failure, like the start of a close; safe from any
 * thread at any moment. The context is then only closed. */
void velto_abort(velto_context *ctx);
/* Internal, for the decoder stage: makes the video decoder skip (`skip`
 * non-zero) or decode again the pictures that no other picture references,
 * for the packets sent from now on. 0; KAVO_E_ARG (-255) without a video
 * decoder. Call on the thread that sends the packets. */
int velto_skip_unreferenced_pictures(velto_context *ctx, int skip);

/* ---- Output support (used by core/encoder) ------------------------------ */

/* Before an output open: a flag that is not owned and is read atomically;
 * once non-zero, the output's blocking I/O gives up (within about 100 ms)
 * and every later write fails at once with AVERROR_EXIT. May be NULL. */
void velto_set_abort_flag(velto_context *ctx, VELTO_ATOMIC(int32_t) *flag);
/* Encoder role: finishes the output (see velto_format_finish_output): 0, or
 * the first failure of its header, trailer or close; KAVO_E_ARG (-255) for a
 * bad context or one without an output; KAVO_E_STATE (-4095) when already
 * finished. After it velto_close only releases the context. */
int velto_finish_output(velto_context *ctx);
/* Encoder role: closes the output's I/O without a trailer and, with
 * `remove_file`, deletes a local output file that the open created (see
 * velto_format_discard_output). 0 when there is no output. */
int velto_discard_output(velto_context *ctx, int remove_file);
/* Encoder role: the first failure of the output's open or writes, as
 * FFmpeg's code (0 when none). */
int velto_output_error(velto_context *ctx);
/* A short text for a person about `code`, a failure of the context's
 * output: the bound or abort that caused it, else the code's meaning. */
void velto_describe_error(velto_context *ctx, int code, char *text, int size);

VELTO_END_DECLS

#endif
