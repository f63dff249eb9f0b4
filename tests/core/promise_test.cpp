// What a playback hands the host and what the save of the same job writes
// sound the same, within what AAC loses: the media's own audio, file and
// callback sources on the timeline, gains, fades and crossfades, key
// changes, loudness normalisation, ducking and both limiters, compared after
// FFmpeg's decode of the save at lag 0, over the whole clip and per 100 ms
// window; and a save that differs from its playback (a 6 dB dip, a missing
// source, ducking or key change, another loudness target) is told apart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/kavo_c.h"
#include "support/promise.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::Likeness;
using kavo_test::PromiseJob;

constexpr int kRate = 44100;

// ---- The comparison itself, on signals made here -------------------------

// 3 s of a stereo chirp with a burst in its middle.
std::vector<int16_t> chirp_signal()
{
    std::vector<int16_t> s(size_t(3 * kRate) * 2);
    for (size_t f = 0; f < s.size() / 2; f++) {
        double t = double(f) / kRate;
        double a = t > 1.2 && t < 1.8 ? 12000 : 5000;
        s[2 * f] = int16_t(std::lround(a * std::sin(2 * M_PI * (200 * t + 120 * t * t))));
        s[2 * f + 1] = int16_t(std::lround(a * std::sin(2 * M_PI * (260 * t + 90 * t * t))));
    }
    return s;
}

// Scales frames [from, to) by `gain`.
std::vector<int16_t> scaled(std::vector<int16_t> s, double gain, double from_s = 0, double to_s = 1e9)
{
    for (size_t f = 0; f < s.size() / 2; f++) {
        double t = double(f) / kRate;
        if (t >= from_s && t < to_s)
            for (int c = 0; c < 2; c++)
                s[2 * f + c] = int16_t(std::lround(s[2 * f + c] * gain));
    }
    return s;
}

std::vector<int16_t> delayed(const std::vector<int16_t> &s, int frames)
{
    std::vector<int16_t> out(size_t(frames) * 2, 0);
    out.insert(out.end(), s.begin(), s.end() - std::min<size_t>(s.size(), size_t(frames) * 2));
    return out;
}

std::vector<int16_t> with_noise(std::vector<int16_t> s, double amplitude)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, amplitude);
    for (int16_t &v : s)
        v = int16_t(std::clamp(std::lround(v + noise(rng)), -32768L, 32767L));
    return s;
}

TEST(PromiseComparison, TellsWhatDiffersAndWhere)
{
    const std::vector<int16_t> a = chirp_signal();
    struct Case {
        const char *what;
        std::vector<int16_t> b;
        const char *problem; // a part of the problem told, "" for none
    } cases[] = {
        {"the same", a, ""},
        {"a little noise, 50 dB down", with_noise(a, 20), ""},
        {"one frame late", delayed(a, 1), ""},
        {"three frames late", delayed(a, 3), "lies 3 frames"},
        {"300 frames late", delayed(a, 300), "lies 300 frames"},
        {"6 dB down throughout", scaled(a, 0.5), "level differs by -6.0"},
        {"6 dB down for 0.5 s", scaled(a, 0.5, 2.0, 2.5), "level differs by -6.0"},
        {"muted for 0.3 s", scaled(a, 0.0, 0.5, 0.8), "in the window at 0.50 s"},
        {"inverted", scaled(a, -1.0), "lies"},
        {"noise 11 dB down", with_noise(a, 1000), "correlation"},
        {"cut short by 0.1 s", std::vector<int16_t>(a.begin(), a.end() - 2 * kRate / 10), "frames"},
    };
    for (const Case &c : cases) {
        Likeness l = kavo_test::compare_signals(a, c.b);
        std::string problem = kavo_test::judge_likeness(l);
        if (*c.problem == 0)
            EXPECT_EQ(problem, "") << c.what << ": " << kavo_test::describe(l);
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos)
                << c.what << ": told \"" << problem << "\"; " << kavo_test::describe(l);
    }
}

