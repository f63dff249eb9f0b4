/*
 * File mix sources: the audio of any file or URL the engine can open,
 * decoded by a worker thread of its own a few seconds ahead of the mix and
 * converted to 16-bit interleaved PCM, so that a read finds its samples
 * ready.
 *
 * The samples keep the file's own rate and channels (converting the rate
 * here would delay them by the resampler's filter and shift every seek);
 * the reader converts them. The file's own sample 0 is its first decoded
 * sample. A read asks for the samples from any position and never waits:
 * it gets what the worker has decoded there, and a position the worker
 * does not hold makes it seek there (a read just past what it holds makes
 * it drop the samples up to there instead). A reader that knows where it
 * will read next says so beforehand (kavo_mix_file_prefetch) and may wait
 * for it, bounded (kavo_mix_file_ready); a looping reader tells the worker
 * its loop, and the worker decodes the loop's start again ahead of each
 * join, so a join is read from what is decoded like any other span.
 * Memory is bounded: at most KAVO_MIX_FILE_AHEAD_SECONDS of decoded audio
 * (and a second's slack), whatever the file's length.
 *
 * Threads. Open and close on any thread (not at once); every other call
 * on one thread at a time (the mixing thread), but for
 * kavo_mix_file_prefetch, which another thread may call as well (a seek's
 * caller sends the worker ahead of the reader). The worker is the file's
 * own; it calls the wake callback, without any lock of the file's.
 */
#ifndef KAVO_MIX_FILE_H
#define KAVO_MIX_FILE_H

#include <stdint.h>

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

#define KAVO_MIX_FILE_AHEAD_SECONDS 3

typedef struct kavo_mix_file kavo_mix_file;

/* Called on the file's worker once the samples of the last prefetch are
 * ready (or can never be: the file ended or failed before them). */
typedef void (*kavo_mix_file_wake_call)(void *user);

/* Opens `url` and decodes its first audio on the calling thread: 0 with
 * the source in *out and its rate and channels in *sample_rate and
 * *channels; KAVO_E_ARG (-255) for a missing argument; the open's or the
 * decoder's code, with its reason written to `why` (`why_size` bytes, may
 * be 0), when the file cannot be opened or has no audio that decodes. */
int kavo_mix_file_open(kavo_mix_file **out, const char *url, int *sample_rate, int *channels,
                       char *why, int why_size);
/* Writes up to `frames` samples per channel (16-bit, interleaved) from the
 * file's sample `position` on into `out`, of what the worker has decoded
 * there, without waiting: the samples written, fewer when the worker has
 * not decoded further yet, at a loop's join (the reader's next read is the
 * loop's start) or at the end of the file (0 from its end on);
 * KAVO_E_AGAIN (-2) when it has nothing at `position` yet; a negative code
 * once decoding failed. */
int32_t kavo_mix_file_read(kavo_mix_file *f, int64_t position, int16_t *out, int32_t frames);
/* The same, waiting for the worker until all `frames` are written or the
 * file ends there, for at most `wait_ms` in all: the samples written;
 * AVERROR(ETIMEDOUT) when they did not come in time; a failure's code. */
int32_t kavo_mix_file_read_wait(kavo_mix_file *f, int64_t position, int16_t *out, int32_t frames,
                                int wait_ms);
/* The next read will be at `position` for at least `frames` samples: the
 * worker goes there (seeks, unless it holds the position or is on its way)
 * and the wake callback is called once they are ready. Never waits. */
void kavo_mix_file_prefetch(kavo_mix_file *f, int64_t position, int64_t frames);
/* 1 when `frames` samples from `position` are ready (or the file ends or
 * has failed before they are), else 0, after waiting up to `wait_ms` (0:
 * not at all) for them. */
int kavo_mix_file_ready(kavo_mix_file *f, int64_t position, int64_t frames, int wait_ms);
/* The reader loops from `start` to `end` (-1: the file's end): each time
 * the worker has decoded up to the end it goes on from `start`, so that
 * the reads across every join find their samples ready. start -1: no loop. */
void kavo_mix_file_set_loop(kavo_mix_file *f, int64_t start, int64_t end);
/* The callback for kavo_mix_file_prefetch; NULL for none. Before the
 * first prefetch. */
void kavo_mix_file_set_wake(kavo_mix_file *f, kavo_mix_file_wake_call call, void *user);
/* Samples per channel of the whole file once the worker has reached its
 * end, else -1. */
int64_t kavo_mix_file_length(kavo_mix_file *f);
/* Stops the worker and releases everything; NULL is ignored. */
void kavo_mix_file_close(kavo_mix_file *f);

VELTO_END_DECLS

#endif
