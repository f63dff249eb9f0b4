/* Container layer: opens, reads, writes and closes one FFmpeg format
 * context, with bounded and abortable I/O (format.h). */
#include "velto/velto/format.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include "velto/velto/access.h"
#include "velto/velto/encoder.h"
#include "velto/velto/fd_io.h"
#include "velto/velto/log.h"
#include "velto/velto/mux_times.h"
#include "velto/velto/par_fill.h"

// A close on another thread waits here for an open or read to end.
struct velto_format_waiter {
    std::mutex lock;
    std::condition_variable idle; // notified when an open or a read ends
};

// Packets held back before the header, each with its media type; owned.
// They are held while a copied video's parameters are incomplete, and, in
// an output that shifts its times to start at 0 from the first packet it
// is given (Matroska, FLV, ...: no negative times), until each stream has
// a packet, so that the earliest of them sets the shift of every stream,
// as in FFmpeg's interleaved writing (the AAC encoder's priming otherwise
// lies before the first video packet and stays negative).
struct velto_format_held {
    std::deque<std::pair<int, AVPacket *>> packets;
    bool filled = true;      // the copied video's parameters are complete
    bool first_times = false; // held until each stream has a packet
    bool audio_seen = false;
    bool video_seen = false;

    ~velto_format_held()
    {
        for (auto &held : packets)
            av_packet_free(&held.second);
    }
};

namespace {

constexpr const char *kFile = "velto/velto/format";
// Packets held at most while a copied video's parameters are completed.
constexpr size_t kMaxHeld = 512;

// `state` and `abort_request` are polled by a closing thread while another
// thread opens or reads; `interrupt_at` is set from any thread.
static_assert(velto_atomic_fits<int32_t> && velto_atomic_fits<int64_t>);
static_assert(offsetof(velto_format, interrupt_at) % sizeof(int64_t) == 0);

void network_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { avformat_network_init(); });
}

bool abort_requested(velto_format *fmt)
{
    if (fmt->abort_flag && fmt->abort_flag->load() != 0)
        return true;
    return fmt->abort_request.load() == VELTO_FORMAT_ABORT;
}

// True once the operation in progress has received no byte for longer than
// the bound. Progress is the input's byte count; before the input's I/O
// exists (connecting, HTTP headers) the count stays -1 and the operation's
// start is the last progress.
bool silent_too_long(velto_format *fmt)
{
    if (fmt->io_timeout_ms <= 0)
        return false;
    int64_t now = av_gettime_relative();
    const AVFormatContext *ctx = fmt->fmt_ctx;
    int64_t bytes = ctx && ctx->pb ? ctx->pb->bytes_read : -1;
    if (bytes != fmt->io_bytes) {
        fmt->io_bytes = bytes;
        fmt->io_since = now;
        return false;
    }
    if (now - fmt->io_since < int64_t(fmt->io_timeout_ms) * 1000)
        return false;
    if (!fmt->io_timed_out)
        velto_logp(0, VELTO_LOG_ERROR, kFile, "interrupt_cb", "no data from the source for %d ms",
                   fmt->io_timeout_ms);
    fmt->io_timed_out = 1;
    return true;
}

// A requested interruption: blocking I/O gives up from its time on.
bool interrupt_due(velto_format *fmt)
{
    int64_t when = fmt->interrupt_at.load();
    return when != 0 && av_gettime_relative() >= when;
}

// Makes FFmpeg's blocking I/O give up once a close has asked for it, while
// an interruption is requested, or once the source has been silent for too
// long.
int interrupt_cb(void *opaque)
{
    auto *fmt = static_cast<velto_format *>(opaque);
    if (abort_requested(fmt))
        return AVERROR_EXIT;
    if (interrupt_due(fmt)) {
        fmt->interrupted = VELTO_FORMAT_FAIL_INTERRUPTED;
        return AVERROR_EXIT;
    }
    if (!silent_too_long(fmt))
        return 0;
    fmt->interrupted = VELTO_FORMAT_FAIL_SILENCE;
    return AVERROR_EXIT;
}

// Ends an open or a read of an input: the state is the last thing written,
// under the waiter's lock, since a closing thread may release the record
// as soon as it sees it.
int end_input_call(velto_format *fmt, int32_t state, int code)
{
    std::lock_guard<std::mutex> guard(fmt->waiter->lock);
    fmt->state.store(state);
    fmt->waiter->idle.notify_all();
    return code;
}

void set_failure(velto_format *fmt, int32_t failure, int code)
{
    fmt->failure = failure;
    fmt->failure_code = code;
}

// Why a blocking call on the input gave up with `r`: an abort, an
// interruption or the silence bound (also when they cut an earlier call
// short: the I/O then stays failed, and demuxers often answer that with
// AVERROR_EOF), an error of the I/O, or the demuxer's own error. Only a
// read that found the end (`end_ok`) fails with nothing to blame.
void record_failure(velto_format *fmt, int r, bool end_ok)
{
    const AVIOContext *pb = fmt->fmt_ctx ? fmt->fmt_ctx->pb : nullptr;
    int io = pb ? pb->error : 0;
    if (abort_requested(fmt))
        set_failure(fmt, VELTO_FORMAT_FAIL_ABORTED, AVERROR_EXIT);
    else if (fmt->interrupted == VELTO_FORMAT_FAIL_INTERRUPTED)
        set_failure(fmt, VELTO_FORMAT_FAIL_INTERRUPTED, AVERROR_EXIT);
    else if (fmt->interrupted == VELTO_FORMAT_FAIL_SILENCE)
        set_failure(fmt, VELTO_FORMAT_FAIL_SILENCE, AVERROR(ETIMEDOUT));
    else if (io < 0 && io != AVERROR_EOF)
        set_failure(fmt, VELTO_FORMAT_FAIL_ERROR, io);
    else if (r != AVERROR_EOF || !end_ok)
        set_failure(fmt, VELTO_FORMAT_FAIL_ERROR, r < 0 ? r : KAVO_E_FFMPEG);
    else
        set_failure(fmt, VELTO_FORMAT_FAIL_NONE, 0);
}

// A failed open of an input: why (a refusal of its lists first: what the
// container then answers follows from it), then the end of the call.
int fail_open_input(velto_format *fmt, int r, int code)
{
    if (fmt->refused[0])
        set_failure(fmt, VELTO_FORMAT_FAIL_REFUSED, KAVO_E_NOT_ALLOWED);
    else
        record_failure(fmt, r, false);
    return end_input_call(fmt, VELTO_FORMAT_CLOSED, code);
}

