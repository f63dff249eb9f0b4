/* A TCP server on 127.0.0.1 that accepts connections and never answers, or
 * answers only its first client with a fixed reply and then falls silent:
 * a network source that blocks whoever opens or reads it. */
#ifndef KAVO_TEST_SERVER_H
#define KAVO_TEST_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavo_test {

// A listening TCP socket on an ephemeral port of 127.0.0.1 (written to
// *port), or -1.
int listen_loopback(int *port);
// Sends all of data; false once the peer is gone.
bool send_all(int fd, const char *data, size_t size);

class SilentServer {
public:
    // Listens on an ephemeral port of 127.0.0.1. It stops by itself after
    // `lifetime_ms` or `max_clients` connections, whichever comes first.
    // `first_reply` is sent to the first client as soon as it connects.
    explicit SilentServer(int lifetime_ms = 60000, int max_clients = 16,
                          std::string first_reply = "");
    ~SilentServer();
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    std::string url(const std::string &path) const;
    int accepted() const { return accepted_.load(); }
    // Closes every connection (the blocked peer then sees a failure) and
    // the listening socket.
    void stop();

private:
    void run(int lifetime_ms, int max_clients);

    std::string first_reply_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<int> clients_;
    std::thread thread_;
};

// A server that answers its first client with an HTTP/1.0 response of
// `body` (the start of a media file, say) and then sends nothing more.
std::unique_ptr<SilentServer> stalling_http_server(const std::string &body,
                                                   const std::string &type = "video/mp4");

// A small HTTP/1.1 server on 127.0.0.1 that answers every GET with one
// body, honouring a single "Range: bytes=a-" or "bytes=a-b" request (so a
// client can seek), one response per connection. One thread serves every
// connection without blocking on any of them. Its options make a server
// that cannot seek, a connection that breaks or stalls, a slow network.
class FileServer {
public:
    struct Options {
        bool ranges = true;             // honour Range requests and say so
        size_t reset_after = SIZE_MAX;  // the first response: after this many body
                                        // bytes the connection is reset
        size_t stall_after = SIZE_MAX;  // the first response: after this many body
                                        // bytes nothing more is sent (until stop)
        size_t bytes_per_second = 0;    // every response is sent at this pace; 0: at once
        std::string refusal;            // when set, e.g. "404 Not Found": every request
                                        // gets this status and no body
    };

    explicit FileServer(std::string body, std::string content_type = "video/mp4");
    FileServer(std::string body, const Options &options, std::string content_type = "video/mp4");
    ~FileServer();
    FileServer(const FileServer &) = delete;
    FileServer &operator=(const FileServer &) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    std::string url(const std::string &path) const;
    int requests() const { return requests_.load(); }
    // Whether the first response has been cut (reset or stalled) yet.
    bool cut() const { return cut_.load(); }
    void stop();

private:
    struct Client;
    void run();
    bool serve(Client &c, short events);
    size_t allowed(const Client &c) const;

    std::string body_;
    std::string content_type_;
    Options options_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<bool> cut_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What happened when a close ran while an open was blocked on a silent
// server.
struct BlockedOpen {
    bool connected = false;     // the open reached the server and waited there
    bool close_returned = false; // the close returned within the deadline
    bool open_returned = false;  // the open returned within the deadline after it
    int open_result = 0;
};

// Runs `open` on a thread against "http://127.0.0.1:<port>/x" of a silent
// server; once the server holds the connection, runs `close` on another
// thread and polls both for `deadline_ms`. The server is stopped before
// returning, so a close or open that fails to return cannot hang the test.
BlockedOpen close_during_open(const std::function<int(const std::string &url)> &open,
                              const std::function<void()> &close, int deadline_ms = 5000);

} // namespace kavo_test

#endif
