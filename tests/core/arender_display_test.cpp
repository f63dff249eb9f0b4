// Pictures drawn as their source means them: turned upright by the display
// matrix, in the display aspect of their sample aspect ratio, fitted inside
// the surface with black bars by default, or filling it, or stretched, or
// left unturned. Each drawing is read back from an EGL pbuffer and compared
// at sampled points with the upright, display-shaped picture that FFmpeg's
// own tool makes of the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/arender.h"
#include "core/decoder.h"
#include "support/egl.h"
#include "support/media.h"
#include "support/owners.h"
#include "support/support.h"

namespace {

using kavo_test::GlContext;
using kavo_test::Rgba;

constexpr int kSurface = 200;

// An RGB picture, rows from the top.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgba at(int x, int y) const
    {
        const uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2], 255};
    }
    // Whether the colour is the same a few pixels around (away from an edge).
    bool flat_at(int x, int y) const
    {
        Rgba c = at(x, y);
        for (int dy = -3; dy <= 3; dy += 3)
            for (int dx = -3; dx <= 3; dx += 3) {
                int nx = std::clamp(x + dx, 0, width - 1), ny = std::clamp(y + dy, 0, height - 1);
                Rgba n = at(nx, ny);
                if (std::abs(n.r - c.r) + std::abs(n.g - c.g) + std::abs(n.b - c.b) > 6)
                    return false;
            }
        return true;
    }
};

// The first picture as the ffmpeg tool shows it (turned upright unless
// `input` says -noautorotate), after `filter` when given.
Picture reference(const std::string &path, int width, int height, const std::string &filter = "",
                  const std::string &input = "")
{
    Picture p;
    p.width = width;
    p.height = height;
    p.rgb = kavo_test::ffmpeg_rawvideo(input + " -i '" + path + "' -frames:v 1 " +
                                       (filter.empty() ? "" : "-vf " + filter + " ") +
                                       "-pix_fmt rgb24");
    return p;
}

// Draws the first picture of `path` as the player does, on a square surface.
class Display : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gl.ok()) << gl.error(); }
    void TearDown() override
    {
        kavo_render_close(render);
        kavo_decoder_close(decoder);
        velto_del_frame(picture);
    }

    // Decodes the first picture and hands the renderer what the player
    // does: its size, turn and sample aspect ratio.
    void open(const std::string &path)
    {
        ASSERT_NE(render, nullptr);
        ASSERT_EQ(kavo_decoder_open(decoder, path.c_str()), 0);
        int w = 0, h = 0, fmt = 0, rotation = 0, sn = 0, sd = 0;
        ASSERT_EQ(kavo_decoder_get_video_par(decoder, &w, &h, &fmt), 0);
        ASSERT_EQ(kavo_decoder_get_video_display(decoder, &rotation, &sn, &sd), 0);
        ASSERT_EQ(kavo_render_set_video_display(render, w, h, rotation, sn, sd), 0);
        ASSERT_TRUE(kavo_test::wait_until([&] { return kavo_decoder_get_yuv(decoder, picture) == 0; },
                                          10000));
        ASSERT_EQ(kavo_render_jni_init(render, kSurface, kSurface), 0);
        ASSERT_EQ(kavo_render_queue_picture(render, picture, 2, 0), 0);
    }
    void draw() { ASSERT_EQ(kavo_render_jni_step_at(render, NAN), 0); }

    // Compares the surface with `ref` fitted into the rectangle of `w` x
    // `h` at its centre; the points where `ref` is flat, on a 12 x 12 grid,
    // that lie on the surface.
    // The number of points that differ by more than a few levels.
    int differences(const Picture &ref, double w, double h, int *compared)
    {
        double x0 = (kSurface - w) / 2, y0 = (kSurface - h) / 2;
        int differ = 0;
        *compared = 0;
        for (int j = 0; j < 12; j++)
            for (int i = 0; i < 12; i++) {
                double u = (i + 0.5) / 12, v = (j + 0.5) / 12;
                int rx = int(u * ref.width), ry = int(v * ref.height);
                if (!ref.flat_at(rx, ry))
                    continue;
                int sx = int(std::floor(x0 + u * w)), sy = int(std::floor(y0 + v * h));
                if (sx < 0 || sy < 0 || sx >= kSurface || sy >= kSurface)
                    continue; // cropped
                Rgba want = ref.at(rx, ry);
                Rgba got = gl.pixel(sx, sy);
                ++*compared;
                int worst = std::max({std::abs(got.r - want.r), std::abs(got.g - want.g),
                                      std::abs(got.b - want.b)});
                differ += worst > 8;
            }
        return differ;
    }
    // Draws and finds `ref` in the w x h rectangle at the centre, all of it.
    void expect_drawn_whole(const Picture &ref, double w, double h)
    {
        draw();
        int compared = 0;
        EXPECT_EQ(differences(ref, w, h, &compared), 0);
        EXPECT_GE(compared, 100);
    }
    bool black(int x, int y)
    {
        Rgba p = gl.pixel(x, y);
        return p.r <= 2 && p.g <= 2 && p.b <= 2;
    }

    GlContext gl{kSurface, kSurface};
    kavo_render *render = kavo_render_alloc();
    kavo_decoder *decoder = kavo_decoder_alloc();
    velto_frame *picture = velto_create_frame();
};