void log_read_end(velto_format *fmt)
{
    switch (fmt->failure) {
    case VELTO_FORMAT_FAIL_NONE:
        velto_logp(0, VELTO_LOG_DEBUG, kFile, "velto_format_get_pkt", "end of input");
        break;
    case VELTO_FORMAT_FAIL_INTERRUPTED:
    case VELTO_FORMAT_FAIL_ABORTED:
        velto_logp(0, VELTO_LOG_DEBUG, kFile, "velto_format_get_pkt", "read cut short");
        break;
    default:
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_format_get_pkt", "av read frame error");
    }
}

// Ends an open in progress: the state is the last thing written, since a
// closing thread may release the record as soon as it sees it.
int fail_open(velto_format *fmt, int code)
{
    fmt->state.store(VELTO_FORMAT_CLOSED);
    return code;
}

void record_stream_types(velto_format *fmt)
{
    for (int32_t &type : fmt->stream_types)
        type = -1;
    unsigned n = fmt->fmt_ctx->nb_streams;
    for (unsigned i = 0; i < n && i < VELTO_FORMAT_STREAM_SLOTS; i++)
        fmt->stream_types[i] = fmt->fmt_ctx->streams[i]->codecpar->codec_type;
}

AVStream *choose_stream(velto_format *fmt, AVMediaType type, int32_t *index, const char *none,
                        const char *found)
{
    int wanted = type == AVMEDIA_TYPE_AUDIO ? fmt->audio_track : -1;
    *index = av_find_best_stream(fmt->fmt_ctx, type, wanted, -1, nullptr, 0);
    if (*index < 0) {
        velto_logp(0, VELTO_LOG_WARNING, kFile, "velto_format_open_input", none);
        return nullptr;
    }
    velto_logp(0, VELTO_LOG_DEBUG, kFile, "velto_format_open_input", found, *index);
    return fmt->fmt_ctx->streams[*index];
}

// A host's choice of audio track names an audio stream of the source.
bool audio_track_exists(velto_format *fmt)
{
    int n = fmt->audio_track;
    if (n < 0)
        return true;
    if (unsigned(n) < fmt->fmt_ctx->nb_streams &&
        fmt->fmt_ctx->streams[n]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        return true;
    velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_format_open_input",
               "no audio track %d in the source", n);
    return false;
}

// An input named by a host's descriptor reads through an I/O context of
// its own (fd_io.h), which the format context then uses as given.
int open_descriptor_input(velto_format *fmt, const char *url)
{
    velto_fd_name name;
    int r = velto_fd_io_parse(url, &name);
    if (r == 0)
        r = velto_fd_io_open(&name, 0, &fmt->fmt_ctx->interrupt_callback, &fmt->own_io);
    if (r == 0)
        fmt->fmt_ctx->pb = fmt->own_io;
    return r;
}

// ---- Access ------------------------------------------------------------------

// Checks `url` against `list`: false, with the refusal kept for the
// failure's text and logged, when the list does not allow it.
bool allowed(velto_format *fmt, const char *url, const char *list, const char *func)
{
    if (velto_access_check(url, list, fmt->refused, sizeof(fmt->refused)) == 0)
        return true;
    velto_logp(0, VELTO_LOG_ERROR, kFile, func, "%s", fmt->refused);
    return false;
}

const char *source_protocols(const velto_format *fmt)
{
    return fmt->protocols ? fmt->protocols : VELTO_SOURCE_PROTOCOLS;
}

// What the container of a source opens besides it (a playlist's entries,
// a list's parts) passes the same check, then FFmpeg's own open.
int checked_io_open(AVFormatContext *s, AVIOContext **pb, const char *url, int flags,
                    AVDictionary **options)
{
    auto *fmt = static_cast<velto_format *>(s->opaque);
    if (!allowed(fmt, url, s->protocol_whitelist, "checked_io_open"))
        return KAVO_E_NOT_ALLOWED;
    return fmt->io_open_next(s, pb, url, flags, options);
}

// The lists of a source, on its context before the open: what it names
// passes them, and a remote source reaches nothing local through what it
// names (FFmpeg's own rule for the protocols a remote playlist may use).
int apply_source_access(velto_format *fmt, const char *url)
{
    AVFormatContext *ctx = fmt->fmt_ctx;
    char remote[VELTO_ACCESS_LIST_MAX + 1];
    const char *list = source_protocols(fmt);
    if (!velto_access_is_local(url)) {
        velto_access_remote_list(list, remote, sizeof(remote));
        list = remote;
    }
    int r = av_opt_set(ctx, "protocol_whitelist", list, 0);
    if (r == 0 && fmt->formats)
        r = av_opt_set(ctx, "format_whitelist", fmt->formats, 0);
    ctx->opaque = fmt;
    fmt->io_open_next = ctx->io_open;
    ctx->io_open = checked_io_open;
    return r;
}

// FFmpeg answers a container that is not on the list with EINVAL, which
// the open of a probed source gives for nothing else.
void note_container_refusal(velto_format *fmt, int r)
{
    if (!fmt->refused[0] && fmt->formats && r == AVERROR(EINVAL))
        snprintf(fmt->refused, sizeof(fmt->refused),
                 "the container is not allowed (allowed: %s)", fmt->formats);
}

// ---- Outputs -----------------------------------------------------------------

// Which bound ends the output's blocking I/O now, if any: the open's total
// bound while an open runs, else the silence of the write in progress,
// measured by the bytes the I/O has handed to its protocol.
int output_bound_hit(velto_format *fmt)
{
    int64_t now = av_gettime_relative();
    if (fmt->out_deadline != 0) {
        if (now < fmt->out_deadline)
            return VELTO_FORMAT_GAVE_UP_NONE;
        velto_logp(0, VELTO_LOG_ERROR, kFile, "output_interrupt_cb",
                   "output not opened within %d ms",
                   fmt->open_timeout_ms);
        return VELTO_FORMAT_GAVE_UP_OPEN;
    }
    if (fmt->io_timeout_ms <= 0)
        return VELTO_FORMAT_GAVE_UP_NONE;
    const AVFormatContext *ctx = fmt->fmt_ctx;
    int64_t bytes = ctx && ctx->pb ? ctx->pb->bytes_written : -1;
    if (bytes != fmt->out_bytes) {
        fmt->out_bytes = bytes;
        fmt->out_since = now;
        return VELTO_FORMAT_GAVE_UP_NONE;
    }
    if (now - fmt->out_since < int64_t(fmt->io_timeout_ms) * 1000)
        return VELTO_FORMAT_GAVE_UP_NONE;
    velto_logp(0, VELTO_LOG_ERROR, kFile, "output_interrupt_cb",
               "no progress writing to the output for %d ms",
               fmt->io_timeout_ms);
    return VELTO_FORMAT_GAVE_UP_SILENCE;
}

