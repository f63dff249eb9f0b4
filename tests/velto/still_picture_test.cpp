// Audio files with an attached picture (an MP3's or M4A's cover): the
// picture comes out once, at once, as a YUV420P picture of its size that
// runs from the stream's start to the end of the media.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/decoder.h"
#include "support/context_io.h"
#include "support/media.h"
#include "support/owners.h"
#include "support/stages.h"
#include "support/support.h"
#include "support/timed_media.h"
#include "velto/velto/codec.h"
#include "velto/velto/decoder.h"
#include "velto/velto/internal.h"
#include "velto/velto/velto.h"

using kavo_test::fixture;

namespace {

struct Cover {
    const char *audio;
    const char *picture;
};

void PrintTo(const Cover &c, std::ostream *os)
{
    *os << c.audio << " with " << c.picture;
}

// Where the stream starts (0 when unknown) and where the media ends.
double stream_start(const std::string &path)
{
    auto s = kavo_test::probe_entries(path, "stream", "start_time", "-select_streams v");
    double t = s.empty() ? NAN : kavo_test::probe_time(s[0], "start_time");
    return std::isnan(t) ? 0.0 : t;
}

double media_end(const std::string &path)
{
    auto f = kavo_test::probe_entries(path, "format", "start_time,duration");
    if (f.empty())
        return NAN;
    double start = kavo_test::probe_time(f[0], "start_time");
    return (std::isnan(start) ? 0.0 : start) + kavo_test::probe_time(f[0], "duration");
}

// Mean difference of the bytes of a packed YUV420P picture record and a
// packed reference.
double mean_difference(const kavo_test::Picture &p, const std::vector<uint8_t> &ref)
{
    const int w = p.width, h = p.height;
    const uint8_t *plane = p.data.data();
    const uint8_t *r = ref.data();
    double sum = 0;
    size_t n = 0;
    for (int i = 0; i < 3; i++) {
        int pw = i ? w / 2 : w, ph = i ? h / 2 : h;
        for (int y = 0; y < ph; y++) {
            for (int x = 0; x < pw; x++, n++)
                sum += std::abs(int(plane[size_t(y) * p.linesize[i] + x]) - int(*r++));
        }
        plane += size_t(p.linesize[i]) * ph;
    }
    return sum / double(n);
}

class StillPicture : public ::testing::TestWithParam<Cover> {};

TEST_P(StillPicture, ComesOutOnceAsAPictureOfTheWholeMedia)
{
    std::string path = kavo_test::with_cover(GetParam().audio, GetParam().picture);
    ASSERT_FALSE(path.empty());
    std::vector<double> packet_pts, packet_duration;
    auto d = kavo_test::decode_all(path, true, [&](const velto_pkt *p) {
        if (p->media_type == 0) {
            packet_pts.push_back(p->pts);
            packet_duration.push_back(p->duration);
        }
    });
    ASSERT_EQ(d.open_result, 0);
    EXPECT_TRUE(d.failures.empty()) << "first failure " << (d.failures.empty() ? 0 : d.failures[0]);
    EXPECT_GT(d.pcm.size(), 2u * 44100 * 2);
    ASSERT_EQ(d.pictures.size(), 1u);
    const kavo_test::Picture &pic = d.pictures[0];
    EXPECT_EQ(pic.format, 0);
    EXPECT_EQ(pic.width, 160);
    EXPECT_EQ(pic.height, 120);
    double start = stream_start(path), end = media_end(path);
    ASSERT_FALSE(std::isnan(end));
    EXPECT_NEAR(pic.pts, start, 1e-6);
    EXPECT_NEAR(pic.pts + pic.duration, end, 0.002);
    ASSERT_EQ(packet_pts.size(), 1u);
    EXPECT_NEAR(packet_pts[0], start, 1e-6);
    EXPECT_NEAR(packet_pts[0] + packet_duration[0], end, 0.002);

    auto ref = kavo_test::reference_pictures(path, "yuv420p");
    ASSERT_EQ(ref.size(), size_t(160 * 120 * 3 / 2));
    EXPECT_LT(mean_difference(pic, ref), 2.0);

    kavo_test::ContextPtr ctx(velto_create_context());
    ASSERT_EQ(velto_open(ctx.get(), path.c_str(), 0, 0), 0);
    EXPECT_EQ(velto_video_is_still(ctx.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Covers, StillPicture,
                         ::testing::Values(Cover{"mp3", "jpg"}, Cover{"mp3", "png"},
                                           Cover{"m4a", "jpg"}),
                         [](const auto &info) {
                             return std::string(info.param.audio) + "_" + info.param.picture;
                         });

// Reads packets until the video one; true when it came.
bool read_video_packet(velto_context *ctx, velto_pkt *pkt)
{
    for (;;) {
        velto_pkt_unref(pkt);
        if (velto_get_pkt(ctx, pkt) != 0)
            return false;
        if (pkt->media_type == 0)
            return true;
    }
}

// A large cover, which a threaded decoder would hold back until the end of
// the input, leaves right after its packet; after a seek it is read and
// decoded once more.
TEST(StillPictureDecoder, LeavesAtOnceAndAgainAfterASeek)
{
    std::string path = kavo_test::with_cover("mp3", "png", "1920x1080");
    ASSERT_FALSE(path.empty());
    kavo_test::ContextPtr ctx(velto_create_context());
    ASSERT_EQ(velto_open(ctx.get(), path.c_str(), 0, 0), 0);
    EXPECT_EQ(ctx->internal->codec->decoder->vctx->thread_count, 1);
    kavo_test::PktPtr pkt(velto_create_pkt());
    kavo_test::FramePtr pic(velto_create_frame());
    pic->media_type = 0;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "after the seek" : "after the open");
        ASSERT_TRUE(read_video_packet(ctx.get(), pkt.get()));
        ASSERT_EQ(velto_send_pkt(ctx.get(), pkt.get()), 0);
        ASSERT_EQ(velto_get_frame(ctx.get(), pic.get()), 0);
        EXPECT_EQ(pic->width, 1920);
        EXPECT_EQ(pic->height, 1080);
        EXPECT_EQ(pic->format, 0);
        EXPECT_NE(velto_get_frame(ctx.get(), pic.get()), 0) << "one picture only";
        ASSERT_EQ(velto_seek(ctx.get(), 1.0), 0);
    }
    // A drain of the decoder that has handed out its picture finds nothing.
    velto_pkt_unref(pkt.get());
    pkt->media_type = 0;
    EXPECT_EQ(velto_send_pkt(ctx.get(), pkt.get()), 0);
    EXPECT_NE(velto_get_frame(ctx.get(), pic.get()), 0);
}

TEST(StillPictureDecoder, OnlyACoverIsStill)
{
    EXPECT_EQ(velto_video_is_still(nullptr), -255);
    for (const char *name : {"av.mp4", "tone.mp3"}) {
        SCOPED_TRACE(name);
        kavo_test::ContextPtr ctx(velto_create_context());
        EXPECT_EQ(velto_video_is_still(ctx.get()), 0); // not opened
        ASSERT_EQ(velto_open(ctx.get(), fixture(name).c_str(), 0, 0), 0);
        EXPECT_EQ(velto_video_is_still(ctx.get()), 0);
    }
}

// The decoder stage of a player queues the cover once, with its times.
TEST(StillPictureDecoder, StageQueuesTheCoverOnce)
{
    std::string path = kavo_test::with_cover("mp3", "jpg");
    ASSERT_FALSE(path.empty());
    kavo_test::DecoderStagePtr stage(kavo_decoder_alloc());
    ASSERT_EQ(kavo_decoder_open(stage.get(), path.c_str()), 0);
    kavo_test::FramePtr picture(velto_create_frame()), sound(velto_create_frame());
    std::vector<double> pts, duration;
    ASSERT_TRUE(kavo_test::wait_until([&] {
        int v = kavo_decoder_get_yuv(stage.get(), picture.get());
        if (v == 0) {
            pts.push_back(picture->pts);
            duration.push_back(picture->duration);
        }
        int a = kavo_decoder_get_pcm(stage.get(), sound.get());
        return v == -5 && a == -5;
    }, 30000));
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_NEAR(pts[0], stream_start(path), 1e-6);
    EXPECT_NEAR(pts[0] + duration[0], media_end(path), 0.002);
}

} // namespace
