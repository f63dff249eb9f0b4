/*
 * Serves one fixed HTTP reply in two parts with a pause between them. The constructor builds
 * header and body into one string and starts a thread, which accepts a client, runs the whole
 * exchange and closes it before taking the next. The destructor's flag ends both the accept loop
 * and a running pause.
 */
#include "support/stall_server.h"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/server.h"

namespace kavo_test {

StallingServer::StallingServer(std::string body, const std::string &content_type, size_t head,
                               int pause_ms)
    : head_(head), pause_ms_(pause_ms)
{
    std::string header = "HTTP/1.0 200 OK\r\nContent-Type: " + content_type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // The caller counts head in body bytes; adding the header makes it an offset into reply_. With
    // an 80-byte header, 100 becomes 180.
    head_ += header.size();
    reply_ = header + body;
    listen_fd_ = listen_loopback(&port_);
    if (listen_fd_ >= 0)
        thread_ = std::thread(&StallingServer::run, this);
}

StallingServer::~StallingServer()
{
    stopping_.store(true);
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::string StallingServer::url(const std::string &name) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void StallingServer::run()
{
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        serve(fd);
        close(fd);
    }
}

// Reads the request, sends the head, pauses (cut short by the destructor),
// then sends the rest.
void StallingServer::serve(int fd)
{
    char request[4096];
    pollfd p{fd, POLLIN, 0};
    // The request is read but not examined, and the reply goes out even if none arrives within two
    // seconds.
    if (poll(&p, 1, 2000) > 0)
        (void)recv(fd, request, sizeof(request), 0);
    // A head longer than the reply is clamped, which leaves nothing for the second part.
    size_t head = head_ < reply_.size() ? head_ : reply_.size();
    if (!send_all(fd, reply_.data(), head))
        return;
    paused_.store(true);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pause_ms_);
    // Short sleeps let the destructor's join return soon instead of waiting out the pause.
    while (!stopping_.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (stopping_.load())
        return;
    send_all(fd, reply_.data() + head, reply_.size() - head);
    resumed_.store(true);
}

} // namespace kavo_test
