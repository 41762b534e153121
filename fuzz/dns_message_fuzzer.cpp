// Fuzz target: what tovrel-dns reads inside a DNS message (dns_message.h),
// the only place where it looks into one. Every routine is run on a copy of
// exactly the message's length on the heap, so a read past its end is
// caught by AddressSanitizer.
//
// Input layout: byte 0 picks the way (bit 0).
// - 0, raw: bytes 1-2 are skipped and the rest is a message taken as a
//   query, whose limit must lie within 512 and 65507. The layout is
//   dns_answer_fuzzer's behind that byte 0, which checks the answers built
//   from any message.
// - 1, built: the rest shapes a well-formed query (a name whose labels come
//   from the input, records before the OPT record, the OPT record's size
//   and DO bit) and an answer to it with records; the limit found, the
//   query's SERVFAIL and the truncated answer must be exactly what was
//   built, an OPT record of tovrel-dns's own in both when the query has one.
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

// The answer cut to limit for the query, written into room of exactly
// limit bytes.
std::string truncated(const std::string &answer, size_t limit, const std::string &query)
{
    auto in = exact_copy(answer);
    auto asked = exact_copy(query);
    auto out = exact_copy(std::string(limit, '\0'));
    size_t kept = build_truncated_answer(in.get(), answer.size(), limit, asked.get(), query.size(), out.get());
    return std::string(reinterpret_cast<char *>(out.get()), kept);
}

void check_raw(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    std::string message(reinterpret_cast<const char *>(data + 2), size - 2);
    size_t query_limit = limit_of(message);
    if (query_limit < DNS_UDP_CLASSIC_LIMIT || query_limit > DNS_UDP_PAYLOAD_MAX)
        fail("the limit of a query lies outside 512 to 65507");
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

// An OPT record without options: the root name, TYPE 41, the payload size,
// extended RCODE and version 0, and the DO bit as given.
std::string opt_record(unsigned payload, bool dnssec_ok)
{
    std::string opt(1, '\0');
    put_u16(opt, DNS_TYPE_OPT);
    put_u16(opt, payload);
    put_u16(opt, 0);
    put_u16(opt, dnssec_ok ? 0x8000 : 0);
    put_u16(opt, 0);
    return opt;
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
    bool dnssec_ok = (in.take() & 1) != 0;
    std::string records;
    for (unsigned i = 0; i < answers + authority + before_opt; ++i)
        put_record(records, in, 1 + in.take() % 40);  // any type but OPT
    std::string query;
    put_header(query, 0x0100, 1, answers, authority, before_opt + (with_opt ? 1 : 0));
    query += question + records;
    if (with_opt)
        query += opt_record(payload, dnssec_ok);
    // What tovrel-dns answers the query's OPT record with.
    std::string own_opt = with_opt ? opt_record(DNS_OWN_UDP_PAYLOAD, dnssec_ok) : "";
    unsigned own_records = with_opt ? 1 : 0;
    size_t expected = with_opt ? payload : 0;
    if (expected < DNS_UDP_CLASSIC_LIMIT)
        expected = DNS_UDP_CLASSIC_LIMIT;
    if (expected > DNS_UDP_PAYLOAD_MAX)
        expected = DNS_UDP_PAYLOAD_MAX;
    if (limit_of(query) != expected)
        fail("the limit is not the OPT record's size within 512 to 65507");
    // Its SERVFAIL: the header with QR, RD, RA and RCODE 2, the question
    // and our own OPT record.
    auto servfail_room = exact_copy(std::string(expected, '\0'));
    std::string servfail(reinterpret_cast<char *>(servfail_room.get()),
                         build_servfail(exact_copy(query).get(), query.size(), servfail_room.get(), expected));
    std::string expected_servfail;
    put_header(expected_servfail, 0x8182, 1, 0, 0, own_records);
    if (servfail != expected_servfail + question + own_opt)
        fail("the SERVFAIL of a well-formed query is not its header with RCODE 2, its question and our OPT record");
    // Any prefix of it cut inside the records is malformed: 512, never more.
    size_t cut_at = DNS_HEADER_SIZE + question.size() + in.take() % (records.size() + 1);
    if (cut_at < query.size() && limit_of(query.substr(0, cut_at)) != DNS_UDP_CLASSIC_LIMIT)
        fail("a query cut short yields a limit other than 512");

    // The answer: the question and records; cut to a limit below its size
    // but above header, question and OPT record, exactly those remain; below
    // that, the header and OPT record.
    std::string answer;
    unsigned answer_records = 1 + in.take() % 8;
    put_header(answer, 0x8180, 1, answer_records, 0, 0);
    answer += question;
    for (unsigned i = 0; i < answer_records; ++i)
        put_record(answer, in, 16);
    size_t kept = DNS_HEADER_SIZE + question.size();
    if (answer.size() > kept) {
        size_t limit = kept + in.take() % (answer.size() - kept);
        // Never below what the header and an OPT record need.
        if (limit < DNS_HEADER_SIZE + DNS_OPT_RECORD_SIZE)
            limit = DNS_HEADER_SIZE + DNS_OPT_RECORD_SIZE;
        bool question_fits = kept + own_opt.size() <= limit;
        std::string expected_cut;
        put_header(expected_cut, 0x8180 | (DNS_FLAG_TC << 8), question_fits ? 1 : 0, 0, 0, own_records);
        expected_cut += (question_fits ? question : "") + own_opt;
        if (truncated(answer, limit, query) != expected_cut)
            fail("the truncated answer is not the header with TC, the question if it fits and our OPT record");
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
