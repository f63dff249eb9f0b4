/*
 * Thread utilities: the lock and sleep functions used by every threaded
 * module of the player, and a scoped guard over them.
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
/* Sleeps `ms` milliseconds, resuming after signals; returns 0. */
VELTO_API int mix_sleep(int ms);

VELTO_END_DECLS

#ifdef __cplusplus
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
