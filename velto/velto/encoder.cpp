/* Encoder: AAC audio through a FIFO of whole frames, and H.264 video
 * (encoder.h). */
#include "velto/velto/encoder.h"

#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include "velto/velto/audioresample.h"
#include "velto/velto/frame_duration.h"
#include "velto/velto/log.h"
#include "velto/velto/videoscale.h"

namespace {

const char *const kFile = "velto/velto/encoder";
// One text for two cases in send_audio: no encoder or picture data to work on, and a queue still
// short of a whole frame.
const char *const kNoAudio =
    "ctx->actx is NULL or frame->internalframe is NULL or AudioFIFO not enough";
// Room of the resampled block, in samples per channel.
constexpr int kBlockSamples = 20736;

// Opens H.264 for YUV420P of the given size. It reports failure only by leaving enc->vctx NULL,
// which the send, receive and flush calls test. When it leaves vctx set, enc->scale is set too,
// and check_scaler relies on that.
void open_video(velto_encoder *enc, int width, int height, int bit_rate)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec)
        return;
    enc->vctx = avcodec_alloc_context3(codec);
    enc->scale = velto_video_scale_alloc();
    if (!enc->vctx || !enc->scale) {
        avcodec_free_context(&enc->vctx);
        return;
    }
    enc->vctx->width = width;
    enc->vctx->height = height;
    // Milliseconds: send_video turns its seconds into this unit.
    enc->vctx->time_base = {1, 1000};
    enc->vctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Puts the parameter sets in the context's extradata instead of in the stream. It has to be
    // set before avcodec_open2.
    enc->vctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The scaler's target is fixed here. check_scaler copies it into each replacement, and
    // send_video sizes its picture by it.
    velto_video_scale_set_picpar(enc->scale->dst, AV_PIX_FMT_YUV420P, height, width);
    if (bit_rate > 0)
        enc->vctx->bit_rate = bit_rate;
    if (avcodec_open2(enc->vctx, codec, nullptr) < 0) {
        velto_logp(0, VELTO_LOG_WARNING, kFile, "velto_encoder_open_with_par",
                   "avcodec_open2 error on vcodec \n");
        avcodec_free_context(&enc->vctx);
    }
}

// The AAC encoder; 0 also when FFmpeg has none. An encoder that cannot be
// made or opened answers KAVO_E_STATE, the wrapper's historic code for it.
int open_audio(velto_encoder *enc, int sample_rate, int channels)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        velto_logp(0, VELTO_LOG_WARNING, kFile, "velto_encoder_open_with_par",
                   "find aac encoder error \n");
        // Not a failure for the caller: actx stays NULL, so later audio calls answer
        // KAVO_E_NO_ENTRY while video can still be used.
        return 0;
    }
    enc->actx = avcodec_alloc_context3(codec);
    if (!enc->actx) {
        velto_logp(0, VELTO_LOG_WARNING, kFile, "velto_encoder_open_with_par",
                   "avcodec alloc context error  no mem \n");
        return KAVO_E_STATE;
    }
    AVCodecContext *a = enc->actx;
    av_channel_layout_default(&a->ch_layout, channels);
    a->sample_rate = sample_rate;
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // With a tick of one sample, a pts is simply a sample count, which is what send_queued writes
    // from next_sample.
    a->time_base = {1, sample_rate};
    a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!enc->resample)
        enc->resample = velto_resample_alloc();
    // The resampler's out parameters are the record of format, channels and rate that the FIFO,
    // the block and the sent frames are later built from, so they must match the context set up
    // above.
    if (!enc->resample ||
        velto_resample_set_fmtpar(enc->resample->out, AV_SAMPLE_FMT_FLTP, channels, sample_rate) ||
        avcodec_open2(a, codec, nullptr) < 0) {
        avcodec_free_context(&enc->actx);
        return KAVO_E_STATE;
    }
    return 0;
}

