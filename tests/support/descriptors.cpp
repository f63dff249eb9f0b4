/* Descriptors for the descriptor tests (descriptors.h). */
#include "support/descriptors.h"

#include <csignal>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavo_test {

namespace {

// A write to a pipe whose reader left raises SIGPIPE for the writing
// thread; held blocked there, it stays pending instead of ending the test.
void block_sigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A pipe may take only part of the bytes in one call, so the loop moves past what was taken and
// writes the rest. An error or a count of 0 ends it with false.
bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

Fd::~Fd()
{
    reset();
}

void Fd::reset(int fd)
{
    // Descriptor 0 is a real one, so only negative values mean empty. After a plain reset() the
    // field is -1, and a second call closes nothing.
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

int open_path(const std::string &path, int flags)
{
    return open(path.c_str(), flags | O_CLOEXEC, 0644);
}

bool embed_file(const std::string &inner, const std::string &outer, int64_t size, int64_t tail)
{
    std::ifstream in(inner, std::ios::binary);
    std::ofstream out(outer, std::ios::binary | std::ios::trunc);
    if (!in || !out)
        return false;
    // One string serves both ends, so it takes the longer length: size 10 and tail 4 make 10
    // bytes, of which the second write uses 4.
    std::string filler(size_t(size > tail ? size : tail), 'k');
    out.write(filler.data(), std::streamsize(size));
    // Inserting no characters sets failbit, so an empty `inner` makes the result false.
    out << in.rdbuf();
    out.write(filler.data(), std::streamsize(tail));
    return bool(out);
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

PipeFeeder::PipeFeeder(const std::string &path)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    read_.reset(ends[0]);
    // The thread gets the bare number and closes it itself; the reader sees the end only after
    // that close.
    int w = ends[1];
    writer_ = std::thread([path, w] {
        block_sigpipe();
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write_all(w, bytes.data(), bytes.size());
        close(w);
    });
}

PipeFeeder::~PipeFeeder()
{
    read_.reset(); // a writer still waiting for room gets EPIPE
    // No thread was started if pipe2 failed, and joining then would throw.
    if (writer_.joinable())
        writer_.join();
}

PipeDrain::PipeDrain()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    write_.reset(ends[1]);
    int r = ends[0];
    // The thread fills members of this object, so the destructor has to join it before they go.
    reader_ = std::thread([this, r] {
        char buf[65536];
        ssize_t n;
        while ((n = read(r, buf, sizeof(buf))) > 0) {
            std::lock_guard<std::mutex> guard(lock_);
            bytes_.insert(bytes_.end(), buf, buf + n);
        }
        close(r);
    });
}

PipeDrain::~PipeDrain()
{
    // Closing comes before the join: read() returns 0 only once no write end is open.
    write_.reset();
    if (reader_.joinable())
        reader_.join();
}

bool PipeDrain::save(const std::string &path)
{
    write_.reset();
    if (reader_.joinable())
        reader_.join();
    std::lock_guard<std::mutex> guard(lock_);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes_.data()), std::streamsize(bytes_.size()));
    // A drain that received nothing counts as a failure.
    return bool(out) && !bytes_.empty();
}

} // namespace kavo_test
