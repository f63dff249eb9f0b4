// Drawing on demand: the draw step answers whether a new picture came and
// leaves an unchanged surface alone when asked to, and the frame requests
// ask the host to draw once a queued picture is due, once per picture,
// never while the clock is paused.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/arender.h"
#include "core/clock.h"
#include "support/egl.h"
#include "support/media.h"

namespace {

using kavo_test::FramePtr;
using kavo_test::GlContext;
using kavo_test::Rgba;

constexpr int W = 16, H = 16;

std::vector<uint8_t> grey_picture(int y)
{
    std::vector<uint8_t> p(size_t(W) * H * 3 / 2, 128);
    std::fill(p.begin(), p.begin() + W * H, uint8_t(y));
    return p;
}

class Frames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gl.ok()) << gl.error();
        ASSERT_NE(render, nullptr);
        ASSERT_NE(clock, nullptr);
        ASSERT_EQ(kavo_render_jni_init(render, W, H), 0);
        kavo_render_set_clock(render, clock);
    }
    void TearDown() override
    {
        kavo_render_close(render);
        kavo_time_sync_close(clock);
    }
    int queue(int y, double pts)
    {
        FramePtr f = kavo_test::picture_record(grey_picture(y).data(), AV_PIX_FMT_YUV420P, W, H,
                                               pts, 0.04);
        return kavo_render_queue_picture(render, f.get(), AVCOL_SPC_UNSPECIFIED,
                                         AVCOL_RANGE_UNSPECIFIED);
    }
    int centre_red() { return gl.pixel(W / 2, H / 2).r; }
    void paint_red()
    {
        glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }

    GlContext gl{W, H};
    kavo_render *render = kavo_render_alloc();
    kavo_time_sync *clock = kavo_time_sync_alloc();
};

// Limited-range luma 126 is drawn as grey 128.
constexpr int kLuma = 126, kGrey = 128;

TEST_F(Frames, DrawAnswersWhetherANewPictureCameAndTouchesNothingElse)
{
    kavo_time_sync_pause(clock, kavo_time_sync_wall_now()); // the time stands at 0
    ASSERT_EQ(queue(kLuma, 0.0), 0);
    ASSERT_EQ(queue(kLuma, 1.0), 0);
    EXPECT_EQ(kavo_render_jni_draw(render, 0), 1);
    EXPECT_NEAR(centre_red(), kGrey, 2);
    // Nothing new: without redraw the surface keeps what the host put
    // there; with it, the picture on screen is drawn again.
    paint_red();
    EXPECT_EQ(kavo_render_jni_draw(render, 0), 0);
    EXPECT_EQ(centre_red(), 255);
    EXPECT_EQ(kavo_render_jni_draw(render, 1), 0);
    EXPECT_NEAR(centre_red(), kGrey, 2);
    // A resized surface is drawn once though nothing is new.
    paint_red();
    ASSERT_EQ(kavo_render_jni_resize(render, W, H), 0);
    EXPECT_EQ(kavo_render_jni_draw(render, 0), 0);
    EXPECT_NEAR(centre_red(), kGrey, 2);
    paint_red();
    EXPECT_EQ(kavo_render_jni_draw(render, 0), 0);
    EXPECT_EQ(centre_red(), 255);
    // The plain step keeps its answer, 0, and always draws.
    EXPECT_EQ(kavo_render_jni_step(render), 0);
    EXPECT_NEAR(centre_red(), kGrey, 2);
    EXPECT_EQ(kavo_render_jni_draw(nullptr, 1), -255);
}

// What the host's frame callback saw.
struct Host {
    std::mutex m;
    std::condition_variable cv;
    int requests = 0;
    std::vector<double> heard_at_request; // the clock's time at each request
    kavo_time_sync *clock = nullptr;
    kavo_render *render = nullptr;
    int inner_answer = 0;

    static void call(void *user)
    {
        auto *h = static_cast<Host *>(user);
        double heard = kavo_time_sync_heard_time(h->clock, kavo_time_sync_wall_now());
        int inner = kavo_render_set_frame_call(h->render, &Host::call, user);
        std::lock_guard<std::mutex> g(h->m);
        h->requests++;
        h->heard_at_request.push_back(heard);
        h->inner_answer = inner;
        h->cv.notify_all();
    }
    bool wait_requests(int n, int seconds = 10)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return requests >= n; });
    }
    int count()
    {
        std::lock_guard<std::mutex> g(m);
        return requests;
    }
};

TEST_F(Frames, RequestsComeWhenAPictureIsDueOncePerDrawAndNeverWhilePaused)
{
    Host host;
    host.clock = clock;
    host.render = render;
    ASSERT_EQ(kavo_render_set_frame_call(render, &Host::call, &host), 0);
    // One long block handed out now: the time heard runs with the wall
    // clock from 0 on.
    ASSERT_EQ(kavo_time_sync_record_audio(clock, 0.0, 30.0, kavo_time_sync_wall_now()), 0);
    for (int k = 1; k <= 4; k++)
        ASSERT_EQ(queue(kLuma, 0.1 * k), 0);

    ASSERT_TRUE(host.wait_requests(1));
    EXPECT_EQ(host.inner_answer, -4095) << "the callback cannot replace itself";
    // Not before the picture's time; and not again until the host draws,
    // though later pictures fall due meanwhile.
    EXPECT_GE(host.heard_at_request[0], 0.1 - 1e-6);
    while (kavo_time_sync_heard_time(clock, kavo_time_sync_wall_now()) < 0.25)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(host.count(), 1);
    EXPECT_EQ(kavo_render_jni_draw(render, 1), 1);
    ASSERT_TRUE(host.wait_requests(2));
    EXPECT_GE(host.heard_at_request[1], 0.3 - 1e-6);
    EXPECT_EQ(kavo_render_jni_draw(render, 1), 1);

    // Paused: a picture a second ahead never falls due, so nothing is asked.
    kavo_time_sync_pause(clock, kavo_time_sync_wall_now());
    kavo_render_clock_changed(render);
    double at = kavo_time_sync_heard_time(clock, kavo_time_sync_wall_now());
    kavo_render_flush_pictures(render);
    ASSERT_EQ(queue(kLuma, at + 0.3), 0);
    kavo_render_jni_draw(render, 1);
    int before = host.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(host.count(), before);
    // Resumed, it falls due 0.3 s on.
    kavo_time_sync_resume(clock, kavo_time_sync_wall_now());
    kavo_render_clock_changed(render);
    ASSERT_TRUE(host.wait_requests(before + 1));
    // By the rule of a step, which draws half its pace ahead (the draws
    // above came 0.05 to 0.1 s apart: up to 0.05 s).
    EXPECT_GE(host.heard_at_request.back(), at + 0.3 - 0.05 - 1e-6);

    // Stopped: no more requests, whatever falls due.
    ASSERT_EQ(kavo_render_set_frame_call(render, nullptr, nullptr), 0);
    kavo_render_jni_draw(render, 1);
    int stopped = host.count();
    ASSERT_EQ(queue(kLuma, 0.0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(host.count(), stopped);
}

} // namespace
