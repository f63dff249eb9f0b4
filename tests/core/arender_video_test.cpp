// The video renderer on Mesa's OpenGL ES 2.0: frames handed over, uploaded
// and drawn through the YUV shader, read back with glReadPixels.
#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "core/arender.h"
#include "support/egl.h"
#include "support/support.h"
#include "velto/velto/velto.h"

namespace {

using kavo_test::GlContext;
using kavo_test::Rgba;

struct Yuv {
    int y, u, v;
};

// Limited-range BT.601, as the renderer draws the untagged pictures of
// these tests (below 720 lines), as 8-bit channels.
Rgba shade(Yuv c)
{
    double y = (c.y - 16) / 219.0, u = (c.u - 128) / 224.0, v = (c.v - 128) / 224.0;
    auto to8 = [](double x) { return static_cast<int>(std::lround(std::clamp(x, 0.0, 1.0) * 255)); };
    return {to8(y + 1.402 * v), to8(y - 0.344136 * u - 0.714136 * v), to8(y + 1.772 * u), 255};
}

::testing::AssertionResult near(Rgba got, Rgba want, int tolerance = 3)
{
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance && got.a == want.a)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got (" << got.r << "," << got.g << "," << got.b << "," << got.a << ") want ("
           << want.r << "," << want.g << "," << want.b << "," << want.a << ")";
}

const Rgba kBlack = {0, 0, 0, 255};

// A frame as the decoder stage delivers it: planes one after another, each
// line `stride` bytes (luma; half of it for the chroma lines of layout 0,
// the same for the UV pairs of layout 23), padding filled with junk.
struct Frame {
    int layout, width, height, stride;
    std::vector<uint8_t> data;

    Frame(int layout_, int w, int h, int stride_ = 0)
        : layout(layout_), width(w), height(h), stride(stride_ ? stride_ : w),
          data(static_cast<size_t>(stride) * h * 3 / 2, 0xEE)
    {
    }
    int y_size() const { return stride * height; }
    uint8_t *y_row(int row) { return &data[static_cast<size_t>(row) * stride]; }
    uint8_t *c_row(int row)
    {
        int cstride = layout == 0 ? stride / 2 : stride;
        return &data[y_size() + static_cast<size_t>(row) * cstride];
    }
    uint8_t *v_row(int row) { return &data[y_size() + y_size() / 4 + static_cast<size_t>(row) * (stride / 2)]; }

    // Sets the pixel (x, y) and its chroma sample.
    void set(int x, int y, Yuv c)
    {
        y_row(y)[x] = static_cast<uint8_t>(c.y);
        if (layout == 0) {
            c_row(y / 2)[x / 2] = static_cast<uint8_t>(c.u);
            v_row(y / 2)[x / 2] = static_cast<uint8_t>(c.v);
        } else {
            c_row(y / 2)[x / 2 * 2] = static_cast<uint8_t>(c.u);
            c_row(y / 2)[x / 2 * 2 + 1] = static_cast<uint8_t>(c.v);
        }
    }
    Frame &fill(Yuv c)
    {
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                set(x, y, c);
        return *this;
    }
};

class VideoRender : public ::testing::Test {
protected:
    static constexpr int W = 64, H = 32;

    void SetUp() override
    {
        ASSERT_TRUE(gl.ok()) << gl.error();
        render = kavo_render_alloc();
        ASSERT_NE(render, nullptr);
        kavo_render_set_video_par(render, W, H);
    }
    void TearDown() override { kavo_render_close(render); }

