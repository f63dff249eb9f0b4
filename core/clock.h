/*
 * The audio/video clock of one player. Audio is the master.
 *
 * The clock follows the audio as it is heard: the playback thread records
 * every block the host takes (its pts, its duration and the wall time at
 * which the host took it), the host states how far its output lags behind
 * what it was handed (the output latency), and any thread asks what media
 * time is being heard at a given wall time. When a block ending at media
 * time e is handed out at wall time w, e - latency is heard at w (the
 * latency counts the block itself, and is at least one block), e at
 * w + latency; between hand-offs the
 * heard time advances with the wall clock, never past the end of the audio
 * handed out, never backwards, and not at all while the clock is paused.
 * Before the first block, and after a restart, it stands a latency before
 * the anchor (0.0, or the time given to kavo_time_sync_master): the audio
 * there is not heard before it is handed out; a clock paused there shows
 * the anchor.
 * A hand-off that comes within KAVO_TIME_SYNC_JITTER of the pace of those
 * before it is taken as that pace's jitter: the clock moves a sixteenth of
 * the way towards it, so that a late wake-up of the thread that hands the
 * blocks out does not shake the time; beyond it (a stall, a burst) the
 * clock follows the hand-off itself.
 *
 * Wall times are microseconds of FFmpeg's av_gettime_relative(), the
 * monotonic clock that kavo_time_sync_wall_now() reads; they are passed in
 * so that callers and tests decide what "now" is.
 *
 * Threads: the heard-time state is guarded by the clock's own lock, held
 * only for a few arithmetic steps, so latency, pause, resume and heard time
 * may come from any thread. The legacy fields audio_clock and video_clock
 * belong to the playback thread: the calls that write or read them
 * (kavo_time_sync_update, kavo_time_sync_need_show, kavo_time_sync_master
 * and kavo_time_sync_record_audio) are made there.
 *
 * How the player drives it:
 *   open:       sync = kavo_time_sync_alloc(); kavo_render_set_clock(render, sync)
 *   each block the host took, right after mixUpdateAudio returned 0:
 *               kavo_time_sync_record_audio(sync, pts, 1024.0 / rate,
 *                                           kavo_time_sync_wall_now())
 *   pause:      kavo_time_sync_pause(sync, kavo_time_sync_wall_now())
 *   resume:     kavo_time_sync_resume(sync, kavo_time_sync_wall_now())
 *   seek:       kavo_render_flush_pictures(render); kavo_time_sync_master(sync, target)
 *   host:       kavo_time_sync_set_output_latency(sync, seconds), any time
 *   position:   kavo_time_sync_heard_time(sync, kavo_time_sync_wall_now())
 *   close:      kavo_render_set_clock(render, NULL) (or close the render
 *               first), then kavo_time_sync_close(sync)
 */
#ifndef KAVO_CLOCK_H
#define KAVO_CLOCK_H

#include <stdint.h>

#include "velto/velto/export.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

/* How far the audio clock must be past a video frame's end before the legacy
 * rule of kavo_time_sync_need_show shows it: one 1024-sample block at 22050
 * Hz, whatever the actual rate. The heard time uses no margin. */
#define KAVO_TIME_SYNC_SHOW_MARGIN (1024.0 / 22050.0)

/* The `kind` argument of the clock functions. */
#define KAVO_TIME_SYNC_VIDEO 0
#define KAVO_TIME_SYNC_AUDIO 1

/* Seconds by which a hand-off may stray from the pace of those before it
 * and still count as jitter. */
#define KAVO_TIME_SYNC_JITTER 0.02

/* A record whose pts lies this many seconds or more behind the heard time
 * is a new timeline (timestamps that started again), not jitter: the heard
 * time follows it instead of standing still until it catches up. */
#define KAVO_TIME_SYNC_RESTART_GAP 1.0

struct kavo_time_sync_state; /* the heard-time state, private */

typedef struct kavo_time_sync {
    double audio_clock; /* seconds: pts of the audio last handed out (playback thread) */
    double video_clock; /* seconds: recorded with each video decision, never read */
    struct kavo_time_sync_state *state; /* owned; guarded by its own lock */
} kavo_time_sync;

