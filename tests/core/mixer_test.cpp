// The audio mixer: when sources are pulled, what a callback's result means,
// what the selection sums, and the gain limiter sample by sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/mixer.h"
#include "support/limiter_model.h"

namespace {

constexpr int kBlock = 1024;
constexpr int kRate = 44100;

using Samples = std::vector<int16_t>;

// Fills the buffer (`samples` of int16) for one call and returns the
// callback's result given the bytes asked.
using Fill = std::function<int32_t(int16_t *buf, int samples, int32_t len, int call)>;

struct FakeSource {
    Fill fill;
    std::vector<int> blocks; // the block numbers (from 1) it was pulled in
    std::vector<int> asked;  // samples per channel asked in each pull
    Samples delivered;       // what it wrote in its last pull
};

Fill constant(int16_t value)
{
    return [value](int16_t *buf, int samples, int32_t len, int) {
        for (int i = 0; i < samples; i++)
            buf[i] = value;
        return len;
    };
}

// Writes `value` over what was asked but returns `result(len)`.
Fill writes_then_returns(int16_t value, std::function<int32_t(int32_t)> result)
{
    return [value, result](int16_t *buf, int samples, int32_t len, int) {
        for (int i = 0; i < samples; i++)
            buf[i] = value;
        return result(len);
    };
}

// A stream whose interleaved sample i (counted over all its pulls) is
// `value(i)`, so a test knows which of its samples went where.
Fill stream(std::function<int16_t(int64_t)> value)
{
    auto next = std::make_shared<int64_t>(0);
    return [value, next](int16_t *buf, int samples, int32_t len, int) {
        for (int i = 0; i < samples; i++)
            buf[i] = value((*next)++);
        return len;
    };
}

int16_t noise_at(int64_t i)
{
    // A fixed pseudo-random signal of about half scale.
    uint64_t x = uint64_t(i) * 0x9e3779b97f4a7c15ull;
    x ^= x >> 29;
    return static_cast<int16_t>(int64_t(x % 32001) - 16000);
}

class Mixer : public ::testing::Test {
protected:
    void SetUp() override
    {
        mixer = kavo_amixer_alloc();
        ASSERT_NE(mixer, nullptr);
        mixer->call = &Mixer::callback;
        mixer->user = this;
    }
    void TearDown() override { kavo_amixer_close(mixer); }

    // A fresh mixer, as SetUp makes it, for one case of a table.
    void reset()
    {
        kavo_amixer_close(mixer);
        sources.clear();
        block = 0;
        dirty_buffers = 0;
        SetUp();
    }

    void open(int channels = 2) { ASSERT_EQ(kavo_amixer_open(mixer, channels, kRate), 0); }

    void add(const std::string &name, double start, double length, Fill fill)
    {
        ASSERT_EQ(kavo_amixer_add_source(mixer, name.c_str(), start, length), 0);
        sources[name].fill = std::move(fill);
    }

    Samples mix(int count = kBlock)
    {
        block++;
        current_count = count;
        Samples out(static_cast<size_t>(count * mixer->channels), 0x5a5a);
        EXPECT_EQ(kavo_amixer_get_mix_data(mixer, reinterpret_cast<uint8_t *>(out.data()), count),
                  0);
        return out;
    }

    void mix_blocks(int n)
    {
        for (int i = 0; i < n; i++)
            mix();
    }

