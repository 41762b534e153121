// Reading a DNS message's header, question section and OPT record. Each
// step checks that what it is about to read lies within the message; a
// message that does not hold what its counts announce is malformed, and the
// callers then fall back to what any client takes.
#include "dns_message.h"

#include <cstring>

namespace {
// A label's length byte: the top two bits give its type.
constexpr unsigned char LABEL_TYPE_MASK = 0xc0;
constexpr unsigned char LABEL_PLAIN = 0x00;
constexpr unsigned char LABEL_POINTER = 0xc0;
constexpr size_t POINTER_SIZE = 2;
// TYPE, CLASS, TTL and RDLENGTH after a record's name; TYPE and CLASS after
// a question's.
constexpr size_t RECORD_FIXED_SIZE = 10;
constexpr size_t QUESTION_FIXED_SIZE = 4;

uint16_t read_u16(const unsigned char *at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

void write_u16(unsigned char *at, uint16_t value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value & 0xff);
}

// True when count bytes from at lie within the message.
bool fits(size_t length, size_t at, size_t count)
{
    return at <= length && count <= length - at;
}

// Returns the offset past `count` records from `at`, or 0 when one of them
// runs past the end.
size_t skip_records(const unsigned char *message, size_t length, size_t at, uint16_t count)
{
    for (uint16_t i = 0; i < count && at != 0; ++i)
        at = skip_record(message, length, at);
    return at;
}
}  // namespace

size_t skip_name(const unsigned char *message, size_t length, size_t at)
{
    while (fits(length, at, 1)) {
        unsigned char label = message[at];
        if (label == 0)
            return at + 1;
        if ((label & LABEL_TYPE_MASK) == LABEL_POINTER)
            return fits(length, at, POINTER_SIZE) ? at + POINTER_SIZE : 0;
        if ((label & LABEL_TYPE_MASK) != LABEL_PLAIN)
            return 0;
        at += 1 + label;
    }
    return 0;
}

size_t skip_record(const unsigned char *message, size_t length, size_t at)
{
    at = skip_name(message, length, at);
    if (at == 0 || !fits(length, at, RECORD_FIXED_SIZE))
        return 0;
    size_t data_length = read_u16(message + at + RECORD_FIXED_SIZE - 2);
    at += RECORD_FIXED_SIZE;
    return fits(length, at, data_length) ? at + data_length : 0;
}

size_t question_section_end(const unsigned char *message, size_t length)
{
    if (length < DNS_HEADER_SIZE)
        return 0;
    uint16_t questions = read_u16(message + DNS_QDCOUNT_OFFSET);
    size_t at = DNS_HEADER_SIZE;
    for (uint16_t i = 0; i < questions; ++i) {
        at = skip_name(message, length, at);
        if (at == 0 || !fits(length, at, QUESTION_FIXED_SIZE))
            return 0;
        at += QUESTION_FIXED_SIZE;
    }
    return at;
}

size_t edns_payload_size(const unsigned char *query, size_t length)
{
    size_t at = question_section_end(query, length);
    if (at == 0)
        return 0;
    // The OPT record is one of the additional records, behind any answer
    // and authority records a query may carry.
    uint16_t before = read_u16(query + DNS_ANCOUNT_OFFSET);
    uint16_t authority = read_u16(query + DNS_NSCOUNT_OFFSET);
    at = skip_records(query, length, skip_records(query, length, at, before), authority);
    uint16_t additional = read_u16(query + DNS_ARCOUNT_OFFSET);
    for (uint16_t i = 0; i < additional && at != 0; ++i) {
        size_t fixed = skip_name(query, length, at);
        if (fixed == 0 || !fits(length, fixed, RECORD_FIXED_SIZE))
            return 0;
        // An OPT record's CLASS field is the sender's UDP payload size.
        if (read_u16(query + fixed) == DNS_TYPE_OPT)
            return read_u16(query + fixed + 2);
        at = skip_record(query, length, at);
    }
    return 0;
}

size_t udp_answer_limit(const unsigned char *query, size_t length)
{
    size_t announced = edns_payload_size(query, length);
    if (announced < DNS_UDP_CLASSIC_LIMIT)
        return DNS_UDP_CLASSIC_LIMIT;
    return announced > DNS_UDP_PAYLOAD_MAX ? DNS_UDP_PAYLOAD_MAX : announced;
}

size_t truncate_answer(unsigned char *answer, size_t length, size_t limit)
{
    if (limit < DNS_HEADER_SIZE)
        limit = DNS_HEADER_SIZE;
    if (length <= limit)
        return length;
    size_t kept = question_section_end(answer, length);
    if (kept == 0 || kept > limit) {
        kept = DNS_HEADER_SIZE;
        write_u16(answer + DNS_QDCOUNT_OFFSET, 0);
    }
    answer[DNS_FLAGS_OFFSET] |= DNS_FLAG_TC;
    write_u16(answer + DNS_ANCOUNT_OFFSET, 0);
    write_u16(answer + DNS_NSCOUNT_OFFSET, 0);
    write_u16(answer + DNS_ARCOUNT_OFFSET, 0);
    return kept;
}

size_t build_servfail(const unsigned char *query, size_t length, unsigned char *answer)
{
    size_t kept = question_section_end(query, length);
    if (kept == 0 || (query[DNS_FLAGS_OFFSET] & DNS_FLAG_QR) != 0)
        return 0;
    memcpy(answer, query, kept);
    answer[DNS_FLAGS_OFFSET] =
        static_cast<unsigned char>(DNS_FLAG_QR | (query[DNS_FLAGS_OFFSET] & (DNS_OPCODE_MASK | DNS_FLAG_RD)));
    answer[DNS_FLAGS_OFFSET + 1] = DNS_FLAG_RA | DNS_RCODE_SERVFAIL;
    write_u16(answer + DNS_ANCOUNT_OFFSET, 0);
    write_u16(answer + DNS_NSCOUNT_OFFSET, 0);
    write_u16(answer + DNS_ARCOUNT_OFFSET, 0);
    return kept;
}