// Keeps the resampler when the block has the parameters it was built for;
// otherwise replaces it by one built for the block. KAVO_E_UNSUPPORTED when
// that fails (the wrapper's historic code for it, out of memory included).
int check_resampler(velto_encoder *enc, const AVFrame *f)
{
    const velto_resample_par *in = enc->resample->in, *out = enc->resample->out;
    if (f->format == in->sample_fmt && f->ch_layout.nb_channels == in->channels &&
        f->sample_rate == in->sample_rate)
        return 0;
    // The replacement is built aside and takes over the old one's out parameters, so the samples
    // already in the FIFO and the new ones have the same layout.
    struct velto_resample *r = velto_resample_alloc();
    if (!r)
        return KAVO_E_UNSUPPORTED;
    if (velto_resample_set_fmtpar(r->out, out->sample_fmt, out->channels, out->sample_rate) < 0 ||
        velto_resample_set_fmtpar(r->in, f->format, f->ch_layout.nb_channels, f->sample_rate) < 0 ||
        velto_resample_open(r) < 0) {
        velto_resample_close(r);
        return KAVO_E_UNSUPPORTED;
    }
    // The old resampler goes only after the new one has opened. A failure above therefore leaves
    // enc->resample as it was.
    velto_resample_close(enc->resample);
    enc->resample = r;
    return 0;
}

// Gives the resampled block its full room and makes sure no encoder still
// holds a reference to its buffers before they are written again.
int prepare_block(velto_encoder *enc)
{
    const velto_resample_par *out = enc->resample->out;
    if (!enc->aframe) {
        enc->aframe = av_frame_alloc();
        if (!enc->aframe)
            return AVERROR(ENOMEM);
        enc->aframe->format = out->sample_fmt;
        enc->aframe->sample_rate = out->sample_rate;
        av_channel_layout_default(&enc->aframe->ch_layout, out->channels);
        enc->aframe->nb_samples = kBlockSamples;
        return av_frame_get_buffer(enc->aframe, 0);
    }
    // send_queued shrinks nb_samples to the frame it sent, for example 1024. It must be restored
    // before av_frame_make_writable, which sizes a new buffer by nb_samples when the old one is
    // still shared; otherwise the next block would have room for 1024 samples instead of 20736.
    enc->aframe->nb_samples = kBlockSamples;
    return av_frame_make_writable(enc->aframe);
}

// Hands the oldest `samples` queued samples to the encoder as one frame
// timed by the encoder's own count; they leave the FIFO only once the
// encoder has taken them.
int send_queued(velto_encoder *enc, int samples)
{
    // Needs a block readied by prepare_block and at least `samples` samples in the FIFO. It
    // overwrites the block's contents, so converted audio must be in the FIFO before this runs.
    const velto_resample_par *out = enc->resample->out;
    AVFrame *f = enc->aframe;
    f->nb_samples = samples;
    f->format = out->sample_fmt;
    f->sample_rate = out->sample_rate;
    av_channel_layout_uninit(&f->ch_layout);
    av_channel_layout_default(&f->ch_layout, out->channels);
    // Peeking copies without removing. If the encoder answers AVERROR(EAGAIN), the same samples go
    // out on the next call with the same pts.
    int got = av_audio_fifo_peek(enc->fifo, reinterpret_cast<void **>(f->data), samples);
    if (got != samples)
        return got;
    f->pts = enc->next_sample;
    velto_set_frame_duration(f, samples);
    int m = avcodec_send_frame(enc->actx, f);
    if (m == 0) {
        // Queue and clock move together, and only on success. At 44100 Hz, after two frames of
        // 1024, next_sample is 2048, which is the third frame's pts, and next_pts is about 0.0464
        // seconds.
        av_audio_fifo_drain(enc->fifo, samples);
        enc->next_sample += samples;
        enc->next_pts = double(enc->next_sample) / out->sample_rate;
    }
    return m;
}