    void init() { ASSERT_EQ(kavo_render_jni_init(render, W, H), 0); }
    int store(Frame &f)
    {
        return kavo_render_update_video(render, 0, f.y_size(), f.layout, f.data.data());
    }
    int step() { return kavo_render_jni_step(render); }
    // Stores a frame of one colour and draws it.
    void show(int layout, Yuv c)
    {
        Frame f(layout, W, H);
        f.fill(c);
        ASSERT_EQ(store(f), 0);
        ASSERT_EQ(step(), 0);
    }
    // Every pixel of the surface has colour `want`.
    ::testing::AssertionResult all(Rgba want)
    {
        auto px = gl.read_rgba();
        for (size_t i = 0; i < px.size(); i += 4) {
            Rgba got = {px[i], px[i + 1], px[i + 2], px[i + 3]};
            auto r = near(got, want);
            if (!r)
                return r << " at pixel " << i / 4;
        }
        return ::testing::AssertionSuccess();
    }

    GlContext gl{W, H};
    kavo_render *render = nullptr;
};

TEST_F(VideoRender, ColoursAsTheShaderComputesThemInBothLayouts)
{
    init();
    const Yuv colours[] = {
        {128, 128, 128}, // grey
        {255, 128, 128}, // white
        {81, 90, 240},   // saturated red
        {41, 240, 110},  // saturated blue
        {145, 54, 34},   // saturated green
    };
    for (int layout : {0, 23}) {
        for (Yuv c : colours) {
            show(layout, c);
            EXPECT_TRUE(all(shade(c))) << "layout " << layout << " yuv " << c.y << "," << c.u
                                       << "," << c.v;
        }
    }
    EXPECT_TRUE(near(shade({16, 128, 128}), {0, 0, 0, 255}, 0));
    EXPECT_TRUE(near(shade({235, 128, 128}), {255, 255, 255, 255}, 0));
    EXPECT_EQ(format, 23);
}

TEST_F(VideoRender, FirstRowAtTheTopFirstColumnAtTheLeft)
{
    init();
    for (int layout : {0, 23}) {
        Frame f(layout, W, H);
        f.fill({16, 128, 128});
        for (int y = 0; y < H / 2; y++)
            for (int x = 0; x < W / 2; x++)
                f.set(x, y, {235, 128, 128}); // top-left quarter bright
        ASSERT_EQ(store(f), 0);
        ASSERT_EQ(step(), 0);
        EXPECT_TRUE(near(gl.pixel(2, 2), shade({235, 128, 128}))) << layout;
        EXPECT_TRUE(near(gl.pixel(W - 3, 2), shade({16, 128, 128}))) << layout;
        EXPECT_TRUE(near(gl.pixel(2, H - 3), shade({16, 128, 128}))) << layout;
    }
}

// Decoded pictures keep their line size; odd chroma widths are not 4-byte
// aligned. A vertical edge must stay in one column from top to bottom.
TEST_F(VideoRender, PaddedAndOddWidthPicturesAreDrawnWithoutShear)
{
    const int w = 38, h = 32; // chroma 19 wide
    GlContext small(w, h);
    ASSERT_TRUE(small.ok()) << small.error();
    kavo_render_set_video_par(render, w, h);
    ASSERT_EQ(kavo_render_jni_init(render, w, h), 0);
    const Yuv left = {60, 90, 200}, right = {200, 170, 60};
    struct Case {
        int layout, stride;
    } cases[] = {{0, w}, {0, 64}, {23, w}, {23, 64}, {0, 40}, {23, 48}};
    for (const Case &c : cases) {
        Frame f(c.layout, w, h, c.stride);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                f.set(x, y, x < 14 ? left : right);
        ASSERT_EQ(kavo_render_update_video(render, 0, f.y_size(), c.layout, f.data.data()), 0);
        ASSERT_EQ(step(), 0);
        auto px = small.read_rgba();
        auto at = [&](int x, int y) {
            size_t i = (static_cast<size_t>(y) * w + x) * 4;
            return Rgba{px[i], px[i + 1], px[i + 2], px[i + 3]};
        };
        SCOPED_TRACE(::testing::Message() << "layout " << c.layout << " stride " << c.stride);
        EXPECT_TRUE(near(at(3, 0), shade(left)));
        EXPECT_TRUE(near(at(w - 4, 0), shade(right)));
        for (int y = 1; y < h; y++) {
            for (int x = 0; x < w; x++) {
                auto r = near(at(x, y), at(x, 0), 2);
                if (!r) {
                    ADD_FAILURE() << "row " << y << " differs from the top row at x " << x
                                  << ": " << r.message();
                    y = h;
                    break;
                }
            }
        }
    }
}

TEST_F(VideoRender, FrameBeforeInitialisationIsLostAndTheNextOneDrawn)
{
    Frame red(0, W, H);
    red.fill({81, 90, 240});
    EXPECT_EQ(store(red), 0);
    EXPECT_EQ(render->y_plane, nullptr);
    EXPECT_EQ(render->frame_ready, 0);
    init();
    ASSERT_EQ(step(), 0);
    EXPECT_TRUE(all(kBlack));

    Frame grey(0, W, H);
    grey.fill({128, 128, 128});
    ASSERT_EQ(store(grey), 0);
    ASSERT_EQ(step(), 0);
    EXPECT_TRUE(all(shade({128, 128, 128})));
}

TEST_F(VideoRender, OnlyTheLatestFrameIsDrawnAndRedrawnWithoutNewOnes)
{
    init();
    Frame grey(0, W, H), blue(0, W, H);
    grey.fill({128, 128, 128});
    blue.fill({41, 240, 110});
    ASSERT_EQ(store(grey), 0);
    ASSERT_EQ(store(blue), 0);
    ASSERT_EQ(step(), 0);
    EXPECT_TRUE(all(shade({41, 240, 110})));
    EXPECT_EQ(render->frame_ready, 0);

    // Paint the surface over: the next step clears it and draws the same
    // picture again, with no new frame to upload.
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_EQ(step(), 0);
    EXPECT_TRUE(all(shade({41, 240, 110})));
}

TEST_F(VideoRender, ResizeChangesOnlyTheViewport)
{
    init();
    Frame f(0, W, H);
    f.fill({16, 128, 128});
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W / 2; x++)
            f.set(x, y, {235, 128, 128}); // left half bright
    ASSERT_EQ(store(f), 0);
    ASSERT_EQ(step(), 0);
    GLuint program = render->program, texture0 = render->textures[0];

