// The player's timeline: position 0 is the media's start, every stream
// keeps its offset from it in playback and in the save, mix sources are
// placed on it, and the duration and the position are on it. Media whose
// streams start late, media without sound, and clips with long pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/context_io.h"
#include "support/core_host.h"
#include "support/jvm.h"
#include "support/media.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"
#include "velto/velto/velto.h"

namespace {

using kavo_test::CoreHost;
using kavo_test::make_media;

constexpr double kBlock = 1024.0 / 44100.0;
// One AAC frame: how far a re-encoded track may stand off its place.
constexpr double kAacFrame = 1024.0 / 44100.0;
const char *kEnd = "nativeMsg(end of media)";
const char *kClose = "nativeClose()";

const std::string kH264 = " -c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuv420p ";

// Where each chosen stream starts, by ffprobe.
struct Starts {
    double audio = NAN;
    double video = NAN;
    double media() const { return std::isnan(audio) ? video : std::isnan(video) ? audio : std::min(audio, video); }
};

Starts probe_starts(const std::string &path)
{
    Starts s;
    for (auto &e : kavo_test::probe_entries(path, "stream", "codec_type,start_time")) {
        if (e["codec_type"] == "audio" && std::isnan(s.audio))
            s.audio = kavo_test::probe_time(e, "start_time");
        if (e["codec_type"] == "video" && std::isnan(s.video))
            s.video = kavo_test::probe_time(e, "start_time");
    }
    return s;
}

// Index of the first sample (per channel) that is not silent, or -1.
long first_sound(const std::vector<int16_t> &pcm, int threshold = 0)
{
    for (size_t i = 0; i < pcm.size(); i++) {
        if (std::abs(pcm[i]) > threshold)
            return long(i / 2);
    }
    return -1;
}

// Plays `url` to its end with a host that takes every block at once.
void play_to_end(CoreHost &host)
{
    host.attach_store();
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(host.wait_for_call(kEnd, 20000))
        << host.core_calls() << " taken " << host.taken() << " ve " << host.core()->video_end
        << " bs " << host.core()->block_sample << " ended " << host.core()->video_ended << " lp "
        << host.core()->last_picture << " me " << host.core()->media_ended << " st "
        << host.core()->status.load() << " sent " << host.core()->block_sent;
}

void save_to(CoreHost &host, const std::string &out)
{
    host.attach_store();
    ASSERT_EQ(kavo_core_save_file(host.core(), out.c_str()), 0);
    ASSERT_TRUE(host.wait_for_call(kClose, 60000)) << "the save did not finish";
    ASSERT_TRUE(kavo_test::wait_until([&] { return host.core()->running.load() == 0; }));
    EXPECT_EQ(host.messages(), std::vector<std::string>{"save finished"});
}

struct LateCase {
    const char *name;
    std::string args;
};

// Media whose streams do not start at 0: audio 0.478 s after its video (an
// offset in MP4 and in Matroska), video after its audio, and MPEG-TS whose
// streams start after 1.4 s; and both at 0.
std::vector<LateCase> late_cases()
{
    const std::string video = "-f lavfi -i testsrc=size=160x120:rate=25:duration=";
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=";
    return {
        {"late_audio.mp4", video + "3 -itsoffset 0.478 " + tone + "2.522" + kH264 + "-c:a aac -ac 2"},
        {"late_audio.mkv", video + "3 -itsoffset 0.478 " + tone + "2.522" + kH264 + "-c:a aac -ac 2"},
        {"late_video.mkv", tone + "2.5 -itsoffset 0.5 " + video + "2 -map 1:v -map 0:a" + kH264 +
                               "-c:a aac -ac 2"},
        {"late_streams.ts", video + "1 " + tone + "1" + kH264 + "-c:a aac -ac 2"},
        // Both at 0, the first video packet too (no B-frames): in Matroska
        // the AAC priming before it shifts the video.
        {"both_at_zero.mkv", video + "2 " + tone + "2 -c:v libx264 -preset veryfast -bf 0 -g 25 "
                                 "-pix_fmt yuv420p -c:a aac -ac 2"},
    };
}

// Playback: the first block is the media's start, the audio comes at its
// offset from it, the clip plays its real length, and the position ends
// at the duration, which is FFmpeg's.
TEST(CoreTimeline, LateStreamsKeepTheirOffsetInPlayback)
{
    for (const LateCase &c : late_cases()) {
        SCOPED_TRACE(c.name);
        std::string src = make_media(c.name, c.args);
        ASSERT_FALSE(src.empty());
        Starts starts = probe_starts(src);
        double length = kavo_test::probe_duration(src);
        ASSERT_GT(length, 0.5);
        CoreHost host(src);
        play_to_end(host);
        double duration = -1, position = -1;
        ASSERT_EQ(kavo_core_get_duration(host.core(), &duration), 0);
        EXPECT_NEAR(duration, length, 1e-3);
        ASSERT_EQ(kavo_core_get_position(host.core(), &position), 0);
        EXPECT_NEAR(position, length, 1e-3);

        std::vector<double> pts = host.taken_pts();
        ASSERT_FALSE(pts.empty());
        EXPECT_EQ(pts[0], 0.0);
        double played = pts.size() * kBlock;
        EXPECT_NEAR(played, length, 2 * kBlock) << "the clip plays its real length";
        std::vector<int16_t> pcm = kavo_test::as_samples(host.taken_pcm());
        double heard = first_sound(pcm) / 44100.0;
        EXPECT_NEAR(heard, starts.audio - starts.media(), 0.003) << "the audio's offset";
    }
}

// Save: every stream of the output keeps its offset from the others as in
// FFmpeg's own save of the source (`-c:v copy -c:a aac`: the re-encoded
// audio within one AAC frame, its length within two), the video at the
// same time in the file, and the video packets are the source's.
TEST(CoreTimeline, LateStreamsKeepTheirOffsetInTheSave)
{
    for (const LateCase &c : late_cases()) {
        SCOPED_TRACE(c.name);
        std::string src = make_media(c.name, c.args);
        ASSERT_FALSE(src.empty());
        for (const char *ext : {".mp4", ".mkv"}) {
            SCOPED_TRACE(ext);
            std::string out = kavo_test::scratch_path(std::string("saved_") + c.name + ext);
            std::string ref = kavo_test::scratch_path(std::string("ffmpeg_") + c.name + ext);
            int status = -1;
            kavo_test::run_command("ffmpeg -nostdin -v error -y -i '" + src +
                                       "' -c:v copy -c:a aac '" + ref + "'",
                                   &status);
            ASSERT_EQ(status, 0);
            CoreHost host(src);
            save_to(host, out);
            Starts want = probe_starts(ref), got = probe_starts(out);
            EXPECT_NEAR(got.video - got.media(), want.video - want.media(), 0.002);
            EXPECT_NEAR(got.audio - got.media(), want.audio - want.media(), kAacFrame + 0.002);
            EXPECT_NEAR(got.media(), want.media(), kAacFrame + 0.002);
            // Where the output takes no negative times (Matroska), both are
            // shifted by the AAC encoder's priming, the video with them.
            EXPECT_NEAR(got.video, want.video, 0.002);
            EXPECT_EQ(kavo_test::probe_packets(out, "v:0").size(),
                      kavo_test::probe_packets(src, "v:0").size());
            double length = double(kavo_test::probe_audio_samples(out)) / 44100.0;
            double want_length = double(kavo_test::probe_audio_samples(ref)) / 44100.0;
            EXPECT_NEAR(length, want_length, 2 * kAacFrame + 0.001);
        }
    }
}

// A mix source asked for at 2.5 s is heard at media time 2.5 s, in
// playback and in the save, however late the media's own audio starts.
TEST(CoreTimeline, MixSourceIsPlacedOnTheMediasTimeline)
{
    std::string src = make_media(
        "late_silence.mkv", "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -itsoffset 0.478 "
                            "-f lavfi -i anullsrc=r=44100:cl=stereo -t 3.5" +
                                kH264 + "-c:a aac -ac 2");
    ASSERT_FALSE(src.empty());
    for (bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "playback");
        kavo_test::ToneSource tone(1000.0, 8000.0);
        CoreHost host(src);
        host.core()->mix_call = kavo_test::ToneSource::call;
        ASSERT_EQ(kavo_core_add_mix_audio_source(host.core(), "tone", 2.5, 0.5), 0);
        if (!save) {
            play_to_end(host);
            long at = first_sound(kavo_test::as_samples(host.taken_pcm()));
            EXPECT_NEAR(at / 44100.0, 2.5, 1.5 / 44100.0);
            continue;
        }
        std::string out = kavo_test::scratch_path("mixed_late_silence.mkv");
        save_to(host, out);
        Starts got = probe_starts(out);
        long at = first_sound(kavo_test::decoded_audio(out), 200);
        ASSERT_GE(at, 0);
        EXPECT_NEAR(got.audio - got.media() + at / 44100.0, 2.5, kAacFrame);
    }
}

