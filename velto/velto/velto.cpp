/*
 * Media context: the wrapper's facade, the velto_* calls made on a
 * context. Each checks the context and hands the work to the context's
 * dispatcher (internal.h), or for a seek and an output's end to its
 * container (format.h). A close may run on another thread while an open
 * or a packet read is in progress on the context.
 */
#include "velto/velto/velto.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
}

#include "velto/velto/access.h"
#include "velto/velto/codec.h"
#include "velto/velto/decoder.h"
#include "velto/velto/format.h"
#include "velto/velto/frame_duration.h"
#include "velto/velto/internal.h"

// A close on another thread waits here for velto_open to return.
struct velto_context_waiter {
    std::mutex lock;
    std::condition_variable idle; // notified when an open returns
};

namespace {

constexpr const char *kContextFile = "velto/velto/velto";

// `busy` and `closing` are shared between an opening and a closing thread.
static_assert(velto_atomic_fits<int32_t>);

bool valid_context(const velto_context *ctx)
{
    return ctx && ctx->magic == VELTO_CONTEXT_MAGIC;
}

// A context is opened once; opening it again releases the dispatcher of
// the earlier open instead of leaking it.
velto_internal *replace_internal(velto_context *ctx, int role)
{
    if (ctx->internal)
        velto_internal_close(ctx->internal);
    ctx->internal = velto_internal_alloc();
    if (ctx->internal)
        ctx->internal->role = role;
    return ctx->internal;
}

// A dispatcher for an output, with the context's bounds and abort flag.
velto_internal *output_internal(velto_context *ctx, int role)
{
    velto_internal *internal = replace_internal(ctx, role);
    if (internal) {
        internal->abort_flag = ctx->abort_flag;
        internal->io_timeout_ms = ctx->io_timeout_ms;
        internal->open_timeout_ms = ctx->open_timeout_ms;
        internal->protocols = ctx->protocols;
    }
    return internal;
}

// The container of an output context, or NULL.
velto_format *output_format(velto_context *ctx)
{
    if (!valid_context(ctx) || !ctx->internal || ctx->internal->role == 0)
        return nullptr;
    return ctx->internal->format;
}

// Points the FFmpeg frame's planes into the record's interleaved samples;
// the record's buffer must outlive the encoder's use of the frame.
int fill_audio(AVFrame *f, const velto_frame *frame)
{
    if (!frame->data || frame->channels <= 0 || frame->nb_samples <= 0)
        return KAVO_E_ARG;
    f->nb_samples = frame->nb_samples;
    if (f->ch_layout.nb_channels != frame->channels) {
        av_channel_layout_uninit(&f->ch_layout);
        av_channel_layout_default(&f->ch_layout, frame->channels);
    }
    if (!f->data[0]) {
        int r = av_frame_get_buffer(f, 0);
        if (r < 0)
            return r;
    }
    int r = avcodec_fill_audio_frame(f, frame->channels, static_cast<AVSampleFormat>(frame->format),
                                     frame->data, frame->size, 1); // packed samples
    return r < 0 ? r : 0;
}

void copy_plane(uint8_t *dst, int dst_linesize, const uint8_t *src, int width, int height)
{
    for (int y = 0; y < height; y++)
        memcpy(dst + (size_t)y * dst_linesize, src + (size_t)y * width, width);
}

// Copies packed Y, U and V planes (no gaps between rows or planes) into the
// FFmpeg frame, row by row, since FFmpeg's rows are usually padded. A
// record too small for its own width and height is refused.
int fill_video(AVFrame *f, const velto_frame *frame)
{
    int w = frame->width, h = frame->height;
    if (!frame->data || w <= 0 || h <= 0)
        return KAVO_E_ARG;
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    if ((int64_t)frame->size < (int64_t)w * h + 2 * (int64_t)cw * ch)
        return KAVO_E_ARG;
    if (f->data[0] && (f->width != w || f->height != h || f->format != AV_PIX_FMT_YUV420P))
        av_frame_unref(f);
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    if (!f->data[0]) {
        int r = av_frame_get_buffer(f, 0);
        if (r < 0)
            return r;
    }
    const uint8_t *src = frame->data;
    copy_plane(f->data[0], f->linesize[0], src, w, h);
    src += (size_t)w * h;
    copy_plane(f->data[1], f->linesize[1], src, cw, ch);
    src += (size_t)cw * ch;
    copy_plane(f->data[2], f->linesize[2], src, cw, ch);
    return 0;
}

} // namespace

