/* Descriptors for the tests of sources and outputs handed in as file
 * descriptors: files opened in one direction, a file that embeds another
 * at an offset, and pipes fed or drained by a thread of their own. */
#ifndef KAVO_TEST_DESCRIPTORS_H
#define KAVO_TEST_DESCRIPTORS_H

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavo_test {

// An owned descriptor, closed on destruction unless released.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1);

private:
    int fd_;
};

// open(2) of `path` with `flags` (and mode 0644 when creating).
int open_path(const std::string &path, int flags);

// Writes `size` bytes of filler, the whole of `inner`, then `tail` more
// bytes of filler into `outer`; false when a file cannot be read or written.
bool embed_file(const std::string &inner, const std::string &outer, int64_t size, int64_t tail);

// The byte count of a file, -1 when it cannot be seen.
int64_t file_size(const std::string &path);

// A pipe whose write end a thread fills with the bytes of a file, then
// closes; the read end is the test's. A reader that goes away early ends
// the thread (the write fails, no SIGPIPE is raised).
class PipeFeeder {
public:
    explicit PipeFeeder(const std::string &path);
    ~PipeFeeder();
    int read_end() const { return read_.get(); }
    // Closes the test's read end (the engine holds its own dup()).
    void close_read_end() { read_.reset(); }

private:
    Fd read_;
    std::thread writer_;
};

// A pipe whose read end a thread drains into memory until the end; the
// write end is the test's.
class PipeDrain {
public:
    PipeDrain();
    ~PipeDrain();
    int write_end() const { return write_.get(); }
    void close_write_end() { write_.reset(); }
    // Waits until the writers (the test and every dup()) closed the write
    // end, then writes what was read into `path`; false on a failure.
    bool save(const std::string &path);

private:
    Fd write_;
    std::thread reader_;
    std::mutex lock_;
    std::vector<uint8_t> bytes_;
};

} // namespace kavo_test

#endif
