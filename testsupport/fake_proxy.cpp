/*
 * Plays scripted proxy behaviour against real client connections. The server hands each accepted
 * descriptor to serve(), which walks the steps of the script chosen for it and passes a TUNNEL
 * step on to relay(). Handlers share the recorded requests and the tunnels' remote descriptors
 * under mutex_, while stopping_ is polled by the waiting loops so that the destructor can end them
 * early. A script needs READ_REQUEST before TUNNEL, since relay() takes its destination from the
 * request text.
 */
#include "fake_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>

namespace testsupport {

ProxyScript ProxyScript::accept()
{
    ProxyScript s;
    s.read_request().send("HTTP/1.0 200 Connection established\r\nProxy-agent: fake\r\n\r\n").tunnel();
    return s;
}

ProxyScript ProxyScript::refuse(const std::string &code, const std::string &body)
{
    ProxyScript s;
    s.read_request()
        .send("HTTP/1.0 " + code + " Refused\r\nContent-Type: text/plain\r\n\r\n" + body)
        .close();
    return s;
}

ProxyScript ProxyScript::reply_then_close(std::string bytes)
{
    ProxyScript s;
    s.read_request().send(std::move(bytes)).close();
    return s;
}

ProxyScript ProxyScript::reset_after_request()
{
    ProxyScript s;
    s.read_request().reset();
    return s;
}

FakeProxy::FakeProxy(std::vector<ProxyScript> scripts)
    : scripts_(std::move(scripts)), server_([this](int fd) {
          // The counter is atomic, so connections served at once get different numbers. With two
          // scripts the third connection computes min(2, 1) and repeats script 1. The list must
          // not be empty, because size() - 1 would wrap around.
          size_t index = std::min(next_script_++, scripts_.size() - 1);
          serve(fd, scripts_[index]);
      })
{
}

FakeProxy::~FakeProxy()
{
    // Set before the shutdowns, so a relay that registers its remote end too late for the loop
    // still sees the flag. The lock is dropped before stop() because handlers take it on their way
    // out.
    stopping_ = true;
    {
        std::lock_guard lock(mutex_);
        for (int fd : remote_fds_)
            shutdown(fd, SHUT_RDWR);
    }
    server_.stop();
}

std::vector<std::string> FakeProxy::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeProxy::wait_for_requests(size_t count, milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeProxy::serve(int fd, const ProxyScript &script)
{
    std::string request;
    // A break inside the switch leaves only the switch, so this flag carries the decision to end
    // the script.
    bool closed = false;
    auto sleep_unless_stopping = [this](milliseconds time) {
        auto until = std::chrono::steady_clock::now() + time;
        // Sleeps in 10 ms slices so that a long stall does not hold up the destructor.
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(10));
    };
    for (const ProxyStep &step : script.steps()) {
        if (stopping_)
            break;
        switch (step.kind) {
        case ProxyStep::READ_REQUEST: {
            request = read_until(fd, "\r\n\r\n");
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            changed_.notify_all();
            break;
        }
        case ProxyStep::SEND:
            send_all(fd, step.bytes);
            break;
        case ProxyStep::SEND_SLOWLY:
            for (char byte : step.bytes) {
                if (stopping_ || !send_all(fd, std::string_view(&byte, 1)))
                    break;
                sleep_unless_stopping(step.delay);
            }
            break;
        case ProxyStep::STALL:
            sleep_unless_stopping(step.delay);
            break;
        case ProxyStep::CLOSE:
            // Ends only the sending side first. Closing with unread input would make TCP send a
            // reset, which can cost the client the end of the reply.
            shutdown(fd, SHUT_WR);
            wait_for_close(fd, milliseconds(5000));
            closed = true;
            break;
        case ProxyStep::RESET: {
            // A linger time of zero makes the eventual close() send a reset instead of an orderly
            // end; nothing is sent at this point.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            closed = true;
            break;
        }
        case ProxyStep::TUNNEL:
            relay(fd, request);
            closed = true;
            break;
        case ProxyStep::HOLD_OPEN:
            while (!stopping_ && stays_silent(fd, milliseconds(50)))
                ;
            break;
        }
        if (closed)
            break;
    }
}

void FakeProxy::relay(int client_fd, const std::string &request)
{
    static const std::regex target(R"(^CONNECT ([0-9.]+|localhost):([0-9]+) )");
    std::smatch m;
    // Only dotted numbers or localhost match, followed by a port and a space. Anything else,
    // including an empty request, ends the connection without a tunnel.
    if (!std::regex_search(request, m, target))
        return;
    std::string host = m[1] == "localhost" ? "127.0.0.1" : m[1].str();
    Fd remote = connect_tcp(host, std::stoi(m[2]), milliseconds(2000));
    if (!remote.valid())
        return;
    {
        std::lock_guard lock(mutex_);
        remote_fds_.push_back(remote.get());
    }
    // Each direction runs until its source ends, then passes the end on with
    // a shutdown of the sending side, so half-closed streams stay usable.
    pollfd fds[2] = {{client_fd, POLLIN, 0}, {remote.get(), POLLIN, 0}};
    int peer[2] = {remote.get(), client_fd};
    bool open[2] = {true, true};
    char buf[65536];
    while ((open[0] || open[1]) && !stopping_) {
        for (int i = 0; i < 2; ++i)
            fds[i].events = open[i] ? POLLIN : 0;
        if (poll(fds, 2, 100) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || fds[i].revents == 0)
                continue;
            // Readiness can also mean a hang-up or an error, and recv() tells which. MSG_DONTWAIT
            // keeps a false wake-up from blocking the other direction.
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0 || !send_all(peer[i], std::string_view(buf, static_cast<size_t>(n)), milliseconds(60000))) {
                open[i] = false;
                shutdown(peer[i], SHUT_WR);
                // A receive error ends both directions, while an end of stream or a failed send
                // ends just this one.
                if (n < 0)
                    open[0] = open[1] = false;
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Removed while remote is still alive; a stale number could by then belong to another
        // descriptor when the destructor shuts the list down.
        remote_fds_.erase(std::find(remote_fds_.begin(), remote_fds_.end(), remote.get()));
    }
}

}  // namespace testsupport
