/* Decoder: decodes a source's audio and video streams and converts what
 * comes out to the decoder's output formats (decoder.h). */
#include "velto/velto/decoder.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/jni.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "velto/velto/audioresample.h"
#include "velto/velto/format.h"
#include "velto/velto/frame_duration.h"
#include "velto/velto/log.h"
#include "velto/velto/tsan.h"
#include "velto/velto/videoscale.h"

namespace {

const char *const kFile = "velto/velto/decoder";

// MediaCodec video decoder for a codec id; NULL when there is none.
const char *mediacodec_name(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_MPEG2VIDEO: return "mpeg2_mediacodec";
    case AV_CODEC_ID_MPEG4: return "mpeg4_mediacodec";
    case AV_CODEC_ID_H264: return "h264_mediacodec";
    case AV_CODEC_ID_VP8: return "vp8_mediacodec";
    case AV_CODEC_ID_VP9: return "vp9_mediacodec";
    case AV_CODEC_ID_HEVC: return "hevc_mediacodec";
    default: return nullptr;
    }
}

// Makes a decoding context from the stream's parameters and finds its
// decoder.
int setup_stream(AVStream *st, AVCodecContext **ctx, const AVCodec **codec,
                 const char *not_found, const char *found)
{
    *ctx = avcodec_alloc_context3(nullptr);
    if (!*ctx || avcodec_parameters_to_context(*ctx, st->codecpar) < 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_decoder_create", "can't parse par to context");
        return KAVO_E_FFMPEG;
    }
    (*ctx)->pkt_timebase = st->time_base;
    *codec = avcodec_find_decoder((*ctx)->codec_id);
    if (!*codec) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_decoder_create", not_found);
        return KAVO_E_FFMPEG;
    }
    velto_logp(0, VELTO_LOG_DEBUG, kFile, "velto_decoder_create", found, (*codec)->name);
    return 0;
}

// On Android, FFmpeg given a Java VM prefers the MediaCodec decoders.
void prefer_mediacodec(const AVCodecContext *ctx, const AVCodec **codec)
{
    if (!av_jni_get_java_vm(nullptr))
        return;
    const char *name = mediacodec_name(ctx->codec_id);
    const AVCodec *mc = name ? avcodec_find_decoder_by_name(name) : nullptr;
    if (mc)
        *codec = mc;
    else
        velto_logp(0, VELTO_LOG_WARNING, kFile, "velto_decoder_create",
                   "can't nopen android mediacodec ");
}

// Video is decoded with FFmpeg's frame and slice threads. Each frame
// thread keeps a picture in flight, which costs memory and holds back one
// more picture before the first comes out after an open or a seek; they
// pay off with the work per picture. So a source gets about one thread
// per eighth of a 1080p picture, at least one; a source with work for
// every core gets FFmpeg's automatic count (the cores and one more, up to
// its own bound), which keeps them all busy while one waits.
constexpr int64_t kPixelsPerThread = 1920 * 1080 / 8;

void use_video_threads(AVCodecContext *ctx)
{
    int64_t wanted = int64_t(ctx->width) * ctx->height / kPixelsPerThread;
    bool automatic = wanted >= av_cpu_count();
    ctx->thread_count = automatic ? 0 : int(std::max<int64_t>(wanted, 1));
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
}

int video_setup(velto_decoder *dec)
{
    if (!dec->vctx)
        return KAVO_E_ARG;
    dec->scale = velto_video_scale_alloc();
    if (!dec->scale)
        return VELTO_E_NO_MEMORY;
    AVCodecContext *v = dec->vctx;
    velto_video_scale_set_picpar(dec->scale->src, v->pix_fmt, v->height, v->width);
    velto_video_scale_set_picpar(dec->scale->dst, VELTO_DECODER_PIX_FMT, v->height, v->width);
    if (int ret = velto_video_scale_open(dec->scale))
        return ret;
    dec->vframe->format = VELTO_DECODER_PIX_FMT;
    dec->vframe->width = v->width;
    dec->vframe->height = v->height;
    return av_frame_get_buffer(dec->vframe, 0);
}

// (Re)makes the resampled block: signed 16-bit, `channels` at `rate`;
// KAVO_E_ARG (the historic code here) when it cannot be allocated.
int make_audio_block(velto_decoder *dec, int channels, int rate)
{
    av_frame_free(&dec->aframe);
    dec->aframe = av_frame_alloc();
    if (!dec->aframe)
        return KAVO_E_ARG;
    av_channel_layout_default(&dec->aframe->ch_layout, channels);
    dec->aframe->format = VELTO_DECODER_SAMPLE_FMT;
    dec->aframe->sample_rate = rate;
    dec->aframe->nb_samples = VELTO_DECODER_BLOCK_SAMPLES;
    return av_frame_get_buffer(dec->aframe, 0) < 0 ? KAVO_E_ARG : 0;
}

