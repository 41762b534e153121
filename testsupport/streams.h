// The one stream form of the benchmarks, the soak runs and the fault
// tests: a header that says what the stream is, then bytes from one
// pattern, so that the far end checks every byte however the relays cut it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// Every stream carries this pattern: the byte at stream position p is
// pattern_bytes()[(seed + p) % PATTERN_PERIOD]. The table holds
// PATTERN_PERIOD + PATTERN_MAX_SPAN bytes, so any span of up to
// PATTERN_MAX_SPAN bytes is one contiguous slice of it. The period is prime,
// so it never lines up with the relays' 1500-byte chunks.
inline constexpr size_t PATTERN_PERIOD = 65521;
inline constexpr size_t PATTERN_MAX_SPAN = 65536;
const unsigned char *pattern_bytes();
// The slice for stream position position of a stream with seed seed.
inline const unsigned char *pattern_at(uint32_t seed, uint64_t position)
{
    return pattern_bytes() + (seed + position) % PATTERN_PERIOD;
}

// The pattern of one seed as a stream read from its start, in pieces of
// any size.
class StreamBytes {
public:
    explicit StreamBytes(uint32_t seed) : seed_(seed) {}
    void fill(char *into, size_t count);

private:
    uint32_t seed_;
    uint64_t position_ = 0;
};

// The first byte of a stream's header picks the mode.
inline constexpr char MODE_ECHO = 'E';      // one byte echoed, then wait for end of stream
inline constexpr char MODE_UPLOAD = 'U';    // header, then the client sends; '+' or '-' back
inline constexpr char MODE_DOWNLOAD = 'D';  // header, then the server sends, then closes
inline constexpr char MODE_DUPLEX = 'X';    // header, then both send at once
inline constexpr char UPLOAD_GOOD = '+';
inline constexpr char UPLOAD_BAD = '-';

// The header, little-endian: [0] mode, [1:4) spare, [4:8) seed, [8:16)
// size (the bytes the client sends, or for a download those it gets). A
// duplex stream's header goes on: [16:24) id, [24:32) the bytes the far end
// sends, [32:40) reset_after (not 0: the far end resets the connection once
// it has received that many bytes).
struct StreamHeader {
    char mode = MODE_UPLOAD;
    uint32_t seed = 0;
    uint64_t size = 0;
    uint64_t id = 0;
    uint64_t down_bytes = 0;
    uint64_t reset_after = 0;
};
inline constexpr size_t STREAM_HEADER_SIZE = 16;
inline constexpr size_t DUPLEX_HEADER_SIZE = 40;
// How many header bytes a stream of this mode has.
inline size_t stream_header_size(char mode)
{
    return mode == MODE_DUPLEX ? DUPLEX_HEADER_SIZE : STREAM_HEADER_SIZE;
}
std::string encode_stream_header(const StreamHeader &header);
// The header from its stream_header_size(bytes[0]) bytes.
StreamHeader decode_stream_header(const unsigned char *bytes);

}  // namespace testsupport
