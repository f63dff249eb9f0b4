// Bad inputs through the decoder stage: each ends in a clear code from the
// open, or opens and delivers what is readable and then ends, within a few
// seconds and without a crash, a leak or a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "core/decoder.h"
#include "support/damage.h"
#include "support/owners.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::fixture;
using Clock = std::chrono::steady_clock;

struct Case {
    const char *name;
    std::string path;
    int open;        // the open's result; 0 = it opens and plays
    int min_pictures; // what an opened source delivers at least
    int min_audio;
    int max_pictures;
    int sound_end = -5;   // the last answers: -5 the end, -1 a failure
    int picture_end = -5;
};

struct Played {
    int pictures = 0;
    int audio = 0;
    int sound_end = 0;
    int picture_end = 0;
    bool ended = false;
};

bool last_answer(int r)
{
    return r == -5 || r == -1;
}

// Takes everything until both get calls give their last answer.
Played play_out(kavo_decoder *d, double deadline_s)
{
    Played p;
    kavo_test::FramePtr f(velto_create_frame());
    auto start = Clock::now();
    kavo_test::wait_until(
        [&] {
            if (!last_answer(p.sound_end)) {
                p.sound_end = kavo_decoder_get_pcm(d, f.get());
                p.audio += p.sound_end == 0;
            }
            if (!last_answer(p.picture_end)) {
                p.picture_end = kavo_decoder_get_yuv(d, f.get());
                p.pictures += p.picture_end == 0;
            }
            return last_answer(p.sound_end) && last_answer(p.picture_end);
        },
        int(deadline_s * 1000));
    p.ended = last_answer(p.sound_end) && last_answer(p.picture_end) &&
              std::chrono::duration<double>(Clock::now() - start).count() < deadline_s;
    return p;
}

TEST(BadInput, EachEndsInAClearCodeOrPlaysWhatIsReadable)
{
    std::string dir = kavo_test::scratch_path("a_directory");
    std::filesystem::create_directories(dir);
    kavo_test::FileServer whole(kavo_test::read_file(fixture("av.mp4")));
    std::string tail_index = kavo_test::read_file(fixture("video_only.mp4"));
    kavo_test::FileServer cut_tail(tail_index.substr(0, tail_index.size() - 300));
    kavo_test::FileServer cut_head(kavo_test::read_file(fixture("av.mp4")).substr(0, 2000));
    const Case cases[] = {
        {"missing path", kavo_test::scratch_path("no_such_file.mp4"), -1, 0, 0, 0},
        {"directory", dir, -1, 0, 0, 0},
        {"empty file", kavo_test::filled_file(0, false, "empty.mp4"), -1, 0, 0, 0},
        {"/dev/zero", "/dev/zero", -1, 0, 0, 0},
        {"garbage", kavo_test::filled_file(65536, true, "garbage.mp4"), -1, 0, 0, 0},
        {"constant bytes", kavo_test::filled_file(65536, false, "constant.bin"), -1, 0, 0, 0},
        {"truncated", fixture("truncated.mp4"), 0, 5, 5, 50},
        {"no index", fixture("head_only.mp4"), -1, 0, 0, 0},
        {"cut index", kavo_test::cut_file(fixture("video_only.mp4"), -300, "cut_index.mp4"), -1,
         0, 0, 0},
        {"cut header", kavo_test::cut_file(fixture("av.mp4"), 600, "cut_header.mp4"), -1, 0, 0,
         0},
        {"zeroed video",
         kavo_test::zeroed_payloads(fixture("av.mp4"), "v:0", "zeroed_video.mp4"), 0, 0, 50, 0},
        // Sound that fails to decode: the pictures still play to the end.
        {"zeroed audio",
         kavo_test::zeroed_payloads(fixture("av.mp4"), "a:0", "zeroed_audio.mp4"), 0, 40, 0, 50,
         -1, -5},
        {"zeroed video only",
         kavo_test::zeroed_payloads(fixture("video_only.mp4"), "v:0", "zeroed_only.mp4"), -1, 0,
         0, 0},
        {"whole file over HTTP", whole.url("av.mp4"), 0, 50, 80, 50},
        {"cut trailing index over HTTP", cut_tail.url("video_only.mp4"), -1, 0, 0, 0},
        {"cut leading index over HTTP", cut_head.url("av.mp4"), -1, 0, 0, 0},
        {"subtitles only", fixture("subs_only.srt"), -3, 0, 0, 0},
        {"absurd sample rate", kavo_test::wav_file(553648418u, 2, 400, "huge_rate.wav"), -1, 0,
         0, 0},
        {"absurd channel count", kavo_test::wav_file(44100, 1000, 400, "channels.wav"), -1, 0, 0,
         0},
        {"absurd picture size", kavo_test::y4m_file(16385, 16, true, "wide.y4m"), -1, 0, 0, 0},
        {"short picture payload", kavo_test::y4m_file(320, 240, false, "short.y4m"), 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.path.empty());
        kavo_test::DecoderStagePtr stage(kavo_decoder_alloc());
        auto start = Clock::now();
        int r = kavo_decoder_open(stage.get(), c.path.c_str());
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
        EXPECT_EQ(r, c.open);
        if (r != 0)
            continue;
        Played p = play_out(stage.get(), 8.0);
        EXPECT_TRUE(p.ended) << "the stage did not end";
        EXPECT_GE(p.pictures, c.min_pictures);
        EXPECT_LE(p.pictures, c.max_pictures);
        EXPECT_GE(p.audio, c.min_audio);
        EXPECT_EQ(p.sound_end, c.sound_end);
        EXPECT_EQ(p.picture_end, c.picture_end);
        // A failure is told, and only a failure.
        char reason[128];
        int code = kavo_decoder_get_error(stage.get(), reason, sizeof(reason));
        EXPECT_EQ(code != 0, c.sound_end == -1 || c.picture_end == -1) << reason;
    }
    velto_set_log_level(0);
}

