// The relay step every relaying tool runs per ready descriptor, and the lines
// of a connect that failed.
#include "relay.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

chunk_result relay_chunk(int from, int to, const relay_options &options, ssize_t *sent)
{
    // One read: select found the descriptor readable, so it does not wait.
    ssize_t received = read(from, line_buffer, BUFFER_SIZE);
    if (received < 0) {
        report_failed_call("read");
        return CHUNK_READ_FAILED;
    }
    if (received == 0)
        return CHUNK_END_OF_STREAM;
    if (options.before_write != nullptr)
        options.before_write();
    size_t count = static_cast<size_t>(received);
    ssize_t written = options.receiver_is_plain ? write_blocking(to, line_buffer, count)
                                              : write_data(to, line_buffer, count, options.before_waiting);
    if (written < 0) {
        report_failed_call("write");
        return CHUNK_WRITE_FAILED;
    }
    if (sent != nullptr)
        *sent = written;
    return CHUNK_MOVED;
}

void report_connect_failure(int *fd)
{
    int connect_errno = errno;
    // Nothing is left to do with a socket whose connect failed, whatever
    // close reports.
    (void)close(*fd);
    *fd = -1;
    printf("\n");
    errno = connect_errno;
    report_failed_call("connect");
}
