/*
 * Runs loopback TCP servers whose behaviour is a handler called with each accepted descriptor. An
 * acceptor thread registers each connection and gives it a worker, which runs the handler, then
 * unregisters and closes the descriptor. Stopping ends the acceptor first, then shuts down the
 * open connections so that handlers blocked on them return, and joins the workers. The derived
 * servers supply the handler and the data it uses.
 */
#include "servers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {

TcpServer::TcpServer(Handler handler) : handler_(std::move(handler))
{
    listener_ = listen_tcp_loopback(&port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpServer::~TcpServer()
{
    stop();
}

void TcpServer::stop()
{
    // Derived destructors call this while their members still exist, and the base destructor calls
    // it again; the exchange makes that later call return at once.
    if (stopping_.exchange(true))
        return;
    // Shutdown wakes the blocked accept. Once the acceptor is joined, workers_ can no longer grow,
    // so it is walked without mutex_, which finishing workers need.
    shutdown(listener_.get(), SHUT_RDWR);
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
}

bool TcpServer::wait_for_connections(size_t count, milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return accepted_changed_.wait_for(lock, timeout, [&] { return accepted_.load() >= count; });
}

void TcpServer::accept_loop()
{
    for (;;) {
        int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        if (stopping_) {
            close(fd);
            return;
        }
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        ++accepted_;
        accepted_changed_.notify_all();
        workers_.emplace_back([this, fd] {
            handler_(fd);
            {
                // Unregistered before the close, since a closed number can be reused at once and
                // stop would then shut down an unrelated descriptor.
                std::lock_guard inner(mutex_);
                open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
            }
            close(fd);
        });
    }
}

namespace {
void echo(int fd)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!send_all(fd, std::string_view(buf, static_cast<size_t>(n)), milliseconds(60000)))
            return;
    }
    shutdown(fd, SHUT_WR);
}
}  // namespace

EchoServer::EchoServer() : TcpServer(echo) {}

GreetingEchoServer::GreetingEchoServer(std::string greeting)
    : TcpServer([this](int fd) {
          send_all(fd, greeting_);
          echo(fd);
      }),
      greeting_(std::move(greeting))
{
}

SinkServer::SinkServer()
    : TcpServer([this](int fd) {
          Received r{0, 0};
          Checksum sum;
          char buf[65536];
          for (;;) {
              ssize_t n = recv(fd, buf, sizeof buf, 0);
              if (n < 0 && errno == EINTR)
                  continue;
              if (n <= 0)
                  break;
              sum.add(buf, static_cast<size_t>(n));
              r.bytes += static_cast<size_t>(n);
          }
          // A connection that ends in a recv error is recorded too, with the bytes that arrived
          // before it.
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
    : TcpServer([this](int fd) {
          send_all(fd, content_, milliseconds(60000));
          shutdown(fd, SHUT_WR);
          // Wait for the client to finish so that closing does not reset.
          wait_for_close(fd, milliseconds(60000));
      }),
      content_(std::move(content))
{
}

HttpServer::HttpServer(std::string body)
    : TcpServer([this](int fd) {
          // Reads up to the blank line that ends the request head; its content does not affect the
          // reply. A 5-byte body is announced as Content-Length: 5.
          read_until(fd, "\r\n\r\n");
          std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\n\r\n";
          if (send_all(fd, head) && send_all(fd, body_, milliseconds(60000)))
              shutdown(fd, SHUT_WR);
          wait_for_close(fd, milliseconds(60000));
      }),
      body_(std::move(body))
{
}

}  // namespace testsupport
