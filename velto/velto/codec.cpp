/* Codec dispatch: routes packets and frames to the decoder or the encoder
 * and packs decoded output into velto_frame records (codec.h). */
#include "velto/velto/codec.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "velto/velto/audioresample.h"
#include "velto/velto/frame_duration.h"
#include "velto/velto/log.h"
#include "velto/velto/tsan.h"
#include "velto/velto/videoscale.h"

namespace {

const char *const kFile = "velto/velto/codec";

// The decoder's last_pts, written here, is read by a seek on another thread.
static_assert(velto_atomic_fits<double>);
static_assert(offsetof(velto_decoder, last_pts) % sizeof(double) == 0);

bool is_decoder(const velto_codec *codec)
{
    return codec->role == 0;
}

// Logs the refusal when a data call is made in the other role.
bool wrong_role(const velto_codec *codec, bool decoder_call, const char *function,
                const char *message)
{
    if (is_decoder(codec) == decoder_call)
        return false;
    velto_logp(0, VELTO_LOG_ERROR, kFile, function, message);
    return true;
}

double seconds(int num, int den, int64_t t)
{
    return double(num) / double(den) * double(t);
}

// Presentation time of a decoded frame in its stream's counts; FFmpeg's
// own estimate where the frame carries none.
int64_t frame_pts(const AVFrame *f)
{
    return f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
}

// The record's video buffer is kept from picture to picture and grown when
// a picture needs more room than it has. The planes fill all of it, so it
// is not cleared first.
bool reserve_video(velto_frame *frame, int64_t total)
{
    if (frame->data && frame->size >= total)
        return true;
    free(frame->data);
    frame->data = static_cast<uint8_t *>(malloc(size_t(total)));
    frame->size = frame->data ? int32_t(total) : -1;
    return frame->data != nullptr;
}

// Bytes of the planes of a YUV420P or NV12 picture, one after another,
// each with all its rows at the picture's line size.
int plane_bytes(const AVFrame *p, int height, int64_t bytes[3])
{
    bytes[0] = bytes[1] = bytes[2] = 0;
    if (p->format == AV_PIX_FMT_YUV420P) {
        bytes[0] = int64_t(p->linesize[0]) * height;
        bytes[1] = int64_t(p->linesize[1]) * height / 2;
        bytes[2] = int64_t(p->linesize[2]) * height / 2;
        return 3;
    }
    bytes[0] = int64_t(p->linesize[0]) * p->height;
    bytes[1] = int64_t(p->linesize[1]) * (p->height / 2);
    return 2;
}

// Copies the picture's planes one after another into the record's buffer.
int copy_planes(const AVFrame *p, int height, velto_frame *frame)
{
    int64_t bytes[3];
    int planes = plane_bytes(p, height, bytes);
    int64_t total = bytes[0] + bytes[1] + bytes[2];
    if (total <= 0 || total > INT32_MAX || !reserve_video(frame, total))
        return AVERROR(ENOMEM);
    uint8_t *dst = frame->data;
    for (int i = 0; i < planes; i++) {
        memcpy(dst, p->data[i], size_t(bytes[i]));
        dst += bytes[i];
    }
    frame->size = int32_t(total);
    return 0;
}

// Every field of the record for the picture now in the decoder's output
// but its planes and `size` (which still tells the room of its buffer);
// the bytes that the planes take, or a negative code.
int64_t describe_video(velto_decoder *dec, velto_frame *frame)
{
    const AVFrame *p = dec->vframe;
    const velto_pic_par *target = dec->scale->dst;
    int64_t bytes[3];
    plane_bytes(p, target->height, bytes);
    int64_t total = bytes[0] + bytes[1] + bytes[2];
    if (total <= 0 || total > INT32_MAX)
        return AVERROR(ENOMEM);
    const AVFrame *d = dec->decoded;
    frame->pts = seconds(dec->video_time_base.num, dec->video_time_base.den, frame_pts(d));
    frame->duration = seconds(dec->video_time_base.num, dec->video_time_base.den, velto_frame_duration(d));
    // Read by a seek on another thread.
    dec->last_pts.store(frame->pts);
    frame->format = p->format;
    frame->width = target->width;
    frame->height = target->height;
    for (int i = 0; i < 8; i++)
        frame->linesize[i] = p->linesize[i];
    return total;
}

int pack_video(velto_decoder *dec, velto_frame *frame)
{
    int64_t total = describe_video(dec, frame);
    return total < 0 ? int(total) : copy_planes(dec->vframe, frame->height, frame);
}

int pack_audio(velto_decoder *dec, velto_frame *frame)
{
    const velto_resample_par *o = dec->resample->out;
    int size = frame->avframe->nb_samples * o->channels *
               av_get_bytes_per_sample(static_cast<AVSampleFormat>(o->sample_fmt));
    free(frame->data);
    frame->data = static_cast<uint8_t *>(malloc(size_t(size)));
    if (!frame->data) {
        frame->size = -1;
        return AVERROR(ENOMEM);
    }
    memcpy(frame->data, dec->aframe->data[0], size_t(size));
    frame->size = size;
    const AVFrame *d = dec->decoded;
    frame->pts = seconds(dec->audio_time_base.num, dec->audio_time_base.den, frame_pts(d));
    frame->duration = seconds(dec->audio_time_base.num, dec->audio_time_base.den, velto_frame_duration(d));
    // Read by a seek on another thread.
    dec->last_pts.store(frame->pts);
    frame->nb_samples = frame->avframe->nb_samples;
    frame->format = o->sample_fmt;
    frame->channels = o->channels;
    return 0;
}

// Gives a decoder-role codec its decoder: 0, KAVO_E_STATE in the encoder
// role, VELTO_E_NO_MEMORY when it cannot be made.
int make_decoder(velto_codec *codec)
{
    if (!is_decoder(codec))
        return KAVO_E_STATE;
    codec->decoder = velto_decoder_alloc();
    return codec->decoder ? 0 : VELTO_E_NO_MEMORY;
}

} // namespace

