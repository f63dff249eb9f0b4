// Loudness scans and waveform summaries of files, measured against
// FFmpeg's own ebur128 filter and the ffmpeg tool's decode.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "core/kavo_c.h"
#include "core/mix_loudness.h"
#include "support/loudness_ref.h"
#include "support/support.h"

namespace {

using kavo_test::fixture;

class ScanMatchesFfmpeg : public ::testing::TestWithParam<const char *> {};

// Integrated loudness and true peak within 0.1 of FFmpeg's (which prints
// one decimal), the range within 0.1 LU, and the length of the audio.
TEST_P(ScanMatchesFfmpeg, IntegratedRangeAndPeak)
{
    std::string path = fixture(GetParam());
    kavo_test::EburReport ref = kavo_test::ffmpeg_ebur128(path);
    ASSERT_TRUE(ref.ok) << path;
    kavo_loudness got{};
    ASSERT_EQ(kavo_scan_loudness(path.c_str(), &got, nullptr, nullptr), 0);
    EXPECT_NEAR(got.integrated_lufs, ref.integrated, 0.1);
    EXPECT_NEAR(got.range_lu, ref.range, 0.1);
    EXPECT_NEAR(got.true_peak_dbtp, ref.true_peak, 0.1);
    int rate = 0, channels = 0;
    std::vector<int16_t> pcm = kavo_test::ffmpeg_native_audio(path, &rate, &channels);
    ASSERT_GT(rate, 0);
    EXPECT_NEAR(got.seconds, double(pcm.size() / size_t(channels)) / rate, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ScanMatchesFfmpeg,
                         ::testing::Values("loud_sine.flac", "loud_pink.flac",
                                           "loud_channels.flac", "tone.mp3", "aac48k.m4a",
                                           "av.mp4"));

// Known levels, worked out by hand: a 1 kHz sine of amplitude 0.25 in both
// channels has a mean square of 1/32 per channel; BS.1770's weighting
// lifts 1 kHz by about 0.69 dB, and -0.691 + 10 log10(2/32) + 0.69 is
// -12.04 LUFS; its peak is 20 log10(0.25) = -12.04 dBTP. The channels
// file is loud on the left only: its loudness is the left channel's.
TEST(LoudnessScan, KnownLevels)
{
    kavo_loudness sine{}, channels{};
    ASSERT_EQ(kavo_scan_loudness(fixture("loud_sine.flac").c_str(), &sine, nullptr, nullptr), 0);
    EXPECT_NEAR(sine.integrated_lufs, -12.04, 0.1);
    EXPECT_NEAR(sine.true_peak_dbtp, -12.04, 0.05);
    EXPECT_NEAR(sine.range_lu, 0.0, 0.05);
    EXPECT_NEAR(sine.seconds, 4.0, 1e-9);
    ASSERT_EQ(kavo_scan_loudness(fixture("loud_channels.flac").c_str(), &channels, nullptr,
                                 nullptr),
              0);
    // The peak is the left channel's 0.5, not the right's 0.05.
    EXPECT_NEAR(channels.true_peak_dbtp, 20.0 * std::log10(0.5), 0.05);
}

// Silence measures minus infinity, as the meter gives it, never 0 LUFS;
// FFmpeg's filter shows its floor.
TEST(LoudnessScan, SilenceIsMinusInfinity)
{
    std::string path = fixture("loud_silence.flac");
    kavo_loudness got{};
    ASSERT_EQ(kavo_scan_loudness(path.c_str(), &got, nullptr, nullptr), 0);
    EXPECT_TRUE(std::isinf(got.integrated_lufs) && got.integrated_lufs < 0);
    EXPECT_TRUE(std::isinf(got.true_peak_dbtp) && got.true_peak_dbtp < 0);
    EXPECT_EQ(got.range_lu, 0.0);
    EXPECT_NEAR(got.seconds, 3.0, 0.01);
    kavo_test::EburReport ref = kavo_test::ffmpeg_ebur128(path);
    ASSERT_TRUE(ref.ok);
    EXPECT_LE(ref.integrated, -70.0);
    EXPECT_EQ(kavo_loudness_gain(got.integrated_lufs, KAVO_LOUDNESS_DEFAULT), 1.0);
}

struct ProgressLog {
    std::vector<double> seen;
    double cancel_at = 2.0; // answers non-zero from this fraction on
    static int call(void *user, double fraction)
    {
        auto *log = static_cast<ProgressLog *>(user);
        log->seen.push_back(fraction);
        return fraction >= log->cancel_at ? 1 : 0;
    }
};

TEST(LoudnessScan, ProgressRunsFromZeroToOneByMediaTime)
{
    ProgressLog log;
    kavo_loudness got{};
    ASSERT_EQ(kavo_scan_loudness(fixture("loud_pink.flac").c_str(), &got, ProgressLog::call,
                                 &log),
              0);
    ASSERT_GE(log.seen.size(), 10u); // 4 s of media, a call every quarter second
    EXPECT_EQ(log.seen.front(), 0.0);
    EXPECT_EQ(log.seen.back(), 1.0);
    for (size_t i = 1; i < log.seen.size(); i++)
        EXPECT_GE(log.seen[i], log.seen[i - 1]);
    // Halfway through the calls, about halfway through the media.
    EXPECT_NEAR(log.seen[log.seen.size() / 2], 0.5, 0.15);
}

// A non-zero answer stops the scan at once, with its own code, for both
// kinds of scan.
TEST(LoudnessScan, ProgressCancels)
{
    for (bool waveform : {false, true}) {
        ProgressLog log;
        log.cancel_at = 0.3;
        std::string path = fixture("loud_pink.flac");
        int r;
        if (waveform) {
            std::vector<float> mins(1000), maxs(1000);
            r = kavo_scan_waveform(path.c_str(), 10, mins.data(), maxs.data(), 1000,
                                   ProgressLog::call, &log);
        } else {
            kavo_loudness got{};
            r = kavo_scan_loudness(path.c_str(), &got, ProgressLog::call, &log);
        }
        EXPECT_EQ(r, KAVO_E_CANCELLED) << "waveform " << waveform;
        ASSERT_FALSE(log.seen.empty());
        EXPECT_GE(log.seen.back(), 0.3);
        EXPECT_LT(log.seen.back(), 0.5) << "not called again after the cancel";
    }
    EXPECT_STREQ(kavo_error_text(KAVO_E_CANCELLED), "cancelled");
}

// What cannot be scanned answers why.
TEST(LoudnessScan, UnusableSourcesTellWhy)
{
    struct Case {
        std::string url;
        int code;
        const char *text;
    };
    const Case cases[] = {
        {"/nonexistent/none.flac", AVERROR(ENOENT), "No such file or directory"},
        {"ftp://127.0.0.1/a.mp3", KAVO_E_NOT_ALLOWED, nullptr},
        {"pipe:0", KAVO_E_NOT_ALLOWED, nullptr},
        {fixture("video_only.mp4"), KAVO_E_NO_ENTRY, nullptr},
    };
    for (const Case &c : cases) {
        kavo_loudness got{};
        EXPECT_EQ(kavo_scan_loudness(c.url.c_str(), &got, nullptr, nullptr), c.code) << c.url;
        float mins[4], maxs[4];
        EXPECT_EQ(kavo_scan_waveform(c.url.c_str(), 10, mins, maxs, 4, nullptr, nullptr), c.code)
            << c.url;
        if (c.text) {
            EXPECT_STREQ(kavo_error_text(c.code), c.text);
        }
    }
    // The module's own call also gives the reason as text.
    char why[256];
    kavo_loudness got{};
    EXPECT_EQ(kavo_loudness_scan("ftp://127.0.0.1/a.mp3", nullptr, &got, 0, 0, nullptr, nullptr,
                                 nullptr, why, sizeof(why)),
              KAVO_E_NOT_ALLOWED);
    EXPECT_NE(std::string(why).find("ftp"), std::string::npos) << why;
    kavo_loudness out{};
    float v[1];
    EXPECT_EQ(kavo_scan_loudness(nullptr, &out, nullptr, nullptr), KAVO_E_ARG);
    EXPECT_EQ(kavo_scan_loudness("x", nullptr, nullptr, nullptr), KAVO_E_ARG);
    EXPECT_EQ(kavo_scan_waveform("x", 0, v, v, 1, nullptr, nullptr), KAVO_E_ARG);
    EXPECT_EQ(kavo_scan_waveform("x", 10, v, v, 0, nullptr, nullptr), KAVO_E_ARG);
    EXPECT_EQ(kavo_scan_waveform("x", 10, nullptr, v, 1, nullptr, nullptr), KAVO_E_ARG);
}

// The bins of the test's own decode: sample n of every channel falls in
// bin n * 1000 / (rate * bin_ms).
void reference_bins(const std::vector<int16_t> &pcm, int rate, int channels, int bin_ms,
                    std::vector<float> *mins, std::vector<float> *maxs)
{
    size_t frames = pcm.size() / size_t(channels);
    size_t bins = size_t((int64_t(frames) * 1000 + int64_t(rate) * bin_ms - 1) /
                         (int64_t(rate) * bin_ms));
    mins->assign(bins, 1.0f);
    maxs->assign(bins, -1.0f);
    for (size_t n = 0; n < frames; n++) {
        size_t b = size_t(int64_t(n) * 1000 / (int64_t(rate) * bin_ms));
        for (int c = 0; c < channels; c++) {
            float v = float(pcm[n * size_t(channels) + size_t(c)]) / 32768.0f;
            (*mins)[b] = std::min((*mins)[b], v);
            (*maxs)[b] = std::max((*maxs)[b], v);
        }
    }
}

TEST(Waveform, BinsMatchTheToolsDecode)
{
    struct Case {
        const char *file;
        int bin_ms;
        float tolerance; // lossy decoders may round a sample apart
    };
    const Case cases[] = {
        {"loud_channels.flac", 50, 0.0f}, // 2205 samples a bin
        {"loud_sine.flac", 7, 0.0f},      // 336 at 48 kHz
        {"loud_pink.flac", 13, 0.0f},     // 573.3: bins of 573 and 574
        {"tone.mp3", 20, 2.0f / 32768},
        {"loud_silence.flac", 100, 0.0f},
    };
    for (const Case &c : cases) {
        std::string path = fixture(c.file);
        int rate = 0, channels = 0;
        std::vector<int16_t> pcm = kavo_test::ffmpeg_native_audio(path, &rate, &channels);
        ASSERT_FALSE(pcm.empty()) << c.file;
        std::vector<float> want_min, want_max;
        reference_bins(pcm, rate, channels, c.bin_ms, &want_min, &want_max);
        int room = int(want_min.size()) + 10;
        std::vector<float> mins(size_t(room), 9.0f), maxs(size_t(room), 9.0f);
        int n = kavo_scan_waveform(path.c_str(), c.bin_ms, mins.data(), maxs.data(), room,
                                   nullptr, nullptr);
        ASSERT_EQ(n, int(want_min.size())) << c.file;
        int off = 0;
        for (int i = 0; i < n; i++) {
            if (std::fabs(mins[size_t(i)] - want_min[size_t(i)]) > c.tolerance ||
                std::fabs(maxs[size_t(i)] - want_max[size_t(i)]) > c.tolerance)
                off++;
        }
        EXPECT_EQ(off, 0) << c.file;
        EXPECT_EQ(mins[size_t(n)], 9.0f) << "nothing written past the bins";
    }
}

// A summary with less room than the source needs is its first bins, and
// the channels' extremes are those of the louder channel.
TEST(Waveform, ShortRoomAndChannelExtremes)
{
    std::string path = fixture("loud_channels.flac");
    std::vector<float> all(200), all_max(200), few(5, 9.0f), few_max(5, 9.0f);
    int n = kavo_scan_waveform(path.c_str(), 50, all.data(), all_max.data(), 200, nullptr,
                               nullptr);
    ASSERT_EQ(n, 80);
    ASSERT_EQ(kavo_scan_waveform(path.c_str(), 50, few.data(), few_max.data(), 4, nullptr,
                                 nullptr),
              4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(few[size_t(i)], all[size_t(i)]);
        EXPECT_EQ(few_max[size_t(i)], all_max[size_t(i)]);
    }
    EXPECT_EQ(few[4], 9.0f);
    // A 50 ms bin holds 25 periods of the left's 500 Hz at amplitude 0.5.
    EXPECT_NEAR(all_max[10], 0.5f, 0.001f);
    EXPECT_NEAR(all[10], -0.5f, 0.001f);
}

} // namespace