    // `frames` samples per channel of mix, in blocks of `count`.
    Samples mix_frames(int64_t frames, int count)
    {
        Samples all;
        while (int64_t(all.size()) < frames * mixer->channels) {
            Samples out = mix(count);
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    }

    const std::vector<int> &pulls(const std::string &name) { return sources[name].blocks; }

    static int32_t callback(void *user, const char *name, uint8_t *buffer, int32_t len)
    {
        auto *self = static_cast<Mixer *>(user);
        FakeSource &src = self->sources.at(name);
        auto *samples = reinterpret_cast<int16_t *>(buffer);
        int n = len / 2;
        for (int i = 0; i < n; i++) {
            if (samples[i] != 0)
                self->dirty_buffers++;
        }
        // Whole frames, at most one block.
        int frame = 2 * self->mixer->channels;
        EXPECT_GT(len, 0);
        EXPECT_EQ(len % frame, 0);
        EXPECT_LE(len, frame * self->current_count);
        src.blocks.push_back(self->block);
        src.asked.push_back(len / frame);
        int32_t r = src.fill(samples, n, len, static_cast<int>(src.blocks.size()));
        src.delivered.assign(samples, samples + n);
        return r;
    }

    kavo_amixer *mixer = nullptr;
    std::map<std::string, FakeSource> sources;
    int block = 0;
    int dirty_buffers = 0; // samples that were not zero when a callback began
    int current_count = kBlock;
};

TEST_F(Mixer, AllocOpenAndRefusals)
{
    for (int32_t entry : mixer->selected)
        EXPECT_EQ(entry, -1);
    EXPECT_EQ(mixer->selected_count, 0);
    EXPECT_EQ(mixer->source_count.load(), 0);
    EXPECT_EQ(mixer->opened, 0);
    EXPECT_EQ(mixer->clock, 0.0);

    Samples out(2 * kBlock, 7);
    auto *bytes = reinterpret_cast<uint8_t *>(out.data());
    add("a", 0.0, -1.0, constant(1));
    // Mixing before open touches nothing and pulls nothing.
    EXPECT_EQ(kavo_amixer_get_mix_data(mixer, bytes, kBlock), -255);
    EXPECT_EQ(out, Samples(2 * kBlock, 7));
    EXPECT_TRUE(pulls("a").empty());

    EXPECT_EQ(kavo_amixer_open(nullptr, 2, kRate), -255);
    EXPECT_EQ(kavo_amixer_add_source(nullptr, "x", 0.0, -1.0), -255);
    EXPECT_EQ(kavo_amixer_add_source(mixer, nullptr, 0.0, -1.0), -255);
    EXPECT_EQ(kavo_amixer_get_mix_data(nullptr, bytes, kBlock), -255);
    kavo_amixer_close(nullptr);

    open();
    EXPECT_EQ(mixer->channels, 2);
    EXPECT_EQ(mixer->sample_rate, kRate);
    EXPECT_EQ(mixer->sample_fmt, 1);
    EXPECT_EQ(mixer->opened, 1);
    // No output buffer, or a count that makes no block.
    EXPECT_EQ(kavo_amixer_get_mix_data(mixer, nullptr, kBlock), -255);
    EXPECT_EQ(kavo_amixer_get_mix_data(mixer, bytes, 0), -255);
    EXPECT_EQ(kavo_amixer_get_mix_data(mixer, bytes, -1024), -255);
    EXPECT_EQ(mixer->clock, 0.0);
    EXPECT_TRUE(pulls("a").empty());
}

TEST_F(Mixer, EmptyMixerGivesSilenceAndAdvancesClock)
{
    open();
    EXPECT_EQ(mix(), Samples(2 * kBlock, 0));
    EXPECT_DOUBLE_EQ(mixer->clock, 1024.0 / 44100.0);
    mix();
    EXPECT_EQ(mixer->clock, 1024.0 / 44100.0 + 1024.0 / 44100.0);
}

TEST_F(Mixer, SourceNameIsCopiedAndAtMostHundredSources)
{
    char name[] = "voice";
    ASSERT_EQ(kavo_amixer_add_source(mixer, name, 0.0, -1.0), 0);
    name[0] = 'X';
    EXPECT_STREQ(mixer->sources[0].name, "voice");
    EXPECT_NE(mixer->sources[0].name, name);
    EXPECT_EQ(mixer->sources[0].position, 0.0);
    EXPECT_EQ(mixer->sources[0].ended, 0);
    for (int i = 1; i < 100; i++)
        ASSERT_EQ(kavo_amixer_add_source(mixer, ("s" + std::to_string(i)).c_str(), 1.0, 2.0), 0);
    EXPECT_EQ(mixer->source_count.load(), 100);
    EXPECT_EQ(kavo_amixer_add_source(mixer, "extra", 0.0, -1.0), -2);
    EXPECT_EQ(mixer->source_count.load(), 100);
    EXPECT_STREQ(mixer->sources[99].name, "s99");
    EXPECT_EQ(mixer->sources[99].start, 1.0);
    EXPECT_EQ(mixer->sources[99].length, 2.0);
}

// A source plays samples [llround(start × rate), llround((start + length)
// × rate)) of the mix exactly, whatever the block size: it is asked for the
// rest of the block where it starts, whole blocks after, and the part of the
// block where it ends.
TEST_F(Mixer, PlacementIsSampleExactWhateverTheBlockSize)
{
    struct Case {
        double start, length;
    } cases[] = {
        {1.0, -1.0},   // 44100, no end
        {0.5, 0.25},   // 22050 .. 33075
        {0.0123, 0.01}, // 542 .. 983: starts and ends within one block
        {0.0, 0.3},
        {-0.5, 0.6},   // its window began before the open: heard from 0 to 4410
    };
    for (int count : {1024, 1000, 333}) {
        // A start on a block boundary, and a length of two whole blocks.
        std::vector<Case> all(std::begin(cases), std::end(cases));
        all.push_back({5.0 * count / kRate, 2.0 * count / kRate});
        for (const Case &c : all) {
            SCOPED_TRACE(testing::Message() << "block " << count << " start " << c.start
                                            << " length " << c.length);
            reset();
            open();
            add("s", c.start, c.length, constant(700));
            int64_t from = std::max<int64_t>(0, std::llround(c.start * kRate));
            // The window lies on the mix's timeline.
            int64_t to = c.length < 0 ? INT64_MAX : std::llround((c.start + c.length) * kRate);
            Samples out = mix_frames(int64_t(1.6 * kRate), count);
            // Where the source is heard, frame by frame.
            int64_t frames = int64_t(out.size() / 2), first = -1, heard = 0;
            for (int64_t f = 0; f < frames; f++) {
                bool on = out[2 * f] == 700 && out[2 * f + 1] == 700;
                ASSERT_TRUE(on || (out[2 * f] == 0 && out[2 * f + 1] == 0)) << "frame " << f;
                if (on && first < 0)
                    first = f;
                heard += on;
            }
            EXPECT_EQ(first, from);
            EXPECT_EQ(heard, std::min(to, frames) - from);
            // What it was asked for, call by call.
            const FakeSource &src = sources["s"];
            ASSERT_FALSE(src.asked.empty());
            EXPECT_EQ(src.blocks.front(), from / count + 1);
            int64_t at = from, asked = 0;
            for (size_t i = 0; i < src.asked.size(); i++) {
                int64_t block_end = (at / count + 1) * count;
                EXPECT_EQ(src.asked[i], std::min(block_end, to) - at) << "pull " << i;
                at += src.asked[i];
                asked += src.asked[i];
            }
            if (c.length >= 0) {
                EXPECT_EQ(asked, to - from);
                EXPECT_NEAR(mixer->sources[0].position,
                            double(to - std::llround(c.start * kRate)) / kRate, 1e-9);
            }
            EXPECT_EQ(dirty_buffers, 0);
        }
    }
}

TEST_F(Mixer, SourcesThatNeverPlay)
{
    open();
    add("empty", 0.5, 0.0, constant(1));
    add("negative", 0.0, -2.0, constant(1));
    add("far", 1000.0, -1.0, constant(1));
    add("rounds_to_nothing", 0.5, 0.1 / kRate, constant(1));
    mix_blocks(40);
    for (const char *name : {"empty", "negative", "far", "rounds_to_nothing"})
        EXPECT_TRUE(pulls(name).empty()) << name;
    EXPECT_DOUBLE_EQ(mixer->clock, 40.0 * kBlock / kRate);
}

// A source that answers less than it was asked at its start: what it gave
// is placed at its start sample, the rest of the block is silent, and the
// next block asks it for a whole block.
TEST_F(Mixer, ShortAnswerAtTheStartIsPlacedAtTheStart)
{
    open(1);
    add("s", 500.0 / kRate, -1.0, stream([](int64_t i) { return int16_t(1 + i); }));
    sources["s"].fill = [inner = sources["s"].fill](int16_t *buf, int samples, int32_t len,
                                                     int call) {
        int32_t r = inner(buf, samples, len, call);
        if (call > 1)
            return r;
        std::fill(buf + 100, buf + samples, int16_t(0)); // only 100 samples now
        return 200;
    };
    Samples first = mix(), second = mix();
    EXPECT_EQ(sources["s"].asked, (std::vector<int>{524, 1024}));
    for (int i = 0; i < kBlock; i++) {
        int want = i >= 500 && i < 600 ? i - 499 : 0;
        ASSERT_EQ(first[i], want) << "sample " << i;
    }
    // The stream goes on where the callback left it: sample 524 of it.
    EXPECT_EQ(second[0], 525);
    EXPECT_EQ(second[kBlock - 1], 524 + kBlock);
}

// A source registered after its start has passed is heard from the next
// block to the end of its window on the timeline.
TEST_F(Mixer, LateSourceIsHeardFromTheNextBlockToItsWindowsEnd)
{
    open();
    mix_blocks(3);
    add("gone", 0.0, 3000.0 / kRate, constant(1)); // its window is over
    add("late", 0.0, 4608.0 / kRate, constant(500));
    Samples out = mix();
    EXPECT_EQ(out, Samples(2 * kBlock, 500));
    out = mix();
    for (int f = 0; f < kBlock; f++)
        ASSERT_EQ(out[2 * f], f < 512 ? 500 : 0) << "frame " << f;
    EXPECT_EQ(mix(), Samples(2 * kBlock, 0));
    EXPECT_EQ(sources["late"].asked, (std::vector<int>{1024, 512}));
    EXPECT_TRUE(pulls("gone").empty());
}

TEST_F(Mixer, ShortBlockLeavesSilenceAndIsAskedAgain)
{
    open();
    add("half", 0.0, -1.0, writes_then_returns(1000, [](int32_t len) { return len / 2; }));
    for (int b = 0; b < 2; b++) {
        Samples out = mix();
        for (int i = 0; i < 2 * kBlock; i++)
            ASSERT_EQ(out[i], i < kBlock ? 1000 : 0) << "block " << b << " sample " << i;
    }
    EXPECT_EQ(pulls("half"), (std::vector<int>{1, 2}));
    EXPECT_EQ(mixer->sources[0].ended, 0);
    EXPECT_EQ(dirty_buffers, 0); // each pull starts from a zeroed buffer
}

// Only exactly 0 ends a source; a negative result is a silent block and the
// source is asked again; more than a block counts as a full block.
TEST_F(Mixer, CallbackResultsOutsideTheBlock)
{
    open();
    int steady_calls = 0;
    add("ends", 0.0, -1.0, writes_then_returns(3000, [](int32_t) { return 0; }));
    add("fails", 0.0, -1.0, writes_then_returns(-7000, [](int32_t) { return -11; }));
    add("overlong", 0.0, -1.0, writes_then_returns(20, [](int32_t len) { return len * 3; }));
    add("steady", 0.0, -1.0, [&steady_calls](int16_t *buf, int samples, int32_t len, int call) {
        steady_calls = call;
        for (int i = 0; i < samples; i++)
            buf[i] = 5;
        return len;
    });
    for (int b = 0; b < 4; b++)
        EXPECT_EQ(mix(), Samples(2 * kBlock, 25)) << "block " << b;
    EXPECT_EQ(pulls("ends"), std::vector<int>{1});
    EXPECT_EQ(mixer->sources[0].ended, 1);
    EXPECT_EQ(pulls("fails").size(), 4u);
    EXPECT_EQ(mixer->sources[1].ended, 0);
    EXPECT_EQ(pulls("overlong").size(), 4u);
    EXPECT_EQ(steady_calls, 4);
    // Positions move with every pull, whatever the result.
    EXPECT_DOUBLE_EQ(mixer->sources[1].position, 4 * 1024.0 / 44100.0);
    EXPECT_DOUBLE_EQ(mixer->sources[0].position, 1024.0 / 44100.0);
}

TEST_F(Mixer, SelectionDecidesWhatIsSummed)
{
    struct Case {
        std::vector<std::string> select;
        int16_t expected;
    } cases[] = {
        {{}, 700},
        {{"b"}, 200},
        {{"b", "b"}, 400},
        {{"a", "c"}, 500},
        {{"c", "a", "c"}, 900},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.select));
        kavo_amixer_close(mixer);
        sources.clear();
        block = 0;
        SetUp();
        open();
        add("a", 0.0, -1.0, constant(100));
        add("b", 0.0, -1.0, constant(200));
        add("c", 0.0, -1.0, constant(400));
        EXPECT_EQ(mix(), Samples(2 * kBlock, 700));
        for (const auto &name : c.select)
            EXPECT_EQ(kavo_amixer_select_source(mixer, name.c_str()), 0);
        // The new selection is heard from the next block on, and every
        // source is still pulled.
        EXPECT_EQ(mix(), Samples(2 * kBlock, c.expected));
        for (const char *name : {"a", "b", "c"})
            EXPECT_EQ(pulls(name), (std::vector<int>{1, 2})) << name;
    }
}

