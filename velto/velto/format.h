/*
 * Container layer: one FFmpeg format context, either an input that is
 * demuxed (a file or a network URL, with an abortable open and read) or
 * an output that is muxed (an audio stream, a video stream or both;
 * header with the first packet, trailer when finished or closed).
 *
 * An output's I/O is bounded like an input's: its open gives up after
 * `open_timeout_ms` in all, a write after `io_timeout_ms` without progress
 * (progress is a buffer of output handed to the protocol, so a write that
 * trickles less than that per bound counts as silent), and both at once
 * when the abort flag is raised. Once the I/O has given up for one of
 * these, every later write, the trailer and the close fail at once.
 */
#ifndef VELTO_FORMAT_H
#define VELTO_FORMAT_H

#include <stdint.h>

#include "velto/velto/atomic.h"
#include "velto/velto/export.h"
#include "velto/velto/records.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;
struct velto_encoder;
struct velto_mux_times;
struct velto_par_fill;
struct velto_format_held;

#define VELTO_FORMAT_STREAM_SLOTS 10

/* Values of `state`. */
#define VELTO_FORMAT_OPENING 0      /* an open is in progress */
#define VELTO_FORMAT_OPEN 2         /* open */
#define VELTO_FORMAT_CLOSED (-1)    /* not open, or the open failed */
#define VELTO_FORMAT_READING 4      /* a packet read is in progress */
#define VELTO_FORMAT_READ_OK 5      /* the last read succeeded */
#define VELTO_FORMAT_READ_FAILED (-3) /* the last read failed (end of input too) */

/* Value of `abort_request` that makes FFmpeg's blocking calls give up. */
#define VELTO_FORMAT_ABORT (-2)

/* Default bound on the silence of an input: a blocking open, read or seek
 * that receives no byte for this long gives up. Outputs use the same
 * default for a write that makes no progress. */
#define VELTO_FORMAT_IO_TIMEOUT_MS 10000

/* Default bound on the whole open of an output's I/O. */
#define VELTO_FORMAT_OPEN_TIMEOUT_MS 15000

/* Values of `out_cause`: why an output's I/O gave up. */
#define VELTO_FORMAT_GAVE_UP_NONE 0
#define VELTO_FORMAT_GAVE_UP_ABORT 1   /* the abort flag was raised; code AVERROR_EXIT */
#define VELTO_FORMAT_GAVE_UP_SILENCE 2 /* a write made no progress; AVERROR(ETIMEDOUT) */
#define VELTO_FORMAT_GAVE_UP_OPEN 3    /* the open took too long; AVERROR(ETIMEDOUT) */
/* Values of `failure`: what made the last open or read of an input fail. */
#define VELTO_FORMAT_FAIL_NONE 0        /* nothing: the read found the end of the input */
#define VELTO_FORMAT_FAIL_ERROR 1       /* an error of the source or its demuxer */
#define VELTO_FORMAT_FAIL_SILENCE 2     /* the source sent nothing for the silence bound */
#define VELTO_FORMAT_FAIL_INTERRUPTED 3 /* cut short by velto_format_interrupt_at */
#define VELTO_FORMAT_FAIL_ABORTED 4     /* aborted by a close or the abort flag */
#define VELTO_FORMAT_FAIL_REFUSED 5     /* the protocol or container list refused it */

struct velto_format_waiter;

