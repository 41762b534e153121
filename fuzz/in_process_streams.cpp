// The in-process stream ends and datagram sockets of in_process_streams.h,
// and this program's definitions of the calls the tools make on sockets.
// The sanitizer's own definitions of these calls are weak, so these are the
// ones linked; for a descriptor that is none of this file's each passes the
// call on to the sanitizer's interceptor (which checks the buffers and
// calls the system) or, for a call the sanitizer does not intercept, to the
// system. For this file's descriptors the bytes are copied with memcpy
// here, which the sanitizer instruments, so a buffer the caller passes is
// checked as the interceptor would have checked it.
#include "in_process_streams.h"

#include "fuzz_net.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// The sanitizer's interceptors, where the build has them (weak: a build
// without sanitizers has none, and the calls go to the C library).
extern "C" {
ssize_t __interceptor_recv(int, void *, size_t, int) __attribute__((weak));
ssize_t __interceptor_recvfrom(int, void *, size_t, int, sockaddr *, socklen_t *) __attribute__((weak));
ssize_t __interceptor_recvmsg(int, msghdr *, int) __attribute__((weak));
ssize_t __interceptor_read(int, void *, size_t) __attribute__((weak));
ssize_t __interceptor_readv(int, const iovec *, int) __attribute__((weak));
ssize_t __interceptor_send(int, const void *, size_t, int) __attribute__((weak));
ssize_t __interceptor_sendto(int, const void *, size_t, int, const sockaddr *, socklen_t) __attribute__((weak));
ssize_t __interceptor_sendmsg(int, const msghdr *, int) __attribute__((weak));
ssize_t __interceptor_write(int, const void *, size_t) __attribute__((weak));
ssize_t __interceptor_writev(int, const iovec *, int) __attribute__((weak));
int __interceptor_poll(pollfd *, nfds_t, int) __attribute__((weak));
int __interceptor_accept(int, sockaddr *, socklen_t *) __attribute__((weak));
int __interceptor_accept4(int, sockaddr *, socklen_t *, int) __attribute__((weak));
int __interceptor_ioctl(int, unsigned long, ...) __attribute__((weak));
int __interceptor_getsockopt(int, int, int, void *, socklen_t *) __attribute__((weak));
}

namespace {
// The definition of the call named that this file's stands in front of:
// the sanitizer's interceptor, or else the C library's.
template <typename Call>
Call passed_on(Call interceptor, const char *name)
{
    if (interceptor != nullptr)
        return interceptor;
    Call next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
    if (next == nullptr)
        fuzznet::fail(name);
    return next;
}
}  // namespace

