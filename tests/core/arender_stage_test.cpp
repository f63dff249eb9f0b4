// Pictures from a decoder stage to the screen without a copy, as the
// player hands them on: the playback thread takes each picture of the
// stage by reference and moves it into the renderer, and a GL thread draws
// it while the stage decodes the next ones and the playback thread lets go
// of the ones drawn before (ThreadSanitizer checks the accesses). Each
// drawn picture is exactly what the same picture decoded by FFmpeg's own
// tool and queued by copy draws.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/arender.h"
#include "core/decoder.h"
#include "support/egl.h"
#include "support/media.h"
#include "support/owners.h"
#include "support/support.h"

namespace {

using kavo_test::FramePtr;
using kavo_test::GlContext;

struct Source {
    const char *file;
    int format; // of the stage's pictures
    int width, height;
    double fps;
};

// What the GL thread saw.
struct Seen {
    int drawn = 0;       // pictures put on screen
    int mismatched = 0;  // drawn otherwise than their reference
    int out_of_range = 0; // with a time of no reference picture
};

// The GL thread: steps `render` in order (no clock) until `done` and the
// queue is empty; each new picture on screen is read back and compared
// with its reference picture queued by copy on a second render.
Seen draw_and_compare(kavo_render *render, const Source &src, const std::vector<uint8_t> &ref,
                      std::atomic<bool> &ready, const std::atomic<bool> &done)
{
    Seen seen;
    GlContext gl(src.width, src.height);
    kavo_render *truth = kavo_render_alloc();
    bool ok = gl.ok() && truth && kavo_render_jni_init(render, src.width, src.height) == 0 &&
              kavo_render_jni_init(truth, src.width, src.height) == 0;
    ready = true;
    if (!ok) {
        ADD_FAILURE() << "no GL: " << gl.error();
        kavo_render_close(truth);
        return seen;
    }
    size_t bytes = size_t(src.width) * src.height * 3 / 2;
    double last = NAN;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        bool finished = done.load(); // before the step: what came before is queued
        kavo_render_jni_step_at(render, NAN);
        double pts = kavo_render_shown_pts(render);
        if (pts == last || std::isnan(pts)) {
            if (finished || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::yield();
            continue;
        }
        last = pts;
        seen.drawn++;
        std::vector<uint8_t> got = gl.read_rgba();
        long k = std::lround(pts * src.fps);
        if (k < 0 || size_t(k + 1) * bytes > ref.size()) {
            seen.out_of_range++;
            continue;
        }
        FramePtr copy = kavo_test::picture_record(ref.data() + size_t(k) * bytes, src.format,
                                                  src.width, src.height, double(k));
        kavo_render_queue_picture(truth, copy.get(), AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED);
        kavo_render_jni_step_at(truth, double(k));
        seen.mismatched += got != gl.read_rgba();
    }
    kavo_render_close(truth);
    kavo_render_close(render); // with the context current
    return seen;
}

TEST(StagePictures, DrawnByReferenceExactlyAsFfmpegDecodesThem)
{
    const Source sources[] = {
        {"av.mp4", AV_PIX_FMT_YUV420P, 320, 240, 25.0},   // with sound, B-frames
        {"padded.mp4", AV_PIX_FMT_YUV420P, 1030, 72, 25.0}, // decoded lines padded
        {"nv12.nut", AV_PIX_FMT_NV12, 64, 48, 25.0},
    };
    for (const Source &src : sources) {
        SCOPED_TRACE(src.file);
        std::string path = kavo_test::fixture(src.file);
        // Packed YUV420P: picture_record interleaves the chroma for NV12.
        std::vector<uint8_t> ref = kavo_test::reference_pictures(path, "yuv420p");
        ASSERT_FALSE(ref.empty());
        int pictures = int(ref.size() / (size_t(src.width) * src.height * 3 / 2));
        kavo_test::DecoderStagePtr stage(kavo_decoder_alloc());
        ASSERT_EQ(kavo_decoder_open(stage.get(), path.c_str()), 0);
        kavo_render *render = kavo_render_alloc();
        ASSERT_NE(render, nullptr);
        std::atomic<bool> ready{false}, done{false};
        Seen seen;
        std::thread gl([&] { seen = draw_and_compare(render, src, ref, ready, done); });
        ASSERT_TRUE(kavo_test::wait_until([&] { return ready.load(); }));

        // The playback thread: every picture of the stage into the renderer.
        FramePtr picture(velto_create_frame()), sound(velto_create_frame());
        int taken = 0, by_reference = 0, r = -2;
        bool have = false;
        kavo_test::wait_until([&] {
            kavo_decoder_get_pcm(stage.get(), sound.get()); // the stage reads on
            if (!have) {
                r = kavo_decoder_take_yuv(stage.get(), picture.get());
                have = r == 0;
                by_reference += have && !picture->data && picture->avframe->buf[0];
            }
            if (have && kavo_render_take_picture(render, picture.get(), AVCOL_SPC_UNSPECIFIED,
                                                 AVCOL_RANGE_UNSPECIFIED) == 0) {
                EXPECT_EQ(picture->avframe->buf[0], nullptr);
                have = false;
                taken++;
            }
            return r == -5;
        }, 30000);
        done = true;
        gl.join();
        EXPECT_EQ(r, -5);
        EXPECT_EQ(taken, pictures);
        EXPECT_EQ(by_reference, taken) << "the stage hands its pictures on by reference";
        EXPECT_EQ(seen.drawn, pictures);
        EXPECT_EQ(seen.mismatched, 0);
        EXPECT_EQ(seen.out_of_range, 0);
    }
}

} // namespace
