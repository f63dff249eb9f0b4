// Decoder: setup from a source's streams, packet routing, the fixed output
// formats, the bounds of the resampled block and the hardware helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
}

#include "support/media.h"
#include "support/stages.h"
#include "support/support.h"
#include "velto/velto/audioresample.h"
#include "velto/velto/decoder.h"
#include "velto/velto/log.h"
#include "velto/velto/videoscale.h"

namespace {

using kavo_test::AVFramePtr;
using kavo_test::DecoderPtr;
using kavo_test::Demuxer;
using kavo_test::fixture;
using kavo_test::LogCapture;
using kavo_test::PktPtr;


// A decoder made from the best streams of an open file.
DecoderPtr decoder_for(const Demuxer &d)
{
    DecoderPtr dec(velto_decoder_alloc());
    // A stream the file lacks is passed as null, and that side of the decoder is then left unset.
    // The check is an EXPECT since an ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(velto_decoder_create(dec.get(), 0, d.best(AVMEDIA_TYPE_AUDIO),
                                   d.best(AVMEDIA_TYPE_VIDEO), 0),
              0);
    return dec;
}

// Sends every packet of `type` and calls `each` after every frame that
// comes out, draining the decoder at the end. Returns the frame count.
template <typename Each>
int decode_type(Demuxer &d, velto_decoder *dec, int type, Each each)
{
    PktPtr pkt(velto_create_pkt());
    AVFramePtr out(av_frame_alloc());
    int frames = 0;
    // Takes frames until the decoder answers something other than 0, and returns that answer. The
    // caller tells by it whether the decoder wants more input (EAGAIN) or has been emptied (EOF).
    auto drain = [&] {
        int r;
        while ((r = velto_decoder_recive_frame(dec, out.get(), type)) == 0) {
            frames++;
            each(out.get());
        }
        return r;
    };
    while (d.read(pkt.get()) >= 0) {
        if (pkt->media_type != type)
            continue;
        // Each packet is followed by a full drain, so the codec has room for the next one and no
        // send has to be tried again.
        EXPECT_EQ(velto_decoder_send_pkt(dec, pkt.get()), 0);
        EXPECT_EQ(drain(), AVERROR(EAGAIN));
    }
    av_packet_unref(pkt->avpkt); // an empty packet starts the drain
    // The last packet read may have been of another type, so the type is set again or the drain
    // could go to the wrong codec. After it the codec is at its end: a decoder can go through this
    // helper once for each type.
    pkt->media_type = type;
    EXPECT_EQ(velto_decoder_send_pkt(dec, pkt.get()), 0);
    EXPECT_EQ(drain(), AVERROR_EOF);
    return frames;
}

