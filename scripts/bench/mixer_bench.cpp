// The mixer's cost per 16-bit sample and source, for 1, 10 and 100 sources
// that all deliver full blocks of 1024 stereo samples, beside a plain memcpy
// of the same bytes, a plain vectorised sum of the same sources into 32-bit
// integers with an integer gain per source, and the same sum in doubles
// with a double gain (as the mixer sums scaled sources): with every gain at
// 1.0; with a steady gain of 0.5 on every source (a short binary fraction,
// which the mixer sums exactly as integers) and of 0.8 (summed in
// doubles); and with a fade-in running on every source while its gain and
// the volume change at every block (each block then ramps); and with the
// look-ahead true-peak limiter, at gain 0.8 (every span of the mix is
// over the ceiling and is interpolated) and at 1/n (the mix stays under
// it); and at gain 0.08 (nothing clips), plain and with ducking: the first
// source the key, the others ducked, steady at the depth or with the
// envelope moving in every block (against "gain 0.08": the cost of
// ducking). The meters run in every case.
// Every measure
// is taken RUNS times and the best printed, with the share of the mixed
// samples that the limiter clipped (the limiter's gain then depends on the
// sample before, so those samples are limited one after the other).
//
// Then the meters' and ducking's cost of a block beside the mix's.
//
// Usage: mixer_bench [MEDIA_DIR] [RUNS] [ROWS]   (MEDIA_DIR is not used;
// ROWS: only the mixer rows whose name holds it, e.g. "true peak", or
// "meters" for the meters' and ducking's cost alone)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/mix_meter.h"
#include "core/mixer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCount = 1024;
constexpr int kChannels = 2;
constexpr int kLen = kCount * kChannels * 2;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Pcm {
    std::vector<uint8_t> bytes;
};

int32_t deliver(void *user, const char *, uint8_t *buffer, int32_t len)
{
    auto *pcm = static_cast<Pcm *>(user);
    memcpy(buffer, pcm->bytes.data(), size_t(len));
    return len;
}

enum class Levels {
    kUnity,
    kSteadyGain,
    kOtherGain,
    kRampsAndFades,
    kTruePeakLoud,
    kTruePeakUnder,
    kQuiet,
    kDuckSteady,
    kDuckMoving
};

const char *name_of(Levels l)
{
    switch (l) {
    case Levels::kUnity: return "gain 1.0";
    case Levels::kSteadyGain: return "gain 0.5";
    case Levels::kOtherGain: return "gain 0.8";
    case Levels::kRampsAndFades: return "fades and ramps";
    case Levels::kTruePeakLoud: return "true peak, 0.8";
    case Levels::kTruePeakUnder: return "true peak, 1/n";
    case Levels::kQuiet: return "gain 0.08";
    case Levels::kDuckSteady: return "0.08, ducked";
    case Levels::kDuckMoving: return "0.08, ducking";
    }
    return "";
}

std::string name_of(int i)
{
    char name[16];
    snprintf(name, sizeof(name), "s%d", i);
    return name;
}

void set_gains(kavo_amixer *m, int n, double gain)
{
    for (int i = 0; i < n; i++)
        kavo_amixer_set_gain(m, name_of(i).c_str(), gain);
}

struct Mix {
    double seconds;
    double clipped; // share of the last block's samples at the range's ends
};

double clipped_share(const std::vector<uint8_t> &out)
{
    int clipped = 0;
    for (size_t i = 0; i < out.size(); i += 2) {
        int16_t s;
        memcpy(&s, out.data() + i, 2);
        clipped += s == 32767 || s == -32768;
    }
    return double(clipped) / double(out.size() / 2);
}