// PASS_ON(call) is the definition of call that this file's passes a
// descriptor on to when it is none of the streams, looked up once.
#define PASS_ON(call)                                                                          \
    ([] {                                                                                      \
        static const auto next = passed_on(__interceptor_##call, #call);                       \
        return next;                                                                           \
    }())

namespace streams {
namespace {

// The most a limited queue's room grows to while its reader keeps up.
constexpr size_t GROWN_CAPACITY = 65536;

// The bytes going one way between two ends.
struct Queue {
    std::string bytes;
    size_t at = 0;        // bytes before it have been read
    bool ended = false;   // the writer shut its side or closed
    int error = 0;        // what the next read reports once bytes run out
    bool reset = false;   // the writer reset the connection
    size_t capacity = NO_LIMIT;    // the most bytes the queue holds
    bool reader_keeps_up = false;  // the reader takes what a waiting writer sent
    // Of the unread bytes, those a reader that keeps up has taken already:
    // they no longer count against the capacity, and its reads still see
    // them, first.
    size_t taken = 0;
    size_t unread() const { return bytes.size() - at; }
    size_t held() const { return unread() - taken; }
    size_t room() const { return capacity > held() ? capacity - held() : 0; }
    // A reader that keeps up takes everything while its writer waits, and
    // the room it leaves doubles (up to GROWN_CAPACITY), as a TCP window
    // opens to a reader that keeps up: a long write is cut short a few
    // times, at the small limit first, rather than once for every few
    // bytes.
    bool make_room_for_waiting_writer()
    {
        if (!reader_keeps_up || room() > 0)
            return false;
        taken = unread();
        if (capacity < GROWN_CAPACITY)
            capacity = std::min(capacity * 2, GROWN_CAPACITY);
        return true;
    }
    void clear()
    {
        bytes.clear();
        at = 0;
        ended = false;
        error = 0;
        reset = false;
        capacity = NO_LIMIT;
        reader_keeps_up = false;
        taken = 0;
    }
};

struct Pair {
    Queue queues[2];  // queues[i] is read by end i
    bool closed[2] = {false, false};
};

struct End {
    Pair *pair = nullptr;
    int side = 0;
    bool nonblocking = false;
    bool write_shut = false;
    bool read_shut = false;
    // The options the tools set and read back; the others are the shared
    // socket's.
    timeval send_timeout{};
    linger lingering{};
    Queue &in() const { return pair->queues[side]; }
    Queue &out() const { return pair->queues[1 - side]; }
    bool peer_closed() const { return pair->closed[1 - side]; }
};

struct Listener {
    std::deque<End> waiting;  // connected ends not yet accepted
    bool nonblocking = false;
};

// A datagram socket on 127.0.0.1, and the datagrams sent to it.
struct Datagram {
    sockaddr_in address{};
    struct Message {
        std::string bytes;
        sockaddr_in from{};
    };
    std::deque<Message> queue;
    bool nonblocking = false;
};

// What each descriptor number is, when it is one of this file's.
enum Kind : unsigned char { NONE, END, LISTENER, DATAGRAM };
struct Entry {
    Kind kind = NONE;
    End end;
    Listener *listener = nullptr;
    Datagram *datagram = nullptr;
};

// Never destroyed: descriptors stay open until the process ends, and the
// leak check at exit must still reach what they hold.
std::vector<Entry> &table()
{
    static std::vector<Entry> *entries = new std::vector<Entry>;
    return *entries;
}

Entry *entry_of(int fd)
{
    std::vector<Entry> &entries = table();
    if (fd < 0 || static_cast<size_t>(fd) >= entries.size() || entries[static_cast<size_t>(fd)].kind == NONE)
        return nullptr;
    return &entries[static_cast<size_t>(fd)];
}

End *end_of(int fd)
{
    Entry *entry = entry_of(fd);
    return entry != nullptr && entry->kind == END ? &entry->end : nullptr;
}

Datagram *datagram_of(int fd)
{
    Entry *entry = entry_of(fd);
    return entry != nullptr && entry->kind == DATAGRAM ? entry->datagram : nullptr;
}

// The kernel socket every number of this file is a copy of.
int shared_socket()
{
    static int fd = [] {
        int ends[2];
        if (syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, ends) < 0)
            fuzznet::fail("the socket the stream ends share");
        return ends[0];  // its peer stays open, unread, for ever
    }();
    return fd;
}

// A new descriptor number, the lowest free one, as socket or accept take.
Entry &new_entry(Kind kind)
{
    int fd = dup(shared_socket());
    if (fd < 0)
        fuzznet::fail("a descriptor for a stream end");
    std::vector<Entry> &entries = table();
    if (static_cast<size_t>(fd) >= entries.size())
        entries.resize(static_cast<size_t>(fd) + 1);
    Entry &entry = entries[static_cast<size_t>(fd)];
    entry = Entry{};
    entry.kind = kind;
    return entry;
}

int number_of(const Entry &entry)
{
    return static_cast<int>(&entry - table().data());
}

// Pairs whose ends are both closed, kept with their queues' buffers for the
// next pair: an input opens a few, and each would otherwise cost the
// sanitizer's allocator a few allocations.
std::vector<Pair *> &spare_pairs()
{
    static std::vector<Pair *> *spare = new std::vector<Pair *>;
    return *spare;
}

Pair *new_pair()
{
    std::vector<Pair *> &spare = spare_pairs();
    if (spare.empty())
        return new Pair;
    Pair *pair = spare.back();
    spare.pop_back();
    return pair;
}

void release_pair(Pair *pair)
{
    for (Queue &queue : pair->queues)
        queue.clear();
    pair->closed[0] = pair->closed[1] = false;
    spare_pairs().push_back(pair);
}

// Ends one side of a pair, as closing its socket does.
void close_end(const End &end)
{
    Pair *pair = end.pair;
    pair->closed[end.side] = true;
    Queue &to_peer = pair->queues[1 - end.side];
    to_peer.ended = true;
    // Bytes left unread, or a linger time of 0, reset the connection.
    bool abortive = end.lingering.l_onoff != 0 && end.lingering.l_linger == 0;
    if ((end.in().held() > 0 || abortive) && !pair->closed[1 - end.side]) {
        to_peer.error = ECONNRESET;
        to_peer.reset = true;
    }
    end.in().bytes.clear();
    end.in().at = 0;
    end.in().taken = 0;
    if (pair->closed[1 - end.side])
        release_pair(pair);
}

bool readable(const End &end)
{
    const Queue &in = end.in();
    return in.unread() > 0 || in.ended || in.error != 0 || end.read_shut;
}

[[noreturn]] void would_wait_for_ever(const char *what)
{
    errno = 0;
    fuzznet::fail(what);
}

ssize_t read_end(End &end, void *into, size_t count, int flags)
{
    Queue &in = end.in();
    if (in.unread() == 0) {
        if (in.error != 0) {
            errno = in.error;
            in.error = 0;
            return -1;
        }
        if (in.ended || end.read_shut)
            return 0;
        if (end.nonblocking || (flags & MSG_DONTWAIT) != 0) {
            errno = EAGAIN;
            return -1;
        }
        would_wait_for_ever("a blocking read on an in-process stream with nothing to come");
    }
    size_t n = std::min(count, in.unread());
    memcpy(into, in.bytes.data() + in.at, n);
    if ((flags & MSG_PEEK) == 0) {
        in.at += n;
        in.taken -= std::min(in.taken, n);
        if (in.at == in.bytes.size()) {
            in.bytes.clear();
            in.at = 0;
        }
    }
    return static_cast<ssize_t>(n);
}

ssize_t write_end(End &end, const void *data, size_t count, int flags)
{
    if (end.write_shut || end.peer_closed()) {
        if ((flags & MSG_NOSIGNAL) == 0)
            raise(SIGPIPE);
        errno = EPIPE;
        return -1;
    }
    Queue &out = end.out();
    size_t n = std::min(count, out.room());
    if (n < count && !end.nonblocking && (flags & MSG_DONTWAIT) == 0) {
        // A blocking write waits for room: a reader that keeps up makes it
        // as the bytes go, so that all of them go; otherwise the wait ends
        // only with the send timeout, which takes no time here.
        if (out.reader_keeps_up)
            n = count;
        else if (end.send_timeout.tv_sec == 0 && end.send_timeout.tv_usec == 0)
            would_wait_for_ever("a blocking write on a full in-process stream that nothing reads");
    }
    if (n == 0 && count > 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t before = out.bytes.size();
    out.bytes.resize(before + n);
    memcpy(out.bytes.data() + before, data, n);
    if (out.held() > out.capacity)
        out.taken = out.unread() - out.capacity;
    return static_cast<ssize_t>(n);
}

// The datagram socket at address, or null when there is none.
Datagram *datagram_at(const sockaddr *address, socklen_t length)
{
    if (address == nullptr || length < sizeof(sockaddr_in) || address->sa_family != AF_INET)
        return nullptr;
    sockaddr_in to;
    memcpy(&to, address, sizeof to);
    for (const Entry &entry : table())
        if (entry.kind == DATAGRAM && entry.datagram->address.sin_port == to.sin_port &&
            entry.datagram->address.sin_addr.s_addr == to.sin_addr.s_addr)
            return entry.datagram;
    return nullptr;
}

// Takes the next datagram, cut to count bytes (the rest of it is lost, as
// from a UDP socket), its sender in *from when asked for.
ssize_t read_datagram(Datagram &socket, void *into, size_t count, int flags, sockaddr *from, socklen_t *length)
{
    if (socket.queue.empty()) {
        if (socket.nonblocking || (flags & MSG_DONTWAIT) != 0) {
            errno = EAGAIN;
            return -1;
        }
        would_wait_for_ever("a blocking read on an in-process datagram socket with nothing to come");
    }
    const Datagram::Message &next = socket.queue.front();
    size_t n = std::min(count, next.bytes.size());
    memcpy(into, next.bytes.data(), n);
    if (from != nullptr && length != nullptr) {
        memcpy(from, &next.from, std::min(static_cast<size_t>(*length), sizeof next.from));
        *length = sizeof next.from;
    }
    if ((flags & MSG_PEEK) == 0)
        socket.queue.pop_front();
    return static_cast<ssize_t>(n);
}

// Sends one datagram to the socket at address; one sent where no socket
// is, is lost, as over loopback UDP.
ssize_t write_datagram(const Datagram &socket, const void *data, size_t count, const sockaddr *to, socklen_t length)
{
    if (to == nullptr) {
        errno = EDESTADDRREQ;
        return -1;
    }
    if (Datagram *receiver = datagram_at(to, length)) {
        Datagram::Message message{std::string(static_cast<const char *>(data), count), socket.address};
        receiver->queue.push_back(std::move(message));
    }
    return static_cast<ssize_t>(count);
}

[[noreturn]] void unsupported(const char *call)
{
    fprintf(stderr, "%s on an in-process stream\n", call);
    errno = 0;
    fuzznet::fail("a call the in-process streams do not play");
}

// The poll events of one of this file's descriptors.
short events_of(const Entry &entry, short wanted)
{
    int ready = 0;
    if (entry.kind == LISTENER) {
        if (!entry.listener->waiting.empty())
            ready |= POLLIN;
    } else if (entry.kind == DATAGRAM) {
        ready |= POLLOUT | (entry.datagram->queue.empty() ? 0 : POLLIN);
    } else {
        // As a TCP socket: POLLOUT tells that a write would not wait (it
        // may fail), POLLHUP that both ways are shut or the connection was
        // reset, POLLERR that an error waits to be read.
        const End &end = entry.end;
        const Queue &in = end.in();
        if (readable(end))
            ready |= POLLIN;
        if (in.ended || end.read_shut)
            ready |= POLLRDHUP;
        if (end.out().room() > 0)
            ready |= POLLOUT;
        if (in.ended && (end.write_shut || in.reset))
            ready |= POLLHUP;
        if (in.error != 0)
            ready |= POLLERR;
    }
    return static_cast<short>(ready & (wanted | POLLHUP | POLLERR));
}

// Makes room, where its reader keeps up, in the queue of each end that
// watched waits on for POLLOUT. True when it made any.
bool make_room_for_waiting_writers(const pollfd *watched, nfds_t count)
{
    bool made = false;
    for (nfds_t i = 0; i < count; ++i)
        if (End *end = (watched[i].events & POLLOUT) != 0 ? end_of(watched[i].fd) : nullptr)
            if (!end->write_shut && !end->peer_closed())
                made = end->out().make_room_for_waiting_writer() || made;
    return made;
}

}  // namespace

void make_pair(int ends[2])
{
    Pair *pair = new_pair();
    for (int side = 0; side < 2; ++side) {
        Entry &entry = new_entry(END);
        entry.end.pair = pair;
        entry.end.side = side;
        ends[side] = number_of(entry);
    }
}

int make_listener()
{
    Entry &entry = new_entry(LISTENER);
    entry.listener = new Listener;
    return number_of(entry);
}

int connect_to(int listener)
{
    Entry *entry = entry_of(listener);
    if (entry == nullptr || entry->kind != LISTENER)
        fuzznet::fail("connect to what is no in-process listener");
    Pair *pair = new_pair();
    Entry &client = new_entry(END);
    client.end.pair = pair;
    client.end.side = 0;
    End waiting;
    waiting.pair = pair;
    waiting.side = 1;
    // new_entry may have moved the table.
    entry_of(listener)->listener->waiting.push_back(waiting);
    return number_of(client);
}

int make_datagram_socket(sockaddr_in *address)
{
    static uint16_t next_port = 50000;
    Entry &entry = new_entry(DATAGRAM);
    entry.datagram = new Datagram;
    entry.datagram->address.sin_family = AF_INET;
    entry.datagram->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    entry.datagram->address.sin_port = htons(next_port++);
    *address = entry.datagram->address;
    return number_of(entry);
}

bool is_stream(int fd)
{
    return entry_of(fd) != nullptr;
}

bool peer_open(int fd)
{
    End *end = end_of(fd);
    if (end == nullptr)
        fuzznet::fail("the peer of what is no in-process stream");
    return !end->peer_closed();
}

void limit_receive_queue(int fd, size_t capacity, reader keeping)
{
    End *end = end_of(fd);
    if (end == nullptr)
        fuzznet::fail("a receive queue of what is no in-process stream");
    end->in().capacity = capacity;
    end->in().reader_keeps_up = keeping == READS_WHILE_PEER_WAITS;
}

size_t unread_by_peer(int fd)
{
    End *end = end_of(fd);
    if (end == nullptr)
        fuzznet::fail("unread bytes of what is no in-process stream");
    return end->peer_closed() ? 0 : end->out().held();
}

}  // namespace streams

using streams::datagram_of;
using streams::end_of;
using streams::entry_of;

extern "C" ssize_t recv(int fd, void *into, size_t count, int flags)
{
    if (streams::End *end = end_of(fd))
        return streams::read_end(*end, into, count, flags);
    if (streams::Datagram *socket = datagram_of(fd))
        return streams::read_datagram(*socket, into, count, flags, nullptr, nullptr);
    return PASS_ON(recv)(fd, into, count, flags);
}

extern "C" ssize_t read(int fd, void *into, size_t count)
{
    if (streams::End *end = end_of(fd))
        return streams::read_end(*end, into, count, 0);
    if (streams::Datagram *socket = datagram_of(fd))
        return streams::read_datagram(*socket, into, count, 0, nullptr, nullptr);
    return PASS_ON(read)(fd, into, count);
}

extern "C" ssize_t recvfrom(int fd, void *into, size_t count, int flags, sockaddr *from, socklen_t *length)
{
    if (streams::End *end = end_of(fd)) {
        // A stream socket leaves the address alone.
        ssize_t n = streams::read_end(*end, into, count, flags);
        if (from != nullptr && length != nullptr)
            *length = 0;
        return n;
    }
    if (streams::Datagram *socket = datagram_of(fd))
        return streams::read_datagram(*socket, into, count, flags, from, length);
    return PASS_ON(recvfrom)(fd, into, count, flags, from, length);
}

extern "C" ssize_t send(int fd, const void *data, size_t count, int flags)
{
    if (streams::End *end = end_of(fd))
        return streams::write_end(*end, data, count, flags);
    if (streams::Datagram *socket = datagram_of(fd))
        return streams::write_datagram(*socket, data, count, nullptr, 0);
    return PASS_ON(send)(fd, data, count, flags);
}

extern "C" ssize_t write(int fd, const void *data, size_t count)
{
    if (streams::End *end = end_of(fd))
        return streams::write_end(*end, data, count, 0);
    if (streams::Datagram *socket = datagram_of(fd))
        return streams::write_datagram(*socket, data, count, nullptr, 0);
    return PASS_ON(write)(fd, data, count);
}

extern "C" ssize_t sendto(int fd, const void *data, size_t count, int flags, const sockaddr *to, socklen_t length)
{
    if (streams::End *end = end_of(fd)) {
        if (to != nullptr)
            streams::unsupported("sendto with an address");
        return streams::write_end(*end, data, count, flags);
    }
    if (streams::Datagram *socket = datagram_of(fd))
        return streams::write_datagram(*socket, data, count, to, length);
    return PASS_ON(sendto)(fd, data, count, flags, to, length);
}

extern "C" ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    if (entry_of(fd) != nullptr)
        streams::unsupported("recvmsg");
    return PASS_ON(recvmsg)(fd, message, flags);
}

