/*
 * The decoder stage: opens the player's source through a media context and
 * runs one worker thread that reads packets, decodes them and fills bounded
 * queues. Consumers take the queued entries (pictures as copies of their
 * planes, or for the player by reference) and never wait on the decoder
 * itself.
 *
 *   mode 0 (playback): decoded audio into pcm_queue, decoded video into
 *                      yuv_queue;
 *   mode 1 (save):     decoded audio into pcm_queue, video packets as read
 *                      into pkt_queue.
 *
 * The worker owns the media context from the open to the close: it opens
 * the source, reads, decodes and seeks, and it lives until the close. At
 * the end of the input, or after a read failure, it drains both decoders,
 * so every picture and every sample read is delivered, then sleeps until a
 * seek or the close. The get functions tell the real end (-5) from a
 * failure (-1); kavo_decoder_get_error tells why.
 *
 * A seek is a request that the worker carries out between packets, while
 * it waits for room, or after the end; a read that blocks is cut short for
 * it (and made again should the seek fail). A successful seek empties the
 * queues, and nothing
 * decoded from packets read before it is queued after it. By default a
 * seek is exact: the first picture is the one on screen at the target and
 * the sound starts at the target.
 *
 * The worker waits only for room, for a seek and for the close, on a
 * signal that the queues' readers, seeks and the close notify. The
 * pictures it keeps queued are bounded by memory as well as by the queue's
 * fifty entries (kavo_decoder_set_picture_memory). A reader that waits
 * for what the stage queues attaches a signal of its own
 * (kavo_decoder_set_progress), which the worker notifies after it has
 * queued an entry, reached the end of the input or failed.
 */
#ifndef KAVO_DECODER_H
#define KAVO_DECODER_H

#include <pthread.h>
#include <stdint.h>

#include "velto/velto/atomic.h"
#include "velto/velto/export.h"
#include "velto/velto/velto.h"

VELTO_BEGIN_DECLS

struct kavo_data;
struct kavo_decoder_sync;
struct kavo_signal;

typedef struct kavo_decoder {
    velto_context *context;       /* owned; opened and then used by the worker alone */
    struct kavo_data *pcm_queue;  /* decoded audio */
    struct kavo_data *yuv_queue;  /* decoded video (mode 0) */
    VELTO_ATOMIC(struct kavo_data *) pkt_queue; /* video packets (mode 1); NULL until
                                                   the first video packet is read; atomic */
    velto_pkt *pkt;               /* the worker's packet record */
    velto_frame *audio_frame;     /* the worker's audio frame, media_type 1 */
    velto_frame *video_frame;     /* the worker's video frame, media_type 0 */
    VELTO_ATOMIC(int32_t) mode;   /* 0 playback, 1 save; atomic */
    VELTO_ATOMIC(int32_t) status; /* 0 none, -1 the sound failed to decode or a read
                                     failed (until the next seek); atomic */
    VELTO_ATOMIC(int32_t) running; /* 1 from the open to the close while the worker
                                      lives; atomic */
    pthread_t *thread;            /* the worker; NULL until it is started */
    pthread_mutex_t *lock;        /* not used any more (NULL): the state shared with
                                     the worker is guarded by the lock of `sync` */
    VELTO_ATOMIC(int32_t) seek_serial; /* seeks carried out; atomic */
    int64_t picture_memory;       /* bytes of queued pictures that hold the worker
                                     back; 0 for the default */
    VELTO_ATOMIC(int32_t) seek_waiting; /* seek calls waiting for their answer; atomic */
    int32_t duration_result;      /* what velto_get_duration answered at the open */
    double duration;              /* and the duration it found, in seconds */
    struct kavo_decoder_sync *sync; /* owned: the requests, answers and failure that
                                       the worker shares with the callers, and the
                                       signal they wait on */
    double start_time;            /* the media's start found at the open
                                     (velto_get_start_time), source seconds */
} kavo_decoder;

