// The audio mixer: when sources are pulled, what a callback's result means,
// what the selection sums, and the gain limiter sample by sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/mixer.h"

namespace {

constexpr int kBlock = 1024;
constexpr int kRate = 44100;

using Samples = std::vector<int16_t>;

// Fills the buffer (`samples` of int16) for one call and returns the
// callback's result given the block length in bytes.
using Fill = std::function<int32_t(int16_t *buf, int samples, int32_t len, int call)>;

struct FakeSource {
    Fill fill;
    std::vector<int> blocks; // the block numbers (from 1) it was pulled in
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

// Writes `value` over the whole block but returns `result(len)`.
Fill writes_then_returns(int16_t value, std::function<int32_t(int32_t)> result)
{
    return [value, result](int16_t *buf, int samples, int32_t len, int) {
        for (int i = 0; i < samples; i++)
            buf[i] = value;
        return result(len);
    };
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

    void open(int channels = 2) { ASSERT_EQ(kavo_amixer_open(mixer, channels, kRate), 0); }

    void add(const std::string &name, double start, double length, Fill fill)
    {
        ASSERT_EQ(kavo_amixer_add_source(mixer, name.c_str(), start, length), 0);
        sources[name].fill = std::move(fill);
    }

    Samples mix(int count = kBlock)
    {
        block++;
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
        EXPECT_EQ(len, 2 * self->mixer->channels * self->expected_count);
        src.blocks.push_back(self->block);
        int32_t r = src.fill(samples, n, len, static_cast<int>(src.blocks.size()));
        src.delivered.assign(samples, samples + n);
        return r;
    }

    kavo_amixer *mixer = nullptr;
    std::map<std::string, FakeSource> sources;
    int block = 0;
    int dirty_buffers = 0; // samples that were not zero when a callback began
    int expected_count = kBlock;
};

TEST_F(Mixer, AllocOpenAndRefusals)
{
    for (int32_t entry : mixer->selected)
        EXPECT_EQ(entry, -1);
    EXPECT_EQ(mixer->selected_count, 0);
    EXPECT_EQ(mixer->source_count, 0);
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
    EXPECT_EQ(mixer->source_count, 100);
    EXPECT_EQ(kavo_amixer_add_source(mixer, "extra", 0.0, -1.0), -2);
    EXPECT_EQ(mixer->source_count, 100);
    EXPECT_STREQ(mixer->sources[99].name, "s99");
    EXPECT_EQ(mixer->sources[99].start, 1.0);
    EXPECT_EQ(mixer->sources[99].length, 2.0);
}

// When a source is first pulled and how often, from its start and length
// compared with the mix clock and its own position.
TEST_F(Mixer, StartAndLengthDecideThePulls)
{
    const double dt = 1024.0 / 44100.0;
    struct Case {
        double start;
        double length;
        int first_block; // 0: never pulled
        int pulls;       // within 120 blocks
    } cases[] = {
        {0.0, -1.0, 1, 120},
        {2.0, -1.0, 88, 33}, // clock of block 88 is about 2.0201 s
        {0.01, -1.0, 2, 119},
        {0.0, 0.0, 1, 1},
        {0.0, 0.1, 1, 5},      // five blocks are the first to exceed 0.1 s
        {0.0, dt + dt, 1, 3},  // position equal to the length still pulls
        {2.0, 0.0, 88, 1},     // length counts from the source's first block
        {1000.0, -1.0, 0, 0},
    };
    open();
    for (size_t i = 0; i < std::size(cases); i++)
        add("c" + std::to_string(i), cases[i].start, cases[i].length, constant(1));
    mix_blocks(120);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        const auto &p = pulls("c" + std::to_string(i));
        ASSERT_EQ(static_cast<int>(p.size()), cases[i].pulls);
        if (!p.empty()) {
            EXPECT_EQ(p.front(), cases[i].first_block);
            // Once due, pulled in every block until over.
            EXPECT_EQ(p.back() - p.front() + 1, cases[i].pulls);
        }
    }
    EXPECT_EQ(dirty_buffers, 0);
}

TEST_F(Mixer, SourceRegisteredBetweenBlocksIsDueAtOnce)
{
    open();
    mix_blocks(3);
    add("late", 0.0, 0.0, constant(500));
    Samples out = mix();
    EXPECT_EQ(pulls("late"), std::vector<int>{4});
    EXPECT_EQ(out, Samples(2 * kBlock, 500));
    EXPECT_EQ(mix(), Samples(2 * kBlock, 0));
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
    size_t n = bufs[0].size();
    Samples out(n);
    double gain = 1.0;
    for (size_t s = 0; s < n; s++) {
        int32_t sum = plain_sum(bufs, selection, s);
        double scaled = std::trunc(static_cast<double>(sum) * gain);
        int32_t v = static_cast<int32_t>(scaled);
        if (v > 32767) {
            gain = 32767.0 / static_cast<double>(v);
            v = 32767;
        } else if (v < -32768) {
            gain = -32768.0 / static_cast<double>(v);
            v = -32768;
        }
        if (gain < 1.0)
            gain = gain + (1.0 - gain) / 32.0;
        out[s] = static_cast<int16_t>(v);
    }
    return out;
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
    expected_count = 256;
    mix(256);
    expected_count = 1024;
    open(2);
    EXPECT_EQ(mixer->clock, 0.0);
    EXPECT_EQ(mixer->source_count, 2);
    EXPECT_DOUBLE_EQ(mixer->sources[0].position, 256.0 / 44100.0);
    EXPECT_EQ(mix(), Samples(2 * kBlock, 5));
    EXPECT_EQ(mix(), Samples(2 * kBlock, -4)); // "short" ended here
    open(2);
    EXPECT_EQ(mix(), Samples(2 * kBlock, -4));
    EXPECT_EQ(pulls("short").size(), 3u);
    EXPECT_EQ(mixer->sources[0].ended, 1);
    EXPECT_GE(mixer->sources[1].buf_size, 2 * 2 * kBlock);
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