// Path of a block: resampler, aframe, FIFO, then back through aframe as one frame of 1024 samples.
// At most one frame is sent per call, so larger blocks pile up in the FIFO until
// velto_encoder_send_queued or velto_encoder_flush takes the rest.
int send_audio(velto_encoder *enc, velto_frame *frame)
{
    if (!enc->actx || !frame->avframe) {
        velto_logp(0, VELTO_LOG_WARNING, kFile, "velto_encoder_send_frame", kNoAudio);
        return KAVO_E_NO_ENTRY;
    }
    const velto_resample_par *out = enc->resample->out;
    if (!enc->fifo) {
        // Room for ten seconds of converted audio, 441000 samples per channel at 44100 Hz.
        enc->fifo = av_audio_fifo_alloc(static_cast<AVSampleFormat>(out->sample_fmt), out->channels,
                                        out->sample_rate * 10);
        if (!enc->fifo)
            return AVERROR(ENOMEM);
    }
    // Comes before prepare_block, which reads the parameters of the resampler in use.
    if (int r = check_resampler(enc, frame->avframe))
        return r;
    out = enc->resample->out;
    if (int r = prepare_block(enc); r < 0)
        return r;
    int n = velto_resample(enc->resample, frame->avframe, enc->aframe);
    if (n < 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_encoder_send_frame",
                   "resample audio error \n");
        return n;
    }
    // av_audio_fifo_write enlarges the FIFO when it is short of room, so this test is what holds
    // the queue to its limit here. With 430000 of 441000 samples queued, a block of 20736 does not
    // fit and is not written.
    bool full = av_audio_fifo_space(enc->fifo) < n;
    if (full)
        velto_logp(0, VELTO_LOG_DEBUG, kFile, "velto_encoder_send_frame",
                   "audio fifo full need call read pkt function\n");
    else if (n > 0)
        av_audio_fifo_write(enc->fifo, reinterpret_cast<void **>(enc->aframe->data), n);
    // Queued, but not a whole frame yet: nothing goes to the encoder.
    if (av_audio_fifo_size(enc->fifo) < VELTO_ENCODER_FRAME_SAMPLES) {
        velto_logp(0, VELTO_LOG_WARNING, kFile, "velto_encoder_send_frame", kNoAudio);
        return VELTO_E_QUEUED;
    }
    int m = send_queued(enc, VELTO_ENCODER_FRAME_SAMPLES);
    // Even when the block was refused, a frame has been offered to the encoder, which frees 1024
    // samples of room if it was taken. The refusal then decides the answer, whatever the encoder
    // said.
    return full ? AVERROR(EAGAIN) : m;
}

// Keeps the scaler when the picture has the format and size it was built
// for; otherwise replaces it by one built for the picture. KAVO_E_UNSUPPORTED
// when that cannot be made.
int check_scaler(velto_encoder *enc, const AVFrame *f)
{
    // Only the source side is compared, because the target never changes after open_video.
    const velto_pic_par *src = enc->scale->src, *dst = enc->scale->dst;
    if (f->format == src->pix_fmt && f->height == src->height && f->width == src->width)
        return 0;
    struct velto_video_scale *s = velto_video_scale_alloc();
    if (!s)
        return KAVO_E_UNSUPPORTED;
    if (velto_video_scale_set_picpar(s->dst, dst->pix_fmt, dst->height, dst->width) ||
        velto_video_scale_set_picpar(s->src, f->format, f->height, f->width)) {
        velto_video_scale_close(s);
        return KAVO_E_UNSUPPORTED;
    }
    velto_video_scale_open(s);
    velto_video_scale_close(enc->scale);
    enc->scale = s;
    return 0;
}

