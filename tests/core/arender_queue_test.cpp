// The renderer's picture queue: pictures queued ahead by the playback
// thread, and the GL step that draws the latest one due at the time it is
// given (a fake clock: the tests choose every time, nothing sleeps).
#include <gtest/gtest.h>

#include <GLES2/gl2.h>
#include <GLES3/gl3.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// A YUV420P picture of one colour.
std::vector<uint8_t> solid(int y, int u = 128, int v = 128, int w = W, int h = H)
{
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2, uint8_t(u));
    std::fill(p.begin(), p.begin() + w * h, uint8_t(y));
    std::fill(p.begin() + w * h * 5 / 4, p.end(), uint8_t(v));
    return p;
}

// The luma of picture `k` of a sequence, told apart by the red channel.
int luma_of(int k)
{
    return 30 + (k * 7) % 200;
}

// Limited-range grey to 8 bits.
int grey(int y)
{
    return static_cast<int>(std::lround(std::clamp((y - 16) * 255.0 / 219.0, 0.0, 255.0)));
}

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gl.ok()) << gl.error();
        render = kavo_render_alloc();
        ASSERT_NE(render, nullptr);
        ASSERT_EQ(kavo_render_jni_init(render, W, H), 0);
    }
    void TearDown() override { kavo_render_close(render); }

    // Queues picture `k` of a sequence at `pts`: copied, or taken over
    // when `take_pictures` is set.
    int queue(int k, double pts, int format = AV_PIX_FMT_YUV420P)
    {
        FramePtr f = kavo_test::picture_record(solid(luma_of(k)).data(), format, W, H, pts, 1 / 60.0);
        if (take_pictures)
            return kavo_render_take_picture(render, f.get(), AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED);
        return kavo_render_queue_picture(render, f.get(), AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED);
    }
    // Steps at `time` and answers which picture of the sequence is drawn
    // (-1 a black surface).
    int step_at(double time)
    {
        EXPECT_EQ(kavo_render_jni_step_at(render, time), 0);
        return on_screen();
    }
    int on_screen()
    {
        Rgba p = gl.pixel(W / 2, H / 2);
        if (p.r == 0 && p.g == 0 && p.b == 0)
            return -1;
        for (int k = 0; k < 200; k++) {
            if (std::abs(p.r - grey(luma_of(k))) <= 1)
                return k;
        }
        return -2;
    }
    int dropped() { return kavo_render_dropped_pictures(render); }
    int drawn() { return kavo_render_drawn_pictures(render); }
    void queue_step_and_flush_concurrently();

    GlContext gl{W, H};
    kavo_render *render = nullptr;
    bool take_pictures = false;
};

// A 60 fps sequence played as the player will: a sink takes a block of 1024
// samples every 23.2 ms, the playback pass that follows each hand-off
// records it and queues pictures until the queue is full, and the GL thread
// steps at 60 Hz at the time heard then. Every picture is drawn once, in
// order, with the output latency or without.
TEST_F(Queue, EveryPictureOfSixtyFpsIsDrawnOnceInOrderAtSixtyHertz)
{
    const int pictures = 600; // 10 s
    const double block = 1024.0 / 44100.0;
    for (double latency : {0.0, 0.1}) {
        SCOPED_TRACE(latency);
        kavo_time_sync *clock = kavo_time_sync_alloc();
        ASSERT_NE(clock, nullptr);
        kavo_time_sync_set_output_latency(clock, latency);
        kavo_render_close(render);
        render = kavo_render_alloc();
        ASSERT_EQ(kavo_render_jni_init(render, W, H), 0);
        const int64_t start = 1000000;
        int next_picture = 0, blocks = 0, steps = 0, last_shown = -1, out_of_order = 0;
        std::vector<int> times_drawn(pictures, 0);
        for (int64_t now = start; last_shown < pictures - 1 && now < start + 20000000; now += 100) {
            // The sink takes block `blocks` once its time has come.
            if (now >= start + std::llround(blocks * block * 1e6)) {
                kavo_time_sync_record_audio(clock, blocks * block, block, now);
                blocks++;
                while (next_picture < pictures && queue(next_picture, next_picture / 60.0) == 0)
                    next_picture++;
            }
            // The GL steps, half a picture away from the pictures' own times.
            if (now >= start + std::llround((steps + 0.5) * 1e6 / 60.0)) {
                steps++;
                ASSERT_EQ(kavo_render_jni_step_at(render, kavo_time_sync_heard_time(clock, now)), 0);
                double pts = kavo_render_shown_pts(render);
                int k = std::isnan(pts) ? -1 : int(std::lround(pts * 60.0));
                if (k >= 0 && k != last_shown) {
                    out_of_order += k < last_shown;
                    times_drawn[k]++;
                    last_shown = k;
                }
            }
        }
        EXPECT_EQ(last_shown, pictures - 1);
        EXPECT_EQ(out_of_order, 0);
        int not_once = 0;
        for (int n : times_drawn)
            not_once += n != 1;
        EXPECT_EQ(not_once, 0);
        EXPECT_EQ(drawn(), pictures);
        EXPECT_EQ(dropped(), 0);
        kavo_time_sync_close(clock);
    }
}

