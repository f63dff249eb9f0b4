// Failures carry their real code and a text for it: the code an open or a
// save answers, the one its "save failed" event tells, the source's reason,
// and kavo_error_text of any code.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "core/kavo.h"
#include "support/owners.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::fixture;
using kavo_test::HandlePtr;

TEST(ErrorText, EveryKindOfCodeHasItsText)
{
    struct Case {
        int code;
        const char *text;
    };
    // The table mixes success, the player's own codes, negated errno values such as
    // AVERROR(ENOENT), which is -2 on Linux, and FFmpeg's tagged errors. The last two rows belong
    // to none of these, one positive and one negative, and must fall back to "unknown error".
    const Case cases[] = {
        {0, "success"},
        {KAVO_E_FFMPEG, "failure in FFmpeg"},
        {AVERROR(ENOENT), "No such file or directory"},
        {AVERROR(EIO), "Input/output error"},
        {AVERROR(EACCES), "Permission denied"},
        {AVERROR(ENOSPC), "No space left on device"},
        {AVERROR(ESPIPE), "Illegal seek"},
        {AVERROR(ECONNREFUSED), "Connection refused"},
        {AVERROR(ETIMEDOUT), "Connection timed out"},
        {AVERROR_INVALIDDATA, "Invalid data found when processing input"},
        {AVERROR_HTTP_NOT_FOUND, "Server returned 404 Not Found"},
        {AVERROR_HTTP_FORBIDDEN, "Server returned 403 Forbidden (access denied)"},
        {AVERROR_HTTP_SERVER_ERROR, "Server returned 5XX Server Error reply"},
        {AVERROR_PROTOCOL_NOT_FOUND, "Protocol not found"},
        {AVERROR_EXIT, "Immediate exit requested"},
        {KAVO_E_NO_ENTRY, "no such stream"},
        {KAVO_E_ARG, "missing object or argument"},
        {KAVO_E_STATE, "not possible in this state"},
        {KAVO_E_UNSUPPORTED, "not offered here"},
        {12345, "unknown error"},
        {-123456, "unknown error"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(kavo_error_text(c.code), c.text) << c.code;
}

// The text is a constant: the same pointer on every call and on every
// thread, valid after the threads that asked for it are gone.
TEST(ErrorText, TextsAreConstantsSharedByEveryThread)
{
    // INT_MIN has no positive counterpart in int, so a lookup that simply negated the code would
    // overflow on it.
    const int codes[] = {INT_MIN, -65536, -4096, -256, -200, -111, -13, -2, -1, 0, 1, INT_MAX};
    std::vector<const char *> first;
    for (int code : codes)
        first.push_back(kavo_error_text(code));
    std::vector<std::thread> threads;
    std::mutex lock;
    int differing = 0;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; round++) {
                for (size_t i = 0; i < first.size(); i++) {
                    // Compares pointers, not characters, so an equal text in another buffer counts
                    // as different. Four threads, 200 rounds and 12 codes make 9600 comparisons.
                    if (kavo_error_text(codes[i]) != first[i]) {
                        std::lock_guard<std::mutex> guard(lock);
                        differing++;
                    }
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(differing, 0);
    for (const char *text : first) {
        // ASSERT_NE stops the test on a null pointer before strlen would read through it.
        ASSERT_NE(text, nullptr);
        EXPECT_GT(strlen(text), 0u);
    }
}

// A port of 127.0.0.1 where nothing listens: bound, then released.
int closed_port()
{
    int port = 0;
    int fd = kavo_test::listen_loopback(&port);
    // Closing the listener leaves the port with no one to accept, so a later connect to it is
    // refused.
    if (fd >= 0)
        close(fd);
    return fd >= 0 ? port : 0;
}

int take_block(void *, const uint8_t *, int, double)
{
    return 0;
}


struct Failing {
    const char *name;
    std::string source;
    std::string output; // empty: the case is the source's
    int code;
};

// The 404 entry holds a URL of `not_found`, so the caller must keep that server alive until it has
// run the cases.
std::vector<Failing> failing_cases(const kavo_test::FileServer &not_found)
{
    std::vector<Failing> cases = {
        {"missing file", "/nonexistent-dir/missing.mp4", "", AVERROR(ENOENT)},
        {"HTTP 404", not_found.url("gone.mp4"), "", AVERROR_HTTP_NOT_FOUND},
        {"refused connection", "http://127.0.0.1:" + std::to_string(closed_port()) + "/a.mp4",
         "", AVERROR(ECONNREFUSED)},
    };
    std::string denied = kavo_test::denied_output_path("denied.mp4");
    // An empty path means no denied place was found; the case is then left out, the list has three
    // entries instead of four, and the caller's size check stops the test with its message.
    if (!denied.empty())
        cases.push_back({"denied output", fixture("av.mp4"), denied, AVERROR(EACCES)});
    return cases;
}

// Each failure answers its own code from the call, tells it in the save's
// event with its text, and the source's reason reads the same.
TEST(FailureCodes, OpenAndSaveAnswerTheRealCode)
{
    kavo_test::FileServer::Options refusing;
    refusing.refusal = "404 Not Found";
    kavo_test::FileServer not_found("", refusing);
    ASSERT_TRUE(not_found.listening());
    std::vector<Failing> cases = failing_cases(not_found);
    ASSERT_EQ(cases.size(), 4u) << "no place on this machine refuses to create a file";
    for (const Failing &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = kavo_error_text(c.code);
        // Only source failures are tried with kavo_open, which has no output to be refused; the
        // denied output goes straight to the save.
        if (c.output.empty()) {
            HandlePtr h(kavo_alloc());
            ASSERT_EQ(kavo_set_url(h.get(), c.source.c_str()), 0);
            ASSERT_EQ(kavo_set_audio_sink(h.get(), nullptr, take_block, nullptr), 0);
            EXPECT_EQ(kavo_open(h.get()), c.code);
            // Filled beforehand so that a kavo_get_failure that writes nothing shows up as a
            // mismatch.
            char reason[256] = "unset";
            EXPECT_EQ(kavo_get_failure(h.get(), reason, sizeof(reason)), c.code);
            EXPECT_EQ(reason, text);
            EXPECT_EQ(kavo_get_status(h.get()), 0);
        }
        // The save gets a fresh handle, so its code and events cannot be left over from the failed
        // open.
        kavo_test::EventLog events;
        HandlePtr h(kavo_alloc());
        ASSERT_EQ(kavo_set_url(h.get(), c.source.c_str()), 0);
        ASSERT_EQ(kavo_set_core_call_func(
                      h.get(), reinterpret_cast<void *>(kavo_test::EventLog::call), &events),
                  0);
        std::string out =
            c.output.empty() ? kavo_test::scratch_path(std::string(c.name) + ".mp4") : c.output;
        EXPECT_EQ(kavo_save_file(h.get(), out.c_str()), c.code);
        // Read without a wait: a save that fails in its set-up must have told everything before
        // kavo_save_file returns.
        auto seen = events.list();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].first, KAVO_EVENT_STARTED);
        seen.erase(seen.begin());
        EXPECT_EQ(seen[0].first, KAVO_EVENT_SAVE_FAILED);
        std::string where = c.output.empty() ? "cannot open the source: " : "cannot open the output: ";
        // For the missing file on Linux this gives "save failed: -2 cannot open the source: No
        // such file or directory".
        EXPECT_EQ(seen[0].second, "save failed: " + std::to_string(c.code) + " " + where + text);
        // access() answers 0 when the path exists, so anything else means no partial file stayed
        // behind.
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "a failed save left " << out;
    }
}

} // namespace
