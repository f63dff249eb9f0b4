/*
 * The platform log behind velto_logp. On Android lines go to the system
 * log through liblog; elsewhere they go to a sink that tests can replace.
 * Internal to the library: nothing here is exported.
 */
#ifndef VELTO_ANDROID_LOG_H
#define VELTO_ANDROID_LOG_H

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

enum {
    VELTO_ALOG_DEBUG = 3,
    VELTO_ALOG_INFO = 4,
    VELTO_ALOG_WARN = 5,
    VELTO_ALOG_ERROR = 6,
};

/* Receives one fully formatted log message with its priority and tag. */
typedef void (*velto_alog_sink)(void *user, int prio, const char *tag, const char *text);

/* Writes one message: printf-style, like the platform's own call. */
int velto_alog_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Replaces the sink (off Android only; NULL restores the default, which
 * discards). Returns the previous sink. */
velto_alog_sink velto_alog_set_sink(velto_alog_sink sink, void *user);

VELTO_END_DECLS

#endif
