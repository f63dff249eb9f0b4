// The media context on damaged and hostile sources: unusable streams are
// dropped or refused before any converter is made, a close may cut an
// open short at any moment, and a silent network source is given up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <functional>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "support/context_io.h"
#include "support/damage.h"
#include "support/server.h"
#include "support/support.h"
#include "support/owners.h"
#include "velto/velto/audioresample.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"
#include "velto/velto/velto.h"
#include "velto/velto/videoscale.h"

namespace {

using kavo_test::fixture;
using kavo_test::LogCapture;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct OpenResult {
    int open = 0;
    int width = -2, height = -2, pix_fmt = -2;
    int audio_par = -2;
};

OpenResult open_and_query(const std::string &path)
{
    OpenResult out;
    velto_context *ctx = velto_create_context();
    out.open = velto_open(ctx, path.c_str(), 0, 0);
    if (out.open == 0) {
        velto_get_video_par(ctx, &out.width, &out.height, &out.pix_fmt);
        int c, r, f;
        out.audio_par = velto_get_audio_par(ctx, &c, &r, &f);
    }
    velto_close(ctx);
    return out;
}

// H.264 whose payload is all zeros: its pixel format is unknown after
// probing. With intact audio beside it the file plays audio-only.
TEST(DamagedInput, ZeroedVideoWithUsableAudioOpensAudioOnly)
{
    std::string path = kavo_test::zeroed_payloads(fixture("av.mp4"), "v:0", "zeroed_video.mp4");
    ASSERT_FALSE(path.empty());
    LogCapture log;
    OpenResult r = open_and_query(path);
    EXPECT_EQ(r.open, 0);
    EXPECT_EQ(log.count("video stream unusable"), 1);
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
    EXPECT_EQ(r.pix_fmt, -1);
    EXPECT_EQ(r.audio_par, 0);

    kavo_test::Decoded d = kavo_test::decode_all(path);
    EXPECT_EQ(d.open_result, 0);
    EXPECT_EQ(d.packets[0], 0) << "packets of the dropped stream were handed out";
    EXPECT_GT(d.packets[1], 80);
    EXPECT_TRUE(d.pictures.empty());
    EXPECT_NEAR(double(d.pcm.size()) / 2 / 44100.0, 2.0, 0.1);
}

TEST(DamagedInput, SourcesWithNoUsableStreamAreRefused)
{
    struct Case {
        const char *what;
        std::string path;
        const char *line;
    } cases[] = {
        {"zeroed video only",
         kavo_test::zeroed_payloads(fixture("video_only.mp4"), "v:0", "zeroed_only.mp4"),
         "video stream unusable"},
        {"553648418 Hz", kavo_test::wav_file(553648418u, 2, 400, "huge_rate.wav"),
         "audio stream unusable"},
        {"200 channels", kavo_test::wav_file(44100, 200, 400, "many_channels.wav"),
         "audio stream unusable"},
        {"20000 pixels wide", kavo_test::y4m_file(20000, 8, true, "wide.y4m"),
         "video stream unusable"},
    };
    for (const Case &c : cases) {
        ASSERT_FALSE(c.path.empty()) << c.what;
        LogCapture log;
        auto start = Clock::now();
        EXPECT_EQ(open_and_query(c.path).open, -1) << c.what;
        EXPECT_LT(seconds_since(start), 2.0) << c.what;
        EXPECT_EQ(log.count(c.line), 1) << c.what;
    }
}

// The converters themselves refuse what they must not be built for, also
// when a block or picture with such parameters arrives in mid-stream.
TEST(DamagedInput, ConvertersRefuseAbsurdParameters)
{
    struct AudioCase {
        int rate, channels, expect;
    } audio[] = {
        {553648418, 2, AVERROR(EINVAL)}, {768001, 2, AVERROR(EINVAL)}, {8000, 65, AVERROR(EINVAL)},
        {0, 2, AVERROR(EINVAL)},         {768000, 2, 0},               {48000, 8, 0},
    };
    for (const AudioCase &c : audio) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        kavo_test::ResamplePtr r(velto_resample_alloc());
        velto_resample_set_fmtpar(r->out, 1, 2, 44100);
        velto_resample_set_fmtpar(r->in, 1, c.channels, c.rate);
        EXPECT_EQ(velto_resample_open(r.get()), c.expect);
        EXPECT_EQ(r->swr != nullptr, c.expect == 0);
    }
    // A block that claims an absurd rate after a good start.
    kavo_test::ResamplePtr r(velto_resample_alloc());
    velto_resample_set_fmtpar(r->out, 1, 2, 44100);
    velto_resample_set_fmtpar(r->in, 1, 2, 44100);
    ASSERT_EQ(velto_resample_open(r.get()), 0);
    kavo_test::AVFramePtr src(av_frame_alloc()), dst(av_frame_alloc());
    for (AVFrame *f : {src.get(), dst.get()}) {
        f->format = 1;
        f->nb_samples = 1024;
        av_channel_layout_default(&f->ch_layout, 2);
        ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    }
    src->sample_rate = 553648418;
    auto start = Clock::now();
    EXPECT_EQ(velto_resample(r.get(), src.get(), dst.get()), AVERROR(EINVAL));
    EXPECT_LT(seconds_since(start), 0.5);