// True once the output's I/O has given up; it then stays given up, so
// that the trailer and the close after a failed write fail at once too.
bool output_gave_up(velto_format *fmt)
{
    if (fmt->out_cause == VELTO_FORMAT_GAVE_UP_NONE && abort_requested(fmt))
        fmt->out_cause = VELTO_FORMAT_GAVE_UP_ABORT;
    return fmt->out_cause != VELTO_FORMAT_GAVE_UP_NONE;
}

int output_interrupt_cb(void *opaque)
{
    auto *fmt = static_cast<velto_format *>(opaque);
    if (!output_gave_up(fmt))
        fmt->out_cause = output_bound_hit(fmt);
    return fmt->out_cause != VELTO_FORMAT_GAVE_UP_NONE ? AVERROR_EXIT : 0;
}

// Starts the silence count of a blocking operation on the output.
void output_io_begin(velto_format *fmt)
{
    fmt->out_bytes = -2; // differs from any count: the first check starts the clock
    fmt->out_since = av_gettime_relative();
}

// FFmpeg's result of an output operation, named by what made the I/O give
// up when it did; the first failure is kept in `out_error`.
int output_result(velto_format *fmt, int r)
{
    if (r >= 0)
        return r;
    if (fmt->out_cause == VELTO_FORMAT_GAVE_UP_ABORT)
        r = AVERROR_EXIT;
    else if (fmt->out_cause != VELTO_FORMAT_GAVE_UP_NONE)
        r = AVERROR(ETIMEDOUT);
    if (fmt->out_error == 0)
        fmt->out_error = r;
    return r;
}

void log_failure(const velto_format *fmt, const char *func, const char *what, int code)
{
    char text[128];
    velto_format_describe(fmt, code, text, sizeof(text));
    velto_logp(0, VELTO_LOG_ERROR, kFile, func, "%s: %s", what, text);
}

// A codec tag is kept only where the output container knows it for the
// codec (an MP4 'avc1' means nothing to FLV, whose muxer would refuse it);
// otherwise the muxer picks its own.
void fit_codec_tag(const AVOutputFormat *ofmt, AVCodecParameters *par)
{
    if (par->codec_tag && ofmt->codec_tag && av_codec_get_id(ofmt->codec_tag, par->codec_tag) != par->codec_id)
        par->codec_tag = 0;
}

// The output's streams, video first when `video_first` asks for it. A
// stream whose source is missing is left out: an output without a video
// source is an audio-only container.
bool add_streams(velto_format *fmt, bool has_audio, bool has_video)
{
    AVFormatContext *ctx = fmt->fmt_ctx;
    if (has_video && fmt->video_first && !(fmt->video_stream = avformat_new_stream(ctx, nullptr)))
        return false;
    if (has_audio && !(fmt->audio_stream = avformat_new_stream(ctx, nullptr)))
        return false;
    if (has_video && !fmt->video_stream && !(fmt->video_stream = avformat_new_stream(ctx, nullptr)))
        return false;
    return true;
}

// The audio stream takes the encoder's parameters and time base (1/rate),
// which the muxer keeps where its container allows.
bool fill_audio_stream(velto_format *fmt, const velto_encoder *enc)
{
    AVStream *st = fmt->audio_stream;
    if (avcodec_parameters_from_context(st->codecpar, enc->actx) < 0)
        return false;
    st->time_base = enc->actx->time_base;
    return true;
}

// The stream's side data (a display matrix, HDR descriptions, ...) as the
// source's stream has it.
bool copy_side_data(AVStream *st, const AVStream *src)
{
    for (int i = 0; i < src->nb_side_data; i++) {
        const AVPacketSideData &sd = src->side_data[i];
        uint8_t *data = av_stream_new_side_data(st, sd.type, sd.size);
        if (!data)
            return false;
        memcpy(data, sd.data, sd.size);
    }
    return true;
}

// A copied video stream keeps the source's parameters and, for a cover
// picture, its disposition, so that MP4 and M4A store it as cover art.
bool copy_video_stream(velto_format *fmt, const AVStream *src)
{
    AVStream *st = fmt->video_stream;
    if (avcodec_parameters_copy(st->codecpar, src->codecpar) < 0)
        return false;
    fit_codec_tag(fmt->fmt_ctx->oformat, st->codecpar);
    st->disposition |= src->disposition & AV_DISPOSITION_ATTACHED_PIC;
    // One SAR for stream and codec, the container's where it has one, as
    // FFmpeg's copy writes it: muxers such as Matroska refuse the two when
    // they differ (H.263's 12:11 under a 3GP's 1:1).
    AVRational sar = src->sample_aspect_ratio.num ? src->sample_aspect_ratio
                                                  : src->codecpar->sample_aspect_ratio;
    st->sample_aspect_ratio = sar;
    st->codecpar->sample_aspect_ratio = sar;
    if (!copy_side_data(st, src))
        return false;
    bool still = src->disposition & AV_DISPOSITION_ATTACHED_PIC;
    if (!still && velto_par_fill_needed(st->codecpar)) {
        fmt->held = new (std::nothrow) velto_format_held;
        fmt->video_fill = velto_par_fill_alloc(st->codecpar);
        if (!fmt->held)
            return false;
        fmt->held->filled = !fmt->video_fill;
    }
    fmt->in_video_time_base.num = src->time_base.num;
    fmt->in_video_time_base.den = src->time_base.den;
    return true;
}

// The container of an output named by a descriptor: the one its name
// gives, else MP4 for a descriptor that seeks and Matroska for a stream,
// which needs no seek. 0, or the descriptor's failure.
int descriptor_container(const char *url, char *container)
{
    velto_fd_name name;
    int r = velto_fd_io_parse(url, &name);
    if (r < 0)
        return r;
    int seekable = velto_fd_io_can_seek(&name, 1);
    if (seekable < 0)
        return seekable;
    const char *chosen = name.format[0] ? name.format : seekable ? "mp4" : "matroska";
    snprintf(container, VELTO_FD_IO_FORMAT_MAX, "%s", chosen);
    return 0;
}

