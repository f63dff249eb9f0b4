// Races seeded on purpose, built only for the ThreadSanitizer pass, each
// of which the pass must report with the project's suppressions in force:
// they show that nothing there hides a race through these paths.
//
//   seeded_races gl-upload         a picture's planes uploaded by GL on one
//                                  thread while another writes them
//   seeded_races picture-lifetime  a picture read on one thread and freed,
//                                  by the last drop of its references, on
//                                  another, with nothing ordering the two
//
// Each prints the path it took; the test expects the sanitizer's report.
// The threads meet through relaxed atomics only, which order nothing for
// the sanitizer.
#include <GLES2/gl2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "support/egl.h"
#include "velto/velto/records.h"

namespace {

void wait_for(const std::atomic<bool> &flag)
{
    while (!flag.load(std::memory_order_relaxed))
        std::this_thread::yield();
}

int gl_upload()
{
    kavo_test::GlContext gl(64, 64);
    if (!gl.ok()) {
        fprintf(stderr, "no GL context: %s\n", gl.error().c_str());
        return 1;
    }
    std::vector<uint8_t> planes(64 * 64, 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (size_t i = 0; i < planes.size(); i++)
            planes[i] = uint8_t(i);
        written.store(true, std::memory_order_relaxed);
    });
    wait_for(written);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, 64, 64, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                 planes.data());
    glFinish();
    writer.join();
    glDeleteTextures(1, &texture);
    printf("uploaded a picture written on another thread\n");
    return 0;
}

int picture_lifetime()
{
    AVFrame *picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = 64;
    picture->height = 64;
    if (av_frame_get_buffer(picture, 0) < 0)
        return 1;
    memset(picture->data[0], 0x10, size_t(picture->linesize[0]) * 64);
    velto_frame *taken = velto_create_frame();
    av_frame_ref(taken->avframe, picture);
    std::atomic<bool> done{false};
    long sum = 0;
    std::thread reader([&] {
        const uint8_t *p = taken->avframe->data[0];
        for (int i = 0; i < taken->avframe->linesize[0] * 64; i++)
            sum += p[i];
        velto_frame_unref(taken); // the reader lets its reference go
        done.store(true, std::memory_order_relaxed);
    });
    wait_for(done);
    av_frame_free(&picture); // the last reference: the buffer is freed here
    reader.join();
    velto_del_frame(taken);
    printf("freed a picture read on another thread (%ld)\n", sum);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "gl-upload") == 0)
        return gl_upload();
    if (argc == 2 && strcmp(argv[1], "picture-lifetime") == 0)
        return picture_lifetime();
    fprintf(stderr, "usage: seeded_races gl-upload|picture-lifetime\n");
    return 2;
}