velto_context *velto_create_context(void)
{
    velto_log_raise_for_context();
    auto *ctx = static_cast<velto_context *>(calloc(1, sizeof(velto_context)));
    if (ctx && !(ctx->waiter = new (std::nothrow) velto_context_waiter)) {
        free(ctx);
        ctx = nullptr;
    }
    if (!ctx)
        return nullptr;
    ctx->magic = VELTO_CONTEXT_MAGIC;
    ctx->io_timeout_ms = VELTO_FORMAT_IO_TIMEOUT_MS;
    ctx->open_timeout_ms = VELTO_FORMAT_OPEN_TIMEOUT_MS;
    ctx->audio_track = -1;
    velto_logp(0, VELTO_LOG_DEBUG, kContextFile, __func__, "create context done");
    return ctx;
}

int velto_del_context(void)
{
    return KAVO_E_FFMPEG; // velto_close releases a context
}

namespace {

int open_input(velto_context *ctx, const char *url, int reserved, int no_url_ok)
{
    velto_internal *internal = replace_internal(ctx, 0);
    if (!internal)
        return VELTO_E_NO_MEMORY;
    if (!url && !no_url_ok) {
        velto_logp(0, VELTO_LOG_ERROR, kContextFile, "velto_open",
                   "there is no path for decoder use");
        return KAVO_E_ARG;
    }
    internal->abort_flag = &ctx->closing;
    internal->io_timeout_ms = ctx->io_timeout_ms;
    internal->video_copy = ctx->video_copy;
    internal->max_width = ctx->max_width;
    internal->max_height = ctx->max_height;
    internal->protocols = ctx->protocols;
    internal->formats = ctx->formats;
    internal->audio_track = ctx->audio_track;
    return velto_internal_open(internal, url, reserved);
}

} // namespace

// A close from another thread sets `closing`, which makes the open give up
// at its next blocking call or step, and waits for `busy` to fall before it
// releases anything; so the whole open is abortable.
int velto_open(velto_context *ctx, const char *url, int reserved, int no_url_ok)
{
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    ctx->busy.store(1);
    int r = ctx->closing.load() ? KAVO_E_FFMPEG : open_input(ctx, url, reserved, no_url_ok);
    if (ctx->closing.load() && r == 0)
        r = KAVO_E_FFMPEG;
    // The last access, under the waiter's lock: a closing thread may free
    // the context as soon as it sees `busy` fall.
    std::lock_guard<std::mutex> guard(ctx->waiter->lock);
    ctx->busy.store(0);
    ctx->waiter->idle.notify_all();
    return r;
}

int velto_open_with_par(velto_context *ctx, const char *url, int reserved, int role, int height,
                        int width, int ignored1, int video_bit_rate, int sample_rate, int channels,
                        int ignored2, int extra)
{
    (void)ignored1;
    (void)ignored2;
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    velto_internal *internal = output_internal(ctx, role);
    if (!internal)
        return VELTO_E_NO_MEMORY;
    return velto_internal_opne_with_par(internal, url, reserved, height, width, video_bit_rate,
                                        channels, sample_rate, extra);
}

int velto_open_with_vcodec(velto_context *ctx, velto_context *src, const char *url, int reserved,
                           int role, int height, int width, int ignored1, int video_bit_rate,
                           int sample_rate, int channels, int ignored2, int extra)
{
    (void)ignored1;
    (void)ignored2;
    if (!valid_context(ctx) || !valid_context(src) || src == ctx)
        return KAVO_E_ARG;
    velto_internal *internal = output_internal(ctx, role);
    if (!internal)
        return VELTO_E_NO_MEMORY;
    return velto_internal_opne_with_vcodec(internal, src->internal, url, reserved, height, width,
                                           video_bit_rate, channels, sample_rate, extra);
}

int velto_close(velto_context *ctx)
{
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    ctx->closing.store(1);
    {
        std::unique_lock<std::mutex> guard(ctx->waiter->lock);
        ctx->waiter->idle.wait(guard, [ctx] { return ctx->busy.load() == 0; });
    }
    if (ctx->internal)
        velto_internal_close(ctx->internal);
    free(ctx->audio_par);
    free(ctx->protocols);
    free(ctx->formats);
    ctx->magic = 0;
    delete ctx->waiter;
    free(ctx);
    return 0;
}

