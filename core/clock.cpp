#include "core/clock.h"

#include <pthread.h>

#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/time.h>
}

#include "core/thread.h"

// The heard-time state. Wall times are stored with the pauses taken out
// ("clock time": wall time less `paused_total`), so that a resume shifts
// every record at once.
struct kavo_time_sync_state {
    pthread_mutex_t *lock;  // guards every field below
    double latency;         // seconds from hand-off to hearing
    double anchor;          // where the time starts (alloc, master)
    bool have_block;        // a block was recorded since the anchor
    double block_pts;       // the last block recorded
    double block_duration;
    double block_at;        // its hand-off as the clock keeps it, clock time (us)
    bool have_floor;        // a time was answered since the anchor
    double floor;           // the time last answered
    bool paused;
    int64_t paused_at;      // wall time of the pause (us)
    int64_t paused_total;   // microseconds spent paused so far
};

namespace {

// Clock time of wall time `wall_us`: frozen while paused.
int64_t clock_time(const kavo_time_sync_state *s, int64_t wall_us)
{
    int64_t wall = s->paused && wall_us > s->paused_at ? s->paused_at : wall_us;
    return wall - s->paused_total;
}

// The end of the last block handed out: the media time the host has been
// handed up to.
double handed_end(const kavo_time_sync_state *s)
{
    return s->block_pts + s->block_duration;
}

// How far what is heard lags behind that end: the latency told, and at
// least the block just taken, which an output that plays in real time
// still holds when it has taken it (so a host that tells no latency hears
// each block from its hand-off on).
double lag(const kavo_time_sync_state *s)
{
    return std::fmax(s->latency, s->block_duration);
}

// What is heard at clock time `t`, not yet held to the floor. The latency
// is the lag behind what has been handed out, the block just taken
// included: at its hand-off the time heard is the block's end less the
// lag, and it runs on with the wall clock up to that end. Before any block
// the audio at the anchor is not heard yet, unless the clock is paused:
// then the anchor is shown.
double heard_at(const kavo_time_sync_state *s, int64_t t)
{
    if (!s->have_block)
        return s->paused ? s->anchor : s->anchor - s->latency;
    double h = handed_end(s) + (static_cast<double>(t) - s->block_at) / 1e6 - lag(s);
    return std::fmin(h, handed_end(s));
}

// The hand-off time the clock keeps for a block taken at clock time `at`:
// within the jitter bound of the pace of the blocks before, a sixteenth of
// the way from that pace to `at`, so that late wake-ups of the thread that
// hands the blocks out do not shake the time; beyond it (a stall, a burst,
// a new start) `at` itself.
double smoothed_hand_off(const kavo_time_sync_state *s, double pts, int64_t at)
{
    if (!s->have_block)
        return static_cast<double>(at);
    double paced = s->block_at + (pts - s->block_pts) * 1e6;
    double off = static_cast<double>(at) - paced;
    if (std::fabs(off) > KAVO_TIME_SYNC_JITTER * 1e6)
        return static_cast<double>(at);
    return paced + off / 16.0;
}

} // namespace

kavo_time_sync *kavo_time_sync_alloc(void)
{
    auto *sync = static_cast<kavo_time_sync *>(calloc(1, sizeof(kavo_time_sync)));
    auto *state = static_cast<kavo_time_sync_state *>(calloc(1, sizeof(kavo_time_sync_state)));
    auto *lock = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!sync || !state || !lock || pthread_mutex_init(lock, nullptr) != 0) {
        free(lock);
        free(state);
        free(sync);
        return nullptr;
    }
    state->lock = lock;
    sync->state = state;
    return sync;
}

int kavo_time_sync_update(kavo_time_sync *sync, double time, double duration, int kind)
{
    (void)duration;
    // The core stores the result of alloc without testing it: answer a
    // missing clock instead of crashing.
    if (!sync)
        return KAVO_E_ARG;
    if (kind == KAVO_TIME_SYNC_VIDEO)
        sync->video_clock = time;
    else if (kind == KAVO_TIME_SYNC_AUDIO)
        sync->audio_clock = time;
    return 0;
}

