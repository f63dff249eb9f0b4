/*
 * The player API and the Java entry points of libkavo.so.
 *
 * The calls of the player API, with their units, threads and results, are
 * declared in core/kavo_c.h, which C hosts include alone. This header adds
 * what needs the engine's records or <jni.h>: the handle's record, the
 * setters of the JNI reference store, and the Java face.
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
#include "core/kavo_c.h"
#include "core/kavo_jni.h"
#include "core/mixer.h"
#include "velto/velto/atomic.h"
#include "velto/velto/export.h"
#include "velto/velto/log.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

/* ---- Player API --------------------------------------------------------- */

/* One player (kavo_handle in core/kavo_c.h). The handle owns the core and
 * the store; kavo_close releases them. mix_call is the callback last
 * installed, kept for reference: the core's copy is the one that is
 * called. */
struct kavo_handle {
    kavo_core *core;
    kavo_mix_call mix_call;
    kavo_jni *jni;
};

/* The JNI reference store's setters (core/kavo_jni.h): KAVO_E_ARG (-255)
 * for a NULL handle or argument, otherwise the store's answer. */
VELTO_API int kavo_set_vm(kavo_handle *h, JavaVM *vm);
VELTO_API int kavo_set_core_obj(kavo_handle *h, jobject obj);
VELTO_API int kavo_set_render_obj(kavo_handle *h, jobject obj);
VELTO_API int kavo_set_surface_obj(kavo_handle *h, jobject obj);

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
/* The kavo_mix_read_call of Java mix sources: `user` is the handle's JNI
 * store; calls the core object's mixReadAt(String, long, byte[], int). */
VELTO_API int32_t jni_mix_read_bridge(void *user, const char *name, int64_t position,
                                      uint8_t *buffer, int32_t len);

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
VELTO_API jint Java_com_brumek_kavo_Core_addMixSourceAt(JNIEnv *env, jobject self, jlong h,
                                                        jstring name, jdouble start,
                                                        jdouble length, jdouble in_point,
                                                        jboolean loop, jdouble loop_length,
                                                        jint sample_rate, jint channels,
                                                        jint sample_fmt);
VELTO_API jstring Java_com_brumek_kavo_Core_addMixFile(JNIEnv *env, jobject self, jlong h,
                                                      jstring name, jstring url, jdouble start,
                                                      jdouble length, jdouble in_point,
                                                      jboolean loop, jdouble loop_length);
VELTO_API jint Java_com_brumek_kavo_Core_setSourceFadeCurve(JNIEnv *env, jobject self, jlong h,
                                                           jstring name, jint curve);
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
VELTO_API jint Java_com_brumek_kavo_Core_setLimiter(JNIEnv *env, jobject self, jlong h, jint mode,
                                                    jdouble ceiling_db);
VELTO_API jint Java_com_brumek_kavo_Core_setDuckRole(JNIEnv *env, jobject self, jlong h,
                                                     jstring name, jint role);
VELTO_API jint Java_com_brumek_kavo_Core_setDucking(JNIEnv *env, jobject self, jlong h,
                                                    jdouble threshold_db, jdouble depth_db,
                                                    jdouble attack_ms, jdouble release_ms,
                                                    jdouble lookahead_ms);
