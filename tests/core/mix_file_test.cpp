// File mix sources: what the engine decodes and converts from files of
// many kinds equals FFmpeg's own decode and resample of them, read on from
// the start and after jumps, and a read after a prepared jump equals one
// that waited; a read never waits for the decoder (what is not decoded is
// silence, counted); a loop's start is decoded ahead of its join; files
// that cannot be used fail at once with a reason.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/mix_file.h"
#include "core/mix_timeline.h"
#include "support/core_host.h"
#include "support/support.h"

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 1024;

struct Kind {
    const char *name;
    const char *args; // inputs and codec for the ffmpeg tool
};

const Kind kKinds[] = {
    {"mono48k.mp3", "-f lavfi -i anoisesrc=d=4:c=pink:r=48000:a=0.3:seed=7 -ac 1 -c:a libmp3lame -b:a 128k"},
    {"stereo22k.flac", "-f lavfi -i anoisesrc=d=4:c=pink:r=22050:a=0.3:seed=8 -ac 2 -c:a flac"},
    {"stereo44k.wav", "-f lavfi -i anoisesrc=d=4:c=pink:r=44100:a=0.3:seed=9 -ac 2 -c:a pcm_s16le"},
    // Tones, not noise: AAC codes noise as noise (PNS), which a decoder
    // makes up anew from its own random state, so it differs after a seek
    // in FFmpeg too.
    {"mono48k.m4a", "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*(300+200*t)*t)+0.2*sin(2*PI*1234*t):s=48000:d=4' "
                    "-ac 1 -c:a aac"},
    {"stereo48k.ogg", "-f lavfi -i anoisesrc=d=4:c=pink:r=48000:a=0.3:seed=11 -ac 2 -c:a libopus"},
};

// The owner's side: reads wait (a save's), or not (playback's), and the
// silence given for samples not decoded in time is counted.
struct Owner {
    int wait_ms = 0;
    std::atomic<int64_t> late{0};
    std::atomic<int> wakes{0};
    kavo_mix_timeline_host host() 
    {
        kavo_mix_timeline_host h{};
        h.user = this;
        h.wait_ms = [](void *u) { return static_cast<Owner *>(u)->wait_ms; };
        h.late = [](void *u, const char *, int64_t n) { static_cast<Owner *>(u)->late += n; };
        h.wake = [](void *u) { static_cast<Owner *>(u)->wakes++; };
        return h;
    }
};

// Reads `frames` from window offset k (a jump when k is not where the last
// read ended); what came, shorter at the content's end.
std::vector<int16_t> read_span(kavo_mix_timeline *t, int64_t k, int64_t frames)
{
    std::vector<int16_t> got;
    std::vector<int16_t> block(2 * kBlock);
    for (int64_t done = 0; done < frames; done += kBlock) {
        int32_t n = kavo_mix_timeline_read(t, "file", k + done, block.data(), kBlock, kRate, 2);
        if (n <= 0)
            break;
        got.insert(got.end(), block.begin(), block.begin() + 2 * n);
        if (n < kBlock)
            break;
    }
    return got;
}

double correlation(const std::vector<int16_t> &a, const std::vector<int16_t> &b, size_t from)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = from; i < std::min(a.size(), b.size()); i++) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

class MixFile : public ::testing::TestWithParam<Kind> {};

