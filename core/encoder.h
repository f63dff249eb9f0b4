/*
 * The encoder stage: the output end of a save. It owns one media context in
 * the encoder role that writes an output whose video stream copies the
 * source's (its packets are written unchanged; no video encoder is opened)
 * and whose audio stream is AAC encoded from the PCM blocks sent to it.
 *
 * Streams keep the source's order: the output's stream 0 is the video when
 * the source's video stream comes before its audio stream (the usual MP4),
 * else the audio. A source's cover picture (an attached picture) stays one:
 * MP4 and M4A store it as cover art; Matroska as a one-picture video track.
 *
 * Audio is timed in samples from the first block on: the stage counts what
 * it was sent and ignores the seconds in the blocks' pts (a save sends one
 * continuous stream). Every AAC packet lasts 1024 samples but the last,
 * which holds what remains, so the output's audio is as long as what was
 * sent. Video packets keep the times they were copied with.
 *
 * Every failure is told. The first failed write (or encode) is kept: every
 * later send fails at once with the same code, without writing or logging
 * again, and kavo_encoder_get_error tells the code and its reason. The
 * output's I/O is bounded: its open gives up after the open bound, a write
 * after the silence bound without progress, and both at once after
 * kavo_encoder_abort.
 *
 * A save uses it so: open; sends (stop at the first negative result other
 * than AVERROR(EAGAIN) (-11)); kavo_encoder_finish, whose 0 alone means the output is
 * complete; after a failure kavo_encoder_remove_output; close. A save that
 * is cancelled is finished normally and stays a valid file up to where it
 * stopped.
 *
 * Threads: kavo_encoder_abort may run on any thread at any moment; every
 * other function runs on one thread at a time.
 */
#ifndef KAVO_ENCODER_H
#define KAVO_ENCODER_H

#include <stdint.h>

#include "velto/velto/export.h"
#include "velto/velto/results.h"
#include "velto/velto/velto.h"

VELTO_BEGIN_DECLS

#define KAVO_ENCODER_ERROR_TEXT 128

typedef struct kavo_encoder {
    velto_context *ctx;   /* output context, encoder role; owned */
    velto_pkt *apkt;      /* scratch record for audio packets, media_type
                             AVMEDIA_TYPE_AUDIO (1) */
    velto_pkt *vpkt;      /* scratch record for video packets, media_type
                             AVMEDIA_TYPE_VIDEO (0) */
    int32_t height;
    int32_t width;
    char *path;           /* owned copy of the output name */
    int32_t audio_sent;   /* 1 once a PCM block reached the encoder */
    int32_t video_sent;   /* 1 once a picture reached the encoder */
    int32_t pkt_sent;     /* 1 once a source packet was sent */
    int32_t error;        /* first failure of the output, 0 none; sticky */
    int32_t finished;     /* 1 once finished or removed: nothing more is written */
    VELTO_ATOMIC(int32_t) aborted; /* raised by kavo_encoder_abort on any thread; atomic:
                                      its address is the output context's abort flag */
    int32_t io_timeout_ms;   /* silence bound of a write; set before the open */
    int32_t open_timeout_ms; /* bound on the output's open; set before the open */
    char *protocols;         /* owned: what the output may open, NULL the default;
                                set before the open */
    int32_t faststart;       /* 1: a local MP4's index at the front; set before the open */
    char error_text[KAVO_ENCODER_ERROR_TEXT]; /* the first failure for a person */
} kavo_encoder;

/* A new stage with the default bounds (10 s of silence, 15 s of open), or
 * NULL. */
VELTO_API kavo_encoder *kavo_encoder_alloc(void);
/* Bounds, in milliseconds, before the open (0 = no bound): how long a write
 * to the output may make no progress, and how long the output's open may
 * take in all. 0; KAVO_E_ARG (-255) for a NULL stage or a negative value;
 * KAVO_E_STATE (-4095) once the stage was opened. */
VELTO_API int kavo_encoder_set_io_timeout(kavo_encoder *enc, int ms);
VELTO_API int kavo_encoder_set_open_timeout(kavo_encoder *enc, int ms);
/* Before the open: the protocols the output may open (velto_set_access;
 * NULL: VELTO_OUTPUT_PROTOCOLS). 0; KAVO_E_ARG (-255) for a NULL stage or a
 * malformed list; KAVO_E_STATE (-4095) once the stage was opened;
 * AVERROR(ENOMEM). */
VELTO_API int kavo_encoder_set_protocols(kavo_encoder *enc, const char *list);
/* Before the open: 1 (the default) writes a local MP4, MOV or M4A output
 * with its index at the front, 0 at its end. 0; KAVO_E_ARG (-255) for a
 * NULL stage or a value other than 0 and 1; KAVO_E_STATE (-4095) once the
 * stage was opened. */
