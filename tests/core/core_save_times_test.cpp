// What a save makes of damaged or odd copied-video times: decoding times
// that step back (a file joined to itself, a swapped pair), presentation
// times before decoding times, one packet that claims a time far outside
// the media. Each saves as FFmpeg's own copy does: told finished, every
// video packet written unchanged (a repeat once), times the muxer accepts,
// and no longer than the media's run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/kavo.h"
#include "support/core_host.h"
#include "support/damage.h"
#include "support/save_run.h"
#include "support/stages.h"
#include "support/support.h"
#include "support/timed_media.h"

namespace {

using kavo_test::scratch_path;

struct Times {
    int64_t pts;
    int64_t dts;
};

// The video packets' times as ffprobe reads them, in file order.
std::vector<Times> video_times(const std::string &path)
{
    std::string out = kavo_test::run_command(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts -of csv=p=0 '" + path +
        "'");
    std::vector<Times> times;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        long long pts = 0, dts = 0;
        if (sscanf(line.c_str(), "%lld,%lld", &pts, &dts) == 2)
            times.push_back({pts, dts});
    }
    return times;
}

std::vector<std::string> hashes(const std::string &path)
{
    std::vector<std::string> h;
    for (const auto &p : kavo_test::probe_packets(path, "v:0"))
        h.push_back(p.md5);
    return h;
}

// What FFmpeg's own copy of the source's video holds.
std::vector<std::string> ffmpeg_copy_hashes(const std::string &src, const std::string &name)
{
    std::string out = scratch_path(name);
    kavo_test::run_command("ffmpeg -nostdin -v error -y -i '" + src +
                           "' -c:v copy -c:a aac '" + out + "'");
    return hashes(out);
}

// Told finished, readable, and the times of its video fit an MP4: dts
// strictly increasing, no pts before its dts.
void expect_saved_with_sane_times(const std::string &src, const std::string &out)
{
    kavo_test::SaveRun run = kavo_test::save_media(src, out);
    ASSERT_EQ(run.text, "save finished");
    EXPECT_EQ(kavo_test::ffmpeg_reads(out), 0);
    auto times = video_times(out);
    ASSERT_FALSE(times.empty());
    for (size_t i = 0; i < times.size(); i++) {
        EXPECT_GE(times[i].pts, times[i].dts) << "packet " << i;
        if (i > 0) {
            EXPECT_GT(times[i].dts, times[i - 1].dts) << "packet " << i;
        }
    }
}

std::string joined_twice(const std::string &src, const std::string &name)
{
    std::string bytes = kavo_test::read_file(src);
    std::string path = scratch_path(name);
    std::ofstream(path, std::ios::binary) << bytes << bytes;
    return path;
}

// One second of H.264 with B-frames and AAC in MPEG-TS.
std::string ts_clip()
{
    return kavo_test::make_media(
        "clip.ts", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i "
                   "sine=frequency=440:sample_rate=44100:duration=1 -c:v libx264 -preset veryfast "
                   "-bf 2 -g 25 -pix_fmt yuv420p -x264-params threads=1 -c:a aac -ac 2 -bitexact");
}

// The second copy of a joined file plays after the first, as FFmpeg's copy
// of a joined MPEG-TS does: every packet of both, in order.
TEST(CoreSaveTimes, FileJoinedToItselfIsSavedWhole)
{
    std::string one = ts_clip();
    ASSERT_FALSE(one.empty());
    std::string src = joined_twice(one, "twice.ts");
    std::string out = scratch_path("twice.mp4");
    expect_saved_with_sane_times(src, out);
    // MP4 stores H.264 in another framing than MPEG-TS: FFmpeg's copy is
    // the reference.
    EXPECT_EQ(hashes(src).size(), 50u);
    EXPECT_EQ(hashes(out), ffmpeg_copy_hashes(src, "twice_ffmpeg.mp4"));
    std::string d = kavo_test::probe_stream_entry(out, "v:0", "duration");
    EXPECT_NEAR(std::stod(d), 2.0, 0.1);
}

// Decoding times that step back once (a swapped pair) and presentation
// times before their decoding times (negative composition offsets).
TEST(CoreSaveTimes, StepBackAndPtsBeforeDtsAreRepaired)
{
    struct Case {
        const char *name;
        std::string src;
    } cases[] = {
        {"swapped", kavo_test::flv_with_swapped_videos(30, "swapped.flv")},
        {"pts_before_dts", kavo_test::flv_with_video_cts(20, 5, -120, "cts.flv")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.src.empty());
        std::string out = scratch_path(std::string(c.name) + ".mp4");
        expect_saved_with_sane_times(c.src, out);
        auto source = hashes(c.src);
        EXPECT_EQ(source.size(), 100u);
        EXPECT_EQ(hashes(out), source);
        EXPECT_EQ(hashes(out), ffmpeg_copy_hashes(c.src, std::string(c.name) + "_ffmpeg.mp4"));
    }
}

