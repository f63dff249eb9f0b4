/* Descriptor I/O: FFmpeg I/O contexts over a dup() of a host's file
 * descriptor, positional for files, in order for pipes (fd_io.h). */
#include "velto/velto/fd_io.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "velto/velto/log.h"

namespace {

constexpr const char *kFile = "velto/velto/fd_io";
constexpr int kBufferSize = 32768;
constexpr int kPollMs = 100; // how often a wait for a pipe looks at the interrupt callback
constexpr char kPrefix[] = "fd:";

// One I/O context's own state; the context's opaque pointer.
struct FdIo {
    int fd = -1;            // the dup(); owned
    int64_t base = 0;       // first byte of the media in the descriptor
    int64_t length = -1;    // its byte count, -1 to the end
    int64_t pos = 0;        // next byte, relative to base
    int64_t skip = 0;       // in-order input: bytes before base still to drop
    bool positional = false; // pread/pwrite at base + pos
    bool socket = false;
    AVIOInterruptCB cb{};
};

int averror_errno()
{
    return AVERROR(errno ? errno : EIO);
}

bool interrupted(const FdIo *io)
{
    return io->cb.callback && io->cb.callback(io->cb.opaque) != 0;
}

// Waits until the descriptor is ready for `events`, asking the interrupt
// callback every kPollMs. 0, AVERROR_EXIT or FFmpeg's code of the failure.
int wait_ready(const FdIo *io, short events)
{
    for (;;) {
        if (interrupted(io))
            return AVERROR_EXIT;
        pollfd p{io->fd, events, 0};
        int r = poll(&p, 1, kPollMs);
        if (r > 0)
            return 0; // ready, hung up or failed: the read or write says which
        if (r < 0 && errno != EINTR)
            return averror_errno();
    }
}

// read() of a pipe or socket that the host may have made non-blocking
// (the flag belongs to the descriptor's open file, shared with the dup).
ssize_t read_some(const FdIo *io, uint8_t *buf, size_t n)
{
    if (io->socket)
        return recv(io->fd, buf, n, MSG_DONTWAIT);
    return read(io->fd, buf, n);
}

// A write to a pipe or socket, never raising SIGPIPE: a socket is told so,
// a pipe's SIGPIPE is held blocked in this thread and taken back when the
// write raised it.
ssize_t write_some(const FdIo *io, const uint8_t *buf, size_t n)
{
    if (io->socket)
        return send(io->fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    sigset_t pipe_set, old, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t r = write(io->fd, buf, n);
    int err = errno;
    if (r < 0 && err == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return r;
}

// Reads once from a pipe or socket: waits, then takes what is there.
int read_in_order(FdIo *io, uint8_t *buf, int n)
{
    for (;;) {
        if (int w = wait_ready(io, POLLIN); w < 0)
            return w;
        ssize_t r = read_some(io, buf, size_t(n));
        if (r > 0)
            return int(r);
        if (r == 0)
            return AVERROR_EOF;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return averror_errno();
    }
}

// An in-order input drops the bytes before its offset first.
int skip_to_base(FdIo *io)
{
    uint8_t scratch[4096];
    while (io->skip > 0) {
        int n = io->skip < int64_t(sizeof(scratch)) ? int(io->skip) : int(sizeof(scratch));
        int r = read_in_order(io, scratch, n);
        if (r < 0)
            return r;
        io->skip -= r;
    }
    return 0;
}

int read_cb(void *opaque, uint8_t *buf, int size)
{
    auto *io = static_cast<FdIo *>(opaque);
    int64_t left = io->length >= 0 ? io->length - io->pos : INT64_MAX;
    if (left <= 0)
        return AVERROR_EOF;
    int n = left < size ? int(left) : size;
    int r;
    if (io->positional) {
        ssize_t got;
        do {
            got = pread(io->fd, buf, size_t(n), io->base + io->pos);
        } while (got < 0 && errno == EINTR);
        r = got > 0 ? int(got) : got == 0 ? AVERROR_EOF : averror_errno();
    } else {
        r = skip_to_base(io);
        if (r == 0)
            r = read_in_order(io, buf, n);
    }
    if (r > 0)
        io->pos += r;
    return r;
}

// Writes all of `buf`; a pipe takes at most PIPE_BUF bytes per write once
// poll says it has room, so no write blocks beyond the interrupt's reach.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
int write_cb(void *opaque, const uint8_t *buf, int size)
#else
int write_cb(void *opaque, uint8_t *buf, int size)
#endif
{
    auto *io = static_cast<FdIo *>(opaque);
    int done = 0;
    while (done < size) {
        ssize_t r;
        size_t n = size_t(size - done);
        if (io->positional) {
            r = pwrite(io->fd, buf + done, n, io->base + io->pos);
        } else {
            if (int w = wait_ready(io, POLLOUT); w < 0)
                return w;
            r = write_some(io, buf + done, n < PIPE_BUF ? n : PIPE_BUF);
        }
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return averror_errno();
        }
        if (r == 0)
            return AVERROR(EIO);
        done += int(r);
        io->pos += r;
    }
    return size;
}

int64_t window_size(const FdIo *io)
{
    if (io->length >= 0)
        return io->length;
    struct stat st;
    if (fstat(io->fd, &st) != 0)
        return averror_errno();
    return st.st_size > io->base ? st.st_size - io->base : 0;
}

int64_t seek_cb(void *opaque, int64_t offset, int whence)
{
    auto *io = static_cast<FdIo *>(opaque);
    if (whence == AVSEEK_SIZE)
        return window_size(io);
    int64_t from;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: from = 0; break;
    case SEEK_CUR: from = io->pos; break;
    case SEEK_END:
        from = window_size(io);
        if (from < 0)
            return from;
        break;
    default: return AVERROR(EINVAL);
    }
    if ((offset > 0 && from > INT64_MAX - offset) || from + offset < 0)
        return AVERROR(EINVAL);
    io->pos = from + offset;
    return io->pos;
}

FdIo *state_of(const AVIOContext *pb)
{
    return velto_fd_io_owns(pb) ? static_cast<FdIo *>(pb->opaque) : nullptr;
}

bool parse_int64(const char *text, size_t n, int64_t *out)
{
    if (n == 0 || n > 20)
        return false;
    char digits[24];
    memcpy(digits, text, n);
    digits[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(digits, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// One "key=value" of a name's query.
bool parse_option(const char *key, size_t n, velto_fd_name *out)
{
    const char *eq = static_cast<const char *>(memchr(key, '=', n));
    if (!eq)
        return false;
    size_t klen = size_t(eq - key);
    const char *value = eq + 1;
    size_t vlen = n - klen - 1;
    if (klen == 6 && memcmp(key, "offset", 6) == 0)
        return parse_int64(value, vlen, &out->offset) && out->offset >= 0;
    if (klen == 6 && memcmp(key, "length", 6) == 0)
        return parse_int64(value, vlen, &out->length) && out->length >= -1;
    if (klen == 6 && memcmp(key, "format", 6) == 0) {
        if (vlen == 0 || vlen >= sizeof(out->format))
            return false;
        memcpy(out->format, value, vlen);
        out->format[vlen] = '\0';
        return true;
    }
    return false;
}

// What the descriptor is, for I/O in one direction: whether it is read
// and written at positions (a file) and whether it is a socket. 0, or
// AVERROR(EBADF) when it is closed or not open for that direction.
int descriptor_kind(int fd, int write, bool *positional, bool *socket, struct stat *st)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return averror_errno();
    int mode = flags & O_ACCMODE;
    if (write ? mode == O_RDONLY : mode == O_WRONLY)
        return AVERROR(EBADF);
    if (fstat(fd, st) != 0)
        return averror_errno();
    *socket = S_ISSOCK(st->st_mode);
    bool file = S_ISREG(st->st_mode) || S_ISBLK(st->st_mode);
    // pwrite on an O_APPEND descriptor appends wherever it is told to write.
    *positional = file && !(write && (flags & O_APPEND));
    return 0;
}

// Checks the dup() against the I/O asked for and prepares it: an input's
// offset must lie in a file, an output file starts empty from its offset.
int prepare_descriptor(FdIo *io, const velto_fd_name *name, int write)
{
    struct stat st;
    if (int r = descriptor_kind(io->fd, write, &io->positional, &io->socket, &st); r < 0)
        return r;
    if (io->positional) {
        if (!write && S_ISREG(st.st_mode) && name->offset > st.st_size)
            return AVERROR(EINVAL);
        if (write && S_ISREG(st.st_mode) && ftruncate(io->fd, name->offset) != 0)
            return averror_errno();
    } else if (write && name->offset != 0) {
        return AVERROR(EINVAL); // no offset in a stream
    } else {
        io->skip = name->offset;
    }
    return 0;
}

void free_state(FdIo *io)
{
    if (io->fd >= 0)
        close(io->fd);
    delete io;
}

} // namespace

int velto_fd_io_is_name(const char *url)
{
    return url && strncmp(url, kPrefix, sizeof(kPrefix) - 1) == 0;
}

int velto_fd_io_parse(const char *url, velto_fd_name *out)
{
    if (!velto_fd_io_is_name(url) || !out)
        return AVERROR(EINVAL);
    *out = velto_fd_name{};
    out->length = -1;
    const char *p = url + sizeof(kPrefix) - 1;
    size_t n = strcspn(p, "?");
    int64_t fd;
    if (!parse_int64(p, n, &fd) || fd < 0 || fd > INT32_MAX)
        return AVERROR(EINVAL);
    out->fd = int32_t(fd);
    p += n;
    while (*p) {
        p++; // '?' or '&'
        size_t len = strcspn(p, "&");
        if (!parse_option(p, len, out))
            return AVERROR(EINVAL);
        p += len;
    }
    return 0;
}

int velto_fd_io_make_name(int fd, int64_t offset, int64_t length, const char *format, char *text,
                          int size)
{
    if (fd < 0 || offset < 0 || length < -1 || !text || size <= 0)
        return AVERROR(EINVAL);
    if (format && (!*format || strlen(format) >= VELTO_FD_IO_FORMAT_MAX || strpbrk(format, "?&=")))
        return AVERROR(EINVAL);
    int n = snprintf(text, size_t(size), "fd:%d?offset=%" PRId64 "&length=%" PRId64 "%s%s", fd,
                     offset, length, format ? "&format=" : "", format ? format : "");
    return n < 0 || n >= size ? AVERROR(EINVAL) : n;
}

int velto_fd_io_open(const velto_fd_name *name, int write, const AVIOInterruptCB *cb,
                     AVIOContext **pb)
{
    if (!name || !pb || name->fd < 0)
        return AVERROR(EINVAL);
    *pb = nullptr;
    auto *io = new (std::nothrow) FdIo;
    if (!io)
        return AVERROR(ENOMEM);
    io->base = name->offset;
    io->length = name->length;
    if (cb)
        io->cb = *cb;
    io->fd = fcntl(name->fd, F_DUPFD_CLOEXEC, 0);
    int r = io->fd < 0 ? averror_errno() : prepare_descriptor(io, name, write);
    if (r < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(r, text, sizeof(text));
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "descriptor %d: %s", name->fd, text);
        free_state(io);
        return r;
    }
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
    AVIOContext *ctx = buffer ? avio_alloc_context(buffer, kBufferSize, write ? 1 : 0, io,
                                                   write ? nullptr : read_cb,
                                                   write ? write_cb : nullptr,
                                                   io->positional ? seek_cb : nullptr)
                              : nullptr;
    if (!ctx) {
        av_free(buffer);
        free_state(io);
        return AVERROR(ENOMEM);
    }
    *pb = ctx;
    return 0;
}

int velto_fd_io_can_seek(const velto_fd_name *name, int write)
{
    if (!name || name->fd < 0)
        return AVERROR(EINVAL);
    bool positional = false, socket = false;
    struct stat st;
    int r = descriptor_kind(name->fd, write, &positional, &socket, &st);
    return r < 0 ? r : positional ? 1 : 0;
}

int velto_fd_io_reopen(const AVIOContext *from, const AVIOInterruptCB *cb, AVIOContext **pb)
{
    const FdIo *io = state_of(from);
    if (!io || !pb)
        return AVERROR(EINVAL);
    velto_fd_name name{};
    name.fd = io->fd;
    name.offset = io->base;
    name.length = io->length;
    return velto_fd_io_open(&name, 0, cb, pb);
}

int velto_fd_io_owns(const AVIOContext *pb)
{
    return pb && (pb->read_packet == read_cb || pb->write_packet == write_cb);
}

int velto_fd_io_seekable(const AVIOContext *pb)
{
    const FdIo *io = state_of(pb);
    return io && io->positional;
}

int velto_fd_io_rereadable(const AVIOContext *pb)
{
    const FdIo *io = state_of(pb);
    if (!io || !io->positional)
        return 0;
    int flags = fcntl(io->fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

int velto_fd_io_discard(AVIOContext *pb)
{
    FdIo *io = state_of(pb);
    if (!io || !io->positional || !pb->write_flag)
        return 0;
    struct stat st;
    if (fstat(io->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return ftruncate(io->fd, io->base) == 0 ? 0 : averror_errno();
}

int velto_fd_io_close(AVIOContext **pb)
{
    if (!pb || !*pb)
        return 0;
    AVIOContext *ctx = *pb;
    FdIo *io = state_of(ctx);
    int r = 0;
    if (ctx->write_flag) {
        avio_flush(ctx);
        r = ctx->error;
    }
    if (io) {
        int c = close(io->fd);
        if (c != 0 && r == 0)
            r = averror_errno();
        io->fd = -1;
        free_state(io);
    }
    av_freep(&ctx->buffer);
    avio_context_free(pb);
    return r < 0 ? r : 0;
}