void velto_abort(velto_context *ctx)
{
    if (valid_context(ctx))
        ctx->closing.store(1);
}

namespace {

// A copy of a list, or NULL for none; false when it is not a list or
// cannot be copied.
bool copy_list(const char *list, char **out)
{
    *out = nullptr;
    if (!list)
        return true;
    if (!velto_access_list_ok(list))
        return false;
    *out = strdup(list);
    return *out != nullptr;
}

} // namespace

int velto_set_access(velto_context *ctx, const char *protocols, const char *formats)
{
    if (!valid_context(ctx) || (protocols && !velto_access_list_ok(protocols)) ||
        (formats && !velto_access_list_ok(formats)))
        return KAVO_E_ARG;
    if (ctx->internal)
        return KAVO_E_STATE; // read by the open
    char *p, *f;
    if (!copy_list(protocols, &p) || !copy_list(formats, &f)) {
        free(p);
        return VELTO_E_NO_MEMORY;
    }
    free(ctx->protocols);
    free(ctx->formats);
    ctx->protocols = p;
    ctx->formats = f;
    return 0;
}

int velto_set_audio_track(velto_context *ctx, int index)
{
    if (!valid_context(ctx) || index < -1)
        return KAVO_E_ARG;
    if (ctx->internal)
        return KAVO_E_STATE; // read by the open
    ctx->audio_track = index;
    return 0;
}

namespace {

void fill_track(const AVStream *st, int chosen, velto_audio_track *t)
{
    *t = velto_audio_track{};
    t->index = st->index;
    t->channels = st->codecpar->ch_layout.nb_channels;
    t->sample_rate = st->codecpar->sample_rate;
    t->chosen = chosen;
    snprintf(t->codec, sizeof(t->codec), "%s", avcodec_get_name(st->codecpar->codec_id));
    const AVDictionaryEntry *lang = av_dict_get(st->metadata, "language", nullptr, 0);
    snprintf(t->language, sizeof(t->language), "%s", lang ? lang->value : "");
}

} // namespace

int velto_list_audio_tracks(velto_context *ctx, const char *url, velto_audio_track *out, int max,
                            char *why, int size)
{
    if (why && size > 0)
        why[0] = '\0';
    if (!valid_context(ctx) || !url || max < 0 || (max > 0 && !out))
        return KAVO_E_ARG;
    if (ctx->internal)
        return KAVO_E_STATE;
    velto_format *fmt = velto_format_alloc();
    if (!fmt)
        return AVERROR(ENOMEM);
    fmt->abort_flag = &ctx->closing;
    fmt->protocols = ctx->protocols;
    fmt->formats = ctx->formats;
    fmt->audio_track = ctx->audio_track;
    velto_format_set_io_timeout(fmt, ctx->io_timeout_ms);
    int r = velto_format_open_input(fmt, url, 0);
    if (r < 0) {
        char text[256] = "";
        int code = velto_format_failure(fmt, text, sizeof(text));
        if (why && size > 0)
            snprintf(why, size_t(size), "%s", text);
        velto_format_close(fmt);
        return code < 0 ? code : r;
    }
    int n = 0;
    for (unsigned i = 0; i < fmt->fmt_ctx->nb_streams; i++) {
        const AVStream *st = fmt->fmt_ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        if (n < max)
            fill_track(st, st == fmt->audio_stream, &out[n]);
        n++;
    }
    velto_format_close(fmt);
    return n;
}

int velto_set_io_timeout(velto_context *ctx, int ms)
{
    if (!valid_context(ctx) || ms < 0)
        return KAVO_E_ARG;
    ctx->io_timeout_ms = ms;
    return 0;
}

int velto_set_video_copy(velto_context *ctx, int copy)
{
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    if (ctx->internal)
        return KAVO_E_STATE; // read by the open
    ctx->video_copy = copy != 0;
    return 0;
}

int velto_set_picture_limit(velto_context *ctx, int max_width, int max_height)
{
    if (!valid_context(ctx) || max_width < 0 || max_height < 0)
        return KAVO_E_ARG;
    if (ctx->internal)
        return KAVO_E_STATE; // read by the open
    ctx->max_width = max_width;
    ctx->max_height = max_height;
    return 0;
}

int velto_set_open_timeout(velto_context *ctx, int ms)
{
    if (!valid_context(ctx) || ms < 0)
        return KAVO_E_ARG;
    ctx->open_timeout_ms = ms;
    return 0;
}

