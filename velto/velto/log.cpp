/* Log: formats velto_logp's lines and keeps the process-wide threshold. */
#include "velto/velto/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavutil/time.h>
}

#include "velto/velto/android_log.h"

namespace {

// The threshold (low 32 bits) and whether the host set it (kHostSet), in
// one word, so that a context made on one thread cannot undo a level that
// the host sets on another. Read by every thread without a lock; relaxed
// ordering is enough, a change only has to become visible to later calls.
constexpr uint64_t kHostSet = uint64_t(1) << 32;
std::atomic<uint64_t> log_state{uint32_t(VELTO_LOG_ERROR)};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

int log_threshold()
{
    return static_cast<int32_t>(static_cast<uint32_t>(log_state.load(std::memory_order_relaxed)));
}

const char *level_tag(int level)
{
    switch (level) {
    case VELTO_LOG_ERROR: return "[E] ";
    case VELTO_LOG_WARNING: return "[W] ";
    default: return "[D] ";
    }
}

int level_priority(int level)
{
    switch (level) {
    case VELTO_LOG_ERROR: return VELTO_ALOG_ERROR;
    case VELTO_LOG_WARNING: return VELTO_ALOG_WARN;
    case VELTO_LOG_DEBUG: return VELTO_ALOG_DEBUG;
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
    log_state.store(kHostSet | static_cast<uint32_t>(level), std::memory_order_relaxed);
}

// A new media context shows debug lines, unless the host chose a level.
void velto_log_raise_for_context(void)
{
    uint64_t state = log_state.load(std::memory_order_relaxed);
    while (!(state & kHostSet) &&
           !log_state.compare_exchange_weak(state, uint32_t(VELTO_LOG_DEBUG),
                                            std::memory_order_relaxed)) {
    }
}

void velto_logp(int reserved, int level, const char *file, const char *function,
                const char *message, ...)
{
    (void)reserved;
    if (level > log_threshold())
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

    // Standard error, so that the lines stay out of the host's own output.
    fprintf(stderr, "%s\n", line);
    velto_alog_print(level_priority(level), "VELTO4A", "*********VELTO4A*********\r\n%s\n", line);
    free(format);
}

