/* Internal dispatcher: puts a container and a codec together behind a
 * media context and routes each operation by role (internal.h). */
#include "velto/velto/internal.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h> /* stage support, below */
}

#include "velto/velto/audioresample.h"
#include "velto/velto/codec.h"
#include "velto/velto/decoder.h"
#include "velto/velto/format.h"
#include "velto/velto/log.h"
#include "velto/velto/pkt_times.h"
#include "velto/velto/videoscale.h"

namespace {

constexpr const char *kFile = "velto/velto/internal";

bool encoder_role(const velto_internal *internal)
{
    return internal->role != 0;
}

velto_codec *make_codec(const char *func)
{
    velto_codec *codec = velto_codec_alloc();
    if (!codec)
        velto_logp(0, VELTO_LOG_ERROR, kFile, func, "velto codec alloc error");
    return codec;
}

bool open_aborted(const velto_internal *internal)
{
    return internal->abort_flag &&
           internal->abort_flag->load() != 0;
}

// A stream that the decoder could not use is no longer a chosen stream of
// the container, so its packets are never read out. A video stream kept
// for copying has no decoder and stays.
void forget_dropped_streams(velto_format *fmt, const velto_decoder *dec, bool video_copy)
{
    if (!dec->actx) {
        fmt->audio_stream = nullptr;
        fmt->audio_index = -1;
    }
    if (!dec->vctx && !video_copy) {
        fmt->video_stream = nullptr;
        fmt->video_index = -1;
    }
}

// The times of the chosen streams' packets are checked from the first read
// on. Without the checker (out of memory) packets pass as they are read.
void watch_times(velto_internal *internal)
{
    const velto_format *fmt = internal->format;
    internal->times = velto_pkt_times_alloc();
    if (internal->times &&
        velto_pkt_times_watch_input(internal->times, fmt->fmt_ctx, fmt->audio_index,
                                    fmt->video_index) != 0) {
        velto_pkt_times_free(internal->times);
        internal->times = nullptr;
    }
}

// The decoders of the chosen streams; a video stream that is only copied
// gets none, which saves its decoder's memory and threads.
int open_decoder(velto_internal *internal)
{
    internal->codec = make_codec("open_decoder");
    if (!internal->codec)
        return VELTO_E_NO_MEMORY;
    internal->codec->role = internal->role;
    velto_format *fmt = internal->format;
    bool copy = internal->video_copy != 0;
    // The format carries the picture bound to the decoder.
    int r = copy ? velto_codec_open_streams(internal->codec, fmt->audio_stream, nullptr)
                 : velto_codec_open(internal->codec, fmt);
    if (r == KAVO_E_FFMPEG && copy && fmt->video_stream)
        r = 0; // unusable sound: the video is still there to copy
    if (r == 0 && internal->codec->decoder)
        forget_dropped_streams(fmt, internal->codec->decoder, copy);
    if (r == 0 && fmt->fmt_ctx)
        watch_times(internal);
    return r;
}

bool copied_video(const velto_internal *internal, int media_type)
{
    return internal->video_copy && media_type == AVMEDIA_TYPE_VIDEO;
}

// The source's order of its chosen streams: video first when its video
// stream comes before its audio stream.
bool video_before_audio(const velto_format *src)
{
    return src && src->video_stream && src->audio_stream && src->video_index < src->audio_index;
}

velto_format *make_output_format(const velto_internal *internal, const velto_internal *src,
                                 bool copy_video)
{
    velto_format *fmt = velto_format_alloc();
    if (!fmt)
        return nullptr;
    fmt->abort_flag = internal->abort_flag;
    velto_format_set_io_timeout(fmt, internal->io_timeout_ms);
    velto_format_set_open_timeout(fmt, internal->open_timeout_ms);
    fmt->protocols = internal->protocols;
    fmt->video_first = copy_video && video_before_audio(src->format);
    return fmt;
}

// Both output opens: the encoder first, then, with a URL, the container
// from its parameters; `copy_video` takes the video stream from `src`, so
// no video encoder is opened for it.
int open_output(velto_internal *internal, velto_internal *src, bool copy_video, const char *url,
                int reserved, int height, int width, int video_bit_rate, int channels,
                int sample_rate, int extra)
{
    if (!internal)
        return KAVO_E_ARG;
    if (!encoder_role(internal))
        return KAVO_E_UNSUPPORTED;
    if (copy_video && !src)
        return KAVO_E_ARG;
    internal->codec = make_codec(copy_video ? "velto_internal_opne_with_vcodec"
                                            : "velto_internal_opne_with_par");
    if (!internal->codec)
        return VELTO_E_NO_MEMORY;
    // An output that copies its video never encodes pictures: it gets no
    // video encoder (at 1080p, H.264's takes some 70 MB and 26 threads).
    if (copy_video)
        height = width = 0;
    int r = velto_codec_open_with_par(internal->codec, height, width, 0, video_bit_rate,
                                      sample_rate, 0, channels, extra);
    if (!url || r < 0)
        return r;
    internal->format = make_output_format(internal, src, copy_video);
    if (!internal->format)
        return VELTO_E_NO_MEMORY;
    velto_encoder *encoder = internal->codec->encoder;
    if (!copy_video)
        return velto_format_open_output(internal->format, encoder, url, reserved);
    AVStream *src_video = src->format ? src->format->video_stream : nullptr;
    r = velto_format_open_output_with_vpar(internal->format, encoder, src_video, url, reserved);
    if (r < 0 || !src->format)
        return r;
    int c = velto_format_copy_source_info(internal->format, src->format);
    return c < 0 ? c : r;
}

// Replaces the record's payload copy by the FFmpeg packet's bytes.
int copy_payload(velto_pkt *pkt)
{
    free(pkt->data);
    pkt->data = nullptr;
    const AVPacket *p = pkt->avpkt;
    if (!p->data || p->size <= 0)
        return 0;
    pkt->data = static_cast<uint8_t *>(malloc(p->size));
    if (!pkt->data)
        return VELTO_E_NO_MEMORY;
    memcpy(pkt->data, p->data, p->size);
    return 0;
}

// Reads packets until one of the chosen audio or video stream comes;
// packets of every other stream (further audio tracks, subtitles, data)
// are dropped here so that they never reach a decoder.
int read_chosen_packet(void *opaque, AVPacket *avpkt)
{
    auto *fmt = static_cast<velto_format *>(opaque);
    for (;;) {
        av_packet_unref(avpkt);
        int r = velto_format_get_pkt(fmt, avpkt);
        if (r)
            return r;
        if (avpkt->stream_index == fmt->audio_index || avpkt->stream_index == fmt->video_index)
            return 0;
    }
}

int decoder_get_pkt(velto_internal *internal, velto_pkt *pkt)
{
    velto_format *fmt = internal->format;
    if (!fmt || !pkt->avpkt)
        return KAVO_E_ARG;
    int r = internal->times
                ? velto_pkt_times_read(internal->times, read_chosen_packet, fmt, pkt->avpkt)
                : read_chosen_packet(fmt, pkt->avpkt);
    if (r)
        return r;
    velto_copy_pkt_dsc(pkt);
    int index = pkt->avpkt->stream_index;
    AVRational tb = fmt->fmt_ctx->streams[index]->time_base;
    pkt->avpkt->time_base = tb; // the unit of its times, for whoever moves them
    double t = (double)tb.num / (double)tb.den;
    pkt->pts = t * pkt->pts;
    pkt->duration = t * pkt->duration;
    pkt->media_type = index == fmt->audio_index ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
    return copy_payload(pkt);
}

int encoder_get_pkt(velto_internal *internal, velto_pkt *pkt)
{
    if (!internal->codec || !pkt->avpkt)
        return KAVO_E_ARG;
    int r = velto_codec_get_pkt(internal->codec, pkt);
    velto_copy_pkt_dsc(pkt);
    int c = copy_payload(pkt);
    return r ? r : c;
}

velto_decoder *decoder_of(const velto_internal *internal)
{
    return internal->codec ? internal->codec->decoder : nullptr;
}

// The decoder whose output parameters a query reports on: KAVO_E_ARG
// without outputs or without a decoder, KAVO_E_NO_ENTRY in the encoder role
// (an output has no decoded streams to report on).
int decoder_to_query(const velto_internal *internal, const int *a, const int *b, const int *c,
                     velto_decoder **dec)
{
    if (!internal || !a || !b || !c)
        return KAVO_E_ARG;
    if (encoder_role(internal))
        return KAVO_E_NO_ENTRY;
    *dec = decoder_of(internal);
    return *dec ? 0 : KAVO_E_ARG;
}

// The encoder of an encoder-role record in *enc: 0; KAVO_E_ARG without a
// record or an encoder; KAVO_E_STATE in the decoder role.
int encoder_of(velto_internal *internal, velto_encoder **enc)
{
    if (!internal)
        return KAVO_E_ARG;
    if (!encoder_role(internal))
        return KAVO_E_STATE;
    if (!internal->codec || !internal->codec->encoder)
        return KAVO_E_ARG;
    *enc = internal->codec->encoder;
    return 0;
}

} // namespace

