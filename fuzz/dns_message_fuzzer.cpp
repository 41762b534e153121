// Fuzz target: what tovrel-dns reads inside a DNS message (dns_message.h),
// the only place where it looks into one. Every routine is run on a copy of
// exactly the message's length on the heap, so a read past its end is
// caught by AddressSanitizer.
//
// Input layout: byte 0 picks the way (bit 0).
// - 0, raw: bytes 1-2 are a size limit (most significant first), the rest a
//   message taken as a query and as an answer. The limit a query yields
//   lies within 512 and 65507; an answer cut to a limit keeps its header
//   (TC set, ANCOUNT, NSCOUNT and ARCOUNT 0) and its question section, or its
//   header alone with QDCOUNT 0, within the limit.
//   The same message taken as a query that got no answer yields its
//   SERVFAIL: nothing for a response or a message whose question section
//   cannot be read; otherwise no longer than the query, its ID, OPCODE, RD
//   and question, with QR, RA and RCODE 2 and no records.
// - 1, built: the rest shapes a well-formed query (a name whose labels come
//   from the input, records before the OPT record, the OPT record's size) and
//   an answer to it with records; the limit found, the query's SERVFAIL and
//   the truncated answer must be exactly what was built.
#include "dns_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "dns_message_fuzzer: %s\n", what);
    abort();
}

uint16_t u16_at(const unsigned char *at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

// A heap copy of exactly the message's bytes.
std::unique_ptr<unsigned char[]> exact_copy(const std::string &message)
{
    std::unique_ptr<unsigned char[]> copy(new unsigned char[message.size() ? message.size() : 1]);
    memcpy(copy.get(), message.data(), message.size());
    return copy;
}

size_t limit_of(const std::string &query)
{
    return udp_answer_limit(exact_copy(query).get(), query.size());
}

// The answer cut to limit, through a copy of exactly its length.
std::string truncated(const std::string &answer, size_t limit)
{
    auto copy = exact_copy(answer);
    size_t kept = truncate_answer(copy.get(), answer.size(), limit);
    if (kept > answer.size())
        fail("the truncated answer is longer than the answer");
    return std::string(reinterpret_cast<char *>(copy.get()), kept);
}

// The SERVFAIL built from the message, written into room of exactly the
// message's length.
void check_servfail(const std::string &query)
{
    auto copy = exact_copy(query);
    auto answer = exact_copy(std::string(query.size(), '\0'));
    size_t length = build_servfail(copy.get(), query.size(), answer.get());
    if (memcmp(copy.get(), query.data(), query.size()) != 0)
        fail("building SERVFAIL changed the query");
    size_t question_end = question_section_end(copy.get(), query.size());
    const unsigned char *q = copy.get();
    bool answerable = question_end != 0 && (q[DNS_FLAGS_OFFSET] & DNS_FLAG_QR) == 0;
    if (!answerable) {
        if (length != 0)
            fail("SERVFAIL for a response or a query whose question cannot be read");
        return;
    }
    if (length != question_end)
        fail("SERVFAIL is not the query's header and question section");
    const unsigned char *a = answer.get();
    if (u16_at(a) != u16_at(q))
        fail("SERVFAIL's ID is not the query's");
    if (a[DNS_FLAGS_OFFSET] != (DNS_FLAG_QR | (q[DNS_FLAGS_OFFSET] & (DNS_OPCODE_MASK | DNS_FLAG_RD))))
        fail("SERVFAIL's first flags byte is not QR with the query's OPCODE and RD");
    if (a[DNS_FLAGS_OFFSET + 1] != (DNS_FLAG_RA | DNS_RCODE_SERVFAIL))
        fail("SERVFAIL's second flags byte is not RA with RCODE 2");
    if (u16_at(a + DNS_QDCOUNT_OFFSET) != u16_at(q + DNS_QDCOUNT_OFFSET))
        fail("SERVFAIL's QDCOUNT is not the query's");
    if (u16_at(a + DNS_ANCOUNT_OFFSET) || u16_at(a + DNS_NSCOUNT_OFFSET) || u16_at(a + DNS_ARCOUNT_OFFSET))
        fail("SERVFAIL counts records");
    if (memcmp(a + DNS_HEADER_SIZE, q + DNS_HEADER_SIZE, length - DNS_HEADER_SIZE) != 0)
        fail("SERVFAIL's question is not the query's");
}

void check_raw(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    size_t limit = u16_at(data);
    std::string message(reinterpret_cast<const char *>(data + 2), size - 2);
    check_servfail(message);

    size_t query_limit = limit_of(message);
    if (query_limit < DNS_UDP_CLASSIC_LIMIT || query_limit > DNS_UDP_PAYLOAD_MAX)
        fail("the limit of a query lies outside 512 to 65507");

    std::string cut = truncated(message, limit);
    size_t effective = limit < DNS_HEADER_SIZE ? DNS_HEADER_SIZE : limit;
    if (message.size() <= effective) {
        if (cut != message)
            fail("an answer within the limit was changed");
        return;
    }
    if (cut.size() < DNS_HEADER_SIZE || cut.size() > effective)
        fail("the truncated answer is not within the header and the limit");
    const unsigned char *was = reinterpret_cast<const unsigned char *>(message.data());
    const unsigned char *now = reinterpret_cast<const unsigned char *>(cut.data());
    if (memcmp(was, now, DNS_FLAGS_OFFSET) != 0 || now[DNS_FLAGS_OFFSET] != (was[DNS_FLAGS_OFFSET] | DNS_FLAG_TC) ||
        now[DNS_FLAGS_OFFSET + 1] != was[DNS_FLAGS_OFFSET + 1])
        fail("the truncated answer's id or flags are not the answer's with TC set");
    if (u16_at(now + DNS_ANCOUNT_OFFSET) || u16_at(now + DNS_NSCOUNT_OFFSET) || u16_at(now + DNS_ARCOUNT_OFFSET))
        fail("the truncated answer still counts records");
    if (memcmp(was + DNS_HEADER_SIZE, now + DNS_HEADER_SIZE, cut.size() - DNS_HEADER_SIZE) != 0)
        fail("the truncated answer's question is not the answer's");
    if (cut.size() == DNS_HEADER_SIZE && u16_at(now + DNS_QDCOUNT_OFFSET) != 0)
        fail("a header-only truncated answer still counts questions");
    if (cut.size() > DNS_HEADER_SIZE && u16_at(now + DNS_QDCOUNT_OFFSET) != u16_at(was + DNS_QDCOUNT_OFFSET))
        fail("the truncated answer's QDCOUNT changed although its questions were kept");
}

// Takes bytes from the input in turn; zero once it is used up.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    unsigned take() { return at < size ? data[at++] : 0; }
};

