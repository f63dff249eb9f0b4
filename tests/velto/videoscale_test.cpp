// The video scaler on real frames: known pictures convert to the expected
// Y/U/V values, target chroma lines follow the half-luma rule only where the
// buffers allow it, new source formats and sizes rebuild the context and
// identical pictures do not, and the failure codes and messages.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "support/owners.h"
#include "support/support.h"
#include "velto/velto/velto.h"
#include "velto/velto/videoscale.h"

namespace {

using FramePtr = kavo_test::AVFramePtr;
using kavo_test::ScalePtr;

FramePtr picture(AVPixelFormat fmt, int width, int height)
{
    FramePtr f(av_frame_alloc());
    f->format = fmt;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    return f;
}

// Test pattern. Luma varies with every pixel; chroma with every chroma
// column and with every pair of rows, so that a 4:2:0 target has one exact
// value per chroma sample whichever row of the pair it is taken from.
uint8_t luma(int x, int y) { return uint8_t(x * 7 + y * 13); }
uint8_t chroma_u(int cx, int y) { return uint8_t(cx * 3 + (y / 2) * 29 + 64); }
uint8_t chroma_v(int cx, int y) { return uint8_t(cx * 5 + (y / 2) * 17 + 128); }

// A planar YUV picture (chroma full height) holding the pattern; chroma
// column cx covers `chroma_step` luma columns.
FramePtr pattern(AVPixelFormat fmt, int width, int height)
{
    FramePtr f = picture(fmt, width, height);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    int cw = AV_CEIL_RSHIFT(width, d->log2_chroma_w);
    int ch = AV_CEIL_RSHIFT(height, d->log2_chroma_h);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            f->data[0][y * f->linesize[0] + x] = luma(x, y);
    for (int y = 0; y < ch; y++) {
        int ly = y << d->log2_chroma_h;
        for (int x = 0; x < cw; x++) {
            f->data[1][y * f->linesize[1] + x] = chroma_u(x, ly);
            f->data[2][y * f->linesize[2] + x] = chroma_v(x, ly);
        }
    }
    return f;
}

// Compares a YUV420P or NV12 target with the pattern, using the target's
// line sizes; returns the number of wrong samples.
int pattern_errors(const AVFrame *f, AVPixelFormat fmt, int width, int height)
{
    int errors = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            errors += f->data[0][y * f->linesize[0] + x] != luma(x, y);
    for (int j = 0; j < (height + 1) / 2; j++) {
        for (int x = 0; x < (width + 1) / 2; x++) {
            uint8_t u, v;
            if (fmt == AV_PIX_FMT_NV12) {
                u = f->data[1][j * f->linesize[1] + 2 * x];
                v = f->data[1][j * f->linesize[1] + 2 * x + 1];
            } else {
                u = f->data[1][j * f->linesize[1] + x];
                v = f->data[2][j * f->linesize[2] + x];
            }
            errors += u != chroma_u(x, 2 * j);
            errors += v != chroma_v(x, 2 * j);
        }
    }
    return errors;
}

// Zeroes the planes of a YUV420P picture, so that a conversion that writes
// nothing shows.
void clear420(AVFrame *f)
{
    memset(f->data[0], 0, size_t(f->linesize[0]) * f->height);
    memset(f->data[1], 0, size_t(f->linesize[1]) * ((f->height + 1) / 2));
    memset(f->data[2], 0, size_t(f->linesize[2]) * ((f->height + 1) / 2));
}

ScalePtr scaler(AVPixelFormat src_fmt, AVPixelFormat dst_fmt, int width, int height)
{
    ScalePtr s(velto_video_scale_alloc());
    EXPECT_TRUE(s);
    EXPECT_EQ(velto_video_scale_set_picpar(s->src, src_fmt, height, width), 0);
    EXPECT_EQ(velto_video_scale_set_picpar(s->dst, dst_fmt, height, width), 0);
    EXPECT_EQ(velto_video_scale_open(s.get()), 0);
    return s;
}

// A target frame over exactly sized buffers with the given line sizes, each
// followed by a guard that must survive the conversion.
struct HandMadeTarget {
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kFill = 0xee;
    FramePtr frame{av_frame_alloc()};
    std::vector<std::vector<uint8_t>> planes;
    std::vector<size_t> sizes;

