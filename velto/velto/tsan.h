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

/* Before a thread that has read a picture drops its reference. */
static inline void velto_tsan_let_go(const AVFrame *picture)
{
#if defined(__SANITIZE_THREAD__)
    for (int i = 0; picture && i < AV_NUM_DATA_POINTERS; i++) {
        if (picture->buf[i])
            __tsan_release(picture->buf[i]->data);
    }
#else
    (void)picture;
#endif
}

/* Before a thread drops a reference that may free the picture. */
static inline void velto_tsan_take_back(const AVFrame *picture)
{
#if defined(__SANITIZE_THREAD__)
    for (int i = 0; picture && i < AV_NUM_DATA_POINTERS; i++) {
        if (picture->buf[i])
            __tsan_acquire(picture->buf[i]->data);
    }
#else
    (void)picture;
#endif
}

#endif
