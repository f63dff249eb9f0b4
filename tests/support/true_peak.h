/* A true-peak meter for tests, written apart from the mixer's limiter: the
 * largest magnitude of the band-limited signal through the samples, read
 * 4x oversampled as loudness meters read it, by a long windowed sinc (64
 * taps per point, Kaiser window, beta 9) in doubles; in dB of 16-bit full
 * scale (32768). Silence before the samples; the last 64 frames are not
 * read as the end of a signal but only as the neighbours of the ones before
 * them (a mix cut off where a test stops would read as a step to silence). */
#ifndef KAVO_TEST_TRUE_PEAK_H
#define KAVO_TEST_TRUE_PEAK_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace kavo_test {

inline double bessel_i0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; k++) {
        term *= (x / 2) * (x / 2) / (double(k) * k);
        sum += term;
    }
    return sum;
}

// Peak magnitude (linear, in sample units) of `frames` x `channels`
// interleaved samples.
inline double true_peak_linear(const std::vector<int16_t> &pcm, int channels)
{
    constexpr int kPoints = 4, kHalf = 32;
    constexpr double kBeta = 9.0;
    std::vector<std::vector<double>> taps(kPoints, std::vector<double>(2 * kHalf));
    for (int p = 0; p < kPoints; p++) {
        double frac = double(p) / kPoints;
        for (int t = 0; t < 2 * kHalf; t++) {
            double d = frac - (t - (kHalf - 1));
            double sinc = d == 0 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
            double r = d / (kHalf + 0.5);
            double w = bessel_i0(kBeta * std::sqrt(std::max(0.0, 1 - r * r))) / bessel_i0(kBeta);
            taps[size_t(p)][size_t(t)] = sinc * w;
        }
    }
    auto frames = int64_t(pcm.size()) / channels;
    double peak = 0;
    for (int c = 0; c < channels; c++) {
        auto at = [&](int64_t f) {
            return f < 0 || f >= frames ? 0.0 : double(pcm[size_t(f * channels + c)]);
        };
        for (int64_t f = -1; f < frames - 2 * kHalf; f++) {
            peak = std::max(peak, std::fabs(at(f)));
            for (int p = 1; p < kPoints; p++) {
                double y = 0;
                for (int t = 0; t < 2 * kHalf; t++)
                    y += taps[size_t(p)][size_t(t)] * at(f + t - (kHalf - 1));
                peak = std::max(peak, std::fabs(y));
            }
        }
    }
    return peak;
}

inline double true_peak_db(const std::vector<int16_t> &pcm, int channels)
{
    return 20 * std::log10(true_peak_linear(pcm, channels) / 32768.0);
}

} // namespace kavo_test

#endif
