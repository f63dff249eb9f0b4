/* Completing a copied video stream's parameters from its first picture
 * (par_fill.h). */
#include "velto/velto/par_fill.h"

#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

// Owns the decoder context and the frame. Both start as null, which the FFmpeg free functions
// accept, so a half-built filler can be deleted as well.
struct velto_par_fill {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    int fed = 0;

    ~velto_par_fill()
    {
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

namespace {

// What the picture and the decoder tell, where the parameters lack it.
void fill_from(const AVCodecContext *ctx, const AVFrame *f, AVCodecParameters *par)
{
    // The format is overwritten whatever it was; the other values are only filled in where they
    // are unknown.
    par->format = f->format;
    if (par->profile == FF_PROFILE_UNKNOWN)
        par->profile = ctx->profile;
    // Width and height are replaced as a pair, so one missing side never leaves a mix of two
    // sources.
    if (par->width <= 0 || par->height <= 0) {
        par->width = f->width;
        par->height = f->height;
    }
    if (par->color_range == AVCOL_RANGE_UNSPECIFIED)
        par->color_range = f->color_range;
    if (par->color_primaries == AVCOL_PRI_UNSPECIFIED)
        par->color_primaries = f->color_primaries;
    if (par->color_trc == AVCOL_TRC_UNSPECIFIED)
        par->color_trc = f->color_trc;
    if (par->color_space == AVCOL_SPC_UNSPECIFIED)
        par->color_space = f->colorspace;
    if (par->chroma_location == AVCHROMA_LOC_UNSPECIFIED)
        par->chroma_location = f->chroma_location;
    if (par->field_order == AV_FIELD_UNKNOWN)
        par->field_order = f->interlaced_frame
                               ? (f->top_field_first ? AV_FIELD_TT : AV_FIELD_BB)
                               : AV_FIELD_PROGRESSIVE;
}

} // namespace

int velto_par_fill_needed(const AVCodecParameters *par)
{
    // A null par gives 0, and so does any stream that is not video.
    return par && par->codec_type == AVMEDIA_TYPE_VIDEO && par->format < 0;
}

int velto_par_fill_required(const AVCodecParameters *par)
{
    if (!velto_par_fill_needed(par))
        return 0;
    AVCodecID id = par->codec_id;
    return id == AV_CODEC_ID_VP8 || id == AV_CODEC_ID_VP9 || id == AV_CODEC_ID_AV1;
}

velto_par_fill *velto_par_fill_alloc(const AVCodecParameters *par)
{
    const AVCodec *codec = par ? avcodec_find_decoder(par->codec_id) : nullptr;
    if (!codec)
        return nullptr;
    auto *fill = new (std::nothrow) velto_par_fill;
    if (!fill)
        return nullptr;
    fill->ctx = avcodec_alloc_context3(codec);
    fill->frame = av_frame_alloc();
    // The && chain stops at the first failure, so the parameters are not copied into a context
    // that could not be allocated. They must be in place before avcodec_open2 sets up the decoder.
    bool ok = fill->ctx && fill->frame && avcodec_parameters_to_context(fill->ctx, par) >= 0;
    if (ok) {
        fill->ctx->thread_count = 1; // a picture per packet, without a threads' delay
        ok = avcodec_open2(fill->ctx, codec, nullptr) >= 0;
    }
    if (!ok) {
        delete fill;
        return nullptr;
    }
    return fill;
}

void velto_par_fill_free(velto_par_fill *fill)
{
    delete fill;
}

int velto_par_fill_feed(velto_par_fill *fill, const AVPacket *pkt, AVCodecParameters *par)
{
    if (!fill || !pkt || !par || fill->fed >= VELTO_PAR_FILL_MAX_PACKETS)
        return -1;
    // Counted before decoding, so refused or damaged packets use up the limit too.
    fill->fed++;
    int r = avcodec_send_packet(fill->ctx, pkt);
    // Damaged data is no reason to stop, as a later packet may still decode. On EAGAIN the decoder
    // wants its output read first, which the call below does.
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA)
        return -1;
    if (avcodec_receive_frame(fill->ctx, fill->frame) == 0 && fill->frame->format >= 0) {
        fill_from(fill->ctx, fill->frame, par);
        // The values were copied out as plain numbers, so the picture's buffers can be let go
        // here.
        av_frame_unref(fill->frame);
        return 1;
    }
    // Without a picture, packets 1 to 63 answer 0 and the 64th already answers -1; a picture from
    // the 64th still answers 1 above.
    return fill->fed >= VELTO_PAR_FILL_MAX_PACKETS ? -1 : 0;
}