// Media without sound hands out its video's length of audio (to a block),
// however fast the host takes it, and ends then; a clip of one picture a
// second holds its last picture for its duration.
TEST(CoreTimeline, MediaWithoutSoundPlaysItsVideosLength)
{
    struct Case {
        const char *name;
        std::string args;
        double length;
    } cases[] = {
        {"silent_1s.mp4", "-f lavfi -i testsrc=size=160x120:rate=25:duration=1" + kH264, 1.0},
        {"silent_2s.mp4", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2" + kH264, 2.0},
        {"one_fps.mp4", "-f lavfi -i testsrc=size=160x120:rate=1:duration=6" + kH264, 6.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = make_media(c.name, c.args);
        ASSERT_FALSE(src.empty());
        CoreHost host(src);
        play_to_end(host);
        double played = host.taken() * kBlock;
        EXPECT_NEAR(played, c.length, kBlock);
        EXPECT_EQ(host.count_core_calls(kEnd), 1);
        for (uint8_t b : host.taken_pcm())
            ASSERT_EQ(b, 0);
    }
}

// A clip of one picture a second with its sound: the end comes when the
// last picture's second has been heard.
TEST(CoreTimeline, LastPictureIsHeldForItsDuration)
{
    std::string src = make_media(
        "one_fps_sound.mp4", "-f lavfi -i testsrc=size=160x120:rate=1:duration=6 "
                             "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4" +
                                 kH264 + "-c:a aac -ac 2");
    ASSERT_FALSE(src.empty());
    CoreHost host(src);
    play_to_end(host);
    EXPECT_NEAR(host.taken() * kBlock, 6.0, 2 * kBlock);
}

// The duration is the media's as FFmpeg reports it, not its first stream's.
TEST(CoreTimeline, DurationIsTheMedias)
{
    std::string subs = kavo_test::scratch_path("first_subs.srt");
    kavo_test::run_command("printf '1\\n00:00:00,000 --> 00:00:00,049\\nhi\\n' > '" + subs + "'");
    struct Case {
        const char *name;
        std::string args;
    } cases[] = {
        {"subs_first.mkv", "-i '" + subs +
                               "' -f lavfi -i testsrc=size=160x120:rate=25:duration=1.24 "
                               "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.24 "
                               "-map 0:s -map 1:v -map 2:a -c:s srt" +
                               kH264 + "-c:a aac -ac 2"},
        {"edit_list.mp4", "-f lavfi -i testsrc=size=160x120:rate=25:duration=10 "
                          "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=9" +
                              kH264 + "-c:a aac -ac 2"},
        {"opus.mp4", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.46 -c:a libopus"},
        {"late_picture.mkv", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 "
                             "-itsoffset 10 -f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
                             "-map 1:v -map 0:a" +
                                 kH264 + "-c:a aac -ac 2"},
    };
    velto_context *ctx = velto_create_context();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = make_media(c.name, c.args);
        ASSERT_FALSE(src.empty());
        double want = kavo_test::probe_duration(src);
        ASSERT_GT(want, 1.0);
        velto_context *v = velto_create_context();
        ASSERT_EQ(velto_open(v, src.c_str(), 0, 0), 0);
        double got = -5;
        EXPECT_EQ(velto_get_duration(v, &got), 0);
        EXPECT_NEAR(got, want, 1e-3);
        velto_close(v);
    }
    velto_close(ctx);
}

// What the timeline's start is: the earliest of the chosen streams.
TEST(CoreTimeline, StartIsTheEarliestChosenStream)
{
    for (const LateCase &c : late_cases()) {
        SCOPED_TRACE(c.name);
        std::string src = make_media(c.name, c.args);
        ASSERT_FALSE(src.empty());
        velto_context *v = velto_create_context();
        ASSERT_EQ(velto_open(v, src.c_str(), 0, 0), 0);
        double start = -5;
        EXPECT_EQ(velto_get_start_time(v, &start), 0);
        EXPECT_NEAR(start, probe_starts(src).media(), 1e-6);
        velto_close(v);
    }
    velto_context *v = velto_create_context();
    double start = -5;
    EXPECT_EQ(velto_get_start_time(v, &start), 0);
    EXPECT_EQ(start, 0.0);
    EXPECT_EQ(velto_get_start_time(nullptr, &start), KAVO_E_ARG);
    velto_close(v);
}

// After a seek the position, the blocks and the pictures are on the
// timeline: a seek to 0.25 s of an MPEG-TS clip (its streams start after
// 1.4 s) hands out blocks from 0.25 s, with the media's audio at once.
TEST(CoreTimeline, SeekIsOnTheTimeline)
{
    std::string src = make_media("late_streams.ts", late_cases()[3].args);
    ASSERT_FALSE(src.empty());
    CoreHost host(src);
    play_to_end(host);
    int before = host.taken();
    ASSERT_EQ(kavo_core_seek(host.core(), 0.25), 0);
    ASSERT_TRUE(kavo_test::wait_until([&] { return host.count_core_calls(kEnd) == 2; }, 30000));
    std::vector<double> pts = host.taken_pts();
    ASSERT_GT(int(pts.size()), before);
    EXPECT_NEAR(pts[before], 0.25, kBlock);
    EXPECT_NEAR((int(pts.size()) - before) * kBlock, kavo_test::probe_duration(src) - 0.25,
                2 * kBlock);
}

// A source slower than its playback, after a seek to the middle: the
// host is told "buffering" and then "ready", the sound goes on from where
// it stopped with nothing invented (no silence in the tone, no block past
// the media's end, the media's own length handed out), and the run ends at
// the media's end.
TEST(CoreTimeline, SlowSourceBuffersInsteadOfInventingSilence)
{
    std::string src = make_media(
        "slow10.mp4", "-f lavfi -i testsrc=size=160x120:rate=25:duration=10 "
                      "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=10" +
                          kH264 + "-b:v 16k -c:a aac -b:a 24k -ac 2 -movflags +faststart");
    ASSERT_FALSE(src.empty());
    std::string body = kavo_test::read_file(src);
    kavo_test::FileServer::Options slow;
    slow.bytes_per_second = body.size() / 5; // twice the media's pace
    kavo_test::FileServer server(body, slow);
    ASSERT_TRUE(server.listening());
    CoreHost host(server.url("slow.mp4"));
    host.attach_store();
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_EQ(kavo_core_seek(host.core(), 5.0), 0);
    ASSERT_TRUE(host.wait_for_call(kEnd, 60000)) << host.core_calls();

    std::vector<std::string> told = host.messages();
    auto buffering = std::find(told.begin(), told.end(), "buffering");
    ASSERT_NE(buffering, told.end()) << "buffering was not told";
    EXPECT_NE(std::find(buffering, told.end(), "ready"), told.end()) << "ready was not told";
    EXPECT_EQ(told.back(), "end of media");

    std::vector<double> pts = host.taken_pts();
    std::vector<int16_t> pcm = kavo_test::as_samples(host.taken_pcm());
    size_t from = 0;
    while (from < pts.size() && pts[from] < 5.0 - 1e-6)
        from++;
    ASSERT_LT(from, pts.size());
    EXPECT_NEAR(pts[from], 5.0, 1e-6);
    for (size_t k = from; k < pts.size(); k++)
        ASSERT_LT(pts[k], 10.0) << "block " << k << " past the media's end";
    EXPECT_NEAR((pts.size() - from) * kBlock, 5.0, 2 * kBlock);
    // The tone has no silence in it: a run of zeros would be invented.
    size_t zeros = 0, longest = 0;
    for (size_t i = from * 2048; i + 2048 * 2 < pcm.size(); i++) {
        zeros = pcm[i] == 0 ? zeros + 1 : 0;
        longest = std::max(longest, zeros);
    }
    EXPECT_LT(longest, 64u) << "silence in the middle of the tone";
}

} // namespace
