/* Orderings that ThreadSanitizer cannot see by itself. A decoded picture is
 * shared by reference between the decoder stage's worker and the threads
 * that take it; whichever drops the last reference frees its buffer. FFmpeg
 * orders the drops with an atomic reference count in libavutil, which is
 * not built for the sanitizer. So a thread that is done with a picture
 * releases its buffers before it drops its reference, and a thread that
 * drops a reference that may be the last acquires them first. In other
 * builds these are nothing. */
#ifndef VELTO_TSAN_H
#define VELTO_TSAN_H

#ifdef __cplusplus
extern "C" {
#endif
#include <libavutil/frame.h>
#if defined(__SANITIZE_THREAD__)
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
#endif
#ifdef __cplusplus
}
#endif

#if defined(__SANITIZE_THREAD__)
static inline void velto_tsan_mark_buffers(const AVFrame *picture, void (*mark)(void *))
{
    for (int i = 0; picture && i < AV_NUM_DATA_POINTERS; i++) {
        if (picture->buf[i])
            mark(picture->buf[i]->data);
    }
}
#endif

/* Before a thread that has read a picture drops its reference. */
static inline void velto_tsan_let_go(const AVFrame *picture)
{
#if defined(__SANITIZE_THREAD__)
    velto_tsan_mark_buffers(picture, __tsan_release);
#else
    (void)picture;
#endif
}

/* Before a thread drops a reference that may free the picture. */
static inline void velto_tsan_take_back(const AVFrame *picture)
{
#if defined(__SANITIZE_THREAD__)
    velto_tsan_mark_buffers(picture, __tsan_acquire);
#else
    (void)picture;
#endif
}

#endif