int64_t velto_trunc_int64(double v)
{
    constexpr double limit = 9223372036854775807.0;
    if (std::isnan(v))
        return std::numeric_limits<int64_t>::min();
    if (v >= limit)
        return std::numeric_limits<int64_t>::max();
    if (v <= -limit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

velto_internal *velto_internal_alloc(void)
{
    auto *internal = static_cast<velto_internal *>(calloc(1, sizeof(velto_internal)));
    if (!internal) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_internal_alloc", "no mem");
        return nullptr;
    }
    internal->io_timeout_ms = VELTO_FORMAT_IO_TIMEOUT_MS;
    internal->open_timeout_ms = VELTO_FORMAT_OPEN_TIMEOUT_MS;
    internal->audio_track = -1;
    return internal;
}

int velto_internal_close(velto_internal *internal)
{
    if (!internal)
        return KAVO_E_ARG;
    int r = 0;
    if (internal->format)
        r |= velto_format_close(internal->format);
    if (internal->codec)
        r |= velto_codec_close(internal->codec);
    velto_pkt_times_free(internal->times);
    free(internal);
    return r;
}

int velto_internal_open(velto_internal *internal, const char *url, int reserved)
{
    if (!internal)
        return KAVO_E_ARG;
    internal->format = velto_format_alloc();
    if (!internal->format)
        return VELTO_E_NO_MEMORY;
    if (encoder_role(internal))
        return KAVO_E_UNSUPPORTED;
    internal->format->abort_flag = internal->abort_flag;
    internal->format->max_width = internal->max_width;
    internal->format->max_height = internal->max_height;
    velto_format_set_io_timeout(internal->format, internal->io_timeout_ms);
    internal->format->protocols = internal->protocols;
    internal->format->formats = internal->formats;
    internal->format->audio_track = internal->audio_track;
    if (url) {
        int r = velto_format_open_input(internal->format, url, reserved);
        if (r)
            return r;
    }
    if (open_aborted(internal))
        return KAVO_E_FFMPEG;
    return open_decoder(internal);
}

int velto_internal_opne_with_par(velto_internal *internal, const char *url, int reserved,
                                 int height, int width, int video_bit_rate, int channels,
                                 int sample_rate, int extra)
{
    return open_output(internal, nullptr, false, url, reserved, height, width, video_bit_rate,
                       channels, sample_rate, extra);
}

int velto_internal_opne_with_vcodec(velto_internal *internal, velto_internal *src,
                                    const char *url, int reserved, int height, int width,
                                    int video_bit_rate, int channels, int sample_rate, int extra)
{
    return open_output(internal, src, true, url, reserved, height, width, video_bit_rate,
                       channels, sample_rate, extra);
}

velto_pkt *velto_copy_pkt_dsc(velto_pkt *pkt)
{
    if (!pkt || !pkt->avpkt)
        return pkt;
    pkt->duration = (double)pkt->avpkt->duration;
    pkt->pts = (double)pkt->avpkt->pts;
    pkt->size = pkt->avpkt->size;
    return pkt;
}

int velto_internal_get_pkt(velto_internal *internal, velto_pkt *pkt)
{
    if (!internal || !pkt)
        return KAVO_E_ARG;
    return encoder_role(internal) ? encoder_get_pkt(internal, pkt) : decoder_get_pkt(internal, pkt);
}

int velto_internal_send_pkt(velto_internal *internal, velto_pkt *pkt)
{
    if (!internal || !pkt)
        return KAVO_E_ARG;
    if (encoder_role(internal))
        return velto_format_send_pkt(internal->format, pkt);
    if (copied_video(internal, pkt->media_type))
        return KAVO_E_UNSUPPORTED;
    return velto_codec_send_pkt(internal->codec, pkt);
}

int velto_internal_get_frame(velto_internal *internal, velto_frame *frame)
{
    if (!internal || !frame)
        return KAVO_E_ARG;
    if (encoder_role(internal)) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "encoder can't use get frame");
        return KAVO_E_STATE;
    }
    if (copied_video(internal, frame->media_type))
        return KAVO_E_UNSUPPORTED;
    return velto_codec_get_frame(internal->codec, frame);
}