TEST_F(Mixer, SelectionRules)
{
    add("a", 0.0, -1.0, constant(1));
    add("twin", 0.0, -1.0, constant(1));
    add("b", 0.0, -1.0, constant(1));
    add("twin", 0.0, -1.0, constant(1));

    EXPECT_EQ(kavo_amixer_select_source(mixer, "nobody"), -65535);
    EXPECT_EQ(kavo_amixer_select_source(mixer, "Twin"), -65535);
    EXPECT_EQ(mixer->selected_count, 0);
    EXPECT_EQ(kavo_amixer_select_source(nullptr, "a"), -65535);
    EXPECT_EQ(kavo_amixer_select_source(mixer, nullptr), -65535);

    // A shared name selects every bearer and still reports failure.
    EXPECT_EQ(kavo_amixer_select_source(mixer, "twin"), -65535);
    ASSERT_EQ(mixer->selected_count, 2);
    EXPECT_EQ(mixer->selected[0], 1);
    EXPECT_EQ(mixer->selected[1], 3);
    EXPECT_EQ(mixer->selected[2], -1);

    // Fill the list to its 100 entries.
    for (int i = 2; i < 99; i++)
        ASSERT_EQ(kavo_amixer_select_source(mixer, "b"), 0);
    ASSERT_EQ(mixer->selected_count, 99);
    // One entry left: a shared name does not fit and appends nothing.
    EXPECT_EQ(kavo_amixer_select_source(mixer, "twin"), -65535);
    EXPECT_EQ(mixer->selected_count, 99);
    EXPECT_EQ(mixer->selected[99], -1);
    EXPECT_EQ(kavo_amixer_select_source(mixer, "a"), 0);
    EXPECT_EQ(mixer->selected[99], 0);
    // Full: refused, nothing written beyond the list.
    EXPECT_EQ(kavo_amixer_select_source(mixer, "a"), -65535);
    EXPECT_EQ(mixer->selected_count, 100);
    EXPECT_EQ(mixer->call, &Mixer::callback); // the field after the list

    open();
    // 2 × "twin" + 97 × "b" + 1 × "a".
    EXPECT_EQ(mix(), Samples(2 * kBlock, 100));
}

