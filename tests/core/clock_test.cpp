// The audio/video clock: the legacy rule of which video frames are due for
// a given audio clock, and the time heard from the recorded hand-offs, the
// output latency and pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "core/clock.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

class Clock : public ::testing::Test {
protected:
    void SetUp() override
    {
        sync = kavo_time_sync_alloc();
        ASSERT_NE(sync, nullptr);
    }
    void TearDown() override { kavo_time_sync_close(sync); }

    int video_due(double pts, double duration) { return kavo_time_sync_need_show(sync, pts, duration, 0); }

    kavo_time_sync *sync = nullptr;
};

TEST_F(Clock, MarginIsOneBlockAt22050)
{
    EXPECT_EQ(KAVO_TIME_SYNC_SHOW_MARGIN, 0.046439909297052155);
    EXPECT_EQ(sync->audio_clock, 0.0);
    EXPECT_EQ(sync->video_clock, 0.0);
}

TEST_F(Clock, VideoIsDueOnceAudioIsPastItsEndByTheMargin)
{
    const double m = KAVO_TIME_SYNC_SHOW_MARGIN;
    struct Case {
        double audio_clock;
        double pts;
        double duration;
        int due;
    } cases[] = {
        {0.0, -1.0, -1.0, 1}, // unset times on a new clock
        {0.0, 0.0, 0.0, 0},
        {0.0, -m, 0.0, 0},    // equal is not due
        {0.0, -0.03, -0.02, 1},
        {10.0, 9.90, 0.04, 1}, // 9.953560090702948 > 9.94
        {10.0, 9.92, 0.04, 0}, // 9.953560090702948 is not > 9.96
        {10.0, 10.0 - m, 0.0, 0},
        {10.0, 10.0 - m - 1e-9, 0.0, 1},
        {10.0, kNaN, 0.04, 0},
        {10.0, 9.0, kNaN, 0},
        {kNaN, 0.0, 0.0, 0},
        {kNaN, -1e300, 0.0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.audio_clock << " " << c.pts << " " << c.duration);
        ASSERT_EQ(kavo_time_sync_update(sync, c.audio_clock, 0.0, 1), 0);
        EXPECT_EQ(video_due(c.pts, c.duration), c.due);
        // Audio is always due, whatever the clock says.
        EXPECT_EQ(kavo_time_sync_need_show(sync, c.pts, c.duration, 1), 1);
    }
}

TEST_F(Clock, UpdateStoresByKindAndOnlyAudioDecides)
{
    EXPECT_EQ(kavo_time_sync_update(sync, 10.0, 0.5, 1), 0);
    EXPECT_EQ(sync->audio_clock, 10.0);
    EXPECT_EQ(sync->video_clock, 0.0);
    EXPECT_EQ(kavo_time_sync_update(sync, 100.0, 0.5, 0), 0);
    EXPECT_EQ(sync->video_clock, 100.0);
    EXPECT_EQ(sync->audio_clock, 10.0);
    EXPECT_EQ(video_due(9.90, 0.04), 1);
    EXPECT_EQ(video_due(9.92, 0.04), 0);

    for (int kind : {2, -1, 7}) {
        EXPECT_EQ(kavo_time_sync_update(sync, 55.0, 0.0, kind), 0);
        EXPECT_EQ(sync->audio_clock, 10.0);
        EXPECT_EQ(sync->video_clock, 100.0);
        EXPECT_EQ(kavo_time_sync_need_show(sync, -100.0, 0.0, kind), 0);
    }
}

TEST_F(Clock, MasterRestartsBothTimes)
{
    kavo_time_sync_update(sync, 30.0, 0.0, 1);
    kavo_time_sync_update(sync, 31.0, 0.0, 0);
    EXPECT_EQ(kavo_time_sync_master(sync, 5.0), 0);
    EXPECT_EQ(sync->audio_clock, 5.0);
    EXPECT_EQ(sync->video_clock, 5.0);
    EXPECT_EQ(video_due(4.9, 0.04), 1);
    EXPECT_EQ(video_due(5.0, 0.04), 0);
}