    HandMadeTarget(AVPixelFormat fmt, int width, int height, std::vector<int> linesizes)
    {
        frame->format = fmt;
        frame->width = width;
        frame->height = height;
        for (size_t i = 0; i < linesizes.size(); i++) {
            int rows = i == 0 ? height : (height + 1) / 2;
            sizes.push_back(size_t(linesizes[i]) * rows);
            planes.emplace_back(sizes.back() + kGuard, kFill);
            frame->data[i] = planes.back().data();
            frame->linesize[i] = linesizes[i];
        }
    }
    bool guards_intact() const
    {
        for (size_t i = 0; i < planes.size(); i++)
            for (size_t k = sizes[i]; k < planes[i].size(); k++)
                if (planes[i][k] != kFill)
                    return false;
        return true;
    }
};

TEST(VideoScale, ChromaLinesHalfTheLumaLineWhereTheBuffersAllowIt)
{
    struct Case {
        const char *what;
        AVPixelFormat fmt;
        int width;
        std::vector<int> linesizes;
        int chroma_linesize;
    } cases[] = {
        {"aligned buffers", AV_PIX_FMT_YUV420P, 1030, {1056, 544, 544}, 528},
        {"already half", AV_PIX_FMT_YUV420P, 1030, {1030, 515, 515}, 515},
        {"half would cut the last chroma sample", AV_PIX_FMT_YUV420P, 1031, {1031, 516, 516}, 516},
        {"half would exceed the chroma buffer", AV_PIX_FMT_YUV420P, 1030, {2112, 515, 515}, 515},
        {"interleaved chroma", AV_PIX_FMT_NV12, 1030, {1056, 1056}, 1056},
    };
    const int height = 6;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScalePtr s = scaler(AV_PIX_FMT_YUV422P, c.fmt, c.width, height);
        auto src = pattern(AV_PIX_FMT_YUV422P, c.width, height);
        HandMadeTarget dst(c.fmt, c.width, height, c.linesizes);
        ASSERT_EQ(velto_video_scale(s.get(), src.get(), dst.frame.get()), 0);
        EXPECT_EQ(dst.frame->linesize[0], c.linesizes[0]);
        EXPECT_EQ(dst.frame->linesize[1], c.chroma_linesize);
        if (c.fmt == AV_PIX_FMT_YUV420P) {
            EXPECT_EQ(dst.frame->linesize[2], c.chroma_linesize);
        }
        EXPECT_EQ(pattern_errors(dst.frame.get(), c.fmt, c.width, height), 0);
        EXPECT_TRUE(dst.guards_intact());
    }
}

TEST(VideoScale, RgbColoursBecomeTheirYuvValues)
{
    // A 64x32 picture (not square, so a swapped width and height shows) in
    // four vertical bands: red, green, blue, white.
    struct Band {
        uint8_t r, g, b;
        int y, u, v;
    } bands[] = {{255, 0, 0, 81, 90, 240},
                 {0, 255, 0, 145, 54, 34},
                 {0, 0, 255, 41, 240, 110},
                 {255, 255, 255, 235, 128, 128}};
    const int width = 64, height = 32, band = width / 4;
    ScalePtr s = scaler(AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P, width, height);
    auto src = picture(AV_PIX_FMT_RGB24, width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint8_t *p = src->data[0] + y * src->linesize[0] + 3 * x;
            p[0] = bands[x / band].r;
            p[1] = bands[x / band].g;
            p[2] = bands[x / band].b;
        }
    auto dst = picture(AV_PIX_FMT_YUV420P, width, height);
    ASSERT_EQ(velto_video_scale(s.get(), src.get(), dst.get()), 0);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        // Inside each band, away from its edges.
        for (int y = 0; y < height; y++)
            for (int x = i * band + 2; x < (i + 1) * band - 2; x++)
                ASSERT_NEAR(dst->data[0][y * dst->linesize[0] + x], bands[i].y, 2) << x << "," << y;
        for (int y = 0; y < height / 2; y++)
            for (int x = (i * band + 2) / 2; x < ((i + 1) * band - 2) / 2; x++) {
                ASSERT_NEAR(dst->data[1][y * dst->linesize[1] + x], bands[i].u, 2);
                ASSERT_NEAR(dst->data[2][y * dst->linesize[2] + x], bands[i].v, 2);
            }
    }
}

