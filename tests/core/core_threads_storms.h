// The player's threads under storms of calls from the host: seeks, pause
// and play, source changes, closes at random moments, and a host callback
// that blocks. The tests take the host as their parameter; each file that
// includes this one instantiates them on its host: the real JVM
// (core_threads_jvm_test.cpp) and a FakeJava, which ThreadSanitizer can
// run (core_threads_test.cpp). A design that polls passes these by luck at
// best: a lost wake-up leaves a player silent, a seek answered by the
// playback thread waits for its callbacks.
#ifndef KAVO_TEST_CORE_THREADS_STORMS_H
#define KAVO_TEST_CORE_THREADS_STORMS_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core_internal.h"
#include "core/kavo.h"
#include "support/core_host.h"
#include "support/stages.h"
#include "support/storm_host.h"
#include "support/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavo_test::StormHost;
using kavo_test::StormHostKind;
using kavo_test::wait_until;

constexpr double kBlock = 1024.0 / 44100.0;
// A functional bound on a call that must not wait for the playback thread
// (it is far above what such a call takes, far below a blocked callback).
constexpr int kPromptMs = 500;

std::string ten_seconds()
{
    return kavo_test::av_media("threads.mp4", 10, 10);
}

// The storms, on the host the parameter makes.
class CoreThreads : public testing::TestWithParam<StormHostKind> {};

// The host's name in the names of the tests.
std::string host_name(const testing::TestParamInfo<StormHostKind> &info)
{
    return info.param.name;
}

int ms_since(Clock::time_point start)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A handle that plays `url` to the Java objects of `vm`, its mix sources
// served through the Java bridge.
kavo_handle *java_handle(const std::string &url, JavaVM *vm, jobject core, jobject render)
{
    kavo_handle *h = kavo_alloc();
    EXPECT_EQ(kavo_set_url(h, url.c_str()), 0);
    EXPECT_EQ(kavo_set_vm(h, vm), 0);
    EXPECT_EQ(kavo_set_core_obj(h, core), 0);
    EXPECT_EQ(kavo_set_render_obj(h, render), 0);
    EXPECT_EQ(kavo_set_call(h, jni_mix_data_bridge), 0);
    return h;
}

// A player on a host of the given kind: the render object's output plays in
// real time with room for `capacity` blocks; the core object's mixDataCall
// serves the host's mix sources through the Java bridge.
struct Player {
    Player(const StormHostKind &kind, const std::string &url, int capacity = 4)
        : host(kind.make(capacity)), out(*host),
          h(java_handle(url, out.vm(), out.core_obj(), out.render_obj()))
    {
    }
    ~Player() { close(); }
    void close()
    {
        kavo_close(h);
        h = nullptr;
    }
    int status() const { return kavo_get_status(h); }
    // Waits until the host has taken `n` more blocks.
    bool flows(int n = 3, int timeout_ms = 10000) const
    {
        int from = out.taken();
        return wait_until([&] { return out.taken() >= from + n; }, timeout_ms);
    }

    std::unique_ptr<StormHost> host;
    StormHost &out; // *host: the output and the mix source
    kavo_handle *h;
};

bool near(double a, double b, double tolerance)
{
    return std::fabs(a - b) <= tolerance;
}

// The offers around a seek: `from` is their count when the seek was
// called, `returned` when it had returned; `previous` is where the seek
// before went (NaN: none).
struct SeekMarks {
    size_t from;
    size_t returned;
    double target;
    double previous = NAN;
};

// Whether the blocks handed out after a seek go to its target. Before
// them come only blocks of the run before the seek (each continues the one
// before it, or starts at the previous seek's target), and of those at
// most one after the seek returned: the one whose offer was under way when
// the seek began (no call of the host's is waited for).
testing::AssertionResult lands_on(const std::vector<StormHost::Offer> &offers,
                                  const SeekMarks &m)
{
    const double tolerance = 1.5 / 44100; // exact seek: the sound starts at the target
    int late = 0;
    for (size_t k = m.from; k < offers.size(); k++) {
        double pts = offers[k].pts;
        if (near(pts, m.target, tolerance))
            return late <= 1 ? testing::AssertionSuccess()
                             : testing::AssertionFailure()
                                   << late << " blocks of before the seek came after it";
        double before = k > 0 ? offers[k - 1].pts : NAN;
        bool goes_on = near(pts, before, 1e-9) || near(pts, before + kBlock, 1e-6) ||
                       near(pts, m.previous, tolerance);
        if (!goes_on)
            return testing::AssertionFailure()
                   << "offer " << k - m.from << " after the seek began is at " << pts
                   << " s, after " << before << " s; the seek went to " << m.target
                   << " s, the one before to " << m.previous << " s";
        late += k >= m.returned;
    }
    return testing::AssertionFailure() << "no offer at the target yet";
}