extern "C" ssize_t sendmsg(int fd, const msghdr *message, int flags)
{
    if (entry_of(fd) != nullptr)
        streams::unsupported("sendmsg");
    return PASS_ON(sendmsg)(fd, message, flags);
}

extern "C" ssize_t readv(int fd, const iovec *vector, int count)
{
    if (entry_of(fd) != nullptr)
        streams::unsupported("readv");
    return PASS_ON(readv)(fd, vector, count);
}

extern "C" ssize_t writev(int fd, const iovec *vector, int count)
{
    if (entry_of(fd) != nullptr)
        streams::unsupported("writev");
    return PASS_ON(writev)(fd, vector, count);
}

extern "C" int close(int fd)
{
    if (streams::Entry *entry = entry_of(fd)) {
        if (entry->kind == streams::END) {
            streams::close_end(entry->end);
        } else if (entry->kind == streams::DATAGRAM) {
            delete entry->datagram;
        } else {
            // The clients still waiting are reset, as by a TCP listener.
            for (streams::End &waiting : entry->listener->waiting) {
                waiting.lingering = linger{1, 0};
                streams::close_end(waiting);
            }
            delete entry->listener;
        }
        *entry = streams::Entry{};
    }
    return static_cast<int>(syscall(SYS_close, fd));
}

