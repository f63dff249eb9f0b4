// The key change's processor and its reader at a position: pitch, length,
// timing of onsets, the bypass at 0, chunking and jumps, changes of key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/kavo_types.h"
#include "core/mix_key.h"
#include "core/mix_timeline.h"
#include "support/key_signal.h"
#include "support/media.h"
#include "velto/velto/results.h"

using namespace kavo_test;

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;

struct KeyDeleter {
    void operator()(kavo_mix_key *k) const { kavo_mix_key_close(k); }
};
struct KeyedDeleter {
    void operator()(kavo_mix_keyed *k) const { kavo_mix_keyed_close(k); }
};
using Key = std::unique_ptr<kavo_mix_key, KeyDeleter>;
using Keyed = std::unique_ptr<kavo_mix_keyed, KeyedDeleter>;

Key open_key(double semitones, int rate = kRate, int channels = kChannels)
{
    kavo_mix_key *k = nullptr;
    EXPECT_EQ(kavo_mix_key_open(&k, rate, channels, semitones), 0);
    return Key(k);
}

// The whole of `in` through a processor, fed in `chunk`-sized pieces and
// flushed at the end.
std::vector<int16_t> process(kavo_mix_key *k, const std::vector<int16_t> &in, int channels,
                             int chunk)
{
    std::vector<int16_t> out;
    std::vector<int16_t> buf(4096 * size_t(channels));
    auto frames = int64_t(in.size() / size_t(channels));
    auto drain = [&] {
        int32_t n;
        while ((n = kavo_mix_key_take(k, buf.data(), 4096)) > 0)
            out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(n) * channels);
    };
    for (int64_t i = 0; i < frames; i += chunk) {
        auto n = int32_t(std::min<int64_t>(chunk, frames - i));
        kavo_mix_key_put(k, &in[size_t(i) * channels], n);
        drain();
    }
    kavo_mix_key_flush(k);
    drain();
    return out;
}

// A source at a position over a buffer of content; counts its reads.
struct Content {
    std::vector<int16_t> pcm;
    int channels = kChannels;
    int reads = 0;
    int64_t furthest = 0;
    static int32_t read(void *user, int64_t position, int16_t *out, int32_t frames)
    {
        auto *c = static_cast<Content *>(user);
        c->reads++;
        auto total = int64_t(c->pcm.size() / size_t(c->channels));
        int64_t n = std::clamp<int64_t>(total - position, 0, frames);
        if (n > 0)
            memcpy(out, &c->pcm[size_t(position) * c->channels], size_t(n) * c->channels * 2);
        c->furthest = std::max(c->furthest, position + frames);
        return int32_t(n);
    }
};

// Reads [from, from + frames) through a keyed reader in spans of `span`:
// what came, up to where the reads answered less.
std::vector<int16_t> read_keyed(kavo_mix_keyed *s, Content &c, int64_t from, int64_t frames,
                                int32_t span)
{
    std::vector<int16_t> out(size_t(frames) * c.channels, 0);
    int64_t done = 0;
    while (done < frames) {
        auto n = int32_t(std::min<int64_t>(span, frames - done));
        int32_t r = kavo_mix_keyed_read(s, from + done, &out[size_t(done) * c.channels], n,
                                        kRate, c.channels, Content::read, &c);
        EXPECT_GE(r, 0);
        done += std::max(r, 0);
        if (r < n)
            break;
    }
    out.resize(size_t(done) * c.channels);
    return out;
}

std::vector<int16_t> slice(const std::vector<int16_t> &pcm, int channels, int64_t from,
                           int64_t frames)
{
    return {pcm.begin() + ptrdiff_t(from) * channels,
            pcm.begin() + ptrdiff_t(from + frames) * channels};
}

double expected_frequency(double semitones)
{
    return 440.0 * std::pow(2.0, semitones / 12.0);
}

} // namespace