TEST(PromiseComparison, FindsTheLagEitherWay)
{
    const std::vector<int16_t> a = chirp_signal();
    for (int lag : {0, 1, 17, 2048}) {
        EXPECT_EQ(kavo_test::compare_signals(a, delayed(a, lag)).lag, lag);
        EXPECT_EQ(kavo_test::compare_signals(delayed(a, lag), a).lag, -lag);
    }
    // Silence in the windows of both is no difference; sound in one is.
    std::vector<int16_t> quiet(a.size(), 0);
    Likeness l = kavo_test::compare_signals(a, quiet);
    EXPECT_NE(kavo_test::judge_likeness(l), "");
    EXPECT_EQ(kavo_test::judge_likeness(kavo_test::compare_signals(quiet, quiet)).find("correlation"),
              std::string::npos);
}

// ---- Playback against save through the engine ----------------------------

std::string voice()
{
    return kavo_test::fixture("voice_av.mp4");
}

std::string bed()
{
    return kavo_test::fixture("bed.m4a");
}

// The media's own audio, by the name the engine gives it.
std::string media_name(kavo_handle *h)
{
    char name[4096] = {0};
    kavo_get_source_name(h, name, sizeof name);
    return name;
}

void add_file(kavo_handle *h, const char *name, double start, double length, double in_point = 0)
{
    kavo_mix_options o{};
    o.in_point = in_point;
    char why[256] = {0};
    ASSERT_EQ(kavo_add_mix_file(h, name, bed().c_str(), start, length, &o, why, sizeof why), 0) << why;
}

// A callback source: a falling chirp from its own sample counter.
int32_t read_falling(void *, const char *, int64_t position, uint8_t *buffer, int32_t len)
{
    auto *out = reinterpret_cast<int16_t *>(buffer);
    for (int32_t f = 0; f < len / 4; f++) {
        double t = double(position + f) / kRate;
        out[2 * f] = out[2 * f + 1] = int16_t(std::lround(6000 * std::sin(2 * M_PI * (900 * t - 50 * t * t))));
    }
    return len;
}

using Setup = std::function<void(kavo_handle *)>;

// One mix played and saved alike; `name` names the test.
struct Kept {
    const char *name;
    const char *what;
    Setup setup;
};

