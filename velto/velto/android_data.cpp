/* Android process data: the process's VM and surface, and the record that
 * owns a VM and a surface reference. */
#include "velto/velto/android_data.h"

#include <atomic>
#include <cstdlib>

extern "C" {
#include <libavcodec/jni.h>
}

namespace {

// Set during JNI setup, before any media work, and only read afterwards.
std::atomic<JavaVM *> process_jvm{nullptr};
std::atomic<jobject> process_gsurface{nullptr};

} // namespace

void velto_set_jvm(JavaVM *vm)
{
    process_jvm.store(vm);
    // An FFmpeg built without JNI support answers AVERROR(ENOSYS); the VM
    // is kept all the same.
    av_jni_set_java_vm(vm, nullptr);
}

JavaVM *velto_get_jvm(void)
{
    return process_jvm.load();
}

void velto_set_gsurface(jobject surface)
{
    process_gsurface.store(surface);
}

jobject velto_get_gsurface(void)
{
    return process_gsurface.load();
}

velto_android_data *velto_android_data_alloc(void)
{
    return static_cast<velto_android_data *>(calloc(1, sizeof(velto_android_data)));
}

void velto_android_data_free(velto_android_data *data)
{
    if (!data)
        return;
    JavaVM *vm = data->vm;
    if (vm) {
        JNIEnv *env = nullptr;
        bool attached_here = false;
        if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) < 0) {
            env = nullptr;
#ifdef __ANDROID__
            attached_here = vm->AttachCurrentThread(&env, nullptr) == 0;
#else
            attached_here = vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) == 0;
#endif
            if (!attached_here)
                env = nullptr;
        }
        if (env)
            env->DeleteGlobalRef(data->surface);
        // An attach that gave no environment still attached the thread.
        if (attached_here)
            vm->DetachCurrentThread();
    }
    free(data);
}
