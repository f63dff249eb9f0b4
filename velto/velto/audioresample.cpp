/* Audio resampler: converts audio blocks with libswresample
 * (audioresample.h). */
#include "velto/velto/audioresample.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "velto/velto/log.h"

namespace {

// Keeps a libswresample context that turns blocks of audio from the parameters in `in` into those
// in `out`, which the caller fills before opening. Each conversion first compares the block with
// `in`, and a difference leads to a rebuild; the output count is then cut to what the destination
// can hold before the samples go through. The context carries leftover samples from one call to
// the next, so a rebuild also discards whatever was still buffered.
const char *const kFile = "velto/velto/audioresample";

velto_resample_par *par_alloc()
{
    auto *par = static_cast<velto_resample_par *>(calloc(1, sizeof(velto_resample_par)));
    // Zeroed memory would read as AV_SAMPLE_FMT_U8, a real format, so "not set" has to be written
    // explicitly for velto_resample_open to recognise it.
    if (par)
        par->sample_fmt = AV_SAMPLE_FMT_NONE;
    return par;
}

void release_context(struct velto_resample *r)
{
    // swr_free also clears the pointer, so releasing twice is harmless and a null `swr` reliably
    // means that there is no context.
    if (r->swr) {
        swr_close(r->swr);
        swr_free(&r->swr);
    }
}

int plane_count(int sample_fmt, int channels)
{
    // Packed formats interleave all channels in one plane: stereo S16 gives 1, stereo FLTP gives
    // 2.
    return av_sample_fmt_is_planar(static_cast<AVSampleFormat>(sample_fmt)) ? channels : 1;
}

// The frame's plane pointers when all `planes` of them are present.
uint8_t **frame_planes(AVFrame *f, int planes)
{
    uint8_t **data = f->extended_data;
    // `data` has only AV_NUM_DATA_POINTERS entries. With more planes than that, an extended_data
    // that still points at it would be read past its end by the loop below.
    if (!data || (planes > AV_NUM_DATA_POINTERS && data == f->data))
        return nullptr;
    for (int i = 0; i < planes; i++) {
        if (!data[i])
            return nullptr;
    }
    return data;
}

// Bytes from `p` to the end of the frame buffer that holds it; -1 when no
// buffer of the frame holds it (memory the owner manages itself).
int64_t buffer_room(const AVFrame *f, const uint8_t *p)
{
    auto room = [p](const AVBufferRef *b) -> int64_t {
        // The range is half open: a pointer just past the buffer's last byte counts as outside and
        // gives -1, not 0.
        return b && p >= b->data && p < b->data + b->size ? b->data + b->size - p : -1;
    };
    for (int i = 0; i < AV_NUM_DATA_POINTERS && f->buf[i]; i++) {
        if (int64_t n = room(f->buf[i]); n >= 0)
            return n;
    }
    for (int i = 0; i < f->nb_extended_buf; i++) {
        if (int64_t n = room(f->extended_buf[i]); n >= 0)
            return n;
    }
    return -1;
}

// Samples per channel that the planes of `dst` hold in the output format:
// what their buffers have room for, else the declared sample count, else
// `wanted` unchanged.
int64_t output_room(const velto_resample_par *out, const AVFrame *dst, uint8_t **planes,
                    int nb_planes, int64_t wanted)
{
    int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(out->sample_fmt));
    // A single plane holds every channel, so stereo S16 takes 2 * 2 = 4 bytes per sample and 4096
    // bytes of room hold 1024 samples. Mono planar audio also lands here, with the same result as
    // the other branch.
    int64_t per_sample = nb_planes == 1 ? int64_t(bytes) * out->channels : bytes;
    int64_t room = -1;
    for (int i = 0; i < nb_planes; i++) {
        int64_t n = buffer_room(dst, planes[i]);
        // The plane with the least room decides, since one count applies to all planes. Planes in
        // no known buffer are left out.
        if (n >= 0)
            room = room < 0 ? n / per_sample : std::min(room, n / per_sample);
    }
    if (room < 0 && dst->nb_samples > 0)
        room = dst->nb_samples;
    return room < 0 ? wanted : std::min(room, wanted);
}

bool sane(const velto_resample_par *par)
{
    return par->sample_rate > 0 && par->sample_rate <= VELTO_RESAMPLE_MAX_RATE &&
           par->channels > 0 && par->channels <= VELTO_RESAMPLE_MAX_CHANNELS;
}

} // namespace

struct velto_resample *velto_resample_alloc(void)
{
    auto *r = static_cast<struct velto_resample *>(calloc(1, sizeof(struct velto_resample)));
    if (!r)
        return nullptr;
    r->out = par_alloc();
    r->in = par_alloc();
    if (!r->out || !r->in) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__,
                   "NO MEM for amlloc velto audio resample ctx");
        // Closing copes with a half-built record: the zeroed allocation left the missing pointers
        // null.
        velto_resample_close(r);
        return nullptr;
    }
    return r;
}

