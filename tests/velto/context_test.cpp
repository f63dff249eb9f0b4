// Media context: sources read through velto_open, velto_get_pkt,
// velto_send_pkt and velto_get_frame (pictures, PCM, tones, times),
// duration, metadata, seeks, refused input, the abortable open, frames
// filled for an encoder, and the checks every context call makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "support/context_io.h"
#include "support/media.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"
#include "velto/velto/internal.h"
#include "velto/velto/velto.h"

using kavo_test::fixture;

namespace {

class Context : public ::testing::Test {
protected:
    void SetUp() override { ctx = velto_create_context(); ASSERT_NE(ctx, nullptr); }
    void TearDown() override
    {
        if (ctx) {
            EXPECT_EQ(velto_close(ctx), 0);
        }
        velto_set_log_level(VELTO_LOG_ERROR);
    }
    velto_context *ctx = nullptr;
};

TEST_F(Context, CreateCloseAndFixedAnswers)
{
    velto_close(ctx);
    kavo_test::LogCapture log;
    ctx = velto_create_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->magic, VELTO_CONTEXT_MAGIC);
    EXPECT_EQ(ctx->internal, nullptr);
    EXPECT_EQ(ctx->audio_par, nullptr);
    EXPECT_EQ(log.count("create context done"), 1); // written: the threshold is 2 now

    EXPECT_EQ(velto_del_context(), -1);
    EXPECT_EQ(ctx->magic, VELTO_CONTEXT_MAGIC); // still usable
    double d = 5.0;
    EXPECT_EQ(velto_get_duration(ctx, &d), 0);
    EXPECT_EQ(d, -1.0);
    EXPECT_EQ(velto_set_video_codec(ctx, 27), -65535);
    EXPECT_EQ(velto_set_audio_par(ctx, 1, 22050, 8), 0);
    EXPECT_EQ(velto_set_audio_par(ctx, 2, 48000, 1), 0);
    ASSERT_NE(ctx->audio_par, nullptr);
    EXPECT_EQ(ctx->audio_par->channels, 2);
    EXPECT_EQ(ctx->audio_par->sample_rate, 48000);
    EXPECT_EQ(ctx->audio_par->sample_fmt, 1);
    // Closing a context that was never opened is fine; TearDown does it.
}

TEST_F(Context, NullOrForeignContextAndNullRecordsAreRefused)
{
    // A record that points where a real context does, with the wrong magic.
    velto_context foreign{};
    foreign.internal = ctx->internal;
    foreign.audio_par = ctx->audio_par;
    foreign.waiter = ctx->waiter;
    foreign.magic = 1;
    velto_pkt *pkt = velto_create_pkt();
    velto_frame *frame = velto_create_frame();
    char *value = nullptr;
    int a, b, c;
    double d;
    char buffer[16];
    for (velto_context *bad : {static_cast<velto_context *>(nullptr), &foreign}) {
        const std::function<int()> calls[] = {
            [&] { return velto_open(bad, fixture("av.mp4").c_str(), 0, 0); },
            [&] { return velto_open_with_par(bad, nullptr, 0, 1, 0, 0, 0, 0, 44100, 2, -1, -1); },
            [&] { return velto_open_with_vcodec(bad, ctx, nullptr, 0, 1, 0, 0, 0, 0, 44100, 2, -1, -1); },
            [&] { return velto_open_with_vcodec(ctx, bad, nullptr, 0, 1, 0, 0, 0, 0, 44100, 2, -1, -1); },
            [&] { return velto_close(bad); },
            [&] { return velto_get_metadata(bad, "title", &value); },
            [&] { return velto_set_audio_par(bad, 2, 44100, 1); },
            [&] { return velto_set_video_par(bad, 1, 2, 3); },
            [&] { return velto_get_audio_par(bad, &a, &b, &c); },
            [&] { return velto_get_video_par(bad, &a, &b, &c); },
            [&] { return velto_seek(bad, 1.0); },
            [&] { return velto_get_duration(bad, &d); },
            [&] { return velto_get_pkt(bad, pkt); },
            [&] { return velto_send_pkt(bad, pkt); },
            [&] { return velto_get_frame(bad, frame); },
            [&] { return velto_send_frame(bad, frame); },
            [&] { return velto_get_frame_raw(bad, buffer, 16); },
            [&] { return velto_get_pkt_raw(bad, buffer, 16); },
        };
        for (size_t i = 0; i < std::size(calls); i++)
            EXPECT_EQ(calls[i](), -255) << (bad ? "foreign" : "null") << " context, call " << i;
    }
    ASSERT_EQ(velto_open(ctx, fixture("av.mp4").c_str(), 0, 0), 0);
    EXPECT_EQ(velto_get_pkt(ctx, nullptr), -255);
    EXPECT_EQ(velto_send_pkt(ctx, nullptr), -255);
    EXPECT_EQ(velto_get_frame(ctx, nullptr), -255);
    EXPECT_EQ(velto_send_frame(ctx, nullptr), -255);
    EXPECT_EQ(velto_get_frame_raw(ctx, nullptr, 16), -255);
    EXPECT_EQ(velto_get_pkt_raw(ctx, nullptr, 16), -255);
    EXPECT_EQ(velto_get_duration(ctx, nullptr), -255);
    velto_del_pkt(pkt);
    velto_del_frame(frame);
}