/* A new clock: both legacy times 0.0, anchored at 0.0, latency 0, running;
 * NULL when memory is exhausted. */
VELTO_API kavo_time_sync *kavo_time_sync_alloc(void);

/* Legacy: kind 0 stores `time` as video_clock, kind 1 as audio_clock, other
 * kinds change nothing; `duration` is not used and the heard time is not
 * touched. Returns 0 (KAVO_E_ARG (-255) for a NULL clock). */
VELTO_API int kavo_time_sync_update(kavo_time_sync *sync, double time, double duration, int kind);
/* Legacy rule of the single-picture hand-off (unchanged): 1 when a unit of
 * `kind` with this pts and duration is due, else 0. Audio is always due;
 * video when audio_clock - margin > pts + duration. The picture queue of the
 * renderer does not use it: it shows the picture whose span holds the
 * heard time. */
VELTO_API int kavo_time_sync_need_show(kavo_time_sync *sync, double pts, double duration, int kind);
/* Re-anchors the clock at `time` (a seek, or a new start): audio_clock and
 * video_clock become `time`, the recorded audio is forgotten, and the heard
 * time stands a latency before `time` (at `time` while paused), also when
 * that is backwards, until the first block recorded afterwards is heard past
 * it. A paused clock stays paused. KAVO_E_ARG (-255) for a NULL clock, else
 * 0. */
VELTO_API int kavo_time_sync_master(kavo_time_sync *sync, double time);
/* Frees the clock; NULL is ignored. No other thread may use it any more. */
VELTO_API void kavo_time_sync_close(kavo_time_sync *sync);

/* The wall time now, in microseconds of av_gettime_relative(). */
VELTO_API int64_t kavo_time_sync_wall_now(void);
/* Seconds by which the audio heard lags behind the end of what the host
 * has been handed, the block it has just taken included: what its output
 * holds once it has taken a block (frames written less frames played) plus
 * the device's own delay. A blocking output of B seconds tells about B plus
 * that delay. A latency under one block (0 by default, for a host that
 * tells none) counts as one block: each block is heard from its hand-off
 * on. Any thread, any time. 0; KAVO_E_ARG (-255) for a NULL clock or a
 * latency that is negative or not finite (the latency stays). */
VELTO_API int kavo_time_sync_set_output_latency(kavo_time_sync *sync, double seconds);
/* The output latency in seconds; 0.0 for a NULL clock. */
VELTO_API double kavo_time_sync_output_latency(kavo_time_sync *sync);
/* Records a block of audio that the host took at `wall_us`: `pts` seconds
 * long `duration` seconds. Also sets audio_clock to `pts` (for the legacy
 * rule). 0; KAVO_E_ARG (-255) for a NULL clock or a pts that is not finite
 * (nothing changes). A duration that is negative or not finite counts as 0.
 */
VELTO_API int kavo_time_sync_record_audio(kavo_time_sync *sync, double pts, double duration,
                                          int64_t wall_us);
/* The media time, in seconds, being heard at `wall_us`. Non-decreasing from
 * call to call (a wall time earlier than one asked before answers the time
 * heard then) until kavo_time_sync_master; NaN for a NULL clock. */
VELTO_API double kavo_time_sync_heard_time(kavo_time_sync *sync, int64_t wall_us);
/* Stops the heard time at what is heard at `wall_us` (the host has paused its
 * output too). 0; KAVO_E_ARG (-255) for a NULL clock; a paused clock stays as
 * it is. */
VELTO_API int kavo_time_sync_pause(kavo_time_sync *sync, int64_t wall_us);
/* 1 while the clock is paused, 0 while it runs; KAVO_E_ARG (-255) for a NULL
 * clock. */
VELTO_API int kavo_time_sync_paused(kavo_time_sync *sync);
/* Restarts a paused clock at `wall_us`: the audio not yet heard when it
 * paused is heard from then on, the pause shifting every record's hand-off
 * time. 0; KAVO_E_ARG (-255) for a NULL clock; a running clock stays as it
 * is. */
VELTO_API int kavo_time_sync_resume(kavo_time_sync *sync, int64_t wall_us);

VELTO_END_DECLS

#endif
