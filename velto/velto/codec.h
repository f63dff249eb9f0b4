/*
 * Codec dispatch: the codec half of a media context. Holds a decoder or
 * an encoder, chosen by its role, routes packet and frame calls to it, and
 * in the decoder role packs decoded output into velto_frame records.
 */
#ifndef VELTO_CODEC_H
#define VELTO_CODEC_H

#include <stdint.h>

#include "velto/velto/decoder.h"
#include "velto/velto/encoder.h"
#include "velto/velto/export.h"
#include "velto/velto/records.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

struct AVStream;
struct velto_format;

/* Video parameters recorded by the dispatcher's setter; nothing reads them. */
typedef struct velto_video_par {
    int32_t a;
    int32_t b;
    int32_t c;
} velto_video_par;

typedef struct velto_codec {
    velto_decoder *decoder;              /* decoder role; owned */
    velto_encoder *encoder;              /* encoder role; owned */
    velto_audio_par *audio_par;          /* made (malloc) and written by the dispatcher; */
    velto_video_par *video_par;          /* both released by velto_codec_close */
    int32_t role;                        /* 0 decoder; anything else (-1 as made) encoder */
} velto_codec;

VELTO_API velto_codec *velto_codec_alloc(void);
VELTO_API int velto_codec_open(velto_codec *codec, struct velto_format *format);
VELTO_API int velto_codec_open_with_par(velto_codec *codec, int height, int width, int ignored1,
                                        int bit_rate, int sample_rate, int ignored2, int channels,
                                        int extra);
VELTO_API int velto_codec_send_pkt(velto_codec *codec, velto_pkt *pkt);
VELTO_API int velto_codec_get_pkt(velto_codec *codec, velto_pkt *pkt);
VELTO_API int velto_codec_send_frame(velto_codec *codec, velto_frame *frame);
VELTO_API int velto_codec_get_frame(velto_codec *codec, velto_frame *frame);
VELTO_API int velto_codec_close(velto_codec *codec);

/* Internal: like velto_codec_open, for the given streams (either may be
 * NULL) instead of the container's two chosen ones. */
int velto_codec_open_streams(velto_codec *codec, struct AVStream *audio, struct AVStream *video);
/* Internal, for the decoder stage: like velto_codec_get_frame for video,
 * but the record's FFmpeg frame takes a reference to the picture instead
 * of its planes being copied into `data` (which is released); every other
 * field, `size` included, is filled as velto_codec_get_frame fills it. */
int velto_codec_get_picture(velto_codec *codec, velto_frame *frame);
/* Internal: copies the planes of the picture that the record references
 * into its `data`, as velto_codec_get_frame lays them out, and drops the
 * reference. 0; KAVO_E_ARG (-255) without a referenced picture;
 * AVERROR(ENOMEM). */
int velto_frame_pack_picture(velto_frame *frame);

VELTO_END_DECLS

#endif