// Seconds for `blocks` blocks of `n` sources.
Mix mix_seconds(const Pcm &pcm, int n, int blocks, Levels levels)
{
    kavo_amixer *m = kavo_amixer_alloc();
    m->call = deliver;
    m->user = const_cast<Pcm *>(&pcm);
    for (int i = 0; i < n; i++)
        kavo_amixer_add_source(m, name_of(i).c_str(), 0.0, -1.0);
    kavo_amixer_open(m, kChannels, 44100);
    if (levels == Levels::kTruePeakLoud || levels == Levels::kTruePeakUnder)
        kavo_amixer_set_limiter(m, KAVO_LIMITER_TRUE_PEAK, -1.0);
    if (levels == Levels::kTruePeakUnder)
        set_gains(m, n, 1.0 / n);
    else if (levels == Levels::kOtherGain || levels == Levels::kTruePeakLoud)
        set_gains(m, n, 0.8);
    else if (levels == Levels::kQuiet || levels == Levels::kDuckSteady ||
             levels == Levels::kDuckMoving)
        set_gains(m, n, 0.08);
    else if (levels != Levels::kUnity)
        set_gains(m, n, 0.5);
    if (levels == Levels::kDuckSteady || levels == Levels::kDuckMoving) {
        // s0 is the key, the others are ducked. The key peaks at -32 dBFS,
        // over the threshold: "ducked" holds the envelope at the depth;
        // "ducking" turns the key down under it and up again every 100
        // blocks, and with 10 s of attack and release the envelope moves
        // (a few dB) in every block.
        for (int i = 0; i < n; i++)
            kavo_amixer_set_duck_role(m, name_of(i).c_str(), i == 0 ? KAVO_DUCK_KEY : KAVO_DUCK_DUCKED);
        double slow = levels == Levels::kDuckMoving ? 10000.0 : 0.0;
        kavo_duck_options o{-40, -12, slow > 0 ? slow : 10.0, slow > 0 ? slow : 300.0, 0};
        kavo_amixer_set_ducking(m, &o);
    }
    for (int i = 0; levels == Levels::kRampsAndFades && i < n; i++)
        kavo_amixer_set_fade(m, name_of(i).c_str(), 1e7, 0.0);
    std::vector<uint8_t> out(kLen);
    auto start = Clock::now();
    for (int b = 0; b < blocks; b++) {
        if (levels == Levels::kRampsAndFades) {
            set_gains(m, n, b % 2 ? 0.5 : 0.6);
            kavo_amixer_set_volume(m, b % 2 ? 0.8 : 0.9);
        }
        if (levels == Levels::kDuckMoving && b % 100 == 0)
            kavo_amixer_set_gain(m, "s0", b % 200 ? 0.001 : 0.08);
        kavo_amixer_get_mix_data(m, out.data(), kCount);
    }
    double t = seconds_since(start);
    kavo_amixer_close(m);
    return {t, clipped_share(out)};
}

double copy_seconds(const Pcm &pcm, int n, int blocks)
{
    std::vector<uint8_t> dst(size_t(kLen) * size_t(n));
    auto start = Clock::now();
    for (int b = 0; b < blocks; b++) {
        for (int i = 0; i < n; i++)
            memcpy(dst.data() + size_t(i) * kLen, pcm.bytes.data(), size_t(kLen));
        asm volatile("" : : "r"(dst.data()) : "memory");
    }
    return seconds_since(start);
}

// The reference: each source's samples times an integer gain (1.0 as
// 4096), summed into 32-bit integers, and the sum scaled back and
// saturated into 16 bits.
double sum_seconds(const Pcm &pcm, int n, int blocks)
{
    std::vector<std::vector<int16_t>> src(size_t(n), std::vector<int16_t>(kLen / 2));
    std::vector<int16_t> gain(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        memcpy(src[size_t(i)].data(), pcm.bytes.data(), size_t(kLen));
        gain[size_t(i)] = int16_t(2048 + i % 7);
    }
    std::vector<int32_t> acc(kLen / 2);
    std::vector<int16_t> out(kLen / 2);
    auto start = Clock::now();
    for (int b = 0; b < blocks; b++) {
        int32_t *__restrict a = acc.data();
        std::fill(acc.begin(), acc.end(), 0);
        for (int i = 0; i < n; i++) {
            const int16_t *__restrict s = src[size_t(i)].data();
            int16_t g = gain[size_t(i)];
            for (int j = 0; j < kLen / 2; j++)
                a[j] += s[j] * g;
        }
        int16_t *__restrict o = out.data();
        for (int j = 0; j < kLen / 2; j++)
            o[j] = int16_t(std::clamp(a[j] >> 12, -32768, 32767));
        asm volatile("" : : "r"(o) : "memory");
    }
    return seconds_since(start);
}

