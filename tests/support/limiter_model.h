/* The mixer's running limiter written out sample by sample, for tests that
 * check the mixer's blocks against a model: each sum is scaled by the
 * running gain and truncated; a sum past the 16-bit range is clamped and
 * sets the gain that brings it to the limit; a gain below 1.0 recovers by
 * 1/32 of its distance to 1.0 at every sample. Starts from gain 1.0. */
#ifndef KAVO_TEST_LIMITER_MODEL_H
#define KAVO_TEST_LIMITER_MODEL_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace kavo_test {

inline std::vector<int16_t> limiter_model(const std::vector<double> &sums)
{
    std::vector<int16_t> out(sums.size());
    double gain = 1.0;
    for (size_t j = 0; j < sums.size(); j++) {
        double v = std::trunc(sums[j] * gain);
        if (v > 32767) {
            gain = 32767.0 / v;
            v = 32767;
        } else if (v < -32768) {
            gain = -32768.0 / v;
            v = -32768;
        }
        if (gain < 1.0)
            gain += (1.0 - gain) / 32.0;
        out[j] = static_cast<int16_t>(v);
    }
    return out;
}

} // namespace kavo_test

#endif