int audio_setup(velto_decoder *dec)
{
    if (!dec->actx)
        return KAVO_E_ARG;
    dec->resample = velto_resample_alloc();
    if (!dec->resample)
        return VELTO_E_NO_MEMORY;
    AVCodecContext *a = dec->actx;
    int ret = velto_resample_set_fmtpar(dec->resample->out, VELTO_DECODER_SAMPLE_FMT,
                                        VELTO_DECODER_CHANNELS, VELTO_DECODER_SAMPLE_RATE) |
              velto_resample_set_fmtpar(dec->resample->in, a->sample_fmt, a->ch_layout.nb_channels,
                                        a->sample_rate) |
              velto_resample_open(dec->resample);
    if (ret)
        return ret;
    return make_audio_block(dec, VELTO_DECODER_CHANNELS, VELTO_DECODER_SAMPLE_RATE);
}

int send_to(AVCodecContext *ctx, velto_pkt *pkt, const char *function)
{
    if (!ctx) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, function, "no actx");
        return KAVO_E_ARG;
    }
    if (!pkt->avpkt) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, function, "pkt is NULL");
        return KAVO_E_ARG;
    }
    return avcodec_send_packet(ctx, pkt->avpkt);
}

int velto_audio_decod(velto_decoder *dec, velto_pkt *pkt)
{
    return send_to(dec->actx, pkt, __func__);
}

// A still picture is drained at once: a decoder that holds pictures back
// (frame threads, a reorder delay) would otherwise keep it until the end
// of the input. A drained decoder is flushed before it takes the picture
// again, and a drain asked of it later has nothing left to do.
int send_still(velto_decoder *dec, velto_pkt *pkt)
{
    bool drain = !pkt->avpkt->data && pkt->avpkt->size == 0;
    if (dec->still_sent && drain)
        return 0;
    if (dec->still_sent)
        avcodec_flush_buffers(dec->vctx);
    int r = avcodec_send_packet(dec->vctx, pkt->avpkt);
    if (r == 0 && !drain)
        avcodec_send_packet(dec->vctx, nullptr);
    dec->still_sent = r == 0;
    return r;
}

int velto_decode_video(velto_decoder *dec, velto_pkt *pkt)
{
    if (dec->still && dec->vctx && pkt->avpkt)
        return send_still(dec, pkt);
    return send_to(dec->vctx, pkt, __func__);
}

// A still picture's packet carries no times in most containers.
void time_still(const velto_decoder *dec, AVFrame *pic)
{
    if (pic->pts == AV_NOPTS_VALUE)
        pic->pts = dec->still_pts;
    if (velto_frame_duration(pic) <= 0)
        velto_set_frame_duration(pic, dec->still_duration);
}

bool passes_through(const AVFrame *pic, const velto_pic_par *target)
{
    return (pic->format == AV_PIX_FMT_YUV420P || pic->format == AV_PIX_FMT_NV12) &&
           pic->width == target->width && pic->height == target->height;
}

// Makes the decoder's own picture a writable YUV420P picture of the target
// size again after it has carried a reference to a decoded picture.
int own_picture(velto_decoder *dec, const velto_pic_par *target)
{
    AVFrame *f = dec->vframe;
    if (f->data[0] && f->format == target->pix_fmt && f->width == target->width &&
        f->height == target->height && av_frame_is_writable(f))
        return 0;
    velto_tsan_take_back(f);
    av_frame_unref(f);
    f->format = target->pix_fmt;
    f->width = target->width;
    f->height = target->height;
    return av_frame_get_buffer(f, 0);
}

// The picture leaves as it was decoded when it is YUV420P or NV12 of the
// stream's size; anything else is converted to YUV420P of that size.
int receive_video(velto_decoder *dec, AVFrame *out)
{
    const velto_pic_par *target = dec->scale->dst;
    int r;
    if (dec->still)
        time_still(dec, dec->decoded);
    if (passes_through(dec->decoded, target)) {
        velto_tsan_take_back(dec->vframe);
        av_frame_unref(dec->vframe);
        r = av_frame_ref(dec->vframe, dec->decoded);
    } else {
        r = own_picture(dec, target);
        if (r == 0)
            r = velto_video_scale(dec->scale, dec->decoded, dec->vframe);
        // The converted picture keeps the source's matrix; the scaler
        // gives limited range (a full-range yuvj source included).
        dec->vframe->colorspace = dec->decoded->colorspace;
        dec->vframe->color_range = AVCOL_RANGE_MPEG;
    }
    out->format = target->pix_fmt;
    out->width = target->width;
    out->height = target->height;
    return r;
}