// The same in doubles, as the mixer sums scaled sources: each sample times
// the source's gain, added in turn, then truncated and saturated.
double double_sum_seconds(const Pcm &pcm, int n, int blocks)
{
    std::vector<std::vector<int16_t>> src(size_t(n), std::vector<int16_t>(kLen / 2));
    std::vector<double> gain(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        memcpy(src[size_t(i)].data(), pcm.bytes.data(), size_t(kLen));
        gain[size_t(i)] = 0.8 + 0.01 * (i % 7);
    }
    std::vector<double> acc(kLen / 2);
    std::vector<int16_t> out(kLen / 2);
    auto start = Clock::now();
    for (int b = 0; b < blocks; b++) {
        double *__restrict a = acc.data();
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int i = 0; i < n; i++) {
            const int16_t *__restrict s = src[size_t(i)].data();
            double g = gain[size_t(i)];
            for (int j = 0; j < kLen / 2; j++)
                a[j] += g * s[j];
        }
        int16_t *__restrict o = out.data();
        for (int j = 0; j < kLen / 2; j++)
            o[j] = int16_t(std::clamp(a[j], -32768.0, 32767.0));
        asm volatile("" : : "r"(o) : "memory");
    }
    return seconds_since(start);
}

// The meters of a block at `n` sources: the same calls the mixer makes
// (each source's contribution, from a buffer of its own, then the output
// block), timed on their own. With `watched`, every source's meter has
// been read, so that each source's loudness is measured too.
double meter_seconds(const Pcm &pcm, int n, int blocks, bool watched)
{
    kavo_mix_meter *m = kavo_mix_meter_alloc(KAVO_AMIXER_MAX_SOURCES + 1);
    kavo_mix_meter_open(m, kChannels, 44100);
    kavo_meter r;
    for (int i = 0; watched && i < n; i++)
        kavo_mix_meter_read(m, i, &r);
    std::vector<std::vector<int16_t>> src(size_t(n) + 1, std::vector<int16_t>(kLen / 2));
    for (auto &s : src)
        memcpy(s.data(), pcm.bytes.data(), size_t(kLen));
    auto start = Clock::now();
    for (int b = 0; b < blocks; b++) {
        for (int i = 0; i < n; i++)
            kavo_mix_meter_block(m, i, src[size_t(i)].data(), 0.8, kCount, kChannels);
        kavo_mix_meter_output(m, src[size_t(n)].data(), kCount, kChannels);
    }
    double t = seconds_since(start);
    kavo_mix_meter_free(m);
    return t;
}

// The least and the median of some timings.
struct Spread {
    std::vector<double> t;
    double min() const { return *std::min_element(t.begin(), t.end()); }
    double median() const
    {
        std::vector<double> s = t;
        std::sort(s.begin(), s.end());
        return s.size() % 2 ? s[s.size() / 2] : 0.5 * (s[s.size() / 2 - 1] + s[s.size() / 2]);
    }
};

