/*
 * The decoder stage: opens the player's source through a media context and
 * runs one worker thread that reads packets, decodes them and fills bounded
 * queues. Consumers take copies of the queued entries and never wait on the
 * decoder itself.
 *
 *   mode 0 (playback): decoded audio into pcm_queue, decoded video into
 *                      yuv_queue;
 *   mode 1 (save):     decoded audio into pcm_queue, video packets as read
 *                      into pkt_queue.
 *
 * At the end of the input the worker drains both decoders, so every picture
 * and every sample of the source is delivered. A successful seek empties the
 * frame queues, and nothing decoded from packets read before the seek is
 * queued after it: the worker flushes its decoders on its own thread before
 * it sends the first packet read after the seek.
 */
#ifndef KAVO_DECODER_H
#define KAVO_DECODER_H

#include <pthread.h>
#include <stdint.h>

#include "velto/velto/export.h"
#include "velto/velto/velto.h"

VELTO_BEGIN_DECLS

struct kavo_data;

typedef struct kavo_decoder {
    velto_context *context;       /* owned; opened by kavo_decoder_open */
    struct kavo_data *pcm_queue;  /* decoded audio */
    struct kavo_data *yuv_queue;  /* decoded video (mode 0) */
    struct kavo_data *pkt_queue;  /* video packets (mode 1); NULL until the
                                     first video packet is read */
    velto_pkt *pkt;               /* the worker's packet record */
    velto_frame *audio_frame;     /* the worker's audio frame, media_type 1 */
    velto_frame *video_frame;     /* the worker's video frame, media_type 0 */
    int32_t mode;                 /* 0 playback, 1 save */
    int32_t status;               /* 0 end of input, -1 decoding failed; atomic */
    int32_t running;              /* 1 while the worker runs; atomic */
    pthread_t *thread;            /* the worker; NULL until it is started */
    pthread_mutex_t *lock;        /* packet reads, the worker's queue writes, seeks */
    int32_t seek_serial;          /* counts successful seeks; under lock */
} kavo_decoder;

/* A new stage with its media context created; NULL when out of memory. */
VELTO_API kavo_decoder *kavo_decoder_alloc(void);
/* 0; -255 for a NULL stage. Call before kavo_decoder_open. */
VELTO_API int kavo_decoder_set_mode(kavo_decoder *decoder, int mode);
/* Opens the source and starts the worker: 0; the negative result of
 * velto_open; -255 for a NULL stage, context or source; -4095 when the
 * stage is already open; AVERROR(ENOMEM) when a record cannot be made;
 * -1 when the thread cannot be started. */
VELTO_API int kavo_decoder_open(kavo_decoder *decoder, const char *source);
/* Copy the oldest queued entry into the caller's record: 0 delivered;
 * -2 none ready yet; -5 the worker has ended and the queue is drained;
 * -255 NULL stage or record. kavo_decoder_get_pcm answers -1 instead of -2
 * after an audio decoding error; kavo_decoder_get_pkt answers -255 while no
 * video packet has been read yet. */
VELTO_API int kavo_decoder_get_pcm(kavo_decoder *decoder, velto_frame *frame);
VELTO_API int kavo_decoder_get_yuv(kavo_decoder *decoder, velto_frame *frame);
VELTO_API int kavo_decoder_get_pkt(kavo_decoder *decoder, velto_pkt *packet);
/* Seeks the source to `t` seconds: the result of velto_seek; -255. A
 * successful seek empties the PCM and YUV queues. */
VELTO_API int kavo_decoder_seek(kavo_decoder *decoder, double t);
/* The media context's answers; -255 for a NULL stage, context or pointer. */
VELTO_API int kavo_decoder_get_duration(kavo_decoder *decoder, double *seconds);
/* kavo_decoder_set_audio_par before the open sets the channel count and rate
 * that the decoded audio is converted to (signed 16-bit whatever the format
 * asked); without it the audio comes as stereo at 44100 Hz. */
VELTO_API int kavo_decoder_set_audio_par(kavo_decoder *decoder, int channels, int sample_rate,
                                         int sample_fmt);
VELTO_API int kavo_decoder_get_audio_par(kavo_decoder *decoder, int *channels,
                                         int *sample_rate, int *sample_fmt);
VELTO_API int kavo_decoder_set_video_par(kavo_decoder *decoder, int a, int b, int c);
VELTO_API int kavo_decoder_get_video_par(kavo_decoder *decoder, int *width, int *height,
                                         int *pix_fmt);
/* Stops and joins the worker, then releases the stage and all it owns.
 * NULL is ignored. */
VELTO_API void kavo_decoder_close(kavo_decoder *decoder);

VELTO_END_DECLS

#endif