    struct PictureCase {
        int pix_fmt, width, height, expect;
    } pictures[] = {
        {-1, 320, 240, -1}, {100000, 320, 240, -1}, {0, 16385, 16, -1},
        {0, 16, 16385, -1}, {0, 0, 240, -1},        {0, 16384, 16, 0},
    };
    for (const PictureCase &c : pictures) {
        SCOPED_TRACE(std::to_string(c.pix_fmt) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        kavo_test::ScalePtr s(velto_video_scale_alloc());
        velto_video_scale_set_picpar(s->src, c.pix_fmt, c.height, c.width);
        velto_video_scale_set_picpar(s->dst, 0, c.height, c.width);
        EXPECT_EQ(velto_video_scale_open(s.get()), c.expect);
        EXPECT_EQ(s->sws != nullptr, c.expect == 0);
    }
}

// The rate bound is inclusive.
TEST(DamagedInput, TheLargestRatePlaysAndOneMoreIsRefused)
{
    EXPECT_EQ(open_and_query(kavo_test::wav_file(768000, 2, 3072, "max_rate.wav")).open, 0);
    EXPECT_EQ(open_and_query(kavo_test::wav_file(768001, 2, 3072, "over_rate.wav")).open, -1);
    EXPECT_EQ(open_and_query(kavo_test::wav_file(44100, 8, 1024, "eight.wav")).open, 0);
}

// Closes at random moments of an open of a local file: during the
// container open, the stream analysis or the decoders' set-up. Under
// AddressSanitizer any use of what the close freed is a fault.
TEST(DamagedInput, CloseAtAnyMomentOfAnOpenIsSafe)
{
    std::mt19937 rng(7);
    std::string path = fixture("av.mp4");
    // How long a whole open takes here, to spread the closes over it.
    auto start = Clock::now();
    EXPECT_EQ(open_and_query(path).open, 0);
    int span_us = std::max(200, int(seconds_since(start) * 1e6));
    int aborted = 0;
    for (int i = 0; i < 300; i++) {
        velto_context *ctx = velto_create_context();
        std::atomic<int> result{1};
        std::thread opener([&] { result.store(velto_open(ctx, path.c_str(), 0, 0)); });
        ASSERT_TRUE(kavo_test::wait_until(
            [&] { return ctx->busy.load() || result.load() != 1; }));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % span_us));
        EXPECT_EQ(velto_close(ctx), 0);
        opener.join();
        int r = result.load();
        EXPECT_TRUE(r == 0 || r == -1) << r;
        aborted += r == -1;
    }
    EXPECT_GT(aborted, 0) << "no close landed inside an open";
}

// A server that accepts and never sends: the open gives up once the
// source has been silent for the bound.
TEST(DamagedInput, OpenOnASilentServerEndsAtTheSilenceBound)
{
    kavo_test::SilentServer server(30000, 4);
    ASSERT_TRUE(server.listening());
    std::string url = server.url("x");
    velto_context *ctx = velto_create_context();
    EXPECT_EQ(velto_set_io_timeout(ctx, -1), -255);
    ASSERT_EQ(velto_set_io_timeout(ctx, 300), 0);
    LogCapture log;
    auto start = Clock::now();
    EXPECT_EQ(velto_open(ctx, url.c_str(), 0, 0), -1);
    double took = seconds_since(start);
    EXPECT_GE(took, 0.3);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(log.count("no data from the source for 300 ms"), 1);
    EXPECT_EQ(server.accepted(), 1);
    velto_close(ctx);
    velto_set_log_level(VELTO_LOG_ERROR);
}