TEST(VideoScale, NewSourceFormatOrSizeRebuildsAndIdenticalPicturesDoNot)
{
    const int width = 64, height = 32;
    ScalePtr s = scaler(AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P, width, height);
    auto dst = picture(AV_PIX_FMT_YUV420P, width, height);
    SwsContext *built = s->sws;
    for (int i = 0; i < 2; i++) {
        auto src = pattern(AV_PIX_FMT_YUV422P, width, height);
        clear420(dst.get());
        ASSERT_EQ(velto_video_scale(s.get(), src.get(), dst.get()), 0);
        EXPECT_EQ(s->sws, built);
        EXPECT_EQ(pattern_errors(dst.get(), AV_PIX_FMT_YUV420P, width, height), 0);
    }

    // Same size, another format: read with the old context the chroma of a
    // 4:4:4 picture would come out wrong.
    auto full = pattern(AV_PIX_FMT_YUV444P, width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            full->data[1][y * full->linesize[1] + x] = chroma_u(x / 2, y);
            full->data[2][y * full->linesize[2] + x] = chroma_v(x / 2, y);
        }
    clear420(dst.get());
    ASSERT_EQ(velto_video_scale(s.get(), full.get(), dst.get()), 0);
    EXPECT_EQ(s->src->pix_fmt, AV_PIX_FMT_YUV444P);
    EXPECT_EQ(s->src->width, width);
    EXPECT_EQ(s->src->height, height);
    EXPECT_EQ(pattern_errors(dst.get(), AV_PIX_FMT_YUV420P, width, height), 0);

    // Twice the size with values constant over 2x2 blocks: the target gets
    // one value per block.
    auto large = picture(AV_PIX_FMT_YUV420P, 2 * width, 2 * height);
    for (int y = 0; y < 2 * height; y++)
        for (int x = 0; x < 2 * width; x++)
            large->data[0][y * large->linesize[0] + x] = luma(x / 2, y / 2);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            large->data[1][y * large->linesize[1] + x] = chroma_u(x / 2, 2 * (y / 2));
            large->data[2][y * large->linesize[2] + x] = chroma_v(x / 2, 2 * (y / 2));
        }
    clear420(dst.get());
    ASSERT_EQ(velto_video_scale(s.get(), large.get(), dst.get()), 0);
    EXPECT_EQ(s->src->width, 2 * width);
    EXPECT_EQ(s->src->height, 2 * height);
    EXPECT_EQ(s->src->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(pattern_errors(dst.get(), AV_PIX_FMT_YUV420P, width, height), 0);
}

TEST(VideoScale, UnbuildableSourceLogsAndLeavesTheScalerUnusable)
{
    const std::string line =
        "[E] velto/velto/videoscale -> velto_video_scale_open : sws_getContext error  ctx->sws is NULL ";
    auto good = pattern(AV_PIX_FMT_YUV422P, 64, 32);
    auto dst = picture(AV_PIX_FMT_YUV420P, 64, 32);
    {
        kavo_test::LogCapture capture;
        ScalePtr s(velto_video_scale_alloc());
        ASSERT_TRUE(s);
        velto_video_scale_set_picpar(s->src, AV_PIX_FMT_VAAPI, 32, 64);
        velto_video_scale_set_picpar(s->dst, AV_PIX_FMT_YUV420P, 32, 64);
        EXPECT_EQ(velto_video_scale_open(s.get()), -1);
        EXPECT_EQ(s->sws, nullptr);
        EXPECT_EQ(capture.count(line), 1);
        // Not even a picture that would rebuild the context gets through.
        EXPECT_EQ(velto_video_scale(s.get(), good.get(), dst.get()), -255);
        EXPECT_EQ(velto_video_scale(s.get(), good.get(), dst.get()), -255);
    }
    {
        // The same when a rebuild meets a picture that cannot be converted.
        kavo_test::LogCapture capture;
        ScalePtr s = scaler(AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P, 64, 32);
        FramePtr device(av_frame_alloc());
        device->format = AV_PIX_FMT_VAAPI;
        device->width = 64;
        device->height = 32;
        EXPECT_EQ(velto_video_scale(s.get(), device.get(), dst.get()), -1);
        EXPECT_EQ(capture.count(line), 1);
        EXPECT_EQ(s->sws, nullptr);
        EXPECT_EQ(velto_video_scale(s.get(), good.get(), dst.get()), -255);
    }
}

