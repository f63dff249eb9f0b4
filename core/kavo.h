/*
 * The player API and the Java entry points of libkavo.so.
 *
 * A host drives one player through a kavo_handle: kavo_alloc, the setters,
 * kavo_open (playback) or kavo_save_file (save), the controls, kavo_close.
 *
 * Threads: calls on one handle come from one control thread at a time,
 * with these exceptions. kavo_render_init, kavo_render_step and
 * kavo_render_resize are made on the host's GL thread. The readers
 * kavo_get_status, kavo_get_duration, kavo_get_position,
 * kavo_get_save_progress, kavo_get_picture_time and
 * kavo_get_dropped_pictures, and the setters
 * kavo_set_volume, kavo_set_source_gain, kavo_set_source_fade,
 * kavo_set_output_latency and kavo_set_seek_exact may be called from any
 * thread at any time, also while another call runs. kavo_close may run
 * while kavo_open or kavo_save_file runs on another thread. No call may
 * run after kavo_close has begun, except those two in progress.
 *
 * The Java face: JNI_OnLoad records the VM in KAVO_JVM, and the native
 * methods of com.brumek.kavo.Core, Render and VideoRender convert their
 * arguments and call the API. jni_mix_data_bridge is the mix-source
 * callback that pulls PCM from the Java core object's mixDataCall.
 */
#ifndef KAVO_KAVO_H
#define KAVO_KAVO_H

#include <jni.h>
#include <stdint.h>

#include "core/core.h"
#include "core/kavo_jni.h"
#include "core/mixer.h"
#include "velto/velto/atomic.h"
#include "velto/velto/export.h"
#include "velto/velto/log.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

/* ---- Player API --------------------------------------------------------- */

/* One player. The handle owns the core and the store; kavo_close releases
 * them. mix_call is the callback last installed, kept for reference: the
 * core's copy is the one that is called. */
typedef struct kavo_handle {
    kavo_core *core;
    kavo_mix_call mix_call;
    kavo_jni *jni;
} kavo_handle;

/* A new handle with its core and its store; NULL when any of the three
 * cannot be made (nothing is left allocated). */
VELTO_API kavo_handle *kavo_alloc(void);
/* Every function below answers KAVO_E_ARG (-255) for a NULL handle (or a
 * handle without core where the core is needed) before touching anything;
 * other results come unchanged from the core, the mixer, the decoder stage
 * or the store. */
VELTO_API int kavo_set_url(kavo_handle *h, const char *url);
VELTO_API int kavo_add_mix_source(kavo_handle *h, const char *name, double start,
                                  double length);
/* Installs the mix-source callback in the handle and the core; KAVO_E_ARG
 * (-255) for a NULL call, which keeps the previous one. */
VELTO_API int kavo_set_call(kavo_handle *h, kavo_mix_call call);
/* The playback's output level, 0 to 1 (and above, up to the limiter), from
 * the handle's creation on; taken up within one block, ramped. Applies to
 * playback, never to a save. 0; KAVO_E_ARG (-255) for a negative or
 * non-finite volume. */
VELTO_API int kavo_set_volume(kavo_handle *h, double volume);
/* Playback: sets the player up and starts it (the host's mixOpen runs on
 * this thread). Save: sets up the source and the output and starts the save
 * thread. Both may block while the source (and the output) opens, within
 * the open bound (kavo_set_open_timeout); kavo_close on another thread
 * makes them return a failure at once and waits for them. How a run ends
 * is told once (see kavo_set_core_call_func). */
VELTO_API int kavo_open(kavo_handle *h);
VELTO_API int kavo_save_file(kavo_handle *h, const char *path);
/* Descriptors, as Android hands them to an app (a content Uri's
 * ParcelFileDescriptor, an AssetFileDescriptor's offset and length).
 *
 * kavo_set_source_fd: the source is the bytes of `fd` from `offset` for
 * `length` (-1: to the end), in place of a URL. The descriptor is dup()ed
 * at once: the host may close its own as soon as the call returns. A file
 * is read with pread, so the descriptor's offset never moves, and seeks; a
 * pipe or socket is read in order, once, and does not seek. 0; KAVO_E_ARG
 * (-255) for a negative fd or offset, or a length below -1;
 * AVERROR(EBADF) (-9) for a closed descriptor. kavo_set_url replaces it.
 *
 * kavo_save_fd: kavo_save_file to descriptor `fd`, open for writing (for
 * MP4's faststart, for reading too), in container `format` (FFmpeg's short
 * name: "mp4", "matroska", "mpegts", ...; NULL: MP4 when the descriptor is
 * a file, Matroska when it is a pipe). A file is emptied and written from
 * its start; a pipe is written in order, and MP4 on a pipe is fragmented.
 * The descriptor is dup()ed during the call: the host may close its own
 * when it returns. A save that fails empties a file; results as for
 * kavo_save_file, and KAVO_E_ARG (-255) for a negative fd or a format name
 * that is empty or holds '?', '&' or '='. */
