/*
 * Gets reference loudness figures and decoded audio by running the ffmpeg and ffprobe commands and
 * parsing what they print, and generates sine and noise PCM in process. Files are measured from
 * the filter's closing summary, raw samples from its per-frame metadata after a trip through a
 * scratch file. The report structs carry an ok flag that is set only when the command succeeded
 * and the expected figures were found; decoding signals failure with an empty vector.
 */
#include "support/loudness_ref.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <unistd.h>

#include "support/stages.h"
#include "support/support.h"

namespace kavo_test {

namespace {

// The number after `key` in the text from `from` on; false when absent.
bool number_after(const std::string &text, size_t from, const std::string &key, double *out)
{
    size_t at = text.find(key, from);
    if (at == std::string::npos)
        return false;
    char *end = nullptr;
    const char *start = text.c_str() + at + key.size();
    *out = strtod(start, &end);
    // strtod skips the blanks after the key and leaves `end` at `start` when no number follows.
    return end != start;
}

} // namespace

EburReport ffmpeg_ebur128(const std::string &path)
{
    int status = 0;
    // ffmpeg logs to stderr, where the filter's summary goes, hence the redirect.
    std::string out = run_command("ffmpeg -nostdin -hide_banner -nostats -i '" + path +
                                      "' -map 0:a:0 -af ebur128=peak=true -f null - 2>&1",
                                  &status);
    EburReport r;
    // The filter also logs running values under the same labels, so the search starts at the
    // summary.
    size_t summary = out.find("Summary:");
    if (status != 0 || summary == std::string::npos)
        return r;
    size_t peak = out.find("True peak:", summary);
    r.ok = number_after(out, summary, "I:", &r.integrated) &&
           number_after(out, summary, "LRA:", &r.range) && peak != std::string::npos &&
           number_after(out, peak, "Peak:", &r.true_peak);
    return r;
}

std::vector<int16_t> ffmpeg_native_audio(const std::string &path, int *rate, int *channels)
{
    int status = 0;
    std::string probe = run_command(
        "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
        "-of default=noprint_wrappers=1:nokey=1 '" + path + "'",
        &status);
    std::istringstream in(probe);
    if (status != 0 || !(in >> *rate >> *channels))
        return {};
    // The process id keeps test processes running side by side off each other's file.
    std::string raw = "/tmp/kavo_native_audio_" + std::to_string(getpid()) + ".s16";
    run_command("ffmpeg -nostdin -v error -y -i '" + path +
                    "' -map 0:a:0 -f s16le -c:a pcm_s16le '" + raw + "'",
                &status);
    std::string bytes = read_file(raw);
    // Removed before the status check, so a failed decode leaves no file behind.
    std::remove(raw.c_str());
    if (status != 0)
        return {};
    // Two bytes make a sample; an odd last byte is dropped.
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::copy_n(bytes.data(), pcm.size() * 2, reinterpret_cast<char *>(pcm.data()));
    return pcm;
}

ReferenceLoudness ffmpeg_loudness(const std::vector<int16_t> &pcm, int rate, int channels)
{
    ReferenceLoudness r;
    std::string path = scratch_path("loudness_ref.raw");
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return r;
    size_t written = fwrite(pcm.data(), sizeof(int16_t), pcm.size(), f);
    fclose(f);
    if (written != pcm.size())
        return r;
    std::string cmd = "ffmpeg -hide_banner -nostats -loglevel error -f s16le -ar " +
                      std::to_string(rate) + " -ac " + std::to_string(channels) + " -i '" + path +
                      "' -af 'ebur128=metadata=1,ametadata=mode=print:file=-' -f null - 2>/dev/null";
    int status = 0;
    std::istringstream lines(run_command(cmd, &status));
    bool m = false, i = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("lavfi.r128.M=", 0) == 0) {
            // Each frame overwrites the last value, so what remains is the reading at the end of
            // the input. The prefix is 13 characters long.
            r.momentary = std::stod(line.substr(13));
            m = true;
        } else if (line.rfind("lavfi.r128.I=", 0) == 0) {
            r.integrated = std::stod(line.substr(13));
            i = true;
        }
    }
    std::remove(path.c_str());
    r.ok = status == 0 && m && i;
    return r;
}

std::vector<int16_t> sine_pcm(double freq, double amplitude, double seconds, int rate,
                              int channels)
{
    auto frames = size_t(std::lround(seconds * rate));
    std::vector<int16_t> pcm(frames * size_t(channels));
    for (size_t n = 0; n < frames; n++) {
        double v = amplitude * 32767.0 * std::sin(2.0 * M_PI * freq * double(n) / rate);
        for (int c = 0; c < channels; c++)
            pcm[n * size_t(channels) + size_t(c)] = int16_t(std::lround(v));
    }
    return pcm;
}

std::vector<int16_t> noise_pcm(double amplitude, double seconds, int rate, int channels)
{
    std::vector<int16_t> pcm(size_t(seconds * rate) * size_t(channels));
    // A fixed seed gives the same noise on every call; each channel draws its own values.
    uint32_t state = 12345;
    for (int16_t &v : pcm) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits map to -1.0 up to just under 1.0: 12582912 gives 0.5, which at amplitude
        // 0.5 becomes sample 8192.
        v = int16_t(std::lround(amplitude * 32767.0 * (double(state >> 8) / 8388608.0 - 1.0)));
    }
    return pcm;
}

} // namespace kavo_test