/* The largest picture decoded when the host sets no other bound. */
#define KAVO_DECODER_MAX_PICTURE 8192
/* Bytes of queued pictures held when no bound is set. */
#define KAVO_DECODER_PICTURE_MEMORY (32 * 1024 * 1024)
/* Pictures queued whatever the bound. */
#define KAVO_DECODER_MIN_PICTURES 3
/* Bound on a whole open when none is set, in milliseconds. */
#define KAVO_DECODER_OPEN_TIMEOUT_MS 15000

/* A new stage with its media context created; NULL when out of memory. */
VELTO_API kavo_decoder *kavo_decoder_alloc(void);
/* 0; KAVO_E_ARG (-255) for a NULL stage. Call before kavo_decoder_open. */
VELTO_API int kavo_decoder_set_mode(kavo_decoder *decoder, int mode);
/* Bounds the memory of the decoded pictures that the stage keeps queued:
 * the worker waits for room once they take `bytes`, though it always
 * queues at least KAVO_DECODER_MIN_PICTURES. While a source with sound has
 * none queued, the pictures may take up to four times the bound, so that
 * a player waiting for sound that lies behind them in the file goes on;
 * never more.
 * 0 restores the default,
 * KAVO_DECODER_PICTURE_MEMORY. 0; KAVO_E_ARG (-255) for a NULL stage or a negative
 * size; KAVO_E_STATE (-4095) once the stage is open. Call before kavo_decoder_open. */
VELTO_API int kavo_decoder_set_picture_memory(kavo_decoder *decoder, int64_t bytes);
/* Bounds the pictures decoded (default KAVO_DECODER_MAX_PICTURE square): a
 * source whose video is larger fails to open, with -1 and the reason
 * (kavo_decoder_get_error: AVERROR(ERANGE), "pictures of WxH exceed the
 * limit of WxH"); a larger cover picture is left out; a picture that grows
 * beyond the bound in mid-stream is dropped as damaged. FFmpeg allocates
 * no picture of more pixels, also while it probes the source. 0, 0 lifts
 * the bound. 0; KAVO_E_ARG (-255) for a NULL stage or a negative size;
 * KAVO_E_STATE (-4095) once the stage is open. */
VELTO_API int kavo_decoder_set_picture_limit(kavo_decoder *decoder, int max_width,
                                             int max_height);
/* Bounds how long a network source may send nothing before the open fails
 * or a read fails (milliseconds; 0 = no bound; 10000 by default): 0; KAVO_E_ARG (-255)
 * for a NULL stage or a negative value; KAVO_E_STATE (-4095) once the stage is open. */
VELTO_API int kavo_decoder_set_io_timeout(kavo_decoder *decoder, int ms);
/* Bounds the whole open, however the source sends (milliseconds; 0 = no
 * bound; KAVO_DECODER_OPEN_TIMEOUT_MS by default): an open that takes
 * longer fails with -1, and kavo_decoder_get_error names the bound. 0;
 * KAVO_E_ARG (-255) for a NULL stage or a negative value; KAVO_E_STATE (-4095) once the stage is open. */
VELTO_API int kavo_decoder_set_open_timeout(kavo_decoder *decoder, int ms);
/* Before the open: the protocols the source may open and the containers it
 * may be (velto_set_access; NULL: the defaults). 0; KAVO_E_ARG (-255) for a
 * NULL stage or a malformed list; KAVO_E_STATE (-4095) once the stage is
 * open. */
VELTO_API int kavo_decoder_set_access(kavo_decoder *decoder, const char *protocols,
                                      const char *formats);
/* Before the open: the source's audio stream to decode, by its index, in
 * place of the best one (velto_set_audio_track; -1: the best). 0;
 * KAVO_E_ARG (-255) for a NULL stage or an index below -1; KAVO_E_STATE
 * (-4095) once the stage is open. */
VELTO_API int kavo_decoder_set_audio_track(kavo_decoder *decoder, int index);
/* Opens the source on the worker and waits for it, within the open bound:
 * 0 when the source is open and the worker reads; the negative result of
 * velto_open; -1 when the bound passed or the stage was aborted; KAVO_E_ARG (-255) for
 * a NULL stage, context or source; KAVO_E_STATE (-4095) when the stage is already open;
 * AVERROR(ENOMEM) when a record cannot be made; -1 when the thread cannot
 * be started. After a failure the get calls answer KAVO_E_END (-5) and seeks -4095. */