// Waits for `n` offers after `from`.
bool offered_after(const Player &p, size_t from, size_t n)
{
    return wait_until([&] { return p.out.offer_count() >= from + n; });
}

// Seeks and notes the marks; the seek's answer in *r.
SeekMarks seek_marked(const Player &p, double target, double previous, int *r)
{
    SeekMarks m{p.out.offer_count(), 0, target, previous};
    *r = kavo_seek(p.h, target);
    m.returned = p.out.offer_count();
    return m;
}

// Waits until the blocks after the seek have gone to its target.
testing::AssertionResult landed(const Player &p, const SeekMarks &m)
{
    if (wait_until([&] { return lands_on(p.out.offers(), m); }))
        return testing::AssertionSuccess();
    return lands_on(p.out.offers(), m);
}

// 200 seeks to random places while playing, many back to back: each one
// answers 0 at once, the status stays playing, the position is the target,
// and the blocks handed out after a seek start at its target.
TEST_P(CoreThreads, SeekStormLandsEverySeekOnItsTarget)
{
    std::string src = ten_seconds();
    ASSERT_FALSE(src.empty());
    Player p(GetParam(), src);
    ASSERT_EQ(kavo_open(p.h), 0);
    ASSERT_TRUE(p.flows(5));
    std::mt19937 rng(7);
    int checked = 0;
    double previous = NAN;
    for (int i = 0; i < 200; i++) {
        double target =
            std::round(std::uniform_real_distribution<double>(0.0, 8.5)(rng) * 1000) / 1000;
        int r;
        SeekMarks marks = seek_marked(p, target, previous, &r);
        previous = target;
        ASSERT_EQ(r, 0) << "seek " << i;
        ASSERT_EQ(p.status(), KAVO_CORE_PLAYING);
        double position = -1.0;
        ASSERT_EQ(kavo_get_position(p.h, &position), 0);
        EXPECT_GE(position, target - 1e-9) << "seek " << i;
        EXPECT_LT(position, target + 0.5) << "seek " << i;
        if (rng() % 4 != 0 && i != 199)
            continue; // back to back
        ASSERT_TRUE(landed(p, marks)) << "seek " << i;
        previous = NAN; // the blocks of the seek before are all out
        checked++;
    }
    EXPECT_GT(checked, 20);
    EXPECT_EQ(p.status(), KAVO_CORE_PLAYING);
}

// Seeks from several threads at once: every call answers, and playback goes
// on from where the stage stands, the target of one of the calls.
TEST_P(CoreThreads, SeeksFromSeveralThreadsAtOnceAgreeOnWhereTheStageIs)
{
    std::string src = ten_seconds();
    ASSERT_FALSE(src.empty());
    Player p(GetParam(), src);
    ASSERT_EQ(kavo_open(p.h), 0);
    ASSERT_TRUE(p.flows());
    for (int round = 0; round < 20; round++) {
        std::vector<double> targets = {1.0 + round * 0.1, 3.0 + round * 0.1, 5.0 + round * 0.1};
        std::vector<std::thread> seekers;
        std::atomic<int> failures{0};
        size_t from = p.out.offer_count();
        for (double t : targets)
            seekers.emplace_back([&, t] { failures += kavo_seek(p.h, t) != 0; });
        for (std::thread &t : seekers)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        // The blocks go to the target of one of the seeks, and stay there.
        size_t after = p.out.offer_count();
        ASSERT_TRUE(offered_after(p, after, 3));
        std::vector<StormHost::Offer> offers = p.out.offers();
        size_t k = offers.size() - 1;
        auto goes_on = [&](size_t i) {
            double before = offers[i - 1].pts; // the block before, or the refused one again
            return near(offers[i].pts, before + kBlock, 1e-6) || near(offers[i].pts, before, 1e-9);
        };
        while (k > from && goes_on(k))
            k--;
        bool landed = false;
        for (double t : targets)
            landed = landed || near(offers[k].pts, t, 1.5 / 44100);
        EXPECT_TRUE(landed) << "round " << round << ": the blocks after the seeks start at "
                            << offers[k].pts;
    }
}

