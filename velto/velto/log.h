/*
 * Log: the library's one log call, velto_logp, its levels and the
 * process-wide threshold. A line goes to standard error and to the
 * platform log (android_log.h).
 */
#ifndef VELTO_LOG_H
#define VELTO_LOG_H

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

/* Levels of a log line; a line is written when its level is at or below
 * the process-wide threshold. */
enum velto_log_level {
    VELTO_LOG_ERROR = 0,   /* "[E] " */
    VELTO_LOG_WARNING = 1, /* "[W] " */
    VELTO_LOG_DEBUG = 2    /* "[D] "; other values are written as "[D] " too */
};

/* Writes one line "[MM-DD hh:mm:ss:mmmm] [L] file -> function : message "
 * to standard error and the Android log (tag "VELTO4A") when `level` is at
 * or below the process-wide threshold. */
VELTO_API void velto_logp(int reserved, int level, const char *file,
                          const char *function, const char *message, ...);
/* Sets the threshold. It is VELTO_LOG_ERROR when the library loads and is
 * raised to VELTO_LOG_DEBUG whenever a media context is made, until the
 * host sets one here: from then on it stays what the host set. */
VELTO_API void velto_set_log_level(int level);

/* Internal, for the media context: raises the threshold to
 * VELTO_LOG_DEBUG unless the host has set one with velto_set_log_level.
 * Safe from any thread. */
void velto_log_raise_for_context(void);

VELTO_END_DECLS

#endif
