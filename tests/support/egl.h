/* An OpenGL ES 2.0 context for the renderer tests: a pbuffer on Mesa's
 * surfaceless platform, current on the thread that made it. */
#ifndef KAVO_TEST_EGL_H
#define KAVO_TEST_EGL_H

#include <EGL/egl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavo_test {

struct Rgba {
    int r, g, b, a;
};

class GlContext {
public:
    // Makes a width x height pbuffer context current on the calling thread;
    // ok() tells whether that worked and error() why not.
    GlContext(int width, int height);
    ~GlContext();
    GlContext(const GlContext &) = delete;
    GlContext &operator=(const GlContext &) = delete;

    bool ok() const { return context_ != EGL_NO_CONTEXT; }
    const std::string &error() const { return error_; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Makes the context current on the calling thread, or releases it.
    bool make_current();
    void release();

    // The surface's pixels as RGBA, rows from the top of the picture down
    // (glReadPixels reads bottom-up; this flips).
    std::vector<uint8_t> read_rgba() const;
    // One pixel, x from the left and y from the top.
    Rgba pixel(int x, int y) const;

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLSurface surface_ = EGL_NO_SURFACE;
    EGLContext context_ = EGL_NO_CONTEXT;
    int width_, height_;
    std::string error_;
};

} // namespace kavo_test

#endif
