/*
 * Android process data: the Java VM and the surface that the host hands
 * over once, before any media work, and a record that owns a VM and a
 * surface reference.
 */
#ifndef VELTO_ANDROID_DATA_H
#define VELTO_ANDROID_DATA_H

#include <jni.h>

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

/* A VM and a surface reference that the record owns. */
typedef struct velto_android_data {
    JavaVM *vm;
    jobject surface;
} velto_android_data;

/* Keeps the VM and hands it to FFmpeg (av_jni_set_java_vm); while FFmpeg
 * holds a VM the decoder prefers Android's MediaCodec video decoders. */
VELTO_API void velto_set_jvm(JavaVM *vm);
VELTO_API JavaVM *velto_get_jvm(void);
VELTO_API void velto_set_gsurface(jobject surface);
VELTO_API jobject velto_get_gsurface(void);
VELTO_API velto_android_data *velto_android_data_alloc(void);
/* Deletes the surface's global reference (attaching the thread to the VM
 * for it when needed) and frees the record; NULL is ignored. */
VELTO_API void velto_android_data_free(velto_android_data *data);

VELTO_END_DECLS

#endif
