// Encoder stage: an output whose video copies the source's and whose audio
// is AAC encoded from PCM blocks timed in samples; the tail written by
// finish; failures told once and kept; the bounds and the abort of the
// output's I/O; removing a failed output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "core/decoder.h"
#include "core/encoder.h"
#include "support/context_io.h"
#include "support/core_host.h"
#include "support/damage.h"
#include "support/save_run.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"
#include "velto/velto/codec.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"

namespace {

using kavo_test::fixture;
using Frame = kavo_test::FramePtr;
using Pkt = kavo_test::PktPtr;
using Context = kavo_test::ContextPtr;
using Encoder = kavo_test::EncoderStagePtr;

constexpr int kAborted = AVERROR_EXIT;
constexpr int kTimedOut = AVERROR(ETIMEDOUT);
// An MP4 ends its audio on a millisecond of its movie time (FFmpeg's
// default time scale): half of one, in samples at 44100 Hz.
constexpr double kMp4Rounding = 22.05;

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

private:
    Frame frame_;
    int64_t sent_ = 0;
};

// Outputs of these tests may be network uploads, which the default list
// refuses.
constexpr const char *kNetworkOutputs = "file,http,https,tcp,tls";

Encoder open_encoder(velto_context *source, const std::string &out)
{
    Encoder enc(kavo_encoder_alloc());
    EXPECT_TRUE(enc);
    if (enc) {
        EXPECT_EQ(kavo_encoder_set_protocols(enc.get(), kNetworkOutputs), 0);
        EXPECT_EQ(kavo_encoder_open(enc.get(), source, out.c_str(), 320, 240), 0) << out;
    }
    return enc;
}

std::string error_text(kavo_encoder *enc)
{
    char text[KAVO_ENCODER_ERROR_TEXT];
    kavo_encoder_get_error(enc, text, sizeof(text));
    return text;
}

// The AAC packets of an output: pts and duration in the stream's counts.
std::vector<std::pair<int64_t, int64_t>> audio_packets(const std::string &path)
{
    std::vector<std::pair<int64_t, int64_t>> packets;
    for (auto &p : kavo_test::probe_entries(path, "packet", "pts,duration", "-select_streams a:0"))
        packets.emplace_back(atoll(p["pts"].c_str()), atoll(p["duration"].c_str()));
    return packets;
}

int64_t audio_duration_ts(const std::string &path)
{
    return atoll(kavo_test::probe_stream_entry(path, "a:0", "duration_ts").c_str());
}

// What a save through the two stages wrote and met.
struct Saved {
    int64_t samples = 0; // PCM samples per channel sent
    int packets = 0;     // video packets sent
    int failure = 0;     // first negative send result other than -11
    int finish = 0;      // result of kavo_encoder_finish
};

// Drives the stages as a save does: the decoder stage in packet mode
// supplies the source's video packets and decoded audio, the encoder stage
// writes them, the earlier of the waiting block and packet first, the
// block on a tie; it stops at the first failure, then finishes.
// `alter` may change the opened source before the output is made.
Saved save_through_stages(const std::string &src, kavo_encoder *enc, const std::string &out,
                          const std::function<void(velto_context *)> &alter = {})
{
    Saved s;
    kavo_test::DecoderStagePtr dec(kavo_decoder_alloc());
    EXPECT_EQ(kavo_decoder_set_mode(dec.get(), 1), 0);
    EXPECT_EQ(kavo_decoder_open(dec.get(), src.c_str()), 0);
    if (alter)
        alter(dec->context);
    EXPECT_EQ(kavo_encoder_open(enc, dec->context, out.c_str(), 320, 240), 0) << out;
    Frame pcm(velto_create_frame());
    Pkt pkt(velto_create_pkt());
    bool have_pcm = false, have_pkt = false, pcm_end = false, pkt_end = false;
    EXPECT_TRUE(kavo_test::wait_until(
        [&] {
            if (!have_pcm && !pcm_end) {
                int r = kavo_decoder_get_pcm(dec.get(), pcm.get());
                have_pcm = r == 0;
                pcm_end = r == -5;
            }
            if (!have_pkt && !pkt_end) {
                int r = kavo_decoder_get_pkt(dec.get(), pkt.get());
                have_pkt = r == 0;
                pkt_end = r == -5;
            }
            // Wait until both are known: a block, a packet, or their end.
            if ((!have_pcm && !pcm_end) || (!have_pkt && !pkt_end))
                return false;
            int r = 0;
            if (have_pcm && (!have_pkt || pcm->pts <= pkt->pts)) {
                pcm->avframe->sample_rate = 44100;
                r = kavo_encoder_send_pcm(enc, pcm.get());
                s.samples += pcm->nb_samples;
                have_pcm = false;
            } else if (have_pkt) {
                r = kavo_encoder_send_pkt(enc, pkt.get());
                s.packets++;
                have_pkt = false;
            }
            if (r < 0 && r != AVERROR(EAGAIN))
                s.failure = r;
            return s.failure != 0 || (pcm_end && pkt_end && !have_pcm && !have_pkt);
        },
        60000));
    s.finish = kavo_encoder_finish(enc);
    return s;
}

