/*
 * Runs loopback servers that each work on one thread of their own, and uses one to test a close
 * against a blocked open. SilentServer only accepts and holds connections, while FileServer polls
 * its clients and takes each from request head to metered response to close. Both share atomics
 * with the test's thread for counts and the stop flag. Their stop() joins the thread before
 * closing the listening socket, so the loop never polls a descriptor closed under it.
 */
#include "support/server.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <list>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "support/support.h"

namespace kavo_test {

bool send_all(int fd, const char *data, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// A socket listening on an ephemeral port of 127.0.0.1; -1 on failure.
int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

namespace {

// The response to one request head: the whole body, or the part that a
// "Range: bytes=a-[b]" line asks for when `ranges` is set. `head_bytes` is
// set to the size of the response's head.
std::string respond(const std::string &head, const std::string &body, const std::string &type,
                    bool ranges, size_t *head_bytes)
{
    // `last` is inclusive, as in the Range header: a body of 1000 bytes starts with 0 to 999.
    size_t first = 0, last = body.empty() ? 0 : body.size() - 1;
    bool partial = false;
    size_t at = head.find("Range: bytes=");
    if (ranges && at != std::string::npos) {
        char *end = nullptr;
        first = strtoull(head.c_str() + at + 13, &end, 10);
        // With 1000 bytes, "bytes=100-199" gives length 100 and "bytes=100-" keeps `last` at 999,
        // giving 900. An end past the body is clamped to its last byte.
        if (end && *end == '-' && end[1] >= '0' && end[1] <= '9')
            last = std::min<size_t>(last, strtoull(end + 1, nullptr, 10));
        partial = true;
    }
    *head_bytes = 0;
    // This reply leaves *head_bytes at 0, so a pace or a cut counts from its very first byte.
    if (first >= body.size() && !body.empty())
        return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n";
    size_t length = body.empty() ? 0 : last - first + 1;
    std::string out = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    out += "Content-Type: " + type + "\r\n";
    if (ranges)
        out += "Accept-Ranges: bytes\r\n";
    // The full length is announced even when the options will cut the response, so a client can
    // tell that the body came short.
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    if (partial)
        out += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
               "/" + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    *head_bytes = out.size();
    return out + body.substr(first, length);
}

// Whether everything sent on `fd` has reached the peer.
bool all_acknowledged(int fd)
{
    int pending = 0;
    // SIOCOUTQ gives the bytes still in the socket's send queue, counting those sent but not yet
    // acknowledged.
    return ioctl(fd, SIOCOUTQ, &pending) == 0 && pending == 0;
}

// Closes `fd` with a reset instead of an orderly end.
void reset_connection(int fd)
{
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

} // namespace

SilentServer::SilentServer(int lifetime_ms, int max_clients, std::string first_reply)
    : first_reply_(std::move(first_reply))
{
    listen_fd_ = listen_loopback(&port_);
    if (listen_fd_ >= 0)
        thread_ = std::thread(&SilentServer::run, this, lifetime_ms, max_clients);
}

std::string SilentServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::unique_ptr<SilentServer> stalling_http_server(const std::string &body,
                                                   const std::string &type)
{
    // Without a Content-Length, an HTTP/1.0 body ends only when the connection closes, so the
    // client goes on waiting after the last byte of `body`.
    return std::make_unique<SilentServer>(
        60000, 16, "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n\r\n" + body);
}

SilentServer::~SilentServer()
{
    stop();
}

// Leaving this loop, by time or by count, does not close the clients: they stay connected and
// unanswered until stop().
void SilentServer::run(int lifetime_ms, int max_clients)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms);
    while (!stopping_.load() && std::chrono::steady_clock::now() < deadline &&
           accepted_.load() < max_clients) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short timeout bounds how long a stop or the deadline can go unnoticed.
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
            continue;
        int client = accept(listen_fd_, nullptr, nullptr);
        if (client < 0)
            continue;
        // The reply goes out before accepted_ rises, so whoever sees accepted() reach 1 knows that
        // the send was already tried.
        if (accepted_.load() == 0 && !first_reply_.empty())
            send_all(client, first_reply_.data(), first_reply_.size());
        std::lock_guard<std::mutex> guard(lock_);
        clients_.push_back(client);
        accepted_++;
    }
}

// A second call finds no thread, no clients and a descriptor of -1, so the destructor can follow
// an explicit stop.
void SilentServer::stop()
{
    stopping_.store(true);
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : clients_)
        close(fd);
    clients_.clear();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

// One connection's state, touched only by the server's thread. An `fd` of -1 means that serve has
// already closed it.
struct FileServer::Client {
    int fd = -1;
    std::string head;   // request bytes until the blank line
    std::string out;    // response bytes still to send
    size_t sent = 0;
    size_t head_bytes = 0;  // bytes of the response's head
    bool answered = false;
    bool first = false;     // the first response the server gives
    std::chrono::steady_clock::time_point since; // when the answer began
};

FileServer::FileServer(std::string body, std::string content_type)
    : FileServer(std::move(body), Options{}, std::move(content_type))
{
}

FileServer::FileServer(std::string body, const Options &options, std::string content_type)
    : body_(std::move(body)), content_type_(std::move(content_type)), options_(options)
{
    // The body, type and options are set before the thread starts and not changed later, so it
    // reads them without a lock.
    listen_fd_ = listen_loopback(&port_);
    if (listen_fd_ >= 0)
        thread_ = std::thread(&FileServer::run, this);
}

FileServer::~FileServer()
{
    stop();
}

