/* The host of a whole playback under a storm of calls, in two kinds: a
 * FakeJava (no JVM, so that ThreadSanitizer can run it) and the real JVM
 * with the Java test hosts RealTimeRender and MixingCore. Both hand the
 * player a render object whose audio output plays in real time with room
 * for `capacity` blocks and logs every offer, and a core object whose
 * mixDataCall serves every source a block of one byte, can be slowed, and
 * once armed blocks until it is let go or two seconds pass. */
#ifndef KAVO_TEST_STORM_HOST_H
#define KAVO_TEST_STORM_HOST_H

#include <jni.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace kavo_test {

class StormHost {
public:
    struct Offer {
        double pts; // the block's time, seconds
        bool taken;
    };

    virtual ~StormHost() = default;

    virtual JavaVM *vm() = 0;
    virtual jobject render_obj() = 0;
    virtual jobject core_obj() = 0;

    // The output: every offer in order, their count (in step with the
    // log), and the blocks taken and offered so far.
    virtual std::vector<Offer> offers() const = 0;
    virtual size_t offer_count() const = 0;
    virtual int offered() const = 0;
    virtual int taken() const = 0;

    // mixDataCall fills the block with `fill` and answers its length, each
    // call after `delay_ms` (a slow host). Set before the player starts.
    virtual void set_mix(uint8_t fill, int delay_ms) = 0;
    virtual int mix_calls() const = 0;

    // The next mixDataCall blocks until release() or two seconds pass.
    virtual void arm_block() = 0;
    // Waits up to `timeout_ms` for a call to block; whether one does.
    virtual bool wait_blocked(int timeout_ms) = 0;
    // Whether a call is blocked now.
    virtual bool blocked() const = 0;
    virtual void release() = 0;
};

// A kind of host: its name (in the names of the tests run on it) and its
// maker.
struct StormHostKind {
    const char *name;
    std::unique_ptr<StormHost> (*make)(int capacity);
};

inline void PrintTo(const StormHostKind &kind, std::ostream *out)
{
    *out << kind.name;
}

// The FakeJava host; any thread may use it.
std::unique_ptr<StormHost> fake_storm_host(int capacity);
// The real-JVM host. A thread that uses it and is not attached to the VM
// is attached for the call alone.
std::unique_ptr<StormHost> jvm_storm_host(int capacity);

} // namespace kavo_test

#endif
