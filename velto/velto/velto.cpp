#include "velto/velto/velto.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/time.h>
#include <libavcodec/jni.h>
}

#include "velto/velto/android_log.h"

/* ---- Packet and frame records ------------------------------------------ */

velto_pkt *velto_create_pkt(void)
{
    velto_pkt *pkt = static_cast<velto_pkt *>(calloc(1, sizeof(velto_pkt)));
    if (!pkt)
        return nullptr;
    pkt->avpkt = av_packet_alloc();
    if (!pkt->avpkt) {
        free(pkt);
        return nullptr;
    }
    pkt->duration = -1.0;
    pkt->pts = -1.0;
    pkt->media_type = -1;
    pkt->size = -1;
    return pkt;
}

int velto_pkt_unref(velto_pkt *pkt)
{
    if (!pkt)
        return -255;
    av_packet_unref(pkt->avpkt);
    free(pkt->data);
    pkt->data = nullptr;
    return 0;
}

int velto_del_pkt(velto_pkt *pkt)
{
    if (!pkt)
        return -255;
    free(pkt->data);
    av_packet_unref(pkt->avpkt);
    av_packet_free(&pkt->avpkt);
    free(pkt);
    return 0;
}

velto_frame *velto_create_frame(void)
{
    velto_frame *frame = static_cast<velto_frame *>(calloc(1, sizeof(velto_frame)));
    if (!frame)
        return nullptr;
    frame->avframe = av_frame_alloc();
    if (!frame->avframe) {
        free(frame);
        return nullptr;
    }
    frame->duration = -1.0;
    frame->pts = -1.0;
    frame->media_type = -1;
    frame->size = -1;
    frame->reserved = 1;
    return frame;
}

int velto_frame_unref(velto_frame *frame)
{
    if (!frame)
        return -255;
    av_frame_unref(frame->avframe);
    free(frame->data);
    frame->data = nullptr;
    return 0;
}

int velto_del_frame(velto_frame *frame)
{
    if (!frame)
        return -255;
    free(frame->data);
    av_frame_unref(frame->avframe);
    av_frame_free(&frame->avframe);
    free(frame);
    return 0;
}

/* ---- Logging ------------------------------------------------------------ */

namespace {

// Read by every thread without a lock; relaxed ordering is enough, a change
// only has to become visible to later calls.
std::atomic<int> log_level{0};

const char *level_tag(int level)
{
    switch (level) {
    case 0: return "[E] ";
    case 1: return "[W] ";
    default: return "[D] ";
    }
}

int level_priority(int level)
{
    switch (level) {
    case 0: return VELTO_ALOG_ERROR;
    case 1: return VELTO_ALOG_WARN;
    case 2: return VELTO_ALOG_DEBUG;
    default: return VELTO_ALOG_INFO;
    }
}

// "[MM-DD hh:mm:ss:mmmm] " from the local time and a separate microsecond
// reading of the wall clock.
void format_stamp(char *stamp, size_t room)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    long ms = (long)((av_gettime() / 1000) % 1000);
    snprintf(stamp, room, "[%.2d-%.2d %.2d:%.2d:%.2d:%4ld] ", local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
}

} // namespace

void velto_set_log_level(int level)
{
    log_level.store(level, std::memory_order_relaxed);
}

void velto_logp(int reserved, int level, const char *file, const char *function,
                const char *message, ...)
{
    (void)reserved;
    if (level > log_level.load(std::memory_order_relaxed))
        return;

    // The caller's file and function become part of the printf format.
    static const char arrow[] = " -> ";
    static const char colon[] = " : ";
    const char *parts[] = {file ? file : "", arrow, function ? function : "", colon,
                           message ? message : "", " "};
    size_t length = 1;
    for (const char *part : parts)
        length += strlen(part);
    char *format = static_cast<char *>(malloc(length));
    if (!format)
        return;
    format[0] = '\0';
    for (const char *part : parts)
        strcat(format, part);

    char stamp[100];
    format_stamp(stamp, sizeof(stamp));

    char line[1024];
    memset(line, 0, sizeof(line));
    size_t used = strlen(stamp);
    memcpy(line, stamp, used);
    memcpy(line + used, level_tag(level), 4);
    used += 4;

    va_list ap;
    va_start(ap, message);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(line + used, sizeof(line) - used, format, ap);
#pragma GCC diagnostic pop
    va_end(ap);

    printf("%s\n", line);
    velto_alog_print(level_priority(level), "VELTO4A", "*********VELTO4A*********\r\n%s\n", line);
    free(format);
}

/* ---- Android process data ---------------------------------------------- */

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
        if (env) {
            env->DeleteGlobalRef(data->surface);
            if (attached_here)
                vm->DetachCurrentThread();
        }
    }
    free(data);
}