std::vector<Kept> kept_mixes()
{
    return {
        {"MediaAlone", "the media alone", nullptr},
        {"MediaGain", "the media at gain 0.6",
         [](kavo_handle *h) { kavo_set_source_gain(h, media_name(h).c_str(), 0.6); }},
        {"FileSourceWithFades", "a file source on the timeline with an in-point, gain and linear fades",
         [](kavo_handle *h) {
             add_file(h, "bed", 0.8, 4.0, 1.5);
             kavo_set_source_gain(h, "bed", 0.8);
             kavo_set_source_fade(h, "bed", 0.7, 1.2);
         }},
        {"EqualPowerCrossfade", "an equal-power crossfade of two file sources over the media",
         [](kavo_handle *h) {
             add_file(h, "first", 0.0, 3.5);
             add_file(h, "second", 2.5, 3.5, 2.0);
             kavo_set_source_fade(h, "first", 0.0, 1.0);
             kavo_set_source_fade(h, "second", 1.0, 0.5);
             kavo_set_source_fade_curve(h, "first", KAVO_FADE_EQUAL_POWER);
             kavo_set_source_fade_curve(h, "second", KAVO_FADE_EQUAL_POWER);
             kavo_set_source_gain(h, media_name(h).c_str(), 0.5);
         }},
        {"KeyChange", "the media 2 semitones up, a file source 3.5 down and faded, on the timeline",
         [](kavo_handle *h) {
             ASSERT_EQ(kavo_set_source_key(h, media_name(h).c_str(), 2.0), 0);
             add_file(h, "bed", 0.5, 4.5, 1.0);
             ASSERT_EQ(kavo_set_source_key(h, "bed", -3.5), 0);
             kavo_set_source_fade(h, "bed", 0.5, 0.5);
         }},
        {"Loudness", "the mix normalised to -16 LUFS, a file source to -30 LUFS in it",
         [](kavo_handle *h) {
             add_file(h, "bed", 1.0, 4.0);
             ASSERT_EQ(kavo_set_source_loudness(h, "bed", -30.0), 0);
             ASSERT_EQ(kavo_set_mix_loudness(h, -16.0), 0);
         }},
        {"TruePeakLimiter", "a loud mix under the true-peak limiter at -1 dBTP",
         [](kavo_handle *h) {
             add_file(h, "bed", 0.0, -1.0);
             kavo_set_source_gain(h, "bed", 2.5);
             ASSERT_EQ(kavo_set_limiter(h, KAVO_LIMITER_TRUE_PEAK, -1.0), 0);
         }},
        {"Ducking", "the media's voice ducking a file source by 12 dB, a 10 ms look-ahead",
         [](kavo_handle *h) {
             add_file(h, "bed", 0.0, -1.0);
             ASSERT_EQ(kavo_set_duck_role(h, media_name(h).c_str(), KAVO_DUCK_KEY), 0);
             ASSERT_EQ(kavo_set_duck_role(h, "bed", KAVO_DUCK_DUCKED), 0);
             kavo_duck_options o{-30.0, -12.0, 10.0, 300.0, 10.0};
             ASSERT_EQ(kavo_set_ducking(h, &o), 0);
         }},
        {"RunningLimiter", "a callback source with fades beside a file source, loud enough to limit",
         [](kavo_handle *h) {
             ASSERT_EQ(kavo_add_mix_callback(h, "falling", 1.0, 3.0, read_falling, nullptr, nullptr), 0);
             kavo_set_source_fade(h, "falling", 0.3, 0.3);
             add_file(h, "bed", 0.0, -1.0);
             kavo_set_source_gain(h, "bed", 2.5);
         }},
    };
}

void PrintTo(const Kept &k, std::ostream *os)
{
    *os << k.what;
}

class PromiseKept : public ::testing::TestWithParam<Kept> {};

TEST_P(PromiseKept, SaveSoundsAsThePlaybackDid)
{
    const Kept &c = GetParam();
    kavo_test::PromiseRun run = kavo_test::play_and_save({voice(), c.setup}, kavo_test::scratch_path("promise.mp4"));
    EXPECT_EQ(run.problem, "") << c.what << ": " << kavo_test::describe(run.likeness);
    EXPECT_EQ(run.likeness.lag, 0) << c.what;
    std::cout << "[ figures  ] " << c.what << ": " << kavo_test::describe(run.likeness)
              << "\n[ AAC alone] " << kavo_test::describe(run.reference) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Mixes, PromiseKept, ::testing::ValuesIn(kept_mixes()),
                         [](const ::testing::TestParamInfo<Kept> &i) { return std::string(i.param.name); });

// A save that misses what its playback had: the comparison must fail, or
// it could not catch a feature working in one run and not in the other.
struct Unlike {
    const char *name;
    const char *what;
    Setup play, save;
    const char *problem; // a part of what is told
};

void bed_whole(kavo_handle *h)
{
    add_file(h, "bed", 0.0, -1.0);
}

// The same bed, 6 dB down for a while: ducking that one run lacks.
Setup dipped(double from, double to)
{
    return [from, to](kavo_handle *h) {
        add_file(h, "bed", 0.0, from);
        add_file(h, "dip", from, to - from, from);
        add_file(h, "rest", to, -1.0, to);
        kavo_set_source_gain(h, "dip", 0.5);
    };
}

