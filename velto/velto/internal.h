/*
 * Internal dispatcher: the object behind each media context. Puts one
 * container and one codec object together and routes every operation by
 * role: in the decoder role packets come from the container and go into
 * the decoder, and frames come out of it; in the encoder role frames go
 * into the encoder, its packets come out, and the packets sent back (the
 * encoder's, or a source's video packets copied unchanged) go into the
 * container.
 */
#ifndef VELTO_INTERNAL_H
#define VELTO_INTERNAL_H

#include <stdint.h>

#include "velto/velto/atomic.h"
#include "velto/velto/export.h"
#include "velto/velto/records.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

struct velto_codec;
struct velto_format;
struct velto_pkt_times;

typedef struct velto_internal {
    struct velto_format *format; /* container; owned */
    struct velto_codec *codec;   /* decoder or encoder; owned */
    int32_t role;                /* 0 decoder, anything else encoder */
    VELTO_ATOMIC(int32_t) *abort_flag; /* not owned, may be NULL: non-zero
                                    aborts an open in progress and the input's I/O */
    int32_t io_timeout_ms;       /* silence bound handed to the container */
    int32_t video_copy;          /* decoder role: the video stream is kept for
                                    copying and gets no decoder */
    struct velto_pkt_times *times; /* decoder role: checks the times of the packets
                                    read; owned, NULL before the open */
    int32_t open_timeout_ms;     /* bound on an output's open, handed to the container */
    int32_t max_width;           /* decoder role: the largest picture decoded */
    int32_t max_height;          /* (0: no bound of its own), handed to the container */
    const char *protocols;       /* borrowed from the context: handed to the container */
    const char *formats;         /* borrowed from the context: handed to the container */
    int32_t audio_track;         /* the audio stream to choose, -1 the best: handed on */
} velto_internal;

VELTO_API velto_internal *velto_internal_alloc(void);
VELTO_API int velto_internal_close(velto_internal *internal);
VELTO_API int velto_internal_open(velto_internal *internal, const char *url, int reserved);
VELTO_API int velto_internal_opne_with_par(velto_internal *internal, const char *url, int reserved,
                                           int height, int width, int video_bit_rate, int channels,
                                           int sample_rate, int extra);
/* Like velto_internal_opne_with_par, but the output's video stream copies
 * the video stream chosen in `src` and no video encoder is opened (a picture sent
 * to it is refused). The
 * output keeps the source's order: its video is stream 0 when the source's
 * chosen video stream comes before its chosen audio stream. */
VELTO_API int velto_internal_opne_with_vcodec(velto_internal *internal, velto_internal *src,
                                              const char *url, int reserved, int height, int width,
                                              int video_bit_rate, int channels, int sample_rate,
                                              int extra);
VELTO_API int velto_internal_get_pkt(velto_internal *internal, velto_pkt *pkt);
VELTO_API int velto_internal_send_pkt(velto_internal *internal, velto_pkt *pkt);
VELTO_API int velto_internal_get_frame(velto_internal *internal, velto_frame *frame);
VELTO_API int velto_internal_send_frame(velto_internal *internal, velto_frame *frame);
/* Copies the FFmpeg packet's duration, pts and size into the record,
 * unchanged in unit. Returns `pkt`. */
VELTO_API velto_pkt *velto_copy_pkt_dsc(velto_pkt *pkt);
/* On success *value_out is a heap copy that the caller frees. */
VELTO_API int velto_internal_get_metatdata(velto_internal *internal, const char *key,
                                           char **value_out);
VELTO_API int velto_internal_set_audio_par(velto_internal *internal, int channels,
                                           int sample_rate, int sample_fmt);
VELTO_API int velto_internal_set_video_par(velto_internal *internal, int a, int b, int c);
VELTO_API int velto_internal_get_audio_par(velto_internal *internal, int *channels_out,
                                           int *sample_rate_out, int *sample_fmt_out);
VELTO_API int velto_internal_get_video_par(velto_internal *internal, int *width_out,
                                           int *height_out, int *pix_fmt_out);
VELTO_API int velto_internal_seek(velto_internal *internal, double seconds);
/* After a container seek to `seconds` that answered `r`: the packets that
 * the check of packet times read ahead belong to the old position and are
 * dropped when the seek succeeded; a failure met while reading ahead may
 * have been this seek's cut of a read, and is forgotten. Returns r. */
int velto_internal_seek_done(velto_internal *internal, double seconds, int r);

/* Makes the record on first use and stores the three values;
 * VELTO_E_NO_MEMORY (-2) when it cannot be made. */
int velto_store_audio_par(velto_audio_par **slot, int channels, int sample_rate, int sample_fmt);

/* Truncates toward zero; values beyond the 64-bit range saturate and NaN
 * gives the most negative value (FFmpeg's no-value marker). */
int64_t velto_trunc_int64(double v);

/* The window of a seek from `current` to `target` seconds, in
 * microseconds: just after the current position going forward, just
 * before it going backward, unbounded on the far side. */
void velto_internal_seek_window(double current, double target, int64_t *min_ts, int64_t *ts,
                                int64_t *max_ts);

/* ---- Stage support (used by core/decoder and core/encoder) -------------- */

/* Decoder role: makes both decoders drop every frame and packet they hold
 * (avcodec_flush_buffers) and the audio converter the samples it buffers, so
 * that nothing decoded before a seek comes out after it. Called on the thread
 * that decodes. 0; KAVO_E_ARG (-255) without a decoder; KAVO_E_STATE (-4095)
 * in encoder role. */
int velto_internal_flush_decoders(velto_internal *internal);
/* Encoder role: one step of finishing the encoder of `media_type` (1 audio, 0
 * video); see velto_encoder_flush. KAVO_E_ARG (-255) without an encoder;
 * KAVO_E_STATE (-4095) in decoder role. */
int velto_internal_flush_encoder(velto_internal *internal, int media_type);
/* Encoder role: hands the audio encoder one whole frame of the samples queued
 * in it; see velto_encoder_send_queued. KAVO_E_ARG (-255) without an encoder;
 * KAVO_E_STATE (-4095) in decoder role. */
int velto_internal_send_queued(velto_internal *internal);

VELTO_END_DECLS

#endif
