/* Helpers shared by the native tests. */
#ifndef KAVO_TEST_SUPPORT_H
#define KAVO_TEST_SUPPORT_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavo_test {

// Path of a test media file made by the fixture script.
std::string fixture(const std::string &name);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

// Runs a shell command and returns what it printed on standard output.
std::string run_command(const std::string &command, int *status = nullptr);

// Captures what the library writes to the platform log while it lives.
class LogCapture {
public:
    struct Entry {
        int prio;
        std::string tag;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<Entry> entries() const;
    // Number of captured messages whose text contains `needle`.
    int count(const std::string &needle) const;
    void clear();

private:
    static void sink(void *user, int prio, const char *tag, const char *text);
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};

// Records a native host's notifications (a kavo_core_event_call: pass
// EventLog::call with the log as user pointer), from any thread.
class EventLog {
public:
    static void call(void *user, int event, const char *text);
    std::vector<std::pair<int, std::string>> list() const;
    // Whether a notification with exactly this text came.
    bool has(const std::string &text) const;

private:
    mutable std::mutex lock_;
    std::vector<std::pair<int, std::string>> seen_;
};

// Polls `done` every millisecond until it holds or `timeout_ms` passes.
template <typename Pred>
bool wait_until(Pred done, int timeout_ms = 10000);

} // namespace kavo_test

#include <chrono>
#include <thread>

template <typename Pred>
bool kavo_test::wait_until(Pred done, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#endif
