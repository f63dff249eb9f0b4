// Replays every input kept in tests/fuzz/regressions (the fuzz target's
// findings and hand-made hostile sources) the way the fuzz target plays
// them: none may crash, hang or leak.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fuzz_input.h"

namespace {

TEST(FuzzRegressions, EveryKeptInputPlaysOutSafely)
{
    std::vector<std::string> inputs;
    for (const auto &entry :
         std::filesystem::directory_iterator(KAVO_SOURCE_DIR "/tests/fuzz/regressions")) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            inputs.push_back(entry.path().string());
    }
    ASSERT_FALSE(inputs.empty());
    for (const std::string &path : inputs) {
        SCOPED_TRACE(path);
        int r = kavo_test::play_path(path);
        EXPECT_LE(r, 0);
    }
}

} // namespace