TEST_F(Queue, PicturesTooLateAreDroppedAndCounted)
{
    for (int k = 0; k < 6; k++)
        ASSERT_EQ(queue(k, k / 60.0), 0);
    // At 0.07 s pictures 0 to 4 are due: only the latest is drawn.
    EXPECT_EQ(step_at(0.07), 4);
    EXPECT_EQ(dropped(), 4);
    EXPECT_EQ(drawn(), 1);
    EXPECT_EQ(step_at(0.075), 4);
    EXPECT_EQ(step_at(5 / 60.0), 5); // due exactly at its pts
    EXPECT_EQ(dropped(), 4);
    EXPECT_EQ(drawn(), 2);
}

TEST_F(Queue, NothingIsDrawnBeforeItsTimeAndThePictureOnScreenStays)
{
    ASSERT_EQ(queue(1, 1.0), 0);
    EXPECT_EQ(step_at(0.999), -1);
    EXPECT_TRUE(std::isnan(kavo_render_shown_pts(render)));
    EXPECT_EQ(step_at(1.0), 1);
    EXPECT_EQ(kavo_render_shown_pts(render), 1.0);
    ASSERT_EQ(queue(2, 2.0), 0);
    for (double t : {1.0, 1.5, 1.999})
        EXPECT_EQ(step_at(t), 1) << t;
    EXPECT_EQ(step_at(2.5), 2);
    EXPECT_EQ(dropped(), 0);
}

// Cover art: one picture for the whole song.
TEST_F(Queue, StillPictureStaysToTheEnd)
{
    ASSERT_EQ(queue(3, 0.0), 0);
    for (double t = 0.0; t < 300.0; t += 7.3) {
        // Paint the surface over: each step draws the picture again.
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ASSERT_EQ(step_at(t), 3) << t;
    }
    EXPECT_EQ(drawn(), 1);
    EXPECT_EQ(dropped(), 0);
}

TEST_F(Queue, FlushAtASeekDropsWhatIsQueuedAndKeepsThePictureOnScreen)
{
    ASSERT_EQ(queue(1, 1.0), 0);
    EXPECT_EQ(step_at(1.0), 1);
    for (int k = 10; k < 15; k++)
        ASSERT_EQ(queue(k, k), 0);
    ASSERT_EQ(kavo_render_flush_pictures(render), 0);
    EXPECT_EQ(step_at(100.0), 1);
    // A seek back to 2 s: the pictures from there on are drawn.
    ASSERT_EQ(queue(20, 2.0), 0);
    ASSERT_EQ(queue(21, 2.5), 0);
    EXPECT_EQ(step_at(2.0), 20);
    EXPECT_EQ(step_at(2.6), 21);
    EXPECT_EQ(dropped(), 0);
    EXPECT_EQ(drawn(), 3);
    EXPECT_EQ(kavo_render_flush_pictures(nullptr), -255);
}

