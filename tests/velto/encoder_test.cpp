// Encoder: AAC setup, the 1024-sample frames with the encoder's own
// sample clock, the shorter last frame, the FIFO limits, format changes and
// the video side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include "support/media.h"
#include "support/support.h"
#include "velto/velto/audioresample.h"
#include "velto/velto/decoder.h"
#include "velto/velto/encoder.h"
#include "velto/velto/log.h"
#include "velto/velto/videoscale.h"

namespace {

using kavo_test::EncoderPtr;
using kavo_test::FramePtr;
using kavo_test::LogCapture;
using kavo_test::PktPtr;

const char *const kNoAudio =
    "ctx->actx is NULL or frame->internalframe is NULL or AudioFIFO not enough";


EncoderPtr audio_encoder(int rate = 44100, int channels = 2)
{
    EncoderPtr enc(velto_encoder_alloc());
    EXPECT_EQ(velto_encoder_open_with_par(enc.get(), 0, 0, 0, rate, channels, -1), 0);
    return enc;
}

// Blocks of a sine tone in interleaved S16, as the save pipeline sends them.
struct ToneBlocks {
    ToneBlocks(int rate, int channels, double hz = 440) : rate(rate), channels(channels), hz(hz)
    {
        frame->media_type = 1;
    }
    velto_frame *next(int samples)
    {
        AVFrame *f = frame->avframe;
        av_frame_unref(f);
        f->nb_samples = samples;
        f->format = AV_SAMPLE_FMT_S16;
        f->sample_rate = rate;
        av_channel_layout_default(&f->ch_layout, channels);
        EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
        auto *s = reinterpret_cast<int16_t *>(f->data[0]);
        for (int i = 0; i < samples; i++, t++)
            for (int c = 0; c < channels; c++)
                s[i * channels + c] = int16_t(12000 * std::sin(2 * M_PI * hz * double(t) / rate));
        return frame.get();
    }
    int rate, channels;
    double hz;
    int64_t t = 0;
    FramePtr frame{velto_create_frame()};
};

// Takes every packet the encoder has ready; returns their pts. Each lasts
// one frame, in samples, and says so.
std::vector<int64_t> take_packets(velto_encoder *enc, velto_pkt *pkt,
                                  std::vector<std::vector<uint8_t>> *payloads = nullptr)
{
    std::vector<int64_t> pts;
    int r;
    while ((r = velto_encoder_recive_pkt(enc, pkt)) == 0) {
        pts.push_back(pkt->avpkt->pts);
        EXPECT_EQ(pkt->avpkt->duration, 1024);
        EXPECT_EQ(pkt->avpkt->time_base.num, 1);
        EXPECT_EQ(pkt->avpkt->time_base.den, enc->actx->sample_rate);
        if (payloads)
            payloads->emplace_back(pkt->avpkt->data, pkt->avpkt->data + pkt->avpkt->size);
        av_packet_unref(pkt->avpkt);
    }
    EXPECT_EQ(r, AVERROR(EAGAIN));
    return pts;
}

TEST(Encoder, OpensAacWithTheRequestedFormat)
{
    EncoderPtr enc = audio_encoder();
    AVCodecContext *a = enc->actx;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(enc->vctx, nullptr);
    EXPECT_EQ(a->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(a->sample_fmt, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(a->sample_rate, 44100);
    EXPECT_EQ(a->ch_layout.nb_channels, 2);
    EXPECT_EQ(a->time_base.num, 1);
    EXPECT_EQ(a->time_base.den, 44100);
    EXPECT_TRUE(a->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
    EXPECT_GT(a->extradata_size, 0); // the global header a muxer needs
    EXPECT_EQ(a->frame_size, 1024);
    const velto_resample_par *out = enc->resample->out;
    EXPECT_EQ(out->sample_fmt, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(out->channels, 2);
    EXPECT_EQ(out->sample_rate, 44100);
    EXPECT_EQ(enc->next_pts, 0.0);
    EXPECT_EQ(enc->next_sample, 0);
}

TEST(Encoder, OpenWithoutPartsAndWithNulls)
{
    EXPECT_EQ(velto_encoder_open_with_par(nullptr, 0, 0, 0, 44100, 2, -1), -255);
    EXPECT_EQ(velto_encoder_open(nullptr, 0), -255);
    velto_encoder_close(nullptr);

    // Neither part asked for: 0, nothing opened; frames are refused.
    velto_set_log_level(VELTO_LOG_DEBUG);
    LogCapture log;
    EncoderPtr none(velto_encoder_alloc());
    EXPECT_EQ(velto_encoder_open_with_par(none.get(), 0, 0, 0, 0, 2, -1), 0);
    EXPECT_EQ(none->actx, nullptr);
    EXPECT_EQ(none->vctx, nullptr);
    ToneBlocks blocks(44100, 2);
    EXPECT_EQ(velto_encoder_send_frame(none.get(), blocks.next(1024)), -3);
    EXPECT_EQ(log.count(kNoAudio), 1);
    blocks.frame->media_type = 0;
    EXPECT_EQ(velto_encoder_send_frame(none.get(), blocks.frame.get()), -3);
    EXPECT_EQ(log.count("ctx->vctx is NULL or frame->internalframe is NULL\n"), 1);
    for (int type : {2, -1}) {
        blocks.frame->media_type = type;
        EXPECT_EQ(velto_encoder_send_frame(none.get(), blocks.frame.get()), -3) << type;
    }
    EXPECT_EQ(velto_encoder_send_frame(none.get(), nullptr), -255);
    EXPECT_EQ(velto_encoder_send_frame(nullptr, blocks.frame.get()), -255);
    EXPECT_EQ(velto_encoder_send_queued(none.get()), -3);
    EXPECT_EQ(velto_encoder_send_queued(nullptr), -255);
    EXPECT_EQ(velto_encoder_flush(none.get(), 1), -3);

    // Packets: another media type, or a side that is not open, gives -3.
    PktPtr pkt(velto_create_pkt());
    EncoderPtr audio = audio_encoder();
    for (int type : {2, -1, 0}) {
        pkt->media_type = type;
        EXPECT_EQ(velto_encoder_recive_pkt(audio.get(), pkt.get()), -3) << type;
    }
    pkt->media_type = 1;
    EXPECT_EQ(velto_encoder_recive_pkt(none.get(), pkt.get()), -3);
    EXPECT_EQ(velto_encoder_recive_pkt(nullptr, pkt.get()), -255);
    EXPECT_EQ(velto_encoder_recive_pkt(audio.get(), nullptr), -255);
}

TEST(Encoder, OpenOnlyChecksForEncodersAndReleasesTheRecord)
{
    velto_set_log_level(VELTO_LOG_DEBUG);
    LogCapture log;
    velto_encoder *enc = velto_encoder_alloc();
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(velto_encoder_open(enc, 0), -1); // the record is gone now
    // This FFmpeg has both encoders, so nothing is reported missing.
    bool h264 = avcodec_find_encoder(AV_CODEC_ID_H264) != nullptr;
    EXPECT_EQ(log.count("find h264 encoder error"), h264 ? 0 : 1);
    EXPECT_EQ(log.count("find aac encoder error"), 0);
}

TEST(Encoder, BlocksOf1024CarryTheEncodersSampleClock)
{
    EncoderPtr enc = audio_encoder();
    ToneBlocks blocks(44100, 2);
    PktPtr pkt(velto_create_pkt());
    pkt->media_type = 1;
    std::vector<int64_t> frame_pts, packet_pts;
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(velto_encoder_send_frame(enc.get(), blocks.next(1024)), 0) << i;
        EXPECT_EQ(av_audio_fifo_size(enc->fifo), 0) << i;
        frame_pts.push_back(enc->aframe->pts);
        EXPECT_EQ(enc->aframe->nb_samples, 1024);
        EXPECT_EQ(enc->next_sample, (i + 1) * 1024);
        EXPECT_NEAR(enc->next_pts, (i + 1) * 1024.0 / 44100.0, 1e-9);
        std::vector<int64_t> got = take_packets(enc.get(), pkt.get());
        // The encoder holds back its first frame: no packet yet.
        if (i == 0) {
            EXPECT_TRUE(got.empty());
        }
        packet_pts.insert(packet_pts.end(), got.begin(), got.end());
    }
    std::vector<int64_t> expected = {0, 1024, 2048, 3072, 4096, 5120, 6144, 7168};
    EXPECT_EQ(frame_pts, expected);
    // The packets follow the frames' clock, after the encoder's priming
    // packet of one frame before 0.
    ASSERT_EQ(packet_pts.size(), 7u);
    EXPECT_EQ(packet_pts[0], -1024);
    EXPECT_EQ(std::vector<int64_t>(packet_pts.begin() + 1, packet_pts.end()),
              std::vector<int64_t>(expected.begin(), expected.begin() + 6));
}

// Finishing hands over what is queued: whole frames, then the rest as one
// shorter frame, and what a resampler still holds; the packets then cover
// exactly the samples sent.
TEST(Encoder, FlushEndsWithAShortFrameAndLosesNothing)
{
    struct Case {
        int rate, block, blocks;
    } cases[] = {
        {44100, 1024, 20},
        {44100, 1000, 21}, // 21000 samples: 20 frames and 520 more
        {44100, 700, 1},   // less than one frame in all
        {48000, 1024, 20}, // resampled: the converter's tail counts too
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.blocks) + " x " +
                     std::to_string(c.block));
        EncoderPtr enc = audio_encoder();
        ToneBlocks blocks(c.rate, 2);
        PktPtr pkt(velto_create_pkt());
        pkt->media_type = 1;
        std::vector<std::pair<int64_t, int64_t>> packets; // pts, duration
        auto take = [&] {
            while (velto_encoder_recive_pkt(enc.get(), pkt.get()) == 0) {
                packets.emplace_back(pkt->avpkt->pts, pkt->avpkt->duration);
                av_packet_unref(pkt->avpkt);
            }
        };
        for (int i = 0; i < c.blocks; i++) {
            velto_encoder_send_frame(enc.get(), blocks.next(c.block));
            take();
        }
        int r = 0, steps = 0;
        while ((r = velto_encoder_flush(enc.get(), 1)) != AVERROR_EOF && steps++ < 100) {
            ASSERT_TRUE(r == 0 || r == AVERROR(EAGAIN)) << r;
            take();
        }
        ASSERT_EQ(r, AVERROR_EOF);
        take();
        double expected = double(c.blocks * c.block) * 44100 / c.rate;
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.front().first, -1024);
        for (size_t i = 0; i + 1 < packets.size(); i++) {
            EXPECT_EQ(packets[i].second, 1024) << "packet " << i;
            EXPECT_EQ(packets[i + 1].first, packets[i].first + packets[i].second) << "packet " << i;
        }
        int64_t end = packets.back().first + packets.back().second;
        EXPECT_NEAR(double(end), expected, 1.0);
        EXPECT_GT(packets.back().second, 0);
        EXPECT_EQ(enc->next_sample, end);
    }
}

TEST(Encoder, ShortBlocksWaitInTheFifo)
{
    velto_set_log_level(VELTO_LOG_DEBUG);
    LogCapture log;
    EncoderPtr enc = audio_encoder();
    ToneBlocks blocks(44100, 2);
    EXPECT_EQ(velto_encoder_send_frame(enc.get(), blocks.next(512)), -3);
    EXPECT_EQ(log.count(kNoAudio), 1);
    EXPECT_EQ(av_audio_fifo_size(enc->fifo), 512);
    EXPECT_EQ(enc->next_pts, 0.0);
    // Handing over queued samples waits for a whole frame too.
    EXPECT_EQ(velto_encoder_send_queued(enc.get()), 0);
    EXPECT_EQ(av_audio_fifo_size(enc->fifo), 512);
    EXPECT_EQ(velto_encoder_send_frame(enc.get(), blocks.next(512)), 0);
    EXPECT_EQ(av_audio_fifo_size(enc->fifo), 0);
    EXPECT_NEAR(enc->next_pts, 1024.0 / 44100.0, 1e-9);
}

TEST(Encoder, FullFifoDropsTheBlockAndAsksForPackets)
{
    EncoderPtr enc = audio_encoder();
    ToneBlocks blocks(44100, 2);
    PktPtr pkt(velto_create_pkt());
    pkt->media_type = 1;
    // Each block of 2048 queues 2048 and sends 1024: the FIFO of 441000
    // places grows by 1024 until a block no longer fits.
    int calls = 0, r = 0;
    while ((r = velto_encoder_send_frame(enc.get(), blocks.next(2048))) == 0 && calls < 1000) {
        calls++;
        take_packets(enc.get(), pkt.get());
    }
    EXPECT_EQ(r, AVERROR(EAGAIN));
    EXPECT_EQ(calls, 429);
    // The dropped block queued nothing; one frame still went out.
    EXPECT_EQ(av_audio_fifo_size(enc->fifo), 429 * 1024 - 1024);
    EXPECT_NEAR(enc->next_pts, 430 * 1024.0 / 44100.0, 1e-9);
    take_packets(enc.get(), pkt.get());
    EXPECT_EQ(velto_encoder_send_frame(enc.get(), blocks.next(2048)), 0);
    EXPECT_EQ(av_audio_fifo_size(enc->fifo), 429 * 1024);
}

TEST(Encoder, UntakenPacketKeepsSamplesQueued)
{
    EncoderPtr enc = audio_encoder();
    ToneBlocks blocks(44100, 2);
    // Without packets taken, the encoder soon refuses frames; the samples
    // that it refused stay in the FIFO and the clock does not move.
    int r = 0, sent = 0;
    while ((r = velto_encoder_send_frame(enc.get(), blocks.next(1024))) == 0 && sent < 10)
        sent++;
    ASSERT_EQ(r, AVERROR(EAGAIN));
    EXPECT_EQ(av_audio_fifo_size(enc->fifo), 1024);
    EXPECT_NEAR(enc->next_pts, sent * 1024.0 / 44100.0, 1e-9);
}

// Decodes AAC packets of an encoder through the decoder; returns the PCM
// (S16 stereo 44100 Hz) it gives.
std::vector<int16_t> decode_packets(const velto_encoder *enc,
                                    const std::vector<std::vector<uint8_t>> &payloads)
{
    kavo_test::MemoryStream ms;
    EXPECT_GE(avcodec_parameters_from_context(ms.stream()->codecpar, enc->actx), 0);
    ms.stream()->time_base = {1, 1000};
    kavo_test::DecoderPtr dec(velto_decoder_alloc());
    EXPECT_EQ(velto_decoder_create(dec.get(), 0, ms.stream(), nullptr, 0), 0);
    PktPtr pkt(velto_create_pkt());
    pkt->media_type = 1;
    kavo_test::AVFramePtr out(av_frame_alloc());
    std::vector<int16_t> pcm;
    for (const auto &p : payloads) {
        av_packet_unref(pkt->avpkt);
        EXPECT_EQ(av_new_packet(pkt->avpkt, int(p.size())), 0);
        memcpy(pkt->avpkt->data, p.data(), p.size());
        EXPECT_EQ(velto_decoder_send_pkt(dec.get(), pkt.get()), 0);
        while (velto_decoder_recive_frame(dec.get(), out.get(), 1) == 0) {
            const auto *s = reinterpret_cast<const int16_t *>(dec->aframe->data[0]);
            pcm.insert(pcm.end(), s, s + out->nb_samples * 2);
        }
    }
    return pcm;
}

TEST(Encoder, EncodedToneSurvivesAnyInputFormat)
{
    struct Case {
        int rate, channels, block;
        double hz;
    } cases[] = {
        {44100, 2, 1024, 440},
        {44100, 2, 300, 1000},  // blocks smaller than a frame
        {22050, 1, 1000, 440},  // resampled and upmixed
        {48000, 2, 4096, 660},  // resampled, blocks larger than a frame
    };
    for (const Case &c : cases) {
        EncoderPtr enc = audio_encoder();
        ToneBlocks blocks(c.rate, c.channels, c.hz);
        PktPtr pkt(velto_create_pkt());
        pkt->media_type = 1;
        std::vector<std::vector<uint8_t>> payloads;
        // About one second of sound.
        int sent = 0;
        for (; sent < c.rate; sent += c.block) {
            int r = velto_encoder_send_frame(enc.get(), blocks.next(c.block));
            EXPECT_TRUE(r == 0 || r == -3) << r;
            take_packets(enc.get(), pkt.get(), &payloads);
        }
        EXPECT_EQ(enc->resample->in->sample_rate, c.rate);
        EXPECT_EQ(enc->resample->in->channels, c.channels);
        // One frame leaves per call; the rest waits in the FIFO, none lost.
        double queued = av_audio_fifo_size(enc->fifo) / 44100.0;
        EXPECT_NEAR(enc->next_pts + queued, double(sent) / c.rate, 0.01) << c.rate;
        std::vector<int16_t> pcm = decode_packets(enc.get(), payloads);
        EXPECT_NEAR(kavo_test::tone_frequency(pcm, 2, 0, 44100, 2048), c.hz, 2.0) << c.rate;
        EXPECT_NEAR(kavo_test::tone_frequency(pcm, 2, 1, 44100, 2048), c.hz, 2.0) << c.rate;
    }
}

TEST(Encoder, ChangedInputFormatRebuildsTheResampler)
{
    EncoderPtr enc = audio_encoder();
    ToneBlocks stereo(44100, 2), mono(22050, 1);
    EXPECT_EQ(velto_encoder_send_frame(enc.get(), stereo.next(1024)), 0);
    struct velto_resample *first = enc->resample;
    EXPECT_EQ(enc->resample->in->channels, 2);
    EXPECT_EQ(velto_encoder_send_frame(enc.get(), stereo.next(1024)), 0);
    EXPECT_EQ(enc->resample, first); // same input: kept

    PktPtr pkt(velto_create_pkt());
    pkt->media_type = 1;
    take_packets(enc.get(), pkt.get());
    EXPECT_EQ(velto_encoder_send_frame(enc.get(), mono.next(256)), -3); // about 512 queued
    EXPECT_EQ(enc->resample->in->channels, 1);
    EXPECT_EQ(enc->resample->in->sample_rate, 22050);
    // The output side stays the encoder's format.
    EXPECT_EQ(enc->resample->out->sample_fmt, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(enc->resample->out->sample_rate, 44100);

    // A block the converter cannot take is refused and the old one kept.
    struct velto_resample *kept = enc->resample;
    AVFrame *f = mono.next(64)->avframe;
    f->format = 1000; // no such sample format
    EXPECT_EQ(velto_encoder_send_frame(enc.get(), mono.frame.get()), -65535);
    EXPECT_EQ(enc->resample, kept);
}

TEST(Encoder, VideoFramesGoThroughTheScalerWithMillisecondTimes)
{
    if (!avcodec_find_encoder(AV_CODEC_ID_H264))
        GTEST_SKIP() << "no H.264 encoder in this FFmpeg";
    EncoderPtr enc(velto_encoder_alloc());
    ASSERT_EQ(velto_encoder_open_with_par(enc.get(), 64, 48, 200000, 0, 0, -1), 0);
    ASSERT_NE(enc->vctx, nullptr);
    EXPECT_EQ(enc->actx, nullptr);
    EXPECT_EQ(enc->vctx->width, 64);
    EXPECT_EQ(enc->vctx->height, 48);
    EXPECT_EQ(enc->vctx->bit_rate, 200000);
    EXPECT_EQ(enc->vctx->time_base.den, 1000);

    FramePtr frame(velto_create_frame());
    frame->media_type = 0;
    PktPtr pkt(velto_create_pkt());
    pkt->media_type = 0;
    // Pictures of another size and format than the encoder's are converted.
    AVFrame *f = frame->avframe;
    f->format = AV_PIX_FMT_YUV444P;
    f->width = 32;
    f->height = 24;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    int packets = 0;
    for (int i = 0; i < 80; i++) {
        for (int p = 0; p < 3; p++)
            memset(f->data[p], 40 + i * 4 + p * 30, size_t(f->linesize[p]) * 24);
        frame->pts = i * 0.04;
        frame->duration = 0.04;
        ASSERT_EQ(velto_encoder_send_frame(enc.get(), frame.get()), 0) << i;
        EXPECT_EQ(enc->vframe->pts, int64_t(i * 0.04 * 1000.0));
        EXPECT_EQ(enc->vframe->pkt_dts, enc->vframe->pts);
        EXPECT_EQ(enc->vframe->width, 64);
        EXPECT_EQ(enc->vframe->format, AV_PIX_FMT_YUV420P);
        while (velto_encoder_recive_pkt(enc.get(), pkt.get()) == 0) {
            packets++;
            av_packet_unref(pkt->avpkt);
        }
    }
    EXPECT_EQ(enc->scale->src->pix_fmt, AV_PIX_FMT_YUV444P);
    EXPECT_EQ(enc->scale->src->width, 32);
    EXPECT_EQ(enc->scale->dst->width, 64);
    EXPECT_GT(packets, 0);
}

} // namespace