int velto_get_metadata(velto_context *ctx, const char *key, char **value_out)
{
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    return velto_internal_get_metatdata(ctx->internal, key, value_out);
}

int velto_set_audio_par(velto_context *ctx, int channels, int sample_rate, int sample_fmt)
{
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    return velto_store_audio_par(&ctx->audio_par, channels, sample_rate, sample_fmt);
}

int velto_set_video_par(velto_context *ctx, int a, int b, int c)
{
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    return velto_internal_set_video_par(ctx->internal, a, b, c);
}

int velto_get_audio_par(velto_context *ctx, int *channels_out, int *sample_rate_out,
                        int *sample_fmt_out)
{
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    return velto_internal_get_audio_par(ctx->internal, channels_out, sample_rate_out,
                                        sample_fmt_out);
}

int velto_get_video_par(velto_context *ctx, int *width_out, int *height_out, int *pix_fmt_out)
{
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    return velto_internal_get_video_par(ctx->internal, width_out, height_out, pix_fmt_out);
}

int velto_video_is_still(velto_context *ctx)
{
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    const velto_format *fmt = ctx->internal ? ctx->internal->format : nullptr;
    const AVStream *st = fmt ? fmt->video_stream : nullptr;
    return st && (st->disposition & AV_DISPOSITION_ATTACHED_PIC) ? 1 : 0;
}

int velto_get_video_display(velto_context *ctx, int *rotation_out, int *sar_num_out,
                            int *sar_den_out)
{
    if (!valid_context(ctx) || !rotation_out || !sar_num_out || !sar_den_out)
        return KAVO_E_ARG;
    velto_format *fmt = ctx->internal ? ctx->internal->format : nullptr;
    AVStream *st = fmt ? fmt->video_stream : nullptr;
    if (!st)
        return KAVO_E_NO_ENTRY;
    // The matrix turns counter-clockwise; the picture is turned back, to
    // the nearest quarter as ffmpeg's automatic rotation does.
    size_t size = 0;
    const uint8_t *matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    int rotation = 0;
    if (matrix && size >= 9 * sizeof(int32_t)) {
        double theta = -av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
        if (std::isfinite(theta)) {
            theta -= 360.0 * std::floor(theta / 360.0 + 0.9 / 360.0);
            long quarter = std::lround(theta / 90.0);
            if (std::fabs(theta - 90.0 * static_cast<double>(quarter)) < 1.0)
                rotation = static_cast<int>(quarter % 4) * 90;
        }
    }
    AVRational sar = av_guess_sample_aspect_ratio(fmt->fmt_ctx, st, nullptr);
    if (sar.num <= 0 || sar.den <= 0)
        sar = AVRational{1, 1};
    *rotation_out = rotation;
    *sar_num_out = sar.num;
    *sar_den_out = sar.den;
    return 0;
}

namespace {

// After a failed read the input's I/O stays failed (a reset or stalled
// connection, its error kept): it is opened again at its position, so that
// a seek goes on from there on a live connection. The protocol is moved a
// byte back and read forward, since HTTP reconnects only for a position
// other than its own. 0, or the failure to seek or read.
int restart_failed_io(AVIOContext *pb)
{
    if (!pb || pb->error >= 0 || pb->error == AVERROR_EOF || !pb->seek)
        return 0;
    int64_t at = avio_tell(pb);
    if (at < 0)
        return int(at);
    int64_t back = at > 0 ? at - 1 : 0;
    int64_t r = pb->seek(pb->opaque, back, SEEK_SET);
    if (r < 0)
        return int(r);
    pb->buf_ptr = pb->buf_end = pb->buffer;
    pb->pos = back;
    pb->eof_reached = 0;
    pb->error = 0;
    r = avio_seek(pb, at, SEEK_SET);
    return r < 0 ? int(r) : 0;
}

} // namespace