std::string FileServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// Bytes of the response that may have been sent by now: the pace, and for
// the first response the point where it is cut.
size_t FileServer::allowed(const Client &c) const
{
    size_t n = c.out.size();
    if (options_.bytes_per_second > 0) {
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - c.since).count();
        // The head is exempt from the pace: at 1000 bytes per second with a head of 120 bytes, 620
        // bytes are allowed after half a second.
        n = std::min(n, c.head_bytes + size_t(s * double(options_.bytes_per_second)));
    }
    if (c.first) {
        size_t cut = std::min(options_.reset_after, options_.stall_after);
        // SIZE_MAX stands for no cut, and adding the head's size to it would wrap round to a tiny
        // limit.
        if (cut != SIZE_MAX)
            n = std::min(n, c.head_bytes + cut);
    }
    return n;
}

// One step of a connection; false once it is to be closed.
bool FileServer::serve(Client &c, short events)
{
    if (!c.answered) {
        if (!(events & (POLLIN | POLLHUP)))
            return true;
        char buf[4096];
        ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        c.head.append(buf, size_t(n));
        // The head may arrive in pieces, so the blank line is sought in everything received so
        // far.
        if (c.head.find("\r\n\r\n") != std::string::npos) {
            if (!options_.refusal.empty())
                c.out = "HTTP/1.1 " + options_.refusal +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            else
                c.out = respond(c.head, body_, content_type_, options_.ranges, &c.head_bytes);
            c.answered = true;
            // The first response goes to the client whose head is complete first, which need not
            // be the one that connected first.
            c.first = ++requests_ == 1;
            c.since = std::chrono::steady_clock::now();
        }
        return true;
    }
    if (events & (POLLERR | POLLHUP))
        return false;
    size_t limit = allowed(c);
    if (c.sent < limit) {
        ssize_t n = send(c.fd, c.out.data() + c.sent, limit - c.sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        c.sent += size_t(n);
    }
    if (c.sent == c.out.size())
        return false;
    // Under a pace, `sent` meets `limit` many times before the cut, so the body bytes are compared
    // with the cut itself: a head of 120 and a cut of 1000 match at 1120. The test against
    // head_bytes keeps the subtraction from wrapping. A body no longer than the cut has already
    // ended above.
    bool at_cut = c.first && c.sent == limit && c.sent >= c.head_bytes &&
                  c.sent - c.head_bytes == std::min(options_.reset_after, options_.stall_after);
    // A reset can discard data still in flight, so it waits over further turns until the peer's
    // side has acknowledged everything. When both cuts are equal, the reset wins.
    if (at_cut && options_.reset_after <= options_.stall_after && all_acknowledged(c.fd)) {
        cut_.store(true);
        reset_connection(c.fd);
        // Keeps run() from closing the same descriptor number again.
        c.fd = -1;
        return false;
    }
    // A stalled connection stays open and is served no further bytes.
    if (at_cut && options_.stall_after < options_.reset_after)
        cut_.store(true);
    return true;
}

void FileServer::run()
{
    std::list<Client> clients;
    while (!stopping_.load()) {
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        // A connection that may send nothing now is only watched for its
        // end, so that the poll's timeout paces it.
        for (const Client &c : clients) {
            short ev = !c.answered ? POLLIN : c.sent < allowed(c) ? POLLOUT : 0;
            fds.push_back({c.fd, ev, 0});
        }
        poll(fds.data(), fds.size(), 20);
        if (fds[0].revents & POLLIN) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) {
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
                clients.emplace_back();
                clients.back().fd = fd;
            }
        }
        // Slot 0 is the listener, and the clients follow in list order. `i` advances even when a
        // client is erased, which keeps the slots aligned. A client accepted in this turn has no
        // slot yet and gets no events.
        size_t i = 1;
        for (auto it = clients.begin(); it != clients.end(); i++) {
            short ev = i < fds.size() ? fds[i].revents : 0;
            if (serve(*it, ev)) {
                ++it;
                continue;
            }
            if (it->fd >= 0)
                close(it->fd);
            it = clients.erase(it);
        }
    }
    // Stalled and unfinished clients are closed here, by the thread that owns them, before stop()
    // can join it.
    for (const Client &c : clients)
        close(c.fd);
}

void FileServer::stop()
{
    stopping_.store(true);
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

BlockedOpen close_during_open(const std::function<int(const std::string &url)> &open,
                              const std::function<void()> &close, int deadline_ms)
{
    BlockedOpen out;
    SilentServer server;
    if (!server.listening())
        return out;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    // A join has no timeout, so each thread raises a flag that can be polled against the deadline.
    std::atomic<bool> open_done{false}, close_done{false};
    std::thread opener([&] {
        out.open_result = open(url);
        open_done.store(true);
    });
    out.connected = wait_until([&] { return server.accepted() >= 1; }, 10000);
    // An open that has already returned was not blocked, so there is nothing to test and
    // `connected` is taken back below.
    if (out.connected && !open_done.load()) {
        std::thread closer([&] {
            close();
            close_done.store(true);
        });
        // The two waits run one after the other with a full deadline each, so a double hang takes
        // twice `deadline_ms` before the server is stopped.
        out.close_returned = wait_until([&] { return close_done.load(); }, deadline_ms);
        out.open_returned = wait_until([&] { return open_done.load(); }, deadline_ms);
        if (!out.close_returned || !out.open_returned)
            server.stop(); // unblocks the open so that the threads end
        closer.join();
    } else {
        out.connected = false;
        server.stop();
    }
    opener.join();
    return out;
}

} // namespace kavo_test
