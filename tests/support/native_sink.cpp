/*
 * Plays the part of an audio output: the static callbacks find their sink through the user
 * pointer, log each offer, keep the blocks they take and then wait out the pace. One mutex guards
 * the log and the kept blocks, and the getters return copies made under it, so a test can read
 * while another thread still offers.
 */
#include "support/native_sink.h"

#include <thread>

#include "core/core.h"

namespace kavo_test {

namespace {

// The same hash as Java's Arrays.hashCode(byte[]), so that offer logs of
// the two hosts compare.
int32_t bytes_hash(const uint8_t *data, int size)
{
    uint32_t h = 1;
    // Bytes count as signed and the sum wraps in unsigned arithmetic, as Java's int does: the
    // single byte 0xFF gives 31 * 1 - 1 = 30, and no bytes give 1.
    for (int i = 0; i < size; i++)
        h = 31 * h + uint32_t(int32_t(int8_t(data[i])));
    return int32_t(h);
}

} // namespace

int NativeSink::install(kavo_handle *h)
{
    return kavo_set_audio_sink(h, open_call, write_call, this);
}

int NativeSink::install(kavo_core *core)
{
    return kavo_core_set_audio_sink(core, open_call, write_call, this);
}

std::string NativeSink::open_args() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return open_args_;
}

int NativeSink::open_calls() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return open_calls_;
}

std::vector<std::string> NativeSink::offers() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return offers_;
}

std::vector<uint8_t> NativeSink::taken_pcm() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return pcm_;
}

std::vector<double> NativeSink::taken_pts() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return pts_;
}

int NativeSink::taken() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return int(pts_.size());
}

int NativeSink::take_all(void *, const uint8_t *, int, double)
{
    return 0;
}

int NativeSink::open_call(void *user, int width, int height, int rate, int channels, int format)
{
    auto *sink = static_cast<NativeSink *>(user);
    std::lock_guard<std::mutex> guard(sink->lock_);
    sink->open_calls_++;
    sink->open_args_ = std::to_string(width) + "," + std::to_string(height) + "," +
                       std::to_string(rate) + "," + std::to_string(channels) + "," +
                       std::to_string(format);
    return sink->open_result.load();
}

int NativeSink::write_call(void *user, const uint8_t *data, int size, double pts)
{
    auto *sink = static_cast<NativeSink *>(user);
    // Read once, so that the log's mark, the stored data and the answer agree even if a test flips
    // refuse meanwhile.
    bool take = !sink->refuse.load();
    {
        std::lock_guard<std::mutex> guard(sink->lock_);
        sink->offers_.push_back(std::to_string(size) + ":" +
                                std::to_string(bytes_hash(data, size)) + (take ? ":T" : ":R"));
        // A refused block leaves only its log entry; pcm_ and pts_ grow together, one time for
        // each block taken.
        if (take) {
            sink->pcm_.insert(sink->pcm_.end(), data, data + size);
            sink->pts_.push_back(pts);
            sink->last_pts_.store(pts);
        }
    }
    // The output's pace: a real one takes a block when it has room for it.
    int pace = sink->pace_micros.load();
    // The wait comes after the lock is released, or the getters would block for the whole pace.
    if (take && pace > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(pace));
    return take ? 0 : KAVO_SINK_FULL;
}

} // namespace kavo_test
