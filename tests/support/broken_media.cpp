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
    EXPECT_GT(packets.size(), first + n);
    for (size_t i = first; i < first + n && i < packets.size(); i++) {
        for (int b = 0; b < packets[i].size; b++)
            bytes[static_cast<size_t>(packets[i].pos) + b] = '\xff';
    }
    std::string out = scratch_path("broken_audio.mp4");
    std::ofstream(out, std::ios::binary) << bytes;
    return out;
}

} // namespace kavo_test