// Converts the picture into the encoder's own vframe and sends that, so the caller's picture is
// only read for scaling. Unlike audio, nothing is queued here: one picture in gives one picture
// sent.
int send_video(velto_encoder *enc, velto_frame *frame)
{
    if (!enc->vctx || !frame->avframe) {
        velto_logp(0, VELTO_LOG_WARNING, kFile, "velto_encoder_send_frame",
                   "ctx->vctx is NULL or frame->internalframe is NULL\n");
        return KAVO_E_NO_ENTRY;
    }
    if (int r = check_scaler(enc, frame->avframe)) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_encoder_send_frame",
                   " check video scacle error \n");
        return r;
    }
    int r;
    if (!enc->vframe) {
        enc->vframe = av_frame_alloc();
        if (!enc->vframe)
            return AVERROR(ENOMEM);
        enc->vframe->format = AV_PIX_FMT_YUV420P;
        enc->vframe->width = enc->scale->dst->width;
        enc->vframe->height = enc->scale->dst->height;
        r = av_frame_get_buffer(enc->vframe, 0);
    } else {
        // The encoder may still hold a reference to the previous picture. Writing into it without
        // this step would change a picture that is waiting to be encoded.
        r = av_frame_make_writable(enc->vframe);
    }
    // Scaling runs only with a usable buffer; r carries a failure of either step to the test
    // below.
    if (r >= 0)
        r = velto_video_scale(enc->scale, frame->avframe, enc->vframe);
    AVFrame *v = enc->vframe;
    // Seconds to whole milliseconds, with the fraction cut off: 1.5 becomes 1500, and 0.0417
    // becomes 41.
    v->pts = static_cast<int64_t>(frame->pts * 1000.0);
    v->pkt_dts = v->pts;
    velto_set_frame_duration(v, static_cast<int64_t>(frame->duration * 1000.0));
    if (r < 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "velto_encoder_send_frame", "video scale error \n");
        return r;
    }
    return avcodec_send_frame(enc->vctx, v);
}

} // namespace

velto_encoder *velto_encoder_alloc(void)
{
    // Zeroed memory matters: NULL marks the parts that are made on first use (fifo, aframe,
    // vframe) or were not opened, and the sample count starts at 0.
    return static_cast<velto_encoder *>(calloc(1, sizeof(velto_encoder)));
}

int velto_encoder_open_with_par(velto_encoder *enc, int width, int height, int bit_rate,
                                int sample_rate, int channels, int)
{
    if (!enc)
        return KAVO_E_ARG;
    // Each encoder is optional and needs both of its values above zero. A video encoder that fails
    // to open does not show in the result, which tells of audio alone.
    if (width > 0 && height > 0)
        open_video(enc, width, height, bit_rate);
    if (sample_rate > 0 && channels > 0)
        return open_audio(enc, sample_rate, channels);
    return 0;
}

int velto_encoder_send_frame(velto_encoder *enc, velto_frame *frame)
{
    if (!enc || !frame)
        return KAVO_E_ARG;
    switch (frame->media_type) {
    case AVMEDIA_TYPE_AUDIO: return send_audio(enc, frame);
    case AVMEDIA_TYPE_VIDEO: return send_video(enc, frame);
    default: return KAVO_E_NO_ENTRY;
    }
}

int velto_encoder_recive_pkt(velto_encoder *enc, velto_pkt *pkt)
{
    if (!enc || !pkt || !pkt->avpkt)
        return KAVO_E_ARG;
    AVCodecContext *ctx = pkt->media_type == AVMEDIA_TYPE_AUDIO   ? enc->actx
                          : pkt->media_type == AVMEDIA_TYPE_VIDEO ? enc->vctx
                                                                  : nullptr;
    if (!ctx)
        return KAVO_E_NO_ENTRY;
    // AVERROR(EAGAIN), when the encoder needs more input, and AVERROR_EOF, after a finished flush,
    // pass through to the caller.
    int r = avcodec_receive_packet(ctx, pkt->avpkt);
    // Set after receiving, because avcodec_receive_packet resets the packet first. The caller
    // needs it to read the times: 2048 is about 46 ms of audio at 44100 Hz but 2048 ms of video.
    if (r == 0)
        pkt->avpkt->time_base = ctx->time_base;
    return r;
}

void velto_encoder_close(velto_encoder *enc)
{
    if (!enc)
        return;
    avcodec_free_context(&enc->vctx); // closes the codec as well
    avcodec_free_context(&enc->actx);
    velto_resample_close(enc->resample);
    velto_video_scale_close(enc->scale);
    av_frame_free(&enc->aframe);
    av_frame_free(&enc->vframe);
    if (enc->fifo)
        av_audio_fifo_free(enc->fifo);
    // The record itself is freed too, so the caller's pointer is dead afterwards.
    free(enc);
}

