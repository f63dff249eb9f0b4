// A close on another thread while an open or a save's set-up runs on the
// host's thread: the call in progress fails within a moment, the close
// returns within a second, nothing is used after it is freed (ASan) and no
// field is shared without order (TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

// Whether the call on the other thread has begun (a close may only cut
// short a call in progress: one that has not started yet would use a freed
// handle).
bool in_call(kavo_handle *h)
{
    kavo_core_sync *s = h->core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    return s->busy > 0;
}

// Starts `call` on a thread, waits until it is in progress and `ready`,
// spins for `delay_us`, then closes the handle on this thread.
CallRun close_during(kavo_handle *h, const std::function<int(kavo_handle *)> &call,
                 const std::function<bool()> &ready, int delay_us)
{
    CallRun run;
    std::atomic<bool> done{false};
    Clock::time_point returned;
    std::thread caller([&] {
        run.result = call(h);
        returned = Clock::now();
        done.store(true);
    });
    EXPECT_TRUE(kavo_test::wait_until([&] { return (in_call(h) && ready()) || done.load(); }));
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
