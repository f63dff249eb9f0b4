/* References for loudness tests, from FFmpeg's own tools: the measurement
 * of its ebur128 filter, and a file's audio decoded by the ffmpeg tool at
 * the file's own rate and channels. */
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

} // namespace kavo_test

#endif