// A clock that could not be made: nothing crashes, video is never due.
TEST(ClockMissing, NullClock)
{
    EXPECT_EQ(kavo_time_sync_master(nullptr, 1.0), -255);
    EXPECT_EQ(kavo_time_sync_update(nullptr, 1.0, 0.0, 1), -255);
    EXPECT_EQ(kavo_time_sync_need_show(nullptr, -5.0, 0.0, 0), 0);
    EXPECT_EQ(kavo_time_sync_need_show(nullptr, -5.0, 0.0, 1), 1);
    EXPECT_EQ(kavo_time_sync_record_audio(nullptr, 1.0, 0.02, 0), -255);
    EXPECT_EQ(kavo_time_sync_set_output_latency(nullptr, 0.1), -255);
    EXPECT_EQ(kavo_time_sync_output_latency(nullptr), 0.0);
    EXPECT_EQ(kavo_time_sync_pause(nullptr, 0), -255);
    EXPECT_EQ(kavo_time_sync_resume(nullptr, 0), -255);
    EXPECT_TRUE(std::isnan(kavo_time_sync_heard_time(nullptr, 0)));
    kavo_time_sync_close(nullptr);
}

// ---- The time heard -------------------------------------------------------

const double kBlock = 1024.0 / 44100.0;
const int64_t kSecond = 1000000;
const int64_t kStart = 50 * kSecond; // an arbitrary wall time

int64_t us(double s)
{
    return static_cast<int64_t>(std::llround(s * 1e6));
}

class Heard : public Clock {
protected:
    double heard(int64_t wall) { return kavo_time_sync_heard_time(sync, wall); }
    // A sink that takes block k (pts k * block) at kStart + k * block.
    void take_blocks(int from, int to)
    {
        for (int k = from; k < to; k++)
            ASSERT_EQ(kavo_time_sync_record_audio(sync, k * kBlock, kBlock, kStart + us(k * kBlock)), 0);
    }
};

// The latency is the lag behind the end of what was handed out, the block
// just taken included: a block's end is heard the latency after its
// hand-off, its start a block earlier; in between the time runs on with
// the wall clock, never past the end handed out.
TEST_F(Heard, BlockEndIsHeardTheLatencyAfterItsHandOff)
{
    for (double latency : {0.0, 0.1, 0.35}) {
        SCOPED_TRACE(latency);
        ASSERT_EQ(kavo_time_sync_master(sync, 0.0), 0);
        ASSERT_EQ(kavo_time_sync_set_output_latency(sync, latency), 0);
        EXPECT_EQ(kavo_time_sync_output_latency(sync), latency);
        double last = -1.0;
        for (int k = 0; k < 200; k++) {
            take_blocks(k, k + 1);
            int64_t taken = kStart + us(k * kBlock);
            // Asked a little after each hand-off, as a GL step would; the
            // last block exactly the lag after it was taken (a latency
            // under a block counts as one).
            double lag = std::max(latency, kBlock);
            double after = k < 199 ? 0.004 : lag;
            double h = heard(taken + us(after));
            double want = std::min((k + 1) * kBlock + after - lag, (k + 1) * kBlock);
            EXPECT_NEAR(h, want, 2e-6) << "block " << k;
            EXPECT_GE(h, last);
            last = h;
        }
        EXPECT_NEAR(last, 200 * kBlock, 2e-6);
    }
    // A sink that holds 100 ms once it has taken a block: its first sample
    // is heard 100 ms less a block after the hand-off.
    ASSERT_EQ(kavo_time_sync_master(sync, 0.0), 0);
    ASSERT_EQ(kavo_time_sync_set_output_latency(sync, 0.1), 0);
    take_blocks(0, 10);
    int64_t taken = kStart + us(9 * kBlock);
    EXPECT_NEAR(heard(taken), 10 * kBlock - 0.1, 2e-6);
    EXPECT_NEAR(heard(taken + us(0.1 - kBlock)), 9 * kBlock, 2e-6);
}