TEST(EncoderStage, RefusesMissingArgumentsAndCallsOutOfTurn)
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
    EXPECT_EQ(kavo_encoder_finish(enc.get()), -255);
    EXPECT_EQ(kavo_encoder_finish(nullptr), -255);
    EXPECT_EQ(kavo_encoder_remove_output(enc.get()), -255);
    EXPECT_EQ(kavo_encoder_get_error(nullptr, nullptr, 0), -255);
    EXPECT_EQ(kavo_encoder_get_error(enc.get(), nullptr, 0), 0);
    EXPECT_EQ(error_text(enc.get()), "");
    for (auto set : {kavo_encoder_set_io_timeout, kavo_encoder_set_open_timeout}) {
        EXPECT_EQ(set(nullptr, 10), -255);
        EXPECT_EQ(set(enc.get(), -1), -255);
        EXPECT_EQ(set(enc.get(), 0), 0);
    }
    kavo_encoder_abort(nullptr);
    kavo_encoder_close(nullptr);

    // Bounds are set before the open; finish comes once; nothing is
    // written after it.
    std::string out = kavo_test::scratch_path("turns.mp4");
    Encoder open = open_encoder(src.get(), out);
    ASSERT_TRUE(open);
    EXPECT_EQ(kavo_encoder_set_io_timeout(open.get(), 10), -4095);
    EXPECT_EQ(kavo_encoder_set_open_timeout(open.get(), 10), -4095);
    EXPECT_EQ(kavo_encoder_open(open.get(), src.get(), out.c_str(), 320, 240), -4095);
    EXPECT_EQ(kavo_encoder_finish(open.get()), 0);
    EXPECT_EQ(kavo_encoder_finish(open.get()), -4095);
    EXPECT_EQ(kavo_encoder_send_pcm(open.get(), tone.block(1024)), -4095);
    EXPECT_EQ(kavo_encoder_send_pkt(open.get(), pkt.get()), -4095);
    std::filesystem::remove(out);
}

