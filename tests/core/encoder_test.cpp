// Encoder stage: an output whose video copies the source's and whose audio
// is AAC encoded from PCM blocks, and the tail written when it is closed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/decoder.h"
#include "core/encoder.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::fixture;
using Frame = kavo_test::FramePtr;
using Pkt = kavo_test::PktPtr;
using Context = kavo_test::ContextPtr;
using Encoder = kavo_test::EncoderStagePtr;


Context open_source(const std::string &path)
{
    Context ctx(velto_create_context());
    EXPECT_TRUE(ctx);
    if (ctx) {
        EXPECT_EQ(velto_open(ctx.get(), path.c_str(), 0, 0), 0) << path;
    }
    return ctx;
}

// Blocks of a 440 Hz stereo tone, S16 at 44100 Hz, as the save sends them.
class Tone {
public:
    Tone() : frame_(velto_create_frame()) {}

    // The next `samples` samples of the tone in the frame record.
    velto_frame *block(int samples)
    {
        velto_frame *f = frame_.get();
        velto_frame_unref(f);
        f->media_type = 1;
        f->format = 1;
        f->channels = 2;
        f->nb_samples = samples;
        f->size = samples * 4;
        f->data = static_cast<uint8_t *>(malloc(f->size));
        auto *s = reinterpret_cast<int16_t *>(f->data);
        for (int i = 0; i < samples; i++, sent_++) {
            auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * sent_ / 44100.0));
            s[2 * i] = s[2 * i + 1] = v;
        }
        f->avframe->sample_rate = 44100;
        f->pts = static_cast<double>(sent_ - samples) / 44100.0;
        return f;
    }

    int64_t sent() const { return sent_; }
    double seconds() const { return static_cast<double>(sent_) / 44100.0; }

private:
    Frame frame_;
    int64_t sent_ = 0;
};

Encoder open_encoder(velto_context *source, const std::string &out)
{
    Encoder enc(kavo_encoder_alloc());
    EXPECT_TRUE(enc);
    if (enc) {
        EXPECT_EQ(kavo_encoder_open(enc.get(), source, out.c_str(), 320, 240), 0) << out;
    }
    return enc;
}

TEST(EncoderStage, RefusesMissingArguments)
{
    Context src = open_source(fixture("av.mp4"));
    Encoder enc(kavo_encoder_alloc());
    ASSERT_TRUE(enc);
    // A NULL path is refused before any context is made.
    EXPECT_EQ(kavo_encoder_open(enc.get(), src.get(), nullptr, 320, 240), -255);
    EXPECT_EQ(enc->ctx, nullptr);
    EXPECT_EQ(kavo_encoder_open(nullptr, src.get(), "x.mp4", 320, 240), -255);

    Tone tone;
    Pkt pkt(velto_create_pkt());
    EXPECT_EQ(kavo_encoder_send_pkt(enc.get(), pkt.get()), -255);
    EXPECT_EQ(kavo_encoder_send_pcm(enc.get(), tone.block(1024)), -255);
    EXPECT_EQ(kavo_encoder_send_yuv(enc.get(), tone.block(1024)), -255);
    EXPECT_EQ(kavo_encoder_send_pkt(nullptr, pkt.get()), -255);
    EXPECT_EQ(kavo_encoder_send_pcm(nullptr, tone.block(1024)), -255);
    kavo_encoder_close(nullptr);
}

TEST(EncoderStage, OutputThatCannotBeCreatedIsReported)
{
    Context src = open_source(fixture("av.mp4"));
    const std::string cases[] = {
        "/nonexistent-dir/sub/out.mp4",
        kavo_test::scratch_path("out.nosuchcontainer"),
    };
    for (const auto &path : cases) {
        SCOPED_TRACE(path);
        kavo_test::LogCapture log;
        Encoder enc(kavo_encoder_alloc());
        ASSERT_TRUE(enc);
        EXPECT_LT(kavo_encoder_open(enc.get(), src.get(), path.c_str(), 320, 240), 0);
        EXPECT_EQ(log.count("Open encoder error"), 1);
    }
}

TEST(EncoderStage, AacPacketsComeOutOneBlockLateWithMillisecondTimes)
{
    Context src = open_source(fixture("av.mp4"));
    std::string out = kavo_test::scratch_path("timing.mp4");
    Encoder enc = open_encoder(src.get(), out);
    ASSERT_TRUE(enc);
    Tone tone;
    // The encoder holds back its first frame: nothing is written yet.
    EXPECT_EQ(kavo_encoder_send_pcm(enc.get(), tone.block(1024)), -11);
    std::vector<double> pts, duration;
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(kavo_encoder_send_pcm(enc.get(), tone.block(1024)), 0) << "block " << i + 1;
        pts.push_back(enc->apkt->pts);
        duration.push_back(enc->apkt->duration);
    }
    // One packet per block, 1024 samples apart, in milliseconds; the first
    // is the encoder's priming, 1024 samples before the first frame.
    const double want[] = {-23, 0, 23, 46, 69, 92, 116, 139};
    for (size_t i = 0; i < pts.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_DOUBLE_EQ(pts[i], want[i]);
        EXPECT_DOUBLE_EQ(duration[i], 23);
    }
    enc.reset();
    std::filesystem::remove(out);
}

// Samples that ffprobe decodes from the output's audio stream.
int64_t output_samples(const std::string &path)
{
    return kavo_test::probe_audio_samples(path, "a:0");
}

