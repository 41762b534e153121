// Reading a DNS message's header, question section and OPT record. Each
// step checks that what it is about to read lies within the message; a
// message that does not hold what its counts announce is malformed, and the
// callers then fall back to what any client takes. The answers built here
// hold nothing copied blindly: every name is written out uncompressed from
// what was read, so no pointer can lead outside the answer.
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

edns_request find_edns(const unsigned char *query, size_t length)
{
    edns_request none{false, 0, false};
    size_t at = question_section_end(query, length);
    if (at == 0)
        return none;
    // The OPT record is one of the additional records, behind any answer
    // and authority records a query may carry.
    uint16_t before = read_u16(query + DNS_ANCOUNT_OFFSET);
    uint16_t authority = read_u16(query + DNS_NSCOUNT_OFFSET);
    at = skip_records(query, length, skip_records(query, length, at, before), authority);
    uint16_t additional = read_u16(query + DNS_ARCOUNT_OFFSET);
    for (uint16_t i = 0; i < additional && at != 0; ++i) {
        size_t fixed = skip_name(query, length, at);
        if (fixed == 0 || !fits(length, fixed, RECORD_FIXED_SIZE))
            return none;
        // An OPT record's CLASS field is the sender's UDP payload size, its
        // TTL the extended RCODE, the version and the flags, DO first.
        if (read_u16(query + fixed) == DNS_TYPE_OPT)
            return {true, read_u16(query + fixed + 2), (query[fixed + 6] & DNS_EDNS_FLAG_DO) != 0};
        at = skip_record(query, length, at);
    }
    return none;
}

size_t edns_payload_size(const unsigned char *query, size_t length)
{
    edns_request edns = find_edns(query, length);
    return edns.present ? edns.payload_size : 0;
}

size_t udp_answer_limit(const unsigned char *query, size_t length)
{
    size_t announced = edns_payload_size(query, length);
    if (announced < DNS_UDP_CLASSIC_LIMIT)
        return DNS_UDP_CLASSIC_LIMIT;
    return announced > DNS_UDP_PAYLOAD_MAX ? DNS_UDP_PAYLOAD_MAX : announced;
}

size_t expand_name(const unsigned char *message, size_t length, size_t at, unsigned char *name, size_t *end)
{
    size_t written = 0;
    size_t end_in_message = 0;
    // Where the labels being read began: every pointer must go before it.
    size_t run_start = at;
    int hops = 0;
    while (fits(length, at, 1)) {
        unsigned char label = message[at];
        if ((label & LABEL_TYPE_MASK) == LABEL_POINTER) {
            if (!fits(length, at, POINTER_SIZE))
                return 0;
            size_t target = (static_cast<size_t>(label & ~LABEL_TYPE_MASK) << 8) | message[at + 1];
            if (target >= run_start || ++hops > DNS_POINTER_HOPS_MAX)
                return 0;
            if (end_in_message == 0)
                end_in_message = at + POINTER_SIZE;
            run_start = at = target;
            continue;
        }
        if ((label & LABEL_TYPE_MASK) != LABEL_PLAIN)
            return 0;
        size_t size = 1 + static_cast<size_t>(label);
        if (!fits(length, at, size) || size > DNS_NAME_MAX - written)
            return 0;
        memcpy(name + written, message + at, size);
        written += size;
        at += size;
        if (label == 0) {
            *end = end_in_message != 0 ? end_in_message : at;
            return written;
        }
    }
    return 0;
}

