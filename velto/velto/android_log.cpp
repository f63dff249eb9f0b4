/* Platform log: __android_log_print on Android, elsewhere a sink that
 * tests can replace (android_log.h). */
#include "velto/velto/android_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#ifdef __ANDROID__
// Provided by Android's liblog.
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...);
#endif

namespace {

#ifndef __ANDROID__
// Guards the function and its user pointer together, so a message never pairs one sink with
// another's user.
std::mutex sink_lock;
velto_alog_sink sink_fn = nullptr;
void *sink_user = nullptr;
#endif

} // namespace

int velto_alog_print(int prio, const char *tag, const char *fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 4095 characters plus the terminator.
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
#ifdef __ANDROID__
    // The text is already formatted; passed as the format, a percent sign in it would be read
    // again.
    return __android_log_print(prio, tag, "%s", text);
#else
    // Held during the sink call, so a sink must not log or replace the sink itself.
    std::lock_guard<std::mutex> guard(sink_lock);
    if (sink_fn)
        sink_fn(sink_user, prio, tag, text);
    return 0;
#endif
}

velto_alog_sink velto_alog_set_sink(velto_alog_sink sink, void *user)
{
#ifdef __ANDROID__
    (void)sink;
    (void)user;
    return nullptr;
#else
    std::lock_guard<std::mutex> guard(sink_lock);
    velto_alog_sink old = sink_fn;
    sink_fn = sink;
    sink_user = user;
    return old;
#endif
}
