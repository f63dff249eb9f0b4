/*
 * Descriptor I/O: FFmpeg I/O contexts of the library's own over a file
 * descriptor that the host hands in (Android gives apps descriptors, from
 * a content provider or an asset, rather than paths).
 *
 * A descriptor is named to the container layer as
 *
 *     fd:N[?offset=O][&length=L][&format=F]
 *
 * N the descriptor, O the first byte of the media in it (0 by default), L
 * its byte count (to the end by default), F the output container's short
 * FFmpeg name ("mp4", "matroska", ...; outputs only). Every I/O context
 * dup()s N for itself, so the name's descriptor may be closed as soon as
 * the open returns, and contexts over one descriptor never share a
 * position.
 *
 * A regular file (or block device) is read and written with pread and
 * pwrite at the context's own position, so the offset of the host's
 * descriptor is never moved, and it seeks. Anything else (a pipe, a
 * socket) is read or written in order and does not seek; a wait for it
 * polls the interrupt callback every 100 ms, so a close or a silence
 * bound ends it. A descriptor opened with O_APPEND is written in order
 * too. A write to a pipe whose reader has gone fails with EPIPE; no
 * SIGPIPE reaches the process.
 */
#ifndef VELTO_FD_IO_H
#define VELTO_FD_IO_H

#include <stdint.h>

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

struct AVIOContext;
struct AVIOInterruptCB;

#define VELTO_FD_IO_FORMAT_MAX 32

/* What a descriptor's name says. */
typedef struct velto_fd_name {
    int32_t fd;
    int64_t offset; /* >= 0 */
    int64_t length; /* -1: to the end */
    char format[VELTO_FD_IO_FORMAT_MAX]; /* empty: none given */
} velto_fd_name;

/* 1 when `url` is a descriptor's name (begins "fd:"), else 0. */
int velto_fd_io_is_name(const char *url);
/* Parses a descriptor's name: 0; AVERROR(EINVAL) when it is malformed (a
 * negative or missing number, an unknown key, a length below -1). */
int velto_fd_io_parse(const char *url, velto_fd_name *out);
/* Writes the name of descriptor `fd` into `text` (`format` may be NULL):
 * the length of the name; AVERROR(EINVAL) for bad values or a short
 * buffer. */
int velto_fd_io_make_name(int fd, int64_t offset, int64_t length, const char *format,
                          char *text, int size);
/* Opens an I/O context over a dup() of the named descriptor, for writing
 * when `write` is non-zero. `cb` (may be NULL) is polled while a pipe
 * waits. An output over a regular file is truncated to its offset first,
 * as a path's open truncates. 0 with *pb set; AVERROR(EBADF) for a closed
 * descriptor or one not open for that direction; AVERROR(EINVAL) for an
 * offset past the end of a regular input; AVERROR(ENOMEM). */
int velto_fd_io_open(const velto_fd_name *name, int write, const struct AVIOInterruptCB *cb,
                     struct AVIOContext **pb);
/* Whether I/O over the named descriptor in that direction would seek (a
 * file): 1 or 0; AVERROR(EBADF) when it is closed or not open for that
 * direction. Touches nothing. */
int velto_fd_io_can_seek(const velto_fd_name *name, int write);
/* A reading context over the same bytes as `from` (a context of
 * velto_fd_io_open), through another dup() of its descriptor: a muxer's
 * second pass over what it wrote. 0 with *pb set, or as velto_fd_io_open. */
int velto_fd_io_reopen(const struct AVIOContext *from, const struct AVIOInterruptCB *cb,
                       struct AVIOContext **pb);
/* 1 when `pb` is an I/O context made by velto_fd_io_open. */
int velto_fd_io_owns(const struct AVIOContext *pb);
/* 1 when the context reads and writes at positions of its own (seeks). */
int velto_fd_io_seekable(const struct AVIOContext *pb);
/* 1 when an output context's descriptor seeks and is open for reading
 * too, so that a muxer may read back what it wrote (MP4's faststart). */
int velto_fd_io_rereadable(const struct AVIOContext *pb);
/* A failed output: cuts a regular file back to the offset it was written
 * from, so nothing that looks complete is left. 0, or FFmpeg's code of the
 * failure; 0 for a pipe. */
int velto_fd_io_discard(struct AVIOContext *pb);
/* Flushes (outputs), closes the dup()ed descriptor and frees the context;
 * *pb becomes NULL. 0, or the first failure of the writes, the flush or
 * the close. NULL or *pb NULL: 0. */
int velto_fd_io_close(struct AVIOContext **pb);

VELTO_END_DECLS

#endif