int velto_resample_set_fmtpar(velto_resample_par *par, int sample_fmt, int channels,
                              int sample_rate)
{
    if (!par)
        return KAVO_E_ARG;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    par->channels = channels;
    par->sample_fmt = sample_fmt;
    par->sample_rate = sample_rate;
    // The union holds a mask only in native order; a channel count without a standard layout gets
    // 0. Stereo gives 3, front left plus front right.
    par->channel_layout =
        layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int32_t>(layout.u.mask) : 0;
    av_channel_layout_uninit(&layout);
    return 0;
}

int velto_resample_open(struct velto_resample *r)
{
    if (!r || !r->out || !r->in || r->out->sample_fmt == AV_SAMPLE_FMT_NONE ||
        r->in->sample_fmt == AV_SAMPLE_FMT_NONE)
        return KAVO_E_ARG;
    // The old context goes before the range check, so refused parameters cannot leave one that no
    // longer matches the records.
    release_context(r);
    if (!sane(r->in) || !sane(r->out)) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__,
                   "audio parameters out of range: %d Hz, %d channels",
                   r->in->sample_rate, r->in->channels);
        return AVERROR(EINVAL);
    }
    AVChannelLayout out_layout, in_layout;
    av_channel_layout_default(&out_layout, r->out->channels);
    av_channel_layout_default(&in_layout, r->in->channels);
    int ret = swr_alloc_set_opts2(&r->swr, &out_layout,
                                  static_cast<AVSampleFormat>(r->out->sample_fmt),
                                  r->out->sample_rate, &in_layout,
                                  static_cast<AVSampleFormat>(r->in->sample_fmt),
                                  r->in->sample_rate, 0, nullptr);
    // The context has its own copies of the layouts by now, so the local ones can go whether or
    // not the call succeeded.
    av_channel_layout_uninit(&out_layout);
    av_channel_layout_uninit(&in_layout);
    if (ret < 0)
        return ret;
    return swr_init(r->swr);
}

int velto_resample(struct velto_resample *r, AVFrame *src, AVFrame *dst)
{
    if (!r || !r->out || !r->in || !src || !dst)
        return KAVO_E_ARG;
    // A block without rate, format or channels cannot be converted; refusing
    // it here keeps the context and avoids dividing by a zero rate below.
    int channels = src->ch_layout.nb_channels;
    if (src->sample_rate <= 0 || src->format < 0 || channels <= 0 || src->nb_samples < 0)
        return AVERROR(EINVAL);
    if (src->sample_rate != r->in->sample_rate || src->format != r->in->sample_fmt ||
        channels != r->in->channels) {
        int ret = velto_resample_set_fmtpar(r->in, src->format, channels, src->sample_rate) |
                  velto_resample_open(r);
        if (ret) {
            velto_logp(0, VELTO_LOG_WARNING, kFile, __func__, "reopen audio resample  error");
            return ret;
        }
    }
    // Reached without a context when the resampler was never opened, or when an earlier rebuild
    // failed and this block matches the parameters already recorded in `in`.
    if (!r->swr)
        return KAVO_E_ARG;

    uint8_t **in = src->extended_data;
    // An empty block needs no planes; the call can still deliver samples buffered earlier.
    if (src->nb_samples > 0 && !(in = frame_planes(src, plane_count(src->format, channels))))
        return AVERROR(EINVAL);
    int out_planes = plane_count(r->out->sample_fmt, r->out->channels);
    uint8_t **out = frame_planes(dst, out_planes);
    // output_room divides by a product of these two values, so both must be positive before it is
    // called.
    if (!out || r->out->channels <= 0 ||
        av_get_bytes_per_sample(static_cast<AVSampleFormat>(r->out->sample_fmt)) <= 0)
        return AVERROR(EINVAL);

    // Room for this block plus what the context buffered from earlier ones.
    int64_t out_count =
        int64_t(src->nb_samples) * r->out->sample_rate / src->sample_rate + 256;
    // 1024 samples from 44100 to 48000 Hz give 1114 + 256 = 1370. The product is taken in 64 bits
    // and clamped here, so the later cast to int cannot overflow.
    out_count = std::clamp<int64_t>(out_count, 0, INT_MAX);
    out_count = output_room(r->out, dst, out, out_planes, out_count);
    return swr_convert(r->swr, out, static_cast<int>(out_count), const_cast<const uint8_t **>(in),
                       src->nb_samples);
}

void velto_resample_close(struct velto_resample *r)
{
    if (!r)
        return;
    free(r->out);
    free(r->in);
    release_context(r);
    free(r);
}
