// Replays every input kept in tests/fuzz/save_regressions (the save fuzz
// target's findings and hand-made damaged sources) the way the target
// judges them: each save is told in bounded time, readable when finished,
// and leaves no file when failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/save_run.h"

namespace {

TEST(SaveFuzzRegressions, EveryKeptInputSavesWithinTheRules)
{
    std::vector<std::string> inputs;
    for (const auto &entry :
         std::filesystem::directory_iterator(KAVO_SOURCE_DIR "/tests/fuzz/save_regressions")) {
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            inputs.push_back(entry.path().string());
    }
    ASSERT_FALSE(inputs.empty());
    for (const std::string &path : inputs) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kavo_test::judge_save(path), "");
    }
}

} // namespace
