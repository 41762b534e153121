// A scriptable HTTP CONNECT proxy for the cases no real proxy produces:
// exact reply bytes, byte-by-byte delivery, stalls, refusals, closing in the
// middle of a line, resets, and a tunnel that passes a half-close on.
#pragma once

#include "net.h"
#include "servers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What the proxy does with one connection, step by step.
struct ProxyStep {
    enum Kind {
        READ_REQUEST,   // read up to and including the empty line; recorded
        SEND,           // send bytes at once
        SEND_SLOWLY,    // send bytes one at a time, delay between them
        STALL,          // do nothing for delay
        CLOSE,          // orderly close
        RESET,          // close with a reset
        TUNNEL,         // connect to the requested 127.0.0.1 host:port and relay
                        // both ways, passing each side's end of stream on
        HOLD_OPEN,      // keep the connection open until the proxy stops
    };
    Kind kind;
    std::string bytes;
    milliseconds delay{0};
};

class ProxyScript {
public:
    ProxyScript &read_request() { return add({ProxyStep::READ_REQUEST, "", {}}); }
    ProxyScript &send(std::string bytes) { return add({ProxyStep::SEND, std::move(bytes), {}}); }
    ProxyScript &send_slowly(std::string bytes, milliseconds gap)
    {
        return add({ProxyStep::SEND_SLOWLY, std::move(bytes), gap});
    }
    ProxyScript &stall(milliseconds time) { return add({ProxyStep::STALL, "", time}); }
    ProxyScript &close() { return add({ProxyStep::CLOSE, "", {}}); }
    ProxyScript &reset() { return add({ProxyStep::RESET, "", {}}); }
    ProxyScript &tunnel() { return add({ProxyStep::TUNNEL, "", {}}); }
    ProxyScript &hold_open() { return add({ProxyStep::HOLD_OPEN, "", {}}); }
    const std::vector<ProxyStep> &steps() const { return steps_; }

    // A well-behaved proxy: 200 with a header line, then the tunnel.
    static ProxyScript accept();
    // A refusal with the status code, a header, the empty line, body, close.
    static ProxyScript refuse(const std::string &code, const std::string &body = "refused\n");
    // Reads the request, sends exactly these reply bytes, closes.
    static ProxyScript reply_then_close(std::string bytes);
    // Reads the request and resets the connection.
    static ProxyScript reset_after_request();

private:
    ProxyScript &add(ProxyStep step)
    {
        steps_.push_back(std::move(step));
        return *this;
    }
    std::vector<ProxyStep> steps_;
};

// The exact request the tools send for a destination "HOST:PORT": the
// request line, its Host line and the empty line.
inline std::string connect_request_for(const std::string &destination)
{
    return "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination + "\r\n\r\n";
}

// The longest reply line the tools take, its CR LF included.
inline constexpr size_t LONGEST_REPLY_LINE = 1500;
// A reply line of exactly length bytes, CR LF included, that begins with
// start; filler bytes make up the rest.
inline std::string reply_line_of_length(const std::string &start, size_t length)
{
    return start + std::string(length - start.size() - 2, 'x') + "\r\n";
}

class FakeProxy {
public:
    // Connections take the scripts in order; the last one repeats.
    explicit FakeProxy(std::vector<ProxyScript> scripts = {ProxyScript::accept()});
    ~FakeProxy();
    FakeProxy(const FakeProxy &) = delete;
    FakeProxy &operator=(const FakeProxy &) = delete;

    int port() const { return server_.port(); }
    std::string port_text() const { return std::to_string(port()); }
    // The requests read so far, in arrival order, as received.
    std::vector<std::string> requests() const;
    size_t connections() const { return server_.connections(); }
    bool wait_for_connections(size_t count, milliseconds timeout = milliseconds(10000))
    {
        return server_.wait_for_connections(count, timeout);
    }
    bool wait_for_requests(size_t count, milliseconds timeout = milliseconds(10000));

private:
    void serve(int fd, const ProxyScript &script);
    void relay(int client_fd, const std::string &request);

    std::vector<ProxyScript> scripts_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> next_script_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    // Remote ends of tunnels, shut down when the proxy stops.
    std::vector<int> remote_fds_;
    // Last, so that the handlers start once everything else exists.
    TcpServer server_;
};

}  // namespace testsupport
