/* Owners for the library's records and FFmpeg objects in tests: each is
 * released by its own close or delete function when the owner goes. */
#ifndef KAVO_TEST_OWNERS_H
#define KAVO_TEST_OWNERS_H

#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/decoder.h"
#include "core/encoder.h"
#include "core/kavo.h"
#include "velto/velto/audioresample.h"
#include "velto/velto/videoscale.h"
#include "velto/velto/velto.h"

namespace kavo_test {

template <typename T, auto Release>
struct Releaser {
    void operator()(T *p) const { Release(p); }
};

template <typename T, auto Release>
using Owner = std::unique_ptr<T, Releaser<T, Release>>;

inline void free_avframe(AVFrame *f) { av_frame_free(&f); }

using PktPtr = Owner<velto_pkt, velto_del_pkt>;
using FramePtr = Owner<velto_frame, velto_del_frame>;
using AVFramePtr = Owner<AVFrame, free_avframe>;
using ContextPtr = Owner<velto_context, velto_close>;
using ResamplePtr = Owner<struct velto_resample, velto_resample_close>;
using ScalePtr = Owner<struct velto_video_scale, velto_video_scale_close>;
using DecoderStagePtr = Owner<kavo_decoder, kavo_decoder_close>;
using EncoderStagePtr = Owner<kavo_encoder, kavo_encoder_close>;
using HandlePtr = Owner<kavo_handle, kavo_close>;

} // namespace kavo_test

#endif
