// File mix sources: what the engine decodes and converts from files of
// many kinds equals FFmpeg's own decode and resample of them, read on from
// the start and after jumps; files that cannot be used fail at once with a
// reason.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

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
    kavo_mix_timeline *t = nullptr;
    char why[256];
    ASSERT_EQ(kavo_mix_timeline_file(&t, path.c_str(), nullptr, why, sizeof(why)), 0) << why;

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
    }
    kavo_mix_timeline_close(t);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MixFile, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kind> &info) {
                             std::string n = info.param.name;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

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