// A muxer that reopens its output (MP4's faststart reads back what it
// wrote) gets another I/O context over the same descriptor; nothing else
// can be opened beside a descriptor.
// The host's descriptor may be closed by then: the second context is a
// dup() of the output's own.
int descriptor_io_open(AVFormatContext *s, AVIOContext **pb, const char *url, int flags,
                       AVDictionary **options)
{
    (void)options;
    auto *fmt = static_cast<velto_format *>(s->opaque);
    if (!fmt || !fmt->own_io || !s->url || !url || strcmp(url, s->url) != 0 ||
        (flags & AVIO_FLAG_WRITE)) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "descriptor_io_open",
                   "an output over a descriptor opens nothing beside it");
        return AVERROR(EPERM);
    }
    return velto_fd_io_reopen(fmt->own_io, &s->interrupt_callback, pb);
}

int descriptor_io_close(AVFormatContext *s, AVIOContext *pb)
{
    (void)s;
    return velto_fd_io_close(&pb);
}

// The I/O of an output named by a descriptor. MP4 and its kin need to seek
// back to finish a file: on a stream they are written fragmented.
int open_descriptor_output(velto_format *fmt, const char *url, const char *func)
{
    AVFormatContext *ctx = fmt->fmt_ctx;
    velto_fd_name name;
    int r = velto_fd_io_parse(url, &name);
    if (r == 0)
        r = velto_fd_io_open(&name, 1, &ctx->interrupt_callback, &fmt->own_io);
    if (r < 0) {
        fmt->out_error = r;
        log_failure(fmt, func, "avio open error", r);
        return KAVO_E_FFMPEG;
    }
    ctx->pb = fmt->own_io;
    ctx->opaque = fmt;
    ctx->io_open = descriptor_io_open;
    ctx->io_close2 = descriptor_io_close;
    fmt->out_created = 1;
    if (!velto_fd_io_seekable(fmt->own_io) && ctx->oformat->priv_class &&
        av_opt_find(ctx->priv_data, "movflags", nullptr, 0, 0))
        av_opt_set(ctx->priv_data, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
    return 0;
}

// Local outputs are named by a plain path or a file: URL; FFmpeg's file
// protocol opens what follows "file:" as the path.
const char *local_path(const char *url)
{
    const char *protocol = avio_find_protocol_name(url);
    if (!protocol || strcmp(protocol, "file") != 0)
        return nullptr;
    return strncmp(url, "file:", 5) == 0 ? url + 5 : url;
}

// Before the open of a local output: a regular file at its name is
// replaced, so that the output is a file this record creates; it is made
// here, exclusively, and known by its device and inode, which is what a
// failed save may remove. Anything else at the name (a link the host
// made, a device, a pipe) is written through and never removed.
void claim_local_file(velto_format *fmt, const char *url)
{
    const char *path = local_path(url);
    if (!path)
        return;
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode) || unlink(path) != 0)
            return;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return; // the open that follows tells why
    if (fstat(fd, &st) == 0) {
        fmt->out_owned = 1;
        fmt->out_dev = uint64_t(st.st_dev);
        fmt->out_ino = uint64_t(st.st_ino);
    }
    close(fd);
}

// Deletes the output file when it is still the one this record created.
int remove_owned_file(velto_format *fmt, const char *path)
{
    struct stat st;
    if (!fmt->out_owned || lstat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_dev) != fmt->out_dev || uint64_t(st.st_ino) != fmt->out_ino)
        return 0;
    fmt->out_owned = 0;
    if (unlink(path) == 0 || errno == ENOENT)
        return 0;
    return AVERROR(errno);
}

// Opens the I/O of an output that needs a file, under the interrupt
// callback: the open's total bound and the abort apply. 0 or KAVO_E_FFMPEG.
int open_output_io(velto_format *fmt, const char *url, const char *func)
{
    AVFormatContext *ctx = fmt->fmt_ctx;
    if (ctx->oformat->flags & AVFMT_NOFILE)
        return 0;
    if (velto_fd_io_is_name(url))
        return open_descriptor_output(fmt, url, func);
    int r = AVERROR_EXIT;
    if (!output_gave_up(fmt)) {
        int64_t bound = int64_t(fmt->open_timeout_ms) * 1000;
        fmt->out_deadline = bound > 0 ? av_gettime_relative() + bound : 0;
        claim_local_file(fmt, url);
        AVDictionary *options = nullptr;
        av_dict_set(&options, "protocol_whitelist", ctx->protocol_whitelist, 0);
        r = avio_open2(&ctx->pb, url, AVIO_FLAG_WRITE, &ctx->interrupt_callback, &options);
        av_dict_free(&options);
        fmt->out_deadline = 0;
    }
    if (r < 0) {
        log_failure(fmt, func, "avio open error", output_result(fmt, r));
        return KAVO_E_FFMPEG;
    }
    fmt->out_created = 1;
    return 0;
}

// Shared steps of both output opens. The video stream is copied from
// `src_video` when `copy_video` is set, else taken from the encoder.
int open_output(velto_format *fmt, velto_encoder *enc, bool copy_video, AVStream *src_video,
                const char *url, const char *func)
{
    if (!fmt || !enc || !url)
        return KAVO_E_ARG;
    network_init_once();
    fmt->state.store(VELTO_FORMAT_OPENING);

    char container[VELTO_FD_IO_FORMAT_MAX] = "";
    if (velto_fd_io_is_name(url)) {
        if (int d = descriptor_container(url, container); d < 0) {
            fmt->out_error = d;
            log_failure(fmt, func, "output descriptor error", d);
            return fail_open(fmt, KAVO_E_FFMPEG);
        }
    }
    int r = avformat_alloc_output_context2(&fmt->fmt_ctx, nullptr,
                                           container[0] ? container : nullptr, url);
    if (r < 0 || !fmt->fmt_ctx) {
        // Short of memory, FFmpeg found no container for the name.
        fmt->out_error = r == AVERROR(ENOMEM) ? r : AVERROR_MUXER_NOT_FOUND;
        velto_logp(0, VELTO_LOG_ERROR, kFile, func, "alloc output context2 error ");
        return fail_open(fmt, KAVO_E_FFMPEG);
    }
    AVFormatContext *ctx = fmt->fmt_ctx;
    ctx->interrupt_callback.callback = output_interrupt_cb;
    ctx->interrupt_callback.opaque = fmt;
    const char *protocols = fmt->protocols ? fmt->protocols : VELTO_OUTPUT_PROTOCOLS;
    if (!allowed(fmt, url, protocols, func)) {
        fmt->out_error = KAVO_E_NOT_ALLOWED;
        return fail_open(fmt, KAVO_E_FFMPEG);
    }
    // What the muxer opens itself (segments, a second pass) passes the list too.
    if (av_opt_set(ctx, "protocol_whitelist", protocols, 0) < 0) {
        fmt->out_error = AVERROR(ENOMEM);
        return fail_open(fmt, KAVO_E_FFMPEG);
    }
    bool has_audio = enc->actx != nullptr;
    bool has_video = copy_video ? src_video != nullptr : enc->vctx != nullptr;
    if (!has_audio && !has_video) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, func, "no stream for output");
        return fail_open(fmt, KAVO_E_FFMPEG);
    }
    if (!add_streams(fmt, has_audio, has_video))
        return fail_open(fmt, KAVO_E_FFMPEG);
    if (open_output_io(fmt, url, func) < 0)
        return fail_open(fmt, KAVO_E_FFMPEG);
    fmt->header_written = 0;

    if (has_audio && !fill_audio_stream(fmt, enc))
        return fail_open(fmt, KAVO_E_FFMPEG);
    if (has_video && copy_video) {
        if (!copy_video_stream(fmt, src_video))
            return fail_open(fmt, KAVO_E_FFMPEG);
    } else if (has_video &&
               avcodec_parameters_from_context(fmt->video_stream->codecpar, enc->vctx) < 0) {
        return fail_open(fmt, KAVO_E_FFMPEG);
    }
    fmt->state.store(VELTO_FORMAT_OPEN);
    return 0;
}

