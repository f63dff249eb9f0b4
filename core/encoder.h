/*
 * The encoder stage: the output end of a save. It owns one media context in
 * the encoder role that writes an output whose video stream copies the
 * source's (its packets are written unchanged) and whose audio stream is
 * AAC encoded from the PCM blocks sent to it.
 *
 * Each PCM block sent is paired with one attempt to fetch an encoded packet,
 * which is written at once. Closing an output that received audio first
 * writes what the encoder still holds (the queued samples, the last frame
 * padded with silence, and every buffered packet), then finishes the
 * container. An output that never received anything is released without a
 * trailer.
 */
#ifndef KAVO_ENCODER_H
#define KAVO_ENCODER_H

#include <stdint.h>

#include "velto/velto/export.h"
#include "velto/velto/velto.h"

VELTO_BEGIN_DECLS

typedef struct kavo_encoder {
    velto_context *ctx;   /* output context, encoder role; owned */
    velto_pkt *apkt;      /* scratch record for audio packets, media_type 1 */
    velto_pkt *vpkt;      /* scratch record for video packets, media_type 0 */
    int32_t height;
    int32_t width;
    char *path;           /* owned copy of the output name */
    int32_t audio_sent;   /* 1 once a PCM block reached the encoder */
    int32_t video_sent;   /* 1 once a picture reached the encoder */
} kavo_encoder;

/* A new zero-filled stage, or NULL. */
VELTO_API kavo_encoder *kavo_encoder_alloc(void);
/* Opens the output `path` with the video stream of `source` (an open
 * decoding context) and an AAC stream of 44100 Hz stereo: 0; -255 for a
 * NULL stage or path; -4095 when the stage is already open; the negative
 * result of the output open. */
VELTO_API int kavo_encoder_open(kavo_encoder *enc, velto_context *source, const char *path,
                                int width, int height);
/* Writes one source video packet: the result of velto_send_pkt; -255. */
VELTO_API int kavo_encoder_send_pkt(kavo_encoder *enc, velto_pkt *pkt);
/* Encodes one PCM block and writes the packet it yields: 0 written;
 * -11 no packet ready yet; the failing code otherwise; -255. */
VELTO_API int kavo_encoder_send_pcm(kavo_encoder *enc, velto_frame *frame);
/* The same for one picture (not used by the player). */
VELTO_API int kavo_encoder_send_yuv(kavo_encoder *enc, velto_frame *frame);
/* Writes the encoder's tail, finishes the output and releases the stage.
 * NULL is ignored. */
VELTO_API void kavo_encoder_close(kavo_encoder *enc);

VELTO_END_DECLS

#endif
