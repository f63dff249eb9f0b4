/*
 * Frame requests: for a host that draws on demand (Android's GLSurfaceView
 * in its when-dirty mode), a thread that calls the host's frame callback
 * once a new picture is due, and not again until the host has drawn. What
 * is due is the owner's to say (the renderer's queue and clock); the owner
 * tells it of every change that may make a picture due sooner.
 *
 * While nothing can become due (a paused player, no picture waiting) the
 * thread waits without a deadline: it costs nothing.
 *
 * Threads: every call may come from any thread but the requests' own,
 * except kavo_frame_requests_changed and kavo_frame_requests_drawn, which
 * may come from it too (the host's callback may draw at once). The
 * callback runs on the requests' thread with no lock held.
 * Internal to the renderer; C++.
 */
#ifndef KAVO_FRAME_REQUESTS_H
#define KAVO_FRAME_REQUESTS_H

#include <stdint.h>

#include "core/kavo_types.h"

#ifdef __cplusplus

struct kavo_frame_requests;

/* Whether a step now would draw a new picture; when not, *wait_us is how
 * long until one may be due (-1: not before a change is told). Called on
 * the requests' thread with no lock of theirs held. */
using kavo_frame_due = bool (*)(void *owner, int64_t *wait_us);

/* New requests asking `due` of `owner`, without a callback (no thread);
 * NULL when out of memory. */
kavo_frame_requests *kavo_frame_requests_alloc(kavo_frame_due due, void *owner);
/* Stops the thread (waiting for a callback in progress) and frees them;
 * NULL is ignored. */
void kavo_frame_requests_free(kavo_frame_requests *r);
/* Installs the host's callback and starts the thread, or, with NULL, stops
 * it; a callback that replaces another starts afresh. Returns once the old
 * thread has ended. 0; KAVO_E_STATE (-4095) when called from within the
 * callback (the thread cannot wait for itself); -1 when no thread can be
 * made (no callback is installed then). */
int kavo_frame_requests_set_call(kavo_frame_requests *r, kavo_frame_call call, void *user);
/* Something that may make a picture due has changed: looked at again. */
void kavo_frame_requests_changed(kavo_frame_requests *r);
/* The host has drawn: the request out is answered; the next comes when the
 * next picture is due. */
void kavo_frame_requests_drawn(kavo_frame_requests *r);

#endif /* __cplusplus */

#endif