// The muxers of the MP4 family, which can move their index to the front.
bool mov_family(const AVOutputFormat *ofmt)
{
    static const char *const names[] = {"mp4", "mov", "ipod", "3gp", "3g2", "psp", "ismv", "f4v"};
    for (const char *name : names) {
        if (strcmp(ofmt->name, name) == 0)
            return true;
    }
    return false;
}

// A local MP4 or M4A is written with its index at the front (a second
// pass that reads the file back), so that it can start playing before it
// is all downloaded; so is one into a file descriptor open for reading
// too, whose second pass reads through another context over it.
bool wants_faststart(const velto_format *fmt)
{
    const AVFormatContext *ctx = fmt->fmt_ctx;
    bool rereadable = fmt->own_io ? velto_fd_io_rereadable(fmt->own_io) != 0
                                  : local_path(ctx->url) != nullptr;
    return fmt->faststart && mov_family(ctx->oformat) && rereadable && ctx->pb &&
           ctx->pb->seekable;
}

// The copied video's times are checked against what its muxer accepts.
bool make_video_times(velto_format *fmt)
{
    const AVStream *st = fmt->video_stream;
    if (!st || fmt->in_video_time_base.den <= 0 ||
        (fmt->fmt_ctx->oformat->flags & AVFMT_NOTIMESTAMPS))
        return true;
    bool strict = !(fmt->fmt_ctx->oformat->flags & AVFMT_TS_NONSTRICT);
    fmt->video_times = velto_mux_times_alloc(st->time_base.num, st->time_base.den, strict);
    return fmt->video_times != nullptr;
}

// A copied video whose parameters stayed incomplete is refused where its
// muxer would write a stream no reader accepts.
int check_video_parameters(velto_format *fmt)
{
    const AVStream *st = fmt->video_stream;
    if (!st || !mov_family(fmt->fmt_ctx->oformat) || !velto_par_fill_required(st->codecpar))
        return 0;
    fmt->out_reason = "the video's pixel format is unknown (no picture of it decodes), so the "
                      "output could not be read";
    velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_format_send_pkt", "%s", fmt->out_reason);
    return output_result(fmt, AVERROR_INVALIDDATA);
}

// When the muxer refused the header with a bare "Invalid argument", a
// stream whose codec the output's container cannot hold is named as the
// reason.
void explain_refused_header(velto_format *fmt, int r)
{
    const AVFormatContext *ctx = fmt->fmt_ctx;
    if (r != AVERROR(EINVAL) || fmt->out_error != r)
        return;
    for (unsigned i = 0; i < ctx->nb_streams; i++) {
        const AVCodecParameters *par = ctx->streams[i]->codecpar;
        if (avformat_query_codec(ctx->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) != 0)
            continue;
        fmt->out_reason = par->codec_type == AVMEDIA_TYPE_VIDEO
                              ? "the output's container cannot hold the source's video codec "
                                "(an MKV output holds most)"
                              : "the output's container cannot hold the sound's codec";
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_format_send_pkt", "%s: %s", fmt->out_reason,
                   avcodec_get_name(par->codec_id));
        return;
    }
}

int write_header(velto_format *fmt)
{
    if (int r = check_video_parameters(fmt); r < 0)
        return r;
    AVDictionary *options = nullptr;
    if (wants_faststart(fmt))
        av_dict_set(&options, "movflags", "+faststart", 0);
    int r = output_result(fmt, avformat_write_header(fmt->fmt_ctx, &options));
    av_dict_free(&options);
    if (r < 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_format_send_pkt", "write header error\n");
        explain_refused_header(fmt, r);
        return r;
    }
    fmt->header_written = 1;
    if (!make_video_times(fmt))
        return output_result(fmt, AVERROR(ENOMEM));
    return 0;
}

// Metadata copied from a source, "encoder" aside: the muxer or the
// encoder names itself.
int copy_metadata(AVDictionary **to, const AVDictionary *from)
{
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_get(from, "", e, AV_DICT_IGNORE_SUFFIX))) {
        if (av_strcasecmp(e->key, "encoder") == 0)
            continue;
        if (av_dict_set(to, e->key, e->value, 0) < 0)
            return AVERROR(ENOMEM);
    }
    return 0;
}

// Closes the output's I/O once; its last buffered bytes are written first,
// while the silence count can see them go. The protocol's own close runs
// the interrupt callback after FFmpeg has freed the I/O context, so the
// format context no longer points at it by then.
int close_output_io(velto_format *fmt)
{
    AVFormatContext *ctx = fmt->fmt_ctx;
    fmt->out_done = 1;
    AVIOContext *pb = ctx->pb;
    if ((ctx->oformat->flags & AVFMT_NOFILE) || !pb)
        return 0;
    avio_flush(pb);
    ctx->pb = nullptr;
    // A descriptor's I/O stays until the record's close, which a failed
    // output's discard may still need.
    if (pb == fmt->own_io)
        return output_result(fmt, pb->error);
    return output_result(fmt, avio_close(pb));
}

// Video packets of an output that copies a source's video stream carry
// counts of that stream's time base. Audio packets from the encoder say
// their time base (1/rate); any other packet is in milliseconds.
AVRational packet_time_base(const velto_format *fmt, const AVPacket *p, int media_type)
{
    if (media_type == AVMEDIA_TYPE_VIDEO && fmt->in_video_time_base.den > 0)
        return AVRational{fmt->in_video_time_base.num, fmt->in_video_time_base.den};
    if (media_type == AVMEDIA_TYPE_AUDIO && p->time_base.num > 0 && p->time_base.den > 0)
        return p->time_base;
    return AVRational{1, 1000};
}

