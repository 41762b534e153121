// Checks that the relaying tools share: an echo through a connection, and
// the slot rules of the tools that serve ten clients at once.
#pragma once

#include "net.h"
#include "process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Sends a text and expects it back.
inline void expect_echo(int fd, const std::string &text, milliseconds timeout = std::chrono::seconds(5))
{
    ASSERT_TRUE(send_all(fd, text));
    EXPECT_EQ(read_exactly(fd, text.size(), timeout), text);
}

// The lines a relaying tool prints for a slot: a chunk of count bytes from
// the far side reaching the client, and the client's end of connection.
struct SlotLines {
    std::function<std::string(int slot, int count)> far_chunk;
    std::function<std::string(int slot)> client_end;
};

// Against a tool in front of an echo server: ten clients take slots 0 to 9;
// an eleventh waits in the listen queue while the ten go on, the no-slot
// message printed once for it rather than on every pass; it takes the first
// slot freed, and later clients take the lowest free slots first.
inline void expect_slot_rules(ChildProcess &p, const std::function<Fd()> &connect, const SlotLines &lines)
{
    using namespace std::chrono_literals;
    std::vector<Fd> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(connect());
        expect_echo(clients.back().get(), "slot " + std::to_string(i));
        ASSERT_TRUE(p.wait_for_out(lines.far_chunk(i, 6)));
    }
    Fd eleventh = connect();
    ASSERT_TRUE(send_all(eleventh.get(), "waiting"));
    const std::string none = "There are no connections available at this time\n";
    ASSERT_TRUE(p.wait_for_out(none));
    EXPECT_TRUE(stays_silent(eleventh.get(), 200ms));
    expect_echo(clients[4].get(), "the ten go on relaying");
    ASSERT_TRUE(p.wait_for_out(lines.far_chunk(4, 22)));

    clients[5].reset();
    EXPECT_EQ(read_exactly(eleventh.get(), 7, 5s), "waiting");
    EXPECT_TRUE(p.wait_for_out(lines.far_chunk(5, 7)));
    EXPECT_EQ(p.count_out(none), 1u) << "the waiting client's message is printed once, not every pass";

    // With slots 3 and 7 freed, new clients get 3 first, then 7.
    clients[7].reset();
    ASSERT_TRUE(p.wait_for_out(lines.client_end(7)));
    clients[3].reset();
    ASSERT_TRUE(p.wait_for_out(lines.client_end(3)));
    for (int slot : {3, 7}) {
        Fd next = connect();
        expect_echo(next.get(), "slot" + std::to_string(slot));
        EXPECT_TRUE(p.wait_for_out(lines.far_chunk(slot, 5)));
        clients[static_cast<size_t>(slot)] = std::move(next);
    }
}

}  // namespace testsupport