// The limiter on hand-computed values: truncation toward zero, the gain set
// by a clipping sample and its recovery in the same step, a fresh gain for
// every call.
TEST_F(Mixer, LimiterFollowsTheGainRule)
{
    open(1);
    Samples loud(kBlock, 10000);
    loud[0] = 32767;
    loud[4] = -32768;
    loud[5] = -10000;
    loud[kBlock - 1] = 32767; // the block ends with the gain lowered
    Fill fill = [loud](int16_t *buf, int samples, int32_t len, int call) {
        for (int i = 0; i < samples; i++)
            buf[i] = call == 1 ? loud[i] : 10000;
        return len;
    };
    add("a", 0.0, -1.0, fill);
    add("b", 0.0, -1.0, fill);

    double g = 0.5 + 0.5 / 32; // 32767 / 65534 after the first sample, recovered
    std::vector<int> expected = {32767};
    for (int s = 1; s < 4; s++) {
        expected.push_back(static_cast<int>(std::trunc(20000 * g)));
        g += (1 - g) / 32;
    }
    EXPECT_EQ(expected[1], 10312); // 10312.5 truncated
    expected.push_back(-32768);    // -65536 × g clips
    g = -32768.0 / static_cast<int>(std::trunc(-65536 * g));
    g += (1 - g) / 32;
    expected.push_back(static_cast<int>(std::trunc(-20000 * g))); // toward zero
    g += (1 - g) / 32;
    expected.push_back(static_cast<int>(std::trunc(20000 * g)));

    Samples out = mix();
    for (size_t s = 0; s < expected.size(); s++)
        EXPECT_EQ(out[s], expected[s]) << "sample " << s;
    EXPECT_EQ(out[kBlock - 1], 32767);
    // The next block starts again at gain 1.0: nothing is attenuated.
    EXPECT_EQ(mix(), Samples(kBlock, 20000));
}

// An independent reference of the mix: every selection entry adds its
// source's sample; the running gain clips, recovers and restarts per block.
int32_t plain_sum(const std::vector<Samples> &bufs, const std::vector<int> &selection, size_t s)
{
    int32_t sum = 0;
    if (selection.empty()) {
        for (const auto &b : bufs)
            sum += b[s];
    }
    for (int l : selection)
        sum += bufs[l][s];
    return sum;
}

Samples reference_mix(const std::vector<Samples> &bufs, const std::vector<int> &selection)
{
    std::vector<double> sums(bufs[0].size());
    for (size_t s = 0; s < sums.size(); s++)
        sums[s] = plain_sum(bufs, selection, s);
    return kavo_test::limiter_model(sums);
}

TEST_F(Mixer, LimiterMatchesReferenceOnLoudRandomSources)
{
    for (const std::vector<int> &selection : {std::vector<int>{}, std::vector<int>{0, 2, 2, 5}}) {
        SCOPED_TRACE(testing::PrintToString(selection));
        kavo_amixer_close(mixer);
        sources.clear();
        SetUp();
        open();
        const int nsources = 6;
        for (int l = 0; l < nsources; l++) {
            std::mt19937 rng(1234 + l);
            // Loud noise, some of it with a strong bias so that sums clip
            // in runs and the gain has to recover between them.
            int bias = (l % 3 - 1) * 12000;
            add("src" + std::to_string(l), 0.0, -1.0,
                [rng, bias](int16_t *buf, int samples, int32_t len, int) mutable {
                    std::uniform_int_distribution<int> d(-32768, 32767);
                    for (int i = 0; i < samples; i++)
                        buf[i] = static_cast<int16_t>(std::clamp(d(rng) / 2 + bias, -32768, 32767));
                    return len;
                });
        }
        for (int l : selection)
            ASSERT_EQ(kavo_amixer_select_source(mixer, ("src" + std::to_string(l)).c_str()),
                      0);

        int clipped = 0, attenuated = 0;
        for (int b = 0; b < 6; b++) {
            Samples out = mix();
            std::vector<Samples> bufs;
            for (int l = 0; l < nsources; l++) {
                bufs.push_back(sources["src" + std::to_string(l)].delivered);
                ASSERT_EQ(bufs.back().size(), out.size()) << "source " << l << " not pulled";
            }
            Samples want = reference_mix(bufs, selection);
            for (size_t s = 0; s < out.size(); s++)
                ASSERT_EQ(out[s], want[s]) << "block " << b << " sample " << s;
            for (size_t s = 0; s < out.size(); s++) {
                int32_t plain = plain_sum(bufs, selection, s);
                clipped += out[s] == 32767 || out[s] == -32768;
                attenuated += std::abs(plain) < 32767 && out[s] != plain;
            }
        }
        // The input really exercised the limiter.
        EXPECT_GT(clipped, 100);
        EXPECT_GT(attenuated, 100);
    }
}

/* ---- Gains, fades and volume ------------------------------------------- */

// The largest distance between what was mixed and the exact values; the
// mixer truncates, so up to 1 is rounding.
double max_error(const Samples &got, const std::vector<double> &want)
{
    EXPECT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); i++)
        worst = std::max(worst, std::abs(got[i] - want[i]));
    return worst;
}

// A linear ramp from `a` to `b` across a block of `count`, as the mixer
// makes it: the block's last frame reaches `b`.
double ramp(double a, double b, int j, int count)
{
    return a + (b - a) * double(j + 1) / count;
}