TEST(EncoderStage, OutputThatCannotBeOpenedToldWithItsReason)
{
    Context src = open_source(fixture("av.mp4"));
    struct Case {
        std::string path;
        int code;
        const char *text;
    };
    const Case cases[] = {
        {"/nonexistent-dir/sub/out.mp4", AVERROR(ENOENT), "No such file or directory"},
        {kavo_test::scratch_path("out.nosuchcontainer"), AVERROR_MUXER_NOT_FOUND,
         "Muxer not found"},
        {"nosuchprotocol://host/out.mp4", AVERROR_PROTOCOL_NOT_FOUND, "Protocol not found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        kavo_test::LogCapture log;
        Encoder enc(kavo_encoder_alloc());
        ASSERT_TRUE(enc);
        EXPECT_EQ(kavo_encoder_open(enc.get(), src.get(), c.path.c_str(), 320, 240), -1);
        EXPECT_EQ(log.count("Open encoder error"), 1);
        EXPECT_EQ(log.count("network"), 0);
        EXPECT_EQ(kavo_encoder_get_error(enc.get(), nullptr, 0), c.code);
        EXPECT_EQ(error_text(enc.get()), c.text);
        // The failure stays: sends and finish tell it, without a new line.
        Tone tone;
        EXPECT_EQ(kavo_encoder_send_pcm(enc.get(), tone.block(1024)), c.code);
        EXPECT_EQ(kavo_encoder_finish(enc.get()), c.code);
        EXPECT_EQ(kavo_encoder_remove_output(enc.get()), 0);
        EXPECT_EQ(log.count("error"), 2) << "the open's two lines, nothing more";
    }
}

// Every AAC packet lasts 1024 samples in the output's time base but the
// last, which holds the rest, so the audio is as long as what was sent;
// FFmpeg's own tool gives the same packets and duration for the same job.
TEST(EncoderStage, AudioIsTimedInSamplesAsFfmpegTimesIt)
{
    // PCM audio: its decoded sample count is the same for both.
    std::string src = kavo_test::make_media(
        "pcm_av.mov", "-f lavfi -i testsrc=size=160x120:rate=25:duration=1.5 "
                      "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 "
                      "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a pcm_s16le -ac 2");
    ASSERT_FALSE(src.empty());
    std::string ref = kavo_test::scratch_path("pcm_av_ffmpeg.mp4");
    int status = -1;
    kavo_test::run_command("ffmpeg -nostdin -v error -y -i '" + src +
                               "' -c:v copy -c:a aac '" + ref + "'",
                           &status);
    ASSERT_EQ(status, 0);

    std::string out = kavo_test::scratch_path("pcm_av_saved.mp4");
    Encoder enc(kavo_encoder_alloc());
    Saved s = save_through_stages(src, enc.get(), out);
    ASSERT_EQ(s.failure, 0);
    ASSERT_EQ(s.finish, 0);
    EXPECT_EQ(s.samples, 66150);

    auto got = audio_packets(out);
    auto want = audio_packets(ref);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i + 1 < got.size(); i++) {
        ASSERT_EQ(got[i].second, 1024) << "packet " << i;
        ASSERT_EQ(got[i + 1].first, got[i].first + 1024) << "packet " << i;
    }
    EXPECT_EQ(got.back().first + got.back().second, s.samples);
    EXPECT_EQ(got.back(), want.back());
    EXPECT_EQ(audio_duration_ts(out), s.samples);
    EXPECT_EQ(audio_duration_ts(out), audio_duration_ts(ref));
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "a:0", "start_time"),
              kavo_test::probe_stream_entry(ref, "a:0", "start_time"));
}

TEST(EncoderStage, FinishWritesTheAudioTailThenTheTrailer)
{
    Context src = open_source(fixture("av.mp4"));
    struct Case {
        const char *name;
        int blocks; // whole 1024-sample blocks
        int last;   // samples of a last, shorter block (0: none)
    };
    // The encoder still holds a packet after every run; a short last block
    // waits in its queue until finish sends it as a short frame.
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
        for (int i = 0; i < c.blocks; i++) {
            int r = kavo_encoder_send_pcm(enc.get(), tone.block(1024));
            ASSERT_EQ(r, i == 0 ? AVERROR(EAGAIN) : 0) << "block " << i;
        }
        if (c.last) {
            EXPECT_EQ(kavo_encoder_send_pcm(enc.get(), tone.block(c.last)), AVERROR(EAGAIN));
        }
        EXPECT_EQ(kavo_encoder_finish(enc.get()), 0);
        EXPECT_EQ(kavo_encoder_get_error(enc.get(), nullptr, 0), 0);
        enc.reset();

        // What was sent, no padding: to the MP4's own precision, whose
        // edit list ends on a millisecond.
        auto packets = audio_packets(out);
        ASSERT_FALSE(packets.empty());
        EXPECT_NEAR(double(packets.back().first + packets.back().second), double(tone.sent()),
                    kMp4Rounding);
        EXPECT_NEAR(double(audio_duration_ts(out)), double(tone.sent()), kMp4Rounding);
        EXPECT_EQ(kavo_test::probe_stream_entry(out, "a:0", "codec_name"), "aac");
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

// The two stages as a save drives them: every video packet copied, the
// audio encoded, the source's stream order kept, and no video encoder.
TEST(EncoderStage, SaveCopiesEveryVideoPacketAndEncodesTheAudio)
{
    std::string path = fixture("av.mp4");
    std::string out = kavo_test::scratch_path("save.mp4");
    Encoder enc(kavo_encoder_alloc());
    Saved s = save_through_stages(path, enc.get(), out);
    ASSERT_EQ(s.failure, 0);
    ASSERT_EQ(s.finish, 0);
    // Copying the video needs no video encoder (none was opened, so none
    // printed its banner).
    const velto_codec *codec = enc->ctx->internal->codec;
    EXPECT_EQ(codec->encoder->vctx, nullptr);
    EXPECT_NE(codec->encoder->actx, nullptr);
    enc.reset();

    // The source has video first, so has the output.
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "0", "codec_type"), "video");
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "1", "codec_type"), "audio");
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "a:0", "codec_name"), "aac");
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "a:0", "sample_rate"), "44100");
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "a:0", "channels"), "2");
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "v:0", "codec_name"),
              kavo_test::probe_stream_entry(path, "v:0", "codec_name"));
    auto want = kavo_test::probe_packets(path, "v:0");
    auto got = kavo_test::probe_packets(out, "v:0");
    ASSERT_EQ(static_cast<int>(want.size()), s.packets);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i].md5, want[i].md5) << "video packet " << i;
    // All of the source's audio, as long as it was sent.
    EXPECT_EQ(s.samples, kavo_test::probe_audio_samples(path));
    EXPECT_NEAR(double(audio_duration_ts(out)), double(s.samples), kMp4Rounding);
    int status = -1;
    kavo_test::run_command("ffmpeg -v error -xerror -i '" + out + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    std::filesystem::remove(out);
}

