// The renderer's colours against FFmpeg's own conversion of the same
// pictures: colour bars and a gradient, BT.601 and BT.709, limited and full
// range, YUV420P and NV12, drawn on the EGL pbuffer and read back. The
// reference is the ffmpeg tool told the matrix and range explicitly, with
// its accurate scaler; bars are compared in their flat areas only, away
// from the chroma edges where the upsampling filters differ.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/arender.h"
#include "support/egl.h"
#include "support/media.h"
#include "support/stages.h"

namespace {

using kavo_test::FramePtr;
using kavo_test::GlContext;

struct Matrix {
    const char *name; // as the ffmpeg tool names it
    int colorspace;   // the tag handed to the renderer
};
const Matrix k601 = {"bt601", AVCOL_SPC_SMPTE170M};
const Matrix k709 = {"bt709", AVCOL_SPC_BT709};

struct Range {
    const char *name;
    int code;
};
const Range kLimited = {"tv", AVCOL_RANGE_MPEG};
const Range kFull = {"pc", AVCOL_RANGE_JPEG};

const std::string kBars = "smptebars=size=%s";
const std::string kGradient =
    "color=black:s=%s,format=rgb24,geq=r='X*255/W':g='Y*255/H':b='255-X*255/W'";

std::string size_text(int w, int h)
{
    return std::to_string(w) + "x" + std::to_string(h);
}

std::string with_size(const std::string &source, int w, int h)
{
    std::string s = source;
    s.replace(s.find("%s"), 2, size_text(w, h));
    return s;
}

// A YUV420P picture of the source as FFmpeg makes it with this matrix and range.
std::vector<uint8_t> yuv_picture(const std::string &source, int w, int h, Matrix m, Range r)
{
    return kavo_test::ffmpeg_rawvideo(
        "-f lavfi -i \"" + with_size(source, w, h) + "\" -frames:v 1 -vf \"scale=out_color_matrix=" +
        m.name + ":out_range=" + r.name + ":flags=accurate_rnd+full_chroma_int,format=yuv420p\"");
}

// FFmpeg's RGB of a YUV420P picture read with this matrix and range.
std::vector<uint8_t> reference_rgb(const std::vector<uint8_t> &yuv, int w, int h, Matrix m, Range r)
{
    std::string path = kavo_test::scratch_path("colour_in.yuv");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(yuv.data()),
                                                std::streamsize(yuv.size()));
    auto rgb = kavo_test::ffmpeg_rawvideo(
        "-f rawvideo -pix_fmt yuv420p -s " + size_text(w, h) + " -i '" + path +
        "' -vf \"scale=in_color_matrix=" + m.name + ":in_range=" + r.name +
        ":flags=accurate_rnd+full_chroma_int+bitexact,format=rgb24\"");
    std::remove(path.c_str());
    return rgb;
}

struct Difference {
    int max = 0;
    double mean = 0.0;
    int compared = 0;
};

// Whether the reference is the same colour all around (x, y) up to `r` away.
bool flat(const std::vector<uint8_t> &rgb, int w, int x, int y, int r)
{
    const uint8_t *c = &rgb[(size_t(y) * w + x) * 3];
    for (int dy = -r; dy <= r; dy += r) {
        for (int dx = -r; dx <= r; dx += r) {
            const uint8_t *o = &rgb[(size_t(y + dy) * w + x + dx) * 3];
            if (memcmp(c, o, 3) != 0)
                return false;
        }
    }
    return true;
}

// Drawn RGBA against reference RGB, away from the border, and for bars
// only where the reference is flat.
Difference compare(const std::vector<uint8_t> &rgba, const std::vector<uint8_t> &rgb, int w, int h,
                   bool flat_only)
{
    Difference d;
    const int border = 4;
    long total = 0;
    for (int y = border; y < h - border; y++) {
        for (int x = border; x < w - border; x++) {
            if (flat_only && !flat(rgb, w, x, y, border))
                continue;
            for (int c = 0; c < 3; c++) {
                int e = std::abs(int(rgba[(size_t(y) * w + x) * 4 + c]) - int(rgb[(size_t(y) * w + x) * 3 + c]));
                d.max = std::max(d.max, e);
                total += e;
            }
            d.compared++;
        }
    }
    d.mean = d.compared ? double(total) / (3.0 * d.compared) : 0.0;
    return d;
}

class Colour : public ::testing::Test {
protected:
    void open(int w, int h)
    {
        gl = std::make_unique<GlContext>(w, h);
        ASSERT_TRUE(gl->ok()) << gl->error();
        render = kavo_render_alloc();
        ASSERT_NE(render, nullptr);
        ASSERT_EQ(kavo_render_jni_init(render, w, h), 0);
    }
    void TearDown() override { kavo_render_close(render); }

    // Draws one picture record with these tags and reads the surface back.
    std::vector<uint8_t> draw(const velto_frame &picture, int colorspace, int range)
    {
        EXPECT_EQ(kavo_render_queue_picture(render, &picture, colorspace, range), 0);
        EXPECT_EQ(kavo_render_jni_step_at(render, picture.pts), 0);
        EXPECT_EQ(kavo_render_shown_pts(render), picture.pts);
        return gl->read_rgba();
    }

