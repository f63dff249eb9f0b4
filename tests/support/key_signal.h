/* Test signals and measures for the key change: tone bursts with sharp
 * onsets, where an onset is heard, and a pitch in cents. */
#ifndef KAVO_TEST_KEY_SIGNAL_H
#define KAVO_TEST_KEY_SIGNAL_H

#include <cstdint>
#include <vector>

namespace kavo_test {

// `seconds` of a `frequency` tone at `amplitude` (of full scale) in every
// channel of interleaved 16-bit PCM, silent before `from` seconds.
std::vector<int16_t> tone_pcm(int rate, int channels, double seconds, double frequency,
                              double amplitude, double from = 0.0);
// The first sample at or after `from` where channel 0's power over half a
// millisecond passes a quarter of full scale's (an onset of a loud
// sound); -1 when none.
int64_t onset_sample(const std::vector<int16_t> &pcm, int channels, int rate, int64_t from);
// How far `f` lies from `ref`, in cents.
double cents_off(double f, double ref);

} // namespace kavo_test

#endif
