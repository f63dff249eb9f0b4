/*
 * The renderer: the player's output end.
 *
 * Audio leaves the player through two calls on the host's Java render
 * object: mixOpen once when the player opens, mixUpdateAudio once per mixed
 * block. Video frames are handed from the playback thread to the host's GL
 * thread, which uploads them as textures and draws them with a YUV-to-RGB
 * shader on OpenGL ES 2.0.
 *
 * Threads: kavo_render_update_video runs on the playback thread,
 * kavo_render_jni_init/step/resize on the host's GL thread in its current
 * context, the rest on the thread that opens and closes the player. The host
 * must stop calling the GL entry points before it closes the player:
 * kavo_render_close must not run while one of them runs, nor any of them
 * after it.
 */
#ifndef KAVO_ARENDER_H
#define KAVO_ARENDER_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "core/kavo_jni.h"
#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

typedef struct kavo_render {
    pthread_mutex_t *lock;   /* guards the video hand-off; NULL until GL init */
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
} kavo_render;

/* Process-wide GL state, shared by every render of the process. */
VELTO_API extern int format;       /* layout of the most recently stored frame */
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
/* Calls mixOpen(width, height, sample_rate, channels, audio_format) on the
 * render object and returns its answer. -255 without render, store, VM or
 * render object; the attach code when no environment can be had; -65535
 * when the object has no mixOpen; -1 when mixOpen throws. */
VELTO_API int kavo_render_open(kavo_render *render);
/* Offers `size` bytes of PCM at `pts` seconds to mixUpdateAudio and returns
 * its answer (0 = taken). -255 without render, store, VM, render object or
 * data; the attach code when no environment can be had; -65535 when the
 * object has no mixUpdateAudio; -1 (not taken) when the call throws. */
VELTO_API int kavo_render_update_audio(kavo_render *render, int reserved, int size,
                                       const uint8_t *data, double pts);

/* ---- Video -------------------------------------------------------------- */

/*
 * Hands a frame over to the GL thread. `data` holds the planes one after the
 * other, Y first with `y_size` bytes, each plane with `height` rows of its
 * line length (y_size / height for Y; half of it for the U and V of layout
 * 0; the same as Y for the UV pairs of layout 23). Only the latest frame is
 * kept. 0 when stored, or dropped because GL is not initialised yet; -255
 * for a NULL render or data, y_size <= 0 or a render without video size; -1
 * when a plane buffer cannot be allocated (the previous frame stays).
 */
VELTO_API int kavo_render_update_video(kavo_render *render, int reserved, int y_size,
                                       int pix_fmt, const uint8_t *data);
/* GL thread: builds the program and textures and sets the viewport; a frame
 * already stored is drawn again on the new surface. 0; -255 for a NULL
 * render; -1 when the lock cannot be made. */
VELTO_API int kavo_render_jni_init(kavo_render *render, int width, int height);
/* GL thread: uploads a new frame and draws. 0; -255 before init. */
VELTO_API int kavo_render_jni_step(kavo_render *render);
/* GL thread: sets the viewport. 0; -255 for a NULL render. */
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

VELTO_END_DECLS

#endif