    std::unique_ptr<GlContext> gl;
    kavo_render *render = nullptr;
    double pts = 0.0; // each picture drawn has a later one
};

::testing::AssertionResult within(const Difference &d, int tolerance)
{
    if (d.compared > 0 && d.max <= tolerance)
        return ::testing::AssertionSuccess() << "max " << d.max << " mean " << d.mean;
    return ::testing::AssertionFailure() << "max " << d.max << " mean " << d.mean << " over "
                                         << d.compared << " pixels";
}

TEST_F(Colour, MatchesFfmpegForEveryMatrixRangeAndLayout)
{
    const int w = 320, h = 240;
    ASSERT_NO_FATAL_FAILURE(open(w, h));
    struct Source {
        const std::string *text;
        bool flat_only;
    } sources[] = {{&kBars, true}, {&kGradient, false}};
    for (const Source &src : sources) {
        for (Matrix m : {k601, k709}) {
            for (Range r : {kLimited, kFull}) {
                auto yuv = yuv_picture(*src.text, w, h, m, r);
                ASSERT_EQ(yuv.size(), size_t(w) * h * 3 / 2);
                auto ref = reference_rgb(yuv, w, h, m, r);
                ASSERT_EQ(ref.size(), size_t(w) * h * 3);
                for (int format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
                    FramePtr pic = kavo_test::picture_record(yuv.data(), format, w, h, pts++);
                    Difference d = compare(draw(*pic, m.colorspace, r.code), ref, w, h, src.flat_only);
                    EXPECT_TRUE(within(d, 3)) << (src.flat_only ? "bars " : "gradient ") << m.name
                                              << " " << r.name << " format " << format;
                    EXPECT_GT(d.compared, w * h / 3);
                }
            }
        }
    }
}

// Untagged pictures: BT.601 below 720 lines, BT.709 from 720 on, limited
// range unless the format is a full-range (yuvj) one.
TEST_F(Colour, UntaggedPicturesTakeTheMatrixOfTheirSizeAndTheRangeOfTheirFormat)
{
    struct Case {
        int w, h;
        int format;
        Matrix matrix; // what the picture was made with
        Range range;
    } cases[] = {
        {320, 240, AV_PIX_FMT_YUV420P, k601, kLimited},
        {320, 240, AV_PIX_FMT_NV12, k601, kLimited},
        {320, 240, AV_PIX_FMT_YUVJ420P, k601, kFull},
        {96, 720, AV_PIX_FMT_YUV420P, k709, kLimited},
        {96, 720, AV_PIX_FMT_YUVJ420P, k709, kFull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(size_text(c.w, c.h) + " format " + std::to_string(c.format));
        kavo_render_close(render);
        render = nullptr;
        ASSERT_NO_FATAL_FAILURE(open(c.w, c.h));
        auto yuv = yuv_picture(kBars, c.w, c.h, c.matrix, c.range);
        auto ref = reference_rgb(yuv, c.w, c.h, c.matrix, c.range);
        ASSERT_EQ(ref.size(), size_t(c.w) * c.h * 3);
        FramePtr pic = kavo_test::picture_record(yuv.data(), c.format, c.w, c.h, pts++);
        auto drawn = draw(*pic, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED);
        EXPECT_TRUE(within(compare(drawn, ref, c.w, c.h, true), 3));
    }
}

// A record that still references its FFmpeg picture: the planes and the
// tags come from that picture, unless the caller tags the picture itself.
TEST_F(Colour, TagsOfTheReferencedPictureAreUsedWhereTheCallerGivesNone)
{
    const int w = 320, h = 240;
    ASSERT_NO_FATAL_FAILURE(open(w, h));
    auto yuv = yuv_picture(kBars, w, h, k709, kFull);
    auto ref709 = reference_rgb(yuv, w, h, k709, kFull);
    auto ref601 = reference_rgb(yuv, w, h, k601, kLimited);
    ASSERT_EQ(ref709.size(), size_t(w) * h * 3);

    FramePtr pic(velto_create_frame());
    AVFrame *f = pic->avframe;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w + 40; // lines padded beyond the width
    f->height = h;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    f->width = w;
    const uint8_t *src[3] = {yuv.data(), yuv.data() + w * h, yuv.data() + w * h * 5 / 4};
    for (int i = 0; i < 3; i++) {
        int pw = i ? w / 2 : w, ph = i ? h / 2 : h;
        for (int y = 0; y < ph; y++)
            memcpy(f->data[i] + y * f->linesize[i], src[i] + y * pw, pw);
    }
    f->colorspace = AVCOL_SPC_BT709;
    f->color_range = AVCOL_RANGE_JPEG;
    pic->format = AV_PIX_FMT_YUV420P;
    pic->width = w;
    pic->height = h;
    pic->size = w * h * 3 / 2;

    pic->pts = pts++;
    EXPECT_TRUE(within(compare(draw(*pic, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED), ref709, w, h, true), 3));
    pic->pts = pts++;
    EXPECT_TRUE(within(compare(draw(*pic, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG), ref601, w, h, true), 3));
}

} // namespace
