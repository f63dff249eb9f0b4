// Records the events a player tells its native callback, for tests that
// read them from another thread.
#ifndef KAVO_TEST_EVENTS_H
#define KAVO_TEST_EVENTS_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/kavo_types.h"
#include "support/support.h"

namespace kavo_test {

struct Events {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> seen;

    // The callback to install, with a pointer to this record as its user.
    static void call(void *user, int event, const char *text)
    {
        auto *self = static_cast<Events *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->seen.emplace_back(event, text);
    }
    std::vector<std::pair<int, std::string>> list()
    {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    size_t count()
    {
        return list().size();
    }
    // Whether `event` is told within the time.
    bool wait_for(int event, int timeout_ms = 60000)
    {
        return wait_until(
            [&] {
                for (const auto &e : list())
                    if (e.first == event)
                        return true;
                return false;
            },
            timeout_ms);
    }

    // The text of the first end of a run, once told (its start aside); empty
    // when none came within the time.
    std::string end(int timeout_ms = 60000)
    {
        std::string text;
        wait_until(
            [&] {
                for (const auto &e : list()) {
                    if (e.first != KAVO_EVENT_STARTED) {
                        text = e.second;
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
        return text;
    }
};

} // namespace kavo_test

#endif