velto_codec *velto_codec_alloc(void)
{
    auto *codec = static_cast<velto_codec *>(calloc(1, sizeof(velto_codec)));
    if (codec)
        codec->role = -1;
    return codec;
}

int velto_codec_open(velto_codec *codec, struct velto_format *format)
{
    if (!codec || !format)
        return KAVO_E_ARG;
    int r = make_decoder(codec);
    return r < 0 ? r : velto_decoder_init(codec->decoder, format, 0);
}

int velto_codec_open_streams(velto_codec *codec, AVStream *audio, AVStream *video)
{
    if (!codec)
        return KAVO_E_ARG;
    int r = make_decoder(codec);
    return r < 0 ? r : velto_decoder_create(codec->decoder, 0, audio, video, 0);
}

int velto_codec_open_with_par(velto_codec *codec, int height, int width, int, int bit_rate,
                              int sample_rate, int, int channels, int extra)
{
    if (!codec)
        return KAVO_E_ARG;
    if (is_decoder(codec))
        return KAVO_E_STATE;
    codec->encoder = velto_encoder_alloc();
    if (!codec->encoder)
        return VELTO_E_NO_MEMORY;
    return velto_encoder_open_with_par(codec->encoder, width, height, bit_rate, sample_rate,
                                       channels, extra);
}

int velto_codec_send_pkt(velto_codec *codec, velto_pkt *pkt)
{
    if (!codec || !pkt)
        return KAVO_E_ARG;
    if (wrong_role(codec, true, __func__, "ictx is encoder can not call send pkt"))
        return KAVO_E_STATE;
    return velto_decoder_send_pkt(codec->decoder, pkt);
}

int velto_codec_get_pkt(velto_codec *codec, velto_pkt *pkt)
{
    if (!codec || !pkt)
        return KAVO_E_ARG;
    if (wrong_role(codec, false, __func__, "ictx is decoder can not call get pkt"))
        return KAVO_E_STATE;
    return velto_encoder_recive_pkt(codec->encoder, pkt);
}

int velto_codec_send_frame(velto_codec *codec, velto_frame *frame)
{
    if (!codec || !frame)
        return KAVO_E_ARG;
    if (wrong_role(codec, false, __func__, "ictx is decoder can not call send frame"))
        return KAVO_E_STATE;
    return velto_encoder_send_frame(codec->encoder, frame);
}

int velto_codec_get_frame(velto_codec *codec, velto_frame *frame)
{
    if (!codec || !frame)
        return KAVO_E_ARG;
    if (wrong_role(codec, true, __func__, "ictx is encoder can not call get frame"))
        return KAVO_E_STATE;
    velto_decoder *dec = codec->decoder;
    int r = velto_decoder_recive_frame(dec, frame->avframe, frame->media_type);
    if (r != 0)
        return r;
    return frame->media_type == AVMEDIA_TYPE_VIDEO ? pack_video(dec, frame)
                                                   : pack_audio(dec, frame);
}

int velto_codec_get_picture(velto_codec *codec, velto_frame *frame)
{
    if (!codec || !frame || !frame->avframe)
        return KAVO_E_ARG;
    if (wrong_role(codec, true, __func__, "ictx is encoder can not call get frame"))
        return KAVO_E_STATE;
    velto_decoder *dec = codec->decoder;
    int r = velto_decoder_recive_frame(dec, frame->avframe, AVMEDIA_TYPE_VIDEO);
    if (r != 0)
        return r;
    int64_t total = describe_video(dec, frame);
    if (total < 0)
        return int(total);
    velto_frame_unref(frame);
    frame->size = int32_t(total);
    return av_frame_ref(frame->avframe, dec->vframe);
}

int velto_frame_pack_picture(velto_frame *frame)
{
    if (!frame || !frame->avframe || !frame->avframe->buf[0])
        return KAVO_E_ARG;
    int r = copy_planes(frame->avframe, frame->height, frame);
    // The colour description stays with the packed planes: the renderer
    // converts by it.
    AVColorSpace space = frame->avframe->colorspace;
    AVColorRange range = frame->avframe->color_range;
    velto_tsan_let_go(frame->avframe);
    av_frame_unref(frame->avframe);
    frame->avframe->colorspace = space;
    frame->avframe->color_range = range;
    return r;
}

int velto_codec_close(velto_codec *codec)
{
    if (!codec)
        return KAVO_E_ARG;
    velto_decoder_close(codec->decoder);
    velto_encoder_close(codec->encoder);
    free(codec->audio_par);
    free(codec->video_par);
    free(codec);
    velto_logp(0, VELTO_LOG_DEBUG, kFile, __func__, "velto codec close");
    return 0;
}
