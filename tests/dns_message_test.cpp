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

TEST(DnsAnswerTruncation, HeaderWithTcAndQuestionWithinTheLimit)
{
    Bytes answer = header(0x85, 1, 3, 0, 1) + QUESTION + A_RECORD + A_RECORD + A_RECORD + opt(1232);
    ASSERT_EQ(answer.size(), 83u);
    // The header with TC (0x02 in [2]), counts [6:12) zeroed, QDCOUNT kept.
    Bytes truncated = Bytes{0xab, 0xcd, 0x87, 0x80, 0, 1, 0, 0, 0, 0, 0, 0} + QUESTION;
    Bytes header_alone = {0xab, 0xcd, 0x87, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char *label;
        Bytes answer;
        size_t limit;
        Bytes expected;
    } cases[] = {
        {"within the limit: unchanged", answer, 83, answer},
        {"one byte over", answer, 82, truncated},
        {"limit just the header and question", answer, 24, truncated},
        {"the question does not fit: the header alone", answer, 23, header_alone},
        {"the question runs past the end: the header alone", header(0x85, 2, 0, 0, 0) + QUESTION + Bytes(30, 'x'), 20,
         header_alone},
        {"a limit below a header counts as a header", answer, 3, header_alone},
    };
    for (const Case &c : cases) {
        Bytes message = c.answer;
        size_t length = truncate_answer(message.data(), message.size(), c.limit);
        EXPECT_EQ(Bytes(message.begin(), message.begin() + static_cast<long>(length)), c.expected) << c.label;
    }
}

}  // namespace