// Two pieces of MPEG-TS joined, the second's clock an hour ahead (a
// broadcast's clock reset, pieces cut from different recordings): FFmpeg's
// copy goes on where the first piece ends, and so does the save, not an
// hour of silence and a stalled picture.
TEST(CoreSaveTimes, ClockJumpInMpegTsIsJoinedOnAsFfmpegCopiesIt)
{
    std::string first = ts_clip();
    std::string second = kavo_test::make_media(
        "clip_later.ts", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i "
                         "sine=frequency=880:sample_rate=44100:duration=1 -c:v libx264 -preset "
                         "veryfast -bf 2 -g 25 -pix_fmt yuv420p -x264-params threads=1 -c:a aac "
                         "-ac 2 -bitexact -output_ts_offset 3600");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    std::string src = scratch_path("clock_jump.ts");
    std::ofstream(src, std::ios::binary) << kavo_test::read_file(first)
                                         << kavo_test::read_file(second);
    std::string out = scratch_path("clock_jump.mp4");
    expect_saved_with_sane_times(src, out);
    std::string ref = scratch_path("clock_jump_ffmpeg.mp4");
    EXPECT_EQ(hashes(out), ffmpeg_copy_hashes(src, "clock_jump_ffmpeg.mp4"));
    auto got = video_times(out), want = video_times(ref);
    ASSERT_EQ(got.size(), 50u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].pts, want[i].pts) << "packet " << i;
    double seconds = double(kavo_test::probe_audio_samples(out)) / 44100.0;
    double ffmpeg_seconds = double(kavo_test::probe_audio_samples(ref)) / 44100.0;
    EXPECT_NEAR(seconds, ffmpeg_seconds, 0.1);
}

// An MP4 of 0.4 s whose video packets claim times 445 s apart (a damaged
// time-to-sample table, found by fuzzing): the packets keep their times,
// as in FFmpeg's copy, but the silence under them is not mixed on for an
// hour to reach them.
TEST(CoreSaveTimes, PacketsFarPastTheKnownEndDoNotStretchTheAudio)
{
    std::string src = std::string(KAVO_SOURCE_DIR) +
                      "/tests/fuzz/save_regressions/packets_hours_apart_short_duration.mp4";
    std::string out = scratch_path("hours_apart.mp4");
    kavo_test::SaveRun run = kavo_test::save_media(src, out, 30000);
    ASSERT_EQ(run.text, "save finished");
    EXPECT_EQ(hashes(out).size(), 10u);
    EXPECT_LT(double(kavo_test::probe_audio_samples(out)) / 44100.0, 1.0);
}

// 0.2 s of video and audio in an MPEG-TS whose times start at 100 s.
std::string late_ts_clip()
{
    return kavo_test::make_media(
        "late.ts", "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.2 -f lavfi -i "
                   "sine=frequency=440:sample_rate=44100:duration=0.2 -c:v libx264 -preset "
                   "veryfast -bf 2 -g 25 -pix_fmt yuv420p -x264-params threads=1 -c:a aac -ac 2 "
                   "-bitexact -output_ts_offset 100");
}

// One video packet whose time claims 1.7 s in a stream at 100 s: FFmpeg
// takes it for a wrapped clock and reads 95,445 s (for the first packet,
// the container's start follows it to 1.7 s instead). The save is as long
// as the media, told finished at once, with every packet.
TEST(CoreSaveTimes, OneFarTimestampNeitherStretchesNorStallsTheSave)
{
    std::string src = late_ts_clip();
    ASSERT_FALSE(src.empty());
    size_t packets = hashes(src).size();
    ASSERT_EQ(packets, 5u);
    const size_t damaged[] = {0, 2, 4};
    for (size_t nth : damaged) {
        SCOPED_TRACE("video packet " + std::to_string(nth));
        std::string name = "far" + std::to_string(nth);
        std::string bad = kavo_test::ts_with_video_pts(src, nth, 153000, name + ".ts");
        ASSERT_FALSE(bad.empty());
        std::string out = scratch_path(name + ".mp4");
        kavo_test::SaveRun run = kavo_test::save_media(bad, out, 30000);
        ASSERT_EQ(run.text, "save finished");
        EXPECT_LT(run.seconds, 10.0);
        EXPECT_EQ(kavo_test::ffmpeg_reads(out), 0);
        EXPECT_EQ(hashes(out).size(), packets);
        EXPECT_LT(std::stod(kavo_test::probe_stream_entry(out, "v:0", "duration")), 0.5);
        EXPECT_LT(double(kavo_test::probe_audio_samples(out)) / 44100.0, 0.5);
    }
}

} // namespace