int kavo_time_sync_need_show(kavo_time_sync *sync, double pts, double duration, int kind)
{
    if (kind == KAVO_TIME_SYNC_AUDIO)
        return 1;
    if (kind != KAVO_TIME_SYNC_VIDEO || !sync)
        return 0;
    // Strict, and false whenever a NaN is involved.
    return sync->audio_clock - KAVO_TIME_SYNC_SHOW_MARGIN > pts + duration ? 1 : 0;
}

int kavo_time_sync_master(kavo_time_sync *sync, double time)
{
    if (!sync)
        return KAVO_E_ARG;
    sync->audio_clock = time;
    sync->video_clock = time;
    kavo_time_sync_state *s = sync->state;
    kavo_mix_guard guard(s->lock);
    s->anchor = time;
    s->have_block = false;
    s->have_floor = false;
    return 0;
}

void kavo_time_sync_close(kavo_time_sync *sync)
{
    if (!sync)
        return;
    pthread_mutex_destroy(sync->state->lock);
    free(sync->state->lock);
    free(sync->state);
    free(sync);
}

int64_t kavo_time_sync_wall_now(void)
{
    return av_gettime_relative();
}

int kavo_time_sync_set_output_latency(kavo_time_sync *sync, double seconds)
{
    if (!sync || !std::isfinite(seconds) || seconds < 0.0)
        return KAVO_E_ARG;
    kavo_mix_guard guard(sync->state->lock);
    sync->state->latency = seconds;
    return 0;
}

double kavo_time_sync_output_latency(kavo_time_sync *sync)
{
    if (!sync)
        return 0.0;
    kavo_mix_guard guard(sync->state->lock);
    return sync->state->latency;
}

int kavo_time_sync_record_audio(kavo_time_sync *sync, double pts, double duration,
                                int64_t wall_us)
{
    if (!sync || !std::isfinite(pts))
        return KAVO_E_ARG;
    sync->audio_clock = pts;
    kavo_time_sync_state *s = sync->state;
    kavo_mix_guard guard(s->lock);
    s->block_at = smoothed_hand_off(s, pts, wall_us - s->paused_total);
    s->block_pts = pts;
    s->block_duration = std::isfinite(duration) && duration > 0.0 ? duration : 0.0;
    s->have_block = true;
    // Timestamps that started again far behind what is heard: follow them
    // rather than stand still until they catch up.
    if (s->have_floor && handed_end(s) - lag(s) + KAVO_TIME_SYNC_RESTART_GAP <= s->floor)
        s->have_floor = false;
    return 0;
}

double kavo_time_sync_heard_time(kavo_time_sync *sync, int64_t wall_us)
{
    if (!sync)
        return NAN;
    kavo_time_sync_state *s = sync->state;
    kavo_mix_guard guard(s->lock);
    double h = heard_at(s, clock_time(s, wall_us));
    if (!s->have_floor || h > s->floor)
        s->floor = h;
    s->have_floor = true;
    return s->floor;
}

int kavo_time_sync_pause(kavo_time_sync *sync, int64_t wall_us)
{
    if (!sync)
        return KAVO_E_ARG;
    kavo_time_sync_state *s = sync->state;
    kavo_mix_guard guard(s->lock);
    if (!s->paused) {
        s->paused = true;
        s->paused_at = wall_us;
    }
    return 0;
}

int kavo_time_sync_paused(kavo_time_sync *sync)
{
    if (!sync)
        return KAVO_E_ARG;
    kavo_mix_guard guard(sync->state->lock);
    return sync->state->paused ? 1 : 0;
}

int kavo_time_sync_resume(kavo_time_sync *sync, int64_t wall_us)
{
    if (!sync)
        return KAVO_E_ARG;
    kavo_time_sync_state *s = sync->state;
    kavo_mix_guard guard(s->lock);
    if (s->paused) {
        if (wall_us > s->paused_at)
            s->paused_total += wall_us - s->paused_at;
        s->paused = false;
    }
    return 0;
}