int velto_internal_send_frame(velto_internal *internal, velto_frame *frame)
{
    if (!internal || !frame)
        return KAVO_E_ARG;
    if (!encoder_role(internal)) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "decoder can't use send pkt");
        return KAVO_E_STATE;
    }
    return velto_codec_send_frame(internal->codec, frame);
}

int velto_internal_get_metatdata(velto_internal *internal, const char *key, char **value_out)
{
    if (!internal || !internal->format || !internal->format->fmt_ctx || !key || !value_out)
        return KAVO_E_ARG;
    const AVDictionaryEntry *entry =
        av_dict_get(internal->format->fmt_ctx->metadata, key, nullptr, AV_DICT_IGNORE_SUFFIX);
    if (!entry)
        return KAVO_E_NO_ENTRY;
    char *copy = strdup(entry->value);
    if (!copy)
        return VELTO_E_NO_MEMORY;
    *value_out = copy;
    return 0;
}

int velto_store_audio_par(velto_audio_par **slot, int channels, int sample_rate, int sample_fmt)
{
    if (!*slot && !(*slot = static_cast<velto_audio_par *>(calloc(1, sizeof(velto_audio_par)))))
        return VELTO_E_NO_MEMORY;
    (*slot)->channels = channels;
    (*slot)->sample_fmt = sample_fmt;
    (*slot)->sample_rate = sample_rate;
    return 0;
}

