/*
 * The renderer: the player's output end.
 *
 * Audio leaves the player through two calls on the host's Java render
 * object: mixOpen once when the player opens, mixUpdateAudio once per mixed
 * block. Video pictures are handed from the playback thread to the host's GL
 * thread, which uploads them as textures and draws them with a YUV-to-RGB
 * shader on OpenGL ES 2.0, converting with each picture's own matrix
 * (BT.601, BT.709, ...) and range (limited or full).
 *
 * Two video hand-offs exist; a player uses one of them:
 * - the picture queue: the playback thread queues decoded pictures ahead
 *   (kavo_render_queue_picture, which never waits), and each GL step draws
 *   the latest queued picture whose time has come by the clock it was given
 *   (kavo_render_set_clock), dropping and counting the earlier ones that
 *   were due but never drawn. The picture on screen stays until a newer one
 *   is due.
 * - the single frame (kavo_render_update_video): the caller decides when a
 *   frame is due and hands it over; each step draws the latest one.
 * A picture chosen from the queue is drawn over a single frame handed over
 * in the same step.
 *
 * How the player drives the queue:
 *   open:     kavo_render_set_clock(render, clock)  (borrowed; see clock.h)
 *   each playback pass: for every decoded picture at hand, in order,
 *             kavo_render_take_picture(render, frame, colorspace, range)
 *             until it answers KAVO_E_AGAIN (-2) (full: keep the picture, try next pass);
 *             when full, kavo_render_drop_late_pictures makes room for a
 *             host that draws slowly or not at all
 *   seek:     kavo_render_flush_pictures(render), then kavo_time_sync_master
 *   hosts:    kavo_render_dropped_pictures(render), from any thread
 *   GL thread: kavo_render_jni_init, then kavo_render_jni_step per frame
 *   close:    after the playback thread is joined and the GL steps stopped,
 *             kavo_render_close (before or after the clock is closed; the
 *             clock must not be closed while GL steps run unless
 *             kavo_render_set_clock(render, NULL) was called first)
 *
 * Threads: kavo_render_update_video and kavo_render_queue_picture run on
 * the playback thread, kavo_render_jni_init/step/step_at/resize on the
 * host's GL thread in its current context, kavo_render_set_clock,
 * kavo_render_flush_pictures and the counters on any thread, the rest on
 * the thread that opens and closes the player. The host must stop calling
 * the GL entry points before it closes the player: kavo_render_close must
 * not run while one of them runs, nor any of them after it.
 *
 * Each picture is drawn upright and in its display aspect, as set by
 * kavo_render_set_video_display (the source's turn and sample aspect
 * ratio), fitted inside the surface with black bars unless
 * kavo_render_set_scaling says fill or stretch; kavo_render_set_upright(0)
 * draws it as stored.
 *
 * The player's pictures are not copied on their way to the screen: they
 * move into the queue with their buffers or their FFmpeg references
 * (kavo_render_take_picture), and the GL step loads them from there, rows
 * longer than the width included where the context loads those (OpenGL ES
 * 3, or GL_EXT_unpack_subimage). Only a plane it cannot load as it is
 * (padded rows on other contexts; a chroma plane short of its last row) is
 * packed, by the GL step that draws it; so while no GL thread draws,
 * nothing is copied at all. kavo_render_queue_picture copies, once. A step
 * leaves the host's unpack state (alignment, row length) as it found it.
 *
 * Locks: `lock` guards the single-frame fields below; the picture queue has
 * its own lock, held for bookkeeping only (never across a copy of planes,
 * the release of a picture or an upload). A GL step reads the clock while it holds the queue's lock, so
 * that kavo_render_set_clock(render, NULL) returning means that no step
 * still reads the old clock; the clock takes no lock of the renderer.
 */
#ifndef KAVO_ARENDER_H
#define KAVO_ARENDER_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "core/clock.h"
#include "core/kavo_jni.h"
#include "core/kavo_types.h"
#include "velto/velto/atomic.h"
#include "velto/velto/export.h"
#include "velto/velto/velto.h"

VELTO_BEGIN_DECLS

struct kavo_signal;

