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
 * Threads. Reads on the mixing thread only; make and close anywhere (a
 * source is closed by the mixer that owns it).
 */
#ifndef KAVO_MIX_TIMELINE_H
#define KAVO_MIX_TIMELINE_H

#include <stdint.h>

#include "core/kavo_types.h"
#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

typedef struct kavo_mix_timeline kavo_mix_timeline;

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
/* Releases the source (stops a file's worker); NULL is ignored. */
void kavo_mix_timeline_close(kavo_mix_timeline *t);

VELTO_END_DECLS

#endif
