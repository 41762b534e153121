// By when a wait must end: one monotonic deadline, started by its caller
// with the time it allows, and the reads and writes that end by it. Every
// wait that is bounded in time is bounded through these, so that time left
// is rounded one way everywhere: up, so that a wait never ends before its
// deadline.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

// A moment on CLOCK_MONOTONIC, which no change of the wall clock moves.
struct deadline {
    timespec at;
};

// The deadline seconds (or milliseconds) from now.
deadline deadline_in(int seconds);
deadline deadline_in_milliseconds(long milliseconds);

// Milliseconds left until the deadline, rounded up, for poll; 0 once it has
// passed. At most INT_MAX.
int milliseconds_left(deadline by);
// Time left until the deadline, rounded up to a microsecond, for select;
// zero once it has passed.
timeval time_left(deadline by);
// True once the deadline has been reached.
bool deadline_passed(deadline by);

// How much read_before waits for.
enum read_amount {
    READ_SOME,  // whatever has arrived, at least one byte
    PEEK_SOME,  // the same, left in the socket for a later read to take
    READ_ALL,   // all count bytes, continuing after short reads
};

// Reads up to count bytes from the socket fd into `into`, waiting for them
// until the deadline. Returns the number of bytes read: at least one for
// READ_SOME and PEEK_SOME, count for READ_ALL; fewer (0 for READ_SOME and
// PEEK_SOME) only when the stream ended first. Returns -1 when a read fails
// (errno as the read left it; ENOTSOCK when fd is no socket) or the deadline
// passes first (errno ETIMEDOUT). The deadline holds for all the reads
// together, so a peer that trickles its bytes holds the caller no longer
// than one that sends nothing. A count of 0 reads nothing and returns 0.
ssize_t read_before(int fd, void *into, size_t count, read_amount amount, deadline by);

// Writes all count bytes of data to the socket fd before the deadline,
// continuing after short writes. Returns count, or -1 when a write fails
// (errno as the write left it; ENOTSOCK when fd is no socket) or the
// deadline passes first (errno ETIMEDOUT); bytes before the failure may
// have been sent. The socket's own send timeout plays no part.
ssize_t write_before(int fd, const void *data, size_t count, deadline by);
