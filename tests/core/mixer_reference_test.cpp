// The mixer against a plain model of its arithmetic, sample by sample and
// bit for bit: many and loud sources that drive the limiter, gains, fades,
// volume ramps, sources that start, end or answer short within a block,
// selections, and blocks longer than the mixer's chunks. The model sums
// every sample of every source in registration order, the sources at gain
// 1.0 as integers first, and limits the block in one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/mixer.h"
#include "support/limiter_model.h"

namespace {

// Shared by the mixer, the model and the scenarios, which write a length of n samples as n /
// kRate.
constexpr int kRate = 44100;

using Samples = std::vector<int16_t>;

// Writes the samples of one pull into `buf` (`samples` int16, zeroed) and
// returns the callback's result for `len` bytes; `call` counts the pulls
// of the name from 1.
using Fill = std::function<int32_t(int16_t *buf, int samples, int32_t len, int call)>;
// Makes a fresh fill, so that the mixer and the model each get their own.
using MakeFill = std::function<Fill()>;

// Limits in 64 bits before narrowing; a bare cast would wrap 40000 to -25536.
int16_t clamp16(int64_t v)
{
    return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// Noise of `amplitude` around `bias`, the same sequence for the same seed.
MakeFill noise(uint32_t seed, int amplitude, int bias)
{
    return [=] {
        // Made by the outer lambda, so each call of the MakeFill starts the sequence again. The
        // pointer lets copies of one fill share their position, and the state carries on from pull
        // to pull: two sides stay in step while they pull the same number of samples.
        auto rng = std::make_shared<std::mt19937>(seed);
        return [=](int16_t *buf, int samples, int32_t len, int) {
            std::uniform_int_distribution<int> d(-amplitude, amplitude);
            for (int i = 0; i < samples; i++)
                buf[i] = clamp16(d(*rng) + bias);
            return len;
        };
    };
}

// Random whole thousands, so that scaled sums land on whole numbers.
MakeFill thousands(uint32_t seed)
{
    return [=] {
        auto rng = std::make_shared<std::mt19937>(seed);
        return [=](int16_t *buf, int samples, int32_t len, int) {
            // Samples run from -10000 to 10000. At gain 0.6 a sample of 7000 scales to 4200, and a
            // sum that rounding leaves just below that truncates to 4199, which exposes a
            // different order of operations.
            std::uniform_int_distribution<int> d(-10, 10);
            for (int i = 0; i < samples; i++)
                buf[i] = int16_t(1000 * d(*rng));
            return len;
        };
    };
}

// Quiet noise with a loud burst of `burst` samples every `period`, so that
// the limiter engages and recovers within a block.
MakeFill bursts(int period, int burst, int loud)
{
    return [=] {
        // Counts interleaved samples across pulls, so a burst does not restart with each block.
        auto at = std::make_shared<int64_t>(0);
        return [=](int16_t *buf, int samples, int32_t len, int) {
            // With period 700 and burst 5, samples 0 to 4 are loud; sample 5 gives 185 - 1000 =
            // -815, and the quiet part stays within -1000 to 1000.
            for (int i = 0; i < samples; i++, ++*at)
                buf[i] = clamp16(*at % period < burst ? loud : (*at * 37) % 2001 - 1000);
            return len;
        };
    };
}

// Wraps a fill with another answer: `answer(len, call)`.
MakeFill answering(MakeFill inner, std::function<int32_t(int32_t, int)> answer)
{
    return [=] {
        Fill f = inner();
        return [=](int16_t *buf, int samples, int32_t len, int call) {
            // The whole buffer is filled whatever the answer, so samples past a short answer are
            // there to be heard if the receiver fails to drop them.
            f(buf, samples, len, call);
            return answer(len, call);
        };
    };
}

// A host: one fill per name (a later source of the same name takes the
// name's fill over, as both of them are asked under it).
struct Host {
    std::map<std::string, Fill> fills;
    std::map<std::string, int> calls;

    int32_t call(const char *name, uint8_t *buffer, int32_t len)
    {
        // Throws for a name that was not registered, so a pull under a wrong name cannot go
        // unnoticed.
        Fill &f = fills.at(name);
        // The bytes become int16 samples, and the counter is raised first so that the first pull
        // is number 1.
        return f(reinterpret_cast<int16_t *>(buffer), len / 2, len, ++calls[name]);
    }
};

int32_t host_call(void *user, const char *name, uint8_t *buffer, int32_t len)
{
    return static_cast<Host *>(user)->call(name, buffer, len);
}

/* ---- The model ----------------------------------------------------------- */

int64_t to_sample(double seconds)
{
    // Rounds to the nearest sample: 0.0123 s is 542.43, hence 542.
    return std::llround(seconds * kRate);
}

double lerp(double a, double b, double t)
{
    // The form is part of the model. It gives exactly b at t = 1, and another arrangement of the
    // same formula can round differently and break the exact comparison.
    return a * (1.0 - t) + b * t;
}

struct Levels {
    double gain = 1.0, fade_in = 0.0, fade_out = 0.0;
};

// A length of -1.0 means no end. The setters write `asked`, while `used` keeps what the last
// pulled block ended on, so a change becomes a ramp between the two.
struct ModelSource {
    std::string name;
    double start, length;
    int64_t pulled = 0;
    bool ended = false;
    Levels asked, used;

    bool has_end() const { return length != -1.0; }
    // The difference of two rounded positions, not a rounded length: a start at 10.4 samples with
    // a length of 10.4 gives 21 - 10 = 11, where the length alone would give 10. Meaningful just
    // for a source with an end.
    int64_t samples() const { return to_sample(start + length) - to_sample(start); }
};

// A fade curve in whole samples, as the header gives it.
struct Fade {
    int64_t in = 0, out = 0;
    double inv_in = 0.0, inv_out = 0.0;

    Fade(const Levels &l, bool ends)
    {
        in = to_sample(l.fade_in);
        // A source without an end has no point to count back from, so its fade-out is dropped.
        out = ends ? to_sample(l.fade_out) : 0;
        // Kept as an inverse because k * (1 / n) and k / n can differ in the last bit.
        inv_in = in > 0 ? 1.0 / double(in) : 0.0;
        inv_out = out > 0 ? 1.0 / double(out) : 0.0;
    }
    // Whether it changes any of samples [k, k + n) of a source of `total`.
    bool acts(int64_t k, int64_t n, int64_t total) const
    {
        // With a total of 1000 and a fade-out of 200, the range [700, 800) is untouched, while
        // [700, 801) includes sample 800, the first one lowered.
        return k < in || (out > 0 && k + n > total - out);
    }
    // `left` is the number of samples after this one, so the first sample of a fade-in and the
    // last of a fade-out are both at zero. Where the fades overlap, they multiply.
    double at(int64_t k, int64_t left) const
    {
        double g = k < in ? double(k) * inv_in : 1.0;
        return left < out ? g * double(left) * inv_out : g;
    }
};

// One pulled source within the block: its samples, where they lie, and
// how they are scaled.
struct ModelVoice {
    // `first` is a frame within the block, whereas `played` and `total` count from the source's
    // own start. f0 and g0 describe the levels the block begins from, f1 and g1 those it ends on.
    int index = 0;
    std::vector<uint8_t> bytes;
    int64_t first = 0, frames = 0, played = 0, total = 0;
    int32_t weight = 0;
    Levels from, to;
    Fade f0{{}, false}, f1{{}, false};
    bool plain = false, curve = false, blend = false;
    double g0 = 1.0, g1 = 1.0;

    // How the levels apply across this block.
    void take_levels()
    {
        // The pull marks a source without an end by this total. The levels, the position and the
        // weight must be filled in before this runs.
        bool ends = total != INT64_MAX;
        f0 = Fade(from, ends);
        f1 = Fade(to, ends);
        bool fades = f1.acts(played, frames, total);
        // A changed fade is blended when the old or the new curve touches this block; once both
        // are past, the change has no effect here.
        blend = (f0.in != f1.in || f0.out != f1.out) && (fades || f0.acts(played, frames, total));
        g0 = weight * from.gain;
        g1 = weight * to.gain;
        curve = g0 != g1 || blend || fades;
        // Tests the gain, not the weighted product: gain 0.5 selected twice scales by 1.0 yet is
        // summed as a double, while gain 1.0 selected twice stays an integer.
        plain = !curve && to.gain == 1.0;
    }
    // The scale of sample k of the source, in frame `f` of the block.
    double gain_at(int64_t f, double r) const
    {
        if (!curve)
            return g1;
        // Zero at the source's last sample, and too large for any fade-out when there is no end.
        int64_t k = played + (f - first), left = total - 1 - k;
        // Equal ends skip the interpolation, since a * (1 - t) + a * t need not come out as
        // exactly a.
        double g = g0 == g1 ? g1 : lerp(g0, g1, r);
        if (blend)
            return g * lerp(f0.at(k, left), f1.at(k, left), r);
        // Each fade is applied to the gain in turn instead of through at(), whose product is
        // grouped differently and may round to other bits.
        if (k < f1.in)
            g *= double(k) * f1.inv_in;
        if (f1.out > 0 && left < f1.out)
            g *= double(left) * f1.inv_out;
        return g;
    }
};

class Model {
public:
    Model(int channels) : channels_(channels) {}

    void add(const std::string &name, double start, double length)
    {
        ModelSource s;
        s.name = name;
        s.start = start;
        s.length = length;
        sources_.push_back(s);
    }
    // Sources may share a name, so a call by name acts on each bearer, in registration order.
    std::vector<int> bearers(const std::string &name) const
    {
        std::vector<int> at;
        for (size_t i = 0; i < sources_.size(); i++) {
            if (sources_[i].name == name)
                at.push_back(int(i));
        }
        return at;
    }
    void select(const std::string &name)
    {
        std::vector<int> at = bearers(name);
        // All bearers fit or none is taken. Repeated selections are kept, as the weight of a
        // source is the number of its entries.
        if (!at.empty() && selected_.size() + at.size() <= KAVO_AMIXER_MAX_SELECTED)
            selected_.insert(selected_.end(), at.begin(), at.end());
    }
    void set_gain(const std::string &name, double g)
    {
        for (int i : bearers(name))
            sources_[i].asked.gain = std::min(g, KAVO_AMIXER_MAX_GAIN);
    }
    void set_fade(const std::string &name, double in, double out)
    {
        for (int i : bearers(name)) {
            sources_[i].asked.fade_in = in;
            sources_[i].asked.fade_out = out;
        }
    }
    void set_volume(double v) { volume_ = std::min(v, KAVO_AMIXER_MAX_GAIN); }

    Samples mix(Host &host, int count)
    {
        // Sources that are not selected are pulled as well: their position moves on, so they are
        // in the right place when heard later.
        std::vector<ModelVoice> voices;
        for (ModelSource &s : sources_) {
            ModelVoice v;
            v.index = int(&s - sources_.data());
            if (pull(host, s, count, v))
                voices.push_back(std::move(v));
        }
        // Without a selection every source weighs 1. With s1, s1, s4 and s9 selected, s1 weighs 2,
        // s4 and s9 weigh 1 and the others 0.
        std::vector<int32_t> weight(sources_.size(), selected_.empty() ? 1 : 0);
        for (int l : selected_)
            weight[l]++;
        for (ModelVoice &v : voices) {
            v.weight = weight[v.index];
            v.take_levels();
        }
        // The first block starts at the volume already set; later ones ramp from the one used
        // last.
        double vfrom = clock_ == 0 ? volume_ : used_volume_, vto = volume_;
        used_volume_ = vto;
        std::vector<double> sums(size_t(count) * channels_);
        for (size_t j = 0; j < sums.size(); j++)
            sums[j] = sum_at(voices, int(j), count, vfrom, vto);
        // Moved on after the sums; the pulls above needed the position at the start of the block.
        clock_ += count;
        return kavo_test::limiter_model(sums);
    }

private:
    // Asks the source for its part of the block, as the mixer does.
    bool pull(Host &host, ModelSource &s, int count, ModelVoice &v)
    {
        int64_t end = clock_ + count, start = to_sample(s.start);
        if (s.ended || start >= end)
            return false;
        // The window lies on the mix's timeline: [start, start + length).
        v.first = std::max(start, clock_);
        v.frames = end - v.first;
        if (s.has_end())
            v.frames = std::min(v.frames, to_sample(s.start + s.length) - v.first);
        if (v.frames <= 0)
            return false;
        int64_t at = v.first - start;
        v.first -= clock_;
        auto len = static_cast<int32_t>(v.frames * channels_ * 2);
        v.bytes.assign(size_t(len), 0);
        int32_t n = host.call(s.name.c_str(), v.bytes.data(), len);
        if (n == 0)
            s.ended = true;
        n = std::clamp(n, 0, len);
        std::fill(v.bytes.begin() + n, v.bytes.end(), 0);
        v.to = s.asked;
        v.from = s.pulled == 0 ? v.to : s.used;
        s.used = v.to;
        v.played = at;
        v.total = s.has_end() ? s.samples() : INT64_MAX;
        s.pulled += v.frames;
        return true;
    }

    // Interleaved sample j of the block, summed over the heard sources and
    // scaled by the volume.
    double sum_at(const std::vector<ModelVoice> &voices, int j, int count, double vfrom,
                  double vto) const
    {
        int64_t f = j / channels_;
        // Ramps run over the whole block, even for a source that begins inside it, and reach their
        // target on the last frame: for 1024 frames, from 1/1024 to 1.
        double r = double(f + 1) / double(count);
        int32_t plain = 0;
        double scaled = 0.0;
        for (const ModelVoice &v : voices) {
            if (v.weight == 0 || f < v.first || f >= v.first + v.frames)
                continue;
            int16_t s;
            // Copied out because the samples are stored as bytes; reading them through an int16
            // pointer would break the aliasing rules.
            memcpy(&s, v.bytes.data() + ((f - v.first) * channels_ + j % channels_) * 2, 2);
            if (v.plain)
                plain += v.weight * s;
            else
                scaled += v.gain_at(f, r) * s;
        }
        // The integers are added once, after the doubles are summed. Adding them one at a time
        // could round differently.
        double x = plain + scaled;
        // Skips the multiplication at a steady 1.0, and uses a steady volume as it is instead of
        // interpolating between equal values.
        if (vfrom != 1.0 || vto != 1.0)
            x *= vfrom == vto ? vto : lerp(vfrom, vto, r);
        return x;
    }

    int channels_;
    int64_t clock_ = 0;
    double volume_ = 1.0, used_volume_ = 1.0;
    std::vector<ModelSource> sources_;
    // Indices into sources_, with repeats, which carry the weights.
    std::vector<int> selected_;
};

/* ---- Mixer and model side by side ---------------------------------------- */

// Drives a mixer and the model with the same calls and compares blocks.
class Pair {
public:
    explicit Pair(int channels) : model_(channels)
    {
        mixer_ = kavo_amixer_alloc();
        // The callback and its user pointer are in place before the mixer is opened.
        mixer_->call = host_call;
        mixer_->user = &host_;
        kavo_amixer_open(mixer_, channels, kRate);
    }
    ~Pair() { kavo_amixer_close(mixer_); }
    // The mixer holds a pointer to this object's host_, which a copy would keep aimed at the
    // original, and both would close the same mixer.
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    void add(const std::string &name, double start, double length, const MakeFill &make)
    {
        ASSERT_EQ(kavo_amixer_add_source(mixer_, name.c_str(), start, length), 0);
        model_.add(name, start, length);
        // One recipe is run twice, giving two independent streams with equal samples; a single
        // shared stream would hand each side every other pull. For a name already present, the new
        // fill replaces the old.
        host_.fills[name] = make();
        model_host_.fills[name] = make();
    }
    void select(const std::string &name)
    {
        // The result is not asserted: scenarios repeat selections, and the model simply ignores
        // one that does not fit.
        kavo_amixer_select_source(mixer_, name.c_str());
        model_.select(name);
    }
    void set_gain(const std::string &name, double g)
    {
        ASSERT_EQ(kavo_amixer_set_gain(mixer_, name.c_str(), g), 0);
        model_.set_gain(name, g);
    }
    void set_fade(const std::string &name, double in, double out)
    {
        ASSERT_EQ(kavo_amixer_set_fade(mixer_, name.c_str(), in, out), 0);
        model_.set_fade(name, in, out);
    }
    void set_volume(double v)
    {
        ASSERT_EQ(kavo_amixer_set_volume(mixer_, v), 0);
        model_.set_volume(v);
    }

    // Mixes one block both ways; counts the samples that clipped and those
    // the limiter lowered without clipping.
    void mix(int count, int block)
    {
        // Prefilled with a pattern so that samples the mixer fails to write are likely to show as
        // a mismatch.
        Samples got(size_t(count) * mixer_->channels, 0x5a5a);
        ASSERT_EQ(kavo_amixer_get_mix_data(mixer_, reinterpret_cast<uint8_t *>(got.data()), count),
                  0);
        Samples want = model_.mix(model_host_, count);
        ASSERT_EQ(got.size(), want.size());
        for (size_t j = 0; j < got.size(); j++)
            ASSERT_EQ(got[j], want[j]) << "block " << block << " sample " << j;
        // Samples at either end of the range show that the block was driven to the limit; the
        // count grows over all blocks of the run.
        for (int16_t s : got)
            clipped += s == 32767 || s == -32768;
    }

    int clipped = 0;

private:
    kavo_amixer *mixer_;
    Model model_;
    Host host_, model_host_;
};

std::string src(int i)
{
    return "s" + std::to_string(i);
}

// A scenario: sources and calls before each block, then the blocks.
struct Scenario {
    const char *what;
    int channels;
    std::vector<int> counts; // block sizes, in turn
    int blocks;
    std::function<void(Pair &, int block)> before; // block -1: before the first
};

// Mixes the scenario both ways; returns how many samples clipped.
int run(const Scenario &sc)
{
    Pair p(sc.channels);
    sc.before(p, -1);
    // An ASSERT leaves just the function it stands in, so the loop has to look for the failure
    // itself, or it would go on with two sides already out of step.
    for (int b = 0; b < sc.blocks && !testing::Test::HasFatalFailure(); b++) {
        sc.before(p, b);
        p.mix(sc.counts[size_t(b) % sc.counts.size()], b);
    }
    return p.clipped;
}

const Scenario kScenarios[] = {
    {"100 loud sources at gain 1.0, the limiter at work throughout", 2, {1024}, 4,
     [](Pair &p, int b) {
         for (int i = 0; b < 0 && i < 100; i++)
             p.add(src(i), 0.0, -1.0, noise(100 + i, 12000, (i % 3 - 1) * 3000));
     }},
    {"ten sources summed past the range and a selection", 2, {1024, 333}, 6,
     [](Pair &p, int b) {
         for (int i = 0; b < 0 && i < 10; i++)
             p.add(src(i), 0.0, -1.0, noise(7 + i, 9000, 2000));
         if (b == 2) {
             for (const char *n : {"s1", "s1", "s4", "s9"})
                 p.select(n);
         }
     }},
    {"steady gains, plain and scaled sources mixed", 2, {1024}, 5,
     [](Pair &p, int b) {
         // The three sources at 1.0 take the integer sum, and the others, the silent one included,
         // the scaled sum.
         const double gains[] = {1.0, 0.5, 0.8, 1.7, 3.0, 0.0, 1.0, 0.123456789, 2.5, 1.0};
         for (int i = 0; b < 0 && i < 10; i++) {
             p.add(src(i), 0.0, -1.0, noise(40 + i, 8000, 0));
             p.set_gain(src(i), gains[i]);
         }
     }},
    {"gains and the volume ramped at every block", 2, {1024, 1000}, 8,
     [](Pair &p, int b) {
         for (int i = 0; b < 0 && i < 10; i++)
             p.add(src(i), 0.0, -1.0, noise(60 + i, 10000, 0));
         // A source's gain steps through 0.3 to 0.7 as b grows, so neighbouring blocks differ and
         // each block after the first ramps.
         for (int i = 0; b >= 0 && i < 10; i++)
             p.set_gain(src(i), 0.3 + 0.1 * ((b + i) % 5));
         if (b >= 0)
             p.set_volume(b % 2 ? 0.8 : 1.9);
     }},
    {"sources ramped alike at every block, among plain and scaled ones", 2, {1024, 1000}, 8,
     [](Pair &p, int b) {
         for (int i = 0; b < 0 && i < 11; i++)
             p.add(src(i), 0.0, -1.0, noise(120 + i, 10000, 0));
         // Runs of 5, 1 and 3 sources share each block's ramp; s5 stays
         // whole and s7 at a steady gain between them.
         for (int i = 0; b >= 0 && i < 11; i++)
             if (i != 5 && i != 7)
                 p.set_gain(src(i), 0.2 + 0.15 * (b % 4));
         if (b < 0)
             p.set_gain(src(7), 0.5);
     }},
    {"fades in and out, overlapping, changed while they run", 1, {1024, 777}, 14,
     [](Pair &p, int b) {
         if (b < 0) {
             p.add("a", 0.01, 0.2, noise(1, 20000, 9000));
             p.add("b", 0.0, -1.0, noise(2, 20000, 9000));
             p.add("c", 0.03, 0.05, noise(3, 16000, 0));
             p.set_fade("a", 0.05, 0.08);
             p.set_fade("b", 0.1, 0.3); // no end: no fade-out
             // 1764 samples in and 1323 out within a source of 2205, so the two fades overlap by
             // 882.
             p.set_fade("c", 0.04, 0.03);
             p.set_gain("c", 1.5);
         }
         // Block 3 starts with 2384 samples of "a" played. The new fade-out of 6615 begins at
         // sample 2205 and already acts, while the old one would begin at 5292, so the two curves
         // are blended.
         if (b == 3)
             p.set_fade("a", 0.02, 0.15);
         // The old fade-in of 4410 samples is over when block 5 starts at 4626, so removing it
         // must change nothing.
         if (b == 5)
             p.set_fade("b", 0.0, 0.0);
         if (b == 7)
             p.set_gain("a", 0.7);
     }},
    {"many short sources with fades of whole hundreds of samples", 2, {1024, 500}, 12,
     [](Pair &p, int b) {
         for (int i = 0; b < 0 && i < 24; i++) {
             p.add(src(i), 0.002 * i, (300 + 20 * i) / double(kRate), thousands(50 + i));
             p.set_fade(src(i), (10 * (i % 5)) / double(kRate), (100 * (1 + i % 3)) / double(kRate));
             p.set_gain(src(i), i % 4 ? 1.0 : 0.6);
         }
         for (int i = 0; b >= 0 && b % 3 == 1 && i < 24; i += 3)
             p.set_fade(src(i), 0.0, (100 * (2 + b % 2)) / double(kRate));
     }},
    {"overlapping fades changed at every block, blended while they run", 1, {256, 100}, 30,
     [](Pair &p, int b) {
         for (int i = 0; b < 0 && i < 12; i++)
             p.add(src(i), 0.001 * i, (400 + 30 * i) / double(kRate), thousands(80 + i));
         // At block 1, s0 has 200 samples of fade-in and 300 of fade-out in a length of 400.
         for (int i = 0; b >= 0 && i < 12; i++)
             p.set_fade(src(i), (150 + 50 * ((b + i) % 3)) / double(kRate),
                        (200 + 100 * ((b + i) % 2)) / double(kRate));
     }},
    {"gains that are short binary fractions, some selected twice", 2, {1024, 333}, 8,
     [](Pair &p, int b) {
         const double gains[] = {0.5, 0.25, 2.0, 1.0, 0.75, 1.5, 0.0, 0.125};
         for (int i = 0; b < 0 && i < 8; i++) {
             p.add(src(i), 0.0, -1.0, noise(90 + i, 14000, 0));
             p.set_gain(src(i), gains[i]);
         }
         if (b == 2) {
             for (const char *n : {"s0", "s0", "s2", "s4", "s5", "s7"})
                 p.select(n);
         }
         if (b == 4)
             p.set_volume(0.6);
         if (b == 6)
             p.set_gain("s4", 0.3); // not a short fraction: back to doubles
     }},
    {"short binary fractions whose sum would not fit 32 bits", 1, {1024}, 4,
     [](Pair &p, int b) {
         // The gains add up to about 6.5, so samples near 30000 sum to about 195000. With the 14
         // fraction bits that 1/16384 needs, that is about 3.2 billion, past the 2147483647 of an
         // int32.
         const double gains[] = {2.0 - 1.0 / 16384, 1.5, 1.75, 1.25};
         for (int i = 0; b < 0 && i < 4; i++) {
             p.add(src(i), 0.0, -1.0, noise(140 + i, 2000, 30000));
             p.set_gain(src(i), gains[i]);
         }
     }},
    {"sources started together with the same fades and gains", 2, {1024, 2500}, 8,
     [](Pair &p, int b) {
         for (int i = 0; b < 0 && i < 9; i++) {
             // The same curve for all but s4, and s8 ends before the others.
             p.add(src(i), 0.0, i == 8 ? 0.05 : 0.3, thousands(120 + i));
             p.set_fade(src(i), i == 4 ? 0.02 : 0.04, 0.03);
             p.set_gain(src(i), 0.6);
         }
         // Block 0 replaces the 0.6 of the setup before anything is pulled, so it plays at a
         // steady 0.9; the first ramp is in block 1, down to 0.6.
         for (int i = 0; b >= 0 && i < 9; i++)
             p.set_gain(src(i), b % 2 ? 0.6 : 0.9);
     }},
    {"the volume alone, loud and quiet", 2, {1024}, 6,
     [](Pair &p, int b) {
         if (b < 0) {
             p.add("a", 0.0, -1.0, noise(5, 14000, 0));
             p.add("b", 0.0, -1.0, noise(6, 14000, 0));
             p.set_volume(2.0);
         }
         // Steady at 2.0 for two blocks, down to 0.1, up to 1.0, steady at 1.0 with no scaling at
         // all, then down to 0.5.
         const double vol[] = {2.0, 2.0, 0.1, 1.0, 1.0, 0.5};
         if (b >= 0)
             p.set_volume(vol[b]);
     }},
    {"bursts: the limiter engages and recovers within blocks", 2, {1024, 4096}, 6,
     [](Pair &p, int b) {
         if (b < 0) {
             // The bursts coincide at sample 0 and every 7700 samples after, where they add up to
             // 55000.
             p.add("a", 0.0, -1.0, bursts(700, 5, 30000));
             p.add("b", 0.0, -1.0, bursts(1100, 3, 25000));
             p.add("c", 0.0, -1.0, noise(9, 3000, 0));
         }
         if (b == 3)
             p.set_gain("c", 0.9);
     }},
    {"sources that start, end and answer short within blocks", 2, {1024, 333, 2500}, 12,
     [](Pair &p, int b) {
         if (b < 0) {
             p.add("mid", 0.0123, 0.05, noise(11, 15000, 0));
             // Starts at sample 1323, so block 1 takes 34 of its 50 samples and block 2 the other
             // 16.
             p.add("tiny", 0.03, 50.0 / kRate, noise(12, 15000, 0));
             p.add("half", 0.0, -1.0,
                   answering(noise(13, 15000, 0), [](int32_t len, int) { return len / 2; }));
             p.add("odd", 0.0, -1.0,
                   answering(noise(14, 15000, 0), [](int32_t len, int) { return len - 3; }));
             p.add("ends", 0.0, -1.0,
                   answering(noise(15, 15000, 0),
                             [](int32_t len, int call) { return call < 4 ? len : 0; }));
             p.add("fails", 0.0, -1.0,
                   answering(noise(16, 15000, 0),
                             [](int32_t len, int call) { return call % 3 ? len : -1; }));
             p.set_fade("mid", 0.01, 0.01);
         }
         // Added at sample 4881, long after its start. It begins with its own first sample and
         // plays all 1764.
         if (b == 4)
             p.add("late", 0.0, 0.04, noise(17, 15000, 0));
         if (b == 5)
             p.set_gain("late", 2.0);
     }},
    {"three channels, blocks longer than a chunk", 3, {3000, 1024}, 5,
     [](Pair &p, int b) {
         for (int i = 0; b < 0 && i < 6; i++) {
             p.add(src(i), 0.001 * i, -1.0, noise(20 + i, 12000, 0));
             if (i % 2)
                 p.set_gain(src(i), 0.6);
         }
         // s2 has played 3936 samples by now, so a fade-in of 882 lies behind it and must leave
         // the sound as it is.
         if (b == 2)
             p.set_fade("s2", 0.02, 0.0);
     }},
    {"a shared name selected, scaled and summed twice", 2, {1024}, 4,
     [](Pair &p, int b) {
         if (b < 0) {
             p.add("twin", 0.0, -1.0, noise(30, 12000, 0));
             p.add("x", 0.0, -1.0, noise(31, 12000, 0));
             // Both twins draw from this later fill in turn, and selecting the name takes both of
             // them.
             p.add("twin", 0.005, -1.0, noise(32, 12000, 0));
             p.select("twin");
             p.select("x");
             p.select("x");
         }
         if (b == 1)
             p.set_gain("twin", 0.75);
         if (b == 2)
             p.set_gain("x", 1.25);
     }},
};

TEST(MixerReference, HandMadeScenarios)
{
    for (const Scenario &sc : kScenarios) {
        SCOPED_TRACE(sc.what);
        // Each of them drives the limiter.
        EXPECT_GT(run(sc), 0);
        if (HasFatalFailure())
            return;
    }
}

// Scenarios drawn from a seed: up to 100 sources of every kind, and at every
// block changes of gains, fades, volume, selection and new sources.
Scenario random_scenario(uint32_t seed)
{
    std::mt19937 rng(seed);
    // All draws are made while the plan is built, not while it runs, so the same seed gives both
    // sides one fixed list of steps.
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    int channels = 1 + pick(3);
    const int sizes[] = {1024, 333, 2500, 4096, 64};
    std::vector<int> counts = {sizes[pick(5)], sizes[pick(5)]};
    int nsources = 1 + pick(100);
    // Entry 0 is the setup and entries 1 to 12 precede blocks 0 to 11, hence the b + 1 in the
    // returned function.
    auto plan = std::make_shared<std::vector<std::function<void(Pair &)>>>(13);
    auto add_one = [&, seed](int i) {
        // A quarter start at zero, the others from -2000 to 27999 samples. The model plays a
        // source with a negative start from its own first sample in the first block.
        double start = pick(4) == 0 ? 0.0 : (pick(30000) - 2000) / double(kRate);
        double length = pick(3) == 0 ? -1.0 : (pick(40000) + 1) / double(kRate);
        int amplitude = pick(4) == 0 ? 1 + pick(60) : 500 + pick(16000), kind = pick(6);
        MakeFill fill = noise(seed * 131 + i, amplitude, pick(2) ? 0 : pick(8000) - 4000);
        if (kind == 0)
            fill = bursts(100 + pick(2000), 1 + pick(8), 32767 - pick(20000));
        // Every fourth pull answers a third of the block, which can cut inside a sample or a
        // frame.
        if (kind == 1)
            fill = answering(fill, [](int32_t len, int call) { return call % 4 ? len : len / 3; });
        if (kind == 2)
            fill = answering(fill, [](int32_t len, int call) { return call < 5 ? len : 0; });
        // Captures by value, because the step runs after this function has returned; add_one
        // itself holds references and must not outlive it.
        return [=](Pair &p) { p.add(src(i), start, length, fill); };
    };
    // Gains of few decimals make sums land on or next to whole numbers,
    // where the order of the additions decides the truncated sample.
    const double gains[] = {1.0, 1.0, 0.0, 0.5, 0.6, 0.8, 1.7, 3.0, 0.25, 0.3, 0.1, 1.1, 0.7};
    const double volumes[] = {1.0, 1.0, 0.5, 2.0, 0.1, 1.3};
    std::vector<std::function<void(Pair &)>> first;
    for (int i = 0; i < nsources; i++)
        first.push_back(add_one(i));
    (*plan)[0] = [first](Pair &p) {
        for (const auto &f : first)
            f(p);
    };
    // Names s0 to s(next - 1) are taken. Drawing below `next` keeps the setters on known names, as
    // Pair asserts that they succeed.
    int next = nsources;
    for (int b = 1; b < 13; b++) {
        std::vector<std::function<void(Pair &)>> steps;
        for (int e = pick(5); e > 0; e--) {
            std::string name = src(pick(next));
            switch (pick(5)) {
            case 0: {
                double g = gains[pick(13)];
                steps.push_back([=](Pair &p) { p.set_gain(name, g); });
                break;
            }
            case 1: {
                double in = pick(2) ? 0.0 : pick(20000) / double(kRate);
                double out = pick(2) ? 0.0 : pick(20000) / double(kRate);
                steps.push_back([=](Pair &p) { p.set_fade(name, in, out); });
                break;
            }
            case 2: {
                double v = volumes[pick(6)];
                steps.push_back([=](Pair &p) { p.set_volume(v); });
                break;
            }
            case 3:
                // The new source becomes nameable at once; steps run in the order they were drawn,
                // so it is added before a later step uses it.
                if (next < KAVO_AMIXER_MAX_SOURCES)
                    steps.push_back(add_one(next++));
                break;
            default:
                // Kept rare, since the first selection silences every source that is not selected.
                if (pick(3) == 0)
                    steps.push_back([=](Pair &p) { p.select(name); });
                break;
            }
        }
        (*plan)[b] = [steps](Pair &p) {
            for (const auto &f : steps)
                f(p);
        };
    }
    return {"random", channels, counts, 12,
            [plan](Pair &p, int b) { (*plan)[size_t(b + 1)](p); }};
}

TEST(MixerReference, RandomScenarios)
{
    int clipped_runs = 0;
    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        // Adds one for a run in which at least one sample clipped, however many there were.
        clipped_runs += run(random_scenario(seed)) > 0;
        if (HasFatalFailure())
            return;
    }
    // The draws reach the limiter often enough to judge it.
    EXPECT_GT(clipped_runs, 10);
}

} // namespace