TEST(MixKey, RefusesKeysOutOfRangeAndBadFormats)
{
    kavo_mix_key *k = nullptr;
    for (double bad : {double(NAN), double(INFINITY), -double(INFINITY), 12.001, -12.5, 24.0})
        EXPECT_EQ(kavo_mix_key_open(&k, kRate, kChannels, bad), KAVO_E_ARG) << bad;
    EXPECT_EQ(kavo_mix_key_open(&k, 0, kChannels, 2.0), KAVO_E_ARG);
    EXPECT_EQ(kavo_mix_key_open(&k, kRate, 0, 2.0), KAVO_E_ARG);
    EXPECT_EQ(kavo_mix_key_open(&k, kRate, 9, 2.0), KAVO_E_ARG);
    EXPECT_EQ(kavo_mix_key_open(nullptr, kRate, kChannels, 2.0), KAVO_E_ARG);
    EXPECT_EQ(k, nullptr);
    for (double edge : {12.0, -12.0}) {
        ASSERT_EQ(kavo_mix_key_open(&k, kRate, kChannels, edge), 0) << edge;
        kavo_mix_key_close(k);
        k = nullptr;
    }
    Keyed s(kavo_mix_keyed_alloc());
    EXPECT_EQ(kavo_mix_keyed_set(s.get(), 3.0), 0);
    EXPECT_EQ(kavo_mix_keyed_set(s.get(), NAN), KAVO_E_ARG);
    EXPECT_EQ(kavo_mix_keyed_set(s.get(), -13.0), KAVO_E_ARG);
    EXPECT_EQ(kavo_mix_keyed_asked(s.get()), 3.0); // a refused key leaves the one asked
}

// The pitch of a 440 Hz tone moves by the semitones asked, within a cent,
// and the stream keeps its length to the sample.
TEST(MixKey, ShiftsATonesPitchAndKeepsItsLength)
{
    auto tone = tone_pcm(kRate, kChannels, 3.0, 440.0, 0.5);
    for (double semitones : {2.0, -5.0, 0.5, 12.0, -12.0}) {
        SCOPED_TRACE(semitones);
        Key k = open_key(semitones);
        auto out = process(k.get(), tone, kChannels, 1024);
        ASSERT_EQ(out.size(), tone.size());
        // One second from the middle, away from the stream's start and end.
        auto mid = slice(out, kChannels, kRate, kRate);
        double f = tone_frequency(mid, kChannels, 0, kRate);
        EXPECT_NEAR(cents_off(f, expected_frequency(semitones)), 0.0, 1.0) << f;
        double g = tone_frequency(mid, kChannels, 1, kRate);
        EXPECT_NEAR(cents_off(g, expected_frequency(semitones)), 0.0, 1.0) << g;
    }
}

// An onset is heard where it was: the processor takes its own delay out.
TEST(MixKey, AnOnsetIsHeardWhereItWas)
{
    // Silence, then a loud tone from 2.000 s; a second sound's onset at
    // 3.5 s after a gap.
    auto in = tone_pcm(kRate, kChannels, 4.5, 440.0, 0.7, 2.0);
    for (int64_t i = int64_t(2.5 * kRate); i < int64_t(3.5 * kRate); i++)
        for (int c = 0; c < kChannels; c++)
            in[size_t(i) * kChannels + c] = 0;
    const int64_t tolerance = kRate / 1000; // 1 ms
    for (double semitones : {2.0, -5.0, 0.5, 12.0, -12.0, 7.25}) {
        SCOPED_TRACE(semitones);
        Key k = open_key(semitones);
        auto out = process(k.get(), in, kChannels, 1024);
        ASSERT_EQ(out.size(), in.size());
        for (double at : {2.0, 3.5}) {
            SCOPED_TRACE(at);
            int64_t from = int64_t(std::llround((at - 0.2) * kRate));
            int64_t before = onset_sample(in, kChannels, kRate, from);
            int64_t after = onset_sample(out, kChannels, kRate, from);
            ASSERT_GE(before, 0);
            ASSERT_GE(after, 0);
            EXPECT_NEAR(double(after - before), 0.0, double(tolerance))
                << "delay measured " << kavo_mix_key_delay(k.get());
        }
    }
}

