// A close on another thread while an open or a save's set-up runs on the
// host's thread: the call in progress fails within a moment, the close
// returns within a second, nothing is used after it is freed (ASan) and no
// field is shared without order (TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>
#include <random>
#include <string>
#include <thread>

#include "core/core_internal.h"
#include "core/kavo.h"
#include "support/native_sink.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavo_test::fixture;

int ms_between(Clock::time_point a, Clock::time_point b)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Busy-waits for `us` microseconds: picks a moment inside a call on the
// other thread without giving up the processor.
void spin_for(int us)
{
    auto until = Clock::now() + std::chrono::microseconds(us);
    while (Clock::now() < until) {
    }
}

struct CallRun {
    bool started = false; // the call was still running when the close began
    int call_ms = 0;      // from the close's start to the call's return
    int close_ms = 0;
    int result = 1;
};

// The events a handle's native callback got, in order.
struct EventLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> events;

    static void call(void *user, int event, const char *)
    {
        auto *log = static_cast<EventLog *>(user);
        std::lock_guard<std::mutex> guard(log->lock);
        log->events.push_back(event);
        log->changed.notify_all();
    }
    bool has(int event)
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::count(events.begin(), events.end(), event) > 0;
    }
    // Waits until `event` came or `done` holds (up to 30 s).
    bool wait_for(int event, const std::atomic<bool> &done)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] {
            return done.load() || std::count(events.begin(), events.end(), event) > 0;
        });
    }
};

// Starts `call` on a thread and waits, as the header tells a host to,
// until the call has entered (its "started" event) or returned; then, once
// `ready`, spins for `delay_us` and closes the handle on this thread.
CallRun close_during(kavo_handle *h, const std::function<int(kavo_handle *)> &call,
                 const std::function<bool()> &ready, int delay_us)
{
    CallRun run;
    EventLog log;
    EXPECT_EQ(kavo_set_event_call(h, EventLog::call, &log), 0);
    std::atomic<bool> done{false};
    Clock::time_point returned;
    std::thread caller([&] {
        run.result = call(h);
        returned = Clock::now();
        done.store(true);
        std::lock_guard<std::mutex> guard(log.lock);
        log.changed.notify_all();
    });
    EXPECT_TRUE(log.wait_for(KAVO_EVENT_STARTED, done));
    EXPECT_TRUE(kavo_test::wait_until([&] { return ready() || done.load(); }));
    spin_for(delay_us);
    run.started = !done.load();
    auto begin = Clock::now();
    kavo_close(h);
    run.close_ms = ms_between(begin, Clock::now());
    caller.join();
    run.call_ms = run.started ? ms_between(begin, returned) : 0;
    return run;
}

int open_call(kavo_handle *h)
{
    return kavo_open(h);
}

TEST(KavoClose, CloseAtRandomMomentsOfLocalOpensAndSaves)
{
    std::mt19937 rng(11);
    std::string src = fixture("av.mp4");
    std::string out = kavo_test::scratch_path("close_random.mp4");
    auto save_call = [&out](kavo_handle *h) { return kavo_save_file(h, out.c_str()); };
    int cut = 0;
    for (int i = 0; i < 120; i++) {
        kavo_handle *h = kavo_alloc();
        ASSERT_EQ(kavo_set_url(h, src.c_str()), 0);
        ASSERT_EQ(kavo_set_audio_sink(h, nullptr, kavo_test::NativeSink::take_all, nullptr), 0);
        bool save = i % 2 == 1;
        CallRun run = close_during(h, save ? std::function<int(kavo_handle *)>(save_call) : open_call,
                               [] { return true; }, int(rng() % 20000));
        EXPECT_LT(run.close_ms, 1000);
        cut += run.started;
    }
    EXPECT_GT(cut, 0) << "no close landed inside a call";
}

TEST(KavoClose, CloseDuringAnOpenOrSaveOnASilentServer)
{
    for (bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "open");
        kavo_test::SilentServer server;
        ASSERT_TRUE(server.listening());
        std::string out = kavo_test::scratch_path("close_silent.mp4");
        kavo_handle *h = kavo_alloc();
        ASSERT_EQ(kavo_set_url(h, server.url("x.mp4").c_str()), 0);
        ASSERT_EQ(kavo_set_audio_sink(h, nullptr, kavo_test::NativeSink::take_all, nullptr), 0);
        auto call = [&](kavo_handle *handle) {
            return save ? kavo_save_file(handle, out.c_str()) : kavo_open(handle);
        };
        CallRun run = close_during(h, call, [&] { return server.accepted() >= 1; }, 20000);
        ASSERT_TRUE(run.started) << "the call ended before the close";
        EXPECT_LT(run.result, 0);
        EXPECT_LT(run.call_ms, 200);
        EXPECT_LT(run.close_ms, 1000);
    }
}

} // namespace

