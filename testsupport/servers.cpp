#include "servers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

TcpServer::TcpServer(Handler handler) : handler_(std::move(handler))
{
    listener_ = listen_tcp_loopback(&port_);
    start_loop();
}

bool TcpServer::start_polled(const char *what, int backlog, PollMode mode, std::string *error)
{
    poll_ = std::move(mode);
    listener_.reset(listen_tcp("127.0.0.1", 0, &port_, backlog));
    if (!listener_.valid() || !start_loop()) {
        *error = std::string(what) + ": cannot listen";
        return false;
    }
    return true;
}

bool TcpServer::start_loop()
{
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0)
        return false;
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    // A connection that goes between the poll and the accept leaves the
    // accept nothing to take: it must not wait for the next one.
    fcntl(listener_.get(), F_SETFL, fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

TcpServer::~TcpServer()
{
    stop();
}

void TcpServer::stop()
{
    if (stopping_.exchange(true))
        return;
    if (wake_write_.valid()) {
        [[maybe_unused]] ssize_t ignored = write(wake_write_.get(), "x", 1);
    }
    if (acceptor_.joinable())
        acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto &worker : workers_)
        worker.join();
    workers_.clear();
    listener_.reset();
}

bool TcpServer::wait_for_connections(size_t count, milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return accepted_changed_.wait_for(lock, timeout, [&] { return accepted_.load() >= count; });
}

void TcpServer::accept_loop()
{
    // Poll mode: the connections the handlers have kept open.
    std::set<int> polled;
    const int interval = handler_ ? -1 : static_cast<int>(poll_.interval.count());
    for (;;) {
        std::vector<pollfd> watched{{wake_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        for (int fd : polled)
            watched.push_back({fd, POLLIN, 0});
        if (poll(watched.data(), watched.size(), interval) < 0 && errno != EINTR)
            break;
        if (watched[0].revents != 0)
            break;
        if (watched[1].revents & POLLIN) {
            int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                take(fd, &polled);
        }
        serve_polled(watched, &polled);
        if (poll_.after_pass)
            poll_.after_pass();
    }
    for (int fd : polled)
        close(fd);
}

void TcpServer::take(int fd, std::set<int> *polled)
{
    {
        std::lock_guard lock(mutex_);
        ++accepted_;
        accepted_changed_.notify_all();
        if (handler_) {
            open_fds_.push_back(fd);
            workers_.emplace_back([this, fd] {
                handler_(fd);
                {
                    std::lock_guard inner(mutex_);
                    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
                }
                close(fd);
            });
            return;
        }
    }
    if (poll_.no_delay)
        set_no_delay(fd);
    if (!poll_.accepted || poll_.accepted(fd) == Connection::Open)
        polled->insert(fd);
}

void TcpServer::serve_polled(const std::vector<pollfd> &watched, std::set<int> *polled)
{
    for (size_t i = 2; i < watched.size(); ++i)
        if (watched[i].revents != 0 && poll_.readable(watched[i].fd) != Connection::Open)
            polled->erase(watched[i].fd);
}

namespace {
// Reads fd until end of stream (or a failed read), handing each chunk to
// take; stops early when take returns false. Returns false then.
bool read_chunks(int fd, const std::function<bool(const char *bytes, size_t size)> &take)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        if (!take(buf, static_cast<size_t>(n)))
            return false;
    }
}

void echo(int fd)
{
    bool whole = read_chunks(fd, [fd](const char *bytes, size_t size) {
        return send_all(fd, std::string_view(bytes, size), milliseconds(60000));
    });
    if (whole)
        shutdown(fd, SHUT_WR);
}
}  // namespace

EchoServer::EchoServer() : TcpServer(echo) {}

// The handlers own what they send, so these servers need no stop of their
// own before their members go.
GreetingEchoServer::GreetingEchoServer(std::string greeting)
    : TcpServer([greeting = std::move(greeting)](int fd) {
          send_all(fd, greeting);
          echo(fd);
      })
{
}

SinkServer::SinkServer()
    : TcpServer([this](int fd) {
          Received r{0, 0};
          Checksum sum;
          read_chunks(fd, [&](const char *bytes, size_t size) {
              sum.add(bytes, size);
              r.bytes += size;
              return true;
          });
          r.checksum = sum.value();
          std::lock_guard lock(mutex_);
          completed_.push_back(r);
          changed_.notify_all();
      })
{
}

std::vector<SinkServer::Received> SinkServer::wait_for_completed(size_t count, milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // On timeout the list is returned as it stands, so it can hold fewer than count entries; it
    // can also hold more.
    changed_.wait_for(lock, timeout, [&] { return completed_.size() >= count; });
    return completed_;
}

FixedContentServer::FixedContentServer(std::string content)
    : TcpServer([content = std::move(content)](int fd) {
          send_all(fd, content, milliseconds(60000));
          shutdown(fd, SHUT_WR);
          // Wait for the client to finish so that closing does not reset.
          wait_for_close(fd, milliseconds(60000));
      })
{
}

HttpServer::HttpServer(std::string body)
    : TcpServer([body = std::move(body)](int fd) {
          read_until(fd, "\r\n\r\n");
          std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
          if (send_all(fd, head) && send_all(fd, body, milliseconds(60000)))
              shutdown(fd, SHUT_WR);
          wait_for_close(fd, milliseconds(60000));
      })
{
}

}  // namespace testsupport
