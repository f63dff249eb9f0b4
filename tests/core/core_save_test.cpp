// The player core's save: real media through the decoder stage in packet
// mode, the mixer and the encoder stage, checked with FFmpeg's own tools.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/core_host.h"
#include "support/jvm.h"
#include "support/media.h"
#include "support/stages.h"
#include "support/stall_server.h"
#include "support/support.h"

namespace {

using kavo_test::CoreHost;
using kavo_test::fixture;
using kavo_test::wait_until;

const char *kClose = "nativeClose()";

bool worker_done(kavo_core *core)
{
    return core->running.load() == 0;
}

// Saves `url` to `out` and waits for the worker's own nativeClose.
void save_and_wait(CoreHost &host, const std::string &out)
{
    host.attach_store();
    ASSERT_EQ(kavo_core_save_file(host.core(), out.c_str()), 0);
    ASSERT_TRUE(host.wait_for_call(kClose, 60000)) << "the save did not finish";
    ASSERT_TRUE(wait_until([&] { return worker_done(host.core()); }));
}

std::vector<std::string> packet_hashes(const std::string &path)
{
    std::vector<std::string> hashes;
    for (const auto &p : kavo_test::probe_packets(path, "v:0"))
        hashes.push_back(p.md5);
    return hashes;
}

// The output's audio stream: AAC, 44100 Hz, stereo.
void expect_aac_stereo(const std::string &out)
{
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "a:0", "codec_name"), "aac");
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "a:0", "sample_rate"), "44100");
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "a:0", "channels"), "2");
}

// What the mixer makes of the media's PCM and a tone source pulled in the
// blocks [first, last] (a single source and a tone that do not clip add
// up exactly).
// The media plus a tone in samples [from, to) per channel.
std::vector<int16_t> media_plus_tone(std::vector<int16_t> media, size_t from, size_t to,
                                     double hz, double amplitude)
{
    media.resize(std::max(media.size(), to * 2), 0);
    int64_t phase = 0;
    for (size_t i = from; i < to; i++, phase++) {
        double v = amplitude * std::sin(2 * M_PI * hz * double(phase) / 44100.0);
        auto s = static_cast<int16_t>(std::lround(v));
        media[2 * i] = static_cast<int16_t>(media[2 * i] + s);
        media[2 * i + 1] = static_cast<int16_t>(media[2 * i + 1] + s);
    }
    return media;
}

// Every video packet of the source, byte for byte and in order; the media's
// audio plus the mix source, AAC encoded, as long as the media's audio.
TEST(CoreSave, OutputHoldsEveryVideoPacketAndTheMixedAudio)
{
    std::string src = fixture("av.mp4");
    std::vector<int16_t> media = kavo_test::as_samples(kavo_test::stage_pcm(src));
    std::string out = kavo_test::scratch_path("saved_av.mp4");
    kavo_test::ToneSource tone(1000.0, 8000.0);
    {
        CoreHost host(src);
        host.core()->mix_call = kavo_test::ToneSource::call;
        ASSERT_EQ(kavo_core_add_mix_audio_source(host.core(), "tone", 1.0, 0.5), 0);
        save_and_wait(host, out);
        EXPECT_EQ(host.core_calls(), "nativeMsg(save finished);nativeClose()");
        EXPECT_EQ(host.core()->status.load(), KAVO_CORE_SAVED);
        double progress = 0.0;
        ASSERT_EQ(kavo_core_get_save_progress(host.core(), &progress), 0);
        EXPECT_NEAR(progress, 2.0, 0.05);
        host.close();
        EXPECT_EQ(host.core_calls(), "nativeMsg(save finished);nativeClose();nativeClose()");
    }
    EXPECT_GT(kavo_test::probe_duration(out), 1.9);
    std::vector<std::string> want = packet_hashes(src);
    ASSERT_EQ(want.size(), 50u);
    EXPECT_EQ(packet_hashes(out), want);
    expect_aac_stereo(out);

    std::vector<int16_t> expected = media_plus_tone(media, 44100, 66150, 1000.0, 8000.0);
    std::vector<int16_t> got = kavo_test::decoded_audio(out);
    int64_t media_samples = int64_t(media.size() / 2);
    EXPECT_NEAR(double(kavo_test::probe_audio_samples(out)), double(media_samples), 1024.0);
    int lag = 0;
    EXPECT_GT(kavo_test::best_correlation(expected, got, 1100, &lag), 0.97);
    EXPECT_LE(std::abs(lag), 2);
    // The tone is there, in its window only.
    auto slice = [](const std::vector<int16_t> &v, size_t from, size_t to) {
        return std::vector<int16_t>(v.begin() + from * 2048, v.begin() + to * 2048);
    };
    std::vector<int16_t> before = slice(got, 10, 20);
    EXPECT_GT(kavo_test::best_correlation(slice(got, 50, 60), slice(expected, 50, 60), 0), 0.97);
    EXPECT_NEAR(kavo_test::tone_frequency(before, 2, 0, 44100), 440.0, 5.0);
}

