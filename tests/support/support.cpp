/*
 * Gives tests file reading, shell commands and two recorders of what the code under test reports.
 * LogCapture registers itself as the log sink when built and withdraws when destroyed, while an
 * EventLog is passed by the caller as a user pointer. In both, a static function turns that
 * pointer back into the object and appends under its mutex; readers take the same mutex and get
 * copies or plain results.
 */
#include "support/support.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "velto/velto/android_log.h"

namespace kavo_test {

std::string fixture(const std::string &name)
{
    return std::string(KAVO_FIXTURE_DIR) + "/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string run_command(const std::string &command, int *status)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return output;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
        output.append(buf, n);
    int rc = pclose(pipe);
    // A shell that exits with 3 gives 3; one ended by a signal gives -1, like a failed popen.
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

LogCapture::LogCapture()
{
    velto_alog_set_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture()
{
    // The sink was given a bare pointer to this object, so it is withdrawn before the members are
    // destroyed.
    velto_alog_set_sink(nullptr, nullptr);
}

void LogCapture::sink(void *user, int prio, const char *tag, const char *text)
{
    auto *self = static_cast<LogCapture *>(user);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->entries_.push_back({prio, tag, text});
}

std::vector<LogCapture::Entry> LogCapture::entries() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
}

int LogCapture::count(const std::string &needle) const
{
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    // The comparison adds 0 or 1, so a message holding the needle twice counts once.
    for (const auto &e : entries_)
        n += e.text.find(needle) != std::string::npos;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
}

void EventLog::call(void *user, int event, const char *text)
{
    auto *self = static_cast<EventLog *>(user);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->seen_.emplace_back(event, text ? text : "");
}

std::vector<std::pair<int, std::string>> EventLog::list() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
}

bool EventLog::has(const std::string &text) const
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto &e : seen_) {
        if (e.second == text)
            return true;
    }
    return false;
}

} // namespace kavo_test