TEST_F(Mixer, LevelSettersCheckTheirArguments)
{
    add("a", 0.0, -1.0, constant(1000));
    add("twin", 0.0, -1.0, constant(2000));
    add("twin", 0.0, -1.0, constant(2000));
    for (double bad : {-0.5, -1e-300, double(NAN), double(INFINITY), -double(INFINITY)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(kavo_amixer_set_gain(mixer, "a", bad), -255);
        EXPECT_EQ(kavo_amixer_set_fade(mixer, "a", bad, 0.0), -255);
        EXPECT_EQ(kavo_amixer_set_fade(mixer, "a", 0.0, bad), -255);
        EXPECT_EQ(kavo_amixer_set_volume(mixer, bad), -255);
    }
    EXPECT_EQ(kavo_amixer_set_gain(nullptr, "a", 1.0), -255);
    EXPECT_EQ(kavo_amixer_set_gain(mixer, nullptr, 1.0), -255);
    EXPECT_EQ(kavo_amixer_set_fade(nullptr, "a", 0.0, 0.0), -255);
    EXPECT_EQ(kavo_amixer_set_fade(mixer, nullptr, 0.0, 0.0), -255);
    EXPECT_EQ(kavo_amixer_set_volume(nullptr, 1.0), -255);
    EXPECT_EQ(kavo_amixer_set_gain(mixer, "nobody", 1.0), -65535);
    EXPECT_EQ(kavo_amixer_set_gain(mixer, "Twin", 1.0), -65535);
    EXPECT_EQ(kavo_amixer_set_fade(mixer, "nobody", 1.0, 1.0), -65535);

    // A shared name sets every bearer; before the sources play the levels
    // apply at once, and the refused calls changed nothing.
    EXPECT_EQ(kavo_amixer_set_gain(mixer, "twin", 0.5), 0);
    EXPECT_EQ(kavo_amixer_set_gain(mixer, "a", 0.0), 0);
    EXPECT_EQ(kavo_amixer_set_fade(mixer, "a", 0.0, 0.0), 0);
    EXPECT_EQ(kavo_amixer_set_volume(mixer, 3.0), 0);
    open();
    EXPECT_EQ(mix(), Samples(2 * kBlock, 6000));
}

// A gain change reaches the next block as a ramp that ends at the new gain
// on the block's last frame; gain 1.0 gives the samples back bit-exact.
TEST_F(Mixer, GainChangeIsRampedAcrossTheNextBlock)
{
    for (int channels : {1, 2, 3}) {
        for (int count : {1024, 333}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, block " << count);
            reset();
            open(channels);
            int n = count * channels;
            add("s", 0.0, -1.0, constant(16000));
            ASSERT_EQ(kavo_amixer_set_gain(mixer, "s", 0.5), 0);
            EXPECT_EQ(mix(count), Samples(n, 8000)); // not played yet: at once
            struct Step {
                double from, to;
                int16_t after;
            } steps[] = {{0.5, 0.25, 4000}, {0.25, 1.0, 16000}, {1.0, 0.0, 0}, {0.0, 1.0, 16000}};
            for (const Step &st : steps) {
                SCOPED_TRACE(st.to);
                ASSERT_EQ(kavo_amixer_set_gain(mixer, "s", st.to), 0);
                std::vector<double> want(n);
                for (int i = 0; i < n; i++)
                    want[i] = 16000 * ramp(st.from, st.to, i / channels, count);
                Samples out = mix(count);
                EXPECT_LE(max_error(out, want), 1.0);
                EXPECT_EQ(out[n - 1], st.after);
                EXPECT_EQ(mix(count), Samples(n, st.after));
            }
        }
    }
}

// The gain curve of fades, sample by sample, against the formula of the
// header: the same samples whatever the block size, so that a save and a
// playback agree.
TEST_F(Mixer, FadesFollowTheirCurveSampleBySample)
{
    struct Case {
        double start, length, fade_in, fade_out, gain;
    } cases[] = {
        {0.0123, 0.3, 0.05, 0.1, 0.8},
        {0.0, -1.0, 0.02, 0.5, 1.0}, // no end: no fade-out
        {0.1, 0.05, 0.04, 0.03, 1.0}, // the fades overlap and multiply
        {0.2, 0.1, 0.0, 0.1, 2.0},   // fade-out only, over the whole length
    };
    for (int channels : {1, 2, 3}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << channels << " channels, start " << c.start
                                            << " length " << c.length);
            int64_t from = std::llround(c.start * kRate);
            int64_t to = c.length < 0 ? INT64_MAX : std::llround((c.start + c.length) * kRate);
            double fi = double(std::llround(c.fade_in * kRate));
            double fo = c.length < 0 ? 0.0 : double(std::llround(c.fade_out * kRate));
            int64_t frames = int64_t(0.5 * kRate);
            std::vector<double> want(size_t(frames * channels), 0.0);
            for (int64_t t = from; t < std::min(to, frames); t++) {
                int64_t k = t - from;
                double g = c.gain;
                if (k < fi)
                    g *= double(k) / fi;
                if (double(to - 1 - t) < fo)
                    g *= double(to - 1 - t) / fo;
                for (int ch = 0; ch < channels; ch++)
                    want[size_t(channels * t + ch)] = noise_at(channels * k + ch) * g;
            }
            Samples first;
            for (int count : {1024, 1000, 333}) {
                SCOPED_TRACE(count);
                reset();
                open(channels);
                add("s", c.start, c.length, stream(noise_at));
                ASSERT_EQ(kavo_amixer_set_fade(mixer, "s", c.fade_in, c.fade_out), 0);
                ASSERT_EQ(kavo_amixer_set_gain(mixer, "s", c.gain), 0);
                Samples out = mix_frames(frames, count);
                out.resize(want.size());
                EXPECT_LE(max_error(out, want), 1.0);
                if (first.empty())
                    first = out;
                else
                    EXPECT_EQ(out, first);
            }
        }
    }
}