// Pause and play in a storm, some back to back: after the last play the
// blocks flow again (no wake-up was lost), after the last pause none is
// offered but the one that may be on its way, and a seek while paused
// hands nothing out until play, which starts at its target.
TEST_P(CoreThreads, PauseResumeStormLosesNoWakeUp)
{
    std::string src = ten_seconds();
    ASSERT_FALSE(src.empty());
    Player p(GetParam(), src);
    ASSERT_EQ(kavo_open(p.h), 0);
    ASSERT_TRUE(p.flows());
    std::mt19937 rng(3);
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(kavo_pause(p.h), 0);
        ASSERT_EQ(p.status(), KAVO_CORE_PAUSED);
        if (rng() % 8 == 0)
            std::this_thread::yield();
        ASSERT_EQ(kavo_play(p.h), 0);
        ASSERT_EQ(p.status(), KAVO_CORE_PLAYING);
        if (rng() % 10 == 0) {
            ASSERT_TRUE(p.flows(1)) << "play " << i << " did not wake the loop";
        }
    }
    ASSERT_TRUE(p.flows(10)) << "the last play did not wake the loop";

    ASSERT_EQ(kavo_pause(p.h), 0);
    int paused_at = p.out.offered();
    EXPECT_FALSE(wait_until([&] { return p.out.offered() > paused_at + 1; }, 500));
    paused_at = p.out.offered();
    ASSERT_EQ(kavo_seek(p.h, 4.0), 0);
    EXPECT_EQ(p.status(), KAVO_CORE_PAUSED);
    double position = -1.0;
    ASSERT_EQ(kavo_get_position(p.h, &position), 0);
    EXPECT_DOUBLE_EQ(position, 4.0);
    EXPECT_FALSE(wait_until([&] { return p.out.offered() > paused_at; }, 300));
    size_t from = p.out.offer_count();
    ASSERT_EQ(kavo_play(p.h), 0);
    ASSERT_TRUE(offered_after(p, from, 1));
    EXPECT_NEAR(p.out.offers()[from].pts, 4.0, 1.5 / 44100);
}

// A native mix callback, beside the Java bridge, for kavo_set_call.
std::atomic<int> native_calls{0};

int32_t native_source(void *, const char *, uint8_t *buffer, int32_t len)
{
    native_calls++;
    memset(buffer, 0x11, size_t(len));
    return len;
}

// Another thread adds and selects sources and swaps the mix callback, many
// times, while the control thread seeks: the blocks keep flowing, and both
// callbacks serve the sources.
TEST_P(CoreThreads, SourcesChangeWhilePlayingAndSeeking)
{
    std::string src = ten_seconds();
    ASSERT_FALSE(src.empty());
    Player p(GetParam(), src);
    p.out.set_mix(0x22, 0);
    native_calls = 0;
    ASSERT_EQ(kavo_open(p.h), 0);
    ASSERT_TRUE(p.flows());
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread changer([&] {
        // Sources due from the block being mixed, for half a second.
        for (int i = 0; !stop.load(); i++) {
            std::string name = "source" + std::to_string(i % 7);
            double position = 0.0;
            kavo_get_position(p.h, &position);
            int r = kavo_add_mix_source(p.h, name.c_str(), position, 0.5);
            EXPECT_TRUE(r == 0 || r == -2) << r; // -2: a hundred sources exist
            kavo_select_audio_source(p.h, name.c_str());
            kavo_select_audio_source(p.h, src.c_str());
            kavo_set_call(p.h, i % 2 ? native_source : jni_mix_data_bridge);
            changes++;
            p.flows(1, 1000); // each callback serves a block or so
        }
    });
    std::mt19937 rng(9);
    for (int i = 0; i < 40; i++) {
        EXPECT_EQ(kavo_seek(p.h, (rng() % 800) / 100.0), 0);
        ASSERT_TRUE(p.flows(2)) << "seek " << i;
    }
    stop = true;
    changer.join();
    EXPECT_GT(changes.load(), 40);
    ASSERT_TRUE(p.flows(5));
    EXPECT_EQ(p.status(), KAVO_CORE_PLAYING);
    EXPECT_GT(p.out.mix_calls(), 0);
    EXPECT_GT(native_calls.load(), 0);
}

