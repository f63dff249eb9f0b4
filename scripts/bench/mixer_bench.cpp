// The mixer's cost per 16-bit sample and source, for 1, 10 and 100 sources
// that all deliver full blocks of 1024 stereo samples, beside a plain memcpy
// of the same bytes. Every measure is taken RUNS times and the best printed.
//
// Usage: mixer_bench [MEDIA_DIR] [RUNS]   (MEDIA_DIR is not used)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// Seconds for `blocks` blocks of `n` sources.
double mix_seconds(const Pcm &pcm, int n, int blocks)
{
    kavo_amixer *m = kavo_amixer_alloc();
    m->call = deliver;
    m->user = const_cast<Pcm *>(&pcm);
    for (int i = 0; i < n; i++) {
        std::string name = "s" + std::to_string(i);
        kavo_amixer_add_source(m, name.c_str(), 0.0, -1.0);
    }
    kavo_amixer_open(m, kChannels, 44100);
    std::vector<uint8_t> out(kLen);
    auto start = Clock::now();
    for (int b = 0; b < blocks; b++)
        kavo_amixer_get_mix_data(m, out.data(), kCount);
    double t = seconds_since(start);
    kavo_amixer_close(m);
    return t;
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

} // namespace

int main(int argc, char **argv)
{
    int runs = argc >= 3 ? std::max(1, atoi(argv[2])) : 5;
    Pcm pcm;
    pcm.bytes.resize(kLen);
    for (int i = 0; i < kLen / 2; i++) {
        auto s = int16_t((i * 7919) % 20000 - 10000);
        memcpy(pcm.bytes.data() + 2 * i, &s, 2);
    }
    printf("mixer, best of %d runs; ns per 16-bit sample and source\n", runs);
    for (int n : {1, 10, 100}) {
        const int blocks = std::max(200, 200000 / n);
        double samples = double(blocks) * kCount * kChannels * n;
        double mix = 1e30, copy = 1e30;
        for (int r = 0; r < runs; r++) {
            mix = std::min(mix, mix_seconds(pcm, n, blocks));
            copy = std::min(copy, copy_seconds(pcm, n, blocks));
        }
        printf("%3d sources, gain 1.0: %6.3f ns; memcpy %.3f ns\n", n, mix * 1e9 / samples,
               copy * 1e9 / samples);
        fflush(stdout);
    }
    return 0;
}
