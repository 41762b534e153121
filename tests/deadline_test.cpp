// The deadline type and the reads and writes that end by it: time left is
// rounded so that no wait ends early, and each read amount takes what it
// promises and nothing more.
#include "deadline.h"
#include "net.h"
#include "tunnel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct SocketPair {
    Fd mine, peer;
    SocketPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            mine.reset(fds[0]);
            peer.reset(fds[1]);
        }
    }
};

// A deadline microseconds from now.
deadline soon(long microseconds)
{
    deadline by = deadline_in_milliseconds(0);
    by.at.tv_nsec += microseconds * 1000;
    if (by.at.tv_nsec >= 1000000000L) {
        by.at.tv_nsec -= 1000000000L;
        ++by.at.tv_sec;
    }
    return by;
}

// Deadlines shorter than a millisecond, and ones just past a whole
// millisecond, are where rounding down would end a wait early.
TEST(Deadline, AWaitForTheTimeLeftNeverEndsBeforeIt)
{
    for (long microseconds : {1L, 300L, 999L, 1001L, 1500L, 20000L}) {
        SCOPED_TRACE(microseconds);
        deadline by = soon(microseconds);
        ASSERT_EQ(poll(nullptr, 0, milliseconds_left(by)), 0);
        EXPECT_TRUE(deadline_passed(by)) << "poll";

        by = soon(microseconds);
        timeval left = time_left(by);
        ASSERT_EQ(select(0, nullptr, nullptr, nullptr, &left), 0);
        EXPECT_TRUE(deadline_passed(by)) << "select";
    }
}

TEST(Deadline, TimeLeftIsBoundedByTheLengthAndZeroOncePassed)
{
    struct Case {
        deadline by;
        long long length_milliseconds;
        bool passed;
    } cases[] = {
        {deadline_in(0), 0, true},
        {deadline_in_milliseconds(-1500), -1500, true},
        {deadline_in(-3), -3000, true},
        {deadline_in_milliseconds(25500), 25500, false},
        {deadline_in(30), 30000, false},
        {deadline_in(INT_MAX), INT_MAX * 1000LL, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length_milliseconds);
        EXPECT_EQ(deadline_passed(c.by), c.passed);
        // poll takes an int: a longer time left is cut to the longest it takes.
        long long poll_length = std::min(c.length_milliseconds, static_cast<long long>(INT_MAX));
        int left = milliseconds_left(c.by);
        timeval select_left = time_left(c.by);
        long long select_microseconds = select_left.tv_sec * 1000000LL + select_left.tv_usec;
        EXPECT_LT(select_left.tv_usec, 1000000);
        if (c.passed) {
            EXPECT_EQ(left, 0);
            EXPECT_EQ(select_microseconds, 0);
            continue;
        }
        EXPECT_LE(left, poll_length);
        EXPECT_LE(select_microseconds, c.length_milliseconds * 1000);
        // However loaded the machine, less than ten seconds have gone by.
        EXPECT_GT(left, poll_length - 10000);
        EXPECT_GT(select_microseconds, (c.length_milliseconds - 10000) * 1000);
    }
}

// What each read amount takes, from bytes that are already there or that
// come one at a time, and what it leaves in the socket.
TEST(ReadBefore, TakesWhatItsAmountPromisesAndLeavesTheRest)
{
    struct Case {
        const char *label;
        std::string sent;   // by the peer, one byte at a time when trickled
        bool trickled;
        bool ends;          // the peer ends its stream after sending
        read_amount amount;
        size_t count;
        ssize_t result;
        std::string read;   // what the call read
        std::string left;   // what a later read finds
    } cases[] = {
        {"some, of what is there", "abcdef", false, true, READ_SOME, 4, 4, "abcd", "ef"},
        {"some, of less than asked", "ab", false, true, READ_SOME, 4, 2, "ab", ""},
        {"peek leaves it", "abcdef", false, true, PEEK_SOME, 4, 4, "abcd", "abcdef"},
        {"all, trickled", "abcdef", true, true, READ_ALL, 4, 4, "abcd", "ef"},
        {"all, stream ends first", "ab", true, true, READ_ALL, 4, 2, "ab", ""},
        {"some, at end of stream", "", false, true, READ_SOME, 4, 0, "", ""},
        {"peek, at end of stream", "", false, true, PEEK_SOME, 4, 0, "", ""},
        {"all of nothing", "ab", false, false, READ_ALL, 0, 0, "", "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SocketPair pair;
        int peer = pair.peer.get();
        std::thread feeder([&] {
            for (size_t at = 0; at < c.sent.size();) {
                size_t piece = c.trickled ? 1 : c.sent.size();
                send_all(peer, std::string_view(c.sent).substr(at, piece));
                at += piece;
                if (c.trickled)
                    std::this_thread::sleep_for(1ms);
            }
            if (c.ends)
                shutdown(peer, SHUT_WR);
        });
        std::string into(c.count, '\0');
        ssize_t result = read_before(pair.mine.get(), into.data(), c.count, c.amount, deadline_in(10));
        feeder.join();
        ASSERT_EQ(result, c.result);
        EXPECT_EQ(into.substr(0, static_cast<size_t>(result)), c.read);
        shutdown(peer, SHUT_WR);
        EXPECT_EQ(read_until_eof(pair.mine.get(), 5s), c.left);
    }
}

TEST(ReadBefore, FailsAtTheDeadlineOrOnADescriptorThatIsNoSocket)
{
    SocketPair pair;
    char byte;
    for (read_amount amount : {READ_SOME, PEEK_SOME, READ_ALL}) {
        SCOPED_TRACE(amount);
        deadline by = deadline_in_milliseconds(50);
        errno = 0;
        EXPECT_EQ(read_before(pair.mine.get(), &byte, 1, amount, by), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_TRUE(deadline_passed(by));
    }
    // A deadline that has passed still takes what is there.
    ASSERT_TRUE(send_all(pair.peer.get(), "x"));
    EXPECT_EQ(read_before(pair.mine.get(), &byte, 1, READ_ALL, deadline_in(-1)), 1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Fd read_end(fds[0]), write_end(fds[1]);
    ASSERT_EQ(write(write_end.get(), "x", 1), 1);
    errno = 0;
    EXPECT_EQ(read_before(read_end.get(), &byte, 1, READ_SOME, deadline_in(1)), -1);
    EXPECT_EQ(errno, ENOTSOCK);
}

TEST(WriteBefore, WritesAllOrFailsAtTheDeadline)
{
    SocketPair pair;
    int small = 4096;
    setsockopt(pair.mine.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string payload = random_bytes(1 << 20, 3);

    // A peer that reads it all, in whatever pieces its buffer allows.
    std::string received;
    std::thread drain([&] { received = read_exactly(pair.peer.get(), payload.size(), 20s); });
    EXPECT_EQ(write_before(pair.mine.get(), payload.data(), payload.size(), deadline_in(20)),
              static_cast<ssize_t>(payload.size()));
    drain.join();
    EXPECT_EQ(checksum(received), checksum(payload));

    // A peer that reads nothing.
    deadline by = deadline_in_milliseconds(100);
    errno = 0;
    EXPECT_EQ(write_before(pair.mine.get(), payload.data(), payload.size(), by), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(deadline_passed(by));

    // A peer that is gone.
    install_sigpipe_handler();
    pair.peer.reset();
    errno = 0;
    EXPECT_EQ(write_before(pair.mine.get(), "x", 1, deadline_in(1)), -1);
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
