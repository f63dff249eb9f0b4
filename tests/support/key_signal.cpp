/*
 * Builds interleaved 16-bit tones that start at a chosen time, finds where a loud sound begins in
 * such PCM, and expresses a frequency ratio in cents.
 */
#include "support/key_signal.h"

#include <algorithm>
#include <cmath>

namespace kavo_test {

std::vector<int16_t> tone_pcm(int rate, int channels, double seconds, double frequency,
                              double amplitude, double from)
{
    auto frames = int64_t(std::llround(seconds * rate));
    auto start = int64_t(std::llround(from * rate));
    std::vector<int16_t> pcm(size_t(frames) * channels, 0);
    for (int64_t i = start; i < frames; i++) {
        // The phase counts from `start`, so the tone begins at a zero crossing.
        double v = amplitude * 32767.0 * std::sin(2.0 * M_PI * frequency * double(i - start) / rate);
        for (int c = 0; c < channels; c++)
            pcm[size_t(i) * channels + c] = int16_t(std::lrint(v));
    }
    return pcm;
}

int64_t onset_sample(const std::vector<int16_t> &pcm, int channels, int rate, int64_t from)
{
    auto n = int64_t(pcm.size() / size_t(channels));
    int64_t w = std::max(1, rate / 2000);
    // The mean square must pass 8192 squared, an RMS of a quarter of full scale.
    double acc = 0.0, threshold = 0.25 * 32768.0 * 32768.0 * 0.25;
    // Starting one window early fills the sum by `from`; at 48000 Hz the window is 24 samples.
    int64_t begin = std::max<int64_t>(0, from - w);
    for (int64_t i = begin; i < n; i++) {
        double v = pcm[size_t(i) * channels];
        acc += v * v;
        if (i - w >= begin) {
            double o = pcm[size_t(i - w) * channels];
            acc -= o * o;
        }
        if (i >= from && acc / double(w) > threshold)
            return i;
    }
    return -1;
}

double cents_off(double f, double ref)
{
    return 1200.0 * std::log2(f / ref);
}

} // namespace kavo_test
