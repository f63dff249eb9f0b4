// Sources whose packet times are damaged: a four-second FLV with one
// video tag claiming 14,812 s (or 133 s) reads, decodes and plays in
// order as the undamaged clip does, and one whose times jump once and
// stay keeps its times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/context_io.h"
#include "support/owners.h"
#include "support/stages.h"
#include "support/support.h"
#include "support/timed_media.h"
#include "velto/velto/velto.h"
#include "core/decoder.h"

namespace {

// What one pass over a source gave: the packet times as they left the demuxing side, split by
// media type, beside everything decoded from the same pass. The packet times and the picture times
// can thus be checked against each other without reading the file twice.
struct Read {
    std::vector<double> video_pts, audio_pts;
    kavo_test::Decoded decoded;
    int repairs_logged = 0;
};

Read read_through_velto(const std::string &path)
{
    Read out;
    kavo_test::LogCapture log;
    // Everything down to debug level is let through while the file is read, so a count of zero
    // means that no repair was logged, not that its line was filtered out.
    velto_set_log_level(VELTO_LOG_DEBUG);
    out.decoded = kavo_test::decode_all(path, false, [&](const velto_pkt *p) {
        (p->media_type == 0 ? out.video_pts : out.audio_pts).push_back(p->pts);
    });
    out.repairs_logged = log.count("is out of its run: repaired");
    velto_set_log_level(VELTO_LOG_ERROR);
    return out;
}

TEST(DamagedTimes, OneFarVideoTimeIsRepairedFromItsNeighbours)
{
    ASSERT_FALSE(kavo_test::flv_clip().empty());
    Read clean = read_through_velto(kavo_test::flv_clip());
    ASSERT_EQ(clean.decoded.open_result, 0);
    ASSERT_EQ(clean.video_pts.size(), 100u);
    ASSERT_EQ(clean.repairs_logged, 0);
    // 14812000 ms is 14,812 s and 133000 ms is 133 s. Both lie past the 100 s checked below, while
    // an undamaged time stays within the clip's four seconds.
    for (uint32_t ms : {14812000u, 133000u}) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        std::string path = kavo_test::flv_with_video_time(50, ms, "far_" + std::to_string(ms) + ".flv");
        ASSERT_FALSE(path.empty());
        auto probed = kavo_test::probe_packets(path, "v:0");
        ASSERT_EQ(probed.size(), 100u);
        ASSERT_GT(std::max_element(probed.begin(), probed.end(),
                                   [](auto &a, auto &b) { return a.pts < b.pts; })->pts,
                  100.0) << "the fixture carries the damaged time";

        Read damaged = read_through_velto(path);
        ASSERT_EQ(damaged.decoded.open_result, 0);
        // Compared exactly, not within a tolerance: the repaired time must be the very double the
        // clean clip gives, and the other 99 video times must not have moved.
        EXPECT_EQ(damaged.video_pts, clean.video_pts);
        EXPECT_EQ(damaged.audio_pts, clean.audio_pts);
        EXPECT_EQ(damaged.repairs_logged, 1);
        EXPECT_TRUE(damaged.decoded.failures.empty());
        // Decoded pictures come in presentation order, at the clean times.
        const auto &pics = damaged.decoded.pictures;
        ASSERT_EQ(pics.size(), clean.decoded.pictures.size());
        for (size_t i = 0; i < pics.size(); i++) {
            EXPECT_EQ(pics[i].pts, clean.decoded.pictures[i].pts) << "picture " << i;
            if (i > 0) {
                EXPECT_GT(pics[i].pts, pics[i - 1].pts) << "picture " << i;
            }
        }
    }
}

TEST(DamagedTimes, TimesThatJumpAndStayAreKept)
{
    std::string path = kavo_test::flv_jumping_from(50, 60000, "jump_and_stay.flv");
    ASSERT_FALSE(path.empty());
    auto probed = kavo_test::probe_packets(path, "v:0");
    Read read = read_through_velto(path);
    ASSERT_EQ(read.decoded.open_result, 0);
    // The probe of this same file gives the expected times, not the clean clip. The sizes are
    // asserted first because the loop indexes both lists.
    ASSERT_EQ(read.video_pts.size(), probed.size());
    for (size_t i = 0; i < probed.size(); i++)
        EXPECT_NEAR(read.video_pts[i], probed[i].pts, 1e-6) << "video packet " << i;
    EXPECT_GT(read.video_pts.back(), 60.0);
    EXPECT_EQ(read.repairs_logged, 0);
}

// The decoder stage hands the pictures of the damaged clip to a player in
// order and at the clean times: none waits for 14,812 s.
TEST(DamagedTimes, StagePicturesStayInOrder)
{
    std::string path = kavo_test::flv_with_video_time(50, 14812000, "far_stage.flv");
    ASSERT_FALSE(path.empty());
    kavo_test::DecoderStagePtr stage(kavo_decoder_alloc());
    ASSERT_EQ(kavo_decoder_open(stage.get(), path.c_str()), 0);
    kavo_test::FramePtr picture(velto_create_frame()), sound(velto_create_frame());
    std::vector<double> pts;
    // Each turn takes at most one picture and one block of sound, so the condition does the
    // reading as well. Both ends must be seen in the same turn: the output that finishes first has
    // to go on answering -5 until the other is done. For sound, -1 counts as finished too.
    ASSERT_TRUE(kavo_test::wait_until([&] {
        int v = kavo_decoder_get_yuv(stage.get(), picture.get());
        if (v == 0)
            pts.push_back(picture->pts);
        int a = kavo_decoder_get_pcm(stage.get(), sound.get());
        return v == -5 && (a == -5 || a == -1);
    }, 30000));
    ASSERT_EQ(pts.size(), 100u);
    for (size_t i = 1; i < pts.size(); i++)
        EXPECT_GT(pts[i], pts[i - 1]) << "picture " << i;
    // 100 pictures over four seconds are 0.04 s apart, so the last belongs near 3.96 s.
    EXPECT_LT(pts.back(), 4.2);
}

} // namespace