// A network source that sends the start of a file and then nothing: the
// worker queues what came, and its read fails once the source has been
// silent for the stage's bound; the consumers drain it, then see the
// failure, and the stage tells what it was.
TEST(BadInput, ASilentNetworkSourceFailsAtTheSilenceBound)
{
    std::string body = kavo_test::read_file(fixture("truncated.mp4"));
    ASSERT_FALSE(body.empty());
    auto server = kavo_test::stalling_http_server(body);
    std::string url = server->url("av.mp4");
    kavo_test::DecoderStagePtr stage(kavo_decoder_alloc());
    EXPECT_EQ(kavo_decoder_set_io_timeout(nullptr, 100), -255);
    EXPECT_EQ(kavo_decoder_set_io_timeout(stage.get(), -5), -255);
    ASSERT_EQ(kavo_decoder_set_io_timeout(stage.get(), 400), 0);
    kavo_test::LogCapture log;
    ASSERT_EQ(kavo_decoder_open(stage.get(), url.c_str()), 0);
    EXPECT_EQ(kavo_decoder_set_io_timeout(stage.get(), 100), -4095);
    Played p = play_out(stage.get(), 5.0);
    EXPECT_TRUE(p.ended) << "the worker still waits for the network";
    EXPECT_GT(p.pictures, 5);
    EXPECT_GT(p.audio, 5);
    EXPECT_EQ(p.sound_end, -1);
    EXPECT_EQ(p.picture_end, -1);
    EXPECT_EQ(log.count("interrupt_cb : no data from the source for 400 ms"), 1);
    char reason[128];
    EXPECT_EQ(kavo_decoder_get_error(stage.get(), reason, sizeof(reason)), AVERROR(ETIMEDOUT));
    EXPECT_STREQ(reason, "no data from the source for 400 ms");
    EXPECT_EQ(stage->status.load(), -1);
    velto_set_log_level(0);
}

} // namespace

// Pictures beyond the stage's bound are refused at the open, with the
// reason; a bound of the picture's own size, or none, lets it play.
TEST(BadInput, PicturesBeyondTheLimitFailTheOpenWithTheReason)
{
    struct Case {
        std::string path;
        int max_width, max_height;
        int open;
        const char *reason;
    };
    const Case cases[] = {
        {fixture("av.mp4"), 320, 200, -1, "pictures of 320x240 exceed the limit of 320x200"},
        {fixture("av.mp4"), 320, 240, 0, ""},
        {fixture("av.mp4"), 0, 0, 0, ""},
        // The default bound is 8192 x 8192.
        {kavo_test::y4m_file(8200, 16, true, "wide_8200.y4m"), -1, -1, -1,
         "pictures of 8200x16 exceed the limit of 8192x8192"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        kavo_test::DecoderStagePtr stage(kavo_decoder_alloc());
        if (c.max_width >= 0) {
            ASSERT_EQ(kavo_decoder_set_picture_limit(stage.get(), c.max_width, c.max_height), 0);
        }
        EXPECT_EQ(kavo_decoder_open(stage.get(), c.path.c_str()), c.open);
        char reason[128];
        int code = kavo_decoder_get_error(stage.get(), reason, sizeof(reason));
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(code, c.open == 0 ? 0 : AVERROR(ERANGE));
    }
    kavo_test::DecoderStagePtr stage(kavo_decoder_alloc());
    EXPECT_EQ(kavo_decoder_set_picture_limit(stage.get(), -1, 10), -255);
}