// An MP4 cannot be written to a stream that does not seek: its header
// fails, once, and every later send says so at once.
TEST(EncoderStage, FailureIsKeptAndLoggedOnce)
{
    kavo_test::SilentServer server;
    ASSERT_TRUE(server.listening());
    Context src = open_source(fixture("av.mp4"));
    kavo_test::LogCapture log;
    Encoder enc = open_encoder(src.get(), server.url("upload.mp4"));
    ASSERT_TRUE(enc);
    Tone tone;
    Pkt pkt(velto_create_pkt());
    int first = 0;
    for (int i = 0; i < 50 && first == 0; i++) {
        int r = kavo_encoder_send_pcm(enc.get(), tone.block(1024));
        if (r < 0 && r != AVERROR(EAGAIN))
            first = r;
    }
    ASSERT_EQ(first, AVERROR(EINVAL));
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(kavo_encoder_send_pcm(enc.get(), tone.block(1024)), first);
        ASSERT_EQ(kavo_encoder_send_pkt(enc.get(), pkt.get()), first);
    }
    EXPECT_EQ(log.count("write header error"), 1);
    EXPECT_EQ(log.count("Invalid argument"), 1);
    EXPECT_EQ(kavo_encoder_finish(enc.get()), first);
    EXPECT_EQ(kavo_encoder_get_error(enc.get(), nullptr, 0), first);
    EXPECT_EQ(error_text(enc.get()), "Invalid argument");
    // Nothing local to remove.
    EXPECT_EQ(kavo_encoder_remove_output(enc.get()), 0);
}

// Lowers the largest file this process may write to `bytes` while it
// lives (writes beyond fail with EFBIG instead of raising SIGXFSZ): a disk
// that fills up under a save.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
};