void put_u16(std::string &into, unsigned value)
{
    into.push_back(static_cast<char>((value >> 8) & 0xff));
    into.push_back(static_cast<char>(value & 0xff));
}

void put_header(std::string &into, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar)
{
    put_u16(into, 0x1234);
    put_u16(into, flags);
    put_u16(into, qd);
    put_u16(into, an);
    put_u16(into, ns);
    put_u16(into, ar);
}

// A record with a root or pointer name, a type and some data.
void put_record(std::string &into, Reader &in, unsigned type)
{
    if (in.take() & 1) {
        put_u16(into, 0xc00c);  // a pointer to the question's name
    } else {
        into.push_back('\0');
    }
    put_u16(into, type);
    put_u16(into, 1);
    put_u16(into, 0);
    put_u16(into, 60);
    size_t data_length = in.take() % 40;
    put_u16(into, static_cast<unsigned>(data_length));
    into.append(data_length, 'r');
}

void check_built(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    // The question: up to 4 labels of 1 to 63 bytes, then type and class.
    std::string question;
    unsigned labels = in.take() % 5;
    for (unsigned i = 0; i < labels; ++i) {
        unsigned length = 1 + in.take() % 63;
        question.push_back(static_cast<char>(length));
        for (unsigned j = 0; j < length; ++j)
            question.push_back(static_cast<char>('a' + in.take() % 26));
    }
    question.push_back('\0');
    put_u16(question, 1);
    put_u16(question, 1);

    // The query: records in the answer and authority sections, then
    // additional ones before the OPT record, which may be left out.
    unsigned answers = in.take() % 3, authority = in.take() % 3, before_opt = in.take() % 3;
    bool with_opt = in.take() % 4 != 0;
    unsigned payload = in.take() << 8;
    payload |= in.take();
    std::string records;
    for (unsigned i = 0; i < answers + authority + before_opt; ++i)
        put_record(records, in, 1 + in.take() % 40);  // any type but OPT
    std::string query;
    put_header(query, 0x0100, 1, answers, authority, before_opt + (with_opt ? 1 : 0));
    query += question + records;
    if (with_opt) {
        query.push_back('\0');
        put_u16(query, DNS_TYPE_OPT);
        put_u16(query, payload);
        put_u16(query, 0);
        put_u16(query, 0);
        put_u16(query, 0);
    }
    size_t expected = with_opt ? payload : 0;
    if (expected < DNS_UDP_CLASSIC_LIMIT)
        expected = DNS_UDP_CLASSIC_LIMIT;
    if (expected > DNS_UDP_PAYLOAD_MAX)
        expected = DNS_UDP_PAYLOAD_MAX;
    if (limit_of(query) != expected)
        fail("the limit is not the OPT record's size within 512 to 65507");
    // Its SERVFAIL: the header with QR, RD, RA and RCODE 2, and the question.
    std::string servfail(query.size(), '\0');
    servfail.resize(build_servfail(exact_copy(query).get(), query.size(),
                                   reinterpret_cast<unsigned char *>(servfail.data())));
    std::string expected_servfail;
    put_header(expected_servfail, 0x8182, 1, 0, 0, 0);
    if (servfail != expected_servfail + question)
        fail("the SERVFAIL of a well-formed query is not its header with RCODE 2 and its question");
    // Any prefix of it cut inside the records is malformed: 512, never more.
    size_t cut_at = DNS_HEADER_SIZE + question.size() + in.take() % (records.size() + 1);
    if (cut_at < query.size() && limit_of(query.substr(0, cut_at)) != DNS_UDP_CLASSIC_LIMIT)
        fail("a query cut short yields a limit other than 512");

    // The answer: the question and records; cut to a limit below its size
    // but above header and question, exactly those remain.
    std::string answer;
    unsigned answer_records = 1 + in.take() % 8;
    put_header(answer, 0x8180, 1, answer_records, 0, 0);
    answer += question;
    for (unsigned i = 0; i < answer_records; ++i)
        put_record(answer, in, 16);
    size_t kept = DNS_HEADER_SIZE + question.size();
    if (answer.size() > kept) {
        size_t limit = kept + in.take() % (answer.size() - kept);
        std::string expected_cut;
        put_header(expected_cut, 0x8180 | (DNS_FLAG_TC << 8), 1, 0, 0, 0);
        expected_cut += question;
        if (truncated(answer, limit) != expected_cut)
            fail("the truncated answer is not the header with TC and the question");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 70000)
        return -1;
    if (data[0] & 1)
        check_built(data + 1, size - 1);
    else
        check_raw(data + 1, size - 1);
    return 0;
}