TEST(Decoder, CreateSetsUpBothStreamsWithFixedOutputs)
{
    velto_set_log_level(VELTO_LOG_DEBUG);
    LogCapture log;
    Demuxer d(fixture("av.mp4"));
    ASSERT_TRUE(d.ok());
    DecoderPtr dec = decoder_for(d);
    AVStream *as = d.best(AVMEDIA_TYPE_AUDIO), *vs = d.best(AVMEDIA_TYPE_VIDEO);

    ASSERT_NE(dec->actx, nullptr);
    ASSERT_NE(dec->vctx, nullptr);
    EXPECT_EQ(dec->hw, 0);
    EXPECT_EQ(dec->audio_time_base.num, as->time_base.num);
    EXPECT_EQ(dec->audio_time_base.den, as->time_base.den);
    EXPECT_EQ(dec->video_time_base.num, vs->time_base.num);
    EXPECT_EQ(dec->video_time_base.den, vs->time_base.den);

    // The scaler's target and the output picture are set up by the create call itself, before any
    // packet is sent. Both take the stream's size, with pixel format 0, which is YUV420P.
    const velto_pic_par *target = dec->scale->dst;
    EXPECT_EQ(target->width, 320);
    EXPECT_EQ(target->height, 240);
    EXPECT_EQ(target->pix_fmt, 0);
    EXPECT_EQ(dec->vframe->format, 0);
    EXPECT_EQ(dec->vframe->width, 320);
    EXPECT_EQ(dec->vframe->height, 240);
    EXPECT_NE(dec->vframe->data[0], nullptr);

    const velto_resample_par *out = dec->resample->out;
    EXPECT_EQ(out->channels, 2);
    EXPECT_EQ(out->sample_fmt, 1);
    EXPECT_EQ(out->sample_rate, 44100);
    EXPECT_EQ(dec->aframe->ch_layout.nb_channels, 2);
    EXPECT_EQ(dec->aframe->format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(dec->aframe->sample_rate, 44100);
    EXPECT_EQ(dec->aframe->nb_samples, 20736);
    // Stereo S16 takes 4 bytes a sample, so the full block needs 20736 * 4 = 82944 bytes. The line
    // may be longer, as FFmpeg can pad a buffer for alignment.
    EXPECT_GE(dec->aframe->linesize[0], 20736 * 4);

    EXPECT_EQ(log.count("find audio default decoder: aac"), 1);
    EXPECT_EQ(log.count("find video default decoder: h264"), 1);
    // FFmpeg here has no Java VM: no MediaCodec lookup and no message.
    EXPECT_EQ(log.count("mediacodec"), 0);
}

// Small pictures get a thread per eighth of a 1080p picture; pictures
// with work for every core (4K here, up to 32 cores) take FFmpeg's
// automatic count: the cores and one more, up to FFmpeg's bound of 16.
TEST(Decoder, VideoThreadsFollowThePictureSize)
{
    if (av_cpu_count() > 32)
        GTEST_SKIP() << "more cores than a 4K picture has work for";
    std::string hd = kavo_test::scratch_path("uhd.mp4");
    int status = -1;
    kavo_test::run_command("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=3840x2160:rate=25 "
                           "-frames:v 1 -c:v libx264 -preset ultrafast '" + hd + "' 2>&1",
                           &status);
    ASSERT_EQ(status, 0);
    struct Case {
        std::string path;
        int threads;
    };
    const int automatic = std::min(av_cpu_count() + 1, 16);
    for (const Case &c : {Case{fixture("av.mp4"), 1}, Case{hd, automatic}}) {
        SCOPED_TRACE(c.path);
        Demuxer d(c.path);
        ASSERT_TRUE(d.ok());
        DecoderPtr dec = decoder_for(d);
        ASSERT_NE(dec->vctx, nullptr);
        EXPECT_EQ(dec->vctx->thread_count, c.threads);
    }
}

TEST(Decoder, AudioOnlySourceHasNoVideoSide)
{
    LogCapture log;
    Demuxer d(fixture("tone.mp3"));
    ASSERT_TRUE(d.ok());
    DecoderPtr dec = decoder_for(d);
    EXPECT_NE(dec->actx, nullptr);
    EXPECT_EQ(dec->vctx, nullptr);
    EXPECT_EQ(dec->scale, nullptr);
    // The output picture itself exists without a video stream, but no pixel buffer was allocated
    // for it.
    EXPECT_EQ(dec->vframe->data[0], nullptr);

    AVFramePtr out(av_frame_alloc());
    // Type 0 is video, which this decoder has no context for, and 3 is no known type. Both get the
    // same answer and the same message, which names the type asked for.
    for (int type : {0, 3}) {
        log.clear();
        EXPECT_EQ(velto_decoder_recive_frame(dec.get(), out.get(), type), -255);
        std::string msg = "velto recive frame error [ codec is NULL ] mediatype is " +
                          std::to_string(type);
        EXPECT_EQ(log.count(msg), 1) << type;
    }
    EXPECT_EQ(velto_decoder_recive_frame(nullptr, out.get(), 1), -255);
    EXPECT_EQ(velto_decoder_recive_frame(dec.get(), nullptr, 1), -255);
}

TEST(Decoder, SendPacketRoutesOnMediaType)
{
    LogCapture log;
    Demuxer d(fixture("tone.mp3"));
    ASSERT_TRUE(d.ok());
    DecoderPtr dec = decoder_for(d);
    PktPtr pkt(velto_create_pkt());
    ASSERT_EQ(d.read(pkt.get()), 0);

    // A type other than 0 and 1 is turned down with -65535 and without a word in the log, while a
    // missing codec context or a missing AVPacket gives -255 and a message. The good packet comes
    // last, so it also shows that the refusals before it left the decoder usable.
    struct Case {
        int media_type;
        bool drop_avpkt;
        int expected;
        const char *message; // nullptr: nothing logged
    } cases[] = {
        {-1, false, -65535, nullptr},
        {2, false, -65535, nullptr},
        {0, false, -255, "no actx"}, // no video context in an audio-only decoder
        {1, true, -255, "pkt is NULL"},
        {1, false, 0, nullptr},
    };
    for (const Case &c : cases) {
        log.clear();
        pkt->media_type = c.media_type;
        // The AVPacket is taken out just for the call and put back right after it. The last case
        // still has to send it, and the packet's owner has to find it there to release it.
        AVPacket *saved = pkt->avpkt;
        if (c.drop_avpkt)
            pkt->avpkt = nullptr;
        EXPECT_EQ(velto_decoder_send_pkt(dec.get(), pkt.get()), c.expected) << c.media_type;
        pkt->avpkt = saved;
        if (c.message)
            EXPECT_EQ(log.count(c.message), 1) << c.message;
        else
            EXPECT_TRUE(log.entries().empty()) << c.media_type;
    }
    EXPECT_EQ(velto_decoder_send_pkt(nullptr, pkt.get()), -255);
    EXPECT_EQ(velto_decoder_send_pkt(dec.get(), nullptr), -255);
}

TEST(Decoder, RefusesNullsAndStreamsWithoutDecoder)
{
    EXPECT_EQ(velto_decoder_create(nullptr, 0, nullptr, nullptr, 0), -255);
    DecoderPtr empty(velto_decoder_alloc());
    EXPECT_EQ(velto_decoder_init(empty.get(), nullptr, 0), -255);
    EXPECT_EQ(velto_decoder_init(nullptr, nullptr, 0), -255);
    velto_decoder_close(nullptr);

    LogCapture log;
    // Codec id NONE has no decoder, so the lookup fails on the one side that is given a stream.
    // The other side is null and can't be what makes the create call fail.
    struct Case {
        AVMediaType type;
        bool as_audio;
        const char *message;
    } cases[] = {
        {AVMEDIA_TYPE_AUDIO, true, "can't find decoder for audio "},
        {AVMEDIA_TYPE_VIDEO, false, "can't find decoder for video"},
    };
    for (const Case &c : cases) {
        log.clear();
        kavo_test::MemoryStream ms;
        ms.stream()->codecpar->codec_type = c.type;
        ms.stream()->codecpar->codec_id = AV_CODEC_ID_NONE;
        // Declared after the stream it is made from, so it is destroyed first in each round.
        DecoderPtr dec(velto_decoder_alloc());
        EXPECT_EQ(velto_decoder_create(dec.get(), 0, c.as_audio ? ms.stream() : nullptr,
                                       c.as_audio ? nullptr : ms.stream(), 0),
                  -1);
        EXPECT_EQ(log.count(c.message), 1) << c.message;
    }
}

TEST(Decoder, Audio48kLeavesAsStereoS16At44100InBoundedBlocks)
{
    Demuxer d(fixture("aac48k.m4a"));
    ASSERT_TRUE(d.ok());
    DecoderPtr dec = decoder_for(d);
    int64_t total = 0;
    int frames = decode_type(d, dec.get(), 1, [&](AVFrame *out) {
        EXPECT_EQ(out->sample_rate, 44100);
        EXPECT_EQ(out->ch_layout.nb_channels, 2);
        EXPECT_EQ(out->format, AV_SAMPLE_FMT_S16);
        EXPECT_GT(out->nb_samples, 0);
        // At 44100 Hz a 1024-sample AAC frame shrinks to 1024 * 44100 / 48000 = 940 samples. The
        // 256 on top leave room for what the resampler held back earlier, which makes the bound
        // 1196.
        EXPECT_LE(out->nb_samples, 1024 * 44100 / 48000 + 256);
        // The line size is cut down to the bytes really filled, not left at the block's capacity:
        // 940 samples would give 3760.
        EXPECT_EQ(dec->aframe->linesize[0], out->nb_samples * 4);
        total += out->nb_samples;
    });
    // Two seconds at 48000 Hz make about 94 frames of 1024 samples, so 80 leaves room for a few
    // that yield no block.
    EXPECT_GT(frames, 80);
    // 2 s of sound, give or take what the resampler holds back.
    EXPECT_NEAR(double(total) / 44100.0, 2.0, 0.05);
}

// A PCM stream made by hand: 8000 Hz mono S16, where one packet of 4000
// samples converts to more than the 20736 samples of the block.
struct PcmSource {
    kavo_test::MemoryStream ms;
    PcmSource()
    {
        AVCodecParameters *par = ms.stream()->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_PCM_S16LE;
        par->format = AV_SAMPLE_FMT_S16;
        par->sample_rate = 8000;
        av_channel_layout_default(&par->ch_layout, 1);
        // One tick is one input sample, so a packet's time is simply the index of its first
        // sample.
        ms.stream()->time_base = {1, 8000};
    }
    // One packet of `n` samples of a 440 Hz tone, continuing the last one.
    void fill(velto_pkt *pkt, int n)
    {
        av_packet_unref(pkt->avpkt);
        ASSERT_EQ(av_new_packet(pkt->avpkt, n * 2), 0);
        auto *s = reinterpret_cast<int16_t *>(pkt->avpkt->data);
        // The running index t goes on across calls, which keeps the tone's phase unbroken from
        // packet to packet. It has already moved on by n when the time is set, hence t - n: after
        // the first packet of one sample, the next starts at 1.
        for (int i = 0; i < n; i++, t++)
            s[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(t) / 8000.0));
        pkt->avpkt->pts = t - n;
        pkt->media_type = 1;
    }
    int64_t t = 0;
};