// Stored 160x120 and shown 120x160: fitted 150x200, bars left and right.
TEST_F(Display, RotatedPictureIsDrawnUprightAndLetterboxed)
{
    for (const char *file : {"rotated.mp4", "rotated270.mp4"}) {
        SCOPED_TRACE(file);
        std::string path = kavo_test::fixture(file);
        kavo_render_close(render);
        kavo_decoder_close(decoder);
        render = kavo_render_alloc();
        decoder = kavo_decoder_alloc();
        ASSERT_NO_FATAL_FAILURE(open(path));
        int rotation = -1, w = 0, h = 0;
        ASSERT_EQ(kavo_render_get_video_display(render, &rotation, &w, &h), 0);
        EXPECT_EQ(rotation, std::string(file) == "rotated.mp4" ? 270 : 90);
        EXPECT_EQ(w, 120);
        EXPECT_EQ(h, 160);
        Picture ref = reference(path, 120, 160);
        ASSERT_EQ(ref.rgb.size(), size_t(120 * 160 * 3));
        expect_drawn_whole(ref, 150, 200);
        int compared = 0;
        for (int y : {5, 100, 195})
            EXPECT_TRUE(black(5, y) && black(kSurface - 6, y)) << "bars at row " << y;

        // Not turned: the stored picture, fitted 200x150.
        ASSERT_EQ(kavo_render_set_upright(render, 0), 0);
        draw();
        Picture stored = reference(path, 160, 120, "", "-noautorotate");
        EXPECT_EQ(differences(stored, 200, 150, &compared), 0);
        EXPECT_TRUE(black(100, 5) && black(100, kSurface - 6));
    }
}

// Stored 160x120 with pixels twice as wide as high: shown 320x120, fitted
// 200x75, bars above and below; filled, it covers the surface, cropped at
// the sides; stretched, the stored picture covers it.
TEST_F(Display, AnamorphicPictureKeepsItsDisplayAspect)
{
    std::string path = kavo_test::fixture("anamorphic.mp4");
    ASSERT_NO_FATAL_FAILURE(open(path));
    int rotation = -1, w = 0, h = 0;
    ASSERT_EQ(kavo_render_get_video_display(render, &rotation, &w, &h), 0);
    EXPECT_EQ(rotation, 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 120);
    Picture ref = reference(path, 320, 120, "scale=iw*sar:ih");
    ASSERT_EQ(ref.rgb.size(), size_t(320 * 120 * 3));
    expect_drawn_whole(ref, 200, 75);
    int compared = 0;
    for (int x : {5, 100, 195})
        EXPECT_TRUE(black(x, 5) && black(x, kSurface - 6)) << "bars at column " << x;

    // Filled: 533x200, its middle 200 columns on the surface.
    ASSERT_EQ(kavo_render_set_scaling(render, KAVO_VIDEO_FILL), 0);
    draw();
    EXPECT_EQ(differences(ref, 200.0 * 320 / 120, 200, &compared), 0);
    EXPECT_FALSE(black(5, 5) || black(kSurface - 6, kSurface - 6));

    ASSERT_EQ(kavo_render_set_scaling(render, KAVO_VIDEO_STRETCH), 0);
    draw();
    EXPECT_EQ(differences(ref, 200, 200, &compared), 0);
    EXPECT_EQ(kavo_render_set_scaling(render, 3), -255);
}

// The size alone, without turn or aspect, and what is refused.
TEST(DisplaySize, PlainAndRefusedValues)
{
    kavo_render *render = kavo_render_alloc();
    ASSERT_NE(render, nullptr);
    int r = 0, w = 0, h = 0;
    EXPECT_EQ(kavo_render_get_video_display(render, &r, &w, &h), -3) << "nothing known yet";
    EXPECT_EQ(kavo_render_set_video_display(render, 640, 360, 45, 1, 1), -255);
    ASSERT_EQ(kavo_render_set_video_display(render, 640, 360, -90, 0, 0), 0);
    ASSERT_EQ(kavo_render_get_video_display(render, &r, &w, &h), 0);
    EXPECT_EQ(r, 270);
    EXPECT_EQ(w, 360);
    EXPECT_EQ(h, 640);
    ASSERT_EQ(kavo_render_set_video_display(render, 720, 576, 0, 16, 11), 0);
    ASSERT_EQ(kavo_render_get_video_display(render, &r, &w, &h), 0);
    EXPECT_EQ(w, 1047); // 720 * 16 / 11
    EXPECT_EQ(h, 576);
    kavo_render_close(render);
}

} // namespace
