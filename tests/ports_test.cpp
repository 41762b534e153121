// The ports the tests hand to the tools they start: ctest runs test processes
// side by side, and no two of them may be handed the same port while both
// still have to bind it.
#include "local_ports.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

namespace {

constexpr int CHILDREN = 4;
constexpr int PORTS_EACH = 24;

// Reserves PORTS_EACH ports, writes them to report, and holds them until
// release is closed, as a test holds its ports until its tools have bound.
[[noreturn]] void reserve_and_hold(int report, int release)
{
    for (int i = 0; i < PORTS_EACH; ++i) {
        int port = reserve_local_port();
        if (write(report, &port, sizeof port) != sizeof port)
            _exit(1);
    }
    char byte;
    while (read(release, &byte, 1) > 0) {
    }
    _exit(0);
}

TEST(LocalPorts, ProcessesSideBySideAreNeverHandedTheSamePort)
{
    // Reserving first in this process gives every child the same random
    // sequence of candidates: the worst case for the reservations to hold.
    std::vector<int> ports{reserve_local_port()};
    int report[2], release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < CHILDREN; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(report[0]);
            close(release[1]);
            reserve_and_hold(report[1], release[0]);
        }
        children.push_back(pid);
    }
    close(report[1]);
    close(release[0]);
    for (int got = 0; got < CHILDREN * PORTS_EACH; ++got) {
        pollfd p{report[0], POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            break;
        int port = 0;
        if (read(report[0], &port, sizeof port) != sizeof port)
            break;
        ports.push_back(port);
    }
    close(release[1]);
    close(report[0]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    ASSERT_EQ(ports.size(), static_cast<size_t>(1 + CHILDREN * PORTS_EACH));
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), ports.size()) << "a port was handed out twice";
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    for (int port : ports)
        EXPECT_TRUE(port < low || port > high) << port << " is in the range of source ports";
}

}  // namespace