    ASSERT_EQ(kavo_render_jni_resize(render, W / 2, H / 2), 0);
    ASSERT_EQ(step(), 0);
    // The whole picture is squeezed into the bottom-left quarter.
    EXPECT_TRUE(near(gl.pixel(3, H - 3), shade({235, 128, 128})));
    EXPECT_TRUE(near(gl.pixel(W / 2 - 3, H - 3), shade({16, 128, 128})));
    EXPECT_TRUE(near(gl.pixel(3, 3), kBlack));
    EXPECT_TRUE(near(gl.pixel(W - 3, H - 3), kBlack));
    EXPECT_EQ(render->program, program);
    EXPECT_EQ(render->textures[0], texture0);
    EXPECT_EQ(kavo_render_jni_resize(nullptr, W, H), -255);
}

TEST_F(VideoRender, StepBeforeInitialisationTouchesNoGl)
{
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(step(), -255);
    EXPECT_EQ(kavo_render_jni_step(nullptr), -255);
    EXPECT_TRUE(all({0, 0, 255, 255}));
}

TEST_F(VideoRender, MissingRenderOrDataIsRefused)
{
    init();
    Frame f(0, W, H);
    EXPECT_EQ(kavo_render_update_video(nullptr, 0, f.y_size(), 0, f.data.data()), -255);
    EXPECT_EQ(kavo_render_update_video(render, 0, f.y_size(), 0, nullptr), -255);
    EXPECT_EQ(kavo_render_update_video(render, 0, 0, 0, f.data.data()), -255);
    kavo_render_set_video_par(render, 0, 0);
    EXPECT_EQ(store(f), -255);
    EXPECT_EQ(render->frame_ready, 0);
}

