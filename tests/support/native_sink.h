/* A native host's audio output for the tests: it takes, refuses or paces
 * the blocks the player offers through kavo_sink_write_call and keeps what
 * it took, as a real output would play it; the native twin of the Java
 * test host's PlaybackRender. */
#ifndef KAVO_TEST_NATIVE_SINK_H
#define KAVO_TEST_NATIVE_SINK_H

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/kavo_c.h"

struct kavo_core;

namespace kavo_test {

class NativeSink {
public:
    // Installs the sink on a handle or a core (before its open); 0 or the
    // setter's answer.
    int install(kavo_handle *h);
    int install(kavo_core *core);

    // What open answers (0 by default).
    std::atomic<int> open_result{0};
    // When set, every offered block is refused (KAVO_SINK_FULL).
    std::atomic<bool> refuse{false};
    // Microseconds to wait in each taken block, as an audio output would.
    std::atomic<int> pace_micros{0};

    // The open's arguments, "width,height,rate,channels,format"; "" before.
    std::string open_args() const;
    int open_calls() const;
    // Every offer: "<length>:<hash of the bytes>:<T|R>".
    std::vector<std::string> offers() const;
    std::vector<uint8_t> taken_pcm() const;
    std::vector<double> taken_pts() const;
    int taken() const;
    // The pts of the last block taken; NaN before the first.
    double taken_pts_last() const { return last_pts_.load(); }

    // Takes every block at once; for a player whose audio is not looked at.
    static int take_all(void *user, const uint8_t *data, int size, double pts);

private:
    static int open_call(void *user, int width, int height, int rate, int channels, int format);
    static int write_call(void *user, const uint8_t *data, int size, double pts);

    mutable std::mutex lock_;
    std::string open_args_;
    int open_calls_ = 0;
    std::vector<std::string> offers_;
    std::vector<uint8_t> pcm_;
    std::vector<double> pts_;
    std::atomic<double> last_pts_{NAN};
};

} // namespace kavo_test

#endif