int velto_internal_set_audio_par(velto_internal *internal, int channels, int sample_rate,
                                 int sample_fmt)
{
    if (!internal || !internal->codec)
        return KAVO_E_ARG;
    return velto_store_audio_par(&internal->codec->audio_par, channels, sample_rate, sample_fmt);
}

int velto_internal_set_video_par(velto_internal *internal, int a, int b, int c)
{
    if (!internal || !internal->codec)
        return KAVO_E_ARG;
    velto_codec *codec = internal->codec;
    if (!codec->video_par &&
        !(codec->video_par = static_cast<velto_video_par *>(calloc(1, sizeof(velto_video_par)))))
        return VELTO_E_NO_MEMORY;
    codec->video_par->a = a;
    codec->video_par->b = b;
    codec->video_par->c = c;
    return 0;
}

int velto_internal_get_audio_par(velto_internal *internal, int *channels_out,
                                 int *sample_rate_out, int *sample_fmt_out)
{
    velto_decoder *dec = nullptr;
    if (int r = decoder_to_query(internal, channels_out, sample_rate_out, sample_fmt_out, &dec))
        return r;
    // A source without audio has no resampler to report on.
    if (!dec->actx || !dec->resample || !dec->resample->out)
        return KAVO_E_NO_ENTRY;
    *channels_out = dec->resample->out->channels;
    *sample_rate_out = dec->resample->out->sample_rate;
    *sample_fmt_out = dec->resample->out->sample_fmt;
    return 0;
}

