// Sources on the media's timeline, through the mixer: whatever seeks,
// loops and in-points do, the sample heard at every media time is the
// content the timeline places there. The sources' PCM is their own sample
// counter, so every check is exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/mixer.h"
#include "velto/velto/results.h"

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 1024;

// The value a counter source writes for its own sample p: never 0, so
// silence and content are told apart.
int16_t counter(int64_t p)
{
    return static_cast<int16_t>(p % 30000 + 1);
}

// A counter source of `length` samples (-1: endless) in the mix's format;
// it may refuse every jump (a live input).
struct Counter {
    int64_t length = -1;
    bool refuses_jumps = false;
    int64_t next = -1; // where it would read on
    int calls = 0;

    static int32_t read(void *user, const char *, int64_t position, uint8_t *buffer, int32_t len)
    {
        auto *c = static_cast<Counter *>(user);
        c->calls++;
        if (c->refuses_jumps && c->next >= 0 && position != c->next)
            return KAVO_MIX_CANNOT_SEEK;
        int32_t frames = len / 4;
        if (c->length >= 0)
            frames = static_cast<int32_t>(std::clamp<int64_t>(c->length - position, 0, frames));
        auto *out = reinterpret_cast<int16_t *>(buffer);
        for (int32_t f = 0; f < frames; f++)
            out[2 * f] = out[2 * f + 1] = counter(position + f);
        c->next = position + frames;
        return frames * 4;
    }
};

// Where a source's window and content lie, in samples.
struct Placement {
    int64_t start, end; // the window on the timeline; end -1: none
    int64_t in = 0;     // in-point
    int64_t loop = 0;   // loop length; 0: no loop
};

// The content heard at media sample m, 0 for silence.
int16_t expected_at(const Placement &p, int64_t m, int64_t content_length)
{
    if (m < p.start || (p.end >= 0 && m >= p.end))
        return 0;
    int64_t j = m - p.start;
    if (p.loop > 0)
        j %= p.loop;
    int64_t pos = p.in + j;
    if (content_length >= 0 && pos >= content_length)
        return 0;
    return counter(pos);
}

class Timeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        mixer = kavo_amixer_alloc();
        ASSERT_NE(mixer, nullptr);
        ASSERT_EQ(kavo_amixer_open(mixer, 2, kRate), 0);
    }
    void TearDown() override { kavo_amixer_close(mixer); }

    void add(Counter &c, double start, double length, const kavo_mix_options &o)
    {
        kavo_mix_timeline *t = nullptr;
        ASSERT_EQ(kavo_mix_timeline_callback(&t, Counter::read, &c, &o), 0);
        ASSERT_EQ(kavo_amixer_add_timeline_source(mixer, "counter", start, length, t), 0);
    }

    // Mixes `blocks` blocks from media sample `at` and checks every sample.
    void mix_and_check(int64_t at, int blocks, const Placement &p, int64_t content_length)
    {
        std::vector<int16_t> out(2 * kBlock);
        for (int b = 0; b < blocks; b++) {
            ASSERT_EQ(kavo_amixer_get_mix_data(mixer, reinterpret_cast<uint8_t *>(out.data()), kBlock), 0);
            for (int f = 0; f < kBlock; f++) {
                int64_t m = at + int64_t(b) * kBlock + f;
                int16_t want = expected_at(p, m, content_length);
                ASSERT_EQ(out[2 * f], want) << "media sample " << m;
                ASSERT_EQ(out[2 * f + 1], want) << "media sample " << m;
            }
        }
    }

    // Seeks at random moments (into, before, after and across the window)
    // and checks what follows each seek.
    void seek_storm(const Placement &p, int64_t content_length, unsigned seed)
    {
        std::mt19937 rng(seed);
        int64_t span = (p.end >= 0 ? p.end : p.start + 3 * kRate) + kRate;
        ASSERT_EQ(kavo_amixer_seek(mixer, 0.0), 0);
        mix_and_check(0, 10, p, content_length);
        for (int i = 0; i < 120; i++) {
            int64_t to = std::uniform_int_distribution<int64_t>(0, span)(rng);
            if (i % 7 == 0)
                to = p.start - std::uniform_int_distribution<int64_t>(0, 3 * kBlock)(rng);
            to = std::max<int64_t>(0, to);
            ASSERT_EQ(kavo_amixer_seek(mixer, double(to) / kRate), 0);
            int64_t landed = std::llround(mixer->clock * kRate);
            ASSERT_EQ(landed, to);
            mix_and_check(to, std::uniform_int_distribution<int>(1, 12)(rng), p, content_length);
        }
    }

    kavo_amixer *mixer = nullptr;
};