// Describes the `n` samples now in the block as the output frame.
int publish_audio(velto_decoder *dec, AVFrame *out, int n)
{
    const velto_resample_par *o = dec->resample->out;
    auto fmt = static_cast<AVSampleFormat>(o->sample_fmt);
    out->nb_samples = n;
    out->format = o->sample_fmt;
    out->sample_rate = o->sample_rate;
    av_channel_layout_uninit(&out->ch_layout);
    av_channel_layout_default(&out->ch_layout, o->channels);
    int bytes = av_get_bytes_per_sample(fmt);
    dec->aframe->linesize[0] = av_sample_fmt_is_planar(fmt) ? n * bytes : n * bytes * o->channels;
    return 0;
}

AVRational audio_time_base(const velto_decoder *dec)
{
    return AVRational{dec->audio_time_base.num, dec->audio_time_base.den};
}

// Describes `n` samples that come out of the resampler's own buffer
// rather than from the frame just decoded: they are timed right after the
// last block delivered.
int publish_buffered(velto_decoder *dec, AVFrame *out, int n)
{
    int64_t duration =
        av_rescale_q(n, AVRational{1, dec->resample->out->sample_rate}, audio_time_base(dec));
    av_frame_unref(dec->decoded);
    dec->decoded->pts = dec->audio_tail_pts;
    velto_set_frame_duration(dec->decoded, duration);
    dec->audio_tail_pts += duration;
    return publish_audio(dec, out, n);
}

// Converts into the block what the resampler holds: with no input at all
// (`in` NULL) the end of its filter is flushed out, with an empty input
// only the samples it could not deliver earlier leave. Samples, or a
// negative code.
int convert_held(velto_decoder *dec, const uint8_t **in)
{
    if (!dec->resample->swr || !dec->resample->out)
        return 0;
    dec->aframe->nb_samples = VELTO_DECODER_BLOCK_SAMPLES;
    return swr_convert(dec->resample->swr, dec->aframe->data, VELTO_DECODER_BLOCK_SAMPLES, in, 0);
}

// The resampler never writes more than the block's 20736 samples; what it
// cannot deliver stays buffered in it and leaves as the next block, before
// anything newly decoded, so the sound never falls behind its times. A
// block that yields no samples yet is answered like EAGAIN: the caller
// sends more.
int receive_audio(velto_decoder *dec, AVFrame *out)
{
    AVFrame *d = dec->decoded;
    dec->aframe->nb_samples = VELTO_DECODER_BLOCK_SAMPLES;
    int n = velto_resample(dec->resample, d, dec->aframe);
    if (n < 0)
        return n;
    int64_t pts = d->pts != AV_NOPTS_VALUE ? d->pts : d->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE)
        dec->audio_tail_pts = pts + av_rescale_q(n, AVRational{1, dec->resample->out->sample_rate},
                                                 audio_time_base(dec));
    if (n == 0)
        return AVERROR(EAGAIN);
    return publish_audio(dec, out, n);
}

// Samples held back by a full block leave first; false when there are none.
bool receive_audio_backlog(velto_decoder *dec, AVFrame *out, int *r)
{
    const uint8_t *empty[AV_NUM_DATA_POINTERS] = {};
    int n = convert_held(dec, empty);
    if (n <= 0)
        return false; // a failing resampler is reported by the decoded path
    *r = publish_buffered(dec, out, n);
    return true;
}

// At the end of the stream the resampler still holds the last samples of
// its filter; they leave as one more block, timed right after the last one.
int receive_audio_tail(velto_decoder *dec, AVFrame *out)
{
    int n = convert_held(dec, nullptr);
    return n > 0 ? publish_buffered(dec, out, n) : AVERROR_EOF;
}

// A stream is kept only when its decoder opens and its converter can be
// made for what the decoder announces (a known format, a sane size or
// rate): KAVO_E_FFMPEG otherwise, with the cause logged.
int open_audio(velto_decoder *dec, AVStream *st)
{
    const AVCodec *codec = nullptr;
    if (setup_stream(st, &dec->actx, &codec, "can't find decoder for audio ",
                     "find audio default decoder: %s"))
        return KAVO_E_FFMPEG;
    dec->audio_time_base = {st->time_base.num, st->time_base.den};
    if (avcodec_open2(dec->actx, codec, nullptr) != 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_decoder_create", "audio codec open error");
        return KAVO_E_FFMPEG;
    }
    if (audio_setup(dec) != 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_decoder_create",
                   "audio stream unusable: %d Hz, %d channels",
                   dec->actx->sample_rate, dec->actx->ch_layout.nb_channels);
        return KAVO_E_FFMPEG;
    }
    return 0;
}