// While the host's mixDataCall holds the playback thread, pause, play,
// seek, status and position answer at once; once it returns, playback goes
// on from the seek's target.
TEST_P(CoreThreads, BlockedMixCallbackHoldsNoControlCall)
{
    std::string src = ten_seconds();
    ASSERT_FALSE(src.empty());
    Player p(GetParam(), src);
    ASSERT_EQ(kavo_add_mix_source(p.h, "slow", 0.0, -1.0), 0);
    ASSERT_EQ(kavo_open(p.h), 0);
    ASSERT_TRUE(p.flows());
    p.out.arm_block();
    ASSERT_TRUE(p.out.wait_blocked(10000));

    auto start = Clock::now();
    EXPECT_EQ(kavo_pause(p.h), 0);
    EXPECT_LT(ms_since(start), kPromptMs) << "pause";
    start = Clock::now();
    EXPECT_EQ(p.status(), KAVO_CORE_PAUSED);
    EXPECT_LT(ms_since(start), kPromptMs) << "status";
    start = Clock::now();
    EXPECT_EQ(kavo_play(p.h), 0);
    EXPECT_LT(ms_since(start), kPromptMs) << "play";
    start = Clock::now();
    int r;
    SeekMarks marks = seek_marked(p, 2.0, NAN, &r);
    EXPECT_EQ(r, 0);
    EXPECT_LT(ms_since(start), kPromptMs) << "seek";
    start = Clock::now();
    double position = -1.0;
    EXPECT_EQ(kavo_get_position(p.h, &position), 0);
    EXPECT_LT(ms_since(start), kPromptMs) << "position";
    EXPECT_DOUBLE_EQ(position, 2.0);
    EXPECT_EQ(p.status(), KAVO_CORE_PLAYING);
    EXPECT_TRUE(p.out.blocked()) << "the callback returned before the calls were measured";

    p.out.release();
    EXPECT_TRUE(landed(p, marks));
    EXPECT_TRUE(p.flows(10));
}

// Whether a seek call is in progress on another thread.
bool seeking(kavo_handle *h)
{
    kavo_core_sync *s = h->core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    return s->seeking > 0;
}

// A close at random moments of all the above: right after the open, in a
// storm of seeks, pauses and source changes, inside a host callback that
// blocks for a moment, while a seek runs on another thread. Every close
// returns within a bound, and nothing is used after it is freed (ASan) or
// shared without order (TSan).
TEST_P(CoreThreads, CloseAtRandomMomentsOfTheStorms)
{
    std::string src = ten_seconds();
    ASSERT_FALSE(src.empty());
    std::mt19937 rng(13);
    int seeks_cut = 0;
    for (int run = 0; run < 40; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto p = std::make_unique<Player>(GetParam(), src, int(rng() % 3) * 4);
        bool blocking = run % 3 == 1;
        p->out.set_mix(0, blocking ? 30 : 0); // a slow host
        if (blocking) {
            ASSERT_EQ(kavo_add_mix_source(p->h, "slow", 0.0, -1.0), 0);
        }
        ASSERT_EQ(kavo_open(p->h), 0);
        int ops = int(rng() % 60);
        for (int i = 0; i < ops; i++) {
            switch (rng() % 5) {
            case 0:
                EXPECT_EQ(kavo_seek(p->h, (rng() % 900) / 100.0), 0);
                break;
            case 1:
                kavo_pause(p->h);
                break;
            case 2:
                kavo_play(p->h);
                break;
            case 3:
                kavo_add_mix_source(p->h, "tone", (rng() % 500) / 100.0, 0.2);
                break;
            default:
                p->flows(1, 100);
                break;
            }
        }
        std::thread seeker;
        std::atomic<bool> seek_done{false};
        if (run % 4 == 3) {
            seeker = std::thread([&] {
                kavo_seek(p->h, 5.0);
                seek_done = true;
            });
            // Spins rather than sleeps: the seek takes a millisecond or so.
            auto until = Clock::now() + std::chrono::seconds(5);
            while (!seeking(p->h) && !seek_done.load() && Clock::now() < until) {
            }
            seeks_cut += !seek_done.load();
        }
        auto start = Clock::now();
        p->close();
        EXPECT_LT(ms_since(start), 3000);
        if (seeker.joinable())
            seeker.join();
    }
    EXPECT_GT(seeks_cut, 0) << "no close came while a seek ran";
}

} // namespace

#endif
