// The key change through the player: the media's own audio and a file
// source keyed, played to a native sink and saved; the pitch, the timing
// of an onset and the length kept, the save sounding as the playback did,
// and a playback seeked to a position giving the same samples every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/kavo_c.h"
#include "support/core_host.h"
#include "support/events.h"
#include "support/key_signal.h"
#include "support/media.h"
#include "support/native_sink.h"
#include "support/promise.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::PromiseJob;

constexpr int kRate = 44100;
constexpr int kChannels = 2;

std::string media()
{
    return kavo_test::fixture("key_av.mp4"); // a 440 Hz tone from 2.000 s
}

std::string tone_file()
{
    return kavo_test::fixture("key_tone.wav"); // a 440 Hz tone from 1.000 s
}

std::vector<int16_t> seconds_of(const std::vector<int16_t> &pcm, double from, double length)
{
    auto a = size_t(std::llround(from * kRate)) * kChannels;
    auto b = size_t(std::llround((from + length) * kRate)) * kChannels;
    if (b > pcm.size())
        return {};
    return {pcm.begin() + ptrdiff_t(a), pcm.begin() + ptrdiff_t(b)};
}

double cents(const std::vector<int16_t> &pcm, double from, double semitones)
{
    double f = kavo_test::tone_frequency(seconds_of(pcm, from, 1.0), kChannels, 0, kRate);
    return kavo_test::cents_off(f, 440.0 * std::pow(2.0, semitones / 12.0));
}

int64_t onset_near(const std::vector<int16_t> &pcm, double at)
{
    return kavo_test::onset_sample(pcm, kChannels, kRate, std::llround((at - 0.3) * kRate));
}

// The media's own audio keyed: the same pitch, onset and length in the
// playback and the save, which sound alike at lag 0.
TEST(CoreKey, MediaAudioKeyedInPlaybackAndSave)
{
    std::string url = media();
    kavo_test::Played plain = kavo_test::play_job({url, {}});
    ASSERT_TRUE(plain.ended) << plain.failure;
    int64_t source_onset = onset_near(plain.timeline, 2.0);
    ASSERT_NEAR(double(source_onset), 2.0 * kRate, 0.005 * kRate);
    std::vector<int16_t> source = kavo_test::decode_timeline(url);
    ASSERT_FALSE(source.empty());

    for (double semitones : {2.0, -5.0, 0.5}) {
        SCOPED_TRACE(semitones);
        PromiseJob job{url, [&](kavo_handle *h) {
                           ASSERT_EQ(kavo_set_source_key(h, url.c_str(), semitones), 0);
                       }};
        kavo_test::PromiseRun run =
            kavo_test::play_and_save(job, kavo_test::scratch_path("key_media.mp4"));
        ASSERT_EQ(run.problem, "") << kavo_test::describe(run.likeness);
        EXPECT_EQ(run.likeness.lag, 0);
        EXPECT_GE(run.likeness.correlation, 0.99);
        EXPECT_LT(std::fabs(run.likeness.level_db), 0.1);
        for (const auto *pcm : {&run.played.timeline, &run.saved_timeline}) {
            EXPECT_NEAR(cents(*pcm, 2.5, semitones), 0.0, 1.0);
            EXPECT_NEAR(double(onset_near(*pcm, 2.0) - source_onset), 0.0, kRate / 1000.0);
        }
        // The save's audio lasts as the source's, within one AAC frame.
        EXPECT_NEAR(double(run.saved_timeline.size()), double(source.size()), 1024.0 * kChannels);
    }
}

// A file source on the timeline keyed, heard from 0.5 s: its onset at
// 1.5 s of media time, its pitch moved, the save as the playback.
TEST(CoreKey, FileSourceKeyedInPlaybackAndSave)
{
    std::string url = media();
    std::string file = tone_file();
    const double semitones = -5.0;
    PromiseJob job{url, [&](kavo_handle *h) {
                       char why[256] = {};
                       ASSERT_EQ(kavo_set_source_gain(h, url.c_str(), 0.0), 0);
                       ASSERT_EQ(kavo_add_mix_file(h, "tone", file.c_str(), 0.5, -1.0, nullptr,
                                                   why, sizeof why),
                                 0)
                           << why;
                       ASSERT_EQ(kavo_set_source_key(h, "tone", semitones), 0);
                   }};
    kavo_test::PromiseRun run = kavo_test::play_and_save(job, kavo_test::scratch_path("key_file.mp4"));
    ASSERT_EQ(run.problem, "") << kavo_test::describe(run.likeness);
    for (const auto *pcm : {&run.played.timeline, &run.saved_timeline}) {
        EXPECT_NEAR(cents(*pcm, 2.0, semitones), 0.0, 1.0);
        EXPECT_NEAR(double(onset_near(*pcm, 1.5)), 1.5 * kRate, kRate / 1000.0);
    }
}

// What a keyed playback seeked to a position plays: the blocks taken, with
// nothing taken before the seek.
struct SeekedRun {
    std::vector<uint8_t> pcm;
    std::vector<double> pts;
};

SeekedRun play_from(const std::string &url, double at, double semitones)
{
    SeekedRun run;
    kavo_test::NativeSink sink;
    kavo_test::Events events;
    sink.refuse = true;
    kavo_handle *h = kavo_alloc();
    kavo_set_url(h, url.c_str());
    sink.install(h);
    kavo_set_event_call(h, kavo_test::Events::call, &events);
    EXPECT_EQ(kavo_set_source_key(h, url.c_str(), semitones), 0);
    EXPECT_EQ(kavo_open(h), 0);
    EXPECT_EQ(kavo_seek(h, at), 0);
    sink.refuse = false;
    EXPECT_TRUE(events.wait_for(KAVO_EVENT_PLAYBACK_ENDED));
    kavo_close(h);
    run.pcm = sink.taken_pcm();
    run.pts = sink.taken_pts();
    return run;
}