TEST(Decoder, ResampledBlockNeverOverrunsAndEmptyBlocksAskForMore)
{
    PcmSource src;
    DecoderPtr dec(velto_decoder_alloc());
    ASSERT_EQ(velto_decoder_create(dec.get(), 0, src.ms.stream(), nullptr, 0), 0);
    PktPtr pkt(velto_create_pkt());
    AVFramePtr out(av_frame_alloc());

    // A single sample fills the resampler's filter but yields nothing yet:
    // answered like EAGAIN, out untouched.
    out->nb_samples = 77;
    // The 77 set above is a marker: if the call wrote to the frame although it had nothing to
    // give, the count would change.
    src.fill(pkt.get(), 1);
    ASSERT_EQ(velto_decoder_send_pkt(dec.get(), pkt.get()), 0);
    EXPECT_EQ(velto_decoder_recive_frame(dec.get(), out.get(), 1), AVERROR(EAGAIN));
    EXPECT_EQ(out->nb_samples, 77);

    // Big blocks: each delivers at most the block's room; the rest stays
    // in the resampler and leaves as the next block, before the next
    // packet, timed right after the full one.
    int64_t total = 0;
    int largest = 0;
    std::vector<int16_t> pcm;
    auto take = [&] {
        int r;
        // -1 means that no block has come yet in this call, so only a block that directly follows
        // another is checked against a predicted time.
        int64_t expected_pts = -1;
        while ((r = velto_decoder_recive_frame(dec.get(), out.get(), 1)) == 0) {
            EXPECT_LE(out->nb_samples, 20736);
            if (expected_pts >= 0) {
                EXPECT_NEAR(double(dec->decoded->pts), double(expected_pts), 1.0);
            }
            // The next block should start where this one ends, counted in input ticks. A full
            // block spans 20736 * 8000 / 44100 = 3761 ticks after truncation, and the tolerance of
            // one tick covers the rounding.
            expected_pts = dec->decoded->pts + int64_t(out->nb_samples) * 8000 / 44100;
            // The samples are read from the decoder's own block, the count from the frame handed
            // out. Channels are interleaved, so a block holds nb_samples * 2 values.
            const auto *s = reinterpret_cast<const int16_t *>(dec->aframe->data[0]);
            pcm.insert(pcm.end(), s, s + out->nb_samples * 2);
            total += out->nb_samples;
            largest = std::max(largest, out->nb_samples);
        }
        EXPECT_EQ(r, AVERROR(EAGAIN));
    };
    for (int i = 0; i < 3; i++) {
        src.fill(pkt.get(), 4000);
        ASSERT_EQ(velto_decoder_send_pkt(dec.get(), pkt.get()), 0);
        // Reset for each packet, so every one of the three has to fill a block by itself: 4000
        // samples become 22050, which is one block of 20736 and about 1314 more.
        largest = 0;
        take();
        EXPECT_EQ(largest, 20736) << i; // the block is full
        // Nothing is left behind but the filter delay.
        EXPECT_GT(double(total), double(src.t) * 44100.0 / 8000.0 - 400) << i;
    }
    // Small packets of about 551 output samples each, far below the block's size, show that normal
    // flow resumes after the overfull ones.
    for (int i = 0; i < 40; i++) {
        src.fill(pkt.get(), 100);
        ASSERT_EQ(velto_decoder_send_pkt(dec.get(), pkt.get()), 0);
        take();
    }
    // 16001 input samples at 8000 Hz: all of them come out at 44100 Hz
    // but the resampler's filter delay.
    double expected = 16001.0 * 44100.0 / 8000.0;
    EXPECT_GT(double(total), expected - 400);
    EXPECT_LE(double(total), expected + 1);
    // The mono tone must be in both output channels and at its own pitch. Samples passed on
    // without a rate change would measure as 440 * 44100 / 8000 = 2425 Hz.
    EXPECT_NEAR(kavo_test::tone_frequency(pcm, 2, 0, 44100), 440.0, 2.0);
    EXPECT_NEAR(kavo_test::tone_frequency(pcm, 2, 1, 44100), 440.0, 2.0);
}