// Probing decodes the first frames of each stream: with a picture bound,
// FFmpeg allocates no picture of more pixels (a damaged header that
// claims a huge size fails there instead of taking gigabytes).
int find_stream_info(velto_format *fmt)
{
    AVFormatContext *ctx = fmt->fmt_ctx;
    int64_t pixels = int64_t(fmt->max_width) * fmt->max_height;
    if (pixels <= 0 || ctx->nb_streams == 0)
        return avformat_find_stream_info(ctx, nullptr);
    unsigned n = ctx->nb_streams;
    auto *options = static_cast<AVDictionary **>(calloc(n, sizeof(AVDictionary *)));
    if (!options)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < n; i++)
        av_dict_set_int(&options[i], "max_pixels", pixels, 0);
    int r = avformat_find_stream_info(ctx, options);
    for (unsigned i = 0; i < n; i++)
        av_dict_free(&options[i]);
    free(options);
    return r;
}

} // namespace

velto_format *velto_format_alloc(void)
{
    auto *fmt = static_cast<velto_format *>(calloc(1, sizeof(velto_format)));
    if (fmt && !(fmt->waiter = new (std::nothrow) velto_format_waiter)) {
        free(fmt);
        fmt = nullptr;
    }
    if (!fmt) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_format_alloc", "no mem");
        return nullptr;
    }
    for (int32_t &type : fmt->stream_types)
        type = -1;
    fmt->audio_index = -1;
    fmt->video_index = -1;
    fmt->audio_track = -1;
    fmt->state = VELTO_FORMAT_CLOSED;
    fmt->io_timeout_ms = VELTO_FORMAT_IO_TIMEOUT_MS;
    fmt->open_timeout_ms = VELTO_FORMAT_OPEN_TIMEOUT_MS;
    fmt->faststart = 1;
    return fmt;
}

int velto_format_open_input(velto_format *fmt, const char *url, int reserved)
{
    (void)reserved;
    if (!fmt)
        return KAVO_E_ARG;
    fmt->state.store(VELTO_FORMAT_OPENING);
    fmt->interrupted = 0;
    set_failure(fmt, VELTO_FORMAT_FAIL_NONE, 0);
    if (!url)
        return fail_open_input(fmt, AVERROR(EINVAL), KAVO_E_ARG);
    fmt->refused[0] = '\0';
    if (!allowed(fmt, url, fmt->protocols ? fmt->protocols : VELTO_SOURCE_DIRECT_PROTOCOLS,
                 __func__))
        return fail_open_input(fmt, AVERROR(EINVAL), KAVO_E_FFMPEG);
    network_init_once();
    fmt->fmt_ctx = avformat_alloc_context();
    if (!fmt->fmt_ctx || apply_source_access(fmt, url) < 0)
        return fail_open_input(fmt, AVERROR(ENOMEM), VELTO_E_NO_MEMORY);
    fmt->fmt_ctx->interrupt_callback.callback = interrupt_cb;
    fmt->fmt_ctx->interrupt_callback.opaque = fmt;
    velto_format_io_begin(fmt);
    if (velto_fd_io_is_name(url)) {
        if (int r = open_descriptor_input(fmt, url); r < 0) {
            avformat_free_context(fmt->fmt_ctx);
            fmt->fmt_ctx = nullptr;
            velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "open input error");
            return fail_open_input(fmt, r, KAVO_E_FFMPEG);
        }
    }

    // On failure FFmpeg frees the context and clears the pointer.
    int r = avformat_open_input(&fmt->fmt_ctx, url, nullptr, nullptr);
    if (r < 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "open input error");
        note_container_refusal(fmt, r);
        return fail_open_input(fmt, r, KAVO_E_FFMPEG);
    }
    if (abort_requested(fmt))
        return fail_open_input(fmt, AVERROR_EXIT, KAVO_E_FFMPEG);
    r = find_stream_info(fmt);
    if (r < 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "can not find stream info");
        return fail_open_input(fmt, r, KAVO_E_FFMPEG);
    }
    if (abort_requested(fmt))
        return fail_open_input(fmt, AVERROR_EXIT, KAVO_E_FFMPEG);

    record_stream_types(fmt);
    if (!audio_track_exists(fmt))
        return fail_open_input(fmt, AVERROR_STREAM_NOT_FOUND, KAVO_E_NO_ENTRY);
    fmt->audio_stream = choose_stream(fmt, AVMEDIA_TYPE_AUDIO, &fmt->audio_index,
                                      "no audio in media", "find audio at index : %d");
    fmt->video_stream = choose_stream(fmt, AVMEDIA_TYPE_VIDEO, &fmt->video_index,
                                      "no video in media", "find video at index : %d");
    if (!fmt->audio_stream && !fmt->video_stream)
        return fail_open_input(fmt, AVERROR_STREAM_NOT_FOUND, KAVO_E_NO_ENTRY);
    return end_input_call(fmt, VELTO_FORMAT_OPEN, 0);
}

int velto_format_open_output(velto_format *fmt, velto_encoder *encoder, const char *url,
                             int reserved)
{
    (void)reserved;
    return open_output(fmt, encoder, false, nullptr, url, __func__);
}

int velto_format_open_output_with_vpar(velto_format *fmt, velto_encoder *encoder,
                                       AVStream *src_video, const char *url, int reserved)
{
    (void)reserved;
    return open_output(fmt, encoder, true, src_video, url, __func__);
}

int velto_format_copy_source_info(velto_format *fmt, const velto_format *src)
{
    if (!fmt || !src || !fmt->fmt_ctx || !fmt->fmt_ctx->oformat || !src->fmt_ctx)
        return KAVO_E_ARG;
    int r = copy_metadata(&fmt->fmt_ctx->metadata, src->fmt_ctx->metadata);
    if (r == 0 && fmt->video_stream && src->video_stream)
        r = copy_metadata(&fmt->video_stream->metadata, src->video_stream->metadata);
    if (r == 0 && fmt->audio_stream && src->audio_stream)
        r = copy_metadata(&fmt->audio_stream->metadata, src->audio_stream->metadata);
    return r;
}

