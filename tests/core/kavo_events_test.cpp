// A native host's notification callback: every end of a run told once, as
// an event code with the text a Java host gets, then the close event.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/kavo.h"
#include "support/core_host.h"
#include "support/events.h"
#include "support/owners.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::Events;
using kavo_test::fixture;
using kavo_test::HandlePtr;
using kavo_test::wait_until;

// The events after the first, which is the save's "save started".
std::vector<std::pair<int, std::string>> after_start(Events &events)
{
    auto seen = events.list();
    EXPECT_FALSE(seen.empty());
    // EXPECT_FALSE records the failure but carries on, so this return keeps seen[0] and erase()
    // off an empty list; the caller's own size check then fails too.
    if (seen.empty())
        return seen;
    EXPECT_EQ(seen[0], std::make_pair(int(KAVO_EVENT_STARTED), std::string("save started")));
    seen.erase(seen.begin());
    return seen;
}

// The handle is given the address of `events`, so a test declares its Events before the handle:
// locals are destroyed in reverse order, and the callback's target then outlives the handle. The
// checks are EXPECT, since ASSERT returns without a value and cannot stand in a function that
// returns one.
HandlePtr save_handle(const std::string &src, Events &events)
{
    HandlePtr h(kavo_alloc());
    EXPECT_EQ(kavo_set_url(h.get(), src.c_str()), 0);
    EXPECT_EQ(kavo_set_core_call_func(h.get(), reinterpret_cast<void *>(Events::call), &events),
              0);
    return h;
}

TEST(KavoEvents, FinishedSaveIsToldThenClosed)
{
    Events events;
    std::string out = kavo_test::scratch_path("events_saved.mp4");
    HandlePtr h = save_handle(fixture("av.mp4"), events);
    ASSERT_EQ(kavo_save_file(h.get(), out.c_str()), 0);
    // The three are "save started", "save finished" and the run's own "close"; waiting for all of
    // them leaves only what kavo_close adds to come later.
    ASSERT_TRUE(wait_until([&] { return events.count() >= 3; }, 60000));
    double progress = 0.0, duration = 0.0;
    EXPECT_EQ(kavo_get_save_progress(h.get(), &progress), 0);
    EXPECT_EQ(kavo_get_duration(h.get(), &duration), 0);
    EXPECT_NEAR(progress, duration, 0.05);
    // The figures are read before this, while the handle still exists. release() empties the
    // owner, so its destructor does not close the handle a second time.
    kavo_close(h.release());
    auto seen = after_start(events);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(int(KAVO_EVENT_SAVE_FINISHED), std::string("save finished")));
    EXPECT_EQ(seen[1], std::make_pair(int(KAVO_EVENT_CLOSE), std::string("close")));
    // The second "close" answers kavo_close itself; the first came with the end of the save.
    EXPECT_EQ(seen[2], seen[1]);
    EXPECT_GT(kavo_test::probe_duration(out), 1.9);
}

TEST(KavoEvents, FailedSetUpIsToldWithItsCodeAndReason)
{
    Events events;
    HandlePtr h = save_handle(fixture("av.mp4"), events);
    int r = kavo_save_file(h.get(), "/nonexistent-dir/out.mp4");
    ASSERT_LT(r, 0);
    auto seen = after_start(events);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, KAVO_EVENT_SAVE_FAILED);
    EXPECT_EQ(seen[0].second.rfind("save failed: " + std::to_string(r) + " ", 0), 0u)
        << seen[0].second;
    EXPECT_GT(seen[0].second.size(), std::string("save failed: -1 ").size());
    EXPECT_EQ(seen[1].first, KAVO_EVENT_CLOSE);
    EXPECT_EQ(kavo_get_status(h.get()), 0);
}

TEST(KavoEvents, CloseDuringASaveIsToldCancelled)
{
    Events events;
    std::string src = kavo_test::av_media("events_long.mp4", 20, 20);
    ASSERT_FALSE(src.empty());
    HandlePtr h = save_handle(src, events);
    ASSERT_EQ(kavo_save_file(h.get(), kavo_test::scratch_path("events_cut.mp4").c_str()), 0);
    kavo_close(h.release());
    // Read with no wait: both events must have been delivered by the time kavo_close returns.
    auto seen = after_start(events);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(int(KAVO_EVENT_SAVE_CANCELLED), std::string("save cancelled")));
    EXPECT_EQ(seen[1].first, KAVO_EVENT_CLOSE);
}

// A close while a save's set-up waits on a silent source: the set-up
// fails because the close aborted it, which is a cancel, never a failure,
// whichever thread comes to tell first; "close" comes last, once.
TEST(KavoEvents, CloseDuringASaveSetUpIsToldCancelledThenClosed)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        kavo_test::SilentServer server;
        ASSERT_TRUE(server.listening());
        Events events;
        HandlePtr h = save_handle(server.url("x.mp4"), events);
        // Starts at 1, so the check for a negative result passes only once kavo_save_file has
        // really answered with a failure.
        std::atomic<int> result{1};
        std::thread saver([&] {
            result.store(kavo_save_file(h.get(), kavo_test::scratch_path("never.mp4").c_str()));
        });
        // An accepted connection shows that the saver has already read h.get() and is inside the
        // set-up; without this wait, release() could empty the owner first and the save would get
        // a null handle.
        ASSERT_TRUE(wait_until([&] { return server.accepted() >= 1; }));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kavo_close(h.release());
        saver.join();
        EXPECT_LT(result.load(), 0);
        auto seen = after_start(events);
        ASSERT_EQ(seen.size(), 2u) << (seen.empty() ? "" : seen[0].second);
        EXPECT_EQ(seen[0], std::make_pair(int(KAVO_EVENT_SAVE_CANCELLED), std::string("save cancelled")));
        EXPECT_EQ(seen[1].first, KAVO_EVENT_CLOSE);
    }
}

} // namespace
