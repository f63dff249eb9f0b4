// The audio tracks of a source: listed before a run, and the one chosen is
// what is played and saved.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "core/kavo.h"
#include "support/core_host.h"
#include "support/owners.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::HandlePtr;
using kavo_test::wait_until;

// Video and two audio tracks: a loud English tone in AAC stereo at 44100
// Hz, then French silence in MP2 mono at 48000 Hz.
const std::string &two_tracks()
{
    static const std::string path = kavo_test::make_media(
        "tracks.mkv",
        "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 "
        "-f lavfi -i anullsrc=channel_layout=mono:sample_rate=48000 -t 2 "
        "-map 0 -map 1 -map 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
        "-c:a:0 aac -ac:a:0 2 -c:a:1 mp2 -ac:a:1 1 "
        "-metadata:s:a:0 language=eng -metadata:s:a:1 language=fre");
    return path;
}

double rms(const std::vector<int16_t> &s)
{
    double sum = 0.0;
    for (int16_t v : s)
        sum += double(v) * v;
    return s.empty() ? 0.0 : std::sqrt(sum / double(s.size()));
}

TEST(AudioTracks, ListedWithCodecLanguageChannelsAndRate)
{
    ASSERT_FALSE(two_tracks().empty());
    HandlePtr h(kavo_alloc());
    ASSERT_EQ(kavo_set_url(h.get(), two_tracks().c_str()), 0);
    kavo_audio_track t[4] = {};
    ASSERT_EQ(kavo_list_audio_tracks(h.get(), t, 4), 2);
    EXPECT_EQ(t[0].index, 1);
    EXPECT_STREQ(t[0].codec, "aac");
    EXPECT_STREQ(t[0].language, "eng");
    EXPECT_EQ(t[0].channels, 2);
    EXPECT_EQ(t[0].sample_rate, 44100);
    EXPECT_EQ(t[0].chosen, 1);
    EXPECT_EQ(t[1].index, 2);
    EXPECT_STREQ(t[1].codec, "mp2");
    EXPECT_STREQ(t[1].language, "fre");
    EXPECT_EQ(t[1].channels, 1);
    EXPECT_EQ(t[1].sample_rate, 48000);
    EXPECT_EQ(t[1].chosen, 0);
    // A short table still gets the count; the choice moves the mark.
    EXPECT_EQ(kavo_list_audio_tracks(h.get(), t, 1), 2);
    ASSERT_EQ(kavo_select_audio_track(h.get(), 2), 0);
    ASSERT_EQ(kavo_list_audio_tracks(h.get(), t, 4), 2);
    EXPECT_EQ(t[0].chosen, 0);
    EXPECT_EQ(t[1].chosen, 1);
    // A source without audio lists none; one that cannot open tells why.
    ASSERT_EQ(kavo_set_url(h.get(), kavo_test::fixture("video_only.mp4").c_str()), 0);
    ASSERT_EQ(kavo_select_audio_track(h.get(), -1), 0);
    EXPECT_EQ(kavo_list_audio_tracks(h.get(), t, 4), 0);
    ASSERT_EQ(kavo_set_url(h.get(), "/nonexistent-dir/x.mkv"), 0);
    EXPECT_EQ(kavo_list_audio_tracks(h.get(), t, 4), AVERROR(ENOENT));
    EXPECT_EQ(kavo_list_audio_tracks(h.get(), nullptr, 4), KAVO_E_ARG);
    EXPECT_EQ(kavo_select_audio_track(h.get(), -2), KAVO_E_ARG);
}

struct Sink {
    std::mutex lock;
    std::vector<int16_t> pcm;
    static int write(void *user, const uint8_t *data, int size, double)
    {
        auto *self = static_cast<Sink *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        auto *s = reinterpret_cast<const int16_t *>(data);
        self->pcm.insert(self->pcm.end(), s, s + size / 2);
        return 0;
    }
    std::vector<int16_t> taken()
    {
        std::lock_guard<std::mutex> guard(lock);
        return pcm;
    }
};

struct Ended {
    std::atomic<int> finished{0};
    static void call(void *user, int event, const char *)
    {
        auto *self = static_cast<Ended *>(user);
        if (event == KAVO_EVENT_PLAYBACK_ENDED || event == KAVO_EVENT_SAVE_FINISHED)
            self->finished++;
    }
};

// The chosen track is the one heard in playback and written by a save:
// the silent one here, where FFmpeg's choice is the loud one.
TEST(AudioTracks, TheChosenTrackIsPlayedAndSaved)
{
    ASSERT_FALSE(two_tracks().empty());
    for (int track : {-1, 2}) {
        SCOPED_TRACE(track);
        Sink sink;
        Ended ended;
        HandlePtr h(kavo_alloc());
        ASSERT_EQ(kavo_set_url(h.get(), two_tracks().c_str()), 0);
        ASSERT_EQ(kavo_set_audio_sink(h.get(), nullptr, Sink::write, &sink), 0);
        ASSERT_EQ(kavo_set_core_call_func(h.get(), reinterpret_cast<void *>(Ended::call), &ended), 0);
        ASSERT_EQ(kavo_select_audio_track(h.get(), track), 0);
        ASSERT_EQ(kavo_open(h.get()), 0);
        EXPECT_EQ(kavo_select_audio_track(h.get(), 1), KAVO_E_STATE);
        ASSERT_TRUE(wait_until([&] { return ended.finished.load() >= 1; }, 60000));
        double played = rms(sink.taken());
        if (track == 2) {
            EXPECT_LT(played, 50.0);
        } else {
            EXPECT_GT(played, 1000.0);
        }

        Ended saved;
        std::string out = kavo_test::scratch_path("track" + std::to_string(track) + ".mp4");
        HandlePtr s(kavo_alloc());
        ASSERT_EQ(kavo_set_url(s.get(), two_tracks().c_str()), 0);
        ASSERT_EQ(kavo_set_core_call_func(s.get(), reinterpret_cast<void *>(Ended::call), &saved), 0);
        ASSERT_EQ(kavo_select_audio_track(s.get(), track), 0);
        ASSERT_EQ(kavo_save_file(s.get(), out.c_str()), 0);
        ASSERT_TRUE(wait_until([&] { return saved.finished.load() >= 1; }, 60000));
        s.reset();
        std::vector<int16_t> written = kavo_test::decoded_audio(out);
        ASSERT_GT(written.size(), 44100u);
        if (track == 2) {
            EXPECT_LT(rms(written), 50.0);
        } else {
            EXPECT_GT(rms(written), 1000.0);
        }
    }
}

// A track that is not an audio stream of the source fails the open, and
// says so.
TEST(AudioTracks, ATrackTheSourceLacksFailsTheOpen)
{
    ASSERT_FALSE(two_tracks().empty());
    for (int track : {0, 7}) {
        Sink sink;
        HandlePtr h(kavo_alloc());
        ASSERT_EQ(kavo_set_url(h.get(), two_tracks().c_str()), 0);
        ASSERT_EQ(kavo_set_audio_sink(h.get(), nullptr, Sink::write, &sink), 0);
        ASSERT_EQ(kavo_select_audio_track(h.get(), track), 0);
        EXPECT_EQ(kavo_open(h.get()), AVERROR_STREAM_NOT_FOUND) << track;
    }
}

} // namespace