namespace {
// What writing out a question section found.
struct question_copy {
    bool readable;  // every question could be read
    size_t length;  // header and questions written; 0 when they did not fit
};

// Writes the message's header and its question section, each name
// uncompressed, into out, within room bytes.
question_copy copy_header_and_questions(const unsigned char *message, size_t length, unsigned char *out, size_t room)
{
    if (length < DNS_HEADER_SIZE)
        return {false, 0};
    bool fits_room = room >= DNS_HEADER_SIZE;
    if (fits_room)
        memcpy(out, message, DNS_HEADER_SIZE);
    size_t written = DNS_HEADER_SIZE;
    size_t at = DNS_HEADER_SIZE;
    unsigned char name[DNS_NAME_MAX];
    uint16_t questions = read_u16(message + DNS_QDCOUNT_OFFSET);
    for (uint16_t i = 0; i < questions; ++i) {
        size_t name_length = expand_name(message, length, at, name, &at);
        if (name_length == 0 || !fits(length, at, QUESTION_FIXED_SIZE))
            return {false, 0};
        // Read on to the end even once out is full: a later question that
        // cannot be read makes the whole message unanswerable.
        if (fits_room && fits(room, written, name_length + QUESTION_FIXED_SIZE)) {
            memcpy(out + written, name, name_length);
            memcpy(out + written + name_length, message + at, QUESTION_FIXED_SIZE);
        } else {
            fits_room = false;
        }
        written += name_length + QUESTION_FIXED_SIZE;
        at += QUESTION_FIXED_SIZE;
    }
    return {true, fits_room ? written : 0};
}

// Writes tovrel-dns's own OPT record: root name, TYPE 41, its UDP payload
// size, extended RCODE 0, version 0, the DO bit as asked, no options.
void put_own_opt(unsigned char *out, bool dnssec_ok)
{
    memset(out, 0, DNS_OPT_RECORD_SIZE);
    write_u16(out + 1, DNS_TYPE_OPT);
    write_u16(out + 3, DNS_OWN_UDP_PAYLOAD);
    out[7] = dnssec_ok ? DNS_EDNS_FLAG_DO : 0;
}

// Completes an answer whose header and question section (or header alone)
// are the first kept bytes of out: the record counts set, and the query's
// OPT record answered with one of our own. Returns the whole length.
size_t finish_own_answer(unsigned char *out, size_t kept, const edns_request &edns)
{
    if (kept == DNS_HEADER_SIZE)
        write_u16(out + DNS_QDCOUNT_OFFSET, 0);
    write_u16(out + DNS_ANCOUNT_OFFSET, 0);
    write_u16(out + DNS_NSCOUNT_OFFSET, 0);
    write_u16(out + DNS_ARCOUNT_OFFSET, edns.present ? 1 : 0);
    if (!edns.present)
        return kept;
    put_own_opt(out + kept, edns.dnssec_ok);
    return kept + DNS_OPT_RECORD_SIZE;
}
}  // namespace

size_t build_truncated_answer(const unsigned char *answer, size_t length, size_t limit, const unsigned char *query,
                              size_t query_length, unsigned char *out)
{
    if (length < DNS_HEADER_SIZE)
        return 0;
    edns_request edns = find_edns(query, query_length);
    size_t room = limit - (edns.present ? DNS_OPT_RECORD_SIZE : 0);
    question_copy copy = copy_header_and_questions(answer, length, out, room);
    size_t kept = copy.readable ? copy.length : 0;
    if (kept == 0) {
        memcpy(out, answer, DNS_HEADER_SIZE);
        kept = DNS_HEADER_SIZE;
    }
    out[DNS_FLAGS_OFFSET] |= DNS_FLAG_TC;
    return finish_own_answer(out, kept, edns);
}

size_t build_servfail(const unsigned char *query, size_t length, unsigned char *answer, size_t room)
{
    if (length < DNS_HEADER_SIZE || (query[DNS_FLAGS_OFFSET] & DNS_FLAG_QR) != 0)
        return 0;
    edns_request edns = find_edns(query, length);
    question_copy copy =
        copy_header_and_questions(query, length, answer, room - (edns.present ? DNS_OPT_RECORD_SIZE : 0));
    if (!copy.readable)
        return 0;
    size_t kept = copy.length;
    if (kept == 0) {
        memcpy(answer, query, DNS_HEADER_SIZE);
        kept = DNS_HEADER_SIZE;
    }
    answer[DNS_FLAGS_OFFSET] =
        static_cast<unsigned char>(DNS_FLAG_QR | (query[DNS_FLAGS_OFFSET] & (DNS_OPCODE_MASK | DNS_FLAG_RD)));
    answer[DNS_FLAGS_OFFSET + 1] = DNS_FLAG_RA | DNS_RCODE_SERVFAIL;
    return finish_own_answer(answer, kept, edns);
}