VELTO_API int kavo_set_source_fd(kavo_handle *h, int fd, int64_t offset, int64_t length);
VELTO_API int kavo_save_fd(kavo_handle *h, int fd, const char *format);
/* The source's name as the engine knows it: the URL, or "fd:N?..." for a
 * descriptor; the media's own audio is the mix source of that name
 * (kavo_set_source_gain). Its length; KAVO_E_NO_ENTRY (-3) with an empty
 * text when no source is set; KAVO_E_ARG (-255) for a NULL handle or
 * text, or a size that does not hold the name. */
VELTO_API int kavo_get_source_name(kavo_handle *h, char *text, int size);
VELTO_API int kavo_play(kavo_handle *h);
VELTO_API int kavo_pause(kavo_handle *h);
/* Not implemented: always KAVO_E_ARG (-255), not KAVO_E_UNSUPPORTED. */
VELTO_API int kavo_stop(kavo_handle *h);
/* Closes the core, frees the store and the handle; NULL is ignored. It may
 * run while kavo_open or kavo_save_file runs on another thread (they then
 * fail within a moment and the close waits for them); no other call on the
 * handle may run during or after it. Returns within a second, also when a
 * save's output write is blocked. */
VELTO_API void kavo_close(kavo_handle *h);
VELTO_API int kavo_seek(kavo_handle *h, double position);
/* The core's status (KAVO_CORE_*), or KAVO_E_ARG (-255). */
VELTO_API int kavo_get_status(kavo_handle *h);
/* 0 with the media duration in *out once an open or a save has set up its
 * source; KAVO_E_ARG (-255) otherwise, *out untouched. */
VELTO_API int kavo_get_duration(kavo_handle *h, double *out);
/* 0 with the media time being played, in seconds (never past the
 * duration; 0.0 before playback); KAVO_E_ARG (-255) for a NULL handle or
 * out. */
VELTO_API int kavo_get_position(kavo_handle *h, double *out);
/* 0 with the media seconds a save has written so far (the duration gives
 * the fraction); KAVO_E_ARG (-255) for a NULL handle or out. */
VELTO_API int kavo_get_save_progress(kavo_handle *h, double *out);
/* Before open or save: how long the source or the output may send or take
 * no byte before the run fails (io), and how long an open may take in all
 * (open), in milliseconds; 0 = no bound; 10000 and 15000 by default. 0, or
 * KAVO_E_ARG (-255) for a NULL handle or a negative value. */
VELTO_API int kavo_set_io_timeout(kavo_handle *h, int ms);
VELTO_API int kavo_set_open_timeout(kavo_handle *h, int ms);
/* Before open or save: the sample rate and channel count of the PCM the
 * player hands out and mixes (signed 16-bit; 44100 Hz stereo by default;
 * invalid values fall back to the defaults at open). 0; KAVO_E_ARG (-255)
 * for a NULL handle; KAVO_E_STATE (-4095) once a worker runs. */
VELTO_API int kavo_set_audio_format(kavo_handle *h, int sample_rate, int channels);
/* A mix source's gain (1.0 unchanged) and its fade-in and fade-out at the
 * start and the end of its window (seconds; a source without a length has
 * no fade-out), for every source bearing `name`; the media's own audio is
 * the source named by its URL. Any time, also while playing (taken up at
 * the next block, ramped); the same in playback and in a save. 0;
 * KAVO_E_UNSUPPORTED (-65535) when no source bears the name; KAVO_E_ARG
 * (-255) for a NULL handle or name or a value that is negative or not
 * finite. */
VELTO_API int kavo_set_source_gain(kavo_handle *h, const char *name, double gain);
VELTO_API int kavo_set_source_fade(kavo_handle *h, const char *name, double fade_in_s,
                                   double fade_out_s);
/* How far the audio the host is playing lags behind what it has written,
 * in seconds, as the host reads it from its output (on Android from
 * AudioTrack.getTimestamp, or the head position plus its latency); any
 * time, from any thread. Pictures are shown when the audio of their time
 * is heard; without it, when it is handed out. 0, or KAVO_E_ARG (-255). */
