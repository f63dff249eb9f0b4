#include "core/frame_requests.h"

#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "core/thread.h"
#include "velto/velto/results.h"

struct kavo_frame_requests {
    kavo_frame_due due = nullptr;
    void *owner = nullptr;
    // The signal's lock guards the fields below; every change is an event.
    kavo_signal signal;
    kavo_frame_call call = nullptr;
    void *user = nullptr;
    bool stop = false;
    bool asked = false; // the host was asked and has not drawn since
    std::thread thread; // runs while a callback is installed
};

namespace {

// The requests' thread: asks the owner, calls the host when a picture is
// due and no request is out, and otherwise waits for a change or for the
// moment the next picture may be due.
void run(kavo_frame_requests *r)
{
    std::unique_lock<std::mutex> guard(r->signal.lock);
    while (!r->stop) {
        uint64_t seen = r->signal.events;
        int64_t wait_us = -1;
        if (!r->asked) {
            guard.unlock();
            bool due = r->due(r->owner, &wait_us);
            guard.lock();
            if (due && !r->stop && !r->asked) {
                r->asked = true; // before the call: the host may draw at once
                kavo_frame_call call = r->call;
                void *user = r->user;
                guard.unlock();
                call(user);
                guard.lock();
                continue;
            }
        }
        auto changed = [r, seen] { return r->stop || r->signal.events != seen; };
        if (r->asked || wait_us < 0)
            r->signal.changed.wait(guard, changed);
        else
            r->signal.changed.wait_for(guard, std::chrono::microseconds(wait_us), changed);
    }
}

void stop_thread(kavo_frame_requests *r)
{
    {
        std::lock_guard<std::mutex> guard(r->signal.lock);
        r->stop = true;
        r->signal.notify_locked();
    }
    if (r->thread.joinable())
        r->thread.join();
}

} // namespace

kavo_frame_requests *kavo_frame_requests_alloc(kavo_frame_due due, void *owner)
{
    auto *r = new (std::nothrow) kavo_frame_requests;
    if (!r)
        return nullptr;
    r->due = due;
    r->owner = owner;
    return r;
}

void kavo_frame_requests_free(kavo_frame_requests *r)
{
    if (!r)
        return;
    stop_thread(r);
    delete r;
}

int kavo_frame_requests_set_call(kavo_frame_requests *r, kavo_frame_call call, void *user)
{
    if (r->thread.joinable() && r->thread.get_id() == std::this_thread::get_id())
        return KAVO_E_STATE;
    stop_thread(r);
    std::lock_guard<std::mutex> guard(r->signal.lock);
    r->call = call;
    r->user = user;
    r->stop = false;
    r->asked = false;
    if (!call)
        return 0;
    try {
        r->thread = std::thread(run, r);
    } catch (const std::system_error &) {
        r->call = nullptr;
        return -1; // no thread could be made: no requests
    }
    return 0;
}

void kavo_frame_requests_changed(kavo_frame_requests *r)
{
    kavo_signal_notify(&r->signal);
}

void kavo_frame_requests_drawn(kavo_frame_requests *r)
{
    std::lock_guard<std::mutex> guard(r->signal.lock);
    r->asked = false;
    r->signal.notify_locked();
}
