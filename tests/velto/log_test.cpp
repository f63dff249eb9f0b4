// The log line: threshold, tags, priorities, the stamp, the cut at 1023
// characters, both destinations (standard error and the platform log), and
// who sets the threshold.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/support.h"
#include "velto/velto/android_log.h"
#include "velto/velto/log.h"
#include "velto/velto/velto.h"

namespace {

const std::string kBanner = "*********VELTO4A*********\r\n";

// The line as the platform log received it, without banner and newline.
std::string line_of(const kavo_test::LogCapture::Entry &e)
{
    std::string text = e.text;
    EXPECT_EQ(text.rfind(kBanner, 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
    return text.substr(kBanner.size(), text.size() - kBanner.size() - 1);
}

class Log : public ::testing::Test {
protected:
    void TearDown() override { velto_set_log_level(VELTO_LOG_ERROR); }
    kavo_test::LogCapture capture;
};

TEST_F(Log, LineHasStampTagAndMessageInOrder)
{
    velto_set_log_level(VELTO_LOG_ERROR);
    velto_logp(0, VELTO_LOG_ERROR, "velto/velto/format", "velto_format_get_pkt", "av read frame error");
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].tag, "VELTO4A");
    EXPECT_EQ(entries[0].prio, VELTO_ALOG_ERROR);
    std::string line = line_of(entries[0]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex(R"(\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d):( {0,3}\d{1,4})\] (.*))")))
        << line;
    EXPECT_EQ(m[6].str().size(), 4u); // milliseconds right-aligned in four characters
    int month = std::stoi(m[1]), day = std::stoi(m[2]), ms = std::stoi(m[6]);
    EXPECT_GE(month, 1);
    EXPECT_LE(month, 12);
    EXPECT_GE(day, 1);
    EXPECT_LE(day, 31);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(m[7].str(), "[E] velto/velto/format -> velto_format_get_pkt : av read frame error ");
}

// Each test runs in a process of its own, so this sees the threshold that
// the library starts with: errors only.
TEST_F(Log, OnlyErrorsAreWrittenBeforeAnyThresholdIsSet)
{
    for (int level : {2, 1, 0})
        velto_logp(0, level, "core/core", "f", "level %d", level);
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(line_of(entries[0]).substr(22), "[E] core/core -> f : level 0 ");
}

TEST_F(Log, ThresholdTagsAndPriorities)
{
    struct Case {
        int threshold, level;
        bool written;
        const char *tag;
        int prio;
    } cases[] = {
        {0, 0, true, "[E] ", VELTO_ALOG_ERROR},
        {0, 1, false, "", 0},
        {0, 2, false, "", 0},
        {1, 1, true, "[W] ", VELTO_ALOG_WARN},
        {2, 2, true, "[D] ", VELTO_ALOG_DEBUG},
        {2, 3, false, "", 0},
        {3, 3, true, "[D] ", VELTO_ALOG_INFO},
        {7, 5, true, "[D] ", VELTO_ALOG_INFO},
        {0, -1, true, "[D] ", VELTO_ALOG_INFO},
        {-1, -1, true, "[D] ", VELTO_ALOG_INFO},
        {-1, 0, false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " level " << c.level);
        capture.clear();
        velto_set_log_level(c.threshold);
        velto_logp(0, c.level, "core/core", "f", "m");
        auto entries = capture.entries();
        ASSERT_EQ(entries.size(), c.written ? 1u : 0u);
        if (!c.written)
            continue;
        EXPECT_EQ(entries[0].prio, c.prio);
        std::string line = line_of(entries[0]);
        EXPECT_EQ(line.substr(22), std::string(c.tag) + "core/core -> f : m ");
    }
}

TEST_F(Log, MessageConversionsTakeTheArguments)
{
    velto_set_log_level(VELTO_LOG_DEBUG);
    velto_logp(0, VELTO_LOG_DEBUG, "core/decoder", "kavo_decoder_open", "stream %d of %s", 3, "av.mp4", 99);
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(line_of(entries[0]).substr(22),
              "[D] core/decoder -> kavo_decoder_open : stream 3 of av.mp4 ");
}

TEST_F(Log, LongMessageIsCutAt1023Characters)
{
    velto_set_log_level(VELTO_LOG_ERROR);
    std::string longtext(3000, 'x');
    velto_logp(0, VELTO_LOG_ERROR, "core/core", "f", "%s", longtext.c_str());
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    std::string line = line_of(entries[0]);
    EXPECT_EQ(line.size(), 1023u);
    EXPECT_EQ(line.substr(22, 20), "[E] core/core -> f :");
    EXPECT_EQ(line.back(), 'x');
}

TEST_F(Log, LineGoesToStandardErrorAndNothingToStandardOutput)
{
    velto_set_log_level(VELTO_LOG_ERROR);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    velto_logp(0, VELTO_LOG_ERROR, "core/core", "kavo_core_open", "open %s", "failed");
    velto_logp(0, VELTO_LOG_WARNING, "core/core", "kavo_core_open", "filtered");
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(err, line_of(entries[0]) + "\n");
    EXPECT_NE(err.find("[E] core/core -> kavo_core_open : open failed \n"), std::string::npos);
    EXPECT_EQ(out, "");
}

// Opening a media source with the library's own threshold: its debug
// lines go to standard error, none to the host's standard output.
TEST_F(Log, OpeningMediaWritesNothingToStandardOutput)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    velto_context *ctx = velto_create_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(velto_open(ctx, kavo_test::fixture("av.mp4").c_str(), 0, 0), 0);
    velto_close(ctx);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("[D] "), std::string::npos);
    EXPECT_GT(capture.count("create context done"), 0);
}

// Each test runs in a process of its own: here no level has been set, so a
// new context raises the threshold from errors to debug.
TEST_F(Log, ANewContextRaisesTheLibrarysThresholdToDebug)
{
    velto_logp(0, VELTO_LOG_DEBUG, "core/core", "f", "before");
    velto_context *ctx = velto_create_context();
    ASSERT_NE(ctx, nullptr);
    velto_logp(0, VELTO_LOG_DEBUG, "core/core", "f", "after");
    velto_close(ctx);
    EXPECT_EQ(capture.count("before"), 0);
    EXPECT_EQ(capture.count("after"), 1);
    EXPECT_EQ(capture.count("create context done"), 1);
}

// A level the host set stays what it set when contexts are made, also
// when it asks for errors only.
TEST_F(Log, TheHostsLevelOutlivesNewContexts)
{
    struct Case {
        int level;
        int warnings, debug; // lines of each written after the context
    } cases[] = {
        {VELTO_LOG_ERROR, 0, 0},
        {VELTO_LOG_WARNING, 1, 0},
        {-1, 0, 0},
        {VELTO_LOG_DEBUG, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        capture.clear();
        velto_set_log_level(c.level);
        testing::internal::CaptureStderr();
        velto_context *ctx = velto_create_context();
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(velto_open(ctx, kavo_test::fixture("av.mp4").c_str(), 0, 0), 0);
        velto_close(ctx);
        velto_logp(0, VELTO_LOG_WARNING, "core/core", "f", "a warning");
        velto_logp(0, VELTO_LOG_DEBUG, "core/core", "f", "a debug line");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(capture.count("a warning"), c.warnings);
        EXPECT_EQ(capture.count("a debug line"), c.debug);
        EXPECT_EQ(capture.count("[D] ") > 0, c.debug > 0);
        EXPECT_EQ(err.find("[D] ") != std::string::npos, c.debug > 0);
    }
}

} // namespace