TEST_F(Queue, FullQueueAnswersAtOnceAndTakesPicturesAgainOnceDrawn)
{
    for (int k = 0; k < KAVO_RENDER_QUEUE_PICTURES; k++)
        ASSERT_EQ(queue(k, k), 0) << k;
    EXPECT_EQ(queue(50, 50.0), -2);
    EXPECT_EQ(queue(50, 50.0), -2);
    EXPECT_EQ(step_at(1.0), 1);
    ASSERT_EQ(queue(6, 6.0), 0);
    ASSERT_EQ(queue(7, 7.0), 0);
    EXPECT_EQ(queue(8, 8.0), -2);
    for (int k = 2; k < 8; k++)
        EXPECT_EQ(step_at(k), k);
    EXPECT_EQ(dropped(), 1); // picture 0, due with picture 1
}

// Without a time (NaN), or without a clock, each step takes the next picture.
TEST_F(Queue, WithoutTimeEachStepTakesTheNextPicture)
{
    for (int k = 1; k <= 4; k++)
        ASSERT_EQ(queue(k, 100.0 + k), 0);
    EXPECT_EQ(step_at(NAN), 1);
    EXPECT_EQ(step_at(NAN), 2);
    ASSERT_EQ(kavo_render_jni_step(render), 0); // no clock given
    EXPECT_EQ(on_screen(), 3);

    // A clock standing at its anchor: its time decides.
    kavo_time_sync *clock = kavo_time_sync_alloc();
    ASSERT_EQ(kavo_render_set_clock(render, clock), 0);
    ASSERT_EQ(kavo_time_sync_master(clock, 50.0), 0);
    ASSERT_EQ(kavo_render_jni_step(render), 0);
    EXPECT_EQ(on_screen(), 3);
    ASSERT_EQ(kavo_time_sync_master(clock, 104.0), 0);
    ASSERT_EQ(kavo_render_jni_step(render), 0);
    EXPECT_EQ(on_screen(), 4);
    EXPECT_EQ(kavo_render_set_clock(render, nullptr), 0);
    kavo_time_sync_close(clock);
    EXPECT_EQ(kavo_render_set_clock(nullptr, nullptr), -255);
}

TEST_F(Queue, NewSurfaceShowsThePictureOnScreenAgain)
{
    ASSERT_EQ(queue(5, 0.0), 0);
    EXPECT_EQ(step_at(0.0), 5);
    GlContext second(W, H);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_EQ(kavo_render_jni_init(render, W, H), 0);
    ASSERT_EQ(kavo_render_jni_step_at(render, 0.5), 0);
    Rgba p = second.pixel(W / 2, H / 2);
    EXPECT_NEAR(p.r, grey(luma_of(5)), 1);
    EXPECT_EQ(drawn(), 1);
    kavo_render_close(render); // with the second context current
    render = nullptr;
}

TEST_F(Queue, MalformedPicturesAreRefused)
{
    auto good = [] {
        return kavo_test::picture_record(solid(100).data(), AV_PIX_FMT_YUV420P, W, H);
    };
    struct Case {
        const char *what;
        void (*spoil)(velto_frame *);
    } cases[] = {
        {"other format", [](velto_frame *f) { f->format = AV_PIX_FMT_RGB24; }},
        {"no width", [](velto_frame *f) { f->width = 0; }},
        {"huge height", [](velto_frame *f) { f->height = 1 << 20; }},
        {"rows shorter than the width", [](velto_frame *f) { f->linesize[0] = W - 1; }},
        {"chroma rows short", [](velto_frame *f) { f->linesize[2] = W / 2 - 1; }},
        {"no chroma line size", [](velto_frame *f) { f->linesize[1] = 0; }},
        {"planes beyond the size", [](velto_frame *f) { f->size -= 1; }},
        {"line size beyond the size", [](velto_frame *f) { f->linesize[0] = 1 << 30; }},
        {"NV12 pairs short", [](velto_frame *f) { f->format = AV_PIX_FMT_NV12; f->linesize[1] = W - 1; }},
        {"no planes", [](velto_frame *f) { free(f->data); f->data = nullptr; }},
    };
    for (const Case &c : cases) {
        FramePtr f = good();
        c.spoil(f.get());
        EXPECT_EQ(kavo_render_queue_picture(render, f.get(), 2, 0), -255) << c.what;
    }
    FramePtr f = good();
    EXPECT_EQ(kavo_render_queue_picture(nullptr, f.get(), 2, 0), -255);
    EXPECT_EQ(kavo_render_queue_picture(render, nullptr, 2, 0), -255);
    EXPECT_EQ(kavo_render_dropped_pictures(nullptr), -255);
    EXPECT_EQ(kavo_render_drawn_pictures(nullptr), -255);
    EXPECT_EQ(step_at(100.0), -1);
    EXPECT_EQ(kavo_render_queue_picture(render, f.get(), 2, 0), 0);
    ASSERT_EQ(kavo_render_jni_step_at(render, 100.0), 0);
    EXPECT_NEAR(gl.pixel(W / 2, H / 2).r, grey(100), 1);
}

