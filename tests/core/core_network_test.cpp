// The player core on sources that fail or refuse: a reset or a stall part
// way through is a failure, never the end of the media, in playback and in
// a save; a seek that cannot be carried out answers a failure and playback
// goes on; seeks near and after the end play on from their target.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/broken_media.h"
#include "support/core_host.h"
#include "support/jvm.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::CoreHost;
using kavo_test::FileServer;
using kavo_test::wait_until;

const char *kEnd = "end of media";

int status(kavo_core *core)
{
    return core->status.load();
}

// A 20 s source, in MP4 with its index first (the usual download).
const std::string &twenty_seconds()
{
    static const std::string body = kavo_test::read_file(kavo_test::make_media(
        "twenty.mp4", "-f lavfi -i testsrc=size=160x120:rate=25:duration=20 -f lavfi "
                      "-i sine=frequency=440:sample_rate=44100:duration=20 -c:v libx264 "
                      "-preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 "
                      "-movflags +faststart"));
    return body;
}

// The messages that end a run: "buffering" and "ready" on the way are left
// out.
std::vector<std::string> end_messages(const CoreHost &host)
{
    std::vector<std::string> ends;
    for (const std::string &m : host.messages()) {
        if (m != "buffering" && m != "ready")
            ends.push_back(m);
    }
    return ends;
}

std::string first_message(CoreHost &host, int timeout_ms = 60000)
{
    EXPECT_TRUE(wait_until([&] { return !end_messages(host).empty(); }, timeout_ms))
        << host.core_calls();
    std::vector<std::string> ends = end_messages(host);
    return ends.empty() ? std::string() : ends[0];
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.rfind(prefix, 0) == 0;
}

struct Cut {
    const char *name;
    FileServer::Options options;
    const char *reason; // what the message must name
};

std::vector<Cut> cuts(const std::string &body)
{
    size_t at = body.size() * 2 / 5;
    FileServer::Options reset, stall;
    reset.reset_after = at;
    stall.stall_after = at;
    return {{"reset", reset, "Connection reset by peer"},
            {"stall", stall, "no data from the source for 500 ms"}};
}

// Cut at 40 %: playback and save both fail, told with the reason, and the
// failed save leaves no file.
TEST(CoreNetwork, CutSourceFailsPlaybackAndSave)
{
    ASSERT_FALSE(twenty_seconds().empty());
    for (const Cut &cut : cuts(twenty_seconds())) {
        for (bool save : {false, true}) {
            SCOPED_TRACE(std::string(cut.name) + (save ? " save" : " playback"));
            FileServer server(twenty_seconds(), cut.options);
            ASSERT_TRUE(server.listening());
            CoreHost host(server.url("s.mp4"));
            host.attach_store();
            ASSERT_EQ(kavo_core_set_io_timeout(host.core(), 500), 0);
            std::string out = kavo_test::scratch_path("cut.mp4");
            ASSERT_EQ(save ? kavo_core_save_file(host.core(), out.c_str())
                           : kavo_core_open(host.core()),
                      0);
            std::string message = first_message(host);
            EXPECT_TRUE(starts_with(message, save ? "save failed: " : "playback failed: "))
                << message;
            EXPECT_NE(message.find(cut.reason), std::string::npos) << message;
            EXPECT_EQ(status(host.core()), KAVO_CORE_FAILED);
            host.close();
            EXPECT_EQ(end_messages(host).size(), 1u) << host.core_calls();
            if (save) {
                EXPECT_NE(access(out.c_str(), F_OK), 0) << "a failed save left its file";
            }
        }
    }
}

// An MPEG-TS cut while the open still looks at its streams: FFmpeg's look
// at the stream's end opens the source again, past the cut. Whatever the
// reader gets, the end of the media is told only when all of it came.
TEST(CoreNetwork, EndOfMediaOnlyAtTheRealEnd)
{
    std::string body = kavo_test::read_file(kavo_test::av_media("twenty.ts", 20, 20));
    ASSERT_FALSE(body.empty());
    for (const Cut &cut : cuts(body)) {
        SCOPED_TRACE(cut.name);
        FileServer server(body, cut.options, "video/mp2t");
        CoreHost host(server.url("s.ts"));
        host.attach_store();
        ASSERT_EQ(kavo_core_set_io_timeout(host.core(), 500), 0);
        ASSERT_EQ(kavo_core_open(host.core()), 0);
        std::string message = first_message(host);
        if (message == kEnd) {
            std::vector<double> pts = host.taken_pts();
            ASSERT_FALSE(pts.empty());
            EXPECT_GT(pts.back(), 19.5) << "the end told before the end";
        } else {
            EXPECT_TRUE(starts_with(message, "playback failed: ")) << message;
        }
    }
}