// A full device (a name that leads to /dev/full) or a disk that fills up:
// the failure comes from the header, from a write once the output's buffer
// is flushed, or, for an output smaller than that, from the trailer and
// the close; each is told once, and the broken file goes.
TEST(EncoderStage, FullDiskIsToldAndTheBrokenFileRemoved)
{
    struct Case {
        const char *name;
        bool full_device; // the name links to /dev/full; else a file under a size limit
        rlim_t limit;
        bool file_url;    // named by a file: URL
        int blocks;       // PCM blocks sent (0: a whole save of the fixture)
        int code;
        const char *text;
        bool send_fails;  // a send fails, not only finish
    };
    // Files are written in buffers of 256 kB: a save that fails while it
    // runs writes more than that.
    const std::string big = kavo_test::make_media(
        "noisy.mp4", "-f lavfi -i testsrc=size=320x240:rate=25:duration=1 "
                     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                     "-vf noise=alls=30:allf=t -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
                     "-c:a aac -ac 2");
    ASSERT_FALSE(big.empty());
    const Case cases[] = {
        {"full device", true, 0, false, 0, AVERROR(ENOSPC), "No space left on device", true},
        {"fills up during the save", false, 300000, false, 0, AVERROR(EFBIG), "File too large",
         true},
        {"fills up, file: URL", false, 300000, true, 0, AVERROR(EFBIG), "File too large", true},
        {"fills up at the trailer", false, 1000, false, 20, AVERROR(EFBIG), "File too large",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = kavo_test::scratch_path("full_" + std::to_string(&c - cases) + ".mp4");
        if (c.full_device)
            std::filesystem::create_symlink("/dev/full", path);
        std::string out = c.file_url ? "file:" + path : path;
        kavo_test::LogCapture log;
        Encoder enc(kavo_encoder_alloc());
        int failure = 0, finish = 0;
        {
            std::unique_ptr<FileSizeLimit> limit;
            if (!c.full_device)
                limit = std::make_unique<FileSizeLimit>(c.limit);
            if (c.blocks == 0) {
                Saved s = save_through_stages(big, enc.get(), out);
                failure = s.failure;
                finish = s.finish;
            } else {
                Context src = open_source(fixture("av.mp4"));
                ASSERT_EQ(kavo_encoder_open(enc.get(), src.get(), out.c_str(), 320, 240), 0);
                Tone tone;
                for (int i = 0; i < c.blocks && failure == 0; i++) {
                    int r = kavo_encoder_send_pcm(enc.get(), tone.block(1024));
                    failure = r == AVERROR(EAGAIN) ? 0 : r;
                }
                finish = kavo_encoder_finish(enc.get());
            }
        }
        EXPECT_EQ(failure, c.send_fails ? c.code : 0);
        EXPECT_EQ(finish, c.code);
        EXPECT_EQ(kavo_encoder_get_error(enc.get(), nullptr, 0), c.code);
        EXPECT_EQ(error_text(enc.get()), c.text);
        EXPECT_EQ(log.count("(" + std::to_string(c.code) + ")"), 1) << "told once";
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        EXPECT_EQ(kavo_encoder_remove_output(enc.get()), 0);
        if (c.full_device) {
            // The host's link is not the stage's to remove.
            EXPECT_EQ(std::filesystem::read_symlink(path), "/dev/full");
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)))
                << "the broken output is still there";
        }
    }
}

// ---- Bounds and abort of the output's I/O -------------------------------------

// Writes large video packets to an FLV output (streamed: no seeking) on
// its own thread until a send fails; the server never reads, so the socket
// buffers fill and a write blocks.
class BlockedWriter {
public:
    explicit BlockedWriter(kavo_encoder *enc) : thread_([this, enc] { run(enc); }) {}
    ~BlockedWriter() { thread_.join(); }
    BlockedWriter(const BlockedWriter &) = delete;
    BlockedWriter &operator=(const BlockedWriter &) = delete;

    // True once one send has been in progress for `ms`.
    bool blocked_for(int ms) const
    {
        int64_t since = since_.load();
        return since >= 0 && now_ms() - since >= ms;
    }
    bool done() const { return done_.load(); }
    int result() const { return result_.load(); }
    int packets() const { return packets_.load(); }
    static int64_t now_ms()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

private:
    static constexpr int kSize = 256 * 1024;
    static constexpr int kMaxPackets = 4000; // 1 GB: a write blocks long before

    void run(kavo_encoder *enc)
    {
        Pkt pkt(velto_create_pkt());
        av_new_packet(pkt->avpkt, kSize);
        memset(pkt->avpkt->data, 0x55, kSize);
        pkt->media_type = 0;
        int r = 0;
        for (int i = 0; i < kMaxPackets && r == 0; i++) {
            // Counts of the source's 1/12800 time base, 25 per second.
            AVPacket *p = pkt->avpkt;
            p->pts = p->dts = int64_t(i) * 512;
            p->duration = 512;
            p->flags = AV_PKT_FLAG_KEY;
            pkt->pts = i * 0.04;
            since_.store(now_ms());
            r = kavo_encoder_send_pkt(enc, pkt.get());
            since_.store(-1);
            packets_++;
        }
        result_.store(r);
        done_.store(true);
    }

