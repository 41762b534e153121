// The listening tools' side of the loop: taking a slot for a waiting client,
// accepting it only when what it needs can be had, resting the listener
// while nothing can take the client, and the wait of every pass.
#include "listener.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
// How long a listener rests after accept lacked the system's resources
// before it tries again, when no release of descriptors wakes it earlier.
constexpr int RESOURCE_REST_MILLISECONDS = 1000;

// Takes the listener out of master_set for the reason given; the pass that
// finds the reason gone puts it back (wait_for_pass).
void rest_listener(int listen_fd, listener_rest *rest, listener_rest::reason why)
{
    rest->why = why;
    unwatch_descriptor(listen_fd, nullptr);
}

// Failures of accept that a released descriptor or a moment's wait mends;
// the client stays queued meanwhile.
bool accept_lacks_resources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// How many of count more descriptors (at most MAX_DESCRIPTORS_PER_CLIENT)
// can be opened now; when fewer than count, errno is as the failed attempt
// left it (EMFILE, ENFILE). Tried with copies of the listener, which is
// always open, and closed again at once.
int descriptors_free(int listen_fd, int count)
{
    int copies[MAX_DESCRIPTORS_PER_CLIENT];
    if (count > MAX_DESCRIPTORS_PER_CLIENT)
        count = MAX_DESCRIPTORS_PER_CLIENT;
    int opened = 0;
    while (opened < count && (copies[opened] = dup(listen_fd)) >= 0)
        ++opened;
    int dup_errno = errno;
    for (int i = 0; i < opened; ++i)
        // A copy that was never used; what its close reports changes nothing.
        (void)close(copies[i]);
    errno = dup_errno;
    return opened;
}

// True when count more descriptors can be opened now; otherwise false, with
// errno as descriptors_free left it.
bool descriptors_available(int listen_fd, int count)
{
    int wanted = count < MAX_DESCRIPTORS_PER_CLIENT ? count : MAX_DESCRIPTORS_PER_CLIENT;
    return descriptors_free(listen_fd, count) == wanted;
}

// True when the reason the listener rests for is gone.
bool listener_may_serve(int listen_fd, const listener_rest &rest)
{
    switch (rest.why) {
    case listener_rest::SERVING:
        return true;
    case listener_rest::FULL:
        return find_free_slot(rest.slot_count) >= 0;
    case listener_rest::WITHOUT_RESOURCES:
        // Asked now, not when accept was put off: a client that has left
        // its handshake since needs no descriptor kept for its tunnel.
        return (rest.retries && deadline_passed(rest.retry_by)) ||
               (rest.descriptors_needed != nullptr && descriptors_available(listen_fd, rest.descriptors_needed()));
    }
    return true;
}

// The longest wait of a pass, in microseconds: while the listener rests for
// lack of resources it must be tried again once its rest is over.
long bounded_by_rest(long wait_microseconds, const listener_rest &rest)
{
    if (rest.why != listener_rest::WITHOUT_RESOURCES || !rest.retries)
        return wait_microseconds;
    timeval left = time_left(rest.retry_by);
    long left_microseconds = left.tv_sec * 1000000 + left.tv_usec;
    return left_microseconds < wait_microseconds ? left_microseconds : wait_microseconds;
}
}  // namespace

int find_slot_for_client(int listen_fd, int slot_count, listener_rest *rest)
{
    int slot = find_free_slot(slot_count);
    if (slot < 0) {
        printf("There are no connections available at this time\n");
        rest->slot_count = slot_count;
        rest_listener(listen_fd, rest, listener_rest::FULL);
    }
    return slot;
}

int take_client_into_slot(int listen_fd, int slot_count, int (*descriptors_needed)(), int *client_fd,
                          sockaddr_in *peer, listener_rest *rest)
{
    int slot = find_slot_for_client(listen_fd, slot_count, rest);
    if (slot < 0)
        return -1;
    int fd = accept_client_connection(listen_fd, descriptors_needed, peer, rest);
    // No connection began: the slot stays free, and a client left queued
    // is accepted once the listener may serve again.
    if (fd < 0)
        return -1;
    slot_free[slot] = SLOT_IN_USE;
    client_fd[slot] = fd;
    return slot;
}

void require_room_for_one_client(const char *tool, int listen_fd, int (*descriptors_needed)())
{
    int needed = descriptors_needed();
    int available = descriptors_free(listen_fd, needed);
    // A full file table of the system (ENFILE) passes, as other processes
    // release it; the tool's own limit stays as it is.
    if (available >= needed || errno != EMFILE)
        return;
    rlimit limit{};
    // getrlimit cannot fail for RLIMIT_NOFILE; the limit has just been met.
    (void)getrlimit(RLIMIT_NOFILE, &limit);
    long current = static_cast<long>(limit.rlim_cur);
    report_error("%s: the descriptor limit of %ld is too low for one client: raise it to at least %ld (ulimit -n)\n",
                 tool, current, current + needed - available);
    exit(1);
}

int accept_client_connection(int listen_fd, int (*descriptors_needed)(), sockaddr_in *peer, listener_rest *rest)
{
    // A client taken without the descriptors for its tunnel would be
    // dropped at once; left in the queue, it is served once some are
    // released. Its lack is reported as accept would report it.
    int fd = -1;
    if (descriptors_available(listen_fd, descriptors_needed())) {
        socklen_t peer_length = sizeof *peer;
        fd = accept(listen_fd, reinterpret_cast<sockaddr *>(peer), &peer_length);
    }
    if (fd < 0) {
        int accept_errno = errno;
        report_failed_call("accept");
        if (accept_lacks_resources(accept_errno)) {
            bool lacks_descriptors = accept_errno == EMFILE || accept_errno == ENFILE;
            rest->descriptors_needed = lacks_descriptors ? descriptors_needed : nullptr;
            rest->retries = accept_errno != EMFILE;
            rest->retry_by = deadline_in_milliseconds(RESOURCE_REST_MILLISECONDS);
            rest_listener(listen_fd, rest, listener_rest::WITHOUT_RESOURCES);
        }
        errno = accept_errno;
        return -1;
    }
    limit_relay_writes(fd);
    return fd;
}

void watch_listener(int listen_fd)
{
    FD_ZERO(&master_set);
    max_fd = 0;
    watch_descriptor(0);
    watch_descriptor(listen_fd);
}

bool wait_for_pass(fd_set *working_set, long wait_microseconds, int listen_fd, listener_rest *rest)
{
    if (rest->why != listener_rest::SERVING && listener_may_serve(listen_fd, *rest)) {
        rest->why = listener_rest::SERVING;
        watch_descriptor(listen_fd);
    }
    wait_microseconds = bounded_by_rest(wait_microseconds, *rest);
    *working_set = master_set;
    timeval wait{};
    wait.tv_sec = wait_microseconds / 1000000;
    wait.tv_usec = wait_microseconds % 1000000;
    if (select(max_fd + 1, working_set, nullptr, nullptr, &wait) < 0) {
        if (errno != EINTR)
            exit_with_perror("select");
        printf("Interrupted by system call\n");
        return false;
    }
    // Any input, end of file included, ends the tool; open connections end
    // with the process.
    if (FD_ISSET(0, working_set)) {
        close(listen_fd);
        exit(0);
    }
    return true;
}
