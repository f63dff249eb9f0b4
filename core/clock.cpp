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
    bool have_block;        // a block was recorded since the last anchor
    double block_pts;       // the last block recorded
    double block_duration;
    int64_t block_at;       // its hand-off, clock time (us)
    double floor;           // the anchor, or the heard time last answered
    bool paused;
    int64_t paused_at;      // wall time of the pause (us)
    int64_t paused_total;   // microseconds spent paused so far
};

namespace {

double seconds(int64_t us)
{
    return static_cast<double>(us) / 1e6;
}

// Clock time of wall time `wall_us`: frozen while paused.
int64_t clock_time(const kavo_time_sync_state *s, int64_t wall_us)
{
    int64_t wall = s->paused && wall_us > s->paused_at ? s->paused_at : wall_us;
    return wall - s->paused_total;
}

// What the last block says is heard at clock time `t`, not yet held to
// the floor: its pts is heard `latency` after its hand-off, and the time
// runs on with the wall clock up to the end of the audio handed out.
double heard_at(const kavo_time_sync_state *s, int64_t t)
{
    if (!s->have_block)
        return s->floor;
    double h = s->block_pts + seconds(t - s->block_at) - s->latency;
    return std::fmin(h, s->block_pts + s->block_duration);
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
        return -255;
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
        return -255;
    sync->audio_clock = time;
    sync->video_clock = time;
    kavo_time_sync_state *s = sync->state;
    kavo_mix_guard guard(s->lock);
    s->have_block = false;
    s->floor = time;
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
        return -255;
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
        return -255;
    sync->audio_clock = pts;
    kavo_time_sync_state *s = sync->state;
    kavo_mix_guard guard(s->lock);
    s->block_pts = pts;
    s->block_duration = std::isfinite(duration) && duration > 0.0 ? duration : 0.0;
    s->block_at = wall_us - s->paused_total;
    s->have_block = true;
    // Timestamps that started again far behind what is heard: follow them
    // rather than stand still until they catch up.
    if (pts - s->latency + KAVO_TIME_SYNC_RESTART_GAP <= s->floor)
        s->floor = pts - s->latency;
    return 0;
}

double kavo_time_sync_heard_time(kavo_time_sync *sync, int64_t wall_us)
{
    if (!sync)
        return NAN;
    kavo_time_sync_state *s = sync->state;
    kavo_mix_guard guard(s->lock);
    double h = heard_at(s, clock_time(s, wall_us));
    if (h > s->floor)
        s->floor = h;
    return s->floor;
}

int kavo_time_sync_pause(kavo_time_sync *sync, int64_t wall_us)
{
    if (!sync)
        return -255;
    kavo_time_sync_state *s = sync->state;
    kavo_mix_guard guard(s->lock);
    if (!s->paused) {
        s->paused = true;
        s->paused_at = wall_us;
    }
    return 0;
}

int kavo_time_sync_resume(kavo_time_sync *sync, int64_t wall_us)
{
    if (!sync)
        return -255;
    kavo_time_sync_state *s = sync->state;
    kavo_mix_guard guard(s->lock);
    if (s->paused) {
        if (wall_us > s->paused_at)
            s->paused_total += wall_us - s->paused_at;
        s->paused = false;
    }
    return 0;
}