TEST_F(Timeline, EveryMediaTimeHearsTheContentAtItsOffsetThroughSeeks)
{
    Counter c;
    kavo_mix_options o{};
    o.in_point = 0.25;
    add(c, 1.0, 2.0, o);
    seek_storm({kRate, 3 * kRate, kRate / 4}, -1, 1);
}

// A content that ends inside its window is silent to the window's end, and
// plays again after a seek back into it.
TEST_F(Timeline, ShortContentEndsInsideItsWindowAndPlaysAgainAfterASeek)
{
    Counter c;
    c.length = kRate / 2;
    add(c, 0.5, 2.0, kavo_mix_options{});
    seek_storm({kRate / 2, kRate / 2 + 2 * kRate, 0}, c.length, 2);
}

// Loops repeat the content from the in-point, sample-exact at every join:
// with a loop length, and with none (the content's end is the join).
TEST_F(Timeline, LoopsRepeatFromTheInPointSampleExact)
{
    struct Case {
        double loop_length;
        int64_t content;
        int64_t period; // samples from the in-point to the join
    } cases[] = {{0.3, -1, std::llround(0.3 * kRate)}, {0.0, 20000, 20000 - 4410}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.loop_length);
        TearDown();
        SetUp();
        Counter c;
        c.length = k.content;
        kavo_mix_options o{};
        o.in_point = 0.1;
        o.loop = 1;
        o.loop_length = k.loop_length;
        add(c, 0.2, 3.0, o);
        Placement p{std::llround(0.2 * kRate), std::llround(3.2 * kRate), 4410, k.period};
        // The first pass learns where the content ends; then seeks anywhere.
        mix_and_check(0, 140, p, -1);
        seek_storm(p, -1, 3);
    }
}

// A source that cannot jump is silent from the refused jump until its
// window starts again, and the refusal is answered once.
TEST_F(Timeline, SourceThatCannotSeekIsSilentUntilItsWindowStartsAgain)
{
    Counter c;
    c.refuses_jumps = true;
    add(c, 0.1, -1.0, kavo_mix_options{});
    Placement p{4410, -1, 0, 0};
    mix_and_check(0, 20, p, -1);
    ASSERT_EQ(kavo_amixer_seek(mixer, 2.0), 0);
    std::vector<int16_t> out(2 * kBlock);
    for (int b = 0; b < 30; b++) {
        ASSERT_EQ(kavo_amixer_get_mix_data(mixer, reinterpret_cast<uint8_t *>(out.data()), kBlock), 0);
        ASSERT_EQ(std::count(out.begin(), out.end(), 0), long(out.size())) << "block " << b;
    }
    int calls = c.calls;
    EXPECT_EQ(mixer->sources[0].ended, 0);
    // Back before its start: due again, from its first sample.
    ASSERT_EQ(kavo_amixer_seek(mixer, 0.0), 0);
    c.next = -1; // the live input starts over
    mix_and_check(0, 20, p, -1);
    EXPECT_GT(c.calls, calls);
}