int velto_format_get_pkt(velto_format *fmt, AVPacket *avpkt)
{
    if (!fmt || !avpkt || !fmt->fmt_ctx || !fmt->fmt_ctx->iformat)
        return KAVO_E_ARG;
    fmt->state.store(VELTO_FORMAT_READING);
    velto_format_io_begin(fmt);
    int r = av_read_frame(fmt->fmt_ctx, avpkt);
    if (r >= 0) {
        set_failure(fmt, VELTO_FORMAT_FAIL_NONE, 0);
        return end_input_call(fmt, VELTO_FORMAT_READ_OK, 0);
    }
    record_failure(fmt, r, true);
    log_read_end(fmt);
    return end_input_call(fmt, VELTO_FORMAT_READ_FAILED, KAVO_E_FFMPEG);
}

namespace {

// Writes one packet of `media_type` (its times in the sender's time base)
// to its stream, through the muxer's interleaving when `interleaved`; the
// header is written.
int write_one(velto_format *fmt, int media_type, AVPacket *p, bool interleaved = false)
{
    AVStream *st;
    if (media_type == AVMEDIA_TYPE_VIDEO)
        st = fmt->video_stream;
    else if (media_type == AVMEDIA_TYPE_AUDIO)
        st = fmt->audio_stream;
    else
        return KAVO_E_UNSUPPORTED;
    if (!st)
        return KAVO_E_NO_ENTRY;

    AVRational from = packet_time_base(fmt, p, media_type);
    auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    p->stream_index = st->index;
    p->pts = av_rescale_q_rnd(p->pts, from, st->time_base, rounding);
    p->dts = av_rescale_q_rnd(p->dts, from, st->time_base, rounding);
    p->duration = av_rescale_q(p->duration, from, st->time_base);
    p->time_base = st->time_base;
    p->pos = -1;
    if (st == fmt->video_stream && fmt->video_times && !velto_mux_times_fix(fmt->video_times, p))
        return 0; // a repeat of the packet before: written once

    // The stream's duration follows the last packet written.
    if (p->pts != AV_NOPTS_VALUE) {
        if (st->start_time == AV_NOPTS_VALUE)
            st->start_time = p->pts;
        st->duration = p->pts - st->start_time;
    }
    if (interleaved)
        return output_result(fmt, av_interleaved_write_frame(fmt->fmt_ctx, p));
    return output_result(fmt, av_write_frame(fmt->fmt_ctx, p));
}

// Writes the header and then the packets held for it through the muxer's
// interleaving, which looks at all of them for the earliest time that sets
// the shift of an output without negative times; later packets are
// written as they come.
int write_header_and_held(velto_format *fmt)
{
    int r = write_header(fmt);
    velto_format_held *held = fmt->held;
    fmt->held = nullptr;
    if (!held)
        return r;
    for (auto &[type, p] : held->packets) {
        if (r >= 0)
            r = write_one(fmt, type, p, true);
    }
    if (r >= 0)
        r = output_result(fmt, av_interleaved_write_frame(fmt->fmt_ctx, nullptr));
    delete held;
    return r < 0 ? r : 0;
}

// Whether the output's times are shifted to start at 0 by its first
// packet: a format that takes no negative times, with sound and video.
bool shifts_from_first_packet(const velto_format *fmt)
{
    return fmt->audio_stream && fmt->video_stream &&
           !(fmt->fmt_ctx->oformat->flags & AVFMT_TS_NEGATIVE);
}

// Before the header (see velto_format_held): each video packet is decoded
// until a picture fills in a copied video's missing parameters, and every
// packet is held meanwhile. 0 when the packet was held, or written with
// the header and the packets held before it; the failure otherwise.
int hold_before_header(velto_format *fmt, velto_pkt *pkt)
{
    velto_format_held *held = fmt->held;
    bool video = pkt->media_type == AVMEDIA_TYPE_VIDEO;
    if (video && !held->filled)
        held->filled = velto_par_fill_feed(fmt->video_fill, pkt->avpkt, fmt->video_stream->codecpar) != 0;
    held->video_seen |= video;
    held->audio_seen |= pkt->media_type == AVMEDIA_TYPE_AUDIO;
    AVPacket *copy = av_packet_clone(pkt->avpkt);
    if (!copy)
        return output_result(fmt, AVERROR(ENOMEM));
    held->packets.emplace_back(pkt->media_type, copy);
    bool waiting = !held->filled || (held->first_times && !(held->audio_seen && held->video_seen));
    if (waiting && held->packets.size() < kMaxHeld)
        return 0;
    return write_header_and_held(fmt);
}

} // namespace

int velto_format_send_pkt(velto_format *fmt, velto_pkt *pkt)
{
    if (!fmt || !pkt || !pkt->avpkt || !fmt->fmt_ctx || !fmt->fmt_ctx->oformat)
        return KAVO_E_ARG;
    if (fmt->out_done)
        return KAVO_E_STATE;
    // An output whose I/O gave up writes nothing more.
    if (output_gave_up(fmt))
        return output_result(fmt, AVERROR_EXIT);
    output_io_begin(fmt);
    if (!fmt->header_written && !fmt->held && shifts_from_first_packet(fmt)) {
        fmt->held = new (std::nothrow) velto_format_held;
        if (!fmt->held)
            return output_result(fmt, AVERROR(ENOMEM));
    }
    if (!fmt->header_written && fmt->held) {
        fmt->held->first_times = shifts_from_first_packet(fmt);
        return hold_before_header(fmt, pkt);
    }
    if (!fmt->header_written) {
        if (int r = write_header(fmt); r < 0)
            return r;
    }
    return write_one(fmt, pkt->media_type, pkt->avpkt);
}

int velto_format_set_io_timeout(velto_format *fmt, int ms)
{
    if (!fmt || ms < 0)
        return KAVO_E_ARG;
    fmt->io_timeout_ms = ms;
    return 0;
}

int velto_format_set_open_timeout(velto_format *fmt, int ms)
{
    if (!fmt || ms < 0)
        return KAVO_E_ARG;
    fmt->open_timeout_ms = ms;
    return 0;
}

void velto_format_io_begin(velto_format *fmt)
{
    if (!fmt)
        return;
    fmt->io_timed_out = 0;
    fmt->io_bytes = -2; // differs from any count: the first check starts the clock
    fmt->io_since = av_gettime_relative();
}

