// Faults the library must ride out whatever tool it is in: a signal that
// interrupts the blocking connect to the proxy.
#include "net.h"
#include "tunnel.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::atomic<int> signals_taken{0};
void count_signal(int) { ++signals_taken; }

// True once the thread tid of this process is blocked in the system call
// number (its /proc/self/task/TID/syscall begins with the number), false
// after the timeout.
bool wait_in_system_call(pid_t tid, long number, milliseconds timeout)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const std::string wanted = std::to_string(number);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(path);
        std::string first;
        if (file >> first && first == wanted)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A signal in the middle of the blocking connect to the proxy must not fail
// the tunnel: the connect is made again and waits for the same attempt.
TEST(LibraryFaults, ConnectWithinInterruptedBySignalStillConnects)
{
    // A listener whose queue is full: the next connect waits for room. It
    // does not block, so that taking a client that has gone waits for nothing.
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
    std::vector<Fd> queued;
    for (int i = 0; i < 2; ++i) {
        queued.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(queued.back().get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    // The queue is full once the first of them is connected.
    pollfd first{queued.front().get(), POLLOUT, 0};
    ASSERT_EQ(poll(&first, 1, 10000), 1);

    struct sigaction action {};
    action.sa_handler = count_signal;  // no SA_RESTART: the connect returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    signals_taken = 0;
    pthread_t connecting = pthread_self();
    const pid_t connecting_tid = gettid();
    std::atomic<bool> connected{false};
    std::atomic<bool> blocked_before{false}, blocked_again{false};
    std::thread interrupter([&] {
        // The signal comes while the connect waits, and the room only once
        // the connect, taken up again after the signal, waits once more.
        blocked_before = wait_in_system_call(connecting_tid, SYS_connect, 10s);
        pthread_kill(connecting, SIGUSR1);
        for (int waited = 0; signals_taken.load() == 0 && waited < 10000; ++waited)
            std::this_thread::sleep_for(1ms);
        blocked_again = wait_in_system_call(connecting_tid, SYS_connect, 10s);
        // Room in the queue until the connect is through. The queued clients
        // and the tested one complete in whatever order their retries reach
        // the listener, so each is taken as it comes; the connect gives up
        // by its own deadline, which bounds this loop.
        while (!connected.load()) {
            pollfd ready{listener.get(), POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            int accepted = accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK);
            if (accepted >= 0)
                close(accepted);
        }
    });
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    int result = connect_within(fd.get(), &address, PROXY_EXCHANGE_TIMEOUT_SECONDS);
    int error = errno;
    connected = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(blocked_before) << "the connect never waited";
    EXPECT_EQ(signals_taken.load(), 1);
    EXPECT_TRUE(blocked_again) << "the connect was not taken up again after the signal";
    EXPECT_EQ(result, 0) << strerror(error);
}

}  // namespace