VELTO_API int kavo_set_output_latency(kavo_handle *h, double seconds);
/* 0 with the time, in seconds, of the picture the GL thread shows now;
 * KAVO_E_NO_ENTRY (-3) while none is shown; KAVO_E_ARG (-255) for a NULL
 * handle or out. */
VELTO_API int kavo_get_picture_time(kavo_handle *h, double *out);
/* Why the source failed, after a failed open or a run that ended with
 * "playback failed" or "save failed": the code, with the reason in `text`
 * (`size` bytes), e.g. "Invalid data found when processing input"; 0 with
 * an empty text when nothing failed; KAVO_E_ARG (-255) for a NULL handle. */
VELTO_API int kavo_get_failure(kavo_handle *h, char *text, int size);
/* Pictures of the playback dropped because they came too late; none count
 * while no GL thread has called kavo_render_init (nothing draws them).
 * -255. */
VELTO_API int kavo_get_dropped_pictures(kavo_handle *h);
/* 1 (the default): a seek to t shows the picture whose span holds t and
 * starts the audio at t; 0: it lands on the key picture before t, faster.
 * Any time. 0, or KAVO_E_ARG (-255). */
VELTO_API int kavo_set_seek_exact(kavo_handle *h, int exact);
/* The engine's log threshold, process-wide: VELTO_LOG_ERROR (0) errors,
 * VELTO_LOG_WARNING (1) warnings too, VELTO_LOG_DEBUG (2) debug lines too. Lines go to standard error (the platform log on
 * Android). */
VELTO_API void kavo_set_log_level(int level);
VELTO_API int kavo_select_audio_source(kavo_handle *h, const char *name);
VELTO_API int kavo_set_vm(kavo_handle *h, JavaVM *vm);
VELTO_API int kavo_set_core_obj(kavo_handle *h, jobject obj);
VELTO_API int kavo_set_render_obj(kavo_handle *h, jobject obj);
VELTO_API int kavo_set_surface_obj(kavo_handle *h, jobject obj);
/* Installs a native host's notification callback, a kavo_core_event_call
 * (core/core.h): it receives every notification that a Java core object
 * gets, as an event code with the same text: "end of media", "playback
 * failed: CODE REASON", "save finished", "save failed: CODE REASON", "save
 * cancelled", and "close" (KAVO_EVENT_CLOSE, nativeClose's twin, in every
 * close once the open or save in progress on another thread has returned,
 * and after each end of a save). It runs on the worker, the closing thread
 * or the thread of the open or save call, must return quickly and must not
 * close the handle. 0; KAVO_E_ARG (-255) when any argument is missing; KAVO_E_STATE
 * (-4095) during a close. */
VELTO_API int kavo_set_core_call_func(kavo_handle *h, void *callback, void *user);
/* Placeholder: nothing is stored. KAVO_E_ARG (-255) when any argument is
 * missing; otherwise the store's answer (0 when it holds a VM). */
VELTO_API int kavo_set_render_call_func(kavo_handle *h, void *callback, void *user);
/* GL thread only: forwarded to the video renderer. init and step answer 0
 * (KAVO_E_ARG (-255) for a NULL handle); resize ignores a NULL handle. */
VELTO_API int kavo_render_init(kavo_handle *h, int width, int height);
VELTO_API int kavo_render_step(kavo_handle *h);
VELTO_API void kavo_render_resize(kavo_handle *h, int width, int height);
/* Not implemented: always KAVO_E_UNSUPPORTED (-65535). */
VELTO_API int core_call(void *a, void *b, void *c, void *d);

/* ---- Java entry points -------------------------------------------------- */

/* The Java VM recorded by JNI_OnLoad; NULL before. Atomic: written by
 * JNI_OnLoad, read by native calls on any thread. */
VELTO_API extern VELTO_ATOMIC(JavaVM *) KAVO_JVM;

VELTO_API jint JNI_OnLoad(JavaVM *vm, void *reserved);

/*
 * The kavo_mix_call installed by Core.setMixCall; `user` is the handle's
 * JNI store. Calls the Java core object's mixDataCall(String, byte[], int)
 * and copies what it wrote into `buffer`. Returns the bytes written, at most
 * `len`; 0 ends the source: for a negative count, a missing method, a Java
 * exception (cleared) or no JNI environment.
 */
VELTO_API int32_t jni_mix_data_bridge(void *user, const char *name, uint8_t *buffer,
                                      int32_t len);