TEST(EncoderStage, CloseWritesTheAudioTailThenFinishesTheOutput)
{
    Context src = open_source(fixture("av.mp4"));
    struct Case {
        const char *name;
        int blocks;     // whole 1024-sample blocks
        int last;       // samples of a last, shorter block (0: none)
    };
    // The encoder still holds a packet after every run; a short last block
    // stays in its queue until close pads it with silence.
    const Case cases[] = {
        {"whole", 20, 0},
        {"partial", 20, 512},
        {"one short block", 0, 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = kavo_test::scratch_path(std::string("tail_") + c.name + ".mp4");
        Encoder enc = open_encoder(src.get(), out);
        ASSERT_TRUE(enc);
        Tone tone;
        for (int i = 0; i < c.blocks; i++)
            kavo_encoder_send_pcm(enc.get(), tone.block(1024));
        if (c.last) {
            EXPECT_EQ(kavo_encoder_send_pcm(enc.get(), tone.block(c.last)), -3);
        }
        enc.reset();

        // Everything sent is in the file, and at most one frame of padding.
        int64_t samples = output_samples(out);
        EXPECT_GE(samples, tone.sent());
        EXPECT_LT(samples, tone.sent() + 1024);
        EXPECT_EQ(kavo_test::probe_stream_entry(out, "0", "codec_name"), "aac");
        std::filesystem::remove(out);
    }
}

TEST(EncoderStage, OutputThatReceivedNothingIsReleasedWithoutATrailer)
{
    Context src = open_source(fixture("av.mp4"));
    std::string out = kavo_test::scratch_path("empty.mp4");
    Encoder enc = open_encoder(src.get(), out);
    ASSERT_TRUE(enc);
    enc.reset();
    // Neither header nor trailer: the file holds nothing.
    std::error_code ec;
    auto size = std::filesystem::file_size(out, ec);
    EXPECT_TRUE(ec || size == 0) << size;
    std::filesystem::remove(out, ec);
}

// The two stages as a save drives them: the decoder stage in packet mode
// supplies the source's video packets and decoded audio, the encoder stage
// writes them; the earlier of the waiting block and packet goes first, the
// block on a tie.
TEST(EncoderStage, SaveCopiesEveryVideoPacketAndEncodesTheAudio)
{
    std::string path = fixture("av.mp4");
    kavo_decoder *dec = kavo_decoder_alloc();
    ASSERT_NE(dec, nullptr);
    ASSERT_EQ(kavo_decoder_set_mode(dec, 1), 0);
    ASSERT_EQ(kavo_decoder_open(dec, path.c_str()), 0);
    std::string out = kavo_test::scratch_path("save.mp4");
    Encoder enc = open_encoder(dec->context, out);
    ASSERT_TRUE(enc);

    Frame pcm(velto_create_frame());
    Pkt pkt(velto_create_pkt());
    bool have_pcm = false, have_pkt = false, pcm_end = false, pkt_end = false;
    int64_t sent_samples = 0;
    int sent_packets = 0;
    ASSERT_TRUE(kavo_test::wait_until(
        [&] {
            if (!have_pcm && !pcm_end) {
                int r = kavo_decoder_get_pcm(dec, pcm.get());
                have_pcm = r == 0;
                pcm_end = r == -5;
            }
            if (!have_pkt && !pkt_end) {
                int r = kavo_decoder_get_pkt(dec, pkt.get());
                have_pkt = r == 0;
                pkt_end = r == -5;
            }
            // Wait until both are known: a block, a packet, or their end.
            if ((!have_pcm && !pcm_end) || (!have_pkt && !pkt_end))
                return false;
            if (have_pcm && (!have_pkt || pcm->pts <= pkt->pts)) {
                pcm->avframe->sample_rate = 44100;
                kavo_encoder_send_pcm(enc.get(), pcm.get());
                sent_samples += pcm->nb_samples;
                have_pcm = false;
            } else if (have_pkt) {
                EXPECT_EQ(kavo_encoder_send_pkt(enc.get(), pkt.get()), 0)
                    << "video packet " << sent_packets;
                sent_packets++;
                have_pkt = false;
            }
            return pcm_end && pkt_end && !have_pcm && !have_pkt;
        },
        60000));
    kavo_decoder_close(dec);
    enc.reset();

    EXPECT_EQ(kavo_test::probe_stream_entry(out, "0", "codec_name"), "aac");
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "0", "sample_rate"), "44100");
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "0", "channels"), "2");
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "1", "codec_name"),
              kavo_test::probe_stream_entry(path, "v:0", "codec_name"));
    auto want = kavo_test::probe_packets(path, "v:0");
    auto got = kavo_test::probe_packets(out, "v:0");
    ASSERT_EQ(static_cast<int>(want.size()), sent_packets);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i].md5, want[i].md5) << "video packet " << i;
    // All of the source's audio, and at most one frame of padding.
    EXPECT_EQ(sent_samples, kavo_test::probe_audio_samples(path));
    int64_t samples = output_samples(out);
    EXPECT_GE(samples, sent_samples);
    EXPECT_LT(samples, sent_samples + 1024);
    int status = -1;
    kavo_test::run_command("ffmpeg -v error -xerror -i '" + out + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    std::filesystem::remove(out);
}

} // namespace