// A quiet bed: a dip under a burst of the voice (1.67 s to 2.5 s) moves
// the mix's level by a tenth of a dB, less than AAC's own wobble, but what
// the save lacks is far above AAC's noise.
Setup quiet(Setup setup)
{
    return [setup](kavo_handle *h) {
        setup(h);
        for (const char *name : {"bed", "dip", "rest"})
            kavo_set_source_gain(h, name, std::string(name) == "dip" ? 0.15 : 0.3);
    };
}

std::vector<Unlike> unlike_runs()
{
    return {
        {"DipInTheSave", "the bed 6 dB down for 1.5 s in the save", bed_whole, dipped(2.0, 3.5), "level differs"},
        {"QuietDipUnderTheVoice", "a quiet bed 6 dB down under the voice in the save", quiet(bed_whole),
         quiet(dipped(1.8, 2.4)), "differs by"},
        {"DipInThePlayback", "the bed 6 dB down for 1.5 s in the playback", dipped(2.0, 3.5), bed_whole,
         "level differs"},
        {"QuieterSave", "the whole mix 6 dB down in the save", nullptr,
         [](kavo_handle *h) { kavo_set_source_gain(h, media_name(h).c_str(), 0.5); }, "level differs"},
        {"MissingSource", "the bed missing from the save", bed_whole, nullptr, "differs"},
        {"LoudnessTarget", "the mix normalised to -20 LUFS in the playback, -19 in the save",
         [](kavo_handle *h) { kavo_set_mix_loudness(h, -20.0); },
         [](kavo_handle *h) { kavo_set_mix_loudness(h, -19.0); }, "AAC alone by"},
        {"MissingDucking", "the bed ducked 6 dB under the voice in the playback only",
         [](kavo_handle *h) {
             bed_whole(h);
             kavo_set_duck_role(h, media_name(h).c_str(), KAVO_DUCK_KEY);
             kavo_set_duck_role(h, "bed", KAVO_DUCK_DUCKED);
             kavo_duck_options o{-30.0, -6.0, 10.0, 300.0, 0.0};
             kavo_set_ducking(h, &o);
         },
         bed_whole, "differs"},
        {"MissingKeyChange", "the key change missing from the save, a quarter tone",
         [](kavo_handle *h) { kavo_set_source_key(h, media_name(h).c_str(), 0.5); }, nullptr,
         ""}, // matches at no lag: any of the checks may tell it
        {"LateSave", "the media's audio 30 ms late in the save", nullptr,
         [](kavo_handle *h) {
             kavo_set_source_gain(h, media_name(h).c_str(), 0.0);
             kavo_mix_options o{};
             char why[256];
             ASSERT_EQ(kavo_add_mix_file(h, "late", voice().c_str(), 0.03, -1.0, &o, why, sizeof why), 0);
         },
         "lies"},
    };
}

void PrintTo(const Unlike &u, std::ostream *os)
{
    *os << u.what;
}

class PromiseUnlike : public ::testing::TestWithParam<Unlike> {};

TEST_P(PromiseUnlike, IsTold)
{
    const Unlike &c = GetParam();
    kavo_test::PromiseRun run = kavo_test::play_and_save({voice(), c.play}, {voice(), c.save},
                                                         kavo_test::scratch_path("unlike.mp4"));
    EXPECT_NE(run.problem, "") << c.what;
    EXPECT_NE(run.problem.find(c.problem), std::string::npos)
        << c.what << ": told \"" << run.problem << "\"; " << kavo_test::describe(run.likeness);
    std::cout << "[ told     ] " << c.what << ": " << run.problem << "\n";
    EXPECT_GT(run.likeness.frames_b, 5 * kRate) << c.what << ": the save was compared";
}

INSTANTIATE_TEST_SUITE_P(Runs, PromiseUnlike, ::testing::ValuesIn(unlike_runs()),
                         [](const ::testing::TestParamInfo<Unlike> &i) { return std::string(i.param.name); });

} // namespace