// One picture gains nothing from threads, which would only hold it back.
void mark_still(velto_decoder *dec, const AVStream *st)
{
    dec->still = 1;
    dec->still_pts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    dec->still_duration = st->duration != AV_NOPTS_VALUE && st->duration > 0 ? st->duration : 0;
    dec->vctx->thread_count = 1;
}

// A stream whose pictures exceed the bound gets no decoder; under it,
// FFmpeg refuses any picture of more pixels (a size changed in mid-stream).
bool within_picture_limit(velto_decoder *dec, const AVStream *st)
{
    int w = st->codecpar->width, h = st->codecpar->height;
    if (dec->max_width <= 0 || dec->max_height <= 0)
        return true;
    if (w <= dec->max_width && h <= dec->max_height)
        return true;
    // A cover picture is only left out; pictures to play are refused.
    if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        dec->refused_width = w;
        dec->refused_height = h;
    }
    velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_decoder_create",
               "pictures of %dx%d exceed the limit of %dx%d", w, h, dec->max_width,
               dec->max_height);
    return false;
}

int open_video(velto_decoder *dec, AVStream *st)
{
    const AVCodec *codec = nullptr;
    if (!within_picture_limit(dec, st))
        return KAVO_E_FFMPEG;
    if (setup_stream(st, &dec->vctx, &codec, "can't find decoder for video",
                     "find video default decoder: %s"))
        return KAVO_E_FFMPEG;
    dec->video_time_base = {st->time_base.num, st->time_base.den};
    prefer_mediacodec(dec->vctx, &codec);
    use_video_threads(dec->vctx);
    if (dec->max_width > 0 && dec->max_height > 0)
        dec->vctx->max_pixels = int64_t(dec->max_width) * dec->max_height;
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC)
        mark_still(dec, st);
    if (avcodec_open2(dec->vctx, codec, nullptr) != 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_decoder_create", "video codec open error");
        return KAVO_E_FFMPEG;
    }
    if (video_setup(dec) != 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_decoder_create",
                   "video stream unusable: %dx%d format %d",
                   dec->vctx->width, dec->vctx->height, dec->vctx->pix_fmt);
        return KAVO_E_FFMPEG;
    }
    return 0;
}

// An unusable stream leaves nothing behind: the decoder then reports the
// source as having no such stream.
void drop_audio(velto_decoder *dec)
{
    velto_resample_close(dec->resample);
    dec->resample = nullptr;
    av_frame_free(&dec->aframe);
    avcodec_free_context(&dec->actx);
}

void drop_video(velto_decoder *dec)
{
    velto_video_scale_close(dec->scale);
    dec->scale = nullptr;
    av_frame_unref(dec->vframe);
    avcodec_free_context(&dec->vctx);
}

} // namespace

velto_decoder *velto_decoder_alloc(void)
{
    auto *dec = static_cast<velto_decoder *>(calloc(1, sizeof(velto_decoder)));
    if (dec) {
        dec->decoded = av_frame_alloc();
        dec->vframe = av_frame_alloc();
    }
    if (!dec || !dec->decoded || !dec->vframe) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "no mem");
        velto_decoder_close(dec);
        return nullptr;
    }
    return dec;
}

int velto_decoder_init(velto_decoder *dec, struct velto_format *format, int reserved)
{
    if (!dec || !format)
        return KAVO_E_ARG;
    dec->max_width = format->max_width;
    dec->max_height = format->max_height;
    return velto_decoder_create(dec, reserved, format->audio_stream, format->video_stream,
                                reserved);
}

int velto_decoder_create(velto_decoder *dec, int, AVStream *audio_stream, AVStream *video_stream,
                         int)
{
    if (!dec)
        return KAVO_E_ARG;
    bool audio = audio_stream && open_audio(dec, audio_stream) == 0;
    bool video = video_stream && open_video(dec, video_stream) == 0;
    if (audio_stream && !audio)
        drop_audio(dec);
    if (video_stream && !video)
        drop_video(dec);
    if ((audio_stream || video_stream) && !audio && !video)
        return KAVO_E_FFMPEG;
    return 0;
}

