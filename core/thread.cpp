#include "core/thread.h"

#include <new>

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

kavo_signal *kavo_signal_alloc(void)
{
    return new (std::nothrow) kavo_signal;
}

void kavo_signal_free(kavo_signal *signal)
{
    delete signal;
}

void kavo_signal_notify(kavo_signal *signal)
{
    if (!signal)
        return;
    // Taking the lock orders the change the caller made before this call
    // against a waiter that is between checking its condition and waiting.
    std::lock_guard<std::mutex> guard(signal->lock);
    signal->notify_locked();
}
