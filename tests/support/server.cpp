#include "support/server.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "support/support.h"

namespace kavo_test {

bool send_all(int fd, const char *data, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

SilentServer::SilentServer(int lifetime_ms, int max_clients, std::string first_reply)
    : first_reply_(std::move(first_reply))
{
    listen_fd_ = listen_loopback(&port_);
    if (listen_fd_ >= 0)
        thread_ = std::thread(&SilentServer::run, this, lifetime_ms, max_clients);
}

SilentServer::~SilentServer()
{
    stop();
}

void SilentServer::run(int lifetime_ms, int max_clients)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms);
    while (!stopping_.load() && std::chrono::steady_clock::now() < deadline &&
           accepted_.load() < max_clients) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
            continue;
        int client = accept(listen_fd_, nullptr, nullptr);
        if (client < 0)
            continue;
        if (accepted_.load() == 0 && !first_reply_.empty())
            send_all(client, first_reply_.data(), first_reply_.size());
        std::lock_guard<std::mutex> guard(lock_);
        clients_.push_back(client);
        accepted_++;
    }
}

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

BlockedOpen close_during_open(const std::function<int(const std::string &url)> &open,
                              const std::function<void()> &close, int deadline_ms)
{
    BlockedOpen out;
    SilentServer server;
    if (!server.listening())
        return out;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    std::atomic<bool> open_done{false}, close_done{false};
    std::thread opener([&] {
        out.open_result = open(url);
        open_done.store(true);
    });
    out.connected = wait_until([&] { return server.accepted() >= 1; }, 10000);
    if (out.connected && !open_done.load()) {
        std::thread closer([&] {
            close();
            close_done.store(true);
        });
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