// The playback thread queues while the GL thread steps and another thread
// flushes: every picture drawn is whole and later than the one before, and
// none is lost that was not flushed (ThreadSanitizer checks the accesses).
TEST_F(Queue, ConcurrentQueueingStepsAndFlushesKeepEveryPictureWhole)
{
    queue_step_and_flush_concurrently();
}

// The same with pictures taken over: the GL thread reads the planes where
// the playback thread's records had them.
TEST_F(Queue, ConcurrentTakingStepsAndFlushesKeepEveryPictureWhole)
{
    take_pictures = true;
    queue_step_and_flush_concurrently();
}

void Queue::queue_step_and_flush_concurrently()
{
    const int pictures = 400;
    const int last_flushable = pictures - 50;
    std::atomic<bool> done{false}, flusher_done{false};
    std::atomic<int> flushes{0}, queued{0};
    std::thread producer([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (queued < pictures && std::chrono::steady_clock::now() < deadline) {
            if (queued == last_flushable && !flusher_done) {
                std::this_thread::yield(); // the rest comes after the last flush
                continue;
            }
            int r = queue(queued + 1, (queued + 1) * 0.001);
            EXPECT_TRUE(r == 0 || r == -2) << r;
            if (r == 0) {
                queued++;
            } else {
                std::this_thread::yield();
            }
        }
        done = true;
    });
    // Flushes now and then, until the last 50 pictures are to come.
    std::thread flusher([&] {
        while (queued < last_flushable) {
            int seen = kavo_render_dropped_pictures(render) + kavo_render_drawn_pictures(render);
            if (seen > 50 * (flushes + 1)) {
                kavo_render_flush_pictures(render);
                flushes++;
            }
            std::this_thread::yield();
        }
        flusher_done = true;
    });
    double last = -1.0, time = 0.0;
    int torn = 0, backwards = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (last < pictures * 0.001 && std::chrono::steady_clock::now() < deadline) {
        time += 0.002;
        ASSERT_EQ(kavo_render_jni_step_at(render, time), 0);
        double pts = kavo_render_shown_pts(render);
        if (std::isnan(pts))
            continue;
        backwards += pts < last;
        last = pts;
        auto px = gl.read_rgba();
        int want = grey(luma_of(int(std::lround(pts * 1000))));
        for (size_t i = 0; i < px.size(); i += 4)
            torn += std::abs(px[i] - want) > 1;
    }
    producer.join();
    flusher.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(last, pictures * 0.001);
    if (flushes == 0) {
        EXPECT_EQ(drawn() + dropped(), pictures);
    }
}