int velto_internal_get_video_par(velto_internal *internal, int *width_out, int *height_out,
                                 int *pix_fmt_out)
{
    velto_decoder *dec = nullptr;
    if (int r = decoder_to_query(internal, width_out, height_out, pix_fmt_out, &dec))
        return r;
    const AVStream *copied = internal->video_copy && internal->format
                                 ? internal->format->video_stream
                                 : nullptr;
    if (copied) {
        *width_out = copied->codecpar->width;
        *height_out = copied->codecpar->height;
        *pix_fmt_out = VELTO_DECODER_PIX_FMT;
        return 0;
    }
    if (!dec->vctx || !dec->scale || !dec->scale->dst) {
        *width_out = 0;
        *height_out = 0;
        *pix_fmt_out = AV_PIX_FMT_NONE;
        return 0;
    }
    *width_out = dec->scale->dst->width;
    *height_out = dec->scale->dst->height;
    *pix_fmt_out = dec->scale->dst->pix_fmt;
    return 0;
}

void velto_internal_seek_window(double current, double target, int64_t *min_ts, int64_t *ts,
                                int64_t *max_ts)
{
    double d = (target - current) * 1000000.0;
    *ts = velto_trunc_int64(target * 1000.0 * 1000.0);
    *min_ts = d > 0 ? velto_trunc_int64((double)*ts - d + 2) : std::numeric_limits<int64_t>::min();
    *max_ts = d < 0 ? velto_trunc_int64((double)*ts - d - 2) : std::numeric_limits<int64_t>::max();
}

int velto_internal_seek(velto_internal *internal, double seconds)
{
    if (!internal || !internal->format || !internal->format->fmt_ctx)
        return KAVO_E_ARG;
    if (encoder_role(internal))
        return KAVO_E_FFMPEG; // an output does not seek; historically not KAVO_E_STATE
    if (std::isnan(seconds))
        return KAVO_E_ARG;
    velto_decoder *dec = decoder_of(internal);
    double current = dec ? dec->last_pts.load() : 0.0;
    int64_t min_ts, ts, max_ts;
    velto_internal_seek_window(current, seconds, &min_ts, &ts, &max_ts);
    AVFormatContext *ctx = internal->format->fmt_ctx;
    velto_format_io_begin(internal->format);
    int r = avformat_seek_file(ctx, -1, min_ts, ts, max_ts, AVSEEK_FLAG_BACKWARD);
    // The window keeps a seek on its side of the decoder's position. That
    // position runs ahead of what is played, so a short forward seek often
    // finds no key picture inside the window; it then lands on the key
    // picture at or before the target instead of failing.
    constexpr int64_t whole_min = std::numeric_limits<int64_t>::min();
    constexpr int64_t whole_max = std::numeric_limits<int64_t>::max();
    if (r < 0 && (min_ts != whole_min || max_ts != whole_max))
        r = avformat_seek_file(ctx, -1, whole_min, ts, whole_max, AVSEEK_FLAG_BACKWARD);
    return velto_internal_seek_done(internal, seconds, r);
}

int velto_internal_seek_done(velto_internal *internal, double seconds, int r)
{
    if (r >= 0)
        velto_pkt_times_restart(internal->times, seconds);
    velto_pkt_times_forget_failure(internal->times);
    return r;
}

/* ---- Stage support (used by core/decoder and core/encoder) -------------- */

int velto_internal_flush_decoders(velto_internal *internal)
{
    if (!internal)
        return KAVO_E_ARG;
    if (encoder_role(internal))
        return KAVO_E_STATE;
    velto_decoder *dec = decoder_of(internal);
    if (!dec)
        return KAVO_E_ARG;
    if (dec->actx && avcodec_is_open(dec->actx))
        avcodec_flush_buffers(dec->actx);
    if (dec->vctx && avcodec_is_open(dec->vctx))
        avcodec_flush_buffers(dec->vctx);
    dec->still_sent = 0; // a flushed decoder takes a still picture again
    // Re-initialising drops the samples the converter still holds.
    if (dec->resample && dec->resample->swr)
        swr_init(dec->resample->swr);
    return 0;
}

int velto_internal_flush_encoder(velto_internal *internal, int media_type)
{
    velto_encoder *enc = nullptr;
    int r = encoder_of(internal, &enc);
    return r < 0 ? r : velto_encoder_flush(enc, media_type);
}

int velto_internal_send_queued(velto_internal *internal)
{
    velto_encoder *enc = nullptr;
    int r = encoder_of(internal, &enc);
    return r < 0 ? r : velto_encoder_send_queued(enc);
}
