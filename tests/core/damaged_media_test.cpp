// Damaged media through the decoder stage: a frame that does not decode is
// dropped and counted, its time filled with silence, and the sound stays
// on one timeline of its samples; pictures resume at the next key picture.
// Only sound that stays undecodable for a second of media fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "core/decoder.h"
#include "support/broken_media.h"
#include "support/damage.h"
#include "support/owners.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::fixture;

// Seconds of sound that FFmpeg decodes from the first audio stream.
double decoded_seconds(const std::string &path)
{
    double rate = atof(kavo_test::probe_stream_entry(path, "a:0", "sample_rate").c_str());
    return rate > 0 ? double(kavo_test::probe_audio_samples(path)) / rate : -1.0;
}

struct Taken {
    double seconds = 0.0;    // sound delivered
    double first_pts = NAN;  // the first frame's time
    double worst_step = 0.0; // the largest break between a frame's end and the next's start
    int pictures = 0;
    double last_picture = NAN;
    int sound_end = 0;
    int picture_end = 0;
};

bool last_answer(int r)
{
    return r == -5 || r == -1;
}

Taken take_everything(kavo_decoder *d)
{
    Taken t;
    kavo_test::FramePtr f(velto_create_frame());
    double next = NAN;
    kavo_test::wait_until(
        [&] {
            if (!last_answer(t.sound_end) && (t.sound_end = kavo_decoder_get_pcm(d, f.get())) == 0) {
                if (std::isnan(t.first_pts))
                    t.first_pts = f->pts;
                if (!std::isnan(next))
                    t.worst_step = std::max(t.worst_step, std::fabs(f->pts - next));
                double duration = double(f->nb_samples) / 44100.0;
                next = f->pts + duration;
                t.seconds += duration;
            }
            if (!last_answer(t.picture_end) &&
                (t.picture_end = kavo_decoder_get_yuv(d, f.get())) == 0) {
                t.pictures++;
                t.last_picture = f->pts;
            }
            return last_answer(t.sound_end) && last_answer(t.picture_end);
        },
        30000);
    return t;
}

struct Case {
    const char *name;
    std::string path;
    double seconds;   // the source's sound, undamaged
    bool damaged;     // frames are expected to fail
};

// Each damaged file plays its whole sound on one timeline: as long as the
// source's (the lost frames' time filled with silence), every frame
// starting where the one before ended, the damage counted, and the end
// an end, not a failure.
TEST(DamagedMedia, EachKindPlaysItsWholeSoundOnOneTimeline)
{
    const std::string song = fixture("song.mp3"), adts = fixture("tone.aac");
    const std::string avi = fixture("avi_mp3.avi");
    const double song_s = decoded_seconds(song), adts_s = decoded_seconds(adts);
    const long song_size = long(kavo_test::read_file(song).size());
    const long adts_size = long(kavo_test::read_file(adts).size());
    const std::string adts_junk = kavo_test::with_junk(adts, adts_size / 2, 500, "tone_junk.aac");
    const Case cases[] = {
        {"MP3 with tags and a cover, last frame cut short",
         kavo_test::cut_file(song, song_size - 150, "song_cut.mp3"), song_s, false},
        {"MP3 with garbage after its last frame",
         kavo_test::with_junk(song, -1, 3000, "song_garbage.mp3"), song_s, true},
        {"MP3 with junk bytes between frames",
         kavo_test::with_junk(song, song_size / 2, 700, "song_junk.mp3"), song_s, true},
        {"MP3 frames damaged in mid-stream",
         kavo_test::damaged_packets(song, "a:0", 40, 6, 4, "song_damaged.mp3"), song_s, true},
        {"AC-3 in MPEG-TS, frames damaged",
         kavo_test::damaged_ts(fixture("ac3.ts"), 3, "ac3_damaged.ts"),
         decoded_seconds(fixture("ac3.ts")), true},
        {"AMR-NB with silence frames", kavo_test::amr_nb_file(200, 60, 100, "dtx.amr"), 4.0, true},
        {"ADTS cut short", kavo_test::cut_file(adts, adts_size - 100, "tone_cut.aac"), adts_s,
         false},
        // The junk holds what looks like a frame header that swallows the
        // frames after it: FFmpeg decodes less than the source, and so
        // does the stage.
        {"ADTS with junk between frames", adts_junk, decoded_seconds(adts_junk), true},
        {"AVI whose audio times barely advance",
         kavo_test::squeezed_avi_audio(avi, 40, "squeezed.avi"), decoded_seconds(avi), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.path.empty());
        ASSERT_GT(c.seconds, 0.5);
        kavo_test::DecoderStagePtr stage(kavo_decoder_alloc());
        ASSERT_EQ(kavo_decoder_open(stage.get(), c.path.c_str()), 0);
        Taken t = take_everything(stage.get());
        EXPECT_EQ(t.sound_end, -5);
        EXPECT_NEAR(t.seconds, c.seconds, 0.1);
        EXPECT_LT(t.worst_step, 1e-3) << "the sound leaves its timeline";
        if (c.damaged) {
            EXPECT_GT(kavo_decoder_get_damaged_frames(stage.get()), 0);
        }
        EXPECT_EQ(kavo_decoder_get_error(stage.get(), nullptr, 0), 0);
    }
}