TEST(Decoder, PicturesLeaveAsYuv420pOrNv12OfTheStreamSize)
{
    // YUV420P and NV12 pictures are passed on as they are, sharing the decoded buffers, while
    // YUV444 has to be converted into a picture of the decoder's own.
    struct Case {
        const char *file;
        int frames;
        int width, height;
        int out_fmt;       // format of the output picture
        bool zero_copy;    // the output picture shares the decoded buffers
    } cases[] = {
        {"av.mp4", 50, 320, 240, AV_PIX_FMT_YUV420P, true},
        {"yuv444.mkv", 10, 160, 120, AV_PIX_FMT_YUV420P, false},
        {"nv12.nut", 5, 64, 48, AV_PIX_FMT_NV12, true},
    };
    for (const Case &c : cases) {
        Demuxer d(fixture(c.file));
        ASSERT_TRUE(d.ok()) << c.file;
        DecoderPtr dec = decoder_for(d);
        int frames = decode_type(d, dec.get(), 0, [&](AVFrame *out) {
            // The frame handed out says format 0 even for the NV12 source. The real layout is told
            // by the decoder's vframe, so a reader of the planes has to go by that.
            EXPECT_EQ(out->format, 0) << c.file;
            EXPECT_EQ(out->width, c.width) << c.file;
            EXPECT_EQ(out->height, c.height) << c.file;
            EXPECT_EQ(dec->vframe->format, c.out_fmt) << c.file;
            EXPECT_EQ(dec->vframe->width, c.width) << c.file;
            EXPECT_EQ(dec->vframe->height, c.height) << c.file;
            // Compared inside the callback, while both frames still hold this picture. The next
            // receive may replace them.
            EXPECT_EQ(dec->vframe->data[0] == dec->decoded->data[0], c.zero_copy) << c.file;
        });
        // The count includes the pictures that the codec held back for reordering and gave up only
        // in the final drain.
        EXPECT_EQ(frames, c.frames) << c.file;
    }
}

