/*
 * Completing a copied video stream's parameters: a source whose analysis
 * decoded no picture (a WebM whose first key picture came late, a damaged
 * start) leaves its video's pixel format unknown, and some muxers cannot
 * describe such a stream (MP4 writes an empty VP9 configuration that no
 * reader accepts). The first packets of the stream are decoded until one
 * picture comes, and what it shows fills in what the parameters lack:
 * pixel format, profile, colour description, size, field order.
 *
 * Internal to the library.
 */
#ifndef VELTO_PAR_FILL_H
#define VELTO_PAR_FILL_H

#ifdef __cplusplus
extern "C" {
#endif

struct AVCodecParameters;
struct AVPacket;

/* Packets decoded at most before the filler gives up. */
#define VELTO_PAR_FILL_MAX_PACKETS 64

typedef struct velto_par_fill velto_par_fill;

/* 1 when a video stream's parameters lack its pixel format. */
int velto_par_fill_needed(const struct AVCodecParameters *par);
/* 1 when a muxer of the MP4 family cannot write such a stream readably
 * (VP8, VP9, AV1: their configuration boxes come from the pixel format). */
int velto_par_fill_required(const struct AVCodecParameters *par);
/* A filler for parameters `par` (copied; not kept), or NULL when out of
 * memory or when no decoder is at hand. */
velto_par_fill *velto_par_fill_alloc(const struct AVCodecParameters *par);
void velto_par_fill_free(velto_par_fill *fill);
/* Decodes one packet of the stream: 1 once a picture came, its values
 * then filled into `par` where it lacks them; 0 while none came; -1 once
 * the filler gave up (VELTO_PAR_FILL_MAX_PACKETS decoded, or the decoder
 * failed for good). */
int velto_par_fill_feed(velto_par_fill *fill, const struct AVPacket *pkt,
                        struct AVCodecParameters *par);

#ifdef __cplusplus
}
#endif

#endif
