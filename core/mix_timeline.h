/*
 * Timeline sources: mix sources placed on the media's timeline. The mixer
 * asks one for the samples of a span of its window, counted in mix samples
 * from the window's start, and the source answers with its own content
 * there: from its in-point on, repeated when it loops, converted from its
 * own rate, channels and sample format to the mix's. Spans that follow
 * each other read on; a span anywhere else (after a seek, a replay) is
 * read from the position the timeline gives it, so what is heard at media
 * time t is always the content at t - start.
 *
 * A source is a callback that reads at a position (the host's, of the
 * kavo_mix_read_call type, with its kavo_mix_options: core/kavo_types.h),
 * or a file decoded ahead by the engine (core/mix_file.h).
 *
 * A read never waits for a file's decoder: what it has not decoded yet is
 * silence, counted and told to the host (kavo_mix_timeline_host). A jump
 * known ahead (a seek) is prepared with kavo_mix_timeline_seek, and its
 * first samples may be waited for, bounded, with kavo_mix_timeline_ready.
 * Where every sample must be exact (a save), the host makes reads wait.
 *
 * Threads. Reads, seeks and readiness on the mixing thread only, but for
 * kavo_mix_timeline_seek_ahead, on any thread at any time while the source
 * is open; make and close anywhere (a source is closed by the mixer that
 * owns it).
 */
#ifndef KAVO_MIX_TIMELINE_H
#define KAVO_MIX_TIMELINE_H

#include <stdint.h>

#include "core/kavo_types.h"
#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

typedef struct kavo_mix_timeline kavo_mix_timeline;

/* What the owner of a source hears from it; every call may be NULL. All
 * but `wake` run on the mixing thread, inside a read.
 *   wake: on a file's worker, once the samples a seek asked for are ready;
 *   refused: once, when a callback source answered that it cannot seek;
 *   late: `samples` (mix samples per channel) given as silence because a
 *     file's decoder had not got them ready;
 *   failed: a read that waited (wait_ms) did not get its samples: `code`;
 *   wait_ms: how long a read may wait for a file's samples; 0: never. */
typedef struct kavo_mix_timeline_host {
    void *user;
    void (*wake)(void *user);
    void (*refused)(void *user, const char *name);
    void (*late)(void *user, const char *name, int64_t samples);
    void (*failed)(void *user, const char *name, int code);
    int (*wait_ms)(void *user);
} kavo_mix_timeline_host;

/* A callback source. 0 with the source in *out; KAVO_E_ARG (-255) for a
 * missing callback or out, or options out of range (a negative or
 * non-finite in-point or loop length, an unknown format, a rate outside
 * 1..768000); AVERROR(ENOMEM). `user` is passed unchanged to every call. */
int kavo_mix_timeline_callback(kavo_mix_timeline **out, kavo_mix_read_call read, void *user,
                               const kavo_mix_options *opts);
/* A file source (core/mix_file.h), converted from the file's own format to
 * the mix's as it is read; the format fields of `opts` are ignored. Opens
 * the file at once: the codes and reason of kavo_mix_file_open, or those
 * above. */
int kavo_mix_timeline_file(kavo_mix_timeline **out, const char *url,
                           const kavo_mix_options *opts, char *why, int why_size);
/* Writes `frames` samples per channel of the mix's format (S16 at
 * `mix_rate`, `mix_channels`) from window offset `k` (mix samples) into
 * `out`: the frames written from the start; fewer where the content ends
 * (0: nothing from there on); KAVO_MIX_CANNOT_SEEK the first time the
 * source refuses a jump (the span is silent). `name` goes to the callback. */
int32_t kavo_mix_timeline_read(kavo_mix_timeline *t, const char *name, int64_t k, int16_t *out,
                               int32_t frames, int mix_rate, int mix_channels);
/* The key change of the source's content (core/mix_key.h): at 0 semitones
 * until one is asked; reads go through it. Owned by the source. */
struct kavo_mix_keyed *kavo_mix_timeline_key(kavo_mix_timeline *t);
/* Copies `host` (NULL: none) into the source, before its first read. */
void kavo_mix_timeline_set_host(kavo_mix_timeline *t, const kavo_mix_timeline_host *host);
/* The next read will be at window offset `k` (a seek): a file source has
 * its decoder go there now. Never waits. 0, or KAVO_E_ARG (-255). */
int kavo_mix_timeline_seek(kavo_mix_timeline *t, int64_t k, int mix_rate, int mix_channels);
/* A seek to window offset `k` is on its way to the mixing thread (its
 * kavo_mix_timeline_seek follows): a file source's decoder goes there now,
 * so that its first samples are decoded sooner. Nothing the reads use
 * changes; a keyed source waits for its seek. Any thread. */
void kavo_mix_timeline_seek_ahead(const kavo_mix_timeline *t, int64_t k, int mix_rate,
                                  int mix_channels);
/* 1 when the source's next read after its last seek (or its first) finds
 * its first samples decoded (callback sources always do), else 0, after
 * waiting up to `wait_ms` (0: not at all). */
int kavo_mix_timeline_ready(kavo_mix_timeline *t, int wait_ms);
/* Whether a read of `frames` from window offset `k` (the next block) finds
 * its samples decoded: 1 or 0, never waiting; callback sources always do.
 * A file source not yet asked for them has its decoder go there (a seek
 * when k is a jump), and its worker calls the host's wake once they are
 * ready. */
int kavo_mix_timeline_ready_at(kavo_mix_timeline *t, int64_t k, int32_t frames, int mix_rate,
                               int mix_channels);
/* Releases the source (stops a file's worker); NULL is ignored. */
void kavo_mix_timeline_close(kavo_mix_timeline *t);

VELTO_END_DECLS

#endif