// Media whose audio ends before its video, and media without audio: the
// whole video, and audio (the media's, then silence) to the video's end.
TEST(CoreSave, MediaWithShortOrNoAudioIsWrittenToTheEndOfItsVideo)
{
    std::string short_audio = kavo_test::av_media("short_audio.mp4", 2, 1);
    ASSERT_FALSE(short_audio.empty());
    struct Case {
        std::string src;
        double video_seconds;
    } cases[] = {{short_audio, 2.0}, {fixture("video_only.mp4"), 1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        std::string out = kavo_test::scratch_path("saved_short.mp4");
        {
            CoreHost host(c.src);
            save_and_wait(host, out);
        }
        EXPECT_EQ(packet_hashes(out), packet_hashes(c.src));
        expect_aac_stereo(out);
        EXPECT_NEAR(double(kavo_test::probe_audio_samples(out)), c.video_seconds * 44100, 2048.0);
        std::vector<int16_t> got = kavo_test::decoded_audio(out);
        // Silence after the media's own audio.
        double tail = 0;
        for (size_t i = size_t(1.2 * 88200); i < got.size() && c.video_seconds > 1.5; i++)
            tail += std::abs(got[i]);
        EXPECT_LT(tail, 1000.0);
    }
}

// Without video the output is audio only and ends with the media's audio.
TEST(CoreSave, AudioOnlyMediaGivesAnAudioOnlyOutput)
{
    std::string src = fixture("aac48k.m4a");
    int64_t media_samples = int64_t(kavo_test::stage_pcm(src).size() / 4);
    std::string out = kavo_test::scratch_path("saved_audio.m4a");
    {
        CoreHost host(src);
        save_and_wait(host, out);
    }
    EXPECT_EQ(kavo_test::probe_stream_entry(out, "v:0", "codec_name"), "");
    expect_aac_stereo(out);
    EXPECT_NEAR(double(kavo_test::probe_audio_samples(out)), double(media_samples), 1024.0);
    std::vector<int16_t> got = kavo_test::decoded_audio(out);
    EXPECT_NEAR(kavo_test::tone_frequency(got, 2, 0, 44100, 4096), 660.0, 5.0);
}

// Audio far ahead of or behind its video in the file: the save neither
// stalls nor loses anything.
TEST(CoreSave, SkewedInterleaveIsWrittenWhole)
{
    for (double lead : {2.5, -2.5}) {
        std::string src = kavo_test::skewed_media(lead);
        ASSERT_FALSE(src.empty());
        SCOPED_TRACE(src);
        int64_t media_samples = int64_t(kavo_test::stage_pcm(src).size() / 4);
        std::string out = kavo_test::scratch_path("saved_skewed.mp4");
        {
            CoreHost host(src);
            save_and_wait(host, out);
        }
        std::vector<std::string> want = packet_hashes(src);
        ASSERT_EQ(want.size(), 300u);
        EXPECT_EQ(packet_hashes(out), want);
        EXPECT_NEAR(double(kavo_test::probe_audio_samples(out)), double(media_samples), 1024.0);
    }
}

// The player's own channel count and rate: the output is still AAC
// 44100 Hz stereo of the media's audio, at its speed.
TEST(CoreSave, OtherAudioParametersStillGiveTheMediasAudio)
{
    std::string src = fixture("av.mp4");
    std::string out = kavo_test::scratch_path("saved_mono.mp4");
    {
        CoreHost host(src);
        kavo_core_set_audio_decoder_par(host.core(), 1, 48000, 1);
        save_and_wait(host, out);
    }
    expect_aac_stereo(out);
    EXPECT_NEAR(double(kavo_test::probe_audio_samples(out)), 2.0 * 44100, 2048.0);
    std::vector<int16_t> got = kavo_test::decoded_audio(out);
    EXPECT_NEAR(kavo_test::tone_frequency(got, 2, 0, 44100, 4096), 440.0, 4.0);
}

// A set-up that fails starts no worker and is told like any failed save:
// "save failed" with the code and the reason, then nativeClose; the status
// says it failed. A retry is told again.
TEST(CoreSave, SetUpFailuresStartNoWorkerAndAreTold)
{
    kavo_test::LogCapture log;
    velto_set_log_level(2);
    {
        CoreHost host("http://127.0.0.1:1/none.mp4");
        host.attach_store();
        int r = kavo_core_save_file(host.core(), kavo_test::scratch_path("n.mp4").c_str());
        EXPECT_LT(r, 0);
        EXPECT_EQ(log.count("decoder open error "), 1);
        EXPECT_EQ(host.core()->thread, nullptr);
        ASSERT_EQ(host.messages().size(), 1u) << host.core_calls();
        EXPECT_EQ(host.messages()[0].rfind("save failed: " + std::to_string(r) + " ", 0), 0u)
            << host.messages()[0];
        EXPECT_EQ(host.count_core_calls(kClose), 1);
        EXPECT_EQ(host.core()->status.load(), KAVO_CORE_FAILED);
        host.close();
        EXPECT_EQ(host.count_core_calls(kClose), 2);
        EXPECT_EQ(host.messages().size(), 1u);
    }
    {
        CoreHost host(fixture("av.mp4"));
        host.attach_store();
        EXPECT_LT(kavo_core_save_file(host.core(), "/nonexistent-dir/out.mp4"), 0);
        EXPECT_EQ(log.count("mix encoder open error"), 1);
        EXPECT_EQ(host.core()->thread, nullptr);
        EXPECT_EQ(kavo_core_save_file(host.core(), "/nonexistent-dir/out.mp4") < 0, true);
        EXPECT_EQ(host.messages().size(), 2u) << host.core_calls();
        EXPECT_EQ(host.count_core_calls(kClose), 2);
    }
    velto_set_log_level(0);
}

// Close during a save: "save cancelled" then nativeClose, once each (from
// the close); the output is finished and plays up to where it stopped.
TEST(CoreSave, CloseDuringASaveIsToldCancelledAndFinishesTheOutput)
{
    const std::string cancelled = "nativeMsg(save cancelled);nativeClose()";
    std::string out = kavo_test::scratch_path("saved_cut.mp4");
    {
        // At once: the worker stops before it has written anything.
        CoreHost host(fixture("av.mp4"));
        host.attach_store();
        ASSERT_EQ(kavo_core_save_file(host.core(), out.c_str()), 0);
        host.close();
        EXPECT_EQ(host.core_calls(), cancelled);
    }
    CoreHost host(fixture("av.mp4"));
    host.attach_store();
    ASSERT_EQ(kavo_core_save_file(host.core(), out.c_str()), 0);
    ASSERT_TRUE(wait_until(
        [&] { return std::atomic_ref<double>(host.core()->video_end).load() > 0.5; }));
    host.close();
    EXPECT_EQ(host.core_calls(), cancelled);
    EXPECT_GT(kavo_test::probe_duration(out), 0.3);
}

// A source that stops sending: close still returns within a second.
TEST(CoreSave, CloseDuringASaveOnAStalledSourceReturnsPromptly)
{
    kavo_test::StalledStream stream;
    ASSERT_TRUE(stream.ok());
    CoreHost host(stream.url());
    host.attach_store();
    ASSERT_EQ(kavo_core_save_file(host.core(), kavo_test::scratch_path("stalled.mp4").c_str()), 0);
    // Let the save take everything that came and start waiting.
    EXPECT_FALSE(wait_until([&] { return worker_done(host.core()); }, 1500));
    int ms = kavo_test::close_ms(host, stream);
    EXPECT_GE(ms, 0) << "close waited for the source";
    EXPECT_LT(ms, 1000);
}

// A source that pauses for seconds and then sends the rest: the save waits
// and writes all of it.
TEST(CoreSave, NetworkHiccupLosesNothing)
{
    std::string src = kavo_test::av_media("stream.ts", 6, 6);
    std::string body = kavo_test::read_file(src);
    kavo_test::StallingServer server(body, "video/mp2t", body.size() / 3, 2500);
    ASSERT_TRUE(server.listening());
    std::string out = kavo_test::scratch_path("hiccup.ts");
    {
        CoreHost host(server.url("s.ts"));
        save_and_wait(host, out);
        EXPECT_TRUE(server.resumed());
    }
    EXPECT_EQ(packet_hashes(out), packet_hashes(src));
    std::vector<int16_t> media = kavo_test::as_samples(kavo_test::stage_pcm(src));
    // A transport stream keeps the encoder's priming frame: one frame more.
    EXPECT_NEAR(double(kavo_test::probe_audio_samples(out)), double(media.size() / 2) + 1024,
                1024.0);
    EXPECT_GT(kavo_test::best_correlation(media, kavo_test::decoded_audio(out), 1100), 0.97);
}

} // namespace
