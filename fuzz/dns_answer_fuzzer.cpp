// Fuzz target: the answers tovrel-dns builds itself (dns_message.h), the
// SERVFAIL for a query upstream left unanswered and the truncated answer
// for a UDP client that takes less than the server sent. Whatever the
// query, each one built must parse as a DNS message under the strict rules
// of a resolver's parser, checked here by a reader of the harness's own:
// names of at most 255 bytes whose compression pointers only go back to
// before where the labels being read began, every count's records there,
// at most one OPT record, with the root name, among the additional ones,
// and nothing after the last record.
//
// Input layout: bytes 0-1 are a size limit (most significant first, raised
// to 23 and cut to 65507), the rest a message taken as the query and, with
// that query, as the answer to cut to the limit. The query's SERVFAIL, in
// the room a UDP client of it takes and in the room of a TCP message, and
// the truncated answer must each be:
// - nothing for a query shorter than a header, a response (QR set) or one
//   whose question section cannot be read (SERVFAIL); nothing for a message
//   shorter than a header (the truncated answer);
// - otherwise within its room, with the message's ID; for SERVFAIL, QR,
//   the query's OPCODE and RD, RA and RCODE 2; for the truncated answer its
//   flags with TC; its questions, written out uncompressed, or none when
//   they do not fit (QDCOUNT 0); no answer or authority records; an OPT
//   record exactly when the query has one: 1232 bytes, the query's DO bit,
//   version 0, no options.
#include "dns_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The largest message of the TCP form.
constexpr size_t TCP_MESSAGE_MAX = 65535;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "dns_answer_fuzzer: %s\n", what);
    abort();
}