typedef struct kavo_render {
    VELTO_ATOMIC(pthread_mutex_t *) lock; /* guards the video hand-off; NULL until GL
                                             init, which publishes it; atomic */
    int width;               /* video size: the texture size */
    int height;
    int channels;
    int sample_rate;
    int audio_format;        /* sample-format code plus one, as the host sees it */
    kavo_jni *jni;           /* borrowed from the player handle */
    unsigned int textures[4]; /* layout 0: Y, U, V in [0..2]; layout 23: Y in [3], UV in [0] */
    unsigned int program;    /* 0 when building the program failed */
    uint8_t *y_plane;        /* latest frame's planes, rows packed to the texture width */
    uint8_t *u_plane;
    uint8_t *v_plane;
    uint8_t *uv_plane;
    int frame_ready;         /* 1: stored and not uploaded yet */
    /* Bookkeeping of the stored frame, under lock. */
    int frame_format;        /* layout of the stored planes */
    int frame_width;         /* texture size the planes were packed for */
    int frame_height;
    size_t y_cap;            /* bytes allocated for each plane */
    size_t u_cap;
    size_t v_cap;
    size_t uv_cap;
    int frames_stored;       /* frames handed over and stored so far, under lock */
    struct kavo_render_pictures *pictures; /* the picture queue, owned; its own lock */
    /* A native host's audio output, used in place of the Java render
     * object when `sink_write` is set; set before the player opens, read
     * by the opening and the playback threads after that. */
    kavo_sink_open_call sink_open;
    kavo_sink_write_call sink_write;
    void *sink_user;
} kavo_render;

/* Pictures the queue holds ahead at most. */
#define KAVO_RENDER_QUEUE_PICTURES 6

/* Process-wide GL state, shared by every render of the process. */
VELTO_API extern int format;       /* layout of the most recently stored single frame */
VELTO_API extern int vertexLoc;
VELTO_API extern int texTCLoc;
VELTO_API extern int yTexLoc;
VELTO_API extern int uTexLoc;
VELTO_API extern int vTexLoc;
VELTO_API extern int uvTexLoc;
VELTO_API extern int texFormatLoc;
VELTO_API extern const char *gVertexShader;
VELTO_API extern const char *gFragmentShader;
VELTO_API extern const float vertexVertices[8];
VELTO_API extern const float textureVertices[8];

/* ---- Audio output ------------------------------------------------------- */

/* A zero-filled render; NULL when out of memory. */
VELTO_API kavo_render *kavo_render_alloc(void);
/* Store their values and return 0 (the render is not tested). */
VELTO_API int kavo_render_set_video_par(kavo_render *render, int width, int height);
VELTO_API int kavo_render_set_audio_par(kavo_render *render, int channels, int sample_rate,
                                        int audio_format);
/* Borrows the store and returns it. */
VELTO_API kavo_jni *kavo_render_set_jni_data(kavo_render *render, kavo_jni *jni);
/* Installs a native audio output in place of the Java render object
 * (kavo_sink_open_call and kavo_sink_write_call, core/kavo_types.h):
 * kavo_render_open and kavo_render_update_audio then call it, with `user`
 * (NULL allowed). `open` may be NULL. Before the render is opened, on the
 * thread that opens it. 0; KAVO_E_ARG (-255) for a NULL render or write. */
VELTO_API int kavo_render_set_sink(kavo_render *render, kavo_sink_open_call open,
                                   kavo_sink_write_call write, void *user);
/* 1 when the render has somewhere to send its audio: a native sink, or a
 * store with a VM and a Java render object; else 0 (also for NULL). */
VELTO_API int kavo_render_has_output(const kavo_render *render);
/* With a native sink: its open, with width, height, sample_rate, channels
 * and audio_format, and its answer (0 without an open). Otherwise: calls
 * mixOpen(width, height, sample_rate, channels, audio_format) on the
 * render object and returns its answer. KAVO_E_ARG (-255) without render, store, VM or
 * render object; the attach code when no environment can be had; KAVO_E_UNSUPPORTED (-65535)
 * when the object has no mixOpen; -1 when mixOpen throws. */
VELTO_API int kavo_render_open(kavo_render *render);
/* Offers `size` bytes of PCM at `pts` seconds to the native sink's write,
 * when there is one, or else to mixUpdateAudio, and returns its answer (0 =
 * taken). KAVO_E_ARG (-255) without render, store, VM, render object or
 * data; the attach code when no environment can be had; KAVO_E_UNSUPPORTED (-65535) when the
 * object has no mixUpdateAudio; -1 (not taken) when the call throws. */
VELTO_API int kavo_render_update_audio(kavo_render *render, int reserved, int size,
                                       const uint8_t *data, double pts);

/* ---- Video -------------------------------------------------------------- */

/*
 * Hands a frame over to the GL thread. `data` holds the planes one after the
 * other, Y first with `y_size` bytes, each plane with `height` rows of its
 * line length (y_size / height for Y; half of it for the U and V of layout
 * 0; the same as Y for the UV pairs of layout 23). Only the latest frame is
 * kept. 0 when stored, or dropped because GL is not initialised yet; KAVO_E_ARG (-255)
 * for a NULL render or data, y_size <= 0 or a render without video size; -1
 * when a plane buffer cannot be allocated (the previous frame stays).
 */
VELTO_API int kavo_render_update_video(kavo_render *render, int reserved, int y_size,
                                       int pix_fmt, const uint8_t *data);

