// The shared library exports exactly the functions and globals of its
// public interface, under their plain C names, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/support.h"

namespace {

std::set<std::string> expected_symbols()
{
    std::set<std::string> names;
    auto dir = std::filesystem::path(KAVO_SOURCE_DIR) / "tests" / "symbols";
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] != '#')
                names.insert(line);
        }
    }
    return names;
}

std::set<std::string> exported_symbols()
{
    int status = 0;
    std::string out = kavo_test::run_command(
        std::string("nm -D --defined-only ") + KAVO_SHARED_LIB, &status);
    EXPECT_EQ(status, 0);
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        // Instrumentation of sanitizer builds exports markers of its own.
        if (name.rfind("__odr_asan", 0) == 0 || name.rfind("__asan", 0) == 0)
            continue;
        names.insert(name);
    }
    return names;
}

TEST(Exports, SharedLibraryExportsExactlyThePublicInterface)
{
    auto expected = expected_symbols();
    auto exported = exported_symbols();
    ASSERT_FALSE(expected.empty());
    for (const auto &name : expected)
        EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
    for (const auto &name : exported)
        EXPECT_TRUE(expected.count(name)) << "exported but not public: " << name;
}

} // namespace
