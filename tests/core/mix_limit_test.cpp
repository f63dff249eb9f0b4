// The look-ahead true-peak limiter, through the mixer: loud mixes of many
// kinds stay under the ceiling as an independent oversampled meter reads
// it, without a delay and with a gain that moves smoothly; mixes under the
// ceiling come out exactly as the running limiter gives them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/mix_limit.h"
#include "core/mixer.h"
#include "support/true_peak.h"

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 1024;

using Samples = std::vector<int16_t>;
// Interleaved sample i of a source, counted from its first block.
using Signal = std::function<int16_t(int64_t i)>;

int16_t clamp16(double v)
{
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

Signal sine(double hz, double amplitude, double phase = 0.0, int channels = 2)
{
    return [=](int64_t i) {
        double t = double(i / channels) / kRate;
        return clamp16(amplitude * std::sin(2 * M_PI * hz * t + phase));
    };
}

// White noise, a fixed function of the sample's index.
Signal noise(uint32_t seed, int amplitude)
{
    return [=](int64_t i) {
        uint64_t x = (uint64_t(i) + 1) * 0x9e3779b97f4a7c15ull ^ (uint64_t(seed) << 40);
        x ^= x >> 31;
        x *= 0xbf58476d1ce4e5b9ull;
        x ^= x >> 29;
        return int16_t(int64_t(x % uint64_t(2 * amplitude + 1)) - amplitude);
    };
}

// `count` tones of random frequencies up to `max_hz` and random phases,
// whose sum has an RMS of `rms`: a loud signal with peaks between samples,
// band-limited as an encoded save is.
Signal tones(uint32_t seed, int count, double max_hz, double rms, int channels = 2)
{
    std::vector<Signal> parts;
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return double(x % 1000003) / 1000003.0;
    };
    std::vector<double> hz, phase;
    for (int k = 0; k < count; k++) {
        hz.push_back(20 + next() * (max_hz - 20));
        phase.push_back(next() * 2 * M_PI);
    }
    return [=](int64_t i) {
        double t = double(i / channels) / kRate, v = 0;
        for (int k = 0; k < count; k++)
            v += std::sin(2 * M_PI * hz[size_t(k)] * t + phase[size_t(k)] + double(i % channels));
        return clamp16(v * rms / std::sqrt(count / 2.0));
    };
}

// Quiet, then loud from sample `at` (frames) on for `length` frames, again
// every `period` frames.
Signal bursts(Signal loud, int64_t at, int64_t length, int64_t period, int channels = 2)
{
    return [=](int64_t i) {
        int64_t f = i / channels;
        bool on = f >= at && (f - at) % period < length;
        return on ? loud(i) : int16_t(loud(i) / 64);
    };
}

// A mixer of callback sources, each a Signal read in order.
class Mix {
public:
    explicit Mix(std::vector<Signal> sources, int channels = 2) : signals(std::move(sources))
    {
        mixer = kavo_amixer_alloc();
        mixer->call = &Mix::call;
        mixer->user = this;
        positions.assign(signals.size(), 0);
        for (size_t s = 0; s < signals.size(); s++)
            kavo_amixer_add_source(mixer, std::to_string(s).c_str(), 0.0, -1.0);
        kavo_amixer_open(mixer, channels, kRate);
    }
    ~Mix() { kavo_amixer_close(mixer); }
    Mix(const Mix &) = delete;
    Mix &operator=(const Mix &) = delete;

