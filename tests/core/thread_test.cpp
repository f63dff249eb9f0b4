// The thread utilities: sleeping through signals, and lock results.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <pthread.h>

#include "core/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Written from the signal handler and read by the test, so it must be an atomic; a handler may
// touch little else without risk.
std::atomic<int> signals_seen{0};

void on_signal(int)
{
    signals_seen.fetch_add(1);
}

double elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

TEST(Threads, SleepZeroReturnsAtOnce)
{
    auto t0 = Clock::now();
    // Zero and negative times both count as success, returning 0 without a wait.
    EXPECT_EQ(mix_sleep(0), 0);
    EXPECT_EQ(mix_sleep(-5), 0);
    // Generous bound: a zero sleep must not turn into a real wait.
    EXPECT_LT(elapsed_ms(t0), 1000.0);
}

// Signals keep arriving while the thread sleeps; a sleep interrupted by one
// must still last its full time.
TEST(Threads, SleepLastsThroughSignals)
{
    struct sigaction sa = {};
    // The previous action for SIGUSR1 is kept here and put back at the end of the test, once no
    // sender is left to raise the signal.
    struct sigaction old = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the sleep call sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    for (int ms : {3, 20}) {
        SCOPED_TRACE(ms);
        std::atomic<bool> sleeping{false}, done{false};
        pthread_t sleeper = pthread_self();
        // Aims at the sleeping thread itself, as a signal sent to the process could be taken by
        // another thread. At one signal every 200 microseconds or slower, a 3 ms sleep leaves room
        // for up to about 15.
        std::thread sender([&] {
            while (!done.load()) {
                if (sleeping.load())
                    pthread_kill(sleeper, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        signals_seen = 0;
        int during = 0;
        double slept = 0.0;
        // Repeat until a signal landed inside the sleep at least once.
        for (int attempt = 0; attempt < 50 && during == 0; attempt++) {
            int before = signals_seen.load();
            sleeping = true;
            auto t0 = Clock::now();
            int r = mix_sleep(ms);
            slept = elapsed_ms(t0);
            sleeping = false;
            EXPECT_EQ(r, 0);
            EXPECT_GE(slept, ms);
            during = signals_seen.load() - before;
        }
        // Must be set before the join, or the sender would loop forever.
        done = true;
        sender.join();
        EXPECT_GT(during, 0) << "no signal arrived during the sleep";
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(Threads, LockExcludesOtherThreads)
{
    auto *mutex = new pthread_mutex_t;
    ASSERT_EQ(pthread_mutex_init(mutex, nullptr), 0);
    long counter = 0;
    // The read and the write are kept apart on purpose: the fence stops the compiler from folding
    // them into one addition, so without the lock two threads could read the same value and lose a
    // count. Two threads of 20000 rounds must give exactly 40000.
    auto work = [&] {
        for (int i = 0; i < 20000; i++) {
            ASSERT_EQ(mix_lock(mutex), 0);
            long v = counter;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            counter = v + 1;
            ASSERT_EQ(mix_unlock(mutex), 0);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);

    ASSERT_EQ(mix_lock(mutex), 0);
    int other = -1;
    // The trylock runs on a second thread while this one holds the mutex; joining in the same
    // statement makes its result readable on the next line.
    std::thread([&] { other = pthread_mutex_trylock(mutex); }).join();
    EXPECT_EQ(other, EBUSY);
    EXPECT_EQ(mix_unlock(mutex), 0);
    std::thread([&] {
        other = mix_lock(mutex);
        mix_unlock(mutex);
    }).join();
    EXPECT_EQ(other, 0);
    pthread_mutex_destroy(mutex);
    delete mutex;
}

// The results are pthread's own: an error-checking mutex reports misuse.
TEST(Threads, LockResultsArePassedThrough)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the deliberate misuse of the mutex below is what ThreadSanitizer reports";
#endif
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t mutex;
    ASSERT_EQ(pthread_mutex_init(&mutex, &attr), 0);
    pthread_mutexattr_destroy(&attr);

    EXPECT_EQ(mix_unlock(&mutex), EPERM);
    EXPECT_EQ(mix_lock(&mutex), 0);
    // The owner locking again gets an error instead of blocking. The failed call adds no second
    // hold, so the single unlock at the end releases the mutex.
    EXPECT_EQ(mix_lock(&mutex), EDEADLK);
    int other = -1;
    std::thread([&] { other = mix_unlock(&mutex); }).join();
    EXPECT_EQ(other, EPERM);
    EXPECT_EQ(mix_unlock(&mutex), 0);
    pthread_mutex_destroy(&mutex);
}

} // namespace
