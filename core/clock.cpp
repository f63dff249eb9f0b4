#include "core/clock.h"

#include <cstdlib>

kavo_time_sync *kavo_time_sync_alloc(void)
{
    return static_cast<kavo_time_sync *>(calloc(1, sizeof(kavo_time_sync)));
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
    return 0;
}

void kavo_time_sync_close(kavo_time_sync *sync)
{
    free(sync);
}