TEST_F(Context, OpenWithoutAPath)
{
    kavo_test::LogCapture log;
    EXPECT_EQ(velto_open(ctx, nullptr, 0, 0), -255);
    EXPECT_EQ(log.count("velto_open : there is no path for decoder use"), 1);
    EXPECT_NE(ctx->internal, nullptr); // stays with the context
    EXPECT_EQ(velto_open(ctx, nullptr, 0, 1), 0);
    int w, h, f;
    EXPECT_EQ(velto_get_video_par(ctx, &w, &h, &f), 0);
    EXPECT_EQ(f, -1);
    velto_pkt *pkt = velto_create_pkt();
    EXPECT_EQ(velto_get_pkt(ctx, pkt), -255); // no container to read
    velto_del_pkt(pkt);
}

// A second open replaces the first source; the first one's objects are
// released (the leak checker of the sanitizer build sees it otherwise).
TEST_F(Context, ReopenReplacesTheSource)
{
    ASSERT_EQ(velto_open(ctx, fixture("av.mp4").c_str(), 0, 0), 0);
    ASSERT_EQ(velto_open(ctx, fixture("aac48k.m4a").c_str(), 0, 0), 0);
    int w = -9, h = -9, f = -9;
    EXPECT_EQ(velto_get_video_par(ctx, &w, &h, &f), 0);
    EXPECT_EQ(f, -1); // the second source has no video
    EXPECT_TRUE(std::isnan(kavo_test::next_packet_pts(ctx, 0)));
}

TEST(ContextInput, RefusedWithTheirCodes)
{
    struct Case {
        const char *file;
        int result;
    };
    const Case cases[] = {
        {"no_such_file.mp4", -1}, {"random.bin", -1}, {"head_only.mp4", -1}, {"subs_only.srt", -3},
    };
    for (const Case &c : cases) {
        auto d = kavo_test::decode_all(fixture(c.file));
        EXPECT_EQ(d.open_result, c.result) << c.file;
    }
}

// ---- What comes out of a source ------------------------------------------

struct SourceCase {
    const char *file;
    int pix_fmt;          // -1: no video
    int width, height;
    double tone;          // Hz; 0: no audio
    double audio_seconds; // decoded audio length
};

void PrintTo(const SourceCase &c, std::ostream *os)
{
    *os << c.file;
}

class ContextDecode : public ::testing::TestWithParam<SourceCase> {};

void check_pictures(const SourceCase &c, const kavo_test::Decoded &d)
{
    std::string path = fixture(c.file);
    ASSERT_EQ(int(d.pictures.size()), kavo_test::probe_video_frames(path));
    double start = std::stod(kavo_test::probe_stream_entry(path, "v:0", "start_time"));
    for (size_t k = 0; k < d.pictures.size(); k++) {
        const auto &p = d.pictures[k];
        SCOPED_TRACE("picture " + std::to_string(k));
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, c.height);
        ASSERT_EQ(p.format, c.pix_fmt);
        ASSERT_GE(p.linesize[0], c.width);
        int64_t size = c.pix_fmt == 23
                           ? int64_t(p.linesize[0]) * c.height + int64_t(p.linesize[1]) * (c.height / 2)
                           : int64_t(p.linesize[0]) * c.height + int64_t(p.linesize[1]) * c.height / 2 +
                                 int64_t(p.linesize[2]) * c.height / 2;
        ASSERT_EQ(p.size, size);
        // 25 pictures a second, in presentation order, from the stream's start.
        ASSERT_NEAR(p.pts, start + 0.04 * double(k), 0.0015);
    }
}

