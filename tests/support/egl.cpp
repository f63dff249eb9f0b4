#include "support/egl.h"

#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include <cstdlib>
#include <cstring>

namespace kavo_test {

GlContext::GlContext(int width, int height) : width_(width), height_(height)
{
#if defined(__SANITIZE_THREAD__)
    // Mesa's software rasteriser draws on threads of its own, which race
    // among themselves when a context is torn down; none of that is this
    // project's code. Under ThreadSanitizer it draws on the calling thread,
    // so every access to the engine's memory from GL is on the test's own
    // GL thread, where the sanitizer judges it (no suppression needed).
    setenv("LP_NUM_THREADS", "0", 0);
#endif
    auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!get_display) {
        error_ = "no eglGetPlatformDisplayEXT";
        return;
    }
    display_ = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) {
        error_ = "no surfaceless display";
        display_ = EGL_NO_DISPLAY;
        return;
    }
    const EGLint config_attribs[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
        EGL_NONE};
    EGLConfig config;
    EGLint n = 0;
    if (!eglChooseConfig(display_, config_attribs, &config, 1, &n) || n < 1) {
        error_ = "no pbuffer config";
        return;
    }
    const EGLint surface_attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    surface_ = eglCreatePbufferSurface(display_, config, surface_attribs);
    if (surface_ == EGL_NO_SURFACE) {
        error_ = "no pbuffer surface";
        return;
    }
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attribs);
    if (context_ == EGL_NO_CONTEXT) {
        error_ = "no GLES2 context";
        return;
    }
    if (!make_current()) {
        eglDestroyContext(display_, context_);
        context_ = EGL_NO_CONTEXT;
        error_ = "cannot make the context current";
        return;
    }
    // A new pbuffer's pixels are undefined (Mesa may hand back memory a
    // freed surface used): start from transparent black, so that a test
    // can tell what a draw put there.
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glFinish();
}

GlContext::~GlContext()
{
    if (display_ == EGL_NO_DISPLAY)
        return;
    // EGL defers destroying a context while it is current, so it is unbound first. Another context
    // that is current on this thread is left alone.
    if (eglGetCurrentContext() == context_)
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_ != EGL_NO_CONTEXT)
        eglDestroyContext(display_, context_);
    if (surface_ != EGL_NO_SURFACE)
        eglDestroySurface(display_, surface_);
    // The display stays initialised: other contexts of the process share it.
}

bool GlContext::make_current()
{
    return eglMakeCurrent(display_, surface_, surface_, context_) == EGL_TRUE;
}

void GlContext::release()
{
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

std::vector<uint8_t> GlContext::read_rgba() const
{
    std::vector<uint8_t> bottom_up(static_cast<size_t>(width_) * height_ * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glFinish();
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    std::vector<uint8_t> top_down(bottom_up.size());
    size_t row = static_cast<size_t>(width_) * 4;
    // With a height of 120, output row 0 is copied from GL row 119 and output row 119 from GL row
    // 0.
    for (int y = 0; y < height_; y++)
        memcpy(&top_down[y * row], &bottom_up[(height_ - 1 - y) * row], row);
    return top_down;
}

// Reads a single pixel straight from the surface, flipping y as read_rgba does, so both agree on
// coordinates: at height 120, y = 0 reads GL row 119.
Rgba GlContext::pixel(int x, int y) const
{
    uint8_t p[4] = {};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glFinish();
    glReadPixels(x, height_ - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return {p[0], p[1], p[2], p[3]};
}

} // namespace kavo_test
