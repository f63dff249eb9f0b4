/*
 * Loudness: measures a source's audio as ITU-R BS.1770 / EBU R128 do
 * (integrated loudness, loudness range, true peak, with libebur128) and
 * summarises its waveform (the lowest and highest sample of every span of
 * a few milliseconds, for drawing), in one decoding pass, without playing
 * it; and measures a mix the same way, offline, through a mixer of its own.
 *
 * A scan opens any file or URL the engine opens, through the media
 * wrapper, with the lists and the silence bound it is given, and decodes
 * its chosen audio stream at the stream's own rate and channels (16-bit).
 * Its time is bounded by its progress callback, which may cancel it at any
 * moment it is called (every quarter second of media at most, so within a
 * few milliseconds of wall time), and, while the source sends nothing, by
 * the silence bound; a watcher may abort its I/O from another thread.
 *
 * Threads: a scan runs on the calling thread and shares nothing; any
 * number may run at once.
 */
#ifndef KAVO_MIX_LOUDNESS_H
#define KAVO_MIX_LOUDNESS_H

#include <stdint.h>

#include "core/kavo_types.h"
#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

struct kavo_amixer;
struct velto_context;

/* The media time between two calls of a scan's progress callback. */
#define KAVO_SCAN_PROGRESS_SECONDS 0.25

/* Told the source's context once it exists (`live` 1) and before it is
 * released (`live` 0), so that another thread may abort its I/O
 * (velto_abort) in between. */
typedef void (*kavo_scan_watch_call)(void *user, struct velto_context *ctx, int live);

typedef struct kavo_scan_options {
    const char *protocols;     /* what the source may open; NULL: the wrapper's defaults */
    const char *formats;       /* the containers it may be; NULL: every one */
    int32_t io_timeout_ms;     /* silence bound; -1: the wrapper's default */
    int32_t audio_track;       /* the stream index scanned; -1: the one FFmpeg finds best */
    kavo_scan_progress_call progress; /* NULL: none */
    void *progress_user;
    kavo_scan_watch_call watch; /* NULL: none */
    void *watch_user;
} kavo_scan_options;

/* Options with the defaults: no lists, default bound, best track, no
 * callbacks. */
void kavo_scan_options_init(kavo_scan_options *o);

/* Receives bin `index` of a waveform: the lowest and highest sample of
 * every channel in it, over full scale (-1..1). Bins come in order. */
typedef void (*kavo_scan_bin_call)(void *user, int32_t index, float min, float max);

/*
 * Scans `url`: its loudness into *loud (NULL: not measured) and, with
 * bin_ms > 0 and max_bins > 0, its waveform: bins of bin_ms milliseconds
 * from its first sample (bin b holds the samples whose time falls in
 * [b * bin_ms, (b + 1) * bin_ms) ms; the last may be shorter) handed to
 * `bin`, at most max_bins of them, their count in *bins. Without loudness,
 * decoding stops once max_bins are told. 0; KAVO_E_ARG (-255) for a missing
 * URL, bin call or output, or a negative bin_ms or max_bins; KAVO_E_CANCELLED
 * when the progress callback answered non-zero; the open's or the read's
 * own code with its reason in `why` (`why_size` bytes, may be 0) when the
 * source cannot be opened or read, KAVO_E_NO_ENTRY (-3) when it has no
 * audio that decodes.
 */
int kavo_loudness_scan(const char *url, const kavo_scan_options *o, kavo_loudness *loud,
                       int32_t bin_ms, int32_t max_bins, kavo_scan_bin_call bin, void *bin_user,
                       int32_t *bins, char *why, int32_t why_size);

/*
 * Measures `frames` blocks of 1024 samples of an opened mixer's output
 * (kavo_amixer_get_mix_data) with rate and channels as it was opened, and
 * reports progress as the fraction of the blocks mixed. The mixer is
 * mixed from where it stands. 0; KAVO_E_ARG (-255); KAVO_E_CANCELLED; the
 * mixer's code.
 */
int kavo_loudness_scan_mixer(struct kavo_amixer *mixer, int64_t blocks,
                             kavo_scan_progress_call progress, void *user,
                             kavo_loudness *loud);

/* The constant gain that takes a source measured at `measured_lufs` to
 * `target_lufs`: 10^((target - measured) / 20). 1.0 (no change) when either
 * is not finite: a silent source is not raised. */
double kavo_loudness_gain(double measured_lufs, double target_lufs);

VELTO_END_DECLS

#endif