TEST_F(Heard, NeverPastTheEndOfTheAudioHandedOut)
{
    kavo_time_sync_set_output_latency(sync, 0.1);
    take_blocks(0, 10); // the sink stops taking after 10 blocks
    int64_t last = kStart + us(9 * kBlock);
    EXPECT_NEAR(heard(last + us(0.1 - kBlock / 2)), 9.5 * kBlock, 2e-6);
    EXPECT_NEAR(heard(last + us(0.1)), 10 * kBlock, 2e-6);
    EXPECT_NEAR(heard(last + 5 * kSecond), 10 * kBlock, 1e-9);
    // Audio that flows again is heard after the latency; until then the
    // time stays at the end of what was heard.
    int64_t again = last + 6 * kSecond;
    ASSERT_EQ(kavo_time_sync_record_audio(sync, 10 * kBlock, kBlock, again), 0);
    EXPECT_NEAR(heard(again + us(0.05 - kBlock)), 10 * kBlock, 1e-9);
    EXPECT_NEAR(heard(again + us(0.11 - kBlock)), 10 * kBlock + 0.01, 2e-6);
}

// Before any block, and after a re-anchor, the audio at the anchor is not
// heard yet: the time stands a latency before it (at it while paused).
TEST_F(Heard, TimeStandsALatencyBeforeTheAnchorUntilTheFirstBlockIsHeard)
{
    EXPECT_EQ(heard(0), 0.0);
    EXPECT_EQ(heard(kStart + 100 * kSecond), 0.0);
    kavo_time_sync_set_output_latency(sync, 0.1);
    take_blocks(0, 100);
    double before = heard(kStart + us(99 * kBlock));
    ASSERT_GT(before, 2.0);

    // A seek backwards: the time starts again before the target.
    ASSERT_EQ(kavo_time_sync_master(sync, 1.0), 0);
    EXPECT_EQ(sync->audio_clock, 1.0);
    int64_t seek_at = kStart + 10 * kSecond;
    EXPECT_NEAR(heard(seek_at), 0.9, 1e-12);
    EXPECT_NEAR(heard(seek_at + kSecond), 0.9, 1e-12) << "no block yet";
    // The audio after a seek may start before the target (a key frame).
    int64_t taken = seek_at + 2 * kSecond;
    ASSERT_EQ(kavo_time_sync_record_audio(sync, 0.98, kBlock, taken), 0);
    EXPECT_NEAR(heard(taken + us(0.05 - kBlock)), 0.93, 2e-6);
    EXPECT_NEAR(heard(taken + us(0.11 - kBlock)), 0.99, 2e-6);
    EXPECT_NEAR(heard(taken + us(0.122 - kBlock)), 1.002, 2e-6);

    // A seek while paused shows the target, and the time stays there
    // after the resume until the audio there is heard.
    ASSERT_EQ(kavo_time_sync_pause(sync, taken + kSecond), 0);
    ASSERT_EQ(kavo_time_sync_master(sync, 3.0), 0);
    EXPECT_EQ(heard(taken + 2 * kSecond), 3.0);
    int64_t resumed = taken + 3 * kSecond;
    ASSERT_EQ(kavo_time_sync_resume(sync, resumed), 0);
    EXPECT_EQ(heard(resumed + us(0.05)), 3.0);
    ASSERT_EQ(kavo_time_sync_record_audio(sync, 3.0, kBlock, resumed + us(0.06)), 0);
    EXPECT_EQ(heard(resumed + us(0.15 - kBlock)), 3.0);
    EXPECT_NEAR(heard(resumed + us(0.17 - kBlock)), 3.01, 2e-6);
}