typedef struct velto_format {
    struct AVFormatContext *fmt_ctx;     /* input or output; owned */
    struct AVStream *audio_stream;       /* input: chosen audio; output: audio stream */
    struct AVStream *video_stream;       /* input: chosen video; output: video stream */
    struct { int32_t num; int32_t den; } in_video_time_base; /* output copying a source video stream */
    int32_t stream_types[VELTO_FORMAT_STREAM_SLOTS]; /* input: AVMediaType of streams 0-9, -1 none */
    int32_t audio_index;                 /* input: chosen audio stream, negative if none */
    int32_t video_index;                 /* input: chosen video stream, negative if none */
    int32_t header_written;              /* output: 1 once the header is written */
    VELTO_ATOMIC(int32_t) state;         /* shared with a closing thread; atomic */
    VELTO_ATOMIC(int32_t) abort_request; /* shared with a closing thread; atomic */
    VELTO_ATOMIC64(int64_t) interrupt_at; /* av_gettime_relative() from which blocking I/O
                                            gives up; 0 never; atomic */
    VELTO_ATOMIC(int32_t) *abort_flag;   /* not owned, may be NULL: non-zero
                                            also makes blocking calls give up */
    int32_t io_timeout_ms;               /* input silence bound; 0 = none */
    int32_t io_timed_out;                /* the bound was hit in the current operation */
    int64_t io_since;                    /* when the current operation last saw bytes, µs */
    int64_t io_bytes;                    /* bytes read by then; -1 before the I/O exists */
    /* Output only; used by the thread that writes (the interrupt callback
     * runs on it too). */
    int32_t open_timeout_ms;             /* bound on the whole open of the I/O; 0 none */
    int32_t video_first;                 /* set before the open: 1 makes video stream 0 */
    int32_t out_cause;                   /* VELTO_FORMAT_GAVE_UP_* */
    int32_t out_error;                   /* first failure of the open or a write; 0 none */
    int32_t out_created;                 /* 1 once the I/O was opened (a file exists) */
    int32_t out_done;                    /* 1 once finished or discarded: no more writes */
    int64_t out_deadline;                /* end of the open in progress, av_gettime_relative() µs;
                                            0 outside an open */
    int64_t out_since;                   /* when the current write last made progress, µs */
    int64_t out_bytes;                   /* bytes written by then */
    int32_t failure;                     /* input: why the last open or read failed
                                            (VELTO_FORMAT_FAIL_*); written by the thread
                                            that opens or reads */
    int32_t failure_code;                /* its FFmpeg code: the source's own error,
                                            AVERROR(ETIMEDOUT) or AVERROR_EXIT; 0 at the end */
    int32_t interrupted;                 /* what last cut the input's I/O short
                                            (VELTO_FORMAT_FAIL_INTERRUPTED or _SILENCE), 0
                                            none; kept until velto_format_resume, since the
                                            I/O stays failed; the reading thread's own */
    struct velto_format_waiter *waiter;  /* owned: lets a close wait for an open or read
                                            running on another thread */
    const char *protocols;               /* borrowed, set before the open: the protocols it
                                            may open (access.h); NULL: its role's default */
    const char *formats;                 /* input: borrowed, set before the open: the
                                            containers it may be; NULL: every one */
    char refused[256];                   /* what a list refused, for the failure's text */
    int32_t audio_track;                 /* input, set before the open: the audio stream
                                            to choose, -1 (the default) FFmpeg's best */
    int (*io_open_next)(struct AVFormatContext *, struct AVIOContext **, const char *, int,
                        struct AVDictionary **); /* input: FFmpeg's own open of what the
                                            container names, behind the list's check */
    /* Output only, continued. */
    struct velto_mux_times *video_times; /* copied video: its times made fit for the
                                            muxer (mux_times.h); owned, made with the
                                            header */
    int32_t faststart;                   /* 1 (the default): a local MP4, MOV or M4A
                                            gets its index at the front; set before
                                            the first packet */
    int32_t out_owned;                   /* 1 when this record created the local file
                                            out_dev / out_ino: only that is removed */
    uint64_t out_dev;
    uint64_t out_ino;
    struct velto_par_fill *video_fill;   /* copied video without a pixel format: its
                                            first pictures complete it; owned */
    struct velto_format_held *held;      /* packets held before the header: until
                                            then, and until each stream has one
                                            where the first sets the times' shift;
                                            owned */
    const char *out_reason;              /* static text for `out_error` when the
                                            code alone would not say it; NULL */
    int32_t max_width;                   /* input: the largest picture decoded, also */
    int32_t max_height;                  /* while probing (0: no bound); set before the open */
    struct AVIOContext *own_io;          /* owned: the I/O over a host's descriptor
                                            (fd_io.h), NULL for a URL */
} velto_format;

VELTO_API velto_format *velto_format_alloc(void);
/* Inputs and outputs are named by a URL or path, or by a host's descriptor
 * ("fd:N?offset=O&length=L&format=F", fd_io.h), which is read and written
 * through an I/O context of the library's own. An output over a descriptor
 * takes the container its name gives, else MP4 when the descriptor seeks
 * and Matroska when it does not (a pipe); MP4 on a pipe is written
 * fragmented. */
VELTO_API int velto_format_open_input(velto_format *fmt, const char *url, int reserved);
/* Opens `url` for writing, the container chosen from its name, with an audio
 * stream from the encoder's AAC context and a video stream from its video
 * context, each left out when the encoder lacks that context (one of them
 * must exist). Stream 0 is the audio unless `video_first` is set. 0 or more
 * on success; KAVO_E_ARG (-255) for a NULL argument; KAVO_E_FFMPEG (-1) when
 * the output cannot be made or opened (`out_error` then holds FFmpeg's code,
 * logged with its reason). */
VELTO_API int velto_format_open_output(velto_format *fmt, struct velto_encoder *encoder,
                                       const char *url, int reserved);
/* The same, with the video stream copied from `src_video` (a stream of an
 * open input, whose packets are then written unchanged; an attached
 * picture stays one); without `src_video` the output has audio only. */
VELTO_API int velto_format_open_output_with_vpar(velto_format *fmt, struct velto_encoder *encoder,
                                                 struct AVStream *src_video, const char *url,
                                                 int reserved);