uint16_t u16_at(const unsigned char *at)
{
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

// A heap block of exactly size bytes (at least one), so that
// AddressSanitizer catches a read or a write past it.
std::unique_ptr<unsigned char[]> exact_block(const unsigned char *bytes, size_t size)
{
    std::unique_ptr<unsigned char[]> block(new unsigned char[size ? size : 1]);
    if (bytes != nullptr && size != 0)
        memcpy(block.get(), bytes, size);
    return block;
}

// A resolver's strict reading of a message, byte by byte.
class StrictReader {
public:
    StrictReader(const unsigned char *message, size_t length) : m_(message), length_(length) {}

    size_t at() const { return at_; }
    bool has(size_t count) const { return at_ <= length_ && count <= length_ - at_; }

    // The name at the reading position, uncompressed, the position moved
    // past it; nullopt when a resolver refuses it.
    std::optional<std::string> name()
    {
        std::string out;
        size_t position = at_;
        size_t biggest_pointer = at_;
        std::optional<size_t> resume;
        int hops = 0;
        for (;;) {
            if (position >= length_)
                return std::nullopt;
            unsigned label = m_[position];
            if (label >= 0xc0) {
                if (position + 1 >= length_)
                    return std::nullopt;
                size_t target = ((label & 0x3fu) << 8) | m_[position + 1];
                // tovrel-dns also follows no more pointers than a name of
                // 255 bytes can have labels.
                if (target >= biggest_pointer || ++hops > 127)
                    return std::nullopt;
                if (!resume)
                    resume = position + 2;
                biggest_pointer = target;
                position = target;
                continue;
            }
            if (label >= 0x40)
                return std::nullopt;
            if (position + 1 + label > length_)
                return std::nullopt;
            out.append(reinterpret_cast<const char *>(m_ + position), 1 + label);
            if (out.size() > 255)
                return std::nullopt;
            position += 1 + label;
            if (label == 0)
                break;
        }
        at_ = resume ? *resume : position;
        return out;
    }

    // A question: the name uncompressed, then TYPE and CLASS.
    std::optional<std::string> question()
    {
        auto read = name();
        if (!read || !has(4))
            return std::nullopt;
        read->append(reinterpret_cast<const char *>(m_ + at_), 4);
        at_ += 4;
        return read;
    }

    void skip(size_t count) { at_ += count; }
    uint16_t u16_here() const { return u16_at(m_ + at_); }

private:
    const unsigned char *m_;
    size_t length_;
    size_t at_ = DNS_HEADER_SIZE;
};

// The message's questions as a resolver reads them, uncompressed; nullopt
// when it is shorter than a header or one of them cannot be read.
std::optional<std::vector<std::string>> questions_of(const unsigned char *message, size_t length)
{
    if (length < DNS_HEADER_SIZE)
        return std::nullopt;
    StrictReader reader(message, length);
    std::vector<std::string> questions;
    for (unsigned i = 0; i < u16_at(message + DNS_QDCOUNT_OFFSET); ++i) {
        auto question = reader.question();
        if (!question)
            return std::nullopt;
        questions.push_back(*question);
    }
    return questions;
}

struct ParsedAnswer {
    std::vector<std::string> questions;
    bool has_opt = false;
    std::string opt;  // the whole OPT record, as sent
};

// A whole answer parsed strictly; fails the run when a resolver would
// refuse it.
ParsedAnswer parse_strictly(const std::string &answer)
{
    const auto *m = reinterpret_cast<const unsigned char *>(answer.data());
    auto questions = questions_of(m, answer.size());
    if (!questions)
        fail("a built answer's header or question section cannot be parsed");
    ParsedAnswer parsed;
    parsed.questions = *questions;
    StrictReader reader(m, answer.size());
    for (size_t i = 0; i < parsed.questions.size(); ++i)
        (void)reader.question();
    unsigned answers = u16_at(m + DNS_ANCOUNT_OFFSET) + u16_at(m + DNS_NSCOUNT_OFFSET);
    unsigned records = answers + u16_at(m + DNS_ARCOUNT_OFFSET);
    for (unsigned i = 0; i < records; ++i) {
        size_t start = reader.at();
        auto owner = reader.name();
        if (!owner || !reader.has(10))
            fail("a built answer's record cannot be parsed");
        bool opt = reader.u16_here() == DNS_TYPE_OPT;
        reader.skip(8);
        size_t data_length = reader.u16_here();
        reader.skip(2);
        if (!reader.has(data_length))
            fail("a built answer's record data runs past its end");
        reader.skip(data_length);
        if (opt) {
            if (i < answers || parsed.has_opt || *owner != std::string(1, '\0'))
                fail("a built answer's OPT record is not one, with the root name, among the additional records");
            parsed.has_opt = true;
            parsed.opt = answer.substr(start, reader.at() - start);
        }
    }
    if (reader.at() != answer.size())
        fail("a built answer has bytes after its last record");
    return parsed;
}

// The OPT record tovrel-dns must answer a query's with.
std::string own_opt(bool dnssec_ok)
{
    std::string opt = {'\0', '\0', static_cast<char>(DNS_TYPE_OPT), static_cast<char>(DNS_OWN_UDP_PAYLOAD >> 8),
                       static_cast<char>(DNS_OWN_UDP_PAYLOAD & 0xff), '\0', '\0',
                       static_cast<char>(dnssec_ok ? DNS_EDNS_FLAG_DO : 0), '\0', '\0', '\0'};
    return opt;
}

// What every answer built for the query must have beyond its flags: its
// ID, the source's questions (none when they cannot be read or do not
// fit), no answer or authority records, and an OPT record exactly when the
// query has one.
void check_built(const std::string &built, size_t room, const unsigned char *source, size_t source_length,
                 const std::string &query)
{
    if (built.size() > room)
        fail("a built answer is larger than its room");
    ParsedAnswer parsed = parse_strictly(built);
    const auto *b = reinterpret_cast<const unsigned char *>(built.data());
    if (u16_at(b) != u16_at(source))
        fail("a built answer's ID is not the message's");
    edns_request edns = find_edns(reinterpret_cast<const unsigned char *>(query.data()), query.size());
    auto expected = questions_of(source, source_length);
    size_t whole = DNS_HEADER_SIZE + (edns.present ? DNS_OPT_RECORD_SIZE : 0);
    for (const std::string &question : expected ? *expected : std::vector<std::string>{})
        whole += question.size();
    bool fit = expected && whole <= room;
    if (parsed.questions != (fit ? *expected : std::vector<std::string>{}))
        fail("a built answer's questions are not the message's uncompressed when they can be read and fit, or "
             "not none otherwise");
    if (u16_at(b + DNS_ANCOUNT_OFFSET) != 0 || u16_at(b + DNS_NSCOUNT_OFFSET) != 0)
        fail("a built answer counts answer or authority records");
    if (parsed.has_opt != edns.present)
        fail("a built answer has an OPT record although the query has none, or none although it has");
    if (edns.present && parsed.opt != own_opt(edns.dnssec_ok))
        fail("a built answer's OPT record is not 1232 bytes, the query's DO bit, version 0 and no options");
}

void check_servfail(const std::string &query, size_t room)
{
    auto q = exact_block(reinterpret_cast<const unsigned char *>(query.data()), query.size());
    auto out = exact_block(nullptr, room);
    size_t length = build_servfail(q.get(), query.size(), out.get(), room);
    if (memcmp(q.get(), query.data(), query.size()) != 0)
        fail("building SERVFAIL changed the query");
    bool answerable = query.size() >= DNS_HEADER_SIZE && (q[DNS_FLAGS_OFFSET] & DNS_FLAG_QR) == 0 &&
                      questions_of(q.get(), query.size());
    if (!answerable) {
        if (length != 0)
            fail("SERVFAIL for a response or a query whose question cannot be read");
        return;
    }
    std::string built(reinterpret_cast<const char *>(out.get()), length);
    check_built(built, room, q.get(), query.size(), query);
    if (out[DNS_FLAGS_OFFSET] != (DNS_FLAG_QR | (q[DNS_FLAGS_OFFSET] & (DNS_OPCODE_MASK | DNS_FLAG_RD))) ||
        out[DNS_FLAGS_OFFSET + 1] != (DNS_FLAG_RA | DNS_RCODE_SERVFAIL))
        fail("SERVFAIL's flags are not QR with the query's OPCODE and RD, RA and RCODE 2");
}

void check_truncated(const std::string &message, size_t limit)
{
    auto m = exact_block(reinterpret_cast<const unsigned char *>(message.data()), message.size());
    auto out = exact_block(nullptr, limit);
    size_t length = build_truncated_answer(m.get(), message.size(), limit, m.get(), message.size(), out.get());
    if (memcmp(m.get(), message.data(), message.size()) != 0)
        fail("building the truncated answer changed the answer");
    if (message.size() < DNS_HEADER_SIZE) {
        if (length != 0)
            fail("a truncated answer built from less than a header");
        return;
    }
    std::string built(reinterpret_cast<const char *>(out.get()), length);
    check_built(built, limit, m.get(), message.size(), message);
    if (memcmp(out.get(), m.get(), DNS_FLAGS_OFFSET) != 0 || out[DNS_FLAGS_OFFSET] != (m[DNS_FLAGS_OFFSET] | DNS_FLAG_TC) ||
        out[DNS_FLAGS_OFFSET + 1] != m[DNS_FLAGS_OFFSET + 1])
        fail("the truncated answer's ID or flags are not the answer's with TC set");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 70000)
        return -1;
    size_t limit = u16_at(data);
    if (limit < DNS_HEADER_SIZE + DNS_OPT_RECORD_SIZE)
        limit = DNS_HEADER_SIZE + DNS_OPT_RECORD_SIZE;
    if (limit > DNS_UDP_PAYLOAD_MAX)
        limit = DNS_UDP_PAYLOAD_MAX;
    std::string message(reinterpret_cast<const char *>(data + 2), size - 2);
    check_servfail(message, udp_answer_limit(reinterpret_cast<const unsigned char *>(message.data()), message.size()));
    check_servfail(message, TCP_MESSAGE_MAX);
    check_truncated(message, limit);
    return 0;
}
