// Packet and frame records: defaults, unref for reuse, delete.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "velto/velto/records.h"

namespace {

// Each of the four calls must check its record before touching a field. The -255 they return is
// the number that results_test.cpp pins for KAVO_E_ARG.
TEST(Records, NullRecordsAreRefused)
{
    EXPECT_EQ(velto_pkt_unref(nullptr), -255);
    EXPECT_EQ(velto_del_pkt(nullptr), -255);
    EXPECT_EQ(velto_frame_unref(nullptr), -255);
    EXPECT_EQ(velto_del_frame(nullptr), -255);
}

TEST(Records, FreshPacketHasUnsetFields)
{
    velto_pkt *pkt = velto_create_pkt();
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(pkt->duration, -1.0);
    EXPECT_EQ(pkt->pts, -1.0);
    EXPECT_EQ(pkt->media_type, -1);
    EXPECT_EQ(pkt->data, nullptr);
    EXPECT_EQ(pkt->size, -1);
    // The FFmpeg packet comes with the record, so a caller can fill it at once, as the next test
    // does with av_new_packet.
    EXPECT_NE(pkt->avpkt, nullptr);
    EXPECT_EQ(pkt->reserved, 0);
    EXPECT_EQ(velto_del_pkt(pkt), 0);
}

TEST(Records, PacketUnrefReleasesPayloadAndKeepsTheRest)
{
    velto_pkt *pkt = velto_create_pkt();
    ASSERT_NE(pkt, nullptr);
    ASSERT_EQ(av_new_packet(pkt->avpkt, 64), 0);
    // Nothing in this test frees the block: once stored in data it belongs to the record, and the
    // unref has to let go of it.
    pkt->data = static_cast<uint8_t *>(malloc(16));
    pkt->size = 16;
    pkt->pts = 2.5;
    pkt->media_type = 0;

    EXPECT_EQ(velto_pkt_unref(pkt), 0);
    EXPECT_EQ(pkt->data, nullptr);
    EXPECT_EQ(pkt->avpkt->buf, nullptr);
    EXPECT_EQ(pkt->avpkt->size, 0);
    // size still reads 16 although data is now null, so after an unref only data tells whether a
    // payload is present.
    EXPECT_EQ(pkt->size, 16);
    EXPECT_EQ(pkt->pts, 2.5);
    EXPECT_EQ(pkt->media_type, 0);

    // An untouched packet keeps its unset values across an unref.
    velto_pkt *fresh = velto_create_pkt();
    EXPECT_EQ(velto_pkt_unref(fresh), 0);
    EXPECT_EQ(fresh->size, -1);
    EXPECT_EQ(fresh->pts, -1.0);
    EXPECT_EQ(fresh->data, nullptr);
    EXPECT_EQ(velto_del_pkt(fresh), 0);

    // Deleting a packet that still holds a payload and FFmpeg data.
    ASSERT_EQ(av_new_packet(pkt->avpkt, 32), 0);
    // size is still 16 from the first round while this block has 8 bytes, so the delete sees a
    // record whose size and block disagree.
    pkt->data = static_cast<uint8_t *>(malloc(8));
    EXPECT_EQ(velto_del_pkt(pkt), 0);
}

TEST(Records, FreshFrameHasUnsetFields)
{
    velto_frame *frame = velto_create_frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->duration, -1.0);
    EXPECT_EQ(frame->pts, -1.0);
    EXPECT_EQ(frame->media_type, -1);
    EXPECT_EQ(frame->data, nullptr);
    EXPECT_EQ(frame->size, -1);
    EXPECT_NE(frame->avframe, nullptr);
    // A fresh frame carries 1 here, where a fresh packet carries 0.
    EXPECT_EQ(frame->reserved, 1);
    // A frame without data is deleted with its FFmpeg frame.
    EXPECT_EQ(velto_del_frame(frame), 0);
}

TEST(Records, FrameUnrefDropsBuffersAndKeepsDescription)
{
    velto_frame *frame = velto_create_frame();
    ASSERT_NE(frame, nullptr);
    AVFrame *f = frame->avframe;
    // av_frame_get_buffer works out the audio buffer from format, nb_samples and ch_layout, so all
    // three must be set before it is called.
    f->format = AV_SAMPLE_FMT_S16;
    f->nb_samples = 1024;
    av_channel_layout_default(&f->ch_layout, 2);
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    // 1024 samples x 2 channels x 2 bytes = 4096. This block is separate from the buffers of f, so
    // the unref has two things to drop.
    frame->data = static_cast<uint8_t *>(malloc(4096));
    frame->size = 4096;
    frame->nb_samples = 1024;
    frame->pts = 1.25;

    EXPECT_EQ(velto_frame_unref(frame), 0);
    EXPECT_EQ(frame->data, nullptr);
    EXPECT_EQ(f->data[0], nullptr);
    // The same AVFrame must stay in place, so a pointer taken before the unref can still be used
    // after it.
    EXPECT_EQ(frame->avframe, f);
    EXPECT_EQ(frame->size, 4096);
    EXPECT_EQ(frame->nb_samples, 1024);
    EXPECT_EQ(frame->pts, 1.25);

    EXPECT_EQ(f->nb_samples, 0); // the FFmpeg frame was reset for reuse
    // The reset cleared the format and layout too; without setting them again, the next
    // av_frame_get_buffer would fail.
    f->format = AV_SAMPLE_FMT_S16;
    f->nb_samples = 16;
    av_channel_layout_default(&f->ch_layout, 1);
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    frame->data = static_cast<uint8_t *>(malloc(8));
    EXPECT_EQ(velto_del_frame(frame), 0);
}

// A packet whose FFmpeg packet was taken away (freed by its user) is still
// emptied and deleted without touching it.
TEST(Records, PacketWithoutItsFFmpegPacket)
{
    velto_pkt *pkt = velto_create_pkt();
    ASSERT_NE(pkt, nullptr);
    // av_packet_free also nulls the pointer it is given, so the record holds null and not a
    // dangling address.
    av_packet_free(&pkt->avpkt);
    pkt->data = static_cast<uint8_t *>(malloc(8));
    EXPECT_EQ(velto_pkt_unref(pkt), 0);
    EXPECT_EQ(pkt->data, nullptr);
    // The unref cleared the first block, so the delete needs a new one to have a payload to
    // release.
    pkt->data = static_cast<uint8_t *>(malloc(8));
    EXPECT_EQ(velto_del_pkt(pkt), 0);
}

} // namespace