TEST_P(MixFile, SamplesMatchFfmpegsDecodeFromTheStartAndAfterJumps)
{
    std::string path = kavo_test::make_media(GetParam().name, GetParam().args);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << GetParam().name;
    std::vector<int16_t> ref = kavo_test::decoded_audio(path);
    ASSERT_GT(ref.size(), size_t(2) * 3 * kRate);
    // Two sources of the file: one whose reads wait (as a save's), one
    // that reads as playback does, after a jump prepared and waited for.
    Owner exact, played;
    exact.wait_ms = 10000;
    kavo_mix_timeline *t = nullptr, *p = nullptr;
    char why[256];
    ASSERT_EQ(kavo_mix_timeline_file(&t, path.c_str(), nullptr, why, sizeof(why)), 0) << why;
    ASSERT_EQ(kavo_mix_timeline_file(&p, path.c_str(), nullptr, why, sizeof(why)), 0) << why;
    kavo_mix_timeline_host h = exact.host();
    kavo_mix_timeline_set_host(t, &h);
    h = played.host();
    kavo_mix_timeline_set_host(p, &h);

    std::vector<int16_t> whole = read_span(t, 0, 10 * kRate);
    EXPECT_NEAR(double(whole.size()), double(ref.size()), 2.0 * 2 * kBlock);
    int lag = 99;
    EXPECT_GT(kavo_test::best_correlation(ref, whole, 50, &lag), 0.999);
    EXPECT_EQ(lag, 0);

    std::mt19937 rng(5);
    int64_t frames = int64_t(ref.size() / 2);
    for (int i = 0; i < 8; i++) {
        int64_t at = std::uniform_int_distribution<int64_t>(0, frames - 3 * kBlock)(rng);
        SCOPED_TRACE(at);
        std::vector<int16_t> got = read_span(t, at, 2 * kBlock);
        ASSERT_EQ(got.size(), size_t(4 * kBlock));
        std::vector<int16_t> want(ref.begin() + 2 * at, ref.begin() + 2 * (at + 2 * kBlock));
        EXPECT_GT(correlation(want, got, 0), 0.99);
        // Playback's way: the jump prepared, its first samples waited for,
        // then reads that never wait hear what the waiting ones did:
        // exactly, but for a float decoder's rounding, which may differ by
        // a step after another history of decoding (and the resampler
        // sums a few such steps).
        ASSERT_EQ(kavo_mix_timeline_seek(p, at, kRate, 2), 0);
        ASSERT_EQ(kavo_mix_timeline_ready(p, 10000), 1);
        std::vector<int16_t> heard = read_span(p, at, 2 * kBlock);
        ASSERT_EQ(heard.size(), got.size());
        int worst = 0;
        for (size_t j = 0; j < got.size(); j++)
            worst = std::max(worst, std::abs(int(heard[j]) - int(got[j])));
        std::string name = GetParam().name;
        bool lossless = name.find(".wav") != std::string::npos || name.find(".flac") != std::string::npos;
        EXPECT_LE(worst, lossless ? 0 : 3);
    }
    EXPECT_EQ(exact.late.load(), 0);
    EXPECT_EQ(played.late.load(), 0) << "a prepared jump found its samples decoded";
    EXPECT_GT(played.wakes.load(), 0) << "the worker told when it got there";
    kavo_mix_timeline_close(t);
    kavo_mix_timeline_close(p);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MixFile, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind> &info) {
                             std::string n = info.param.name;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

std::string long_mp3()
{
    return kavo_test::make_media("mix_file_20s.mp3",
                                 "-f lavfi -i anoisesrc=d=20:c=pink:r=44100:a=0.3:seed=3 -ac 2 "
                                 "-c:a libmp3lame -b:a 128k");
}

// A jump that nobody prepared is not waited for: the read answers at once
// with silence, which is counted, and the decoder goes there meanwhile;
// the reads after it hear the file again.
TEST(MixFileReads, UnpreparedJumpIsSilentAtOnceAndCounted)
{
    std::string path = long_mp3();
    ASSERT_FALSE(path.empty());
    std::vector<int16_t> ref = kavo_test::decoded_audio(path);
    kavo_mix_timeline *t = nullptr;
    char why[256];
    ASSERT_EQ(kavo_mix_timeline_file(&t, path.c_str(), nullptr, why, sizeof(why)), 0) << why;
    Owner played;
    kavo_mix_timeline_host h = played.host();
    kavo_mix_timeline_set_host(t, &h);
    const int64_t at = 15 * kRate;
    std::vector<int16_t> block(2 * kBlock, 7);
    ASSERT_EQ(kavo_mix_timeline_read(t, "file", at, block.data(), kBlock, kRate, 2), kBlock);
    EXPECT_EQ(block, std::vector<int16_t>(2 * kBlock, 0)) << "nothing decoded there yet: silence";
    EXPECT_GE(played.late.load(), kBlock);
    // Reading on, the decoder catches up; once it has, the samples are the
    // file's at their place on the timeline.
    int64_t k = at + kBlock;
    int64_t heard_from = -1;
    ASSERT_TRUE(kavo_test::wait_until([&] {
        int64_t before = played.late.load();
        kavo_mix_timeline_read(t, "file", k, block.data(), kBlock, kRate, 2);
        if (played.late.load() == before && heard_from < 0)
            heard_from = k;
        k += kBlock;
        return heard_from >= 0 && k > heard_from + 2 * kBlock;
    }, 20000));
    ASSERT_LT(k, int64_t(ref.size() / 2));
    std::vector<int16_t> got = read_span(t, k, kBlock);
    std::vector<int16_t> want(ref.begin() + 2 * k, ref.begin() + 2 * (k + kBlock));
    EXPECT_GT(correlation(want, got, 0), 0.99);
    kavo_mix_timeline_close(t);
}

// A loop's start is decoded again ahead of each join: a reader that goes
// from the loop's end to its start finds the samples there without a seek
// of its own, and they are the file's.
TEST(MixFileReads, LoopStartIsDecodedAheadOfEachJoin)
{
    std::string path = long_mp3();
    ASSERT_FALSE(path.empty());
    std::vector<int16_t> ref = kavo_test::decoded_audio(path);
    kavo_mix_file *f = nullptr;
    int rate = 0, channels = 0;
    char why[256];
    ASSERT_EQ(kavo_mix_file_open(&f, path.c_str(), &rate, &channels, why, sizeof(why)), 0) << why;
    ASSERT_EQ(rate, kRate);
    ASSERT_EQ(channels, 2);
    const int64_t start = 5 * kRate + 123, end = start + kRate * 7 / 10;
    kavo_mix_file_set_loop(f, start, end);
    kavo_mix_file_prefetch(f, start, kBlock);
    std::vector<int16_t> block(2 * kBlock);
    int64_t pos = start;
    for (int joins = 0; joins < 4;) {
        int32_t want = int32_t(std::min<int64_t>(kBlock, end - pos));
        // Never asked to seek: the worker has it decoded (this waits for
        // it, bounded, without moving it).
        ASSERT_EQ(kavo_mix_file_ready(f, pos, want, 20000), 1) << "at " << pos << " join " << joins;
        ASSERT_EQ(kavo_mix_file_read(f, pos, block.data(), want), want);
        for (int32_t i = 0; i < 2 * want; i += 97)
            ASSERT_NEAR(block[size_t(i)], ref[size_t(2 * pos + i)], 2) << "at " << pos;
        pos += want;
        if (pos == end) {
            pos = start;
            joins++;
        }
    }
    kavo_mix_file_close(f);
}

// A file that is not there, and one without audio: refused at the open,
// with a reason.
TEST(MixFileOpen, UnusableFilesFailAtOnceWithAReason)
{
    std::string video = kavo_test::make_media(
        "video_only_for_mix.mp4",
        "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p");
    ASSERT_FALSE(video.empty());
    for (std::string path : {std::string("/nonexistent/track.mp3"), video}) {
        SCOPED_TRACE(path);
        kavo_mix_timeline *t = nullptr;
        char why[256] = "untouched";
        EXPECT_LT(kavo_mix_timeline_file(&t, path.c_str(), nullptr, why, sizeof(why)), 0);
        EXPECT_EQ(t, nullptr);
        EXPECT_GT(strlen(why), 0u);
        EXPECT_STRNE(why, "untouched");
    }
}

} // namespace