// A fade changed while it runs is blended from the old curve to the new
// across the next block, so the level does not jump.
TEST_F(Mixer, FadeChangeIsBlendedAcrossTheNextBlock)
{
    open(1);
    add("s", 0.0, 3.0, constant(16000));
    ASSERT_EQ(kavo_amixer_set_fade(mixer, "s", 1.0, 0.0), 0);
    mix_blocks(10);
    ASSERT_EQ(kavo_amixer_set_fade(mixer, "s", 0.5, 0.5), 0);
    const int64_t k0 = 10 * kBlock;
    std::vector<double> blended(kBlock), after(kBlock);
    for (int j = 0; j < kBlock; j++) {
        double k = double(k0 + j);
        blended[j] = 16000 * ramp(k / kRate, k / 22050, j, kBlock);
        after[j] = 16000 * (k + kBlock) / 22050;
    }
    EXPECT_LE(max_error(mix(), blended), 1.0);
    EXPECT_LE(max_error(mix(), after), 1.0);
    // The new fade-out ends the source at 0 on its last sample.
    Samples tail = mix_frames(3 * kRate - 12 * kBlock, kBlock);
    EXPECT_EQ(tail[3 * kRate - 12 * kBlock - 1], 0);
    EXPECT_NEAR(tail[3 * kRate - 12 * kBlock - 2], 16000.0 / 22050, 1.0);
}

// The volume scales the sum before the limiter, which keeps a loud mix in
// range; changes are ramped, and 1.0 gives the plain sum back.
TEST_F(Mixer, VolumeScalesTheSumBeforeTheLimiter)
{
    open(1);
    for (const char *name : {"a", "b"})
        add(name, 0.0, -1.0, stream([](int64_t i) { return int16_t(i < 8 ? 16000 : 12000); }));
    ASSERT_EQ(kavo_amixer_set_volume(mixer, 2.0), 0);
    Samples loud = mix(); // the first block takes the volume at once
    std::vector<double> sums(kBlock, 48000.0);
    std::fill_n(sums.begin(), 8, 64000.0);
    EXPECT_EQ(loud, kavo_test::limiter_model(sums));
    EXPECT_EQ(loud[0], 32767);
    struct Step {
        double from, to;
        int16_t after;
    } steps[] = {{2.0, 0.5, 12000}, {0.5, 1.0, 24000}};
    for (const Step &st : steps) {
        ASSERT_EQ(kavo_amixer_set_volume(mixer, st.to), 0);
        std::vector<double> want(kBlock);
        for (int j = 0; j < kBlock; j++)
            want[j] = 24000 * ramp(st.from, st.to, j, kBlock);
        Samples limited = kavo_test::limiter_model(want);
        Samples out = mix();
        for (int j = 0; j < kBlock; j++)
            ASSERT_NEAR(out[j], limited[j], 1.0) << "sample " << j;
        EXPECT_EQ(mix(), Samples(kBlock, st.after));
    }
}

// A trim is a factor beside the host's gain: a source at gain g with trim t
// is mixed sample for sample as one at gain g x t, the master trim as the
// volume, also while either ramps; a trim taken before the first block
// applies at once, and a trim back at 1.0 gives the untrimmed mix.
TEST_F(Mixer, TrimIsAFactorBesideTheGain)
{
    struct Setting {
        double gain, trim; // of source "a"
        double volume, master_trim;
    };
    // Two mixers of the same sources: one with trims, one with the products
    // as gains; blocks in turn with the settings of each step.
    const Setting steps[] = {
        {0.8, 0.7079, 1.0, 1.0}, {0.8, 1.4125, 0.9, 0.5}, {0.3, 1.4125, 0.9, 0.5},
        {1.0, 1.0, 1.0, 1.0},    {2.0, 3.0, 1.0, 2.5},
    };
    auto noisy = [](int seed) {
        return stream([seed](int64_t i) { return noise_at(i + 1000 * seed); });
    };
    kavo_amixer *flat = kavo_amixer_alloc();
    ASSERT_NE(flat, nullptr);
    flat->call = &Mixer::callback;
    flat->user = this;
    for (int seed : {1, 2}) {
        std::string name = seed == 1 ? "a" : "b";
        add(name, 0.0, -1.0, noisy(seed));
        ASSERT_EQ(kavo_amixer_add_source(flat, ("flat " + name).c_str(), 0.0, -1.0), 0);
        sources["flat " + name].fill = noisy(seed);
    }
    open();
    ASSERT_EQ(kavo_amixer_open(flat, 2, kRate), 0);
    int clipped = 0;
    for (const Setting &st : steps) {
        SCOPED_TRACE(testing::Message() << st.gain << " x " << st.trim << ", " << st.volume
                                        << " x " << st.master_trim);
        ASSERT_EQ(kavo_amixer_set_gain(mixer, "a", st.gain), 0);
        ASSERT_EQ(kavo_amixer_set_trim(mixer, "a", st.trim), 0);
        ASSERT_EQ(kavo_amixer_set_volume(mixer, st.volume), 0);
        ASSERT_EQ(kavo_amixer_set_trim(mixer, nullptr, st.master_trim), 0);
        ASSERT_EQ(kavo_amixer_set_gain(flat, "flat a", st.gain * st.trim), 0);
        ASSERT_EQ(kavo_amixer_set_volume(flat, st.volume * st.master_trim), 0);
        for (int b = 0; b < 2; b++) { // the ramp, then the steady level
            Samples out = mix();
            Samples want(out.size());
            ASSERT_EQ(kavo_amixer_get_mix_data(flat, reinterpret_cast<uint8_t *>(want.data()),
                                               kBlock),
                      0);
            ASSERT_EQ(out, want) << "block " << b;
            clipped += int(std::count(out.begin(), out.end(), int16_t(32767)));
        }
    }
    EXPECT_GT(clipped, 0); // the last step drove the limiter
    kavo_amixer_close(flat);

    // Before the first block a trim applies at once; 0.5 is exact.
    reset();
    add("a", 0.0, -1.0, constant(16000));
    add("b", 0.0, -1.0, constant(8000));
    ASSERT_EQ(kavo_amixer_set_trim(mixer, "a", 0.5), 0);
    ASSERT_EQ(kavo_amixer_set_trim(mixer, nullptr, 0.5), 0);
    open();
    EXPECT_EQ(mix(), Samples(2 * kBlock, 8000));
    ASSERT_EQ(kavo_amixer_set_trim(mixer, "a", 1.0), 0);
    ASSERT_EQ(kavo_amixer_set_trim(mixer, nullptr, 1.0), 0);
    mix();
    EXPECT_EQ(mix(), Samples(2 * kBlock, 24000));

    for (double bad : {-0.5, double(NAN), double(INFINITY)}) {
        EXPECT_EQ(kavo_amixer_set_trim(mixer, "a", bad), -255);
        EXPECT_EQ(kavo_amixer_set_trim(mixer, nullptr, bad), -255);
    }
    EXPECT_EQ(kavo_amixer_set_trim(nullptr, "a", 1.0), -255);
    EXPECT_EQ(kavo_amixer_set_trim(mixer, "nobody", 1.0), -65535);
    EXPECT_EQ(mix(), Samples(2 * kBlock, 24000)); // the refusals changed nothing
}