// A server without range requests cannot seek back: the seek answers a
// failure and playback goes on to the real end.
TEST(CoreNetwork, SeekThatCannotBeCarriedOutLeavesPlaybackWhereItWas)
{
    FileServer::Options no_ranges;
    no_ranges.ranges = false;
    std::string body = kavo_test::read_file(kavo_test::av_media("eight.ts", 8, 8));
    FileServer server(body, no_ranges, "video/mp2t");
    CoreHost host(server.url("s.ts"));
    host.attach_store();
    host.set_pace_micros(2000);
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(wait_until([&] { return host.taken() >= 40; }));
    EXPECT_LT(kavo_core_seek(host.core(), 0.5), 0);
    EXPECT_EQ(first_message(host), kEnd);
    std::vector<double> pts = host.taken_pts();
    ASSERT_FALSE(pts.empty());
    EXPECT_GT(pts.back(), 7.5);
    for (size_t i = 1; i < pts.size(); i++)
        ASSERT_GE(pts[i], pts[i - 1]) << "playback moved back at block " << i;
}

// Seeks once the stage has read to the end, and after the end of playback:
// playback goes on from the target, and each run to the end is told once.
TEST(CoreNetwork, SeeksNearAndAfterTheEndPlayOn)
{
    std::string src = kavo_test::av_media("eight.mp4", 8, 8);
    ASSERT_FALSE(src.empty());
    CoreHost host(src);
    host.attach_store();
    host.set_pace_micros(4000);
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(wait_until([&] {
        auto pts = host.taken_pts();
        return !pts.empty() && pts.back() > 1.0;
    }));
    ASSERT_EQ(kavo_core_seek(host.core(), 5.0), 0);
    ASSERT_TRUE(wait_until([&] { return host.taken_pts().back() > 6.5; }));
    ASSERT_EQ(kavo_core_seek(host.core(), 1.0), 0);
    EXPECT_EQ(first_message(host), kEnd);
    // After the second seek everything from 1 s to the end was played.
    std::vector<double> pts = host.taken_pts();
    size_t back = pts.size() - 1;
    while (back > 0 && pts[back - 1] <= pts[back])
        back--;
    EXPECT_NEAR(pts[back], 1.0, 0.05);
    EXPECT_GT(pts.size() - back, size_t(6.5 * 44100 / 1024));
    EXPECT_EQ(status(host.core()), KAVO_CORE_ENDED);

    // After the end: a seek plays again from there, and ends again.
    ASSERT_EQ(kavo_core_seek(host.core(), 6.0), 0);
    ASSERT_TRUE(wait_until([&] { return end_messages(host).size() >= 2; })) << host.core_calls();
    EXPECT_EQ(end_messages(host)[1], kEnd);
    pts = host.taken_pts();
    EXPECT_GT(pts.size(), back + size_t(8.5 * 44100 / 1024));
    // Play from the end starts from the beginning.
    ASSERT_EQ(kavo_core_play(host.core()), 0);
    ASSERT_TRUE(wait_until([&] { return end_messages(host).size() >= 3; })) << host.core_calls();
    EXPECT_EQ(end_messages(host)[2], kEnd);
}

// A damaged MPEG-TS with a seek early on ends the same way on every run,
// told once: the outcome does not depend on timing.
TEST(CoreNetwork, DamagedSourceEndsTheSameWayEveryRun)
{
    std::string src = kavo_test::av_media("damaged_base.mp4", 4, 4);
    std::string ts = kavo_test::mpegts_copy(kavo_test::with_broken_audio(src, 40, 3), "damaged.ts");
    ASSERT_FALSE(ts.empty());
    std::vector<std::string> outcomes;
    for (int run = 0; run < 6; run++) {
        CoreHost host(ts);
        host.attach_store();
        ASSERT_EQ(kavo_core_open(host.core()), 0);
        ASSERT_TRUE(wait_until([&] { return host.taken() >= 3; }));
        // The stage decodes ahead of what is heard: the run may already
        // have failed at the damage, and then the seek is refused.
        int r = kavo_core_seek(host.core(), 0.3);
        EXPECT_TRUE(r == 0 || r == -4095) << r;
        outcomes.push_back(first_message(host));
        host.close();
        EXPECT_EQ(end_messages(host).size(), 1u) << host.core_calls();
    }
    for (const std::string &o : outcomes)
        EXPECT_EQ(o, outcomes[0]);
}

} // namespace