VELTO_API jlong Java_com_brumek_kavo_Core_createMix(JNIEnv *env, jobject self);
VELTO_API void Java_com_brumek_kavo_Core_closeMix(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_setPlayUrl(JNIEnv *env, jobject self, jlong h,
                                                    jstring url);
VELTO_API jint Java_com_brumek_kavo_Core_setJNI(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_setSurface(JNIEnv *env, jobject self, jlong h,
                                                    jobject surface);
VELTO_API jint Java_com_brumek_kavo_Core_setMixCall(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_addMixSource(JNIEnv *env, jobject self, jlong h,
                                                      jstring name, jdouble start,
                                                      jdouble length);
VELTO_API jint Java_com_brumek_kavo_Core_selectAudio(JNIEnv *env, jobject self, jlong h,
                                                     jstring name);
VELTO_API jint Java_com_brumek_kavo_Core_open(JNIEnv *env, jobject self, jlong h);
VELTO_API void Java_com_brumek_kavo_Core_save(JNIEnv *env, jobject self, jlong h,
                                              jstring path);
VELTO_API jint Java_com_brumek_kavo_Core_pause(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_resume(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_seek(JNIEnv *env, jobject self, jlong h,
                                              jdouble seconds);
VELTO_API jint Java_com_brumek_kavo_Core_getStatus(JNIEnv *env, jobject self, jlong h);
VELTO_API jdouble Java_com_brumek_kavo_Core_getMediaDuration(JNIEnv *env, jobject self,
                                                             jlong h);
VELTO_API jdouble Java_com_brumek_kavo_Core_getPosition(JNIEnv *env, jobject self, jlong h);
VELTO_API jdouble Java_com_brumek_kavo_Core_getSaveProgress(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_setVolume(JNIEnv *env, jobject self, jlong h,
                                                   jdouble volume);
VELTO_API jint Java_com_brumek_kavo_Core_setIoTimeout(JNIEnv *env, jobject self, jlong h,
                                                      jint ms);
VELTO_API jint Java_com_brumek_kavo_Core_setOpenTimeout(JNIEnv *env, jobject self, jlong h,
                                                        jint ms);
VELTO_API jint Java_com_brumek_kavo_Core_setAudioFormat(JNIEnv *env, jobject self, jlong h,
                                                        jint sample_rate, jint channels);
VELTO_API void Java_com_brumek_kavo_Core_setLogLevel(JNIEnv *env, jclass cls, jint level);
VELTO_API jint Java_com_brumek_kavo_Core_setSourceGain(JNIEnv *env, jobject self, jlong h,
                                                       jstring name, jdouble gain);
VELTO_API jint Java_com_brumek_kavo_Core_setSourceFade(JNIEnv *env, jobject self, jlong h,
                                                       jstring name, jdouble fade_in,
                                                       jdouble fade_out);
VELTO_API jint Java_com_brumek_kavo_Core_setSeekExact(JNIEnv *env, jobject self, jlong h,
                                                      jboolean exact);
VELTO_API jint Java_com_brumek_kavo_Core_getDroppedPictures(JNIEnv *env, jobject self, jlong h);
VELTO_API jdouble Java_com_brumek_kavo_Core_getPictureTime(JNIEnv *env, jobject self, jlong h);
VELTO_API jstring Java_com_brumek_kavo_Core_getFailure(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_descriptorOf(JNIEnv *env, jclass cls, jobject fd);
VELTO_API jint Java_com_brumek_kavo_Core_setPlayFd(JNIEnv *env, jobject self, jlong h, jint fd,
                                                   jlong offset, jlong length);
VELTO_API jint Java_com_brumek_kavo_Core_saveFd(JNIEnv *env, jobject self, jlong h, jint fd,
                                                jstring format);
VELTO_API jstring Java_com_brumek_kavo_Core_getSourceName(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_dupDescriptor(JNIEnv *env, jclass cls, jint fd);
VELTO_API jint Java_com_brumek_kavo_Core_closeDescriptor(JNIEnv *env, jclass cls, jint fd);
VELTO_API jint Java_com_brumek_kavo_Render_setOutputLatency(JNIEnv *env, jobject self, jlong h,
                                                            jdouble seconds);
VELTO_API jint Java_com_brumek_kavo_Render_setRenderHandler(JNIEnv *env, jobject self,
                                                            jlong h);
VELTO_API jint Java_com_brumek_kavo_VideoRender_init(JNIEnv *env, jobject self, jlong h,
                                                     jint width, jint height);
VELTO_API jint Java_com_brumek_kavo_VideoRender_step(JNIEnv *env, jobject self, jlong h);
VELTO_API void Java_com_brumek_kavo_VideoRender_nativeChangeSize(JNIEnv *env, jobject self,
                                                                 jlong h, jint width,
                                                                 jint height);

VELTO_END_DECLS

#endif