int velto_decoder_set_audio_out(velto_decoder *dec, int channels, int sample_rate)
{
    if (!dec || channels < 1 || sample_rate < 1)
        return KAVO_E_ARG;
    if (!dec->resample || !dec->resample->out || !dec->aframe)
        return 0; // no audio to convert
    velto_resample_par *out = dec->resample->out;
    if (out->channels == channels && out->sample_rate == sample_rate)
        return 0;
    velto_resample_set_fmtpar(out, VELTO_DECODER_SAMPLE_FMT, channels, sample_rate);
    int r = velto_resample_open(dec->resample);
    return r < 0 ? r : make_audio_block(dec, channels, sample_rate);
}

int velto_decoder_send_pkt(velto_decoder *dec, velto_pkt *pkt)
{
    if (!dec || !pkt)
        return KAVO_E_ARG;
    switch (pkt->media_type) {
    case AVMEDIA_TYPE_AUDIO: return velto_audio_decod(dec, pkt);
    case AVMEDIA_TYPE_VIDEO: return velto_decode_video(dec, pkt);
    default: return KAVO_E_UNSUPPORTED;
    }
}

int velto_decoder_recive_frame(velto_decoder *dec, AVFrame *out, int media_type)
{
    if (!dec || !out)
        return KAVO_E_ARG;
    AVCodecContext *ctx = media_type == AVMEDIA_TYPE_VIDEO   ? dec->vctx
                          : media_type == AVMEDIA_TYPE_AUDIO ? dec->actx
                                                             : nullptr;
    // The converters are made with their context; without them nothing can
    // leave this decoder.
    bool ready = media_type == AVMEDIA_TYPE_VIDEO ? dec->scale && dec->vframe
                                                  : dec->resample && dec->aframe;
    if (!ctx || !ready) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__,
                   "velto recive frame error [ codec is NULL ] mediatype is %d", media_type);
        return KAVO_E_ARG;
    }
    int r;
    if (media_type == AVMEDIA_TYPE_AUDIO && receive_audio_backlog(dec, out, &r))
        return r;
    r = avcodec_receive_frame(ctx, dec->decoded);
    if (r == AVERROR_EOF && media_type == AVMEDIA_TYPE_AUDIO)
        return receive_audio_tail(dec, out);
    if (r != 0)
        return r;
    return media_type == AVMEDIA_TYPE_VIDEO ? receive_video(dec, out) : receive_audio(dec, out);
}

void velto_decoder_close(velto_decoder *dec)
{
    if (!dec)
        return;
    av_frame_free(&dec->decoded);
    velto_video_scale_close(dec->scale);
    velto_resample_close(dec->resample);
    avcodec_free_context(&dec->vctx); // closes the codec as well
    avcodec_free_context(&dec->actx);
    av_buffer_unref(&dec->hw_device);
    av_frame_free(&dec->aframe);
    velto_tsan_take_back(dec->vframe);
    av_frame_free(&dec->vframe);
    free(dec);
}

enum AVPixelFormat velto_find_fmt_by_hw_type(enum AVHWDeviceType type)
{
    switch (type) {
    case AV_HWDEVICE_TYPE_CUDA: return AV_PIX_FMT_CUDA;
    case AV_HWDEVICE_TYPE_VAAPI: return AV_PIX_FMT_VAAPI;
    case AV_HWDEVICE_TYPE_DXVA2: return AV_PIX_FMT_DXVA2_VLD;
    case AV_HWDEVICE_TYPE_VIDEOTOOLBOX: return AV_PIX_FMT_VIDEOTOOLBOX;
    case AV_HWDEVICE_TYPE_D3D11VA: return AV_PIX_FMT_D3D11;
    default: return AV_PIX_FMT_NONE;
    }
}

enum AVPixelFormat velto_get_hw_format(AVCodecContext *ctx, const enum AVPixelFormat *pix_fmts)
{
    if (!ctx || !pix_fmts)
        return AV_PIX_FMT_NONE;
    for (const enum AVPixelFormat *p = pix_fmts; *p != AV_PIX_FMT_NONE; p++) {
        if (*p == ctx->pix_fmt)
            return *p;
    }
    return AV_PIX_FMT_NONE;
}

int velto_hw_decoder_init(velto_decoder *dec, enum AVHWDeviceType type)
{
    // The device is handed to the video context, so one must exist.
    if (!dec || !dec->vctx)
        return KAVO_E_ARG;
    if (av_hwdevice_ctx_create(&dec->hw_device, type, nullptr, nullptr, 0) != 0) {
        velto_logp(0, VELTO_LOG_WARNING, kFile, __func__, "create hw device error");
        return KAVO_E_FFMPEG;
    }
    av_buffer_unref(&dec->vctx->hw_device_ctx);
    dec->vctx->hw_device_ctx = av_buffer_ref(dec->hw_device);
    return 0;
}
