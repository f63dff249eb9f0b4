// Damaged media through the whole player: each plays to its end with the
// host taking blocks at once, its position reaching the length of its
// sound, and saves to a file that FFmpeg reads back with the sound's
// length; the frames lost to damage are counted for the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/core.h"
#include "support/broken_media.h"
#include "support/core_host.h"
#include "support/damage.h"
#include "support/jvm.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::CoreHost;
using kavo_test::fixture;

// Seconds of sound that FFmpeg decodes from the first audio stream.
double decoded_seconds(const std::string &path)
{
    double rate = atof(kavo_test::probe_stream_entry(path, "a:0", "sample_rate").c_str());
    return rate > 0 ? double(kavo_test::probe_audio_samples(path)) / rate : -1.0;
}

struct Case {
    const char *name;
    std::string path;
    double seconds; // the source's sound, undamaged
    std::string output;
    bool damaged;   // frames are expected to fail
};

TEST(DamagedPlayback, EachKindPlaysToItsEndAndSaves)
{
    const std::string song = fixture("song.mp3"), adts = fixture("tone.aac");
    const std::string av = fixture("av.mp4"), avi = fixture("avi_mp3.avi");
    const double song_s = decoded_seconds(song);
    const long song_size = long(kavo_test::read_file(song).size());
    const long adts_size = long(kavo_test::read_file(adts).size());
    const Case cases[] = {
        {"MP3 with tags and a cover, last frame cut short",
         kavo_test::cut_file(song, song_size - 150, "song_cut.mp3"), song_s, "song_cut.m4a", false},
        {"MP3 with garbage after its last frame",
         kavo_test::with_junk(song, -1, 3000, "song_garbage.mp3"), song_s, "song_garbage.m4a",
         true},
        {"MP3 frames damaged in mid-stream",
         kavo_test::damaged_packets(song, "a:0", 40, 6, 4, "song_damaged.mp3"), song_s,
         "song_damaged.m4a", true},
        {"AC-3 in MPEG-TS, transport packets lost",
         kavo_test::damaged_ts(fixture("ac3.ts"), 3, "ac3_damaged.ts"),
         decoded_seconds(fixture("ac3.ts")), "ac3.m4a", true},
        {"AMR-NB with silence frames", kavo_test::amr_nb_file(200, 60, 100, "dtx.amr"), 4.0,
         "amr.m4a", true},
        {"ADTS cut short", kavo_test::cut_file(adts, adts_size - 100, "tone_cut.aac"),
         decoded_seconds(adts), "adts.m4a", false},
        {"H.264 with a damaged picture and damaged sound",
         kavo_test::damaged_packets(
             kavo_test::damaged_packets(av, "v:0", 9, 1, 8, "av_picture.mp4"), "a:0", 30, 2, 0,
             "av_damaged.mp4"),
         decoded_seconds(av), "av_damaged_saved.mp4", true},
        {"AVI whose audio times barely advance",
         kavo_test::squeezed_avi_audio(avi, 40, "squeezed.avi"), decoded_seconds(avi),
         "squeezed.mp4", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.path.empty());
        {
            CoreHost host(c.path);
            host.attach_store();
            ASSERT_EQ(kavo_core_open(host.core()), 0);
            ASSERT_TRUE(host.wait_for_call("nativeMsg(end of media)")) << host.core_calls();
            // The position reaches the sound's end (at the end it reads the
            // media's duration, which FFmpeg estimates too long for the
            // AMR file from the bit rate of its first frames).
            double position = -1.0, duration = -1.0;
            ASSERT_EQ(kavo_core_get_position(host.core(), &position), 0);
            ASSERT_EQ(kavo_core_get_duration(host.core(), &duration), 0);
            EXPECT_GT(position, c.seconds - 0.1);
            EXPECT_LE(position, std::max(duration, c.seconds + 0.1));
            // The sound handed out: the source's, and silence for at most
            // a few blocks after it.
            double played = double(host.taken_pcm().size()) / 4 / 44100;
            EXPECT_GT(played, c.seconds - 0.1);
            EXPECT_LT(played, c.seconds + 0.2);
            if (c.damaged) {
                EXPECT_GT(kavo_core_get_damaged_frames(host.core()), 0);
            }
        }
        std::string out = kavo_test::scratch_path(c.output);
        {
            CoreHost host(c.path);
            host.attach_store();
            ASSERT_EQ(kavo_core_save_file(host.core(), out.c_str()), 0);
            ASSERT_TRUE(host.wait_for_call("nativeClose()", 60000));
            EXPECT_EQ(host.count_core_calls("nativeMsg(save finished)"), 1) << host.core_calls();
            if (c.damaged) {
                EXPECT_GT(kavo_core_get_damaged_frames(host.core()), 0);
            }
        }
        double saved = double(kavo_test::probe_audio_samples(out)) / 44100;
        EXPECT_NEAR(saved, c.seconds, 0.1);
    }
}

} // namespace