// Late hand-offs and a growing latency would move the time back: it stands
// still instead; a wall time earlier than one asked before answers the
// time heard then. A shrinking latency moves it ahead.
TEST_F(Heard, NeverGoesBackwards)
{
    kavo_time_sync_set_output_latency(sync, 0.05);
    take_blocks(0, 20);
    int64_t t = kStart + us(19 * kBlock + 0.04);
    double h = heard(t);
    EXPECT_NEAR(h, 20 * kBlock - 0.01, 2e-6);
    // Block 20 comes 5 ms late.
    ASSERT_EQ(kavo_time_sync_record_audio(sync, 20 * kBlock, kBlock, kStart + us(20 * kBlock + 0.005)), 0);
    double at_late = heard(kStart + us(20 * kBlock + 0.051));
    EXPECT_GE(at_late, h);
    EXPECT_EQ(heard(t - kSecond), at_late);

    ASSERT_EQ(kavo_time_sync_set_output_latency(sync, 0.2), 0);
    int64_t t2 = kStart + us(20 * kBlock + 0.06);
    double held = heard(t2);
    EXPECT_GE(held, at_late);
    EXPECT_EQ(heard(t2 + us(0.1)), held) << "0.15 s back: stands still";
    ASSERT_EQ(kavo_time_sync_set_output_latency(sync, 0.0), 0);
    EXPECT_NEAR(heard(t2 + us(0.1)), 21 * kBlock, 1e-9) << "capped at the end handed out";
}

// Hand-offs late by a few milliseconds (the thread that hands the blocks
// out woke up late) barely move the time; one that strays beyond the jitter
// bound (a burst that fills the host's buffer) is followed at once.
TEST_F(Heard, JitterOfTheHandOffsIsSmoothed)
{
    const double latency = 0.1;
    kavo_time_sync_set_output_latency(sync, latency);
    uint32_t seed = 12345;
    double lo = 1.0, hi = -1.0;
    for (int k = 0; k < 400; k++) {
        seed = seed * 1664525u + 1013904223u;
        int64_t late = (seed >> 8) % 4000; // 0 to 4 ms
        int64_t ideal = kStart + us(k * kBlock);
        ASSERT_EQ(kavo_time_sync_record_audio(sync, k * kBlock, kBlock, ideal + late), 0);
        if (k < 40)
            continue; // settling
        double off = heard(ideal + us(0.01)) - ((k + 1) * kBlock + 0.01 - latency);
        lo = std::min(lo, off);
        hi = std::max(hi, off);
    }
    EXPECT_LT(hi - lo, 0.0015) << "the hand-offs themselves spread over 4 ms";
    EXPECT_LT(hi, 0.0);
    EXPECT_GT(lo, -0.004);

    // Ten blocks at once, 30 ms and more ahead of the pace: followed.
    int64_t burst = kStart + us(400 * kBlock);
    for (int k = 400; k < 410; k++)
        ASSERT_EQ(kavo_time_sync_record_audio(sync, k * kBlock, kBlock, burst), 0);
    EXPECT_NEAR(heard(burst + us(0.001)), 410 * kBlock + 0.001 - latency, 2e-6);
}

TEST_F(Heard, PauseHoldsTheTimeAndResumeGoesOnFromIt)
{
    kavo_time_sync_set_output_latency(sync, 0.1);
    take_blocks(0, 50);
    int64_t pause_at = kStart + us(49 * kBlock + 0.003);
    ASSERT_EQ(kavo_time_sync_pause(sync, pause_at), 0);
    double at_pause = 50 * kBlock + 0.003 - 0.1;
    EXPECT_NEAR(heard(pause_at), at_pause, 2e-6);
    EXPECT_NEAR(heard(pause_at + 30 * kSecond), at_pause, 2e-6);
    ASSERT_EQ(kavo_time_sync_pause(sync, pause_at + 31 * kSecond), 0); // no effect
    int64_t resume_at = pause_at + 40 * kSecond;
    ASSERT_EQ(kavo_time_sync_resume(sync, resume_at), 0);
    EXPECT_NEAR(heard(resume_at), at_pause, 2e-6);
    EXPECT_NEAR(heard(resume_at + us(0.05)), at_pause + 0.05, 2e-6);
    // The blocks after the resume keep the pace of those before the pause
    // and are heard the latency after they are taken.
    int64_t taken = resume_at + us(kBlock - 0.003);
    ASSERT_EQ(kavo_time_sync_record_audio(sync, 50 * kBlock, kBlock, taken), 0);
    EXPECT_NEAR(heard(taken + us(0.1 - kBlock)), 50 * kBlock, 2e-6);
    ASSERT_EQ(kavo_time_sync_resume(sync, resume_at + kSecond), 0); // running: no effect
    EXPECT_NEAR(heard(taken + us(0.11 - kBlock)), 50 * kBlock + 0.01, 2e-6);
}

