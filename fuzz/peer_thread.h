// The peer that stands on the far side of a fuzz target's tunnels.
#pragma once

#include "fuzz_net.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace fuzznet {

// A peer of the target on 127.0.0.1 (the proxy, and what stands behind it),
// served by a thread of its own one connection at a time: handle gets each
// accepted connection, which is closed with a reset once it returns. Lives as
// long as the fuzz run; declare it after what handle uses.
class PeerThread {
public:
    explicit PeerThread(std::function<void(int fd)> handle) : handle_(std::move(handle))
    {
        listener_ = listen_loopback(&address_);
        port_text_ = std::to_string(ntohs(address_.sin_port));
        std::thread([this] { serve(); }).detach();
    }
    const char *port_text() const { return port_text_.c_str(); }
    // Waits until every connection accepted so far is finished; fails the run
    // with what when one is not within 10 s.
    void wait_idle(const char *what)
    {
        std::unique_lock lock(mutex_);
        if (!idle_.wait_for(lock, std::chrono::seconds(10), [&] { return accepted_ == finished_; }))
            fail(what);
    }

private:
    void serve()
    {
        for (;;) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            {
                std::lock_guard lock(mutex_);
                ++accepted_;
            }
            handle_(fd);
            close_with_reset(fd);
            std::lock_guard lock(mutex_);
            ++finished_;
            idle_.notify_all();
        }
    }

    std::function<void(int fd)> handle_;
    int listener_ = -1;
    sockaddr_in address_{};
    std::string port_text_;
    std::mutex mutex_;
    std::condition_variable idle_;
    long accepted_ = 0;
    long finished_ = 0;
};

}  // namespace fuzznet
