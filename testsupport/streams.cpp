#include "streams.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace testsupport {

const unsigned char *pattern_bytes()
{
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> bytes(PATTERN_PERIOD + PATTERN_MAX_SPAN);
        uint64_t state = 0x9e3779b97f4a7c15ULL;
        for (size_t i = 0; i < PATTERN_PERIOD; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            bytes[i] = static_cast<unsigned char>(state >> 24);
        }
        for (size_t i = 0; i < PATTERN_MAX_SPAN; ++i)
            bytes[PATTERN_PERIOD + i] = bytes[i];
        return bytes;
    }();
    return table.data();
}

void StreamBytes::fill(char *into, size_t count)
{
    while (count > 0) {
        size_t span = std::min(count, PATTERN_MAX_SPAN);
        memcpy(into, pattern_at(seed_, position_), span);
        into += span;
        count -= span;
        position_ += span;
    }
}

namespace {
void put_le(unsigned char *into, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        into[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t get_le(const unsigned char *from, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(from[i]) << (8 * i);
    return value;
}
}  // namespace

std::string encode_stream_header(const StreamHeader &header)
{
    unsigned char bytes[DUPLEX_HEADER_SIZE] = {};
    bytes[0] = static_cast<unsigned char>(header.mode);
    put_le(bytes + 4, header.seed, 4);
    put_le(bytes + 8, header.size, 8);
    put_le(bytes + 16, header.id, 8);
    put_le(bytes + 24, header.down_bytes, 8);
    put_le(bytes + 32, header.reset_after, 8);
    return std::string(reinterpret_cast<const char *>(bytes), stream_header_size(header.mode));
}

StreamHeader decode_stream_header(const unsigned char *bytes)
{
    StreamHeader header;
    header.mode = static_cast<char>(bytes[0]);
    header.seed = static_cast<uint32_t>(get_le(bytes + 4, 4));
    header.size = get_le(bytes + 8, 8);
    if (header.mode == MODE_DUPLEX) {
        header.id = get_le(bytes + 16, 8);
        header.down_bytes = get_le(bytes + 24, 8);
        header.reset_after = get_le(bytes + 32, 8);
    }
    return header;
}

}  // namespace testsupport
