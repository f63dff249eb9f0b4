/*
 * Gives native threads a JNIEnv and keeps the Java objects they use as global references. The
 * environment comes from get_env, which reuses the thread's own or attaches the thread and reports
 * that in `attached`. That flag must reach kavo_jni_put_env unchanged and on the same thread, so
 * that only a thread attached here is detached. kavo_jni_call ties this pair and a local frame to
 * a scope, while the object setters and mix_jni_free pair the calls by hand.
 */
#include "core/kavo_jni.h"

#include <cstdlib>

#include "velto/velto/velto.h"

/* ---- JNI reference store ----------------------------------------------- */

namespace {

// Both outputs are set before anything can fail, so a caller may pass *attached to
// kavo_jni_put_env even after an error: it is then 0 and nothing is detached.
int get_env(JavaVM *vm, JNIEnv **env, int *attached, JavaVMAttachArgs *args)
{
    *env = nullptr;
    *attached = 0;
    // An attached thread gets JNI_OK (0); a negative code such as JNI_EDETACHED (-2) leads to the
    // attach below.
    if (vm->GetEnv(reinterpret_cast<void **>(env), JNI_VERSION_1_6) >= 0)
        return 0;
    *env = nullptr;
#ifdef __ANDROID__
    // Android's jni.h declares this parameter as JNIEnv **, other JDK headers as void **.
    int r = vm->AttachCurrentThread(env, args);
#else
    int r = vm->AttachCurrentThread(reinterpret_cast<void **>(env), args);
#endif
    if (r < 0) {
        *env = nullptr;
        return r;
    }
    *attached = 1;
    return 0;
}

} // namespace

int kavo_jni_get_env(JavaVM *vm, JNIEnv **env, int *attached)
{
    return get_env(vm, env, attached, nullptr);
}

int kavo_jni_attach_thread(JavaVM *vm, const char *name, int *attached)
{
    JNIEnv *env;
    // The name takes effect only if this call does the attaching; a thread attached earlier keeps
    // its own.
    JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char *>(name), nullptr};
    return get_env(vm, &env, attached, &args);
}

kavo_jni_call::kavo_jni_call(JavaVM *vm, int refs) : vm_(vm)
{
    if (!vm_) {
        error_ = KAVO_E_ARG;
        return;
    }
    error_ = kavo_jni_get_env(vm_, &env_, &attached_);
    if (error_ == 0 && !env_)
        error_ = KAVO_E_STATE;
    if (error_ < 0)
        return;
    if (env_->PushLocalFrame(refs) < 0) {
        env_->ExceptionClear(); // the OutOfMemoryError of the frame
        error_ = KAVO_E_STATE;
        return;
    }
    // Set only after a successful push, so the destructor cannot pop a frame that belongs to
    // someone else.
    framed_ = true;
}

kavo_jni_call::~kavo_jni_call()
{
    // The frame goes before the detach, because env_ is unusable afterwards. Passing null carries
    // no local reference out, so those made during the call end here.
    if (framed_)
        env_->PopLocalFrame(nullptr);
    if (vm_)
        kavo_jni_put_env(vm_, attached_);
}

void kavo_jni_put_env(JavaVM *vm, int attached)
{
    if (attached)
        vm->DetachCurrentThread();
}

int kavo_jni_clear_exception(JNIEnv *env, const char *file, const char *function)
{
    jthrowable exc = env->ExceptionOccurred();
    if (!exc)
        return 0;
    // Must precede the lookups below: JNI forbids calls such as GetMethodID while an exception is
    // pending. `exc` stays a valid local reference.
    env->ExceptionClear();
    // Describe it through its toString(); that call may throw in turn.
    const char *text = nullptr;
    jstring str = nullptr;
    jclass cls = env->GetObjectClass(exc);
    jmethodID mid = env->GetMethodID(cls, "toString", "()Ljava/lang/String;");
    if (mid)
        str = static_cast<jstring>(env->CallObjectMethod(exc, mid));
    if (env->ExceptionCheck())
        env->ExceptionClear();
    if (str)
        text = env->GetStringUTFChars(str, nullptr);
    velto_logp(0, VELTO_LOG_DEBUG, file, function, "java exception cleared: %s",
               text ? text : "(unknown)");
    if (text)
        env->ReleaseStringUTFChars(str, text);
    if (str)
        env->DeleteLocalRef(str);
    // Deleted by hand because a native thread that stays attached may not return to Java, which
    // would otherwise release them.
    env->DeleteLocalRef(cls);
    env->DeleteLocalRef(exc);
    return 1;
}

