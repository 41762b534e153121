// Stream sockets played inside the fuzz target's own process.
//
// Why: with kernel sockets, two thirds of every input's time went to the
// system calls of the connection between the harness and the tool (socket,
// bind, connect and accept for each client, a send, two receives and an
// ioctl for each piece of its stream, a socket pair for each tunnel). Here
// a connected pair of stream ends is two queues of bytes in memory, and the
// tools' own routines (the accept path, the steps, the relay step, the
// CONNECT exchange) make the same calls on them as on kernel sockets:
// in_process_streams.cpp defines recv, recvfrom, read, send, sendto, write,
// close, shutdown, poll, select, accept, setsockopt, getsockopt, ioctl and
// fcntl for this program, handles them for its own descriptors, and passes
// every other descriptor on to the sanitizer's interceptor or the system.
//
// Each end is a real descriptor number, a dup of one kernel socket made
// once, so that numbers are taken lowest first and freed by close as
// before, select's sets and the descriptor checks of the accept path see
// them as usual, and fstat calls them sockets (which the leak count of
// fuzz_net.h looks for). Socket options set on an end are set on that one
// shared socket; the tools set and read back their own send timeout, which
// keeps its meaning.
//
// What the ends do, as a TCP socket on 127.0.0.1 does (tests/
// stream_model_test.cpp runs the same calls on both and compares them):
// bytes come out in the order they went in, MSG_PEEK leaves them,
// MSG_DONTWAIT and O_NONBLOCK give EAGAIN when nothing is there;
// shutdown(SHUT_WR) or close ends the peer's stream after its bytes; a
// write to an end whose peer is closed fails with EPIPE (and SIGPIPE
// without MSG_NOSIGNAL) at once, as on a socketpair, where TCP would take
// one more write first; an end closed with bytes unread, or with a linger
// time of 0, resets the connection: the peer's next read after its bytes
// fails with ECONNRESET, once. poll gives POLLOUT while a write would not
// wait (it may fail), POLLERR while a reset waits to be read, POLLHUP once
// both ways are shut or after a reset, POLLRDHUP once the peer's stream or
// the end's reading is shut.
//
// A queue has no limit unless its reader sets one (limit_receive_queue):
// then a write takes what fits, a non-blocking one gives EAGAIN when
// nothing does, and poll gives POLLOUT only while something fits (a kernel
// socket withholds it a little earlier and then still takes a few small
// writes; where a queue is full is the kernel's own, and no tool relies on
// it). A reader may keep up: the harness's ends are read in the harness's
// own time, but stand for a peer that reads while the tool waits to write,
// so that a poll for POLLOUT with a timeout, or a blocking write, finds
// room then, twice as much each time, as a TCP window opens (up to 64 KiB);
// the reader's later reads get the bytes whole and in order.
//
// A call that would block for ever (a blocking read with nothing to come,
// a blocking write to a full queue that nothing reads, an accept with no
// client, a poll without timeout on nothing ready) ends the run: the whole
// input runs in one thread, so nothing could ever come, and a kernel
// socket would have hung the target until libFuzzer's timeout. A wait that
// would end with a timeout (a poll's, a send timeout's) ends at once, as
// if the time had passed. The calls the tools do not make on these sockets
// (recvmsg, sendmsg, readv, writev, addressed sendto) end the run too, so
// that nothing passes silently to the shared kernel socket.
//
// The UDP path is played the same way: a datagram socket of this file has
// an address on 127.0.0.1, and sendto to that address queues the datagram,
// which recvfrom gives whole (or cut to the buffer, the rest lost) with its
// sender's address.
#pragma once

#include <netinet/in.h>

#include <cstddef>

namespace streams {

// A connected pair of stream ends, as socketpair(AF_UNIX, SOCK_STREAM)
// makes.
void make_pair(int ends[2]);

// A listening end: accept takes from it the clients connect_to queues.
int make_listener();

// A client of listener: returns the client's end; the other waits in the
// listener's queue until accept takes it.
int connect_to(int listener);

// A datagram socket at 127.0.0.1 and a port of its own, which *address
// gets: sendto delivers a datagram to the socket at its address, and
// recvfrom takes them, with their senders, in order.
int make_datagram_socket(sockaddr_in *address);

// True when fd is a stream end, a listener or a datagram socket of this
// file.
bool is_stream(int fd);

// True when the peer of the stream end fd is still open.
bool peer_open(int fd);

// A queue without a limit, as every queue starts.
inline constexpr size_t NO_LIMIT = static_cast<size_t>(-1);

// How the reader of a limited queue reads.
enum reader {
    READS_WHEN_CALLED,       // only by its own calls: a writer's wait for room times out
    READS_WHILE_PEER_WAITS,  // also while its peer waits for room (see above)
};

// Lets the stream end fd hold at most capacity bytes that its peer has
// written and fd has not read (NO_LIMIT: any number), read as keeping says.
// The queue keeps this until both ends are closed.
void limit_receive_queue(int fd, size_t capacity, reader keeping);

// The bytes written on fd that its peer has not read yet.
size_t unread_by_peer(int fd);

}  // namespace streams