/*
 * Queues a decoded picture to be drawn when its time comes; never waits.
 * `picture` gives pts (seconds; the duration is not needed: a picture stays
 * on screen until a later one is due), format (0 YUV420P, 12 YUVJ420P, 23
 * NV12), width, height and the planes: either `data` holding
 * them one after the other as velto packs them (Y with linesize[0] bytes
 * per row for `height` rows, then for 0 and 12 U and V with linesize[1] and
 * linesize[2] for linesize * height / 2 bytes each, for 23 the UV pairs
 * with linesize[1] for height / 2 rows), or, when `data` is NULL, the
 * memory picture that `avframe` references (its own planes, format and
 * size). The planes are copied once, into buffers of the renderer that are
 * reused; `picture` stays the caller's.
 * Colour: `colorspace` and `color_range` are FFmpeg's AVColorSpace and
 * AVColorRange codes (1 BT.709; 5 or 6 BT.601; 4 FCC; 7 SMPTE 240M; 9 or
 * 10 BT.2020; range 1 limited, 2 full). Where they say unspecified (2 and
 * 0), the tags of `avframe` are taken if it has any; pictures still
 * untagged are BT.601 below 720 lines and BT.709 from 720 on, and limited
 * range unless the format is YUVJ420P.
 * 0 queued (or dropped by a flush that came while it was copied); KAVO_E_AGAIN (-2) the
 * queue is full (nothing taken: offer it again later); KAVO_E_ARG (-255) a NULL render
 * or picture, another format, a size out of range (sides 1 to 16384), rows
 * shorter than the width or planes larger than `size`; -1 out of memory.
 */
VELTO_API int kavo_render_queue_picture(kavo_render *render, const velto_frame *picture,
                                        int colorspace, int color_range);
/* Internal, for the player: kavo_render_queue_picture without a copy. The
 * record's payload moves into the renderer, which lets go of it once the
 * picture is no longer needed: its `data`, or else the memory picture
 * that `avframe` references. On 0 the record is left without it (`data`
 * NULL, `avframe` unreferenced; the other fields stay); on any other
 * answer the record is untouched. The same answers, but never -1. */
int kavo_render_take_picture(kavo_render *render, velto_frame *picture, int colorspace,
                             int color_range);
/* Drops every queued picture (a seek); they do not count as dropped. The
 * picture on screen stays until a newer one is due. 0; KAVO_E_ARG (-255) for NULL. */
VELTO_API int kavo_render_flush_pictures(kavo_render *render);
/* Drops the queued pictures that a step at media time `time` would drop:
 * every one but the latest due. For a player whose host draws slowly or not
 * at all, so that the queue still moves on. They count as dropped once a GL
 * thread has initialised the render (kavo_render_jni_init); before that no
 * host draws, and pictures passed by are not dropped ones. The number
 * dropped; KAVO_E_ARG (-255) for NULL. Any thread. */
VELTO_API int kavo_render_drop_late_pictures(kavo_render *render, double time);
/* The clock whose heard time decides which queued picture is due; borrowed,
 * NULL to let go of it. Without a clock each step takes the next queued
 * picture, in order. 0; KAVO_E_ARG (-255) for a NULL render. */
VELTO_API int kavo_render_set_clock(kavo_render *render, kavo_time_sync *clock);
/* Queued pictures that were due but never drawn, because a later one was
 * due at the same step or they were dropped late (see
 * kavo_render_drop_late_pictures: not before a GL thread initialised the
 * render); since the render was made. Any thread. KAVO_E_ARG (-255) for NULL. */
VELTO_API int kavo_render_dropped_pictures(kavo_render *render);
/* Queued pictures drawn so far (each counts once, however long it stays on
 * screen). Any thread. KAVO_E_ARG (-255) for NULL. */
VELTO_API int kavo_render_drawn_pictures(kavo_render *render);

/* GL thread: builds the program and textures and sets the viewport; a
 * picture already on screen or stored is drawn again on the new surface.
 * 0; KAVO_E_ARG (-255) for a NULL render; -1 when the lock cannot be made. */
VELTO_API int kavo_render_jni_init(kavo_render *render, int width, int height);
/* GL thread: draws. A single frame handed over since the last step is
 * uploaded; then, by the clock's heard time, the latest queued picture whose
 * pts has come (pts <= heard time; a pts that is not finite at once) is
 * uploaded and drawn, the earlier due ones dropped and counted. The heard
 * time is the clock's at the middle of the interval until the next step
 * (half the usual interval between steps ahead, measured over the steps),
 * so that a picture is on screen around the moment its sound is heard. 0;
 * KAVO_E_ARG (-255) before init. */