// A file looped from its in-point to its end, first read after a jump into
// a later pass (before any read reached its end): the join lies at the
// file's end, so the samples are those of that pass, and so on across the
// next join.
TEST(MixFileReads, JumpIntoALaterPassOfALoopToTheEndHearsThatPass)
{
    std::string path = kavo_test::make_media(
        "mix_file_loop.wav", "-f lavfi -i anoisesrc=d=0.6:c=pink:r=44100:a=0.3:seed=5 -ac 2 -c:a pcm_s16le");
    ASSERT_FALSE(path.empty());
    std::vector<int16_t> ref = kavo_test::decoded_audio(path);
    const int64_t in = 4410, period = int64_t(ref.size() / 2) - in;
    kavo_mix_options o{};
    o.in_point = 0.1;
    o.loop = 1; // no length: to the file's end
    kavo_mix_timeline *t = nullptr;
    char why[256];
    ASSERT_EQ(kavo_mix_timeline_file(&t, path.c_str(), &o, why, sizeof(why)), 0) << why;
    Owner saved;
    saved.wait_ms = 20000;
    kavo_mix_timeline_host h = saved.host();
    kavo_mix_timeline_set_host(t, &h);
    const int64_t k = 2 * period + period / 2;
    ASSERT_EQ(kavo_mix_timeline_seek(t, k, kRate, 2), 0);
    std::vector<int16_t> got = read_span(t, k, period);
    ASSERT_GE(int64_t(got.size()), 2 * period);
    for (int64_t f = 0; f < period; f++) {
        int64_t c = in + (k + f) % period;
        ASSERT_EQ(got[size_t(2 * f)], ref[size_t(2 * c)]) << "window sample " << k + f;
    }
    kavo_mix_timeline_close(t);
}