VELTO_API int kavo_decoder_open(kavo_decoder *decoder, const char *source);
/* Copy the oldest queued entry into the caller's record: 0 delivered;
 * KAVO_E_AGAIN (-2) none ready yet (also while a seek call waits for its answer, so that
 * what comes from a new position is only seen once the seek has returned);
 * KAVO_E_END (-5) the input has ended and the queue is drained; -1
 * the input failed (a read failure: the source reset or fell silent, ...)
 * and the queue is drained; KAVO_E_ARG (-255) NULL stage or record. kavo_decoder_get_pcm
 * also answers -1 once it has delivered every frame decoded before the
 * sound failed to decode; kavo_decoder_get_pkt answers KAVO_E_ARG (-255) while no video
 * packet has been read yet. Until the next seek these answers stay. */
VELTO_API int kavo_decoder_get_pcm(kavo_decoder *decoder, velto_frame *frame);
VELTO_API int kavo_decoder_get_yuv(kavo_decoder *decoder, velto_frame *frame);
VELTO_API int kavo_decoder_get_pkt(kavo_decoder *decoder, velto_pkt *packet);
/* Internal, for the player: kavo_decoder_get_yuv without the copy. The
 * picture comes as the decoder made it: `data` NULL, and `avframe` holding
 * a reference to the decoded picture (its planes, `size` their bytes). */
int kavo_decoder_take_yuv(kavo_decoder *decoder, velto_frame *frame);
/* What went wrong: the failure's code (0 when nothing failed; an FFmpeg
 * code, or -1) and, when `text` is not NULL and `size` positive, a short
 * reason for a person ("Connection reset by peer", "no data from the
 * source for 10000 ms", "audio decoding failed", ...; empty when nothing
 * failed). The first failure since the open or the last seek is kept.
 * KAVO_E_ARG (-255) for a NULL stage. Safe from any thread. */
VELTO_API int kavo_decoder_get_error(kavo_decoder *decoder, char *text, int size);
/* Frames of the media that did not decode and were dropped since the open
 * (sound and pictures; kavo_decoder_get_damaged_sound: sound alone). A
 * frame of sound that fails is dropped and its time filled with silence;
 * a picture that fails is dropped with those after it up to the next key
 * picture. The sound fails (kavo_decoder_get_pcm answers -1) only when
 * nothing of it decodes for a second of media. KAVO_E_ARG (-255) for a
 * NULL stage. Safe from any thread. */
VELTO_API int64_t kavo_decoder_get_damaged_frames(kavo_decoder *decoder);
VELTO_API int64_t kavo_decoder_get_damaged_sound(kavo_decoder *decoder);
/* How long the worker has been waiting inside its current read of the
 * source, in milliseconds; 0 while it is not reading (it decodes, waits
 * for room, or the input is over). A reader with nothing queued tells a
 * starved stage (a source that sends slowly: this grows) from the
 * media's own gaps (which the stage fills with silence) by it.
 * KAVO_E_ARG (-255) for a NULL stage. Safe from any thread. */
VELTO_API int kavo_decoder_input_wait(kavo_decoder *decoder);
/* 1 once the worker has queued everything it will until the next seek
 * (the input ended or failed), or when no worker runs; 0 otherwise; KAVO_E_ARG (-255)
 * for a NULL stage. */
VELTO_API int kavo_decoder_input_ended(kavo_decoder *decoder);
/* Seeks the source to `t` seconds. The worker carries it out between
 * packets, cutting a read in progress short, and answers within about a
 * second whatever the network does. 0 on success: the queues then hold
 * only what comes from the new position. On failure nothing changes:
 * KAVO_E_ARG (-255) for a NULL stage or context, or a NaN target; AVERROR(ESPIPE) at
 * once for a source that cannot seek (a server without range requests);
 * KAVO_E_STATE (-4095) while the open runs or after it failed (a stage never opened seeks
 * its context, which has no source: -255); -1 once it is aborted or closing;
 * velto_seek's failure; AVERROR(ETIMEDOUT) when no answer came in time.
 * Several seeks in a row, from any threads: the last one wins, and each
 * caller gets the answer of the seek carried out in place of its own. */