// A 48 kHz mono float source is heard in both channels of the 44.1 kHz
// mix, at its place on the timeline after a seek.
TEST_F(Timeline, CallbackInItsOwnFormatIsConvertedAndStaysOnTheTimeline)
{
    struct Sine {
        static int32_t read(void *, const char *, int64_t position, uint8_t *buffer, int32_t len)
        {
            auto *out = reinterpret_cast<float *>(buffer);
            int32_t frames = len / 4;
            for (int32_t f = 0; f < frames; f++)
                out[f] = float(0.5 * std::sin(2 * M_PI * 300.0 * double(position + f) / 48000.0));
            return len;
        }
    };
    kavo_mix_options o{};
    o.sample_rate = 48000;
    o.channels = 1;
    o.sample_fmt = 3; // float
    kavo_mix_timeline *t = nullptr;
    ASSERT_EQ(kavo_mix_timeline_callback(&t, Sine::read, nullptr, &o), 0);
    ASSERT_EQ(kavo_amixer_add_timeline_source(mixer, "sine", 0.5, -1.0, t), 0);
    for (double at : {0.0, 1.7, 0.9}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(kavo_amixer_seek(mixer, at), 0);
        std::vector<int16_t> out(2 * kBlock * 40);
        for (int b = 0; b < 40; b++)
            ASSERT_EQ(kavo_amixer_get_mix_data(
                          mixer, reinterpret_cast<uint8_t *>(out.data() + 2 * kBlock * b), kBlock),
                      0);
        double dot = 0, ee = 0, oo = 0;
        int64_t first = std::llround(at * kRate);
        for (int64_t f = 0; f < kBlock * 40; f++) {
            ASSERT_EQ(out[2 * f], out[2 * f + 1]) << "frame " << f;
            double t_media = double(first + f) / kRate;
            // Skip the resampler's settling after each jump.
            if (t_media < 0.5 || f < 64)
                continue;
            double e = std::sin(2 * M_PI * 300.0 * (t_media - 0.5));
            dot += e * out[2 * f];
            ee += e * e;
            oo += double(out[2 * f]) * out[2 * f];
        }
        if (at < 0.5) {
            ASSERT_EQ(out[0], 0);
        }
        ASSERT_GT(ee, 0.0);
        EXPECT_GT(dot / std::sqrt(ee * oo), 0.999) << "in place on the timeline";
        double level = std::sqrt(oo / ee) / 16384.0;
        EXPECT_GT(level, 0.65);
        EXPECT_LT(level, 1.05);
    }
}

// Equal-power fades follow sin(x * pi / 2) of the linear ramp, in and out.
TEST_F(Timeline, EqualPowerFadesFollowTheSineOfTheRamp)
{
    Counter unused;
    (void)unused;
    auto constant = [](void *, const char *, int64_t, uint8_t *buffer, int32_t len) -> int32_t {
        auto *out = reinterpret_cast<int16_t *>(buffer);
        for (int32_t i = 0; i < len / 2; i++)
            out[i] = 20000;
        return len;
    };
    kavo_mix_timeline *t = nullptr;
    ASSERT_EQ(kavo_mix_timeline_callback(&t, constant, nullptr, nullptr), 0);
    ASSERT_EQ(kavo_amixer_add_timeline_source(mixer, "c", 0.0, 1.0, t), 0);
    ASSERT_EQ(kavo_amixer_set_fade(mixer, "c", 0.25, 0.25), 0);
    ASSERT_EQ(kavo_amixer_set_fade_curve(mixer, "c", KAVO_AMIXER_FADE_EQUAL_POWER), 0);
    EXPECT_EQ(kavo_amixer_set_fade_curve(mixer, "c", 7), KAVO_E_ARG);
    EXPECT_EQ(kavo_amixer_set_fade_curve(mixer, "none", 0), KAVO_E_UNSUPPORTED);
    std::vector<int16_t> out(2 * kBlock * 44);
    for (int b = 0; b < 44; b++)
        ASSERT_EQ(kavo_amixer_get_mix_data(
                      mixer, reinterpret_cast<uint8_t *>(out.data() + 2 * kBlock * b), kBlock),
                  0);
    const int64_t n = kRate, fade = std::llround(0.25 * kRate);
    for (int64_t k = 0; k < n; k++) {
        double g = 1.0;
        if (k < fade)
            g *= std::sin(M_PI / 2 * double(k) / double(fade));
        if (n - 1 - k < fade)
            g *= std::sin(M_PI / 2 * double(n - 1 - k) / double(fade));
        ASSERT_NEAR(out[2 * k], 20000.0 * g, 1.0) << "sample " << k;
    }
}

} // namespace
