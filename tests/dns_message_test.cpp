// What tovrel-dns reads inside a DNS message: the UDP size a query allows
// (its EDNS0 OPT record) and the truncated answer, as tables of messages
// written out byte by byte with their offsets.
#include "dns_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// [0:2) id, [2:4) flags, [4:6) QDCOUNT, [6:8) ANCOUNT, [8:10) NSCOUNT,
// [10:12) ARCOUNT.
Bytes header(uint8_t flags_high, uint8_t qd, uint8_t an, uint8_t ns, uint8_t ar)
{
    return {0xab, 0xcd, flags_high, 0x80, 0, qd, 0, an, 0, ns, 0, ar};
}

// [12:22) the question "a.test" A IN: 1 'a' 4 't' 'e' 's' 't' 0, then
// [20:22) type 1, [22:24) class 1.
const Bytes QUESTION = {1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
// An OPT record: root name, type 41, the payload size as its class, TTL 0,
// no data: 11 bytes.
Bytes opt(uint16_t payload)
{
    return {0, 0, 41, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload & 0xff), 0, 0, 0, 0, 0, 0};
}
// An A record named by a pointer to the question (offset 12): 16 bytes.
const Bytes A_RECORD = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 10};

size_t limit_of(const Bytes &query)
{
    return udp_answer_limit(query.data(), query.size());
}

TEST(DnsQueryUdpLimit, TakenFromTheOptRecordWithinItsBounds)
{
    struct Case {
        const char *label;
        Bytes query;
        size_t limit;
    } cases[] = {
        {"no additional record", header(1, 1, 0, 0, 0) + QUESTION, 512},
        {"OPT 1232 right after the question", header(1, 1, 0, 0, 1) + QUESTION + opt(1232), 1232},
        {"OPT 4096", header(1, 1, 0, 0, 1) + QUESTION + opt(4096), 4096},
        {"OPT below 512 counts as 512", header(1, 1, 0, 0, 1) + QUESTION + opt(100), 512},
        {"OPT 65535 is cut to a datagram's 65507", header(1, 1, 0, 0, 1) + QUESTION + opt(65535), 65507},
        {"OPT behind an answer and an authority record", header(1, 1, 1, 1, 1) + QUESTION + A_RECORD + A_RECORD + opt(2048),
         2048},
        {"OPT as the second additional record", header(1, 1, 0, 0, 2) + QUESTION + A_RECORD + opt(1400), 1400},
        {"additional records without OPT", header(1, 1, 0, 0, 1) + QUESTION + A_RECORD, 512},
        {"no question, OPT at [12:23)", header(1, 0, 0, 0, 1) + opt(3000), 3000},
        // [12] a label of 64: neither a plain label nor a pointer.
        {"bad label type in the question", header(1, 1, 0, 0, 1) + Bytes{0x40, 'a', 0, 0, 1, 0, 1} + opt(4096), 512},
        // ARCOUNT 2 but only the OPT record is there, first: found before the end.
        {"OPT first of more records than there are", header(1, 1, 0, 0, 2) + QUESTION + opt(1500), 1500},
        // ANCOUNT 1 with no record: the OPT is read as the answer record.
        {"answer record announced but missing", header(1, 1, 1, 0, 1) + QUESTION + opt(4096), 512},
        {"header only", header(1, 0, 0, 0, 0), 512},
        {"shorter than a header", {0xab, 0xcd, 1}, 512},
        {"empty", {}, 512},
    };
    for (const Case &c : cases)
        EXPECT_EQ(limit_of(c.query), c.limit) << c.label;
}

TEST(DnsQueryUdpLimit, EveryPrefixOfAQueryWithOptIsMalformedAnd512)
{
    Bytes query = header(1, 1, 1, 0, 1) + QUESTION + A_RECORD + opt(4096);
    ASSERT_EQ(limit_of(query), 4096u);
    for (size_t length = 0; length < query.size(); ++length) {
        Bytes prefix(query.begin(), query.begin() + static_cast<long>(length));
        EXPECT_EQ(limit_of(prefix), 512u) << "first " << length << " bytes";
    }
}

