// The one deadline type and the reads and writes that end by it.
#include "deadline.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace {
constexpr long long NANOSECONDS_PER_SECOND = 1000000000LL;
constexpr long long NANOSECONDS_PER_MILLISECOND = 1000000LL;
constexpr long long NANOSECONDS_PER_MICROSECOND = 1000LL;

timespec monotonic_now()
{
    timespec now;
    // CLOCK_MONOTONIC is always there, and now is valid: this cannot fail.
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Nanoseconds from now until the deadline; 0 or less once it has passed.
long long nanoseconds_left(deadline by)
{
    timespec now = monotonic_now();
    return (by.at.tv_sec - now.tv_sec) * NANOSECONDS_PER_SECOND + (by.at.tv_nsec - now.tv_nsec);
}

// The quotient of left by unit, rounded up; left is positive.
long long rounded_up(long long left, long long unit)
{
    return (left + unit - 1) / unit;
}

// After a call on fd has failed: true when it is worth making again, after
// an interruption or once fd may be ready for events (or the wait for that
// was interrupted); false when the failure stands (errno as the call left
// it), when poll fails, or when the deadline has passed (errno ETIMEDOUT).
bool may_try_again(int fd, short events, deadline by)
{
    if (errno == EINTR)
        return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return false;
    int left = milliseconds_left(by);
    if (left == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    pollfd watched{fd, events, 0};
    return poll(&watched, 1, left) >= 0 || errno == EINTR;
}
}  // namespace

deadline deadline_in(int seconds)
{
    return deadline_in_milliseconds(static_cast<long>(seconds) * 1000);
}

deadline deadline_in_milliseconds(long milliseconds)
{
    timespec now = monotonic_now();
    long long at = now.tv_nsec + static_cast<long long>(milliseconds) * NANOSECONDS_PER_MILLISECOND;
    deadline by;
    by.at.tv_sec = now.tv_sec + static_cast<time_t>(at / NANOSECONDS_PER_SECOND);
    by.at.tv_nsec = static_cast<long>(at % NANOSECONDS_PER_SECOND);
    if (by.at.tv_nsec < 0) {
        by.at.tv_nsec += NANOSECONDS_PER_SECOND;
        --by.at.tv_sec;
    }
    return by;
}

int milliseconds_left(deadline by)
{
    long long left = nanoseconds_left(by);
    if (left <= 0)
        return 0;
    long long milliseconds = rounded_up(left, NANOSECONDS_PER_MILLISECOND);
    return milliseconds < INT_MAX ? static_cast<int>(milliseconds) : INT_MAX;
}

timeval time_left(deadline by)
{
    timeval left{};
    long long nanoseconds = nanoseconds_left(by);
    if (nanoseconds <= 0)
        return left;
    long long microseconds = rounded_up(nanoseconds, NANOSECONDS_PER_MICROSECOND);
    left.tv_sec = static_cast<time_t>(microseconds / 1000000);
    left.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    return left;
}

bool deadline_passed(deadline by)
{
    return nanoseconds_left(by) <= 0;
}

ssize_t read_before(int fd, void *into, size_t count, read_amount amount, deadline by)
{
    char *bytes = static_cast<char *>(into);
    int flags = MSG_DONTWAIT | (amount == PEEK_SOME ? MSG_PEEK : 0);
    size_t received = 0;
    // Every read is tried before the clock is looked at, so bytes that are
    // there already are taken even when the deadline has just passed.
    while (received < count) {
        ssize_t n = recv(fd, bytes + received, count - received, flags);
        if (n == 0)
            break;
        if (n < 0) {
            if (!may_try_again(fd, POLLIN, by))
                return -1;
            continue;
        }
        received += static_cast<size_t>(n);
        if (amount != READ_ALL)
            break;
    }
    return static_cast<ssize_t>(received);
}

ssize_t write_before(int fd, const void *data, size_t count, deadline by)
{
    const char *bytes = static_cast<const char *>(data);
    size_t sent = 0;
    while (sent < count) {
        ssize_t n = send(fd, bytes + sent, count - sent, MSG_DONTWAIT);
        if (n >= 0)
            sent += static_cast<size_t>(n);
        else if (!may_try_again(fd, POLLOUT, by))
            return -1;
    }
    return static_cast<ssize_t>(sent);
}
