/*
 * Results: the named codes that the wrapper's and the player's calls
 * return. A call answers 0 (or a count) on success and a negative code on
 * failure. The values are part of the ABI: hosts, the Java binding among
 * them, compare the numbers, so a value never changes.
 *
 * Besides these, FFmpeg's own negative codes (AVERROR(...)) pass through
 * where a call says so. AVERROR(EAGAIN) (-11 on Linux and Android) then
 * means: take what waits on the other side, or feed it, first, then call
 * again. Some of the small values below equal an AVERROR of an errno
 * value (-1 EPERM, -2 ENOENT, -3 ESRCH, -5 EIO); where a call lets FFmpeg's
 * codes pass through as well, the number alone cannot tell which is meant.
 *
 * Usable from C; this header includes nothing.
 */
#ifndef VELTO_RESULTS_H
#define VELTO_RESULTS_H

#define KAVO_OK 0                   /* success */
#define KAVO_E_FFMPEG (-1)          /* a failure in FFmpeg or below it: an open, read,
                                       decode or write that failed, an aborted call */
#define KAVO_E_AGAIN (-2)           /* nothing available yet, or no room yet: call again
                                       (queues, the decoder stage) */
#define KAVO_E_NO_ENTRY (-3)        /* no such stream or entry */
#define KAVO_E_END (-5)             /* end of the stream: nothing more will come */
#define KAVO_E_ARG (-255)           /* a missing object or argument, a context whose magic
                                       is wrong, or an operation that is not usable */
#define KAVO_E_STATE (-4095)        /* not possible in the current state or role */
#define KAVO_E_UNSUPPORTED (-65535) /* not implemented, or not offered in the object's role */
#define KAVO_E_NO_OUTPUT (-4094)    /* a playback has no audio output: neither a native
                                       sink nor a Java render object was given */
#define KAVO_E_NOT_ALLOWED (-4093)  /* a source or output names a protocol, container or
                                       descriptor path that its list does not allow */
#define KAVO_E_CANCELLED (-4092)    /* the caller cancelled the work (a scan's progress
                                       callback answered non-zero) */

/* Second meanings of the same values, kept where the wrapper has always
 * answered them. A caller that gets the number cannot tell the two
 * meanings apart; only the call that answered it can. */
#define VELTO_E_NO_MEMORY (-2) /* the wrapper's allocation failure (or a full table):
                                  the value of KAVO_E_AGAIN */
#define VELTO_E_QUEUED (-3)    /* an audio block sent to the encoder was queued, but
                                  fewer than a whole frame waits, so nothing reached
                                  the encoder yet; not a failure. The value of
                                  KAVO_E_NO_ENTRY, which the same call answers
                                  without an audio encoder */

#ifdef __cplusplus
extern "C" {
#endif

/* Internal: a short text for a person about any code a call of the
 * library answers or a failure carries: this library's own codes, FFmpeg's
 * tagged codes and negated errno values. Where a value has two meanings
 * the text is the one a failure carries (-2 "No such file or directory",
 * -5 "Input/output error"). A constant string that lives as long as the
 * process; "unknown error" for a code nobody defines. Safe from any
 * thread. */
const char *velto_result_text(int code);

#ifdef __cplusplus
}
#endif

#endif