// What the meters and ducking cost of a block, beside the mix they are
// part of: the meters timed on their own; ducking as what a mix with the
// envelope moving in every block takes beyond the same mix without (gain
// 0.08, nothing clipped: plain scaled sums); and the mixes at gain 1.0
// (clipping, so the running limiter takes most samples one by one) and at
// 0.08. Each run takes every measure in turn, so that they share the
// machine's state; the least and the median of the runs are printed.
void report_meters(const Pcm &pcm, int runs)
{
    printf("meters and ducking, %d runs (least / median); us per block of 1024 stereo "
           "samples\n",
           runs);
    for (int n : {1, 10, 100}) {
        const int blocks = std::max(200, 20000 / n);
        Spread unity, quiet, ducking, meters, watched;
        for (int r = 0; r < runs; r++) {
            unity.t.push_back(mix_seconds(pcm, n, blocks, Levels::kUnity).seconds);
            quiet.t.push_back(mix_seconds(pcm, n, blocks, Levels::kQuiet).seconds);
            ducking.t.push_back(mix_seconds(pcm, n, blocks, Levels::kDuckMoving).seconds);
            meters.t.push_back(meter_seconds(pcm, n, blocks, false));
            watched.t.push_back(meter_seconds(pcm, n, blocks, true));
        }
        double per = 1e6 / blocks;
        for (bool least : {true, false}) {
            auto at = [&](const Spread &s) { return (least ? s.min() : s.median()) * per; };
            double duck = at(ducking) - at(quiet), cost = at(meters) + duck;
            printf("%3d sources, %-6s: meters %.2f us (the output's loudness, every source's "
                   "peak and RMS), ducking %.2f us; together %.1f%% of the mix at gain 0.08 "
                   "(%.2f us, ducking), %.1f%% of the mix at gain 1.0 (%.2f us); with every "
                   "source's loudness too %.2f us\n",
                   n, least ? "least" : "median", at(meters), duck, 100.0 * cost / at(ducking),
                   at(ducking), 100.0 * cost / at(unity), at(unity), at(watched));
        }
        fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc >= 3 ? std::max(1, atoi(argv[2])) : 5;
    const char *rows = argc >= 4 ? argv[3] : "";
    Pcm pcm;
    pcm.bytes.resize(kLen);
    for (int i = 0; i < kLen / 2; i++) {
        auto s = int16_t((i * 7919) % 20000 - 10000);
        memcpy(pcm.bytes.data() + 2 * i, &s, 2);
    }
    if (strcmp(rows, "meters") == 0) {
        report_meters(pcm, std::max(runs, 9));
        return 0;
    }
    printf("mixer, best of %d runs; ns per 16-bit sample and source\n", runs);
    for (Levels levels : {Levels::kUnity, Levels::kSteadyGain, Levels::kOtherGain,
                          Levels::kRampsAndFades, Levels::kTruePeakLoud, Levels::kTruePeakUnder,
                          Levels::kQuiet, Levels::kDuckSteady, Levels::kDuckMoving}) {
        for (int n : {1, 10, 100}) {
            if (!strstr(name_of(levels), rows))
                continue;
            const int blocks = std::max(200, 200000 / n);
            double samples = double(blocks) * kCount * kChannels * n;
            Mix mix{1e30, 0.0};
            double copy = 1e30, sum = 1e30, dsum = 1e30;
            for (int r = 0; r < runs; r++) {
                Mix m = mix_seconds(pcm, n, blocks, levels);
                mix = m.seconds < mix.seconds ? m : mix;
                copy = std::min(copy, copy_seconds(pcm, n, blocks));
                sum = std::min(sum, sum_seconds(pcm, n, blocks));
                dsum = std::min(dsum, double_sum_seconds(pcm, n, blocks));
            }
            printf("%3d sources, %-15s: %6.3f ns (%2.0f%% clipped); plain sum %.3f ns, "
                   "in doubles %.3f ns; memcpy %.3f ns\n",
                   n, name_of(levels), mix.seconds * 1e9 / samples, 100 * mix.clipped,
                   sum * 1e9 / samples, dsum * 1e9 / samples, copy * 1e9 / samples);
            fflush(stdout);
        }
    }
    if (!*rows)
        report_meters(pcm, std::max(runs, 9));
    return 0;
}
