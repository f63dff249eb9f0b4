// A reader that only copies its video (a save): velto_set_video_copy
// before velto_open opens the sound's decoder alone, and the video stream
// stays for the packets and for an output that copies it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/media.h"
#include "support/owners.h"
#include "support/stages.h"
#include "support/support.h"
#include "velto/velto/codec.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"
#include "velto/velto/velto.h"

using kavo_test::fixture;

namespace {

// Gives null when the context has no internal part, codec or decoder yet, so the tests can check
// the result before they read its fields.
const velto_decoder *decoder_of(const velto_context *ctx)
{
    return ctx->internal && ctx->internal->codec ? ctx->internal->codec->decoder : nullptr;
}

TEST(VideoCopy, OpensTheSoundDecoderAloneAndKeepsTheVideoStream)
{
    for (int copy : {0, 1}) {
        SCOPED_TRACE(copy ? "copy" : "decode");
        kavo_test::ContextPtr ctx(velto_create_context());
        // Has to come before velto_open; on an open context the call is refused, as
        // RefusedOnABadContextAndOnceOpened checks.
        ASSERT_EQ(velto_set_video_copy(ctx.get(), copy), 0);
        ASSERT_EQ(velto_open(ctx.get(), fixture("av.mp4").c_str(), 0, 0), 0);
        const velto_decoder *dec = decoder_of(ctx.get());
        ASSERT_NE(dec, nullptr);
        EXPECT_NE(dec->actx, nullptr);
        // Compares two truths, so one line serves both passes: with copy 1 the pointer must be
        // null, with copy 0 it must be set.
        EXPECT_EQ(dec->vctx == nullptr, copy == 1);
        EXPECT_EQ(dec->scale == nullptr, copy == 1);
        EXPECT_NE(ctx->internal->format->video_stream, nullptr);
        // The start values differ from the expected ones, and fmt begins at -7 because 0 is a
        // valid answer: a call that left it untouched would show.
        int w = 0, h = 0, fmt = -7;
        EXPECT_EQ(velto_get_video_par(ctx.get(), &w, &h, &fmt), 0);
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
        EXPECT_EQ(fmt, 0);
    }
}

TEST(VideoCopy, VideoPacketsComeAsReadAndTheSoundIsDecoded)
{
    std::string src = fixture("av.mp4");
    kavo_test::ContextPtr ctx(velto_create_context());
    ASSERT_EQ(velto_set_video_copy(ctx.get(), 1), 0);
    ASSERT_EQ(velto_open(ctx.get(), src.c_str(), 0, 0), 0);
    kavo_test::PktPtr pkt(velto_create_pkt());
    kavo_test::FramePtr audio(velto_create_frame()), video(velto_create_frame());
    audio->media_type = 1;
    video->media_type = 0;
    std::vector<std::string> hashes;
    std::vector<int16_t> pcm;
    while (velto_get_pkt(ctx.get(), pkt.get()) == 0) {
        if (pkt->media_type == 0) {
            // The hash is taken while the packet still holds its data, before the unref at the end
            // of the pass.
            hashes.push_back(kavo_test::md5_hex(pkt->data, size_t(pkt->size)));
            // With no video decoder open, both sending a video packet and asking for a picture
            // must give -65535, and reading goes on afterwards.
            EXPECT_EQ(velto_send_pkt(ctx.get(), pkt.get()), -65535);
            EXPECT_EQ(velto_get_frame(ctx.get(), video.get()), -65535);
        } else {
            ASSERT_EQ(pkt->media_type, 1);
            int r = velto_send_pkt(ctx.get(), pkt.get());
            EXPECT_TRUE(r == 0 || r == -11) << r;
            // One packet may yield no frame or several, so frames are drained until the call
            // returns nonzero.
            while (velto_get_frame(ctx.get(), audio.get()) == 0) {
                auto *s = reinterpret_cast<const int16_t *>(audio->data);
                // The size is in bytes and a sample takes two, so a frame of 4096 bytes adds 2048
                // values.
                pcm.insert(pcm.end(), s, s + audio->size / 2);
            }
        }
        velto_pkt_unref(pkt.get());
    }
    auto want = kavo_test::probe_packets(src, "v:0");
    // Stops the test on a mismatch, since the loop below indexes hashes by the length of want.
    ASSERT_EQ(hashes.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(hashes[i], want[i].md5) << "video packet " << i;
    // The tolerance is one percent: 435.6 to 444.4 passes.
    EXPECT_NEAR(kavo_test::tone_frequency(pcm, 2, 0, 44100, 4410), 440.0, 4.4);
}

TEST(VideoCopy, RefusedOnABadContextAndOnceOpened)
{
    EXPECT_EQ(velto_set_video_copy(nullptr, 1), -255);
    kavo_test::ContextPtr ctx(velto_create_context());
    velto_context foreign{}; // not made by velto_create_context: no magic
    // Borrows a real internal part, so the refusal cannot come from a null one; ctx remains its
    // owner.
    foreign.internal = ctx->internal;
    EXPECT_EQ(velto_set_video_copy(&foreign, 1), -255);
    ASSERT_EQ(velto_open(ctx.get(), fixture("av.mp4").c_str(), 0, 0), 0);
    EXPECT_EQ(velto_set_video_copy(ctx.get(), 1), -4095);
    EXPECT_NE(decoder_of(ctx.get())->vctx, nullptr); // the open decoded video
}

} // namespace

namespace {

// An output that copies the source's video encodes sound alone: no video
// encoder is opened for it, and pictures are refused.
TEST(VideoCopy, CopyingOutputHasNoVideoEncoder)
{
    kavo_test::ContextPtr src(velto_create_context());
    ASSERT_EQ(velto_set_video_copy(src.get(), 1), 0);
    ASSERT_EQ(velto_open(src.get(), fixture("av.mp4").c_str(), 0, 0), 0);
    kavo_test::ContextPtr out(velto_create_context());
    std::string path = kavo_test::scratch_path("copy_no_encoder.mp4");
    // The height goes before the width here: 240, then 320.
    ASSERT_EQ(velto_open_with_vcodec(out.get(), src.get(), path.c_str(), 0, 1, 240, 320, 0, 0,
                                     44100, 2, -1, -1),
              0);
    const velto_encoder *enc = out->internal->codec->encoder;
    ASSERT_NE(enc, nullptr);
    EXPECT_NE(enc->actx, nullptr);
    EXPECT_EQ(enc->vctx, nullptr);
    // The output still has a video stream, although no encoder feeds it.
    EXPECT_NE(out->internal->format->video_stream, nullptr);

    kavo_test::FramePtr picture(velto_create_frame());
    picture->media_type = 0;
    picture->width = 320;
    picture->height = 240;
    // A full luma plane plus two quarter-size chroma planes: 76800 + 38400 = 115200 bytes.
    picture->size = 320 * 240 * 3 / 2;
    picture->data = static_cast<uint8_t *>(calloc(1, size_t(picture->size)));
    EXPECT_LT(velto_send_frame(out.get(), picture.get()), 0);
}

} // namespace