TEST(DnsMessageNames, SkippedToTheirEndOrRefused)
{
    struct Case {
        const char *label;
        Bytes message;
        size_t at;
        size_t end;  // 0: malformed
    } cases[] = {
        {"root", {0}, 0, 1},
        {"two labels", {1, 'a', 2, 'b', 'c', 0}, 0, 6},
        {"a pointer ends the name", {1, 'a', 0xc0, 0x00}, 0, 4},
        {"a pointer cut after its first byte", {1, 'a', 0xc0}, 0, 0},
        {"a label running past the end", {5, 'a', 'b'}, 0, 0},
        {"no root label", {1, 'a'}, 0, 0},
        {"label type 10", {0x80, 0}, 0, 0},
        {"starting past the end", {0}, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(skip_name(c.message.data(), c.message.size(), c.at), c.end) << c.label;
}

// The OPT record tovrel-dns answers an OPT record with: root name, type 41,
// class 1232 (0x04d0), TTL 0 or DO (0x8000 in its flags), no data.
Bytes own_opt(bool dnssec_ok)
{
    return {0, 0, 41, 0x04, 0xd0, 0, 0, static_cast<uint8_t>(dnssec_ok ? 0x80 : 0), 0, 0, 0};
}
Bytes opt_with_do(uint16_t payload)
{
    Bytes record = opt(payload);
    record[7] = 0x80;
    return record;
}

TEST(DnsAnswerTruncation, HeaderWithTcQuestionAndOurOptWithinTheLimit)
{
    Bytes answer = header(0x85, 1, 3, 0, 1) + QUESTION + A_RECORD + A_RECORD + A_RECORD + opt(1232);
    ASSERT_EQ(answer.size(), 83u);
    Bytes plain = header(1, 1, 0, 0, 0) + QUESTION;
    Bytes edns = header(1, 1, 0, 0, 1) + QUESTION + opt(4096);
    Bytes dnssec = header(1, 1, 0, 0, 1) + QUESTION + opt_with_do(1232);
    // The header with TC (0x02 in [2]), counts [6:10) zeroed, QDCOUNT kept,
    // ARCOUNT 1 with our OPT record.
    Bytes truncated = Bytes{0xab, 0xcd, 0x87, 0x80, 0, 1, 0, 0, 0, 0, 0, 0} + QUESTION;
    Bytes header_alone = {0xab, 0xcd, 0x87, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes with_opt = Bytes{0xab, 0xcd, 0x87, 0x80, 0, 1, 0, 0, 0, 0, 0, 1} + QUESTION + own_opt(false);
    // [12] a pointer to [24], past the question: the question cannot be read.
    Bytes forward = header(0x85, 1, 1, 0, 0) + Bytes{0xc0, 24, 0, 1, 0, 1} + A_RECORD + Bytes(40, 'x');
    // [24] the second question is a pointer back to the first's name.
    Bytes backward = header(0x85, 2, 0, 0, 0) + QUESTION + Bytes{0xc0, 12, 0, 16, 0, 1} + Bytes(40, 'x');
    struct Case {
        const char *label;
        Bytes answer;
        Bytes query;
        size_t limit;
        Bytes expected;
    } cases[] = {
        {"one byte over", answer, plain, 82, truncated},
        {"limit just the header and question", answer, plain, 24, truncated},
        {"the question does not fit: the header alone", answer, plain, 23, header_alone},
        {"the question runs past the end: the header alone", header(0x85, 2, 0, 0, 0) + QUESTION + Bytes(30, 'x'),
         plain, 40, header_alone},
        {"a query with OPT: ours, 1232, DO clear", answer, edns, 82, with_opt},
        {"a query with DO: ours with DO", answer, dnssec, 82,
         Bytes{0xab, 0xcd, 0x87, 0x80, 0, 1, 0, 0, 0, 0, 0, 1} + QUESTION + own_opt(true)},
        {"the question and OPT do not fit: header and OPT", answer, edns, 34,
         Bytes{0xab, 0xcd, 0x87, 0x80, 0, 0, 0, 0, 0, 0, 0, 1} + own_opt(false)},
        {"a forward pointer in the question: the header alone", forward, plain, 40, header_alone},
        {"a pointer back to an earlier question is written out", backward, plain, 60,
         Bytes{0xab, 0xcd, 0x87, 0x80, 0, 2, 0, 0, 0, 0, 0, 0} + QUESTION + Bytes{1, 'a', 4, 't', 'e', 's', 't', 0, 0, 16, 0, 1}},
    };
    for (const Case &c : cases) {
        Bytes out(c.limit);
        size_t length = build_truncated_answer(c.answer.data(), c.answer.size(), c.limit, c.query.data(),
                                               c.query.size(), out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), c.expected) << c.label;
    }
}

// [12:] names that no resolver reads, or that only one that follows
// pointers strictly backwards and stops at 255 bytes refuses.
TEST(DnsServfail, QuestionWrittenOutUncompressedOrNoAnswerAtAll)
{
    Bytes long_name;  // 5 labels of 63: 321 bytes with the root
    for (int i = 0; i < 5; ++i) {
        long_name.push_back(63);
        long_name.insert(long_name.end(), 63, 'x');
    }
    long_name.push_back(0);
    ASSERT_EQ(long_name.size(), 321u);
    Bytes longest;  // 3 labels of 63 and one of 61: 255 bytes
    for (int i = 0; i < 4; ++i) {
        longest.push_back(i < 3 ? 63 : 61);
        longest.insert(longest.end(), i < 3 ? 63 : 61, 'y');
    }
    longest.push_back(0);
    ASSERT_EQ(longest.size(), 255u);
    const Bytes TYPE_CLASS = {0, 1, 0, 1};
    // The SERVFAIL's header: QR, RD, RA, RCODE 2.
    auto servfail_header = [](uint8_t qd, uint8_t ar) { return Bytes{0xab, 0xcd, 0x81, 0x82, 0, qd, 0, 0, 0, 0, 0, ar}; };
    struct Case {
        const char *label;
        Bytes query;
        Bytes expected;  // empty: no answer
    } cases[] = {
        {"plain", header(1, 1, 0, 0, 0) + QUESTION, servfail_header(1, 0) + QUESTION},
        {"OPT: ours", header(1, 1, 0, 0, 1) + QUESTION + opt(1232), servfail_header(1, 1) + QUESTION + own_opt(false)},
        {"DO copied", header(1, 1, 0, 0, 1) + QUESTION + opt_with_do(4096),
         servfail_header(1, 1) + QUESTION + own_opt(true)},
        {"no question", header(1, 0, 0, 0, 0), servfail_header(0, 0)},
        {"a pointer to itself", header(1, 1, 0, 0, 0) + Bytes{0xc0, 12} + TYPE_CLASS, {}},
        {"a pointer past the end", header(1, 1, 0, 0, 1) + Bytes{0xc0, 0x1c} + TYPE_CLASS + opt(1232), {}},
        {"a forward pointer", header(1, 1, 0, 0, 0) + Bytes{0xc0, 18} + TYPE_CLASS + Bytes{1, 'a', 0}, {}},
        // [12] 1 'a' then a pointer to [12]: back to where the name began.
        {"a loop through a label", header(1, 1, 0, 0, 0) + Bytes{1, 'a', 0xc0, 12} + TYPE_CLASS, {}},
        // [24] the second name points to [26], which points back to [24].
        {"a loop between two pointers", header(1, 2, 0, 0, 0) + QUESTION + Bytes{0xc0, 26, 0xc0, 24} + TYPE_CLASS, {}},
        {"a name of 321 bytes", header(1, 1, 0, 0, 0) + long_name + TYPE_CLASS, {}},
        {"a name of 255 bytes", header(1, 1, 0, 0, 0) + longest + TYPE_CLASS,
         servfail_header(1, 0) + longest + TYPE_CLASS},
        {"a label cut by the end", header(1, 1, 0, 0, 0) + Bytes{5, 'a', 'b'}, {}},
        {"type and class cut by the end", header(1, 1, 0, 0, 0) + Bytes{1, 'a', 0, 0, 1}, {}},
        {"label type 01", header(1, 1, 0, 0, 0) + Bytes{0x41, 'a', 0} + TYPE_CLASS, {}},
        {"a response", header(0x81, 1, 0, 0, 0) + QUESTION, {}},
        // [24] the second question names the first through a pointer.
        {"a pointer back is followed", header(1, 2, 0, 0, 0) + QUESTION + Bytes{2, 'b', 'b', 0xc0, 12} + TYPE_CLASS,
         servfail_header(2, 0) + QUESTION + Bytes{2, 'b', 'b', 1, 'a', 4, 't', 'e', 's', 't', 0} + TYPE_CLASS},
    };
    for (const Case &c : cases) {
        Bytes out(512);
        size_t length = build_servfail(c.query.data(), c.query.size(), out.data(), out.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), c.expected) << c.label;
    }
    // Questions that do not fit the room: the header alone, QDCOUNT 0.
    Bytes two = header(1, 2, 0, 0, 0) + longest + TYPE_CLASS + Bytes{0xc0, 12} + TYPE_CLASS;
    Bytes out(512);
    size_t length = build_servfail(two.data(), two.size(), out.data(), out.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), servfail_header(0, 0));
}

}  // namespace