TEST(CoreKey, SeekedPlaybackGivesTheSameSamplesEveryTime)
{
    std::string url = media();
    SeekedRun a = play_from(url, 2.2, 3.0);
    SeekedRun b = play_from(url, 2.2, 3.0);
    ASSERT_FALSE(a.pts.empty());
    EXPECT_NEAR(a.pts.front(), 2.2, 0.03);
    EXPECT_EQ(a.pts, b.pts);
    EXPECT_EQ(a.pcm, b.pcm);
    // The seeked run is keyed from the position on.
    std::vector<int16_t> pcm(a.pcm.size() / 2);
    memcpy(pcm.data(), a.pcm.data(), pcm.size() * 2);
    EXPECT_NEAR(cents(pcm, 0.5, 3.0), 0.0, 1.0);
}

// A key asked while playing is taken up at the next chunk: the tone goes
// on at the new pitch without a click (a crossfade, no step).
TEST(CoreKey, KeyChangedWhilePlayingCrossfades)
{
    std::string url = media();
    kavo_test::NativeSink sink;
    kavo_test::Events events;
    sink.pace_micros = 5000;
    kavo_handle *h = kavo_alloc();
    kavo_set_url(h, url.c_str());
    sink.install(h);
    kavo_set_event_call(h, kavo_test::Events::call, &events);
    ASSERT_EQ(kavo_open(h), 0);
    ASSERT_TRUE(kavo_test::wait_until([&] { return sink.taken_pts_last() >= 2.4; }, 60000));
    ASSERT_EQ(kavo_set_source_key(h, url.c_str(), 3.0), 0);
    ASSERT_TRUE(events.wait_for(KAVO_EVENT_PLAYBACK_ENDED));
    kavo_close(h);
    std::vector<uint8_t> bytes = sink.taken_pcm();
    std::vector<int16_t> pcm(bytes.size() / 2);
    memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    ASSERT_GE(pcm.size(), size_t(3.9 * kRate) * kChannels);
    double before = kavo_test::tone_frequency(seconds_of(pcm, 2.05, 0.3), kChannels, 0, kRate);
    EXPECT_NEAR(kavo_test::cents_off(before, 440.0), 0.0, 1.0);
    EXPECT_NEAR(cents(pcm, 2.9, 3.0), 0.0, 1.0);
    // A 440 Hz tone at half scale moves by at most about 1200 per sample
    // at 3 semitones up; a click would step far more.
    int worst = 0;
    for (size_t i = size_t(2.1 * kRate) * kChannels; i < size_t(3.9 * kRate) * kChannels;
         i += kChannels)
        worst = std::max(worst, std::abs(pcm[i] - pcm[i - kChannels]));
    EXPECT_LT(worst, 2600);
}

// Audio in frames of 128 samples: the stage's full queue holds less than
// the key change reads ahead, and the run still plays and saves, keyed.
TEST(CoreKey, ShortAudioFramesNeitherStallNorSkipTheKeyedRun)
{
    std::string url = kavo_test::make_media(
        "short_frames.mkv", "-f lavfi -i testsrc=size=64x48:rate=25:duration=3 -f lavfi -i "
                            "sine=frequency=440:sample_rate=44100:duration=3:samples_per_frame=128 "
                            "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a pcm_s16le");
    ASSERT_FALSE(url.empty());
    PromiseJob job{url, [&](kavo_handle *h) {
                       ASSERT_EQ(kavo_set_source_key(h, url.c_str(), 2.0), 0);
                   }};
    kavo_test::PromiseRun run = kavo_test::play_and_save(job, kavo_test::scratch_path("short.mp4"));
    ASSERT_EQ(run.problem, "") << kavo_test::describe(run.likeness);
    ASSERT_TRUE(run.played.ended) << run.played.failure;
    for (const auto *pcm : {&run.played.timeline, &run.saved_timeline})
        EXPECT_NEAR(cents(*pcm, 1.0, 2.0), 0.0, 1.0);
}

// Sources added with kavo_add_mix_source have no position: they cannot be
// keyed. Keys out of range are refused.
TEST(CoreKey, RefusesWhatCannotBeKeyed)
{
    kavo_handle *h = kavo_alloc();
    ASSERT_NE(h, nullptr);
    std::string url = media();
    kavo_set_url(h, url.c_str());
    ASSERT_EQ(kavo_add_mix_source(h, "legacy", 0.0, -1.0), 0);
    EXPECT_EQ(kavo_set_source_key(h, "legacy", 2.0), KAVO_E_UNSUPPORTED);
    EXPECT_EQ(kavo_set_source_key(h, "nothing", 2.0), KAVO_E_UNSUPPORTED);
    for (double bad : {double(NAN), 12.5, -13.0, double(INFINITY)})
        EXPECT_EQ(kavo_set_source_key(h, url.c_str(), bad), KAVO_E_ARG) << bad;
    EXPECT_EQ(kavo_set_source_key(h, nullptr, 1.0), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_source_key(nullptr, url.c_str(), 1.0), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_source_key(h, url.c_str(), -12.0), 0);
    kavo_close(h);
}

} // namespace
