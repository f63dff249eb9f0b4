/* Video scaler: converts pictures with libswscale (videoscale.h). */
#include "velto/velto/videoscale.h"

#include <cstdlib>
#include <memory>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "velto/velto/log.h"

namespace {

const char *const kFile = "velto/velto/videoscale";

struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

void release_context(struct velto_video_scale *s)
{
    sws_freeContext(s->sws);
    s->sws = nullptr;
}

bool same_picture(const velto_pic_par *par, const AVFrame *f)
{
    return f->format == par->pix_fmt && f->width == par->width && f->height == par->height;
}

// A target frame that declares its format or size must match the target
// description, or the context would write past its buffers.
bool target_fits(const velto_pic_par *par, const AVFrame *dst)
{
    return (dst->format < 0 || dst->format == par->pix_fmt) &&
           (dst->width <= 0 || dst->width >= par->width) &&
           (dst->height <= 0 || dst->height >= par->height);
}

// Target chroma lines are written half as long as luma lines, whatever
// padding the buffers were given. The half is taken only where it still holds
// a chroma line of the target width and does not exceed the stride the
// buffer was laid out with; otherwise the frame's own strides stay.
void halve_chroma_strides(const velto_pic_par *par, AVFrame *dst)
{
    int half = dst->linesize[0] / 2;
    if (dst->linesize[1] == half)
        return;
    int need[4];
    if (av_image_fill_linesizes(need, static_cast<AVPixelFormat>(par->pix_fmt), par->width) < 0)
        return;
    for (int i = 1; i <= 2; i++) {
        if (need[i] <= 0 || half < need[i] || half > dst->linesize[i])
            return;
    }
    dst->linesize[1] = half;
    dst->linesize[2] = half;
}

// A description that may be handed to libswscale, which aborts the
// process on a pixel format it has no entry for: a known format and sides
// within the bound. Whether it converts that format is its own answer.
bool usable(const velto_pic_par *p)
{
    return p->pix_fmt >= 0 && p->pix_fmt < AV_PIX_FMT_NB && p->width > 0 && p->height > 0 &&
           p->width <= VELTO_VIDEO_SCALE_MAX_SIDE && p->height <= VELTO_VIDEO_SCALE_MAX_SIDE;
}

} // namespace

struct velto_video_scale *velto_video_scale_alloc(void)
{
    auto *s = static_cast<struct velto_video_scale *>(calloc(1, sizeof(struct velto_video_scale)));
    if (s) {
        s->dst = static_cast<velto_pic_par *>(calloc(1, sizeof(velto_pic_par)));
        s->src = static_cast<velto_pic_par *>(calloc(1, sizeof(velto_pic_par)));
    }
    if (!s || !s->dst || !s->src) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "no MEM");
        velto_video_scale_close(s);
        return nullptr;
    }
    return s;
}

int velto_video_scale_set_picpar(velto_pic_par *par, int pix_fmt, int height, int width)
{
    if (!par)
        return KAVO_E_ARG;
    par->pix_fmt = pix_fmt;
    par->height = height;
    par->width = width;
    return 0;
}

int velto_video_scale_open(struct velto_video_scale *s)
{
    if (!s || !s->src || !s->dst)
        return KAVO_E_ARG;
    if (!usable(s->src) || !usable(s->dst)) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__,
                   "picture parameters out of range: %dx%d format %d",
                   s->src->width, s->src->height, s->src->pix_fmt);
        return KAVO_E_FFMPEG;
    }
    s->sws = sws_getContext(s->src->width, s->src->height,
                            static_cast<AVPixelFormat>(s->src->pix_fmt), s->dst->width,
                            s->dst->height, static_cast<AVPixelFormat>(s->dst->pix_fmt),
                            SWS_POINT, nullptr, nullptr, nullptr);
    if (!s->sws) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "sws_getContext error  ctx->sws is NULL");
        return KAVO_E_FFMPEG;
    }
    return 0;
}

int velto_video_scale(struct velto_video_scale *s, AVFrame *src, AVFrame *dst)
{
    if (!s || !s->sws || !s->src || !s->dst || !src || !dst)
        return KAVO_E_ARG;
    if (!target_fits(s->dst, dst))
        return AVERROR(EINVAL);
    halve_chroma_strides(s->dst, dst);

    // A hardware picture is moved to memory first and then handled like
    // any other: the context is checked against what the transfer gave. In
    // hardware mode a picture that is already in memory (no frames context
    // of a device) is converted as it is.
    FramePtr moved;
    AVFrame *pic = src;
    if (s->hw == 1 && src->hw_frames_ctx) {
        moved.reset(av_frame_alloc());
        if (!moved)
            return AVERROR(ENOMEM);
        int ret = av_hwframe_transfer_data(moved.get(), src, 0);
        if (ret < 0) {
            velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "hw transfer data error");
            return ret;
        }
        pic = moved.get();
    }
    // An empty picture would make the rebuild below fail and leave the
    // scaler without a context.
    if (pic->width <= 0 || pic->height <= 0 || pic->format < 0)
        return AVERROR(EINVAL);
    if (!same_picture(s->src, pic)) {
        release_context(s);
        velto_video_scale_set_picpar(s->src, pic->format, pic->height, pic->width);
        if (int ret = velto_video_scale_open(s))
            return ret;
    }
    int r = sws_scale(s->sws, pic->data, pic->linesize, 0, s->src->height, dst->data,
                      dst->linesize);
    if (r < 0) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, __func__, "sws scale error");
        return KAVO_E_FFMPEG;
    }
    return 0;
}

void velto_video_scale_close(struct velto_video_scale *s)
{
    if (!s)
        return;
    free(s->dst);
    free(s->src);
    sws_freeContext(s->sws);
    free(s);
}
