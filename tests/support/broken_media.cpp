/*
 * Makes clips for the tests in the scratch directory, either by running ffmpeg or by overwriting
 * bytes at the positions that probing reports, and hands back their paths.
 */
#include "support/broken_media.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/stages.h"
#include "support/support.h"

namespace kavo_test {

std::string with_broken_audio(const std::string &src, size_t first, size_t n)
{
    auto packets = probe_packets(src, "a:0");
    std::string bytes = read_file(src);
    // For first 10 and n 3, packets 10 to 12 are damaged and at least 14 are expected, so one
    // intact packet follows. The check doesn't stop the function, hence the second bound in the
    // loop.
    EXPECT_GT(packets.size(), first + n);
    for (size_t i = first; i < first + n && i < packets.size(); i++) {
        for (int b = 0; b < packets[i].size; b++)
            bytes[static_cast<size_t>(packets[i].pos) + b] = '\xff';
    }
    std::string out = scratch_path("broken_audio.mp4");
    std::ofstream(out, std::ios::binary) << bytes;
    return out;
}

std::string four_second_file()
{
    // The initialiser runs once, so an empty path from a failed ffmpeg run is kept for later calls
    // too.
    static const std::string path = [] {
        std::string out = scratch_path("four_seconds.mp4");
        int status = -1;
        run_command(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
            "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -c:v libx264 "
            "-preset veryfast -bf 2 -g 25 -pix_fmt yuv420p -x264-params threads=1:scenecut=0 "
            "-c:a aac -ac 2 '" + out + "' 2>&1",
            &status);
        if (status != 0)
            out.clear();
        return out;
    }();
    return path;
}

std::string mpegts_copy(const std::string &src, const std::string &name)
{
    std::string out = scratch_path(name);
    int status = -1;
    run_command("ffmpeg -nostdin -v error -y -i '" + src + "' -map 0 -c copy -f mpegts '" + out +
                    "' 2>&1",
                &status);
    return status == 0 ? out : std::string();
}

} // namespace kavo_test