// The window ends at the target, so the seek lands on the key picture at
// or before it whichever way it goes (FFmpeg picks the direction from the
// window, not from a flag); a target before the first key picture, where
// some demuxers find nothing, lands on the first one after it.
int velto_seek(velto_context *ctx, double seconds)
{
    if (!valid_context(ctx))
        return KAVO_E_ARG;
    velto_internal *internal = ctx->internal;
    velto_format *fmt = internal ? internal->format : nullptr;
    if (!fmt || !fmt->fmt_ctx)
        return KAVO_E_ARG;
    if (internal->role != 0)
        return KAVO_E_FFMPEG; // an output does not seek; historically not KAVO_E_STATE
    if (std::isnan(seconds))
        return KAVO_E_ARG;
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    constexpr int64_t highest = std::numeric_limits<int64_t>::max();
    int64_t ts = velto_trunc_int64(seconds * 1000000.0);
    velto_format_io_begin(fmt);
    int r = restart_failed_io(fmt->fmt_ctx->pb);
    if (r >= 0) {
        r = avformat_seek_file(fmt->fmt_ctx, -1, lowest, ts, ts, 0);
        if (r < 0)
            r = avformat_seek_file(fmt->fmt_ctx, -1, ts, ts, highest, 0);
    }
    return velto_internal_seek_done(internal, seconds, r);
}

int velto_skip_unreferenced_pictures(velto_context *ctx, int skip)
{
    if (!valid_context(ctx) || !ctx->internal || !ctx->internal->codec)
        return KAVO_E_ARG;
    velto_decoder *dec = ctx->internal->codec->decoder;
    if (!dec || !dec->vctx)
        return KAVO_E_ARG;
    dec->vctx->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    return 0;
}

namespace {

const AVFormatContext *input_of(const velto_context *ctx)
{
    const velto_format *fmt = ctx->internal ? ctx->internal->format : nullptr;
    const AVFormatContext *fc = fmt ? fmt->fmt_ctx : nullptr;
    return fc && fc->iformat && fc->nb_streams > 0 ? fc : nullptr;
}

// Seconds of `ts` in `tb`; NaN for FFmpeg's no-value marker.
double stream_seconds(int64_t ts, AVRational tb)
{
    return ts == AV_NOPTS_VALUE || tb.den <= 0 ? NAN : double(ts) * av_q2d(tb);
}

// Where a chosen stream starts, and ends (NaN when unknown).
void stream_span(const AVStream *st, double *start, double *end)
{
    *start = stream_seconds(st->start_time, st->time_base);
    double length = st->duration > 0 ? stream_seconds(st->duration, st->time_base) : NAN;
    *end = std::isnan(*start) ? length : *start + length;
}

} // namespace

// The media's start: the earliest start of its chosen streams; the
// container's when none of them knows its own.
int velto_get_start_time(velto_context *ctx, double *seconds_out)
{
    if (!valid_context(ctx) || !seconds_out)
        return KAVO_E_ARG;
    *seconds_out = 0.0;
    const AVFormatContext *fc = input_of(ctx);
    if (!fc)
        return 0;
    const velto_format *fmt = ctx->internal->format;
    double start = NAN;
    for (const AVStream *st : {fmt->audio_stream, fmt->video_stream}) {
        double s = NAN, e = NAN;
        if (st)
            stream_span(st, &s, &e);
        if (!std::isnan(s) && !(s >= start))
            start = s;
    }
    if (std::isnan(start) && fc->start_time != AV_NOPTS_VALUE)
        start = double(fc->start_time) / AV_TIME_BASE;
    if (std::isfinite(start))
        *seconds_out = start;
    return 0;
}

// The media's duration as FFmpeg reports it: the container's when it knows
// it, else the longest run of the chosen streams from the media's start.
int velto_get_duration(velto_context *ctx, double *seconds_out)
{
    if (!valid_context(ctx) || !seconds_out)
        return KAVO_E_ARG;
    *seconds_out = -1.0;
    const AVFormatContext *fc = input_of(ctx);
    if (!fc)
        return 0;
    if (fc->duration != AV_NOPTS_VALUE && fc->duration > 0) {
        *seconds_out = double(fc->duration) / AV_TIME_BASE;
        return 0;
    }
    double origin = 0.0;
    velto_get_start_time(ctx, &origin);
    const velto_format *fmt = ctx->internal->format;
    for (const AVStream *st : {fmt->audio_stream, fmt->video_stream}) {
        double s = NAN, e = NAN;
        if (st)
            stream_span(st, &s, &e);
        if (std::isnan(s) && !std::isnan(e))
            e += origin; // a length without a start counts from the media's
        if (e - origin > *seconds_out)
            *seconds_out = e - origin;
    }
    return 0;
}