// The processor's output does not depend on how its input was cut up or
// on how far its worker had gone when it was taken, and a reset (even one
// that finds the worker stretching) starts a stream that comes out as a
// fresh one's.
TEST(MixKey, OutputIndependentOfChunkingAndReset)
{
    auto tone = tone_pcm(kRate, kChannels, 1.5, 440.0, 0.5, 0.1);
    Key k = open_key(3.0);
    auto a = process(k.get(), tone, kChannels, 1024);
    kavo_mix_key_reset(k.get());
    auto b = process(k.get(), tone, kChannels, 1024);
    EXPECT_EQ(a, b);
    Key fresh = open_key(3.0);
    EXPECT_EQ(process(fresh.get(), tone, kChannels, 1024), a);

    // All of it put before anything is taken, then taken in odd pieces.
    auto frames = int32_t(tone.size() / kChannels);
    kavo_mix_key_reset(k.get());
    for (int32_t i = 0; i < frames; i += 700)
        kavo_mix_key_put(k.get(), &tone[size_t(i) * kChannels], std::min(700, frames - i));
    kavo_mix_key_flush(k.get());
    std::vector<int16_t> c(tone.size());
    int32_t got = 0, n;
    while ((n = kavo_mix_key_take(k.get(), &c[size_t(got) * kChannels], std::min(333, frames - got))) > 0)
        got += n;
    EXPECT_EQ(got, frames);
    EXPECT_EQ(c, a);

    // Reset and closed with the worker still stretching what was put.
    for (Key *p : {&k, &fresh}) {
        kavo_mix_key_reset(p->get());
        kavo_mix_key_put(p->get(), tone.data(), frames);
    }
    kavo_mix_key_reset(k.get());
    EXPECT_EQ(process(k.get(), tone, kChannels, 1024), a);
    fresh.reset();
}

TEST(MixKey, ZeroSemitonesIsTheInputItself)
{
    auto tone = tone_pcm(kRate, kChannels, 0.5, 440.0, 0.5);
    Key k = open_key(0.0);
    EXPECT_EQ(kavo_mix_key_latency(k.get()), 0);
    EXPECT_EQ(process(k.get(), tone, kChannels, 333), tone);

    Content c{tone};
    Keyed s(kavo_mix_keyed_alloc());
    EXPECT_FALSE(kavo_mix_keyed_active(s.get()));
    EXPECT_EQ(read_keyed(s.get(), c, 1000, 8000, 1024), slice(tone, kChannels, 1000, 8000));
    // Straight through: one read of the source per span, nothing ahead.
    EXPECT_EQ(c.reads, 8);
    EXPECT_EQ(c.furthest, 9000);
    EXPECT_EQ(kavo_mix_keyed_reads_to(s.get(), 9000, 1024), 10024);
}

// What a keyed reader gives at a position does not depend on the spans it
// was asked for; a jump to a position gives the same samples every time.
TEST(MixKeyed, SameSamplesForAnySpansAndAfterEveryJump)
{
    auto tone = tone_pcm(kRate, kChannels, 3.0, 440.0, 0.5);
    Content c{tone};
    Keyed s(kavo_mix_keyed_alloc());
    ASSERT_EQ(kavo_mix_keyed_set(s.get(), -5.0), 0);
    auto blocks = read_keyed(s.get(), c, 0, 2 * kRate, 1024);
    Keyed t(kavo_mix_keyed_alloc());
    kavo_mix_keyed_set(t.get(), -5.0);
    auto odd = read_keyed(t.get(), c, 0, 2 * kRate, 777);
    EXPECT_EQ(blocks, odd);

    // A reader that read past position p and one that jumps there from
    // elsewhere give the same samples from p on, every time.
    const int64_t p = 50000;
    kavo_mix_keyed_restart(s.get());
    auto first = read_keyed(s.get(), c, p, 20000, 1024);
    read_keyed(s.get(), c, 90000, 4096, 1024); // somewhere else
    c.furthest = 0;
    auto again = read_keyed(s.get(), c, p, 20000, 512);
    EXPECT_EQ(first, again);
    // The processor read ahead of the span only as far as it said it would.
    EXPECT_LE(c.furthest, kavo_mix_keyed_reads_to(s.get(), p + 20000 - 512, 512));
    // After settling, a jump is close to reading on (the same tone keyed).
    double f = tone_frequency(first, kChannels, 0, kRate);
    EXPECT_NEAR(cents_off(f, expected_frequency(-5.0)), 0.0, 1.0);
}

// The content's end is the keyed stream's end: as many samples as the
// source had, then nothing.
TEST(MixKeyed, EndsWhereTheContentEnds)
{
    auto tone = tone_pcm(kRate, kChannels, 1.0, 440.0, 0.5);
    tone.resize(size_t(kRate - 123) * kChannels);
    Content c{tone};
    Keyed s(kavo_mix_keyed_alloc());
    kavo_mix_keyed_set(s.get(), 4.0);
    auto out = read_keyed(s.get(), c, 0, 2 * kRate, 1024);
    EXPECT_EQ(out.size(), tone.size());
    EXPECT_TRUE(kavo_mix_keyed_drained(s.get()));
    std::vector<int16_t> more(1024 * kChannels);
    EXPECT_EQ(kavo_mix_keyed_read(s.get(), int64_t(out.size() / kChannels), more.data(), 1024,
                                  kRate, kChannels, Content::read, &c),
              0);
}