// Odd sides, padded lines, and velto's packing of an odd height (the chroma
// planes hold height / 2 rows): drawn whole, every row alike, in both
// layouts (the sanitizer build checks that nothing is read beyond them).
TEST(QueueOddSizes, DrawnWholeInBothLayouts)
{
    const int w = 37, h = 21, stride = 48, cw = 19;
    GlContext gl(w, h);
    ASSERT_TRUE(gl.ok()) << gl.error();
    kavo_render *render = kavo_render_alloc();
    ASSERT_EQ(kavo_render_jni_init(render, w, h), 0);
    const int left_y = 60, right_y = 200, left_v = 200, right_v = 60;
    for (int format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
        SCOPED_TRACE(format);
        FramePtr f(velto_create_frame());
        bool nv12 = format == AV_PIX_FMT_NV12;
        int cstride = nv12 ? stride : stride / 2;
        int64_t y_bytes = int64_t(stride) * h;
        int64_t c_bytes = nv12 ? int64_t(cstride) * (h / 2) : int64_t(cstride) * h / 2;
        int64_t size = y_bytes + c_bytes * (nv12 ? 1 : 2);
        f->data = static_cast<uint8_t *>(malloc(size_t(size)));
        memset(f->data, 0xEE, size_t(size)); // padding: junk
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                f->data[y * stride + x] = uint8_t(x < 18 ? left_y : right_y);
        for (int r = 0; r < c_bytes / cstride; r++) {
            for (int cx = 0; cx < cw; cx++) {
                int v = cx < 9 ? left_v : right_v;
                if (nv12) {
                    f->data[y_bytes + r * cstride + 2 * cx] = 128;
                    f->data[y_bytes + r * cstride + 2 * cx + 1] = uint8_t(v);
                } else {
                    f->data[y_bytes + r * cstride + cx] = 128;
                    f->data[y_bytes + c_bytes + r * cstride + cx] = uint8_t(v);
                }
            }
        }
        f->size = int32_t(size);
        f->format = format;
        f->width = w;
        f->height = h;
        f->linesize[0] = stride;
        f->linesize[1] = cstride;
        f->linesize[2] = nv12 ? 0 : cstride;
        f->pts = format;
        ASSERT_EQ(kavo_render_queue_picture(render, f.get(), 2, 0), 0);
        ASSERT_EQ(kavo_render_jni_step_at(render, f->pts), 0);
        Rgba left = gl.pixel(4, 0), right = gl.pixel(w - 5, 0);
        EXPECT_GT(left.r, right.r + 40) << "red: high V on the left";
        EXPECT_LT(left.g + left.b, right.g + right.b);
        for (int y = 1; y < h; y++) {
            Rgba l = gl.pixel(4, y), r = gl.pixel(w - 5, y);
            ASSERT_TRUE(std::abs(l.r - left.r) <= 1 && std::abs(l.g - left.g) <= 1 &&
                        std::abs(r.r - right.r) <= 1 && std::abs(r.b - right.b) <= 1)
                << "row " << y;
        }
    }
    kavo_render_close(render);
}

/* ---- Pictures taken over instead of copied ---- */

// A pattern's code at (x, y) of plane `i` (0 Y, 1 U, 2 V). Chroma rows past
// the last whole one repeat it, as velto's packing of an odd height does.
uint8_t pattern(int i, int x, int y, int h)
{
    if (i == 0)
        return uint8_t(16 + (x * 5 + y * 11) % 200);
    y = std::min(y, h / 2 - 1);
    return uint8_t(i == 1 ? 60 + (x * 13 + y * 7) % 120 : 200 - (x * 11 + y * 5) % 120);
}

// Writes the pattern into planes of `rows` rows of `stride` bytes; the
// second plane of NV12 holds the U and V pairs.
void write_pattern(uint8_t *const plane[3], const int stride[3], const int rows[3], int format,
                   int w, int h)
{
    bool nv12 = format == AV_PIX_FMT_NV12;
    int cw = (w + 1) / 2;
    for (int y = 0; y < rows[0]; y++) {
        for (int x = 0; x < w; x++)
            plane[0][y * stride[0] + x] = pattern(0, x, y, h);
    }
    for (int y = 0; y < rows[1]; y++) {
        for (int x = 0; x < cw; x++) {
            if (nv12) {
                plane[1][y * stride[1] + 2 * x] = pattern(1, x, y, h);
                plane[1][y * stride[1] + 2 * x + 1] = pattern(2, x, y, h);
            } else {
                plane[1][y * stride[1] + x] = pattern(1, x, y, h);
                plane[2][y * stride[2] + x] = pattern(2, x, y, h);
            }
        }
    }
}