/* Internal: gives an output that copies `src`'s video (an open input) what
 * FFmpeg's remuxing keeps of the source: the container's metadata (its
 * "encoder" tag aside, which the muxer writes), and the metadata of the
 * video stream and of the chosen audio stream (the AAC stream keeps the
 * audio track's language, title and handler; its "encoder" tag is
 * dropped, since its audio is encoded anew). The video stream's side data
 * (a display matrix among them) and its sample aspect ratio come with its
 * parameters (velto_format_open_output_with_vpar). Call before the first
 * packet. 0; KAVO_E_ARG (-255); AVERROR(ENOMEM). */
int velto_format_copy_source_info(velto_format *fmt, const velto_format *src);
/* Reads the next packet: 0; KAVO_E_ARG (-255); KAVO_E_FFMPEG (-1) when there
 * is none, at the end of the input as after a failure: `failure` tells which
 * (velto_format_failure). Only a failure is logged at error level. */
VELTO_API int velto_format_get_pkt(velto_format *fmt, struct AVPacket *avpkt);
VELTO_API int velto_format_send_pkt(velto_format *fmt, velto_pkt *pkt);
/* Internal: makes a blocking open or read on the record, now or later, give
 * up with a failure. Safe from any thread while another uses the record. */
void velto_format_abort(velto_format *fmt);
/* Internal: makes blocking I/O on the input give up from `when` (an
 * av_gettime_relative() time, in microseconds) until the request is
 * withdrawn with 0. Unlike an abort it is temporary: a caller interrupts
 * the read in progress once, or bounds its own I/O, and the record stays
 * usable. Safe from any thread. */
void velto_format_interrupt_at(velto_format *fmt, int64_t when);
/* Bounds the silence of an input (ms > 0; 0 removes the bound) for the
 * operations that follow: set it before the open. 0; KAVO_E_ARG (-255) for a
 * NULL record or a negative value. */
VELTO_API int velto_format_set_io_timeout(velto_format *fmt, int ms);
/* Bounds the whole open of an output's I/O (ms > 0; 0 removes the bound); set
 * it before the open. 0; KAVO_E_ARG (-255) for a NULL record or a negative
 * value. */
VELTO_API int velto_format_set_open_timeout(velto_format *fmt, int ms);
/* Internal: starts the silence count of a blocking operation on the input
 * that is not an open or a read (a seek). */
void velto_format_io_begin(velto_format *fmt);
/* Internal: what made the last open or read fail: its code (0 when the read
 * found the end of the input, or nothing failed), and a short reason for a
 * person in `text` ("Connection reset by peer", "no data from the source
 * for 10000 ms", ...; empty for none), when `text` is not NULL and `size`
 * positive. Call on the thread that opens and reads. */
int velto_format_failure(const velto_format *fmt, char *text, int size);
/* Internal: 1 when an open input can seek (its I/O is seekable, or it
 * has no I/O of its own, which leaves the seek to its demuxer), 0 when it
 * cannot (a stream, an HTTP server that ignores range requests). */
int velto_format_seekable(const velto_format *fmt);
/* Internal: withdraws an interruption (velto_format_interrupt_at) and
 * clears what it left in the input's I/O, so that the input can be read
 * or sought again after an operation that it cut short. Call on the
 * thread that reads, between its calls. */
void velto_format_resume(velto_format *fmt);
/* May run while another thread is inside velto_format_open_input or
 * velto_format_get_pkt on the same record: it aborts that call, waits for
 * it to return (woken when it does), then releases the record. An output
 * not yet finished or discarded is finished first (trailer when a header
 * was written, then the I/O closed); failures are logged, the result stays
 * 0. */
VELTO_API int velto_format_close(velto_format *fmt);

/* ---- End of an output (used by the media context) ----------------------- */

/* Internal: finishes an output: writes the header if no packet did, then the
 * trailer, and closes the I/O. 0 when all of it succeeded, else the first
 * failing code; KAVO_E_ARG (-255) when the record is not an open output;
 * KAVO_E_STATE (-4095) when it was already finished or discarded. */
int velto_format_finish_output(velto_format *fmt);
/* Internal: closes an output's I/O without a trailer (a failed output) and,
 * with `remove_file`, deletes what it wrote when that is a local file (a
 * plain path or a file: URL) that this record created and that still
 * stands at its name; whatever stood there before the open (a link the
 * host made, a device) and network outputs are left alone. 0 (also for a record whose open made nothing), or the failure
 * of the delete; KAVO_E_ARG (-255) for NULL or an input. */
int velto_format_discard_output(velto_format *fmt, int remove_file);
/* Internal: a short text for a person about `code`, a failure of this
 * output (fmt may be NULL): the bound or the abort that caused it, else
 * FFmpeg's text for its codes or the meaning of this library's own. */
void velto_format_describe(const velto_format *fmt, int code, char *text, int size);

VELTO_END_DECLS

#endif