int velto_set_video_codec(velto_context *ctx, int codec)
{
    (void)ctx;
    (void)codec;
    return KAVO_E_UNSUPPORTED;
}

// A read may take several container reads (packets of other streams are
// skipped, packets are read ahead to check their times), so the whole call
// counts as busy: a close from another thread aborts it and waits for it
// to return, as for an open. A read that a close or abort overtook fails
// even if FFmpeg handed something back: what an aborted read returns may be
// cut short, and the caller must not read again from a context being closed.
int velto_get_pkt(velto_context *ctx, velto_pkt *pkt)
{
    if (!valid_context(ctx) || !pkt)
        return KAVO_E_ARG;
    ctx->busy.store(1);
    int r = ctx->closing.load() ? KAVO_E_FFMPEG
                                        : velto_internal_get_pkt(ctx->internal, pkt);
    if (r == 0 && ctx->closing.load()) {
        velto_pkt_unref(pkt);
        r = KAVO_E_FFMPEG;
    }
    // The last access, under the waiter's lock: a closing thread may free
    // the context as soon as it sees `busy` fall.
    std::lock_guard<std::mutex> guard(ctx->waiter->lock);
    ctx->busy.store(0);
    ctx->waiter->idle.notify_all();
    return r;
}

int velto_send_pkt(velto_context *ctx, velto_pkt *pkt)
{
    if (!valid_context(ctx) || !pkt)
        return KAVO_E_ARG;
    return velto_internal_send_pkt(ctx->internal, pkt);
}

int velto_get_frame(velto_context *ctx, velto_frame *frame)
{
    if (!valid_context(ctx) || !frame)
        return KAVO_E_ARG;
    return velto_internal_get_frame(ctx->internal, frame);
}

int velto_send_frame(velto_context *ctx, velto_frame *frame)
{
    if (!valid_context(ctx) || !frame || !frame->avframe)
        return KAVO_E_ARG;
    AVFrame *f = frame->avframe;
    int r = 0;
    if (frame->media_type == AVMEDIA_TYPE_AUDIO) {
        f->format = frame->format;
        r = fill_audio(f, frame);
    } else if (frame->media_type == AVMEDIA_TYPE_VIDEO) {
        r = fill_video(f, frame);
    } else {
        f->format = frame->format;
    }
    if (r < 0)
        return r;
    f->pts = velto_trunc_int64(frame->pts);
    velto_set_frame_duration(f, velto_trunc_int64(frame->duration));
    return velto_internal_send_frame(ctx->internal, frame);
}

namespace {

// The raw variants take one item from the context and drop it; the
// caller's buffer is not written.
template <typename Record, Record *(*create)(), int (*destroy)(Record *),
          int (*take)(velto_context *, Record *)>
int take_and_drop(velto_context *ctx, const void *buffer)
{
    if (!buffer)
        return KAVO_E_ARG;
    Record *record = create();
    if (!record)
        return VELTO_E_NO_MEMORY;
    int r = take(ctx, record);
    destroy(record);
    return r;
}

} // namespace

int velto_get_frame_raw(velto_context *ctx, void *buffer, int length)
{
    (void)length;
    return take_and_drop<velto_frame, velto_create_frame, velto_del_frame, velto_get_frame>(ctx, buffer);
}

int velto_get_pkt_raw(velto_context *ctx, void *buffer, int length)
{
    (void)length;
    return take_and_drop<velto_pkt, velto_create_pkt, velto_del_pkt, velto_get_pkt>(ctx, buffer);
}

/* ---- Output support (used by core/encoder) ------------------------------ */

void velto_set_abort_flag(velto_context *ctx, VELTO_ATOMIC(int32_t) *flag)
{
    if (valid_context(ctx))
        ctx->abort_flag = flag;
}

int velto_finish_output(velto_context *ctx)
{
    velto_format *fmt = output_format(ctx);
    return fmt ? velto_format_finish_output(fmt) : KAVO_E_ARG;
}

int velto_discard_output(velto_context *ctx, int remove_file)
{
    velto_format *fmt = output_format(ctx);
    return fmt ? velto_format_discard_output(fmt, remove_file) : 0;
}

int velto_output_error(velto_context *ctx)
{
    const velto_format *fmt = output_format(ctx);
    return fmt ? fmt->out_error : 0;
}

void velto_describe_error(velto_context *ctx, int code, char *text, int size)
{
    velto_format_describe(output_format(ctx), code, text, size);
}