VELTO_API int kavo_decoder_seek(kavo_decoder *decoder, double t);
/* Internal, for the player core: kavo_decoder_seek, also telling which
 * seek its answer is for: *done_target gets the target the worker carried
 * out and *done_serial its number (the worker's seeks are numbered from 1
 * in the order it carries them out, each answering every request made
 * before it began). *done_serial is 0 when no seek of the worker answered
 * (a failure at once, or no answer in time). Either pointer may be NULL. */
int kavo_decoder_seek_answer(kavo_decoder *decoder, double t, double *done_target,
                             int64_t *done_serial);
/* Internal: attaches the signal (not owned, NULL detaches) that the worker
 * notifies after it has queued an entry into one of the queues, after the
 * end of the input and after a failure. 0; KAVO_E_ARG (-255) for a NULL stage; KAVO_E_STATE (-4095)
 * once the stage is open. Call before kavo_decoder_open. */
int kavo_decoder_set_progress(kavo_decoder *decoder, struct kavo_signal *signal);
/* Exact seeks (`exact` non-zero, the default): a seek to t delivers first
 * the picture whose time span holds t, and sound that starts at t. 0: a
 * seek delivers from the key picture at or before t. Callable at any
 * time; takes effect at the next seek carried out. 0; KAVO_E_ARG (-255) for a NULL
 * stage. */
VELTO_API int kavo_decoder_set_seek_exact(kavo_decoder *decoder, int exact);
/* Makes the open or seek in progress on another thread return a failure
 * within 200 ms, and every later open or seek fail at once; the queued
 * entries are still delivered, then the get calls answer -1. Safe from
 * any thread at any moment. The stage is then only closed. NULL is
 * ignored. */
VELTO_API void kavo_decoder_abort(kavo_decoder *decoder);
/* The media context's answers; KAVO_E_ARG (-255) for a NULL stage, context or pointer;
 * KAVO_E_STATE (-4095) while an open runs or after an open abandoned to its bound. Once
 * the stage is open, the duration is the one its open found. */
VELTO_API int kavo_decoder_get_duration(kavo_decoder *decoder, double *seconds);
/* Internal, for the player core: the source's time at which the media
 * starts (velto_get_start_time), as the open found it. 0; KAVO_E_ARG (-255)
 * for a NULL stage or pointer; KAVO_E_STATE (-4095) unless the stage is
 * open. */
int kavo_decoder_get_start_time(kavo_decoder *decoder, double *seconds);
/* kavo_decoder_set_audio_par before the open sets the channel count and rate
 * that the decoded audio is converted to (signed 16-bit whatever the format
 * asked); without it the audio comes as stereo at 44100 Hz. */
VELTO_API int kavo_decoder_set_audio_par(kavo_decoder *decoder, int channels, int sample_rate,
                                         int sample_fmt);
VELTO_API int kavo_decoder_get_audio_par(kavo_decoder *decoder, int *channels,
                                         int *sample_rate, int *sample_fmt);
VELTO_API int kavo_decoder_set_video_par(kavo_decoder *decoder, int a, int b, int c);
/* How the video is meant to be shown (velto_get_video_display): the
 * clockwise turn that makes it upright and its sample aspect ratio. 0;
 * KAVO_E_ARG (-255); KAVO_E_NO_ENTRY (-3) without video. */
VELTO_API int kavo_decoder_get_video_display(kavo_decoder *decoder, int *rotation, int *sar_num,
                                             int *sar_den);
VELTO_API int kavo_decoder_get_video_par(kavo_decoder *decoder, int *width, int *height,
                                         int *pix_fmt);
/* Stops and joins the worker, then releases the stage and all it owns.
 * Safe while another thread is inside kavo_decoder_open or
 * kavo_decoder_seek (that call fails); no call may begin once it has.
 * NULL is ignored. */
VELTO_API void kavo_decoder_close(kavo_decoder *decoder);

VELTO_END_DECLS

#endif