void check_audio(const SourceCase &c, const kavo_test::Decoded &d)
{
    ASSERT_FALSE(d.audio_pts.empty());
    EXPECT_EQ(d.audio_format, 1);
    EXPECT_EQ(d.audio_channels, 2);
    double seconds = double(d.pcm.size() / 2) / 44100.0;
    EXPECT_NEAR(seconds, c.audio_seconds, 0.05);
    for (int ch = 0; ch < 2; ch++)
        EXPECT_NEAR(kavo_test::tone_frequency(d.pcm, 2, ch, 44100, 4410), c.tone, c.tone * 0.01)
            << "channel " << ch;
    EXPECT_NEAR(d.audio_pts.front(), 0.0, 0.05);
    for (size_t i = 1; i < d.audio_pts.size(); i++)
        ASSERT_GT(d.audio_pts[i], d.audio_pts[i - 1]) << "audio frame " << i;
    EXPECT_NEAR(d.audio_pts.back(), c.audio_seconds, 0.1);
}

TEST_P(ContextDecode, PicturesAndSoundAsTheSourceHasThem)
{
    const SourceCase &c = GetParam();
    auto d = kavo_test::decode_all(fixture(c.file));
    ASSERT_EQ(d.open_result, 0);
    EXPECT_EQ(d.read_end, -1);
    EXPECT_TRUE(d.failures.empty()) << "first failure " << (d.failures.empty() ? 0 : d.failures[0]);
    EXPECT_EQ(d.foreign_packets, 0);
    if (c.pix_fmt >= 0) {
        check_pictures(c, d);
    } else {
        EXPECT_TRUE(d.pictures.empty());
    }
    if (c.tone > 0) {
        check_audio(c, d);
    } else {
        EXPECT_TRUE(d.pcm.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ContextDecode,
    ::testing::Values(SourceCase{"av.mp4", 0, 320, 240, 440, 2.0},
                      SourceCase{"aac48k.m4a", -1, 0, 0, 660, 2.0},
                      SourceCase{"tone.mp3", -1, 0, 0, 880, 2.0},
                      SourceCase{"video_only.mp4", 0, 320, 240, 0, 0},
                      // The second audio track (1000 Hz) and the subtitles
                      // are neither decoded nor mixed in.
                      SourceCase{"two_audio.mkv", 0, 160, 120, 440, 2.0},
                      // The chosen streams are 10 (video) and 11 (1000 Hz).
                      SourceCase{"many_streams.mkv", 0, 160, 120, 1000, 1.0},
                      SourceCase{"padded.mp4", 0, 1030, 72, 0, 0},
                      SourceCase{"yuv444.mkv", 0, 160, 120, 0, 0},
                      SourceCase{"nv12.nut", 23, 64, 48, 0, 0}),
    [](const auto &info) {
        std::string name = info.param.file;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// Padded lines: each plane's rows sit at the picture's line size, and the
// visible part of every row is the picture FFmpeg's own tool decodes.
TEST(ContextPictures, PaddedRowsHoldThePicture)
{
    std::string path = fixture("padded.mp4");
    auto d = kavo_test::decode_all(path, true);
    auto ref = kavo_test::reference_pictures(path, "yuv420p");
    const int w = 1030, h = 72, cw = w / 2, chh = h / 2;
    const size_t frame_bytes = size_t(w) * h * 3 / 2;
    ASSERT_EQ(ref.size(), frame_bytes * d.pictures.size());
    ASSERT_FALSE(d.pictures.empty());
    for (size_t k = 0; k < d.pictures.size(); k++) {
        const auto &p = d.pictures[k];
        ASSERT_GT(p.linesize[0], w) << "the fixture's lines are expected to be padded";
        const uint8_t *want = ref.data() + k * frame_bytes;
        const uint8_t *planes[3] = {p.data.data(), p.data.data() + size_t(p.linesize[0]) * h,
                                    p.data.data() + size_t(p.linesize[0]) * h +
                                        size_t(p.linesize[1]) * chh};
        const int widths[3] = {w, cw, cw}, heights[3] = {h, chh, chh};
        for (int i = 0; i < 3; i++) {
            for (int y = 0; y < heights[i]; y++) {
                ASSERT_EQ(memcmp(planes[i] + size_t(y) * p.linesize[i], want, widths[i]), 0)
                    << "picture " << k << " plane " << i << " row " << y;
                want += widths[i];
            }
        }
    }
}

TEST(ContextInput, TruncatedSourceEndsEarlyWithoutHarm)
{
    auto full = kavo_test::decode_all(fixture("av.mp4"));
    auto cut = kavo_test::decode_all(fixture("truncated.mp4"));
    ASSERT_EQ(cut.open_result, 0);
    EXPECT_EQ(cut.read_end, -1);
    EXPECT_GT(cut.pictures.size(), 0u);
    EXPECT_LT(cut.pictures.size(), full.pictures.size());
    EXPECT_LT(cut.pcm.size(), full.pcm.size());
}

// The first stream's duration, or the container's when the stream has none
// (Matroska).
TEST_F(Context, DurationOfTheFirstStreamOrTheContainer)
{
    for (const char *file : {"av.mp4", "tone.mp3", "two_audio.mkv", "many_streams.mkv"}) {
        SCOPED_TRACE(file);
        std::string path = fixture(file);
        std::string stream = kavo_test::probe_stream_entry(path, "0", "duration");
        double want = stream == "N/A" ? kavo_test::probe_duration(path) : std::stod(stream);
        ASSERT_GT(want, 0.5);
        ASSERT_EQ(velto_open(ctx, path.c_str(), 0, 0), 0);
        double got = -5;
        EXPECT_EQ(velto_get_duration(ctx, &got), 0);
        EXPECT_NEAR(got, want, 1e-3);
    }
}

TEST_F(Context, Metadata)
{
    ASSERT_EQ(velto_open(ctx, fixture("av.mp4").c_str(), 0, 0), 0);
    char *value = nullptr;
    ASSERT_EQ(velto_get_metadata(ctx, "tit", &value), 0);
    EXPECT_STREQ(value, "kavo fixture");
    free(value);
    value = nullptr;
    EXPECT_EQ(velto_get_metadata(ctx, "composer", &value), -3);
    EXPECT_EQ(value, nullptr);
}

// Seeks land on the last key picture at or before the target, forward and
// backward from the position of the last frame taken.
TEST(ContextSeek, LandsOnTheKeyPictureBeforeTheTarget)
{
    for (const char *file : {"av.mp4", "two_audio.mkv"}) {
        SCOPED_TRACE(file);
        std::string path = fixture(file);
        std::vector<double> keys;
        for (auto &p : kavo_test::probe_entries(path, "packet", "pts_time,flags", "-select_streams v:0"))
            if (p["flags"].find('K') != std::string::npos)
                keys.push_back(kavo_test::probe_time(p, "pts_time"));
        ASSERT_GE(keys.size(), 2u);
        auto key_before = [&](double t) {
            double best = keys.front();
            for (double k : keys)
                if (k <= t)
                    best = std::max(best, k);
            return best;
        };

        const double forward = keys[1] + 0.5, backward = keys[1] - 0.5;
        velto_context *ctx = velto_create_context();
        ASSERT_EQ(velto_open(ctx, path.c_str(), 0, 0), 0);
        EXPECT_GE(velto_seek(ctx, forward), 0);
        EXPECT_NEAR(kavo_test::next_packet_pts(ctx, 0), key_before(forward), 1e-6);
        velto_close(ctx);

        // Take pictures from the start up to the forward target, so that
        // the last position lies past the next target, then seek back.
        ctx = velto_create_context();
        ASSERT_EQ(velto_open(ctx, path.c_str(), 0, 0), 0);
        velto_pkt *pkt = velto_create_pkt();
        velto_frame *frame = velto_create_frame();
        frame->media_type = 0;
        double last = -1;
        while (last < forward && velto_get_pkt(ctx, pkt) == 0) {
            if (pkt->media_type == 0 && velto_send_pkt(ctx, pkt) == 0 &&
                velto_get_frame(ctx, frame) == 0)
                last = frame->pts;
            velto_pkt_unref(pkt);
        }
        ASSERT_GE(last, forward);
        EXPECT_GE(velto_seek(ctx, backward), 0);
        EXPECT_NEAR(kavo_test::next_packet_pts(ctx, 0), key_before(backward), 1e-6);
        velto_del_frame(frame);
        velto_del_pkt(pkt);
        velto_close(ctx);
    }
}

// The decoder's position runs ahead of what is played. A short forward seek
// whose window past that position holds no key picture still lands, on the
// key picture before the target, instead of failing.
TEST(ContextSeek, ShortForwardSeekWithoutKeyPictureInTheWindowLands)
{
    std::string path = fixture("av.mp4"); // key pictures at 0 s and 1 s, 2 s long
    velto_context *ctx = velto_create_context();
    ASSERT_EQ(velto_open(ctx, path.c_str(), 0, 0), 0);
    velto_pkt *pkt = velto_create_pkt();
    velto_frame *frame = velto_create_frame();
    frame->media_type = 0;
    double last = -1;
    while (last < 1.3 && velto_get_pkt(ctx, pkt) == 0) {
        if (pkt->media_type == 0 && velto_send_pkt(ctx, pkt) == 0 &&
            velto_get_frame(ctx, frame) == 0)
            last = frame->pts;
        velto_pkt_unref(pkt);
    }
    ASSERT_GE(last, 1.3);
    ASSERT_LT(last, 1.6);
    EXPECT_GE(velto_seek(ctx, 1.6), 0);
    EXPECT_NEAR(kavo_test::next_packet_pts(ctx, 0), 1.0, 1e-6);
    velto_del_frame(frame);
    velto_del_pkt(pkt);
    velto_close(ctx);
}

TEST(ContextInput, CloseAbortsAnOpenBlockedOnASilentServer)
{
    velto_context *ctx = velto_create_context();
    auto r = kavo_test::close_during_open(
        [ctx](const std::string &url) { return velto_open(ctx, url.c_str(), 0, 0); },
        [ctx] { velto_close(ctx); });
    ASSERT_TRUE(r.connected) << "the open never reached the server";
    EXPECT_TRUE(r.close_returned);
    EXPECT_TRUE(r.open_returned);
    EXPECT_EQ(r.open_result, -1);
    velto_set_log_level(VELTO_LOG_ERROR);
}

// velto_get_pkt_raw takes one packet from the source and drops it.
TEST_F(Context, RawReadsConsumeOneItemAndLeaveTheBuffer)
{
    std::string path = fixture("video_only.mp4");
    auto want = kavo_test::probe_packets(path, "v:0");
    ASSERT_GE(want.size(), 2u);
    ASSERT_EQ(velto_open(ctx, path.c_str(), 0, 0), 0);
    unsigned char buffer[64];
    memset(buffer, 0xab, sizeof(buffer));
    EXPECT_EQ(velto_get_pkt_raw(ctx, buffer, sizeof(buffer)), 0);
    for (unsigned char byte : buffer)
        ASSERT_EQ(byte, 0xab);
    EXPECT_NEAR(kavo_test::next_packet_pts(ctx, 0), want[1].pts, 1e-6);
    // A frame record of no media type gets nothing from the decoder.
    EXPECT_NE(velto_get_frame_raw(ctx, buffer, sizeof(buffer)), 0);
}

// ---- Frames filled for an encoder -------------------------------------------

class ContextEncoder : public Context {
protected:
    void SetUp() override
    {
        Context::SetUp();
        ASSERT_EQ(velto_open_with_par(ctx, nullptr, 0, 1, 0, 0, 0, 0, 44100, 2, -1, -1), 0);
    }
};

// Packed planes go row by row into the FFmpeg frame, whose rows may be
// longer than the picture is wide.
TEST_F(ContextEncoder, VideoFrameIsCopiedRowByRow)
{
    struct Case {
        int width, height;
    };
    for (Case c : {Case{640, 360}, Case{1030, 72}}) {
        SCOPED_TRACE(c.width);
        velto_frame *frame = velto_create_frame();
        frame->media_type = 0;
        frame->width = c.width;
        frame->height = c.height;
        frame->format = 23; // ignored: the frame is YUV420P
        frame->pts = 1.5;
        frame->size = c.width * c.height * 3 / 2;
        frame->data = static_cast<uint8_t *>(malloc(frame->size));
        for (int i = 0; i < frame->size; i++)
            frame->data[i] = uint8_t(i * 7 + i / 251);
        velto_send_frame(ctx, frame); // this encoder has no video; the frame is filled all the same
        AVFrame *f = frame->avframe;
        ASSERT_NE(f->data[0], nullptr);
        EXPECT_EQ(f->format, 0);
        EXPECT_EQ(f->width, c.width);
        EXPECT_EQ(f->height, c.height);
        EXPECT_EQ(f->pts, 1);
        const uint8_t *src = frame->data;
        const int widths[3] = {c.width, c.width / 2, c.width / 2};
        const int heights[3] = {c.height, c.height / 2, c.height / 2};
        for (int p = 0; p < 3; p++) {
            for (int y = 0; y < heights[p]; y++) {
                ASSERT_EQ(memcmp(f->data[p] + size_t(y) * f->linesize[p], src, widths[p]), 0)
                    << "plane " << p << " row " << y;
                src += widths[p];
            }
        }
        EXPECT_EQ(src, frame->data + frame->size);

        // A record too small for its own size is refused, nothing copied.
        frame->size -= 1;
        memset(f->data[0], 0, f->linesize[0]);
        EXPECT_EQ(velto_send_frame(ctx, frame), -255);
        EXPECT_EQ(f->data[0][1], 0);
        velto_del_frame(frame);
    }
}

// A silent block of S16 stereo PCM at 44100 Hz, as a save hands it over.
velto_frame *pcm_block(int nb_samples)
{
    velto_frame *frame = velto_create_frame();
    frame->media_type = 1;
    frame->format = 1;
    frame->channels = 2;
    frame->nb_samples = nb_samples;
    frame->size = nb_samples * 4;
    frame->data = static_cast<uint8_t *>(calloc(size_t(nb_samples), 4));
    frame->avframe->sample_rate = 44100;
    return frame;
}

// PCM blocks: the FFmpeg frame points into the record's buffer; the
// encoder's packets come out timed in samples and with a payload copy.
TEST_F(ContextEncoder, PcmBlocksBecomeAacPacketsTimedInSamples)
{
    velto_frame *frame = pcm_block(1024);
    velto_pkt *pkt = velto_create_pkt();
    pkt->media_type = 1;
    std::vector<double> pts;
    long t = 0;
    for (int block = 0; block < 40; block++) {
        auto *s = reinterpret_cast<int16_t *>(frame->data);
        for (int i = 0; i < 1024; i++, t++)
            s[2 * i] = s[2 * i + 1] = int16_t(8000 * sin(2 * M_PI * 440 * double(t) / 44100));
        ASSERT_EQ(velto_send_frame(ctx, frame), 0) << block;
        EXPECT_EQ(frame->avframe->data[0], frame->data);
        EXPECT_EQ(frame->avframe->nb_samples, 1024);
        EXPECT_EQ(frame->avframe->ch_layout.nb_channels, 2);
        int r = velto_get_pkt(ctx, pkt);
        if (r == AVERROR(EAGAIN))
            continue;
        ASSERT_EQ(r, 0);
        ASSERT_GT(pkt->size, 0);
        EXPECT_EQ(pkt->size, pkt->avpkt->size);
        EXPECT_EQ(memcmp(pkt->data, pkt->avpkt->data, pkt->size), 0);
        EXPECT_EQ(pkt->pts, double(pkt->avpkt->pts));
        EXPECT_EQ(pkt->duration, 1024.0);
        pts.push_back(pkt->pts);
        velto_pkt_unref(pkt);
    }
    ASSERT_GE(pts.size(), 30u);
    EXPECT_EQ(pts[0], -1024.0); // the encoder's priming
    for (size_t i = 1; i < pts.size(); i++)
        EXPECT_EQ(pts[i] - pts[i - 1], 1024.0) << "at " << i;
    velto_del_pkt(pkt);
    velto_del_frame(frame);
}

// Blocks of any sample count are taken: their samples are packed, without
// the alignment padding FFmpeg's own buffers would have.
TEST_F(ContextEncoder, PcmBlocksOfAnyLengthAreQueued)
{
    velto_frame *frame = pcm_block(300);
    // 300, 600 and 900 samples are not yet a whole encoder frame.
    for (int block = 0; block < 3; block++)
        EXPECT_EQ(velto_send_frame(ctx, frame), -3) << block;
    int r = velto_send_frame(ctx, frame);
    EXPECT_TRUE(r == 0 || r == AVERROR(EAGAIN)) << r;
    velto_del_frame(frame);
}

} // namespace