VELTO_API int kavo_encoder_set_faststart(kavo_encoder *enc, int on);
/* Opens the output `path` with the video stream of `source` (an open
 * decoding context) and an AAC stream of 44100 Hz stereo: 0; KAVO_E_ARG
 * (-255) for a NULL stage, source or path; KAVO_E_STATE (-4095) when the
 * stage is already open; the negative result of the output open
 * (KAVO_E_FFMPEG (-1) when it cannot be created, the cause then told by
 * kavo_encoder_get_error). */
VELTO_API int kavo_encoder_open(kavo_encoder *enc, velto_context *source, const char *path,
                                int width, int height);
/* Writes one source video packet: 0; the failing code; KAVO_E_ARG (-255)
 * for a missing stage, packet or context; KAVO_E_STATE (-4095) after
 * finish. */
VELTO_API int kavo_encoder_send_pkt(kavo_encoder *enc, velto_pkt *pkt);
/* Encodes one PCM block and writes every packet the encoder has ready: 0
 * when a packet was written; AVERROR(EAGAIN) (-11) when the block was taken
 * (encoded, or queued while less than a frame) but no packet is ready yet;
 * the failing code otherwise; KAVO_E_ARG (-255); KAVO_E_STATE (-4095) after
 * finish. */
VELTO_API int kavo_encoder_send_pcm(kavo_encoder *enc, velto_frame *frame);
/* Where the audio track starts on the output's timeline, in seconds (0 by
 * default): the first block sent is timed there and the count of samples
 * goes on from it, so that the track keeps its offset from the video. 0;
 * KAVO_E_ARG (-255) for a stage not opened or a time that is negative or
 * not finite; KAVO_E_STATE (-4095) once a block was sent; KAVO_E_NO_ENTRY
 * (-3) for an output without an audio encoder. */
VELTO_API int kavo_encoder_set_audio_start(kavo_encoder *enc, double seconds);
/* The same for one picture (not used by the player; a save opens no video
 * encoder, so it gets KAVO_E_NO_ENTRY (-3), which does not count as a
 * failure of the output). The send keeps that code as the stage's first
 * failure all the same, as any other failing send. */
VELTO_API int kavo_encoder_send_yuv(kavo_encoder *enc, velto_frame *frame);
/* Finishes the output: writes what the encoder still holds, the trailer
 * (and the header first, when nothing was written: an empty but valid
 * container), and closes the output's I/O. 0 only when all of these
 * succeeded and no earlier send failed; else the first failing code (after
 * a failure only the I/O is closed, no trailer is written). Bounded like
 * the writes. KAVO_E_ARG (-255) for a stage never opened; KAVO_E_STATE
 * (-4095) when called again. Afterwards only kavo_encoder_get_error,
 * kavo_encoder_remove_output and kavo_encoder_close are of use. */
VELTO_API int kavo_encoder_finish(kavo_encoder *enc);
/* The first failure's code (0 when none; KAVO_E_ARG (-255) for a NULL
 * stage); with a `text` of `size` bytes, a short reason for a person ("No
 * space left on device", "no progress writing to the output for 10000 ms",
 * ...), empty when none. */
VELTO_API int kavo_encoder_get_error(kavo_encoder *enc, char *text, int size);
/* For a save that failed: closes the output's I/O if it is still open (no
 * trailer) and deletes the output when it is a local file (a plain path or
 * a file: URL) that the open created; network outputs are left alone.
 * Nothing is written afterwards. 0, or the failure of the delete;
 * KAVO_E_ARG (-255) for a stage never opened.
 *
 * Deleting a failed output, rather than writing under a temporary name and
 * renaming it on success, keeps the container chosen from the real name,
 * works the same for every protocol, and leaves a cancelled save where it
 * belongs; its price is that the partial file carries the real name while
 * the save runs. */
VELTO_API int kavo_encoder_remove_output(kavo_encoder *enc);
/* Makes a blocked open or write of the output give up (within about
 * 200 ms) and every later write fail at once with AVERROR_EXIT ("the
 * output was aborted"). Safe from any thread at any moment, also while
 * another thread is inside open, a send or finish; NULL is ignored. */
VELTO_API void kavo_encoder_abort(kavo_encoder *enc);
/* Finishes an output that was not finished (when anything was sent; one
 * that never received anything is released without a trailer), then
 * releases the stage. NULL is ignored. */
VELTO_API void kavo_encoder_close(kavo_encoder *enc);

VELTO_END_DECLS

#endif