VELTO_API jdouble Java_com_brumek_kavo_Core_getDuckGain(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_setIoTimeout(JNIEnv *env, jobject self, jlong h,
                                                      jint ms);
VELTO_API jint Java_com_brumek_kavo_Core_setOpenTimeout(JNIEnv *env, jobject self, jlong h,
                                                        jint ms);
VELTO_API jint Java_com_brumek_kavo_Core_setFaststart(JNIEnv *env, jobject self, jlong h,
                                                      jboolean on);
VELTO_API jint Java_com_brumek_kavo_Core_setAudioFormat(JNIEnv *env, jobject self, jlong h,
                                                        jint sample_rate, jint channels);
VELTO_API void Java_com_brumek_kavo_Core_setLogLevel(JNIEnv *env, jclass cls, jint level);
VELTO_API jint Java_com_brumek_kavo_Core_setSourceGain(JNIEnv *env, jobject self, jlong h,
                                                       jstring name, jdouble gain);
VELTO_API jint Java_com_brumek_kavo_Core_getMeter(JNIEnv *env, jobject self, jlong h,
                                                  jstring name, jdoubleArray out);
VELTO_API jint Java_com_brumek_kavo_Core_setSourceKey(JNIEnv *env, jobject self, jlong h,
                                                      jstring name, jdouble semitones);
VELTO_API jint Java_com_brumek_kavo_Core_setSourceFade(JNIEnv *env, jobject self, jlong h,
                                                       jstring name, jdouble fade_in,
                                                       jdouble fade_out);
VELTO_API jint Java_com_brumek_kavo_Core_setSeekExact(JNIEnv *env, jobject self, jlong h,
                                                      jboolean exact);
VELTO_API jint Java_com_brumek_kavo_Core_getDroppedPictures(JNIEnv *env, jobject self, jlong h);
VELTO_API jlong Java_com_brumek_kavo_Core_getDamagedFrames(JNIEnv *env, jobject self, jlong h);
VELTO_API jlong Java_com_brumek_kavo_Core_getLateMixSamples(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_setPictureLimit(JNIEnv *env, jobject self, jlong h,
                                                         jint max_width, jint max_height);
VELTO_API jint Java_com_brumek_kavo_Core_setPictureMemory(JNIEnv *env, jobject self, jlong h,
                                                          jlong bytes);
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
VELTO_API jstring Java_com_brumek_kavo_KavoError_nativeText(JNIEnv *env, jclass cls, jint code);
VELTO_API jint Java_com_brumek_kavo_Core_listAudioTracks(JNIEnv *env, jobject self, jlong h,
                                                         jobject list);
VELTO_API jint Java_com_brumek_kavo_Core_selectAudioTrack(JNIEnv *env, jobject self, jlong h,
                                                          jint index);
VELTO_API jint Java_com_brumek_kavo_Core_setAccess(JNIEnv *env, jobject self, jlong h, jint which,
                                                   jstring list);
VELTO_API jint Java_com_brumek_kavo_Render_setOutputLatency(JNIEnv *env, jobject self, jlong h,
                                                            jdouble seconds);
VELTO_API jint Java_com_brumek_kavo_Render_setRenderHandler(JNIEnv *env, jobject self,
                                                            jlong h);
VELTO_API jint Java_com_brumek_kavo_VideoRender_init(JNIEnv *env, jobject self, jlong h,
                                                     jint width, jint height);
VELTO_API jint Java_com_brumek_kavo_VideoRender_step(JNIEnv *env, jobject self, jlong h);
VELTO_API jint Java_com_brumek_kavo_VideoRender_draw(JNIEnv *env, jobject self, jlong h,
                                                     jboolean redraw);
VELTO_API jint Java_com_brumek_kavo_Render_setFrameCallback(JNIEnv *env, jobject self, jlong h,
                                                            jboolean on);
VELTO_API jintArray Java_com_brumek_kavo_Core_getVideoDisplay(JNIEnv *env, jobject self,
                                                              jlong h);
VELTO_API jint Java_com_brumek_kavo_Core_setVideoScaling(JNIEnv *env, jobject self, jlong h,
                                                         jint scaling);
VELTO_API jint Java_com_brumek_kavo_Core_setVideoUpright(JNIEnv *env, jobject self, jlong h,
                                                         jboolean upright);
VELTO_API void Java_com_brumek_kavo_VideoRender_nativeChangeSize(JNIEnv *env, jobject self,
                                                                 jlong h, jint width,
                                                                 jint height);
VELTO_API jint Java_com_brumek_kavo_Core_setSourceLoudness(JNIEnv *env, jobject self, jlong h,
                                                           jstring name, jdouble lufs);
VELTO_API jint Java_com_brumek_kavo_Core_setMixLoudness(JNIEnv *env, jobject self, jlong h,
                                                        jdouble lufs);
VELTO_API jint Java_com_brumek_kavo_KavoLoudness_nativeScan(JNIEnv *env, jclass cls, jstring url,
                                                            jobject progress, jdoubleArray out);
VELTO_API jint Java_com_brumek_kavo_KavoLoudness_nativeWaveform(JNIEnv *env, jclass cls,
                                                                jstring url, jint bin_ms,
                                                                jobject progress,
                                                                jobjectArray out);

VELTO_END_DECLS

#endif
