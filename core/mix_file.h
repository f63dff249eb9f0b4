/*
 * File mix sources: the audio of any file or URL the engine can open,
 * decoded by a worker thread of its own a few seconds ahead of the mix and
 * converted to 16-bit interleaved PCM at the mix's rate and channels, so
 * that a read finds its samples ready.
 *
 * The samples keep the file's own rate and channels (converting the rate
 * here would delay them by the resampler's filter and shift every seek);
 * the reader converts them. The file's own sample 0 is its first decoded
 * sample. A read asks for the
 * samples from any position: the worker serves reads that follow each
 * other from what it has decoded ahead, and seeks when a read jumps
 * outside it. Memory is bounded: at most KAVO_MIX_FILE_AHEAD_SECONDS of
 * decoded audio, whatever the file's length.
 *
 * Threads. Open and close on any thread (not at once); reads on one
 * thread at a time (the mixing thread). The worker is the file's own.
 */
#ifndef KAVO_MIX_FILE_H
#define KAVO_MIX_FILE_H

#include <stdint.h>

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

#define KAVO_MIX_FILE_AHEAD_SECONDS 3
/* How long a read waits for its samples (after a seek, or a worker that
 * fell behind) before it gives silence, in milliseconds. */
#define KAVO_MIX_FILE_WAIT_MS 5000

typedef struct kavo_mix_file kavo_mix_file;

/* Opens `url` and decodes its first audio on the calling thread: 0 with
 * the source in *out and its rate and channels in *sample_rate and
 * *channels; KAVO_E_ARG (-255) for a missing argument; the open's or the
 * decoder's code, with its reason written to `why` (`why_size` bytes, may
 * be 0), when the file cannot be opened or has no audio that decodes. */
int kavo_mix_file_open(kavo_mix_file **out, const char *url, int *sample_rate, int *channels,
                       char *why, int why_size);
/* Writes up to `frames` samples per channel (16-bit, interleaved) from the file's sample
 * `position` on into `out`: the samples written; fewer at the end of the
 * file (0 from its end on); a negative code once decoding failed. Waits
 * for the worker at most KAVO_MIX_FILE_WAIT_MS. */
int32_t kavo_mix_file_read(kavo_mix_file *f, int64_t position, int16_t *out, int32_t frames);
/* Samples per channel of the whole file once the worker has reached its
 * end, else -1. */
int64_t kavo_mix_file_length(kavo_mix_file *f);
/* Stops the worker and releases everything; NULL is ignored. */
void kavo_mix_file_close(kavo_mix_file *f);

VELTO_END_DECLS

#endif
