// How the stream harnesses cut a client's bytes out of an input: pieces of
// a length byte and the 1 to most bytes it announces (fewer at the input's
// end), with the target's passes run between pieces; and how much of what
// the tool writes their ends hold.
#pragma once

#include "in_process_streams.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzinput {

// The receive limit of the harness's ends, from a field of the input: 0
// (every input written before the field existed) leaves the queues without
// one; the others cut the tools' writes short at one byte, below the
// smallest SOCKS reply, below a DNS header, inside a CONNECT request, and
// one byte below a full relay step.
inline size_t queue_capacity(unsigned field)
{
    static constexpr size_t CAPACITIES[] = {streams::NO_LIMIT, 1, 7, 11, 64, 1499};
    return CAPACITIES[field % (sizeof CAPACITIES / sizeof CAPACITIES[0])];
}

// Limits what the tool may have written to the harness's end fd and not
// yet had read, the harness reading as a peer that keeps up.
inline void limit_harness_end(int fd, size_t capacity)
{
    streams::limit_receive_queue(fd, capacity, streams::READS_WHILE_PEER_WAITS);
}

// Returns the size of the piece whose length byte is at *at, and moves *at
// on to the piece's first byte.
inline size_t next_piece(const uint8_t *data, size_t size, size_t *at, size_t most)
{
    size_t piece = static_cast<size_t>(data[(*at)++]) % most + 1;
    return std::min(piece, size - *at);
}

// Returns the bytes of the pieces from data[at] on, without their length
// bytes: the stream they make.
inline std::string stream_of_pieces(const uint8_t *data, size_t size, size_t at, size_t most)
{
    std::string stream;
    while (at < size) {
        size_t piece = next_piece(data, size, &at, most);
        stream.append(reinterpret_cast<const char *>(data + at), piece);
        at += piece;
    }
    return stream;
}

}  // namespace fuzzinput
