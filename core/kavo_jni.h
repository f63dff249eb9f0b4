/*
 * The JNI reference store: the record through which native threads of the
 * player reach the Java objects of the host, and the helpers of the modules
 * that call into Java.
 */
#ifndef KAVO_KAVO_JNI_H
#define KAVO_KAVO_JNI_H

#include <jni.h>

#include "velto/velto/export.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

/* ---- JNI reference store ----------------------------------------------- */

/*
 * What calls back into Java need beyond a single JNI call. The store owns
 * the global references in core_obj and render_obj and deletes them when it
 * is freed. surface_obj is also handed to the wrapper's process-wide Android
 * data, which keeps using it after the player is gone: it is deleted only
 * when a new surface replaces it.
 *
 * The setters run on the host's thread before the player's workers exist;
 * mix_jni_free runs after they have been joined. No lock.
 */
typedef struct kavo_jni {
    JavaVM *vm;          /* not owned */
    jobject core_obj;    /* global reference to the Java Core object */
    jobject render_obj;  /* global reference to the Java Render object */
    jobject surface_obj; /* global reference to the Java surface */
} kavo_jni;

/* A new store with every field NULL; NULL when out of memory. */
VELTO_API kavo_jni *mix_jni_alloc(void);
/* Stores the VM and hands it to the wrapper (velto_set_jvm). 0, or
 * KAVO_E_ARG (-255) when the store or vm is NULL. */
VELTO_API int mix_jni_set_vm(kavo_jni *jni, JavaVM *vm);
/* Makes a global reference to obj (local or global) in the field, deleting
 * the one it replaces. 0; KAVO_E_ARG (-255) for a NULL store or obj, a store
 * without VM or a VM that yields no environment; KAVO_E_STATE (-4095) when
 * the thread cannot be attached.
 * The surface setter also hands its new reference to velto_set_gsurface. */
VELTO_API int mix_jni_set_core_obj(kavo_jni *jni, jobject obj);
VELTO_API int mix_jni_set_render_obj(kavo_jni *jni, jobject obj);
VELTO_API int mix_jni_set_surface_obj(kavo_jni *jni, jobject obj);
/* Placeholders: nothing is stored. 0, or KAVO_E_ARG (-255) for a NULL store
 * or callback or a store without VM. */
VELTO_API int mix_jni_set_core_mix_call(kavo_jni *jni, void *callback, void *user);
VELTO_API int mix_jni_set_render_call(kavo_jni *jni, void *callback, void *user);
/* Deletes core_obj and render_obj (when an environment can be had) and frees
 * the store; surface_obj stays valid for the wrapper. NULL is ignored. */
VELTO_API void mix_jni_free(kavo_jni *jni);

/*
 * Internal helpers of the modules that call into Java (not exported).
 *
 * kavo_jni_get_env gives the calling thread's environment, attaching the
 * thread when it is not attached yet (*attached is then 1). Returns 0, or the
 * negative code of AttachCurrentThread; *env may still be NULL with a VM that
 * answers GetEnv without an environment. kavo_jni_put_env detaches the thread
 * when the matching get attached it.
 */
int kavo_jni_get_env(JavaVM *vm, JNIEnv **env, int *attached);
void kavo_jni_put_env(JavaVM *vm, int attached);
/* Attaches the calling thread under `name` when it is not attached yet, for
 * a worker that stays attached for its whole life, so that each of its calls
 * into Java finds it attached. 0 (*attached 1 when this call attached it:
 * kavo_jni_put_env then detaches it at the worker's end), or the negative
 * code of AttachCurrentThread. */
int kavo_jni_attach_thread(JavaVM *vm, const char *name, int *attached);
/* Clears a pending Java exception, describing it at debug level under the
 * caller's file and function. 1 when one was pending, else 0. */
int kavo_jni_clear_exception(JNIEnv *env, const char *file, const char *function);
/* Looks `name` with `signature` up on the class of obj. NULL when missing;
 * the NoSuchMethodError is cleared. The class reference is released. */
jmethodID kavo_jni_find_method(JNIEnv *env, jobject obj, const char *name,
                               const char *signature, const char *file,
                               const char *function);

VELTO_END_DECLS

#ifdef __cplusplus
/* One call into Java on the calling thread (internal): its environment,
 * attached for this call alone when the thread is not attached yet, and a
 * frame that holds the local references the call makes and releases them
 * at its end, whatever path the call takes, so that a thread that stays
 * attached piles none up. error() is 0; KAVO_E_ARG (-255) without a VM; the
 * attach code; KAVO_E_STATE (-4095) when the VM gives no environment or no
 * frame. */
class kavo_jni_call {
public:
    kavo_jni_call(JavaVM *vm, int refs);
    ~kavo_jni_call();
    kavo_jni_call(const kavo_jni_call &) = delete;
    kavo_jni_call &operator=(const kavo_jni_call &) = delete;
    JNIEnv *env() const { return env_; }
    int error() const { return error_; }

private:
    JavaVM *vm_;
    JNIEnv *env_ = nullptr;
    int attached_ = 0;
    int error_ = 0;
    bool framed_ = false;
};
#endif

#endif
