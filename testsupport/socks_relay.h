// A SOCKS 5 relay with no limit on its clients: a thread per connection,
// each making its tunnel with CONNECT through an HTTP proxy and then copying
// bytes both ways. It is the least a path of SOCKS over CONNECT can cost a
// browser, whatever the SOCKS server, and the benchmark holds the pool to it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace testsupport {

class SocksRelay {
public:
    SocksRelay() = default;
    ~SocksRelay();
    SocksRelay(const SocksRelay &) = delete;
    SocksRelay &operator=(const SocksRelay &) = delete;

    // Listens on 127.0.0.1 at a port of its own; its tunnels go through the
    // proxy at 127.0.0.1:proxy_port. False, with *error set, when it cannot
    // listen.
    bool start(int proxy_port, std::string *error);
    // Closes the listener and every connection, and waits for their threads.
    void stop();
    int port() const { return port_; }

private:
    void accept_loop();
    void serve(int client);
    void track(int fd, bool open);

    int port_ = 0;
    int proxy_port_ = 0;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int> open_;
    int serving_ = 0;
    bool stopping_ = false;
};

}  // namespace testsupport
