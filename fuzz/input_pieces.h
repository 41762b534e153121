// How the stream harnesses cut a client's bytes out of an input: pieces of
// a length byte and the 1 to most bytes it announces (fewer at the input's
// end), with the target's passes run between pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzinput {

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