// The buffers follow the frame: a larger frame or another layout than the
// first is taken whole, and nothing is read or written out of bounds (the
// sanitizer build checks the bounds; the data vectors are exactly sized).
TEST_F(VideoRender, LargerFramesAndLayoutChangesStayInBounds)
{
    init();
    struct Case {
        int layout, stride;
        Yuv colour;
    } cases[] = {
        {0, W, {128, 128, 128}},
        {23, 2 * W, {81, 90, 240}},  // wider lines, other layout
        {0, 3 * W, {41, 240, 110}},  // larger still
        {23, W, {145, 54, 34}},
    };
    for (const Case &c : cases) {
        Frame f(c.layout, W, H, c.stride);
        f.fill(c.colour);
        f.data.shrink_to_fit();
        ASSERT_EQ(store(f), 0);
        ASSERT_EQ(step(), 0);
        EXPECT_TRUE(all(shade(c.colour))) << c.layout << " " << c.stride;
    }
    // A bigger picture than the first frame's: the planes grow with it.
    const int w2 = W * 2, h2 = H * 2;
    kavo_render_set_video_par(render, w2, h2);
    for (int layout : {0, 23}) {
        Frame big(layout, w2, h2);
        big.fill({128, 128, 128});
        ASSERT_EQ(store(big), 0);
        EXPECT_EQ(render->frame_width, w2);
        EXPECT_GE(render->y_cap, static_cast<size_t>(w2) * h2);
        ASSERT_EQ(step(), 0);
        EXPECT_TRUE(all(shade({128, 128, 128})));
    }
    // Lines shorter than the picture: only what the frame holds is read.
    kavo_render_set_video_par(render, W, H);
    Frame narrow(0, W / 2, H);
    narrow.fill({200, 128, 128});
    ASSERT_EQ(kavo_render_update_video(render, 0, narrow.y_size(), 0, narrow.data.data()), 0);
    ASSERT_EQ(step(), 0);
    EXPECT_TRUE(near(gl.pixel(2, H / 2), shade({200, 128, 128})));
}

TEST_F(VideoRender, NewSurfaceShowsTheStoredFrameAgain)
{
    init();
    show(23, {81, 90, 240});
    pthread_mutex_t *lock = render->lock;

    // The host recreates its surface and context; no new frame comes (paused).
    GlContext second(W, H);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_EQ(kavo_render_jni_init(render, W, H), 0);
    EXPECT_EQ(render->lock, lock);
    ASSERT_EQ(step(), 0);
    EXPECT_TRUE(all(shade({81, 90, 240})));
    kavo_render_close(render); // with the second context current
    render = nullptr;
}

TEST_F(VideoRender, ProgramBuildsAndEveryLocationIsFound)
{
    init();
    EXPECT_NE(render->program, 0u);
    GLint linked = 0;
    glGetProgramiv(render->program, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE);
    for (int loc : {vertexLoc, texTCLoc, yTexLoc, uTexLoc, vTexLoc, uvTexLoc, texFormatLoc})
        EXPECT_GE(loc, 0);
    for (const char *name : {"yuv_matrix", "yuv_offset"})
        EXPECT_GE(glGetUniformLocation(render->program, name), 0) << name;
    for (GLuint t : render->textures)
        EXPECT_TRUE(glIsTexture(t));
}