extern "C" int shutdown(int fd, int how)
{
    if (datagram_of(fd) != nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    streams::End *end = end_of(fd);
    if (end == nullptr)
        return static_cast<int>(syscall(SYS_shutdown, fd, how));
    if (how == SHUT_WR || how == SHUT_RDWR) {
        end->write_shut = true;
        end->out().ended = true;
    }
    if (how == SHUT_RD || how == SHUT_RDWR)
        end->read_shut = true;
    if (how != SHUT_RD && how != SHUT_WR && how != SHUT_RDWR) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

extern "C" int accept4(int fd, sockaddr *address, socklen_t *length, int flags)
{
    streams::Entry *entry = entry_of(fd);
    if (entry == nullptr)
        return PASS_ON(accept4)(fd, address, length, flags);
    if (entry->kind != streams::LISTENER) {
        errno = EINVAL;
        return -1;
    }
    if (entry->listener->waiting.empty()) {
        if (entry->listener->nonblocking) {
            errno = EAGAIN;
            return -1;
        }
        streams::would_wait_for_ever("a blocking accept on an in-process listener with no client");
    }
    streams::End taken = entry->listener->waiting.front();
    entry->listener->waiting.pop_front();
    streams::Entry &accepted = streams::new_entry(streams::END);
    accepted.end = taken;
    accepted.end.nonblocking = (flags & SOCK_NONBLOCK) != 0;
    if (address != nullptr && length != nullptr) {
        // The client's address, as a loopback TCP client's.
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(40000);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        memcpy(address, &peer, std::min(static_cast<size_t>(*length), sizeof peer));
        *length = sizeof peer;
    }
    return streams::number_of(accepted);
}

extern "C" int accept(int fd, sockaddr *address, socklen_t *length)
{
    if (entry_of(fd) == nullptr)
        return PASS_ON(accept)(fd, address, length);
    return accept4(fd, address, length, 0);
}

extern "C" int poll(pollfd *watched, nfds_t count, int timeout)
{
    bool any_stream = false;
    for (nfds_t i = 0; i < count && !any_stream; ++i)
        any_stream = entry_of(watched[i].fd) != nullptr;
    if (!any_stream)
        return PASS_ON(poll)(watched, count, timeout);
    // The streams are looked at here, the other descriptors by the system.
    constexpr nfds_t MOST_OTHERS = 64;
    pollfd others[MOST_OTHERS];
    nfds_t where[MOST_OTHERS];
    nfds_t other_count = 0;
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (const streams::Entry *entry = entry_of(watched[i].fd)) {
            watched[i].revents = streams::events_of(*entry, watched[i].events);
            ready += watched[i].revents != 0;
        } else {
            if (other_count == MOST_OTHERS)
                streams::unsupported("poll on more than 64 other descriptors");
            others[other_count] = watched[i];
            where[other_count++] = i;
        }
    }
    // While this thread would wait, the readers that keep up take what the
    // ends waited on for room have sent.
    if (ready == 0 && timeout != 0 && streams::make_room_for_waiting_writers(watched, count))
        return poll(watched, count, timeout);
    if (other_count == 0) {
        // Nothing can happen while this thread waits.
        if (ready == 0 && timeout < 0)
            streams::would_wait_for_ever("a poll without timeout on in-process streams with nothing to come");
        return ready;
    }
    int got = PASS_ON(poll)(others, other_count, ready > 0 ? 0 : timeout);
    if (got < 0)
        return got;
    for (nfds_t i = 0; i < other_count; ++i)
        watched[where[i]].revents = others[i].revents;
    return ready + got;
}

extern "C" int select(int count, fd_set *readable, fd_set *writable, fd_set *failed, timeval *wait)
{
    bool any_stream = false;
    for (int fd = 0; fd < count && !any_stream; ++fd)
        any_stream = entry_of(fd) != nullptr && ((readable != nullptr && FD_ISSET(fd, readable)) ||
                                                 (writable != nullptr && FD_ISSET(fd, writable)) ||
                                                 (failed != nullptr && FD_ISSET(fd, failed)));
    if (!any_stream)
        return static_cast<int>(syscall(SYS_select, count, readable, writable, failed, wait));
    // As poll, on the descriptors of the sets.
    pollfd watched[FD_SETSIZE];
    nfds_t watching = 0;
    for (int fd = 0; fd < count; ++fd) {
        short events = 0;
        if (readable != nullptr && FD_ISSET(fd, readable))
            events |= POLLIN;
        if (writable != nullptr && FD_ISSET(fd, writable))
            events |= POLLOUT;
        if (failed != nullptr && FD_ISSET(fd, failed))
            events |= POLLPRI;
        if (events != 0)
            watched[watching++] = pollfd{fd, events, 0};
    }
    int timeout = -1;
    if (wait != nullptr)
        timeout = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int got = poll(watched, watching, timeout);
    if (got < 0)
        return got;
    for (fd_set *set : {readable, writable, failed})
        if (set != nullptr)
            FD_ZERO(set);
    int ready = 0;
    for (nfds_t i = 0; i < watching; ++i) {
        const pollfd &each = watched[i];
        if (each.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        bool in = readable != nullptr && (each.events & POLLIN) && (each.revents & (POLLIN | POLLHUP | POLLERR));
        bool out = writable != nullptr && (each.events & POLLOUT) && (each.revents & (POLLOUT | POLLERR));
        bool pri = failed != nullptr && (each.events & POLLPRI) && (each.revents & POLLPRI);
        if (in)
            FD_SET(each.fd, readable);
        if (out)
            FD_SET(each.fd, writable);
        if (pri)
            FD_SET(each.fd, failed);
        ready += in + out + pri;
    }
    return ready;
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (entry_of(fd) != nullptr && end_of(fd) == nullptr)
        streams::unsupported("ioctl on no stream end");
    if (streams::End *end = end_of(fd)) {
        if (request != SIOCOUTQ && request != SIOCINQ)
            streams::unsupported("ioctl");
        size_t queued = request == SIOCINQ ? end->in().unread() : streams::unread_by_peer(fd);
        *static_cast<int *>(argument) = static_cast<int>(queued);
        return 0;
    }
    return PASS_ON(ioctl)(fd, request, argument);
}

namespace {
// The value an option of a stream end's own is kept in, or null for the
// options that are the shared socket's.
void *own_option(streams::End &end, int level, int name, socklen_t *size)
{
    if (level != SOL_SOCKET)
        return nullptr;
    if (name == SO_SNDTIMEO) {
        *size = sizeof end.send_timeout;
        return &end.send_timeout;
    }
    if (name == SO_LINGER) {
        *size = sizeof end.lingering;
        return &end.lingering;
    }
    return nullptr;
}
}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
    socklen_t size = 0;
    streams::End *end = end_of(fd);
    void *own = end != nullptr ? own_option(*end, level, name, &size) : nullptr;
    if (own == nullptr)
        return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, length));
    if (length < size) {
        errno = EINVAL;
        return -1;
    }
    if (name == SO_SNDTIMEO) {
        const timeval *given = static_cast<const timeval *>(value);
        if (given->tv_usec < 0 || given->tv_usec >= 1000000) {
            errno = EDOM;
            return -1;
        }
    }
    memcpy(own, value, size);
    return 0;
}