int velto_encoder_open(velto_encoder *enc, int)
{
    if (!enc)
        return KAVO_E_ARG;
    // H.264 is looked up only when AAC was found, so at most one message is logged.
    if (!avcodec_find_encoder(AV_CODEC_ID_AAC))
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "find aac encoder error\n");
    else if (!avcodec_find_encoder(AV_CODEC_ID_H264))
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "find h264 encoder error \n");
    // enc is freed here and must not be used or closed again after this call.
    velto_encoder_close(enc);
    return KAVO_E_FFMPEG;
}

/* ---- End of an output (used by the encoder stage, core/encoder) ---------- */

namespace {

// Moves what the resampler still holds (its filter's delay when the rate
// changes) into the FIFO. 0 or FFmpeg's code.
int drain_resampler(velto_encoder *enc)
{
    // Without an open resampler or a block, no audio has been converted and nothing can be held
    // back.
    SwrContext *swr = enc->resample->swr;
    if (!swr || !enc->aframe)
        return 0;
    for (;;) {
        int r = prepare_block(enc);
        if (r < 0)
            return r;
        // NULL input asks swr_convert for what it still holds. The loop goes on until it gives 0,
        // since the rest may exceed one block; a later call then gets 0 at once, so
        // velto_encoder_flush can run this at each step.
        r = swr_convert(swr, enc->aframe->data, kBlockSamples, nullptr, 0);
        if (r <= 0)
            return r;
        r = av_audio_fifo_write(enc->fifo, reinterpret_cast<void **>(enc->aframe->data), r);
        if (r < 0)
            return r;
    }
}

} // namespace

// Each call hands over one thing, and the caller takes packets in between. With 2500 samples left,
// successive calls send 1024, 1024 and 452 samples, then the end of the stream, and the next one
// answers AVERROR_EOF.
int velto_encoder_flush(velto_encoder *enc, int media_type)
{
    if (!enc)
        return KAVO_E_ARG;
    AVCodecContext *ctx = media_type == AVMEDIA_TYPE_AUDIO   ? enc->actx
                          : media_type == AVMEDIA_TYPE_VIDEO ? enc->vctx
                                                             : nullptr;
    if (!ctx)
        return KAVO_E_NO_ENTRY;
    // Video has no queue, and audio without a FIFO never got a block, so the end of the stream can
    // go at once. A NULL frame is how FFmpeg is told of it.
    if (media_type != AVMEDIA_TYPE_AUDIO || !enc->fifo)
        return avcodec_send_frame(ctx, nullptr);
    // Must come before the queue is measured: a frame shorter than 1024 has to be the last one, so
    // no samples may turn up after it.
    if (int r = drain_resampler(enc); r < 0)
        return r;
    int queued = av_audio_fifo_size(enc->fifo);
    if (queued == 0)
        return avcodec_send_frame(ctx, nullptr);
    int r = prepare_block(enc);
    if (r < 0)
        return r;
    // AAC takes a shorter last frame as it is: no padding.
    return send_queued(enc, queued < VELTO_ENCODER_FRAME_SAMPLES ? queued
                                                                 : VELTO_ENCODER_FRAME_SAMPLES);
}

// For emptying the queue between blocks: call it until it answers 0. A positive answer tells a
// frame handed over from an empty queue, and after AVERROR(EAGAIN) the samples are still queued
// for the next try.
int velto_encoder_send_queued(velto_encoder *enc)
{
    if (!enc)
        return KAVO_E_ARG;
    if (!enc->actx)
        return KAVO_E_NO_ENTRY;
    if (!enc->fifo || av_audio_fifo_size(enc->fifo) < VELTO_ENCODER_FRAME_SAMPLES)
        return 0;
    // The frame sent before may still be referenced by the encoder, so the block is readied again
    // before it is refilled.
    int r = prepare_block(enc);
    if (r == 0)
        r = send_queued(enc, VELTO_ENCODER_FRAME_SAMPLES);
    return r == 0 ? VELTO_ENCODER_FRAME_SAMPLES : r;
}
