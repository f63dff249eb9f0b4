#include "core/thread.h"

extern "C" {
#include <libavutil/time.h>
}

int mix_lock(pthread_mutex_t *mutex)
{
    return pthread_mutex_lock(mutex);
}

int mix_unlock(pthread_mutex_t *mutex)
{
    return pthread_mutex_unlock(mutex);
}

int mix_sleep(int ms)
{
    if (ms <= 0)
        return 0;
    // av_usleep restarts the sleep when a signal interrupts it.
    av_usleep(static_cast<unsigned>(ms) * 1000u);
    return 0;
}