// A few frames of sound that do not decode in mid-stream are counted one
// by one and their time filled with silence: the sound keeps its length
// and its timeline, and the pictures are all there. More than a second of
// them fails the sound, with the reason, while the pictures go on.
TEST(DamagedMedia, OnlyASecondOfLostSoundFailsIt)
{
    const std::string src = kavo_test::four_second_file();
    const double seconds = decoded_seconds(src);
    struct Loss {
        size_t frames;
        int sound_end;
    };
    for (Loss loss : {Loss{3, -5}, Loss{40, -5}, Loss{60, -1}}) {
        SCOPED_TRACE(loss.frames);
        std::string path = kavo_test::with_broken_audio(src, 40, loss.frames);
        kavo_test::DecoderStagePtr stage(kavo_decoder_alloc());
        ASSERT_EQ(kavo_decoder_open(stage.get(), path.c_str()), 0);
        Taken t = take_everything(stage.get());
        EXPECT_EQ(t.sound_end, loss.sound_end);
        EXPECT_EQ(t.picture_end, -5);
        EXPECT_EQ(t.pictures, kavo_test::probe_video_frames(src));
        char reason[160];
        int code = kavo_decoder_get_error(stage.get(), reason, sizeof(reason));
        if (loss.sound_end == -5) {
            EXPECT_EQ(kavo_decoder_get_damaged_sound(stage.get()), int64_t(loss.frames));
            EXPECT_NEAR(t.seconds, seconds, 0.03);
            EXPECT_LT(t.worst_step, 1e-3);
            EXPECT_EQ(code, 0) << reason;
        } else {
            EXPECT_LT(t.seconds, 41 * 1024 / 44100.0);
            EXPECT_LT(code, 0);
            EXPECT_EQ(std::string(reason).rfind("audio decoding failed", 0), 0u) << reason;
        }
    }
}

// A damaged picture is dropped, and so is every picture after it up to
// the next key picture, from which the pictures resume to the end.
TEST(DamagedMedia, PicturesResumeAtTheNextKeyPicture)
{
    const std::string src = fixture("av.mp4"); // a key picture every 25
    std::vector<kavo_test::ProbedPacket> packets = kavo_test::probe_packets(src, "v:0");
    ASSERT_EQ(packets.size(), 50u);
    // The tenth packet in file order is a reference picture of the first
    // second; its payload after the slice header start is noise.
    std::string path = kavo_test::damaged_packets(src, "v:0", 9, 1, 8, "picture_damaged.mp4");
    ASSERT_FALSE(path.empty());
    kavo_test::DecoderStagePtr stage(kavo_decoder_alloc());
    ASSERT_EQ(kavo_decoder_open(stage.get(), path.c_str()), 0);
    Taken t = take_everything(stage.get());
    EXPECT_EQ(t.picture_end, -5);
    EXPECT_EQ(t.sound_end, -5);
    EXPECT_GT(kavo_decoder_get_damaged_frames(stage.get()), 0);
    EXPECT_EQ(kavo_decoder_get_damaged_sound(stage.get()), 0);
    // The second half, from the key picture at 1 s, is whole.
    EXPECT_GE(t.pictures, 25);
    EXPECT_LT(t.pictures, 50);
    EXPECT_NEAR(t.last_picture, 1.96, 1e-3);
}

} // namespace
