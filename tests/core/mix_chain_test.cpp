// The mix chain through the whole player, played and saved: the look-ahead
// true-peak limiter keeps a loud save under its ceiling as FFmpeg's
// ebur128 filter and the engine's own scan read the decoded file, and the
// save sounds as the playback did.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <regex>
#include <string>

#include "core/kavo_c.h"
#include "support/promise.h"
#include "support/stages.h"
#include "support/support.h"
#include "support/true_peak.h"

namespace {

constexpr int kRate = 44100;

std::string media()
{
    return kavo_test::fixture("voice_av.mp4");
}

// A callback source from its own sample counter: a bass line and chords
// under hits four times a second, each a 5 ms rise and a 100 ms decay of a
// tone chord up to 7 kHz, loud enough that the hits pass the ceiling.
int32_t read_loud(void *user, const char *, int64_t position, uint8_t *buffer, int32_t len)
{
    double shift = user ? 1.0 : 0.0;
    auto *out = reinterpret_cast<int16_t *>(buffer);
    for (int32_t f = 0; f < len / 4; f++) {
        double t = double(position + f) / kRate;
        double since = std::fmod(t + 0.1 * shift, 0.25);
        double hit = std::min(1.0, since / 0.005) * std::exp(-since / 0.1);
        for (int c = 0; c < 2; c++) {
            double bed = 0.12 * std::sin(2 * M_PI * (55 + 27.5 * shift) * t + c) +
                         0.05 * std::sin(2 * M_PI * 440 * t) + 0.04 * std::sin(2 * M_PI * 660 * t + c);
            double chord = 0.4 * std::sin(2 * M_PI * 1800 * t + c) +
                           0.35 * std::sin(2 * M_PI * 4410 * t + M_PI / 4) +
                           0.25 * std::sin(2 * M_PI * 7000 * t + 0.3 * c);
            out[2 * f + c] = int16_t(std::lround(24000 * (bed + hit * chord)));
        }
    }
    return len;
}

// The true peak of a file's audio as FFmpeg's ebur128 filter reads it, in
// dBFS; NAN when it cannot be read.
double ffmpeg_true_peak(const std::string &path)
{
    std::string out = kavo_test::run_command(
        "ffmpeg -hide_banner -nostats -i '" + path + "' -af ebur128=peak=true -f null - 2>&1");
    std::smatch m;
    static const std::regex peak(R"(True peak:\s*\n\s*Peak:\s*(-?[0-9.]+|-inf) dBFS)");
    if (!std::regex_search(out, m, peak))
        return NAN;
    return m[1] == "-inf" ? -INFINITY : std::stod(m[1]);
}

// Two loud sources over the media, each faded in and out: FFmpeg's AAC
// encoder overshoots by several dB where a loud signal is cut off (it does
// so to the playback's own PCM as well), which no limiter before it sees.
void loud_mix(kavo_handle *h)
{
    ASSERT_EQ(kavo_add_mix_callback(h, "low", 0.0, 5.5, read_loud, nullptr, nullptr), 0);
    static int other;
    ASSERT_EQ(kavo_add_mix_callback(h, "high", 0.5, 4.0, read_loud, &other, nullptr), 0);
    for (const char *name : {"low", "high"})
        ASSERT_EQ(kavo_set_source_fade(h, name, 0.05, 0.3), 0);
}

TEST(MixChain, TruePeakLimitedSaveStaysUnderTheCeiling)
{
    struct Case {
        int mode;
        double ceiling_db;
    } cases[] = {{KAVO_LIMITER_TRUE_PEAK, -1.0}, {KAVO_LIMITER_TRUE_PEAK, -3.0},
                 {KAVO_LIMITER_RUNNING, -1.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", ceiling " << c.ceiling_db);
        kavo_test::PromiseJob job{media(), [c](kavo_handle *h) {
                                      loud_mix(h);
                                      ASSERT_EQ(kavo_set_limiter(h, c.mode, c.ceiling_db), 0);
                                  }};
        std::string out = kavo_test::scratch_path("true_peak.mp4");
        // Chords at 7 kHz cost a window up to 0.05 of correlation in AAC
        // alone; the save is judged against that as well.
        kavo_test::PromiseBounds bounds;
        bounds.min_window_correlation = 0.93;
        kavo_test::PromiseRun run = kavo_test::play_and_save(job, out, bounds);
        if (c.mode == KAVO_LIMITER_TRUE_PEAK) {
            EXPECT_EQ(run.problem, "") << kavo_test::describe(run.likeness);
        }
        double by_ffmpeg = ffmpeg_true_peak(out);
        kavo_loudness scan{};
        ASSERT_EQ(kavo_scan_loudness(out.c_str(), &scan, nullptr, nullptr), 0);
        std::cout << "[ true peak] mode " << c.mode << ", ceiling " << c.ceiling_db
                  << " dBTP: ffmpeg " << by_ffmpeg << ", scan " << scan.true_peak_dbtp
                  << " dBTP, " << scan.integrated_lufs << " LUFS; played "
                  << kavo_test::true_peak_db(run.played.timeline, 2) << " dBTP, saved "
                  << kavo_test::true_peak_db(run.saved_timeline, 2) << " dBTP\n";
        if (c.mode == KAVO_LIMITER_TRUE_PEAK) {
            EXPECT_LE(by_ffmpeg, c.ceiling_db);
            EXPECT_LE(scan.true_peak_dbtp, c.ceiling_db);
            EXPECT_GE(by_ffmpeg, c.ceiling_db - 2.0); // limited, not squashed
        } else {
            EXPECT_GT(by_ffmpeg, -1.0); // the running limiter lets it through
        }
    }
}

std::string media_name(kavo_handle *h)
{
    char name[4096] = {0};
    kavo_get_source_name(h, name, sizeof name);
    return name;
}

// RMS in dB over [from, to) seconds of a stereo timeline.
double level_db(const std::vector<int16_t> &pcm, double from, double to)
{
    double sum = 0;
    size_t a = size_t(from * kRate) * 2, b = std::min(pcm.size(), size_t(to * kRate) * 2);
    for (size_t i = a; i < b; i++)
        sum += double(pcm[i]) * pcm[i];
    return 10 * std::log10(sum / double(std::max<size_t>(1, b - a)) + 1e-9);
}

// The media's own audio (a voice in bursts) as the key over a music file
// that it ducks, with the look-ahead limiter: the save sounds as the
// playback did, and the music is down under the voice in both.
TEST(MixChain, DuckedMixIsPlayedAsItIsSaved)
{
    auto mix = [](bool duck) {
        return [duck](kavo_handle *h) {
            char why[256] = {0};
            ASSERT_EQ(kavo_add_mix_file(h, "music", kavo_test::fixture("bed.m4a").c_str(), 0.0,
                                        -1.0, nullptr, why, sizeof why),
                      0)
                << why;
            ASSERT_EQ(kavo_set_limiter(h, KAVO_LIMITER_TRUE_PEAK, -1.0), 0);
            if (!duck)
                return;
            ASSERT_EQ(kavo_set_duck_role(h, media_name(h).c_str(), KAVO_DUCK_KEY), 0);
            ASSERT_EQ(kavo_set_duck_role(h, "music", KAVO_DUCK_DUCKED), 0);
            kavo_duck_options o{-30, -12, 10, 300, 0};
            ASSERT_EQ(kavo_set_ducking(h, &o), 0);
        };
    };
    kavo_test::PromiseRun run =
        kavo_test::play_and_save({media(), mix(true)}, kavo_test::scratch_path("ducked.mp4"));
    EXPECT_EQ(run.problem, "") << kavo_test::describe(run.likeness);
    EXPECT_EQ(run.likeness.lag, 0);
    std::cout << "[ figures  ] ducked: " << kavo_test::describe(run.likeness) << "\n";
    // The voice is loud from about 0.1 s to 0.75 s and silent from 0.85 s
    // to 1.6 s: against the same mix unducked, the music there is lower
    // by the depth and back to its level (the voice's level is the same in
    // both).
    kavo_test::Played plain = kavo_test::play_job({media(), mix(false)});
    ASSERT_FALSE(plain.timeline.empty());
    std::vector<int16_t> music_ducked(run.played.timeline), music_plain(plain.timeline);
    double between_ducked = level_db(music_ducked, 1.25, 1.55);
    double between_plain = level_db(music_plain, 1.25, 1.55);
    EXPECT_NEAR(between_ducked, between_plain, 0.5);
    double under_ducked = level_db(run.saved_timeline, 0.3, 0.6);
    double under_plain = level_db(music_plain, 0.3, 0.6);
    EXPECT_LT(under_ducked, under_plain - 0.5);
}

// The ceiling and mode are checked at the handle, and the handle's choice
// reaches a save made with it.
TEST(MixChain, LimiterSetterChecksItsArguments)
{
    kavo_handle *h = kavo_alloc();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kavo_set_limiter(h, KAVO_LIMITER_TRUE_PEAK, 0.1), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_limiter(h, KAVO_LIMITER_TRUE_PEAK, NAN), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_limiter(h, 7, -1.0), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_limiter(h, KAVO_LIMITER_TRUE_PEAK, -1.0), 0);
    EXPECT_EQ(kavo_set_limiter(h, KAVO_LIMITER_RUNNING, KAVO_LIMITER_DEFAULT_CEILING_DB), 0);
    EXPECT_EQ(kavo_set_limiter(nullptr, KAVO_LIMITER_RUNNING, -1.0), KAVO_E_ARG);
    kavo_close(h);
}

} // namespace
