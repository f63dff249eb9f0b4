/*
 * Implements the storm host on FakeJava, with FakeOutput as the audio output. Player threads enter
 * through the on_mix_data callback, which counts the call, applies the delay, may block, and then
 * fills the buffer. The test arms, observes and releases the block from its own thread; the flags
 * for this share one mutex and one condition variable, while the plain settings and the counter
 * are atomics.
 */
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/fake_java.h"
#include "support/storm_host.h"

namespace kavo_test {

namespace {

class FakeStormHost : public StormHost {
public:
    // out_ is built from java_, so java_ must stay declared before it.
    explicit FakeStormHost(int capacity) : out_(java_, capacity)
    {
        java_.on_mix_data = [this](const char *, uint8_t *buffer, int len) {
            return mix(buffer, len);
        };
    }

    JavaVM *vm() override { return java_.vm(); }
    jobject render_obj() override { return java_.render_obj(); }
    jobject core_obj() override { return java_.core_obj(); }

    std::vector<Offer> offers() const override
    {
        std::vector<Offer> log;
        for (const FakeOutput::Offer &o : out_.offers())
            log.push_back({o.pts, o.taken});
        return log;
    }
    // The size is taken from the log itself, so it matches what offers() would return at that
    // moment.
    size_t offer_count() const override { return out_.offers().size(); }
    int offered() const override { return out_.offered(); }
    int taken() const override { return out_.taken(); }

    void set_mix(uint8_t fill, int delay_ms) override
    {
        fill_ = fill;
        delay_ms_ = delay_ms;
    }
    int mix_calls() const override { return mix_calls_.load(); }

    void arm_block() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        armed_ = true;
    }
    bool wait_blocked(int timeout_ms) override
    {
        std::unique_lock<std::mutex> guard(lock_);
        // This sees only a call that is blocked now; one that blocked and left before the wait
        // does not count.
        return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                 [this] { return inside_; });
    }
    bool blocked() const override
    {
        std::lock_guard<std::mutex> guard(lock_);
        return inside_;
    }
    void release() override
    {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        // Waiters for a block and the blocked call share this condition variable, so all are woken
        // and each checks its own flag.
        changed_.notify_all();
    }

private:
    int mix(uint8_t *buffer, int len)
    {
        // Counted on entry, so mix_calls() includes a call still delayed or blocked.
        mix_calls_++;
        if (delay_ms_.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load())); // a slow host
        hold_if_armed();
        // Filling comes after the hold, so a blocked call leaves the buffer untouched until it is
        // let go.
        memset(buffer, fill_.load(), size_t(len));
        return len;
    }
    void hold_if_armed()
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!armed_)
            return;
        // Disarming under the lock makes one arm_block() hold one call, even if several arrive
        // together.
        armed_ = false;
        inside_ = true;
        changed_.notify_all();
        // The wait gives up the lock, so blocked() and release() can run meanwhile. The two-second
        // limit frees the caller if no release comes.
        changed_.wait_for(guard, std::chrono::seconds(2), [this] { return released_; });
        inside_ = false;
    }

    FakeJava java_;
    FakeOutput out_;
    std::atomic<uint8_t> fill_{0};
    std::atomic<int> delay_ms_{0};
    std::atomic<int> mix_calls_{0};
    mutable std::mutex lock_; // guards the three below
    std::condition_variable changed_;
    bool armed_ = false;  // the next call blocks
    bool inside_ = false; // a call is blocked now
    bool released_ = false;
};

} // namespace

std::unique_ptr<StormHost> fake_storm_host(int capacity)
{
    return std::make_unique<FakeStormHost>(capacity);
}

} // namespace kavo_test
