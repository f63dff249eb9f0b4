/* References for loudness tests, from FFmpeg's own tools: the measurement
 * of its ebur128 filter (of a file, or of PCM the test made), and a
 * file's audio decoded by the ffmpeg tool at the file's own rate and
 * channels; and the test signals they are used on. */
#ifndef KAVO_TEST_LOUDNESS_REF_H
#define KAVO_TEST_LOUDNESS_REF_H

#include <cstdint>
#include <string>
#include <vector>

namespace kavo_test {

// What `ffmpeg -af ebur128=peak=true` reports in its summary (one decimal;
// FFmpeg's floor for silence is -70 LUFS); ok is false when it could not
// be read.
struct EburReport {
    bool ok = false;
    double integrated = 0.0; // LUFS
    double range = 0.0;      // LU
    double true_peak = 0.0;  // dBTP
};
EburReport ffmpeg_ebur128(const std::string &path);

// The first audio stream of `path` decoded by the ffmpeg tool to 16-bit
// interleaved samples at its own rate and channels (written to *rate and
// *channels); empty on failure.
std::vector<int16_t> ffmpeg_native_audio(const std::string &path, int *rate, int *channels);

// The ebur128 filter's last momentary and its integrated loudness of
// interleaved signed 16-bit PCM of `channels` channels (FFmpeg's default
// layout for that count) at `rate`, to three decimals.
struct ReferenceLoudness {
    bool ok = false;          // the filter ran and told both figures
    double momentary = 0.0;   // LUFS, the last 400 ms it measured
    double integrated = 0.0;  // LUFS, gated, of the whole
};
ReferenceLoudness ffmpeg_loudness(const std::vector<int16_t> &pcm, int rate, int channels);

// `seconds` of a sine of `freq` Hz and peak `amplitude` (of full scale),
// the same in every channel.
std::vector<int16_t> sine_pcm(double freq, double amplitude, double seconds, int rate,
                              int channels);
// `seconds` of uniform white noise within +-amplitude of full scale, each
// channel its own (from a fixed seed).
std::vector<int16_t> noise_pcm(double amplitude, double seconds, int rate, int channels);

} // namespace kavo_test

#endif
