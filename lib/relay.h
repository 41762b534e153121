// The relay step: one chunk from one side of a connection to the other, and
// the lines of a connect that failed.
#pragma once

#include "frame.h"

#include <sys/types.h>

// What one relay step did.
enum [[nodiscard]] chunk_result : int {
    CHUNK_MOVED,          // a chunk was read and written whole
    CHUNK_END_OF_STREAM,  // the read found the sending side ended
    CHUNK_READ_FAILED,    // the read failed; perror("read") printed
    CHUNK_WRITE_FAILED,   // the write failed; perror("write") printed
};

// What a tool adds to its relay steps; by default nothing.
struct relay_options {
    // Runs once a chunk has been read, before it is written.
    void (*before_write)() = nullptr;
    // Runs before a write that the receiver does not take at once waits for
    // it: what must show while the tool may be held.
    void (*before_waiting)() = nullptr;
    // The receiver is a pipe or a file: plain blocking writes, with no
    // socket call tried first.
    bool receiver_is_plain = false;
};

// One relay step: one read of at most BUFFER_SIZE bytes from `from` into
// line_buffer, then the chunk written whole to `to` (write_data, or
// write_blocking for a plain receiver), its count in *sent when given.
// Returns CHUNK_MOVED, or what ended the step; a failed call has had its
// perror line printed, after what standard output held.
chunk_result relay_chunk(int from, int to, const relay_options &options, ssize_t *sent = nullptr);
// The lines of a tool that gives up when a connect fails: *fd closed and
// set to -1, a blank line on standard output, then perror("connect") with
// the connect's errno.
void report_connect_failure(int *fd);