// The pattern in a record as velto packs one: rows of `pad` bytes more
// than the width, a chroma plane of linesize * height / 2 bytes (NV12:
// height / 2 rows), junk in the padding.
FramePtr pattern_record(int format, int w, int h, int pad)
{
    bool nv12 = format == AV_PIX_FMT_NV12;
    int cw = (w + 1) / 2;
    int stride[3] = {w + pad, (nv12 ? 2 * cw : cw) + pad, nv12 ? 0 : cw + pad};
    int64_t bytes[3] = {int64_t(stride[0]) * h,
                        nv12 ? int64_t(stride[1]) * (h / 2) : int64_t(stride[1]) * h / 2,
                        nv12 ? 0 : int64_t(stride[2]) * h / 2};
    int rows[3] = {h, int(bytes[1] / stride[1]), nv12 ? 0 : int(bytes[2] / stride[2])};
    FramePtr f(velto_create_frame());
    size_t size = size_t(bytes[0] + bytes[1] + bytes[2]);
    f->data = static_cast<uint8_t *>(malloc(size));
    memset(f->data, 0xEE, size);
    uint8_t *plane[3] = {f->data, f->data + bytes[0], f->data + bytes[0] + bytes[1]};
    write_pattern(plane, stride, rows, format, w, h);
    f->size = int32_t(size);
    f->format = format;
    f->width = w;
    f->height = h;
    for (int i = 0; i < 3; i++)
        f->linesize[i] = stride[i];
    return f;
}

// The pattern in an FFmpeg picture the record references, its lines
// padded by at least `pad` bytes, junk in the padding.
FramePtr pattern_picture(int format, int w, int h, int pad)
{
    FramePtr f(velto_create_frame());
    AVFrame *a = f->avframe;
    a->format = format;
    a->width = w + pad;
    a->height = h;
    if (av_frame_get_buffer(a, 0) != 0)
        return nullptr;
    a->width = w;
    int ch = (h + 1) / 2;
    int rows[3] = {h, ch, format == AV_PIX_FMT_NV12 ? 0 : ch};
    for (int i = 0; i < 3; i++) {
        if (a->data[i])
            memset(a->data[i], 0xEE, size_t(a->linesize[i]) * rows[i]);
    }
    write_pattern(a->data, a->linesize, rows, format, w, h);
    f->format = format;
    f->width = w;
    f->height = h;
    f->size = w * h * 3 / 2;
    return f;
}

bool holds_payload(const velto_frame *f)
{
    return f->data || f->avframe->buf[0];
}