// A source that sends the start of a file and then nothing: the reads
// deliver what came, then one read fails at the bound.
TEST(DamagedInput, ReadOnAStalledSourceFailsAtTheSilenceBound)
{
    std::string body = kavo_test::read_file(fixture("truncated.mp4"));
    ASSERT_FALSE(body.empty());
    auto server = kavo_test::stalling_http_server(body);
    std::string url = server->url("av.mp4");
    velto_context *ctx = velto_create_context();
    ASSERT_EQ(velto_set_io_timeout(ctx, 300), 0);
    ASSERT_EQ(velto_open(ctx, url.c_str(), 0, 0), 0);
    velto_pkt *pkt = velto_create_pkt();
    LogCapture log;
    int packets = 0, r;
    auto start = Clock::now();
    while ((r = velto_get_pkt(ctx, pkt)) == 0 && seconds_since(start) < 10.0) {
        packets++;
        velto_pkt_unref(pkt);
    }
    EXPECT_EQ(r, -1);
    EXPECT_GT(packets, 10);
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(log.count("no data from the source for 300 ms"), 1);
    velto_del_pkt(pkt);
    velto_close(ctx);
    velto_set_log_level(VELTO_LOG_ERROR);
}

// Reads packets until one fails; the packets read.
int read_until_failure(velto_context *ctx)
{
    velto_pkt *pkt = velto_create_pkt();
    int packets = 0;
    auto start = Clock::now();
    while (velto_get_pkt(ctx, pkt) == 0 && seconds_since(start) < 10.0) {
        packets++;
        velto_pkt_unref(pkt);
    }
    velto_del_pkt(pkt);
    return packets;
}

// A read that finds no packet tells why: the end of the input (nothing to
// blame, and no error logged), a connection reset (which the demuxer
// answers as the end), or the silence bound.
TEST(DamagedInput, AFailedReadTellsTheEndFromAFailure)
{
    std::string body = kavo_test::read_file(fixture("av.mp4"));
    ASSERT_FALSE(body.empty());
    kavo_test::FileServer::Options reset, stall;
    reset.reset_after = stall.stall_after = body.size() / 2;
    kavo_test::FileServer resetting(body, reset), stalling(body, stall);
    struct Case {
        const char *name;
        std::string url;
        int failure;
        const char *reason;
    };
    const Case cases[] = {
        {"the end", fixture("av.mp4"), VELTO_FORMAT_FAIL_NONE, ""},
        {"a reset", resetting.url("av.mp4"), VELTO_FORMAT_FAIL_ERROR, "Connection reset by peer"},
        {"silence", stalling.url("av.mp4"), VELTO_FORMAT_FAIL_SILENCE,
         "no data from the source for 300 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        velto_context *ctx = velto_create_context();
        ASSERT_EQ(velto_set_io_timeout(ctx, 300), 0);
        ASSERT_EQ(velto_open(ctx, c.url.c_str(), 0, 0), 0);
        LogCapture log;
        EXPECT_GT(read_until_failure(ctx), 10);
        const velto_format *fmt = ctx->internal->format;
        char reason[128];
        int code = velto_format_failure(fmt, reason, sizeof(reason));
        EXPECT_EQ(fmt->failure, c.failure);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(code != 0, c.failure != VELTO_FORMAT_FAIL_NONE);
        EXPECT_EQ(log.count("[E]") > 0, c.failure != VELTO_FORMAT_FAIL_NONE);
        velto_close(ctx);
    }
    velto_set_log_level(VELTO_LOG_ERROR);
}

// A read cut short by an interruption is told as such, the I/O stays
// failed, and once resumed the input reads on to its end.
TEST(DamagedInput, AReadCutShortCanGoOnOnceResumed)
{
    velto_context *ctx = velto_create_context();
    ASSERT_EQ(velto_open(ctx, fixture("av.mp4").c_str(), 0, 0), 0);
    velto_format *fmt = ctx->internal->format;
    velto_format_interrupt_at(fmt, 1); // long past: the next I/O gives up
    int before = read_until_failure(ctx);
    EXPECT_EQ(fmt->failure, VELTO_FORMAT_FAIL_INTERRUPTED);
    char reason[32];
    EXPECT_EQ(velto_format_failure(fmt, reason, sizeof(reason)), AVERROR_EXIT);
    EXPECT_STREQ(reason, "interrupted");
    // Without a resume the I/O stays failed.
    EXPECT_EQ(read_until_failure(ctx), 0);
    velto_format_resume(fmt);
    int after = read_until_failure(ctx);
    EXPECT_GT(after, 0);
    EXPECT_EQ(fmt->failure, VELTO_FORMAT_FAIL_NONE);
    // The demuxer may drop what it was reading when the cut came.
    EXPECT_LE(before + after,
              int(kavo_test::probe_entries(fixture("av.mp4"), "packet", "pts_time").size()));
    velto_close(ctx);
}

} // namespace
