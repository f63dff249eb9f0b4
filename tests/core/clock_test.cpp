// The audio/video clock: which video frames are due for a given audio
// clock, and what updates and restarts change.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
    kavo_time_sync_close(nullptr);
}

} // namespace