VELTO_API int kavo_render_jni_step(kavo_render *render);
/* GL thread: the step for hosts that draw on demand, or skip what did not
 * change. The same choice of picture as kavo_render_jni_step; it answers 1
 * when it drew a new picture (or the one on screen into a new surface), 0
 * when nothing new was due: then, with `redraw` set, it drew the picture on
 * screen again (a host whose surface loses its content at each swap, such
 * as GLSurfaceView), and without it left the surface untouched, unless the
 * surface is new or resized since the last step (a host whose surface keeps
 * its pixels swaps only after 1, or whenever it asked to draw). KAVO_E_ARG
 * (-255) before init. */
VELTO_API int kavo_render_jni_draw(kavo_render *render, int redraw);
/* Asks a host that draws on demand to draw: `call(user)` runs on a thread
 * of the renderer's own once a new picture is due (by the rule of a step)
 * and not again until the host has stepped (kavo_render_jni_step or
 * _draw); the host then requests a render of its GL view (GLSurfaceView's
 * requestRender) and steps on its GL thread. Paused, nothing becomes due,
 * and the thread costs nothing. NULL stops it. The callback must return
 * quickly, must not close the player and must not call this function.
 * Any thread but the callback's; returns once an old callback in progress
 * has returned. 0; KAVO_E_ARG (-255) for a NULL render; KAVO_E_STATE
 * (-4095) from within the callback; -1 when no thread can be made. */
VELTO_API int kavo_render_set_frame_call(kavo_render *render, kavo_frame_call call, void *user);
/* The source's picture as it is meant to be shown: its size in pixels, the
 * clockwise turn that makes it upright (a multiple of 90 degrees) and its
 * sample aspect ratio (non-positive parts: 1:1). The GL steps draw each
 * picture turned upright, its width stretched by that ratio. 0; KAVO_E_ARG
 * (-255) for a NULL render or a turn that is not a quarter. Any thread. */
VELTO_API int kavo_render_set_video_display(kavo_render *render, int width, int height,
                                            int rotation, int sar_num, int sar_den);
/* The turn given (0, 90, 180 or 270) and the upright display size: the
 * width stretched by the sample aspect ratio, then turned. 0; KAVO_E_ARG
 * (-255); KAVO_E_NO_ENTRY (-3) before a size was given. Any thread. */
VELTO_API int kavo_render_get_video_display(kavo_render *render, int *rotation, int *width,
                                            int *height);
/* How pictures fill the surface: KAVO_VIDEO_FIT (default: inside it, the
 * bars black), KAVO_VIDEO_FILL (all of it, cropped) or KAVO_VIDEO_STRETCH
 * (all of it, out of shape). 0; KAVO_E_ARG (-255) for another value. */
VELTO_API int kavo_render_set_scaling(kavo_render *render, int scaling);
/* 1 (the default): pictures are turned upright; 0: drawn as stored. 0;
 * KAVO_E_ARG (-255) for a NULL render. Any thread; the next step draws
 * the new way, and a host drawing on demand is asked to. */
VELTO_API int kavo_render_set_upright(kavo_render *render, int upright);
/* Internal, for the player core: the clock was paused, resumed or given
 * another latency, so a picture may become due at another moment. 0;
 * KAVO_E_ARG (-255) for a NULL render. Any thread. */
int kavo_render_clock_changed(kavo_render *render);
/* GL thread: the same step for the media time `time` (seconds) instead of
 * the clock's, exactly; NaN takes the next queued picture. 0; KAVO_E_ARG (-255) before
 * init. */
VELTO_API int kavo_render_jni_step_at(kavo_render *render, double time);
/* GL thread: sets the viewport. 0; KAVO_E_ARG (-255) for a NULL render. */
VELTO_API int kavo_render_jni_resize(kavo_render *render, int width, int height);
/* Frees the render. GL objects are deleted only when the closing thread has
 * a GL context current; otherwise they are left to the host's context. */
VELTO_API void kavo_render_close(kavo_render *render);

/* A compiled shader of `type` (a GL enum), or 0. */
VELTO_API unsigned int loadShader(unsigned int type, const char *source);
/* A linked program of the two sources, or 0. */
VELTO_API unsigned int createProgram(const char *vertex_source, const char *fragment_source);
/* Logs every pending GL error after `op` (internal, not exported). */
void checkGlError(const char *op);
/* The pts of the queued picture now on screen, NaN when none; any thread. */
VELTO_API double kavo_render_shown_pts(kavo_render *render);
/* Internal, for the player core: a signal (not owned; NULL detaches) that
 * each GL step notifies after it has taken pictures out of the queue, drawn
 * or dropped, so that a playback waiting for room goes on. Any thread;
 * 0, or KAVO_E_ARG (-255) for a NULL render. */
int kavo_render_set_progress(kavo_render *render, struct kavo_signal *signal);

VELTO_END_DECLS

#endif