// A change of key while reading on crossfades into the new key: no step
// in the waveform, the new pitch after it, and at 0 the very content again.
TEST(MixKeyed, ChangesKeyWithoutAClickAndBackToTheContent)
{
    auto tone = tone_pcm(kRate, kChannels, 6.0, 440.0, 0.5);
    Content c{tone};
    Keyed s(kavo_mix_keyed_alloc());
    auto start = read_keyed(s.get(), c, 0, kRate, 1024);
    ASSERT_EQ(start, slice(tone, kChannels, 0, kRate));
    kavo_mix_keyed_set(s.get(), 2.0);
    auto up = read_keyed(s.get(), c, kRate, 2 * kRate, 1024);
    kavo_mix_keyed_set(s.get(), -3.0);
    auto down = read_keyed(s.get(), c, 3 * kRate, kRate, 1024);
    kavo_mix_keyed_set(s.get(), 0.0);
    auto back = read_keyed(s.get(), c, 4 * kRate, 2 * kRate, 1024);
    ASSERT_EQ(back.size(), size_t(2 * kRate) * kChannels);

    std::vector<int16_t> all = start;
    for (auto *part : {&up, &down, &back})
        all.insert(all.end(), part->begin(), part->end());
    // A 440 Hz tone at half scale moves at most about 1500 per sample at
    // 2 semitones up; a click would jump far more.
    int worst = 0;
    for (size_t i = kChannels; i < all.size(); i += kChannels)
        worst = std::max(worst, std::abs(all[i] - all[i - kChannels]));
    EXPECT_LT(worst, 2200);
    double f = tone_frequency(slice(all, kChannels, int64_t(1.5 * kRate), kRate / 2), kChannels,
                              0, kRate);
    EXPECT_NEAR(cents_off(f, expected_frequency(2.0)), 0.0, 1.0);
    f = tone_frequency(slice(all, kChannels, int64_t(3.3 * kRate), kRate / 2), kChannels, 0, kRate);
    EXPECT_NEAR(cents_off(f, expected_frequency(-3.0)), 0.0, 1.0);
    // Back at 0, the reader reads the source straight through again.
    EXPECT_FALSE(kavo_mix_keyed_active(s.get()));
    EXPECT_EQ(slice(all, kChannels, int64_t(5 * kRate), kRate),
              slice(tone, kChannels, int64_t(5 * kRate), kRate));
}

// A source on the timeline read straight at 0 semitones, then keyed while
// reading on: the key change goes on from where the straight reads were,
// without a step in the waveform.
TEST(MixKeyed, TimelineSourceKeyedWhileReadingOnHasNoStep)
{
    struct Tone {
        static int32_t read(void *, const char *, int64_t position, uint8_t *buffer, int32_t len)
        {
            auto *out = reinterpret_cast<int16_t *>(buffer);
            for (int32_t f = 0; f < len / 4; f++) {
                auto v = int16_t(std::lrint(16000.0 * std::sin(2 * M_PI * 440.0 *
                                                                double(position + f) / kRate)));
                out[2 * f] = out[2 * f + 1] = v;
            }
            return len;
        }
    };
    kavo_mix_timeline *t = nullptr;
    ASSERT_EQ(kavo_mix_timeline_callback(&t, Tone::read, nullptr, nullptr), 0);
    std::vector<int16_t> all;
    std::vector<int16_t> block(1024 * kChannels);
    for (int b = 0; b < 80; b++) {
        if (b == 23) {
            ASSERT_EQ(kavo_mix_keyed_set(kavo_mix_timeline_key(t), 3.0), 0);
        }
        ASSERT_EQ(kavo_mix_timeline_read(t, "tone", int64_t(b) * 1024, block.data(), 1024, kRate,
                                         kChannels),
                  1024);
        all.insert(all.end(), block.begin(), block.end());
    }
    kavo_mix_timeline_close(t);
    int worst = 0;
    for (size_t i = kChannels; i < all.size(); i += kChannels)
        worst = std::max(worst, std::abs(all[i] - all[i - kChannels]));
    EXPECT_LT(worst, 2000); // 523 Hz at this level moves by about 1200 a sample
    EXPECT_NEAR(cents_off(tone_frequency(slice(all, kChannels, 40 * 1024, kRate / 2), kChannels, 0,
                                         kRate),
                          expected_frequency(3.0)),
                0.0, 1.0);
}
