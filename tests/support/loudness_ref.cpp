#include "support/loudness_ref.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "support/stages.h"
#include "support/support.h"

namespace kavo_test {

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

} // namespace kavo_test
