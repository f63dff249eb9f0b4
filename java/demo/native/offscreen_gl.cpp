// JNI glue of com.brumek.kavo.demo.OffscreenGl: an offscreen GLES2 context
// (a Mesa surfaceless pbuffer) current on the calling thread, so that a Java
// thread can play the GL thread of VideoRender, and its pixels read back.
#include <jni.h>

#include <cstdint>
#include <vector>

#include "support/egl.h"

namespace {

kavo_test::GlContext *context_of(jlong ptr)
{
    return reinterpret_cast<kavo_test::GlContext *>(static_cast<uintptr_t>(ptr));
}

} // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_brumek_kavo_demo_OffscreenGl_createNative(JNIEnv *, jclass,
                                                                           jint width, jint height)
{
    auto *gl = new kavo_test::GlContext(width, height);
    if (!gl->ok()) {
        delete gl;
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<uintptr_t>(gl));
}

JNIEXPORT jbyteArray JNICALL Java_com_brumek_kavo_demo_OffscreenGl_readRgba(JNIEnv *env, jclass,
                                                                            jlong ptr)
{
    std::vector<uint8_t> rgba = context_of(ptr)->read_rgba();
    jbyteArray arr = env->NewByteArray(static_cast<jsize>(rgba.size()));
    if (arr)
        env->SetByteArrayRegion(arr, 0, static_cast<jsize>(rgba.size()),
                                reinterpret_cast<const jbyte *>(rgba.data()));
    return arr;
}

JNIEXPORT void JNICALL Java_com_brumek_kavo_demo_OffscreenGl_destroy(JNIEnv *, jclass, jlong ptr)
{
    delete context_of(ptr);
}

} // extern "C"