namespace {

bool is_end(int event)
{
    return event == KAVO_EVENT_SAVE_FINISHED || event == KAVO_EVENT_SAVE_FAILED ||
           event == KAVO_EVENT_SAVE_CANCELLED;
}

// A save of a short source, started on this thread, closed `delay_us`
// after it returned; the events it was told.
std::vector<int> save_then_close(const std::string &src, const std::string &out, int delay_us)
{
    EventLog log;
    kavo_handle *h = kavo_alloc();
    EXPECT_EQ(kavo_set_url(h, src.c_str()), 0);
    EXPECT_EQ(kavo_set_event_call(h, EventLog::call, &log), 0);
    EXPECT_EQ(kavo_save_file(h, out.c_str()), 0);
    if (delay_us < 0)
        EXPECT_TRUE(kavo_test::wait_until([&] { return log.has(KAVO_EVENT_CLOSE); }));
    else
        spin_for(delay_us);
    kavo_close(h);
    return log.events;
}

} // namespace

// A close that comes as the save ends by itself: whichever thread tells the
// end, it is told exactly once and before the close's "close", which is
// the last event.
TEST(KavoClose, ClosesRacingSavesThatEndByThemselvesTellOneEndBeforeClose)
{
    std::string src = fixture("video_only.mp4");
    std::string out = kavo_test::scratch_path("close_race_end.mp4");
    auto begin = Clock::now();
    std::vector<int> whole = save_then_close(src, out, -1);
    int save_us = int(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin)
                          .count());
    ASSERT_EQ(whole, (std::vector<int>{KAVO_EVENT_STARTED, KAVO_EVENT_SAVE_FINISHED,
                                       KAVO_EVENT_CLOSE, KAVO_EVENT_CLOSE}));
    std::mt19937 rng(23);
    int finished = 0, cancelled = 0;
    for (int i = 0; i < 300; i++) {
        int delay = int(rng() % uint32_t(save_us + save_us / 4 + 1));
        std::vector<int> events = save_then_close(src, out, delay);
        SCOPED_TRACE("round " + std::to_string(i) + ", close after " + std::to_string(delay) +
                     " us");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(std::count_if(events.begin(), events.end(), is_end), 1);
        EXPECT_EQ(events.back(), KAVO_EVENT_CLOSE);
        auto end = std::find_if(events.begin(), events.end(), is_end);
        ASSERT_NE(end, events.end());
        finished += *end == KAVO_EVENT_SAVE_FINISHED;
        cancelled += *end == KAVO_EVENT_SAVE_CANCELLED;
        // Only the close's "close" and, for a save that ended by itself,
        // the one after its end follow the end.
        EXPECT_LE(events.end() - end, 3);
        EXPECT_EQ(events.front(), KAVO_EVENT_STARTED);
        EXPECT_EQ(end - events.begin(), 1);
    }
    // Both sides of the race were met.
    EXPECT_GT(finished, 0);
    EXPECT_GT(cancelled, 0);
}

// A call that starts while the close runs, from the close's own "close"
// callback here, is refused: the handle is still there, and closing.
TEST(KavoClose, CallsStartedDuringTheCloseAreRefused)
{
    struct During {
        kavo_handle *h;
        int open = 1, save = 1, set_call = 1;
        static void call(void *user, int event, const char *)
        {
            auto *d = static_cast<During *>(user);
            if (event != KAVO_EVENT_CLOSE)
                return;
            d->open = kavo_open(d->h);
            d->save = kavo_save_file(d->h, "/dev/null/x.mp4");
            d->set_call = kavo_set_event_call(d->h, call, d);
        }
    } during;
    during.h = kavo_alloc();
    ASSERT_EQ(kavo_set_url(during.h, fixture("av.mp4").c_str()), 0);
    ASSERT_EQ(kavo_set_audio_sink(during.h, nullptr, kavo_test::NativeSink::take_all, nullptr), 0);
    ASSERT_EQ(kavo_set_event_call(during.h, During::call, &during), 0);
    ASSERT_EQ(kavo_open(during.h), 0);
    kavo_close(during.h);
    EXPECT_EQ(during.open, KAVO_E_STATE);
    EXPECT_EQ(during.save, KAVO_E_STATE);
    EXPECT_EQ(during.set_call, KAVO_E_STATE);
}