TEST(Decoder, HardwareHelpers)
{
    // Device types with no pixel format in the mapping, QSV among them, must come back as NONE and
    // not as some default.
    struct {
        AVHWDeviceType type;
        AVPixelFormat fmt;
    } table[] = {
        {AV_HWDEVICE_TYPE_CUDA, AV_PIX_FMT_CUDA},
        {AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI},
        {AV_HWDEVICE_TYPE_DXVA2, AV_PIX_FMT_DXVA2_VLD},
        {AV_HWDEVICE_TYPE_VIDEOTOOLBOX, AV_PIX_FMT_VIDEOTOOLBOX},
        {AV_HWDEVICE_TYPE_D3D11VA, AV_PIX_FMT_D3D11},
        {AV_HWDEVICE_TYPE_QSV, AV_PIX_FMT_NONE}, // type 5
        {AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE},
    };
    for (const auto &t : table)
        EXPECT_EQ(velto_find_fmt_by_hw_type(t.type), t.fmt) << t.type;

    AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
    // The context's own pix_fmt says which format is wanted, and the offered list is searched for
    // it. The list has to end with NONE, as FFmpeg's get_format lists do. If the wanted format
    // isn't offered, the answer is NONE and no other format is taken instead.
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    const AVPixelFormat offered[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
    const AVPixelFormat other[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    EXPECT_EQ(velto_get_hw_format(ctx, offered), AV_PIX_FMT_NV12);
    EXPECT_EQ(velto_get_hw_format(ctx, other), AV_PIX_FMT_NONE);
    avcodec_free_context(&ctx);

    velto_set_log_level(VELTO_LOG_DEBUG);
    LogCapture log;
    DecoderPtr audio_only(velto_decoder_alloc());
    EXPECT_EQ(velto_hw_decoder_init(nullptr, AV_HWDEVICE_TYPE_VAAPI), -255);
    // Without a video context there is nothing to attach a device to.
    EXPECT_EQ(velto_hw_decoder_init(audio_only.get(), AV_HWDEVICE_TYPE_VAAPI), -255);
    Demuxer d(fixture("video_only.mp4"));
    DecoderPtr dec = decoder_for(d);
    // Direct3D 11 devices do not exist on this system.
    EXPECT_EQ(velto_hw_decoder_init(dec.get(), AV_HWDEVICE_TYPE_D3D11VA), -1);
    EXPECT_EQ(log.count("create hw device error"), 1);
    // A failed device creation leaves nothing attached to the codec context.
    EXPECT_EQ(dec->vctx->hw_device_ctx, nullptr);
}

} // namespace
