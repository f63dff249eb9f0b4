/* An HTTP server on 127.0.0.1 that serves one body to every client in two
 * parts: the first `head` bytes at once, the rest after a pause, then it
 * closes the connection. A network source with a hiccup. */
#ifndef KAVO_TEST_STALL_SERVER_H
#define KAVO_TEST_STALL_SERVER_H

#include <atomic>
#include <string>
#include <thread>

namespace kavo_test {

class StallingServer {
public:
    StallingServer(std::string body, const std::string &content_type, size_t head,
                   int pause_ms);
    ~StallingServer();
    StallingServer(const StallingServer &) = delete;
    StallingServer &operator=(const StallingServer &) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    std::string url(const std::string &name) const;
    // Whether the pause has begun, and whether the rest has been sent.
    bool paused() const { return paused_.load(); }
    bool resumed() const { return resumed_.load(); }

private:
    void run();
    void serve(int fd);

    std::string reply_;
    size_t head_;
    int pause_ms_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> resumed_{false};
    std::thread thread_;
};

} // namespace kavo_test

#endif