    // `frames` frames in blocks of `count`.
    Samples run(int64_t frames, int count = kBlock)
    {
        Samples all;
        while (int64_t(all.size()) < frames * mixer->channels) {
            Samples out(size_t(count * mixer->channels));
            EXPECT_EQ(kavo_amixer_get_mix_data(mixer, reinterpret_cast<uint8_t *>(out.data()),
                                               count),
                      0);
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    }
    // The unlimited sum of the sources over the same samples.
    std::vector<double> sums(int64_t samples) const
    {
        std::vector<double> sum(size_t(samples), 0.0);
        for (const Signal &s : fresh) {
            for (int64_t i = 0; i < samples; i++)
                sum[size_t(i)] += s(i);
        }
        return sum;
    }
    void rewind()
    {
        positions.assign(signals.size(), 0);
        kavo_amixer_seek(mixer, 0.0);
    }

    kavo_amixer *mixer;
    std::vector<Signal> fresh; // copies made before any read, for sums()

private:
    static int32_t call(void *user, const char *name, uint8_t *buf, int32_t len)
    {
        auto *self = static_cast<Mix *>(user);
        size_t s = std::stoul(name);
        auto *out = reinterpret_cast<int16_t *>(buf);
        for (int j = 0; j < len / 2; j++)
            out[j] = self->signals[s](self->positions[s]++);
        return len;
    }
    std::vector<Signal> signals;
    std::vector<int64_t> positions;
};

struct Loud {
    const char *name;
    std::function<std::vector<Signal>()> sources;
    double ceiling_db;
};

// Loud mixes that a plain clip would take far above the ceiling, with
// inter-sample peaks (tones near a quarter and half of the rate, noise),
// onsets that land inside a block and on a block's first sample.
const Loud kLoud[] = {
    {"random tones up to 16 kHz", [] { return std::vector<Signal>{tones(1, 40, 16000, 8000), tones(2, 40, 16000, 8000)}; },
     -1.0},
    {"tone at rate/4, 45 degrees",
     [] { return std::vector<Signal>{sine(kRate / 4.0, 30000, M_PI / 4), sine(kRate / 4.0, 30000, M_PI / 4)}; },
     -1.0},
    {"high tones beating",
     [] { return std::vector<Signal>{sine(15001, 24000), sine(13003, 24000), sine(11025, 20000)}; },
     -0.1},
    {"bass and a voice-like tone",
     [] { return std::vector<Signal>{sine(55, 30000), sine(997, 20000), tones(3, 20, 8000, 3000)}; }, -3.0},
    {"bursts inside blocks",
     [] { return std::vector<Signal>{bursts(tones(4, 30, 12000, 9000), 700, 300, 2900), tones(6, 10, 5000, 7000), sine(440, 8000)}; },
     -1.0},
    {"bursts on block starts",
     [] { return std::vector<Signal>{bursts(sine(9000, 32767), 4096, 2048, 8192), tones(5, 20, 16000, 6000)}; },
     -1.0},
    // Samples under the ceiling, true peaks 3 dB above them and over it:
    // the spans must be interpolated although no sample comes near.
    {"inter-sample peaks over samples under the ceiling",
     [] { return std::vector<Signal>{sine(kRate / 4.0, 13762, M_PI / 4), sine(kRate / 4.0, 13762, M_PI / 4)}; },
     -3.0},
    {"ten sources", [] {
         std::vector<Signal> v;
         for (uint32_t s = 0; s < 10; s++)
             v.push_back(s % 2 ? tones(10 + s, 10, 14000, 4000) : sine(200.0 + 300 * s, 10000));
         return v;
     }, -2.0},
};

TEST(MixLimit, LoudMixesStayUnderTheCeiling)
{
    for (const Loud &c : kLoud) {
        SCOPED_TRACE(c.name);
        Mix running(c.sources());
        Mix limited(c.sources());
        ASSERT_EQ(kavo_amixer_set_limiter(limited.mixer, KAVO_LIMITER_TRUE_PEAK, c.ceiling_db), 0);
        const int64_t frames = kRate; // a second
        Samples clipped = running.run(frames), out = limited.run(frames);
        double before = kavo_test::true_peak_db(clipped, 2);
        double after = kavo_test::true_peak_db(out, 2);
        EXPECT_GT(before, c.ceiling_db + 0.5) << "the case is not loud";
        // Under the ceiling, and under it by about the margin that the
        // limiter keeps for the encoder (the most is where a loud onset
        // falls on a block's first sample).
        EXPECT_LE(after, c.ceiling_db - KAVO_MIX_LIMIT_MARGIN_DB + 0.3);
        // Not squashed: the loudest part comes close to the ceiling.
        EXPECT_GE(after, c.ceiling_db - KAVO_MIX_LIMIT_MARGIN_DB - 1.0);
    }
}

// Other channel counts: a span's gain ramp across more or fewer samples,
// and with many channels runs (chunks of the block) shorter than a span.
// With 6 channels a peak falls in the last frames of a run, whose future
// the limiter reads as the run reflected: it passes by half a dB there.
TEST(MixLimit, EveryChannelCountStaysUnderTheCeiling)
{
    for (int channels : {1, 6, 200}) {
        SCOPED_TRACE(channels);
        auto sources = [channels] {
            return std::vector<Signal>{tones(21, 12, 14000, 9000, channels),
                                       sine(kRate / 4.0, 20000, M_PI / 4, channels)};
        };
        Mix running(sources(), channels), limited(sources(), channels);
        ASSERT_EQ(kavo_amixer_set_limiter(limited.mixer, KAVO_LIMITER_TRUE_PEAK, -1.0), 0);
        const int64_t frames = channels > 100 ? 4 * kBlock : kRate / 4;
        double before = kavo_test::true_peak_db(running.run(frames), channels);
        double after = kavo_test::true_peak_db(limited.run(frames), channels);
        EXPECT_GT(before, -0.5) << "the case is not loud";
        EXPECT_LE(after, -1.0 - KAVO_MIX_LIMIT_MARGIN_DB + 0.6);
        EXPECT_GE(after, -1.0 - KAVO_MIX_LIMIT_MARGIN_DB - 1.0);
    }
}

// The output is the mix times a gain at every sample: no delay against the
// input, no clipping, and a gain that moves smoothly (it may step down only
// where a block begins).
TEST(MixLimit, OutputIsTheMixTimesASmoothGainWithoutDelay)
{
    for (const Loud &c : kLoud) {
        SCOPED_TRACE(c.name);
        Mix m(c.sources());
        m.fresh = c.sources();
        ASSERT_EQ(kavo_amixer_set_limiter(m.mixer, KAVO_LIMITER_TRUE_PEAK, c.ceiling_db), 0);
        const int64_t frames = kRate / 2;
        Samples out = m.run(frames);
        std::vector<double> sum = m.sums(int64_t(out.size()));
        double last = -1;
        int64_t last_at = -10;
        int64_t jumps = 0;
        for (size_t i = 0; i < out.size(); i++) {
            if (std::fabs(sum[i]) < 2000)
                continue;
            double r = out[i] / sum[i];
            ASSERT_GE(r, 0.0) << "sample " << i;
            ASSERT_LE(r, 1.0 + 1.0 / 2000) << "sample " << i;
            int64_t frame = int64_t(i) / 2;
            bool near = frame - last_at <= 2;
            bool block_start = frame % kBlock <= 1;
            // 1/2000 of rounding, and the gain's own move over two frames.
            if (near && !block_start && std::fabs(r - last) > 0.03)
                jumps++;
            last = r;
            last_at = frame;
        }
        EXPECT_EQ(jumps, 0);
    }
}

// Where the true peak stays under the ceiling, the output is what the
// running limiter gives, sample for sample, for sources summed exactly (at
// gains that are whole or short binary fractions), and within a unit of
// it where the look-ahead limiter's float sum rounds otherwise; so is a
// quiet stretch after a loud one once the gain has recovered.
TEST(MixLimit, UnderTheCeilingTheMixIsUntouched)
{
    auto quiet = [] {
        return std::vector<Signal>{noise(7, 6000), sine(1000, 6000), sine(15000, 4000)};
    };
    auto loud_then_quiet = [] {
        Signal loud = noise(8, 30000);
        return std::vector<Signal>{[loud](int64_t i) {
                                       return i < 2 * 8192 ? loud(i) : int16_t(loud(i) / 4);
                                   },
                                   sine(300, 6000)};
    };
    struct Case {
        const char *name;
        std::function<std::vector<Signal>()> sources;
        int64_t equal_from; // frames
        double gain;        // of every source
        int within;         // the largest difference allowed
    } cases[] = {{"quiet", quiet, 0, 1.0, 0},
                 {"quiet, at half gain", quiet, 0, 0.5, 0},
                 {"quiet, at 0.8", quiet, 0, 0.8, 1},
                 {"loud, then quiet", loud_then_quiet, kRate * 3 / 4, 1.0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mix running(c.sources()), limited(c.sources());
        ASSERT_EQ(kavo_amixer_set_limiter(limited.mixer, KAVO_LIMITER_TRUE_PEAK, -1.0), 0);
        for (Mix *m : {&running, &limited}) {
            for (size_t s = 0; s < c.sources().size(); s++)
                ASSERT_EQ(kavo_amixer_set_gain(m->mixer, std::to_string(s).c_str(), c.gain), 0);
        }
        Samples a = running.run(kRate), b = limited.run(kRate);
        ASSERT_EQ(a.size(), b.size());
        int most = 0;
        for (size_t i = size_t(c.equal_from * 2); i < a.size(); i++)
            most = std::max(most, std::abs(a[i] - b[i]));
        EXPECT_LE(most, c.within);
        // The loud part was limited (the running limiter clipped it).
        if (c.equal_from > 0) {
            EXPECT_NE(a[1000], b[1000]);
        }
    }
}

// The same samples in every run from the same start: two mixers, and one
// mixer after a seek back to 0 (which starts the limiter afresh).
TEST(MixLimit, SameStartSameSamples)
{
    auto sources = [] {
        return std::vector<Signal>{bursts(noise(9, 32767), 300, 500, 3000), sine(60, 25000)};
    };
    Mix a(sources()), b(sources());
    for (Mix *m : {&a, &b})
        ASSERT_EQ(kavo_amixer_set_limiter(m->mixer, KAVO_LIMITER_TRUE_PEAK, -1.0), 0);
    Samples first = a.run(kRate / 4);
    EXPECT_EQ(first, b.run(kRate / 4));
    a.rewind();
    EXPECT_EQ(first, a.run(kRate / 4));
}

TEST(MixLimit, SetterChecksItsArguments)
{
    Mix m({sine(440, 30000), sine(440, 30000)});
    for (double bad : {0.5, -60.5, double(NAN), double(INFINITY)})
        EXPECT_EQ(kavo_amixer_set_limiter(m.mixer, KAVO_LIMITER_TRUE_PEAK, bad), -255) << bad;
    EXPECT_EQ(kavo_amixer_set_limiter(m.mixer, 2, -1.0), -255);
    EXPECT_EQ(kavo_amixer_set_limiter(m.mixer, -1, -1.0), -255);
    EXPECT_EQ(kavo_amixer_set_limiter(nullptr, KAVO_LIMITER_TRUE_PEAK, -1.0), -255);
    // The refusals left the running limiter, which clips.
    Samples out = m.run(kBlock);
    EXPECT_NE(std::find(out.begin(), out.end(), int16_t(32767)), out.end());
    // Back to the running limiter from the look-ahead one.
    ASSERT_EQ(kavo_amixer_set_limiter(m.mixer, KAVO_LIMITER_TRUE_PEAK, 0.0), 0);
    EXPECT_LE(kavo_test::true_peak_db(m.run(kRate / 4), 2), -0.4);
    ASSERT_EQ(kavo_amixer_set_limiter(m.mixer, KAVO_LIMITER_RUNNING, -1.0), 0);
    out = m.run(kBlock);
    EXPECT_NE(std::find(out.begin(), out.end(), int16_t(32767)), out.end());
}

} // namespace