// The exported shader texts and quad are read by native users of the
// library: they are fixed to the byte.
TEST(RenderGlobals, ShaderTextsAndQuadAreExactlyTheExportedOnes)
{
    EXPECT_STREQ(gVertexShader, "attribute vec4 vpos;attribute vec2 vtt;varying vec2 tc;"
                                "void main(){gl_Position = vpos;tc = vtt;}");
    EXPECT_STREQ(gFragmentShader,
                 "#ifdef GL_FRAGMENT_PRECISION_HIGH\n"
                 "precision highp float;\n"
                 "#else\n"
                 "precision mediump float;\n"
                 "#endif\n"
                 "uniform sampler2D tex_y;\n"
                 "uniform sampler2D tex_u;\n"
                 "uniform sampler2D tex_v;\n"
                 "uniform sampler2D tex_uv;\n"
                 "uniform int tex_format;\n"
                 "uniform mat3 yuv_matrix;\n"
                 "uniform vec3 yuv_offset;\n"
                 "varying vec2 tc;\n"
                 "void main(){\n"
                 "vec3 yuv;\n"
                 "yuv.x = texture2D(tex_y,tc).r;\n"
                 "if(tex_format == 23){\n"
                 "yuv.yz = texture2D(tex_uv,tc).ra;}\n"
                 "else{\n"
                 "yuv.y = texture2D(tex_u,tc).r;\n"
                 "yuv.z = texture2D(tex_v,tc).r;}\n"
                 "gl_FragColor = vec4(yuv_matrix * (yuv - yuv_offset), 1.0);}");
    const float corners[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    const float coords[8] = {0, 1, 1, 1, 0, 0, 1, 0};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(vertexVertices[i], corners[i]) << i;
        EXPECT_EQ(textureVertices[i], coords[i]) << i;
    }
}
TEST_F(VideoRender, ShaderFailuresAreLoggedWithTheDriverLog)
{
    kavo_test::LogCapture log;
    EXPECT_EQ(loadShader(GL_FRAGMENT_SHADER, "void main(){ this is not glsl }"), 0u);
    EXPECT_EQ(log.count("[E] core/arender -> loadShader : could not compile shader 35632:\n"), 1);
    EXPECT_EQ(createProgram("nonsense", gFragmentShader), 0u);
    EXPECT_EQ(createProgram(gVertexShader, "nonsense"), 0u);
    EXPECT_EQ(log.count("could not compile shader"), 3);
    GLuint good = createProgram(gVertexShader, gFragmentShader);
    EXPECT_NE(good, 0u);
    glDeleteProgram(good);
    // A program that compiles but cannot link: no main in the vertex stage.
    EXPECT_EQ(createProgram("attribute vec4 vpos;", gFragmentShader), 0u);
}

TEST_F(VideoRender, CloseDeletesGlObjectsOnlyThroughACurrentContext)
{
    init();
    show(0, {128, 128, 128});
    GLuint program = render->program;
    std::vector<GLuint> textures(render->textures, render->textures + 4);
    kavo_render_close(render);
    render = nullptr;
    glUseProgram(0); // a deleted program in use goes when it is no longer used
    EXPECT_FALSE(glIsProgram(program));
    for (GLuint t : textures)
        EXPECT_FALSE(glIsTexture(t));

    // Closed on a thread without a context: the objects stay to the host's.
    render = kavo_render_alloc();
    kavo_render_set_video_par(render, W, H);
    init();
    program = render->program;
    textures.assign(render->textures, render->textures + 4);
    std::thread([r = render] { kavo_render_close(r); }).join();
    render = nullptr;
    EXPECT_TRUE(glIsProgram(program));
    for (GLuint t : textures)
        EXPECT_TRUE(glIsTexture(t));
    kavo_render_close(nullptr);
}

// The playback thread hands frames over while the GL thread draws: every
// drawn picture is one whole frame, never parts of two.
TEST_F(VideoRender, ConcurrentHandOffNeverTearsAFrame)
{
    init();
    const Yuv a = {235, 128, 128}, b = {16, 128, 128};
    Frame fa(0, W, H), fb(0, W, H);
    fa.fill(a);
    fb.fill(b);
    ASSERT_EQ(store(fa), 0);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; !done; i++) {
            Frame &f = i % 2 ? fb : fa;
            kavo_render_update_video(render, 0, f.y_size(), 0, f.data.data());
        }
    });
    int torn = 0;
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(step(), 0);
        auto px = gl.read_rgba();
        bool is_a = near({px[0], px[1], px[2], px[3]}, shade(a)),
             is_b = near({px[0], px[1], px[2], px[3]}, shade(b));
        torn += !(is_a || is_b) || !all(is_a ? shade(a) : shade(b));
    }
    done = true;
    producer.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