// Levels moved away and back to 1.0 leave the mix bit-exact: loud random
// sources, a selection, and the limiter at work.
TEST_F(Mixer, UnityLevelsLeaveTheMixBitExact)
{
    open();
    const int nsources = 4;
    for (int l = 0; l < nsources; l++)
        add("src" + std::to_string(l), 0.0, -1.0,
            stream([l](int64_t i) { return int16_t(noise_at(i + 7777 * l) * 2); }));
    ASSERT_EQ(kavo_amixer_select_source(mixer, "src1"), 0);
    ASSERT_EQ(kavo_amixer_select_source(mixer, "src1"), 0);
    ASSERT_EQ(kavo_amixer_select_source(mixer, "src3"), 0);
    mix();
    for (int l = 0; l < nsources; l++)
        ASSERT_EQ(kavo_amixer_set_gain(mixer, ("src" + std::to_string(l)).c_str(), 0.3), 0);
    ASSERT_EQ(kavo_amixer_set_fade(mixer, "src1", 0.5, 0.0), 0);
    ASSERT_EQ(kavo_amixer_set_volume(mixer, 0.6), 0);
    mix_blocks(3);
    for (int l = 0; l < nsources; l++)
        ASSERT_EQ(kavo_amixer_set_gain(mixer, ("src" + std::to_string(l)).c_str(), 1.0), 0);
    ASSERT_EQ(kavo_amixer_set_fade(mixer, "src1", 0.0, 0.0), 0);
    ASSERT_EQ(kavo_amixer_set_volume(mixer, 1.0), 0);
    mix(); // the ramp back
    int clipped = 0;
    for (int b = 0; b < 4; b++) {
        Samples out = mix();
        std::vector<Samples> bufs;
        for (int l = 0; l < nsources; l++)
            bufs.push_back(sources["src" + std::to_string(l)].delivered);
        EXPECT_EQ(out, reference_mix(bufs, {1, 1, 3})) << "block " << b;
        clipped += int(std::count(out.begin(), out.end(), int16_t(32767)));
    }
    EXPECT_GT(clipped, 10); // the limiter was at work
}