// A picture taken over, or copied, from a record with padded or short
// rows or from an FFmpeg picture, draws exactly what the copy of the same
// picture packed without padding draws (what the colour tests check
// against FFmpeg), whether its rows load as they are or are packed first;
// taking it leaves the record without its planes, copying leaves them.
TEST(TakenPictures, DrawExactlyWhatTheirPackedCopyDraws)
{
    struct Case {
        const char *what;
        int format, w, h, pad;
        bool ffmpeg; // an FFmpeg picture rather than velto's packing
    } cases[] = {
        {"packed rows", AV_PIX_FMT_YUV420P, 64, 32, 0, false},
        {"packed NV12", AV_PIX_FMT_NV12, 64, 32, 0, false},
        {"full-range packed rows", AV_PIX_FMT_YUVJ420P, 64, 32, 0, false},
        {"padded rows, odd sides", AV_PIX_FMT_YUV420P, 37, 21, 11, false},
        {"padded NV12, odd sides", AV_PIX_FMT_NV12, 37, 21, 11, false},
        // Lines of an odd number of bytes hold no whole number of UV pairs:
        // drawn from a packed copy even where longer rows load as they are.
        {"NV12 pairs in odd lines", AV_PIX_FMT_NV12, 40, 24, 11, false},
        {"FFmpeg picture, padded", AV_PIX_FMT_YUV420P, 40, 24, 24, true},
        {"FFmpeg NV12, padded", AV_PIX_FMT_NV12, 40, 24, 24, true},
        {"FFmpeg picture, odd sides", AV_PIX_FMT_YUV420P, 37, 21, 16, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GlContext gl(c.w, c.h);
        ASSERT_TRUE(gl.ok()) << gl.error();
        kavo_render *render = kavo_render_alloc();
        ASSERT_EQ(kavo_render_jni_init(render, c.w, c.h), 0);
        double pts = 0.0;
        auto draw = [&](velto_frame *f, bool take) {
            f->pts = pts++;
            int r = take ? kavo_render_take_picture(render, f, 2, 0)
                         : kavo_render_queue_picture(render, f, 2, 0);
            EXPECT_EQ(r, 0);
            EXPECT_EQ(kavo_render_jni_step_at(render, f->pts), 0);
            EXPECT_EQ(kavo_render_shown_pts(render), f->pts);
            return gl.read_rgba();
        };
        FramePtr packed = pattern_record(c.format, c.w, c.h, 0);
        std::vector<uint8_t> want = draw(packed.get(), false);
        ASSERT_NE(memcmp(&want[0], &want[want.size() - 4], 3), 0) << "a pattern, not a flat colour";
        for (bool take : {false, true}) {
            FramePtr f = c.ffmpeg ? pattern_picture(c.format, c.w, c.h, c.pad)
                                  : pattern_record(c.format, c.w, c.h, c.pad);
            ASSERT_NE(f, nullptr);
            std::vector<uint8_t> got = draw(f.get(), take);
            size_t differ = 0;
            for (size_t i = 0; i < got.size(); i++)
                differ += got[i] != want[i];
            EXPECT_EQ(differ, 0u) << (take ? "taken" : "copied");
            EXPECT_EQ(holds_payload(f.get()), !take) << (take ? "taken" : "copied");
        }
        kavo_render_close(render);
    }
}

// The host's own unpack state neither shears the pictures loaded nor is
// lost by a step.
TEST(TakenPictures, HostUnpackStateIsKeptAndChangesNothingDrawn)
{
    const int w = 40, h = 24;
    GlContext gl(w, h);
    ASSERT_TRUE(gl.ok()) << gl.error();
    kavo_render *render = kavo_render_alloc();
    ASSERT_EQ(kavo_render_jni_init(render, w, h), 0);
    auto draw = [&](FramePtr f, double pts) {
        f->pts = pts;
        EXPECT_EQ(kavo_render_take_picture(render, f.get(), 2, 0), 0);
        EXPECT_EQ(kavo_render_jni_step_at(render, pts), 0);
        return gl.read_rgba();
    };
    std::vector<uint8_t> want[2] = {draw(pattern_record(AV_PIX_FMT_YUV420P, w, h, 0), 0.0),
                                    draw(pattern_record(AV_PIX_FMT_YUV420P, w, h, 8), 1.0)};
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 7);
    for (int pad : {0, 8}) {
        SCOPED_TRACE(pad);
        EXPECT_EQ(draw(pattern_record(AV_PIX_FMT_YUV420P, w, h, pad), 2.0 + pad), want[pad != 0]);
        GLint alignment = 0, row_length = 0;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
        EXPECT_EQ(alignment, 8);
        EXPECT_EQ(row_length, 7);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    kavo_render_close(render);
}

TEST_F(Queue, TakingAnswersAsQueueingAndLeavesTheRecordWhenItTakesNothing)
{
    FramePtr bad = kavo_test::picture_record(solid(100).data(), AV_PIX_FMT_YUV420P, W, H);
    bad->linesize[0] = W - 1;
    EXPECT_EQ(kavo_render_take_picture(render, bad.get(), 2, 0), -255);
    EXPECT_NE(bad->data, nullptr);
    EXPECT_EQ(kavo_render_take_picture(nullptr, bad.get(), 2, 0), -255);
    EXPECT_EQ(kavo_render_take_picture(render, nullptr, 2, 0), -255);
    take_pictures = true;
    for (int k = 0; k < KAVO_RENDER_QUEUE_PICTURES; k++)
        ASSERT_EQ(queue(k, k), 0) << k;
    FramePtr late = kavo_test::picture_record(solid(luma_of(9)).data(), AV_PIX_FMT_YUV420P, W, H, 9.0);
    const uint8_t *planes = late->data;
    EXPECT_EQ(kavo_render_take_picture(render, late.get(), 2, 0), -2);
    EXPECT_EQ(late->data, planes) << "a full queue takes nothing";
    EXPECT_EQ(step_at(0.0), 0);
    EXPECT_EQ(kavo_render_take_picture(render, late.get(), 2, 0), 0);
    EXPECT_EQ(late->data, nullptr);
    EXPECT_EQ(step_at(9.0), 9);
}

// A taken FFmpeg picture is referenced by the renderer until its slot is
// filled again or the render closes; a copied one is not referenced at all.
TEST_F(Queue, TakenPicturesAreLetGoOnceTheirSlotIsFilledAgainOrTheRenderCloses)
{
    auto refs = [](AVBufferRef *b) { return av_buffer_get_ref_count(b); };
    FramePtr first = pattern_picture(AV_PIX_FMT_YUV420P, W, H, 0);
    ASSERT_NE(first, nullptr);
    AVBufferRef *watch = av_buffer_ref(first->avframe->buf[0]);
    ASSERT_EQ(refs(watch), 2);
    ASSERT_EQ(kavo_render_take_picture(render, first.get(), 2, 0), 0);
    EXPECT_EQ(refs(watch), 2) << "moved, not referenced again";
    take_pictures = true;
    int k = 1;
    for (; k <= 4 * KAVO_RENDER_QUEUE_PICTURES && refs(watch) > 1; k++) {
        ASSERT_EQ(queue(k, k), 0);
        ASSERT_EQ(step_at(k), k);
    }
    EXPECT_EQ(refs(watch), 1) << "still held after " << k - 1 << " more pictures";

    // One taken and never drawn, let go at the close; one copied.
    FramePtr taken = pattern_picture(AV_PIX_FMT_YUV420P, W, H, 0);
    FramePtr copied = pattern_picture(AV_PIX_FMT_YUV420P, W, H, 0);
    ASSERT_TRUE(taken && copied);
    AVBufferRef *watch_taken = av_buffer_ref(taken->avframe->buf[0]);
    AVBufferRef *watch_copied = av_buffer_ref(copied->avframe->buf[0]);
    taken->pts = 1000.0;
    copied->pts = 1001.0;
    ASSERT_EQ(kavo_render_take_picture(render, taken.get(), 2, 0), 0);
    ASSERT_EQ(kavo_render_queue_picture(render, copied.get(), 2, 0), 0);
    EXPECT_EQ(refs(watch_taken), 2);
    EXPECT_EQ(refs(watch_copied), 2);
    kavo_render_close(render);
    render = nullptr;
    EXPECT_EQ(refs(watch_taken), 1);
    EXPECT_EQ(refs(watch_copied), 2);
    av_buffer_unref(&watch);
    av_buffer_unref(&watch_taken);
    av_buffer_unref(&watch_copied);
}

// Late pictures that make room count as dropped once a GL thread has
// initialised the render; before that no host draws, and nothing counts.
TEST_F(Queue, LateDropsCountOnlyOnceAGlThreadHasInitialisedTheRender)
{
    take_pictures = true;
    for (bool initialised : {false, true}) {
        SCOPED_TRACE(initialised);
        kavo_render_close(render);
        render = kavo_render_alloc();
        if (initialised) {
            ASSERT_EQ(kavo_render_jni_init(render, W, H), 0);
        }
        for (int k = 0; k < KAVO_RENDER_QUEUE_PICTURES; k++)
            ASSERT_EQ(queue(k, k / 60.0), 0);
        EXPECT_EQ(queue(50, 50.0), -2);
        EXPECT_EQ(kavo_render_drop_late_pictures(render, 1.0), KAVO_RENDER_QUEUE_PICTURES - 1);
        EXPECT_EQ(dropped(), initialised ? KAVO_RENDER_QUEUE_PICTURES - 1 : 0);
        EXPECT_EQ(queue(50, 50.0), 0) << "the queue moves on";
    }
}

} // namespace
