// The K-weighting filter of the meters: its stereo form (four frames at a
// time, in floats) against the plain one (a sample at a time, in doubles)
// on the same samples, cut into calls of every length; and its memory.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/mix_kweight.h"
#include "support/loudness_ref.h"

namespace {

using kavo_test::noise_pcm;
using kavo_test::sine_pcm;

constexpr int kRate = 44100;

struct Free {
    void operator()(kavo_kweight *k) const { kavo_kweight_free(k); }
};
using Filter = std::unique_ptr<kavo_kweight, Free>;

Filter filter(int channels)
{
    return Filter(kavo_kweight_alloc(channels, kRate));
}

// Stereo frames with `left` in the first channel and `right` in the
// second (both stereo, of which the first channel is taken).
std::vector<int16_t> pair_of(const std::vector<int16_t> &left, const std::vector<int16_t> &right)
{
    std::vector<int16_t> out(std::min(left.size(), right.size()));
    for (size_t f = 0; f < out.size() / 2; f++) {
        out[2 * f] = left[2 * f];
        out[2 * f + 1] = right[2 * f];
    }
    return out;
}

std::vector<int16_t> channel_of(const std::vector<int16_t> &stereo, int c)
{
    std::vector<int16_t> out(stereo.size() / 2);
    for (size_t f = 0; f < out.size(); f++)
        out[f] = stereo[2 * f + size_t(c)];
    return out;
}

TEST(MixKweight, StereoAgreesWithTheFilterOfOneSampleAtATime)
{
    std::vector<int16_t> dc(size_t(kRate) * 2, 20000), extremes(size_t(kRate) * 2);
    for (size_t i = 0; i < extremes.size(); i++)
        extremes[i] = (i / 64) % 2 ? 32767 : -32768;
    struct Case {
        const char *what;
        std::vector<int16_t> pcm;
    } cases[] = {
        {"white noise", noise_pcm(0.5, 1.0, kRate, 2)},
        {"the high-pass: 40 Hz", sine_pcm(40.0, 0.9, 1.0, kRate, 2)},
        {"the shelf: 15 kHz", sine_pcm(15000.0, 0.3, 1.0, kRate, 2)},
        {"noise left, 1 kHz right",
         pair_of(noise_pcm(0.2, 1.0, kRate, 2), sine_pcm(1000.0, 0.5, 1.0, kRate, 2))},
        {"a constant", dc},
        {"full scale, both ends", extremes},
    };
    // Calls of these lengths in turn: whole steps of four frames, frames
    // left over, one frame, and more than the filter takes in one go.
    const int lengths[] = {1, 3, 441, 1024, 5, 4097, 2, 7};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Filter stereo = filter(2), left = filter(1), right = filter(1);
        ASSERT_TRUE(stereo && left && right);
        std::vector<int16_t> l = channel_of(c.pcm, 0), r = channel_of(c.pcm, 1);
        double got = 0.0, want = 0.0;
        size_t frames = l.size(), at = 0;
        for (int i = 0; at < frames; i++) {
            auto n = std::min<size_t>(size_t(lengths[i % 8]), frames - at);
            got += kavo_kweight_energy(stereo.get(), c.pcm.data() + 2 * at, int64_t(n));
            want += kavo_kweight_energy(left.get(), l.data() + at, int64_t(n));
            want += kavo_kweight_energy(right.get(), r.data() + at, int64_t(n));
            at += n;
            ASSERT_NEAR(got, want, 1e-4 * want + 1.0) << "after frame " << at;
        }
        EXPECT_GT(want, 0.0);
    }
}

TEST(MixKweight, AConstantWeighsNothingOnceTheFilterSettles)
{
    // The high-pass takes away the constant; in the stereo form exactly.
    std::vector<int16_t> dc(size_t(kRate) * 2, -12345);
    Filter k = filter(2);
    ASSERT_TRUE(k);
    double first = kavo_kweight_energy(k.get(), dc.data(), kRate / 2);
    double rest = kavo_kweight_energy(k.get(), dc.data(), kRate / 2);
    EXPECT_GT(first, 0.0);
    EXPECT_LT(rest, 1e-6 * first);
}

TEST(MixKweight, ClearForgetsTheMemory)
{
    std::vector<int16_t> noise = noise_pcm(0.3, 0.1, kRate, 2);
    std::vector<int16_t> tone = sine_pcm(60.0, 0.5, 0.1, kRate, 2);
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        auto frames = int64_t(tone.size()) / channels;
        Filter used = filter(channels), fresh = filter(channels);
        ASSERT_TRUE(used && fresh);
        kavo_kweight_energy(used.get(), noise.data(), frames);
        double carried = kavo_kweight_energy(used.get(), tone.data(), frames);
        kavo_kweight_clear(used.get());
        double cleared = kavo_kweight_energy(used.get(), tone.data(), frames);
        EXPECT_EQ(cleared, kavo_kweight_energy(fresh.get(), tone.data(), frames));
        EXPECT_NE(cleared, carried);
    }
}

TEST(MixKweight, RefusesWhatItCannotFilter)
{
    EXPECT_EQ(kavo_kweight_alloc(0, kRate), nullptr);
    EXPECT_EQ(kavo_kweight_alloc(2, 0), nullptr);
    kavo_kweight_free(nullptr);
}

} // namespace