TEST(VideoScale, FailuresAndTheirCodes)
{
    kavo_test::LogCapture capture;
    const int width = 64, height = 32;
    ScalePtr s = scaler(AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV420P, width, height);
    SwsContext *built = s->sws;
    auto src = pattern(AV_PIX_FMT_YUV422P, width, height);
    auto dst = picture(AV_PIX_FMT_YUV420P, width, height);

    EXPECT_EQ(velto_video_scale(nullptr, src.get(), dst.get()), -255);
    EXPECT_EQ(velto_video_scale(s.get(), nullptr, dst.get()), -255);
    EXPECT_EQ(velto_video_scale(s.get(), src.get(), nullptr), -255);

    // Frames that cannot be converted are refused before the context is
    // touched: an empty source, targets declared smaller or in another format.
    FramePtr empty(av_frame_alloc());
    auto narrow = picture(AV_PIX_FMT_YUV420P, width - 2, height);
    auto short_ = picture(AV_PIX_FMT_YUV420P, width, height - 2);
    auto other = picture(AV_PIX_FMT_YUV444P, width, height);
    EXPECT_EQ(velto_video_scale(s.get(), empty.get(), dst.get()), AVERROR(EINVAL));
    EXPECT_EQ(velto_video_scale(s.get(), src.get(), narrow.get()), AVERROR(EINVAL));
    EXPECT_EQ(velto_video_scale(s.get(), src.get(), short_.get()), AVERROR(EINVAL));
    EXPECT_EQ(velto_video_scale(s.get(), src.get(), other.get()), AVERROR(EINVAL));
    EXPECT_EQ(s->sws, built);
    EXPECT_EQ(s->src->pix_fmt, AV_PIX_FMT_YUV422P);
    EXPECT_EQ(velto_video_scale(s.get(), src.get(), dst.get()), 0);

    // A target without buffers fails in the conversion itself.
    FramePtr bare(av_frame_alloc());
    EXPECT_EQ(velto_video_scale(s.get(), src.get(), bare.get()), -1);
    EXPECT_EQ(capture.count("[E] velto/velto/videoscale -> velto_video_scale : sws scale error "), 1);

    // Hardware mode with a picture already in memory: converted as it is.
    s->hw = 1;
    clear420(dst.get());
    EXPECT_EQ(velto_video_scale(s.get(), src.get(), dst.get()), 0);
    EXPECT_EQ(pattern_errors(dst.get(), AV_PIX_FMT_YUV420P, width, height), 0);
    EXPECT_EQ(capture.count("hw transfer data error"), 0);
}

TEST(VideoScale, DescriptionsAndOpenChecks)
{
    ScalePtr s(velto_video_scale_alloc());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sws, nullptr);
    EXPECT_EQ(s->hw, 0);
    EXPECT_EQ(s->src->width | s->src->height | s->src->pix_fmt, 0);
    EXPECT_EQ(s->dst->width | s->dst->height | s->dst->pix_fmt, 0);

    // Pixel format first, then height, then width.
    ASSERT_EQ(velto_video_scale_set_picpar(s->dst, AV_PIX_FMT_NV12, 480, 640), 0);
    EXPECT_EQ(s->dst->pix_fmt, AV_PIX_FMT_NV12);
    EXPECT_EQ(s->dst->height, 480);
    EXPECT_EQ(s->dst->width, 640);
    EXPECT_EQ(velto_video_scale_set_picpar(nullptr, AV_PIX_FMT_NV12, 480, 640), -255);

    EXPECT_EQ(velto_video_scale_open(nullptr), -255);
    velto_pic_par *src = s->src;
    s->src = nullptr;
    EXPECT_EQ(velto_video_scale_open(s.get()), -255);
    s->src = src;
    EXPECT_EQ(s->sws, nullptr);
    velto_video_scale_close(nullptr);
}

} // namespace
