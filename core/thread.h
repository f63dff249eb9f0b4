/*
 * Thread utilities: the lock and sleep functions used by every threaded
 * module of the player, a scoped guard over them, and a waitable signal
 * for threads that wait for another thread's progress.
 */
#ifndef KAVO_THREAD_H
#define KAVO_THREAD_H

#include <pthread.h>

#include "velto/velto/export.h"

VELTO_BEGIN_DECLS

/* Locks a heap-allocated default mutex; returns pthread_mutex_lock's result. */
VELTO_API int mix_lock(pthread_mutex_t *mutex);
/* Unlocks it; returns pthread_mutex_unlock's result. */
VELTO_API int mix_unlock(pthread_mutex_t *mutex);
/* Sleeps `ms` milliseconds, resuming after signals; returns 0. Kept for
 * the ABI: no thread of the player sleeps for a fixed time. */
VELTO_API int mix_sleep(int ms);

/* A waitable signal: a lock that guards whatever its waiters look at, and
 * a condition they wait on (C++ below). A thread that changes what they
 * look at notifies it; a waiter checks its condition under the lock, so
 * no notification is lost. Internal. */
typedef struct kavo_signal kavo_signal;
/* A new signal; NULL when out of memory. */
kavo_signal *kavo_signal_alloc(void);
/* Frees it; NULL is ignored. Nobody may wait on it any more. */
void kavo_signal_free(kavo_signal *signal);
/* Counts one event and wakes every waiter; takes the signal's lock for a
 * moment, so the caller must not hold it. NULL is ignored. */
void kavo_signal_notify(kavo_signal *signal);

VELTO_END_DECLS

#ifdef __cplusplus
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct kavo_signal {
    std::mutex lock;                 /* guards what the waiters look at */
    std::condition_variable changed; /* notified by kavo_signal_notify */
    /* Events notified so far, under `lock`. A waiter that notes the count
     * before it looks at what it waits for, and then waits until the count
     * has changed, misses no event that came in between. */
    uint64_t events = 0;

    /* Counts an event and wakes the waiters; the caller holds `lock`. */
    void notify_locked()
    {
        events++;
        changed.notify_all();
    }
};

/* Holds a mutex of the player's modules, taken through mix_lock, for the
 * scope of one block. */
class kavo_mix_guard {
public:
    explicit kavo_mix_guard(pthread_mutex_t *mutex) : mutex_(mutex) { mix_lock(mutex_); }
    ~kavo_mix_guard() { mix_unlock(mutex_); }
    kavo_mix_guard(const kavo_mix_guard &) = delete;
    kavo_mix_guard &operator=(const kavo_mix_guard &) = delete;

private:
    pthread_mutex_t *mutex_;
};
#endif

#endif