TEST_F(Heard, TimestampsThatStartAgainAreFollowed)
{
    take_blocks(0, 200); // 4.6 s
    int64_t t = kStart + us(199 * kBlock + 0.01);
    EXPECT_GT(heard(t), 4.6);
    // A new timeline from 0: followed at once rather than held for 4.6 s.
    ASSERT_EQ(kavo_time_sync_record_audio(sync, 0.0, kBlock, t + us(0.013)), 0);
    EXPECT_NEAR(heard(t + us(0.02)), 0.007, 2e-6);
    // Less than the restart gap behind: held, as jitter is.
    ASSERT_EQ(kavo_time_sync_record_audio(sync, 0.5, kBlock, t + us(0.03)), 0);
    double h = heard(t + us(0.031));
    ASSERT_EQ(kavo_time_sync_record_audio(sync, 0.1, kBlock, t + us(0.04)), 0);
    EXPECT_EQ(heard(t + us(0.041)), h);
}

TEST_F(Heard, BadArgumentsChangeNothing)
{
    take_blocks(0, 5);
    int64_t t = kStart + us(4 * kBlock + 0.01);
    double h = heard(t);
    EXPECT_EQ(kavo_time_sync_record_audio(sync, kNaN, kBlock, t), -255);
    EXPECT_EQ(kavo_time_sync_record_audio(sync, INFINITY, kBlock, t), -255);
    for (double bad : {-0.1, kNaN, double(INFINITY)}) {
        EXPECT_EQ(kavo_time_sync_set_output_latency(sync, bad), -255);
        EXPECT_EQ(kavo_time_sync_output_latency(sync), 0.0);
    }
    EXPECT_EQ(heard(t), h);
    // A block without a usable duration holds the time at its pts.
    ASSERT_EQ(kavo_time_sync_record_audio(sync, 10.0, kNaN, t + us(0.02)), 0);
    EXPECT_EQ(heard(t + us(0.5)), 10.0);
    ASSERT_EQ(kavo_time_sync_record_audio(sync, 11.0, -1.0, t + us(0.6)), 0);
    EXPECT_EQ(heard(t + us(0.9)), 11.0);
    EXPECT_EQ(sync->audio_clock, 11.0);
}

TEST(HeardWallClock, NowIsTheMonotonicMicrosecondClock)
{
    int64_t a = kavo_time_sync_wall_now();
    int64_t b = kavo_time_sync_wall_now();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
}

// The playback thread records while the GL thread and a control thread read
// and set the latency: every reader sees the time move forward only, within
// what was handed out (ThreadSanitizer checks the accesses).
TEST_F(Heard, ReadersOnOtherThreadsSeeAForwardTime)
{
    const int blocks = 20000;
    std::atomic<int> recorded{0};
    std::atomic<bool> stop{false}, reading{false};
    std::thread writer([&] {
        while (!reading)
            std::this_thread::yield();
        for (int k = 0; k < blocks; k++) {
            kavo_time_sync_record_audio(sync, k * kBlock, kBlock, kStart + us(k * kBlock));
            recorded.store(k + 1, std::memory_order_release);
        }
    });
    std::thread control([&] {
        for (int i = 0; !stop.load(); i++) {
            kavo_time_sync_set_output_latency(sync, (i % 3) * 0.05);
            kavo_time_sync_output_latency(sync);
            std::this_thread::yield();
        }
    });
    int backwards = 0, beyond = 0;
    double last = -1.0;
    for (bool more = true; more;) {
        int n = recorded.load(std::memory_order_acquire);
        more = n < blocks;
        double h = heard(kStart + us(n * kBlock));
        reading = true;
        // The writer may have recorded more meanwhile: at most one block
        // more than it has counted since.
        int since = recorded.load(std::memory_order_acquire);
        backwards += h < last;
        beyond += h > (since + 1) * kBlock + 1e-9;
        last = h;
    }
    stop = true;
    writer.join();
    control.join();
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(beyond, 0);
    EXPECT_GT(last, 0.0);
}

} // namespace
