/*
 * The player core's notifications: the Java core object's nativeClose and
 * nativeMsg, and the same events to a native host's callback. Each run of
 * the player (a playback to its end, a save) is told how it ended exactly
 * once: by the worker when it ends by itself, or by the close that cuts a
 * save short.
 */
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "core/core.h"
#include "core/core_internal.h"
#include "velto/velto/results.h"

namespace {

// Calls a void method of the Java core object on the calling thread (a
// worker is attached for its life; another thread for this call only).
void call_core_method(kavo_core *core, const char *function, const char *name,
                      const char *signature, const char *not_found, const char *message)
{
    kavo_jni *jni = core ? core_jni(core) : nullptr;
    if (!jni || !jni->core_obj || !jni->vm)
        return;
    kavo_jni_call java(jni->vm, 8);
    JNIEnv *env = java.env();
    if (java.error() < 0) {
        velto_logp(0, VELTO_LOG_WARNING, kCoreFile, function, "get jnienv error ");
        return;
    }
    jclass cls = env->GetObjectClass(jni->core_obj);
    jmethodID mid = cls ? env->GetMethodID(cls, name, signature) : nullptr;
    if (!cls) {
        velto_logp(0, VELTO_LOG_WARNING, kCoreFile, function, "can not find core class");
    } else if (!mid) {
        env->ExceptionClear(); // NoSuchMethodError
        if (not_found)
            velto_logp(0, VELTO_LOG_WARNING, kCoreFile, function, not_found);
    } else if (message) {
        jstring js = env->NewStringUTF(message);
        env->CallVoidMethod(jni->core_obj, mid, js);
        env->DeleteLocalRef(js);
    } else {
        env->CallVoidMethod(jni->core_obj, mid);
    }
    // A Java handler that throws must not leave the exception pending on a
    // native thread that goes on calling into Java.
    kavo_jni_clear_exception(env, kCoreFile, function);
    if (cls)
        env->DeleteLocalRef(cls);
}

// The native host's callback, called outside every lock.
void call_event(kavo_core *core, int event, const char *text)
{
    kavo_core_event_call call;
    void *user;
    {
        std::lock_guard<std::mutex> guard(core->sync->lock);
        call = core->sync->event_call;
        user = core->sync->event_user;
    }
    if (call)
        call(user, event, text);
}

struct outcome_text {
    int event;
    const char *text;
    bool failure;
};

outcome_text text_of(core_outcome outcome)
{
    switch (outcome) {
    case core_outcome::playback_ended:
        return {KAVO_EVENT_PLAYBACK_ENDED, "end of media", false};
    case core_outcome::playback_failed:
        return {KAVO_EVENT_PLAYBACK_FAILED, "playback failed", true};
    case core_outcome::save_finished:
        return {KAVO_EVENT_SAVE_FINISHED, "save finished", false};
    case core_outcome::save_failed:
        return {KAVO_EVENT_SAVE_FAILED, "save failed", true};
    case core_outcome::save_cancelled:
        return {KAVO_EVENT_SAVE_CANCELLED, "save cancelled", false};
    case core_outcome::none:
        break;
    }
    return {0, nullptr, false};
}

} // namespace

std::string core_reason(int code)
{
    return velto_result_text(code);
}

namespace {

// Claims the telling of this run's end, counted in `telling` until it has
// been delivered: false when it was told already or "close" was.
bool claim_outcome(kavo_core_sync *s)
{
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->close_told || s->outcome_told.exchange(true))
        return false;
    s->telling++;
    return true;
}

void outcome_delivered(kavo_core_sync *s)
{
    std::lock_guard<std::mutex> guard(s->lock);
    s->telling--;
    s->signal.notify_locked();
}

} // namespace

bool core_tell_outcome(kavo_core *core, core_outcome outcome, int code, const char *reason,
                       bool then_close)
{
    outcome_text t = text_of(outcome);
    if (!t.text || !claim_outcome(core->sync))
        return false;
    char message[320];
    if (t.failure) {
        core_store(core->status, KAVO_CORE_FAILED);
        std::string why = reason && *reason ? std::string(reason) : core_reason(code);
        snprintf(message, sizeof(message), "%s: %d %s", t.text, code, why.c_str());
        velto_logp(0, VELTO_LOG_ERROR, kCoreFile, "core_tell_outcome", "%s", message);
    } else {
        if (outcome == core_outcome::save_finished)
            core_store(core->status, KAVO_CORE_SAVED);
        snprintf(message, sizeof(message), "%s", t.text);
        velto_logp(0, VELTO_LOG_DEBUG, kCoreFile, "core_tell_outcome", "%s", message);
    }
    kavo_core_send_msg_to_java(core, message);
    call_event(core, t.event, message);
    if (then_close)
        core_tell_close(core);
    outcome_delivered(core->sync);
    return true;
}

void core_tell_started(kavo_core *core, const char *text)
{
    // An optional method: a core object without it is simply not told.
    call_core_method(core, "core_tell_started", "nativeStarted", "()V", nullptr, nullptr);
    call_event(core, KAVO_EVENT_STARTED, text);
}

void core_tell_state(kavo_core *core, int event, const char *text)
{
    velto_logp(0, VELTO_LOG_DEBUG, kCoreFile, "core_tell_state", "%s", text);
    kavo_core_send_msg_to_java(core, text);
    call_event(core, event, text);
}

void core_tell_mix_refused(kavo_core *core, const char *name)
{
    // A Java host hears of it from its own source (MixSource.CANNOT_SEEK).
    call_event(core, KAVO_EVENT_MIX_CANNOT_SEEK, name);
}

void core_tell_close(kavo_core *core)
{
    kavo_core_send_close_to_java(core);
    call_event(core, KAVO_EVENT_CLOSE, "close");
}

void kavo_core_send_close_to_java(kavo_core *core)
{
    call_core_method(core, "kavo_core_send_close_to_java", "nativeClose", "()V",
                     "can not find void nativeClose() function in core class", nullptr);
}

void kavo_core_send_msg_to_java(kavo_core *core, const char *message)
{
    if (!message)
        return;
    call_core_method(core, "kavo_core_send_msg_to_java", "nativeMsg", "(Ljava/lang/String;)V",
                     "can not find void nativeMsg(String) function in core class", message);
}
