// Normalised saves: the media, a file source and the whole mix brought to
// a loudness, measured after the save by the engine's scan and by FFmpeg's
// ebur128 filter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "core/kavo_c.h"
#include "support/loudness_ref.h"
#include <ebur128.h>

#include "support/native_sink.h"
#include "support/save_run.h"
#include "support/server.h"
#include "support/support.h"

namespace {

using kavo_test::fixture;

std::string out_path(const std::string &name)
{
    return std::string(KAVO_BINARY_DIR) + "/loudness_" + std::to_string(getpid()) + "_" + name;
}

// Saves `media` with `setup`, and the loudness of what was written, by the
// engine's scan and by FFmpeg's filter.
struct Saved {
    kavo_loudness scan{};
    kavo_test::EburReport ffmpeg;
};

Saved save(const std::string &media, const std::string &name,
           const std::function<void(kavo_handle *)> &setup)
{
    std::string out = out_path(name);
    kavo_test::SaveRun run = kavo_test::save_media(media, out, 60000, setup);
    Saved s;
    EXPECT_EQ(run.start, 0) << run.text;
    EXPECT_EQ(run.event, KAVO_EVENT_SAVE_FINISHED) << run.text;
    EXPECT_EQ(kavo_scan_loudness(out.c_str(), &s.scan, nullptr, nullptr), 0) << out;
    s.ffmpeg = kavo_test::ffmpeg_ebur128(out);
    EXPECT_TRUE(s.ffmpeg.ok) << out;
    std::remove(out.c_str());
    return s;
}

void expect_at(const Saved &s, double target, const std::string &what)
{
    EXPECT_NEAR(s.scan.integrated_lufs, target, 0.5) << what;
    EXPECT_NEAR(s.ffmpeg.integrated, target, 0.5) << what;
}

// Each case saves the voice-over clip (about -11 LUFS), once as it is and
// once normalised; the plain save shows that the level moved.
TEST(LoudnessNormalisation, SavesMeasureAtTheTarget)
{
    std::string media = fixture("voice_av.mp4");
    std::string bed = fixture("bed.m4a"); // about -14 LUFS
    auto add_bed = [&](kavo_handle *h) {
        char why[256];
        ASSERT_EQ(kavo_add_mix_file(h, "bed", bed.c_str(), 0.0, -1.0, nullptr, why, sizeof(why)),
                  0)
            << why;
    };
    struct Case {
        const char *name;
        double target;
        std::function<void(kavo_handle *)> setup;
    };
    const Case cases[] = {
        {"media", KAVO_LOUDNESS_BROADCAST,
         [&](kavo_handle *h) {
             ASSERT_EQ(kavo_set_source_loudness(h, media.c_str(), KAVO_LOUDNESS_BROADCAST), 0);
         }},
        // The file source alone is heard: the media's own audio is silenced.
        {"file source", -20.0,
         [&](kavo_handle *h) {
             add_bed(h);
             ASSERT_EQ(kavo_set_source_gain(h, media.c_str(), 0.0), 0);
             ASSERT_EQ(kavo_set_source_loudness(h, "bed", -20.0), 0);
         }},
        // Both, each to the same target, the bed at half its gain on top:
        // the mix to -16.
        {"whole mix", KAVO_LOUDNESS_DEFAULT,
         [&](kavo_handle *h) {
             add_bed(h);
             ASSERT_EQ(kavo_set_source_loudness(h, media.c_str(), -20.0), 0);
             ASSERT_EQ(kavo_set_source_loudness(h, "bed", -20.0), 0);
             ASSERT_EQ(kavo_set_source_gain(h, "bed", 0.5), 0);
             ASSERT_EQ(kavo_set_mix_loudness(h, KAVO_LOUDNESS_DEFAULT), 0);
         }},
    };
    for (const Case &c : cases) {
        Saved plain = save(media, std::string("plain_") + c.name + ".mp4", [&](kavo_handle *h) {
            if (std::string(c.name) != "media")
                add_bed(h);
            if (std::string(c.name) == "file source")
                kavo_set_source_gain(h, media.c_str(), 0.0);
        });
        Saved normalised = save(media, std::string("norm_") + c.name + ".mp4", c.setup);
        EXPECT_GT(std::fabs(plain.scan.integrated_lufs - c.target), 2.0) << c.name;
        expect_at(normalised, c.target, c.name);
        // The engine's figure and FFmpeg's agree on the saved file too.
        EXPECT_NEAR(normalised.scan.integrated_lufs, normalised.ffmpeg.integrated, 0.1) << c.name;
    }
}

// A quiet media raised to the default target: the gain goes up as well as
// down, and NAN turns a target off again.
TEST(LoudnessNormalisation, RaisesAQuietSourceAndTurnsOff)
{
    std::string media = fixture("av.mp4"); // a tone at about -22 LUFS
    Saved raised = save(media, "raised.mp4", [&](kavo_handle *h) {
        ASSERT_EQ(kavo_set_source_loudness(h, media.c_str(), KAVO_LOUDNESS_DEFAULT), 0);
    });
    expect_at(raised, KAVO_LOUDNESS_DEFAULT, "raised");
    Saved off = save(media, "off.mp4", [&](kavo_handle *h) {
        ASSERT_EQ(kavo_set_source_loudness(h, media.c_str(), KAVO_LOUDNESS_DEFAULT), 0);
        ASSERT_EQ(kavo_set_source_loudness(h, media.c_str(), NAN), 0);
    });
    kavo_loudness source{};
    ASSERT_EQ(kavo_scan_loudness(media.c_str(), &source, nullptr, nullptr), 0);
    EXPECT_NEAR(off.scan.integrated_lufs, source.integrated_lufs, 0.3);
}

int32_t silence(void *, const char *, int64_t, uint8_t *, int32_t len)
{
    return len;
}

// What cannot be normalised is refused at the call; a file source that
// cannot be measured fails the save with the reason.
TEST(LoudnessNormalisation, RefusalsAndFailures)
{
    std::string media = fixture("voice_av.mp4");
    kavo_handle *h = kavo_alloc();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(kavo_set_url(h, media.c_str()), 0);
    ASSERT_EQ(kavo_add_mix_callback(h, "voice", 0.0, -1.0, silence, nullptr, nullptr), 0);
    EXPECT_EQ(kavo_set_source_loudness(h, "voice", -16.0), KAVO_E_UNSUPPORTED);
    EXPECT_EQ(kavo_set_source_loudness(h, "nobody", -16.0), KAVO_E_UNSUPPORTED);
    for (double bad : {1.0, -71.0, double(INFINITY), -double(INFINITY)})
        EXPECT_EQ(kavo_set_source_loudness(h, media.c_str(), bad), KAVO_E_ARG) << bad;
    EXPECT_EQ(kavo_set_mix_loudness(h, 0.5), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_mix_loudness(h, NAN), 0);
    EXPECT_EQ(kavo_set_source_loudness(h, nullptr, -16.0), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_source_loudness(nullptr, media.c_str(), -16.0), KAVO_E_ARG);
    kavo_close(h);

    // A file source whose file is gone by the time of the save: the scan
    // fails, and so does the save, with the reason.
    std::string gone = out_path("gone.flac");
    ASSERT_EQ(std::system(("cp '" + fixture("loud_pink.flac") + "' '" + gone + "'").c_str()), 0);
    kavo_test::SaveRun run =
        kavo_test::save_media(media, out_path("failed.mp4"), 60000, [&](kavo_handle *hh) {
            char why[256];
            ASSERT_EQ(kavo_add_mix_file(hh, "pink", gone.c_str(), 0.0, -1.0, nullptr, why,
                                        sizeof(why)),
                      0);
            std::remove(gone.c_str());
            ASSERT_EQ(kavo_set_source_loudness(hh, "pink", -16.0), 0);
        });
    EXPECT_LT(run.start, 0);
    EXPECT_EQ(run.event, KAVO_EVENT_SAVE_FAILED);
    EXPECT_NE(run.text.find("cannot measure the loudness of"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("No such file or directory"), std::string::npos) << run.text;
}

// A close while the set-up measures a slow network file stops the scan at
// once: the save is told cancelled and the close returns well before the
// file could have been read.
TEST(LoudnessNormalisation, CloseCancelsTheSetUpsScan)
{
    std::string m4a = out_path("long.m4a");
    int status = 0;
    kavo_test::run_command("ffmpeg -nostdin -v error -y -f lavfi -i "
                           "sine=frequency=300:sample_rate=44100:duration=60 -c:a aac -b:a 128k '" +
                               m4a + "'",
                           &status);
    ASSERT_EQ(status, 0);
    kavo_test::FileServer::Options slow;
    slow.bytes_per_second = 64000; // the whole file in about 15 s
    kavo_test::FileServer server(kavo_test::read_file(m4a), slow, "audio/mp4");
    std::remove(m4a.c_str());
    ASSERT_TRUE(server.listening());

    kavo_handle *h = kavo_alloc();
    kavo_test::EventLog log;
    ASSERT_EQ(kavo_set_event_call(h, kavo_test::EventLog::call, &log), 0);
    ASSERT_EQ(kavo_set_url(h, fixture("voice_av.mp4").c_str()), 0);
    ASSERT_EQ(kavo_set_source_protocols(h, KAVO_SOURCE_PROTOCOLS), 0);
    char why[256];
    std::string url = server.url("/long.m4a");
    ASSERT_EQ(kavo_add_mix_file(h, "long", url.c_str(), 0.0, -1.0, nullptr, why, sizeof(why)), 0)
        << why;
    ASSERT_EQ(kavo_set_source_loudness(h, "long", -16.0), 0);
    int before = server.requests();
    std::atomic<int> saved{1};
    std::thread save([&] { saved = kavo_save_file(h, out_path("cancelled.mp4").c_str()); });
    // The scan has its own connection to the server.
    ASSERT_TRUE(kavo_test::wait_until([&] { return server.requests() > before; }, 20000));
    ASSERT_TRUE(log.has("save started"));
    auto start = std::chrono::steady_clock::now();
    kavo_close(h);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    save.join();
    EXPECT_LT(took, 5.0) << "the close waited for the scan";
    EXPECT_LT(saved.load(), 0);
    EXPECT_TRUE(log.has("save cancelled"));
    EXPECT_FALSE(log.has("save finished"));
}

// Integrated loudness of interleaved 16-bit stereo at 44100 Hz.
double loudness_of(const std::vector<uint8_t> &pcm)
{
    ebur128_state *st = ebur128_init(2, 44100, EBUR128_MODE_I);
    ebur128_add_frames_short(st, reinterpret_cast<const short *>(pcm.data()), pcm.size() / 4);
    double l = 0.0;
    ebur128_loudness_global(st, &l);
    ebur128_destroy(&st);
    return l;
}

// Playback is normalised as a save is: what the audio output takes
// measures at the target, for the media and for the whole mix.
TEST(LoudnessNormalisation, PlaybackMeasuresAtTheTarget)
{
    struct Case {
        const char *media;
        bool mix;
    };
    for (const Case c : {Case{"av.mp4", false}, Case{"voice_av.mp4", true}}) {
        std::string media = fixture(c.media);
        kavo_handle *h = kavo_alloc();
        kavo_test::NativeSink sink;
        kavo_test::EventLog log;
        ASSERT_EQ(sink.install(h), 0);
        ASSERT_EQ(kavo_set_event_call(h, kavo_test::EventLog::call, &log), 0);
        ASSERT_EQ(kavo_set_url(h, media.c_str()), 0);
        if (c.mix) {
            char why[256];
            ASSERT_EQ(kavo_add_mix_file(h, "bed", fixture("bed.m4a").c_str(), 0.0, -1.0, nullptr,
                                        why, sizeof(why)),
                      0);
            ASSERT_EQ(kavo_set_mix_loudness(h, KAVO_LOUDNESS_DEFAULT), 0);
        } else {
            ASSERT_EQ(kavo_set_source_loudness(h, media.c_str(), KAVO_LOUDNESS_DEFAULT), 0);
        }
        ASSERT_EQ(kavo_open(h), 0);
        EXPECT_TRUE(kavo_test::wait_until([&] { return log.has("end of media"); }, 60000));
        std::vector<uint8_t> played = sink.taken_pcm();
        kavo_close(h);
        EXPECT_NEAR(loudness_of(played), KAVO_LOUDNESS_DEFAULT, 0.5) << c.media;
    }
}

// Sparse short bursts over pink noise (about -21 LUFS, the bursts near
// full scale), raised to the default target: the bursts would pass full scale,
// and the normalised save keeps them under
// the -1 dBTP ceiling with its loudness still at the target, by the
// engine's scan and by FFmpeg's filter alike; with the running limiter
// chosen by the host, the ceiling is the host's affair.
TEST(LoudnessNormalisation, RaisedPeaksStayUnderTheCeiling)
{
    std::string media = out_path("bursts.mp4");
    int status = 0;
    kavo_test::run_command(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25:duration=6 "
        "-filter_complex \"anoisesrc=color=pink:seed=5:amplitude=0.3:sample_rate=44100:duration=6[n];"
        "aevalsrc='if(lt(mod(t\\,2)\\,0.001)\\,0.9*sin(2*PI*1000*t)\\,0)':s=44100:d=6[b];"
        "[n][b]amerge=inputs=2,pan=stereo|c0=c0+c1|c1=c0+c1[a]\" -map 0:v -map '[a]' "
        "-c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 192k -shortest '" + media + "'",
        &status);
    ASSERT_EQ(status, 0);
    kavo_loudness source{};
    ASSERT_EQ(kavo_scan_loudness(media.c_str(), &source, nullptr, nullptr), 0);
    ASSERT_GT(source.true_peak_dbtp + KAVO_LOUDNESS_DEFAULT - source.integrated_lufs, 2.0)
        << "the bursts would pass full scale";
    Saved kept = save(media, "kept.mp4", [&](kavo_handle *h) {
        ASSERT_EQ(kavo_set_source_loudness(h, media.c_str(), KAVO_LOUDNESS_DEFAULT), 0);
    });
    expect_at(kept, KAVO_LOUDNESS_DEFAULT, "under the ceiling");
    EXPECT_LE(kept.scan.true_peak_dbtp, KAVO_LIMITER_DEFAULT_CEILING_DB);
    EXPECT_LE(kept.ffmpeg.true_peak, KAVO_LIMITER_DEFAULT_CEILING_DB);
    Saved running = save(media, "running.mp4", [&](kavo_handle *h) {
        ASSERT_EQ(kavo_set_limiter(h, KAVO_LIMITER_RUNNING, KAVO_LIMITER_DEFAULT_CEILING_DB), 0);
        ASSERT_EQ(kavo_set_source_loudness(h, media.c_str(), KAVO_LOUDNESS_DEFAULT), 0);
    });
    EXPECT_GT(running.scan.true_peak_dbtp, KAVO_LIMITER_DEFAULT_CEILING_DB);
    std::remove(media.c_str());
}

// Power of interleaved 16-bit samples from byte `from` to `to`, in dB of
// full scale.
double power_db(const std::vector<uint8_t> &pcm, size_t from, size_t to)
{
    const auto *x = reinterpret_cast<const int16_t *>(pcm.data());
    double sum = 0.0;
    for (size_t i = from / 2; i < to / 2; i++)
        sum += double(x[i]) * x[i];
    return 10.0 * std::log10(sum / double((to - from) / 2) / (32768.0 * 32768.0));
}

// A target set while playing is measured at the call and heard within a
// few blocks: a steady bed at about -14 LUFS falls by about 16 dB.
TEST(LoudnessNormalisation, TargetSetWhilePlayingIsTakenUp)
{
    std::string media = fixture("bed.m4a");
    kavo_loudness source{};
    ASSERT_EQ(kavo_scan_loudness(media.c_str(), &source, nullptr, nullptr), 0);
    kavo_handle *h = kavo_alloc();
    kavo_test::NativeSink sink;
    kavo_test::EventLog log;
    sink.pace_micros = 4000;
    ASSERT_EQ(sink.install(h), 0);
    ASSERT_EQ(kavo_set_event_call(h, kavo_test::EventLog::call, &log), 0);
    ASSERT_EQ(kavo_set_url(h, media.c_str()), 0);
    ASSERT_EQ(kavo_open(h), 0);
    ASSERT_TRUE(kavo_test::wait_until([&] { return sink.taken() >= 40; }, 30000));
    // Paused for the call, so that the blocks after it are there to judge
    // however long the measure takes.
    ASSERT_EQ(kavo_pause(h), 0);
    ASSERT_EQ(kavo_set_source_loudness(h, media.c_str(), -30.0), 0);
    int at = sink.taken();
    ASSERT_EQ(kavo_play(h), 0);
    EXPECT_TRUE(kavo_test::wait_until([&] { return log.has("end of media"); }, 60000));
    std::vector<uint8_t> played = sink.taken_pcm();
    kavo_close(h);
    const size_t block = 4096;
    ASSERT_GT(played.size(), size_t(at + 40) * block);
    double before = power_db(played, 10 * block, 30 * block);
    double after = power_db(played, size_t(at + 10) * block, size_t(at + 30) * block);
    EXPECT_NEAR(after - before, -30.0 - source.integrated_lufs, 1.0);
}

} // namespace