int velto_format_failure(const velto_format *fmt, char *text, int size)
{
    if (text && size > 0)
        text[0] = '\0';
    if (!fmt)
        return 0;
    if (text && size > 0) {
        switch (fmt->failure) {
        case VELTO_FORMAT_FAIL_NONE:
            break;
        case VELTO_FORMAT_FAIL_SILENCE:
            snprintf(text, size_t(size), "no data from the source for %d ms", fmt->io_timeout_ms);
            break;
        case VELTO_FORMAT_FAIL_INTERRUPTED:
            snprintf(text, size_t(size), "interrupted");
            break;
        case VELTO_FORMAT_FAIL_ABORTED:
            snprintf(text, size_t(size), "aborted");
            break;
        case VELTO_FORMAT_FAIL_REFUSED:
            av_strlcpy(text, fmt->refused, size_t(size));
            break;
        default:
            snprintf(text, size_t(size), "%s", velto_result_text(fmt->failure_code));
        }
    }
    return fmt->failure_code;
}

int velto_format_seekable(const velto_format *fmt)
{
    const AVFormatContext *ctx = fmt ? fmt->fmt_ctx : nullptr;
    if (!ctx || !ctx->iformat)
        return 0;
    return !ctx->pb || ctx->pb->seekable != 0;
}

void velto_format_resume(velto_format *fmt)
{
    if (!fmt)
        return;
    velto_format_interrupt_at(fmt, 0);
    if (!fmt->interrupted)
        return;
    fmt->interrupted = 0;
    // The cut-short call left the I/O marked as failed and at its end; no
    // byte was lost, so it can go on (a silent source, once it sends again).
    AVIOContext *pb = fmt->fmt_ctx ? fmt->fmt_ctx->pb : nullptr;
    if (pb) {
        if (pb->error == AVERROR_EXIT)
            pb->error = 0;
        pb->eof_reached = 0;
    }
}

void velto_format_abort(velto_format *fmt)
{
    if (fmt)
        fmt->abort_request.store(VELTO_FORMAT_ABORT);
}

void velto_format_interrupt_at(velto_format *fmt, int64_t when)
{
    if (fmt)
        fmt->interrupt_at.store(when);
}

int velto_format_close(velto_format *fmt)
{
    if (!fmt)
        return KAVO_E_ARG;
    auto &state = fmt->state;
    auto busy = [&state] {
        int s = state.load();
        return s == VELTO_FORMAT_OPENING || s == VELTO_FORMAT_READING;
    };
    if (busy())
        fmt->abort_request.store(VELTO_FORMAT_ABORT);
    {
        std::unique_lock<std::mutex> guard(fmt->waiter->lock);
        fmt->waiter->idle.wait(guard, [&] { return !busy(); });
    }

    AVFormatContext *ctx = fmt->fmt_ctx;
    if (ctx && ctx->oformat) {
        if (!fmt->out_done && fmt->header_written) {
            output_io_begin(fmt);
            int r = output_result(fmt, av_write_trailer(ctx));
            if (r < 0)
                log_failure(fmt, __func__, "write trailer error", r);
        }
        if (!fmt->out_done) {
            int r = close_output_io(fmt);
            if (r < 0)
                log_failure(fmt, __func__, "close output error", r);
        }
        avformat_free_context(ctx);
    } else if (ctx) {
        avformat_close_input(&ctx);
    }
    velto_fd_io_close(&fmt->own_io);
    velto_mux_times_free(fmt->video_times);
    velto_par_fill_free(fmt->video_fill);
    delete fmt->held;
    delete fmt->waiter;
    free(fmt);
    return 0;
}

/* ---- End of an output (used by the media context) ----------------------- */

int velto_format_finish_output(velto_format *fmt)
{
    if (!fmt || !fmt->fmt_ctx || !fmt->fmt_ctx->oformat)
        return KAVO_E_ARG;
    if (fmt->out_done)
        return KAVO_E_STATE;
    output_io_begin(fmt);
    int r = output_gave_up(fmt) ? output_result(fmt, AVERROR_EXIT) : 0;
    if (r == 0 && !fmt->header_written)
        r = write_header_and_held(fmt);
    if (r == 0) {
        r = output_result(fmt, av_write_trailer(fmt->fmt_ctx));
        if (r < 0)
            log_failure(fmt, __func__, "write trailer error", r);
    }
    output_io_begin(fmt);
    int c = close_output_io(fmt);
    if (c < 0)
        log_failure(fmt, __func__, "close output error", c);
    return r < 0 ? r : c;
}

int velto_format_discard_output(velto_format *fmt, int remove_file)
{
    if (!fmt)
        return KAVO_E_ARG;
    if (!fmt->fmt_ctx)
        return 0; // never made: nothing to close or delete
    if (!fmt->fmt_ctx->oformat)
        return KAVO_E_ARG;
    if (!fmt->out_done) {
        output_io_begin(fmt);
        close_output_io(fmt); // what it still held is thrown away anyway
    }
    if (fmt->own_io) {
        // A descriptor cannot be removed: a file behind it is emptied.
        int r = remove_file && fmt->out_created ? velto_fd_io_discard(fmt->own_io) : 0;
        fmt->out_created = 0;
        if (r < 0)
            log_failure(fmt, __func__, "empty output error", r);
        return r;
    }
    const char *path = local_path(fmt->fmt_ctx->url);
    if (!remove_file || !fmt->out_created || !path)
        return 0;
    fmt->out_created = 0;
    int r = remove_owned_file(fmt, path);
    if (r < 0)
        log_failure(fmt, __func__, "remove output error", r);
    return r;
}

void velto_format_describe(const velto_format *fmt, int code, char *text, int size)
{
    if (!text || size <= 0)
        return;
    int cause = fmt ? fmt->out_cause : VELTO_FORMAT_GAVE_UP_NONE;
    // A raised abort flag explains an exit before the I/O saw it.
    bool aborted = cause == VELTO_FORMAT_GAVE_UP_ABORT ||
                   (fmt && abort_requested(const_cast<velto_format *>(fmt)));
    if (aborted && code == AVERROR_EXIT)
        snprintf(text, size_t(size), "the output was aborted");
    else if (cause == VELTO_FORMAT_GAVE_UP_SILENCE && code == AVERROR(ETIMEDOUT))
        snprintf(text, size_t(size), "no progress writing to the output for %d ms",
                 fmt->io_timeout_ms);
    else if (cause == VELTO_FORMAT_GAVE_UP_OPEN && code == AVERROR(ETIMEDOUT))
        snprintf(text, size_t(size), "the output did not open within %d ms", fmt->open_timeout_ms);
    else if (code == KAVO_E_NOT_ALLOWED && fmt && fmt->refused[0])
        av_strlcpy(text, fmt->refused, size_t(size));
    else if (fmt && fmt->out_reason && code == fmt->out_error)
        av_strlcpy(text, fmt->out_reason, size_t(size));
    else
        av_strlcpy(text, velto_result_text(code), size_t(size));
}
