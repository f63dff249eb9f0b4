/* Loudness of PCM as FFmpeg's ebur128 filter measures it: the reference
 * the engine's meters are checked against. */
#ifndef KAVO_TEST_LOUDNESS_REF_H
#define KAVO_TEST_LOUDNESS_REF_H

#include <cstdint>
#include <vector>

namespace kavo_test {

struct ReferenceLoudness {
    bool ok = false;          // the filter ran and told both figures
    double momentary = 0.0;   // LUFS, the last 400 ms it measured
    double integrated = 0.0;  // LUFS, gated, of the whole
};

// Interleaved signed 16-bit PCM of `channels` channels (FFmpeg's default
// layout for that count) at `rate`.
ReferenceLoudness ffmpeg_loudness(const std::vector<int16_t> &pcm, int rate, int channels);

// `seconds` of a sine of `freq` Hz and peak `amplitude` (of full scale),
// the same in every channel.
std::vector<int16_t> sine_pcm(double freq, double amplitude, double seconds, int rate,
                              int channels);

} // namespace kavo_test

#endif