jmethodID kavo_jni_find_method(JNIEnv *env, jobject obj, const char *name,
                               const char *signature, const char *file,
                               const char *function)
{
    if (!obj)
        return nullptr;
    jclass cls = env->GetObjectClass(obj);
    jmethodID mid = cls ? env->GetMethodID(cls, name, signature) : nullptr;
    if (kavo_jni_clear_exception(env, file, function))
        mid = nullptr;
    // The method ID outlives this reference, as it stays valid while the class is loaded.
    if (cls)
        env->DeleteLocalRef(cls);
    return mid;
}

kavo_jni *mix_jni_alloc(void)
{
    return static_cast<kavo_jni *>(calloc(1, sizeof(kavo_jni)));
}

int mix_jni_set_vm(kavo_jni *jni, JavaVM *vm)
{
    if (!jni || !vm)
        return KAVO_E_ARG;
    jni->vm = vm;
    velto_set_jvm(vm);
    return 0;
}

namespace {

// Replaces *field by a new global reference to obj.
int set_global_ref(kavo_jni *jni, jobject *field, jobject obj, const char *function)
{
    // Also guards `field`, which the setters pass as null exactly when jni is null.
    if (!jni || !obj || !jni->vm)
        return KAVO_E_ARG;
    JNIEnv *env;
    int attached;
    if (kavo_jni_get_env(jni->vm, &env, &attached) < 0)
        return KAVO_E_STATE;
    if (!env) {
        kavo_jni_put_env(jni->vm, attached);
        // KAVO_E_ARG, where kavo_jni_call answers KAVO_E_STATE for the same
        // VM without an environment: the documented answer of both.
        return KAVO_E_ARG;
    }
    // Made before the old reference is deleted, so obj may even be the reference already stored in
    // the field.
    jobject ref = env->NewGlobalRef(obj);
    if (!ref) {
        // A stale reference or an exhausted VM; the old reference stays.
        kavo_jni_clear_exception(env, "core/kavo", function);
        kavo_jni_put_env(jni->vm, attached);
        return KAVO_E_ARG;
    }
    if (*field)
        env->DeleteGlobalRef(*field);
    *field = ref;
    kavo_jni_put_env(jni->vm, attached);
    return 0;
}

int check_call(kavo_jni *jni, void *callback)
{
    return jni && callback && jni->vm ? 0 : KAVO_E_ARG;
}

} // namespace

int mix_jni_set_core_obj(kavo_jni *jni, jobject obj)
{
    return set_global_ref(jni, jni ? &jni->core_obj : nullptr, obj, __func__);
}

int mix_jni_set_render_obj(kavo_jni *jni, jobject obj)
{
    return set_global_ref(jni, jni ? &jni->render_obj : nullptr, obj, __func__);
}

int mix_jni_set_surface_obj(kavo_jni *jni, jobject obj)
{
    int r = set_global_ref(jni, jni ? &jni->surface_obj : nullptr, obj, __func__);
    if (r == 0)
        velto_set_gsurface(jni->surface_obj);
    return r;
}

int mix_jni_set_core_mix_call(kavo_jni *jni, void *callback, void *user)
{
    (void)user;
    return check_call(jni, callback);
}

int mix_jni_set_render_call(kavo_jni *jni, void *callback, void *user)
{
    (void)user;
    return check_call(jni, callback);
}

void mix_jni_free(kavo_jni *jni)
{
    if (!jni)
        return;
    JNIEnv *env;
    int attached;
    // A store without a VM holds no references, since set_global_ref refuses it, and goes straight
    // to free.
    if (jni->vm && kavo_jni_get_env(jni->vm, &env, &attached) == 0) {
        if (env) {
            if (jni->core_obj)
                env->DeleteGlobalRef(jni->core_obj);
            if (jni->render_obj)
                env->DeleteGlobalRef(jni->render_obj);
        }
        kavo_jni_put_env(jni->vm, attached);
    }
    free(jni);
}