    std::atomic<int64_t> since_{-1};
    std::atomic<int> result_{0};
    std::atomic<int> packets_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::string flv_url(const kavo_test::SilentServer &server, const std::string &scheme)
{
    return scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/upload.flv";
}

Encoder bounded_encoder(int io_timeout_ms, int open_timeout_ms)
{
    Encoder enc(kavo_encoder_alloc());
    EXPECT_EQ(kavo_encoder_set_io_timeout(enc.get(), io_timeout_ms), 0);
    EXPECT_EQ(kavo_encoder_set_open_timeout(enc.get(), open_timeout_ms), 0);
    EXPECT_EQ(kavo_encoder_set_protocols(enc.get(), kNetworkOutputs), 0);
    return enc;
}

// Runs kavo_encoder_finish on a thread; its result, or 1 when it had not
// returned after `deadline_ms` (the server is then stopped, so that it can
// end).
int finish_within(kavo_encoder *enc, kavo_test::SilentServer &server, int deadline_ms)
{
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    std::thread finisher([&] {
        result.store(kavo_encoder_finish(enc));
        done.store(true);
    });
    bool in_time = kavo_test::wait_until([&] { return done.load(); }, deadline_ms);
    if (!in_time)
        server.stop();
    finisher.join();
    return in_time ? result.load() : 1;
}

// Without a silence bound only the abort can end a write to a server that
// never reads; after it every write fails at once, and finish too.
TEST(EncoderStageIo, AbortEndsABlockedWrite)
{
    Context src = open_source(fixture("av.mp4"));
    for (const char *scheme : {"http", "tcp"}) {
        SCOPED_TRACE(scheme);
        kavo_test::SilentServer server;
        ASSERT_TRUE(server.listening());
        Encoder enc = bounded_encoder(0, 0);
        std::string url = flv_url(server, scheme);
        ASSERT_EQ(kavo_encoder_open(enc.get(), src.get(), url.c_str(), 320, 240), 0);
        {
            BlockedWriter writer(enc.get());
            bool blocked = kavo_test::wait_until(
                [&] { return writer.blocked_for(500) || writer.done(); }, 60000);
            EXPECT_TRUE(blocked && !writer.done())
                << "no write blocked, " << writer.packets() << " packets, " << writer.result();
            kavo_encoder_abort(enc.get());
            EXPECT_TRUE(kavo_test::wait_until([&] { return writer.done(); }, 3000))
                << "the write did not give up";
            if (!writer.done())
                server.stop(); // lets the write fail, so the writer can be joined
            EXPECT_EQ(writer.result(), kAborted);
        }
        Tone tone;
        EXPECT_EQ(kavo_encoder_send_pcm(enc.get(), tone.block(1024)), kAborted);
        EXPECT_EQ(error_text(enc.get()), "the output was aborted");
        EXPECT_EQ(finish_within(enc.get(), server, 3000), kAborted);
    }
}

// With a short silence bound a blocked write gives up by itself.
TEST(EncoderStageIo, SilenceBoundEndsABlockedWrite)
{
    Context src = open_source(fixture("av.mp4"));
    kavo_test::SilentServer server;
    ASSERT_TRUE(server.listening());
    Encoder enc = bounded_encoder(300, 0);
    ASSERT_EQ(kavo_encoder_open(enc.get(), src.get(), flv_url(server, "http").c_str(), 320, 240),
              0);
    kavo_test::LogCapture log;
    {
        BlockedWriter writer(enc.get());
        EXPECT_TRUE(kavo_test::wait_until([&] { return writer.done(); }, 60000));
        if (!writer.done())
            server.stop();
        EXPECT_EQ(writer.result(), kTimedOut);
        EXPECT_GT(writer.packets(), 1);
    }
    EXPECT_EQ(error_text(enc.get()), "no progress writing to the output for 300 ms");
    EXPECT_EQ(log.count("no progress writing to the output for 300 ms"), 2)
        << "the output's line and the stage's";
    // The output gave up for good: finish does not wait for it again.
    EXPECT_EQ(finish_within(enc.get(), server, 3000), kTimedOut);
    EXPECT_EQ(log.count("no progress writing to the output"), 2);
}

// An open that waits on a server that accepts and never answers (a TLS
// handshake) ends at the open bound, or at an abort from another thread.
TEST(EncoderStageIo, OpenBoundAndAbortEndABlockedOpen)
{
    if (!avio_find_protocol_name("https://127.0.0.1/"))
        GTEST_SKIP() << "no TLS in this FFmpeg";
    Context src = open_source(fixture("av.mp4"));
    struct Case {
        const char *name;
        int open_timeout_ms;
        bool abort;
        int code;
        const char *text;
    };
    const Case cases[] = {
        {"open bound", 300, false, kTimedOut, "the output did not open within 300 ms"},
        {"abort", 0, true, kAborted, "the output was aborted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kavo_test::SilentServer server;
        ASSERT_TRUE(server.listening());
        Encoder enc = bounded_encoder(0, c.open_timeout_ms);
        std::atomic<bool> opened{false};
        std::atomic<int> result{0};
        std::string url = flv_url(server, "https");
        std::thread opener([&] {
            result.store(kavo_encoder_open(enc.get(), src.get(), url.c_str(), 320, 240));
            opened.store(true);
        });
        EXPECT_TRUE(kavo_test::wait_until([&] { return server.accepted() > 0; }, 10000));
        if (c.abort) {
            EXPECT_FALSE(opened.load());
            kavo_encoder_abort(enc.get());
        }
        EXPECT_TRUE(kavo_test::wait_until([&] { return opened.load(); }, 5000));
        if (!opened.load())
            server.stop();
        opener.join();
        EXPECT_EQ(result.load(), -1);
        EXPECT_EQ(kavo_encoder_get_error(enc.get(), nullptr, 0), c.code);
        EXPECT_EQ(error_text(enc.get()), c.text);
    }
}

} // namespace

namespace {

// What an analysis that decoded no picture leaves: no pixel format, no
// profile.
void forget_video_format(velto_context *ctx)
{
    AVCodecParameters *par = ctx->internal->format->video_stream->codecpar;
    par->format = AV_PIX_FMT_NONE;
    par->profile = FF_PROFILE_UNKNOWN;
}

} // namespace

// A VP9 stream whose parameters lack the pixel format: MP4 cannot describe
// it, so the first picture completes them and the output reads back as
// the source; when no picture decodes the output fails with the reason.
TEST(EncoderStage, CopiedVideoWithoutPixelFormatIsCompletedOrRefused)
{
    std::string src = kavo_test::make_media(
        "vp9.webm", "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i "
                    "sine=frequency=440:sample_rate=44100:duration=1 -c:v libvpx-vp9 -pix_fmt "
                    "yuv420p -deadline realtime -cpu-used 8 -g 10 -c:a libopus");
    ASSERT_FALSE(src.empty());
    {
        std::string out = kavo_test::scratch_path("vp9_completed.mp4");
        Encoder enc(kavo_encoder_alloc());
        Saved s = save_through_stages(src, enc.get(), out, forget_video_format);
        EXPECT_EQ(s.failure, 0);
        EXPECT_EQ(s.finish, 0);
        EXPECT_EQ(kavo_test::ffmpeg_reads(out), 0);
        EXPECT_EQ(kavo_test::probe_stream_entry(out, "v:0", "pix_fmt"), "yuv420p");
        EXPECT_EQ(kavo_test::probe_stream_entry(out, "v:0", "profile"),
                  kavo_test::probe_stream_entry(src, "v:0", "profile"));
        EXPECT_EQ(kavo_test::probe_packets(out, "v:0").size(), 25u);
    }
    {
        std::string bad = kavo_test::zeroed_payloads(src, "v:0", "vp9_zeroed.webm");
        ASSERT_FALSE(bad.empty());
        std::string out = kavo_test::scratch_path("vp9_refused.mp4");
        Encoder enc(kavo_encoder_alloc());
        Saved s = save_through_stages(bad, enc.get(), out, forget_video_format);
        EXPECT_EQ(s.finish, AVERROR_INVALIDDATA);
        EXPECT_NE(error_text(enc.get()).find("pixel format is unknown"), std::string::npos)
            << error_text(enc.get());
        EXPECT_EQ(kavo_encoder_remove_output(enc.get()), 0);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}