// The setters run on another thread while blocks are mixed and sources
// added; once they stop, the last values hold from the block after next.
TEST_F(Mixer, SettersMayRunWhileBlocksAreMixed)
{
    open(1);
    for (const char *name : {"a", "b", "c"})
        add(name, 0.0, -1.0, constant(1000));
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread setter([&] {
        for (int i = 0; !stop.load(); i++) {
            kavo_amixer_set_gain(mixer, "a", (i % 4) * 0.25);
            kavo_amixer_set_fade(mixer, "b", 0.001 * (i % 3), 0.0);
            kavo_amixer_set_volume(mixer, 0.5 + (i % 2) * 0.5);
            kavo_amixer_set_gain(mixer, "late", 0.5);
            rounds.store(i + 1);
        }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int blocks = 0;
    while ((blocks < 200 || rounds.load() < 2000) && std::chrono::steady_clock::now() < deadline) {
        if (blocks == 50)
            add("late", 0.0, -1.0, constant(1000));
        mix();
        blocks++;
    }
    stop.store(true);
    setter.join();
    EXPECT_GE(rounds.load(), 2000);
    ASSERT_EQ(kavo_amixer_set_gain(mixer, "a", 0.5), 0);
    ASSERT_EQ(kavo_amixer_set_gain(mixer, "late", 0.5), 0);
    ASSERT_EQ(kavo_amixer_set_fade(mixer, "b", 0.0, 0.0), 0);
    ASSERT_EQ(kavo_amixer_set_volume(mixer, 1.0), 0);
    mix();
    EXPECT_EQ(mix(), Samples(kBlock, 3000));
}

/* ---- Sources and selection while blocks are mixed ---------------------- */

// A callback from inside which the test adds and selects sources: "a" adds
// "b" in the second block and selects it in the third; each takes effect
// from the block after, and neither call waits for the block to end.
TEST_F(Mixer, CallbackMayAddAndSelectSources)
{
    open(1);
    add("a", 0.0, -1.0, [this](int16_t *buf, int samples, int32_t len, int call) {
        for (int i = 0; i < samples; i++)
            buf[i] = 100;
        if (call == 2) {
            EXPECT_EQ(kavo_amixer_add_source(mixer, "b", 0.0, -1.0), 0);
            sources["b"].fill = constant(20);
        }
        if (call == 3) {
            EXPECT_EQ(kavo_amixer_select_source(mixer, "b"), 0);
        }
        return len;
    });
    EXPECT_EQ(mix(), Samples(kBlock, 100));
    EXPECT_EQ(mix(), Samples(kBlock, 100)); // "b" is added during this block
    EXPECT_EQ(mixer->source_count.load(), 2);
    EXPECT_EQ(mix(), Samples(kBlock, 120)); // "b" is selected during this block
    EXPECT_EQ(mix(), Samples(kBlock, 20));
    EXPECT_EQ(pulls("b"), (std::vector<int>{3, 4}));
    EXPECT_EQ(pulls("a"), (std::vector<int>{1, 2, 3, 4}));
}

// A host whose sources all deliver 1 and whose callback may block: the
// source "slow" waits in it until released (or a deadline passes).
struct BlockingHost {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;    // "slow" is waiting in the callback
    bool released = false;
    bool timed_out = false; // nobody released it in time

    static int32_t call(void *user, const char *name, uint8_t *buffer, int32_t len)
    {
        auto *host = static_cast<BlockingHost *>(user);
        auto *samples = reinterpret_cast<int16_t *>(buffer);
        std::fill(samples, samples + len / 2, int16_t(1));
        if (strcmp(name, "slow") == 0)
            host->wait();
        return len;
    }

    void wait()
    {
        std::unique_lock<std::mutex> hold(lock);
        inside = true;
        changed.notify_all();
        timed_out = !changed.wait_for(hold, std::chrono::seconds(60), [this] { return released; });
    }
};

// Adding and selecting sources return at once while the callback blocks in
// the middle of a block; what they did is heard from the next block.
TEST(MixerThreads, BlockingCallbackDoesNotHoldBackAddAndSelect)
{
    kavo_amixer *mixer = kavo_amixer_alloc();
    ASSERT_NE(mixer, nullptr);
    BlockingHost host;
    mixer->call = BlockingHost::call;
    mixer->user = &host;
    ASSERT_EQ(kavo_amixer_open(mixer, 1, kRate), 0);
    ASSERT_EQ(kavo_amixer_add_source(mixer, "slow", 0.0, -1.0), 0);
    ASSERT_EQ(kavo_amixer_add_source(mixer, "other", 0.0, -1.0), 0);

    Samples first(kBlock);
    std::thread mixing([&] {
        kavo_amixer_get_mix_data(mixer, reinterpret_cast<uint8_t *>(first.data()), kBlock);
    });
    {
        std::unique_lock<std::mutex> hold(host.lock);
        ASSERT_TRUE(host.changed.wait_for(hold, std::chrono::seconds(60), [&] { return host.inside; }));
    }
    EXPECT_EQ(kavo_amixer_add_source(mixer, "late", 0.0, -1.0), 0);
    EXPECT_EQ(kavo_amixer_select_source(mixer, "late"), 0);
    EXPECT_EQ(kavo_amixer_select_source(mixer, "other"), 0);
    {
        std::lock_guard<std::mutex> hold(host.lock);
        // The calls above returned while the callback still waited.
        EXPECT_FALSE(host.timed_out);
        host.released = true;
        host.changed.notify_all();
    }
    mixing.join();
    EXPECT_FALSE(host.timed_out);
    // The block in progress took neither the new source nor the selection.
    EXPECT_EQ(first, Samples(kBlock, 2));
    Samples next(kBlock);
    ASSERT_EQ(kavo_amixer_get_mix_data(mixer, reinterpret_cast<uint8_t *>(next.data()), kBlock), 0);
    EXPECT_EQ(next, Samples(kBlock, 2)); // "late" and "other"
    kavo_amixer_close(mixer);
}

// Another thread adds and selects sources while blocks are mixed: every
// block hears a whole number of whole sources, and once the thread is done
// the last selection is what is heard.
TEST(MixerThreads, AddAndSelectFromAnotherThreadWhileBlocksAreMixed)
{
    kavo_amixer *mixer = kavo_amixer_alloc();
    ASSERT_NE(mixer, nullptr);
    BlockingHost host; // no source is called "slow": nothing blocks
    mixer->call = BlockingHost::call;
    mixer->user = &host;
    ASSERT_EQ(kavo_amixer_open(mixer, 2, kRate), 0);
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread adder([&] {
        for (int i = 0; i < KAVO_AMIXER_MAX_SOURCES; i++) {
            // Spread over the blocks: one source about every other block.
            while (mixed.load() < i / 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            std::string name = "n" + std::to_string(i);
            EXPECT_EQ(kavo_amixer_add_source(mixer, name.c_str(), 0.0, -1.0), 0);
            kavo_amixer_set_gain(mixer, name.c_str(), 1.0);
            if (i % 10 == 9) {
                EXPECT_EQ(kavo_amixer_select_source(mixer, name.c_str()), 0);
            }
        }
        EXPECT_EQ(kavo_amixer_add_source(mixer, "extra", 0.0, -1.0), -2);
        done.store(true);
    });
    int blocks = 0;
    Samples out(2 * 256);
    auto *bytes = reinterpret_cast<uint8_t *>(out.data());
    bool whole = true;
    while (whole && !done.load() && std::chrono::steady_clock::now() < deadline) {
        whole = kavo_amixer_get_mix_data(mixer, bytes, 256) == 0 && out[0] >= 0 &&
                out[0] <= KAVO_AMIXER_MAX_SOURCES &&
                std::all_of(out.begin(), out.end(), [&](int16_t s) { return s == out[0]; });
        mixed.store(++blocks);
    }
    EXPECT_TRUE(whole) << "block " << blocks;
    mixed.store(INT32_MAX); // the adder waits no more
    adder.join();
    ASSERT_TRUE(done.load());
    EXPECT_GE(blocks, KAVO_AMIXER_MAX_SOURCES / 2 - 1);
    ASSERT_EQ(kavo_amixer_get_mix_data(mixer, bytes, 256), 0);
    EXPECT_EQ(out, Samples(2 * 256, 10)); // the ten selected sources
    kavo_amixer_close(mixer);
}

// Reopening restarts the clock and keeps sources, positions and ends; a
// longer block than the first one is mixed in full without overflowing the
// source's buffer.
TEST_F(Mixer, ReopenAndLongerBlocks)
{
    open(1);
    int calls_left = 3;
    add("short", 0.0, -1.0, [&](int16_t *buf, int samples, int32_t len, int) {
        for (int i = 0; i < samples; i++)
            buf[i] = 9;
        return --calls_left > 0 ? len : 0;
    });
    add("long", 0.0, -1.0, constant(-4));
    mix(256);
    open(2);
    EXPECT_EQ(mixer->clock, 0.0);
    EXPECT_EQ(mixer->source_count.load(), 2);
    EXPECT_DOUBLE_EQ(mixer->sources[0].position, 256.0 / 44100.0);
    EXPECT_EQ(mix(), Samples(2 * kBlock, 5));
    EXPECT_EQ(mix(), Samples(2 * kBlock, -4)); // "short" ended here
    open(2);
    EXPECT_EQ(mix(), Samples(2 * kBlock, -4));
    EXPECT_EQ(pulls("short").size(), 3u);
    EXPECT_EQ(mixer->sources[0].ended, 1);
    EXPECT_NE(mixer->sources[1].buf, nullptr);
}

TEST_F(Mixer, NoCallbackLeavesSourcesSilentAndWaiting)
{
    open();
    add("a", 0.0, -1.0, constant(1));
    mixer->call = nullptr;
    EXPECT_EQ(mix(), Samples(2 * kBlock, 0));
    EXPECT_EQ(mixer->sources[0].position, 0.0);
    mixer->call = &Mixer::callback;
    EXPECT_EQ(mix(), Samples(2 * kBlock, 1));
}

} // namespace