extern "C" int getsockopt(int fd, int level, int name, void *value, socklen_t *length)
{
    socklen_t size = 0;
    streams::End *end = end_of(fd);
    void *own = end != nullptr ? own_option(*end, level, name, &size) : nullptr;
    if (own == nullptr)
        return PASS_ON(getsockopt)(fd, level, name, value, length);
    size = std::min(size, *length);
    memcpy(value, own, size);
    *length = size;
    return 0;
}

extern "C" int fcntl(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    long argument = va_arg(arguments, long);
    va_end(arguments);
    streams::Entry *entry = entry_of(fd);
    // The status flags of a stream end are its own; the rest (FD_CLOEXEC)
    // are the descriptor's.
    if (entry != nullptr && (command == F_GETFL || command == F_SETFL)) {
        bool &nonblocking = entry->kind == streams::END        ? entry->end.nonblocking
                            : entry->kind == streams::DATAGRAM ? entry->datagram->nonblocking
                                                               : entry->listener->nonblocking;
        if (command == F_GETFL)
            return O_RDWR | (nonblocking ? O_NONBLOCK : 0);
        nonblocking = (argument & O_NONBLOCK) != 0;
        return 0;
    }
    return static_cast<int>(syscall(SYS_fcntl, fd, command, argument));
}
