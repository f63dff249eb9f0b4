// Loudness scan benchmark: the scan of a five-minute stereo MP3 song
// (integrated loudness, range and true peak in one decoding pass, and the
// waveform summary alone), in multiples of real time, beside FFmpeg's own
// tool decoding the same file and measuring it with its ebur128 filter.
//
// Usage: loudness_bench MEDIA_DIR [RUNS]
// The song is made with ffmpeg in MEDIA_DIR when missing. Each measure is
// taken RUNS times (default 5), alternating, and the best is printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/kavo_c.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Five minutes of pink noise and a 220 Hz tone, stereo 44100 Hz, as a
// 192 kbit/s MP3.
std::string make_song(const std::string &dir)
{
    std::string path = dir + "/song_5min.mp3";
    if (FILE *f = fopen(path.c_str(), "rb")) {
        fclose(f);
        return path;
    }
    std::string cmd =
        "ffmpeg -nostdin -v error -y "
        "-f lavfi -i anoisesrc=color=pink:seed=3:amplitude=0.3:sample_rate=44100:duration=300 "
        "-f lavfi -i sine=frequency=220:sample_rate=44100:duration=300 "
        "-filter_complex '[0:a][1:a]amerge=inputs=2,pan=stereo|c0=c0+c1|c1=0.7*c0+c1' "
        "-c:a libmp3lame -b:a 192k '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
        fprintf(stderr, "cannot make %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

double time_command(const std::string &cmd)
{
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s MEDIA_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    kavo_set_log_level(0);
    std::string song = make_song(argv[1]);
    std::string q = "'" + song + "'";
    double scan = 1e9, wave = 1e9, decode = 1e9, filter = 1e9, length = 0.0;
    kavo_loudness l{};
    std::vector<float> mins(30000), maxs(30000);
    for (int i = 0; i < runs; i++) {
        auto start = Clock::now();
        if (kavo_scan_loudness(song.c_str(), &l, nullptr, nullptr) != 0) {
            fprintf(stderr, "scan failed\n");
            return 1;
        }
        scan = std::min(scan, seconds_since(start));
        length = l.seconds;
        start = Clock::now();
        if (kavo_scan_waveform(song.c_str(), 10, mins.data(), maxs.data(), int(mins.size()),
                               nullptr, nullptr) <= 0) {
            fprintf(stderr, "waveform failed\n");
            return 1;
        }
        wave = std::min(wave, seconds_since(start));
        decode = std::min(decode, time_command("ffmpeg -nostdin -v error -threads 1 -i " + q +
                                               " -f null -"));
        filter = std::min(filter,
                          time_command("ffmpeg -nostdin -v error -threads 1 -i " + q +
                                       " -af ebur128=peak=true -f null -"));
    }
    printf("song: %.1f s, %.2f LUFS, LRA %.2f LU, true peak %.2f dBTP\n", length,
           l.integrated_lufs, l.range_lu, l.true_peak_dbtp);
    printf("%-44s %7.3f s  %6.0fx real time  (target >= 100x)\n", "loudness scan (I, LRA, TP)",
           scan, length / scan);
    printf("%-44s %7.3f s  %6.0fx real time\n", "waveform summary, 10 ms bins", wave,
           length / wave);
    printf("%-44s %7.3f s  %6.0fx real time\n", "ffmpeg: decode only", decode, length / decode);
    printf("%-44s %7.3f s  %6.0fx real time\n", "ffmpeg: ebur128=peak=true", filter,
           length / filter);
    return 0;
}
