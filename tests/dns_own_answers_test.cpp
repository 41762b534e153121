// The answers tovrel-dns builds itself, through the real process: a table
// of hostile questions, each without EDNS, with an OPT record and with DO
// set, sent over UDP and over TCP while upstream fails in one way (the
// proxy refuses, the tunnel closes unanswered, the answer is cut short), or
// answered too large for UDP. Every answer that comes back is parsed by
// dnspython; a question that cannot be read gets no answer at all.
#include "dns_fixture.h"

#include <cstdio>
#include <map>
#include <sstream>

using namespace dnstest;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t FOLLOW_UP_ID = 0x0202;
constexpr uint16_t FIRST_ID = 0x1000;
constexpr uint16_t QUERY_OPT_SIZE = 1232;
// Larger than any query of the table allows over UDP.
constexpr size_t TOO_LARGE_ANSWER = 1400;

void put_u16(std::string &into, unsigned value)
{
    into.push_back(static_cast<char>((value >> 8) & 0xff));
    into.push_back(static_cast<char>(value & 0xff));
}

std::string type_class(unsigned type, unsigned klass = 1)
{
    std::string bytes;
    put_u16(bytes, type);
    put_u16(bytes, klass);
    return bytes;
}

std::string bytes_of(std::initializer_list<unsigned> values)
{
    std::string bytes;
    for (unsigned v : values)
        bytes.push_back(static_cast<char>(v));
    return bytes;
}

// A name in wire form from its labels.
std::string wire_name(std::initializer_list<std::string> labels)
{
    std::string name;
    for (const std::string &label : labels)
        name += static_cast<char>(label.size()) + label;
    return name + '\0';
}

// Labels of the given sizes, each of one repeated letter.
std::string long_name(std::initializer_list<size_t> sizes)
{
    std::string name;
    for (size_t size : sizes)
        name += static_cast<char>(size) + std::string(size, 'x');
    return name + '\0';
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        unsigned byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

// A question as the parse script prints it.
std::string question_text(const std::string &name, unsigned type, unsigned klass = 1)
{
    return hex(name) + "/" + std::to_string(type) + "/" + std::to_string(klass);
}

struct HostileRow {
    const char *name;
    uint16_t qdcount;
    std::string question;  // the bytes from offset 12 on, before any OPT record
    // The questions, uncompressed, that an answer must hold; readable false
    // when no resolver reads the question, which then gets no SERVFAIL.
    std::vector<std::string> expected;
    bool readable;
    // Whether the row is also sent with an OPT record after its question;
    // not for a question whose bytes would swallow the record.
    bool with_opt_variants = true;
    // Whether the question still reads in the echoed query with QR set
    // and TOO_LARGE_ANSWER bytes of 'x' behind it, the scripted server's
    // answer when it answers too much, and what it reads as then.
    bool readable_when_echoed = readable;
    std::vector<std::string> echoed_questions = expected;
};

const std::vector<HostileRow> &hostile_rows()
{
    static const std::vector<HostileRow> rows = [] {
        std::string alpha = wire_name({"alpha", "test"});
        std::string longest = long_name({63, 63, 63, 61});
        std::string too_long = long_name({63, 63, 63, 63, 63});
        return std::vector<HostileRow>{
            {"plain", 1, alpha + type_class(1), {question_text(alpha, 1)}, true},
            // [12] the first name; [28] "bb" and a pointer back to [12].
            {"a pointer back to the first question", 2, alpha + type_class(1) + "\x02" "bb" + bytes_of({0xc0, 12}) + type_class(16),
             {question_text(alpha, 1), question_text(wire_name({"bb", "alpha", "test"}), 16)}, true},
            // [12] a pointer to [2]: the flags 01 00 read as a label of one
            // zero byte, then [4] the root.
            // Echoed with QR set, the flags' 81 is label type 10.
            {"a pointer back into the header", 1, bytes_of({0xc0, 2}) + type_class(1),
             {question_text(bytes_of({1, 0, 0}), 1)}, true, true, false},
            {"a name of 255 bytes", 1, longest + type_class(1), {question_text(longest, 1)}, true},
            {"a pointer to itself", 1, bytes_of({0xc0, 12}) + type_class(1), {}, false},
            {"a pointer past the end", 1, bytes_of({0xff, 0xff}) + type_class(1), {}, false},
            // [12] a pointer to [14], where the type's 00 would be the root.
            {"a forward pointer", 1, bytes_of({0xc0, 14}) + type_class(1), {}, false},
            {"a loop through a label", 1, bytes_of({1, 'a', 0xc0, 12}) + type_class(1), {}, false},
            // [12] points to [14], which points back to [12].
            {"two pointers at each other", 1, bytes_of({0xc0, 14, 0xc0, 12, 0, 1}), {}, false},
            {"a name of 321 bytes", 1, too_long + type_class(1), {}, false},
            {"a label cut by the end", 1, bytes_of({5, 'a', 'b'}), {}, false, false},
            // Behind the echoed query, the filler's "xx" is the class.
            {"type and class cut by the end", 1, wire_name({"a"}) + bytes_of({0, 1}), {}, false, false, true,
             {question_text(wire_name({"a"}), 1, 0x7878)}},
            {"label type 01", 1, bytes_of({0x41, 'a', 0}) + type_class(1), {}, false, false},
            {"label type 10", 1, bytes_of({0x81, 'a', 0}) + type_class(1), {}, false, false},
        };
    }();
    return rows;
}

enum class Edns { NONE, OPT, DNSSEC_OK };

struct HostileQuery {
    std::string label;
    std::string message;
    const HostileRow *row;
    Edns edns;
};

// Every row without EDNS, and with OPT 1232 and with DO as well where the
// row takes them; each query with an id of its own.
std::vector<HostileQuery> hostile_queries()
{
    std::vector<HostileQuery> queries;
    for (const HostileRow &row : hostile_rows()) {
        for (Edns edns : {Edns::NONE, Edns::OPT, Edns::DNSSEC_OK}) {
            if (edns != Edns::NONE && !row.with_opt_variants)
                continue;
            std::string m;
            put_u16(m, FIRST_ID + static_cast<unsigned>(queries.size()));
            put_u16(m, 0x0100);  // RD
            put_u16(m, row.qdcount);
            put_u16(m, 0);
            put_u16(m, 0);
            put_u16(m, edns == Edns::NONE ? 0 : 1);
            m += row.question;
            if (edns != Edns::NONE) {
                m += '\0';
                put_u16(m, 41);
                put_u16(m, QUERY_OPT_SIZE);
                put_u16(m, 0);
                put_u16(m, edns == Edns::DNSSEC_OK ? 0x8000 : 0);
                put_u16(m, 0);
            }
            const char *variant = edns == Edns::NONE ? "" : edns == Edns::OPT ? ", OPT" : ", OPT with DO";
            queries.push_back({std::string(row.name) + variant, m, &row, edns});
        }
    }
    return queries;
}

enum class Upstream { PROXY_REFUSES, TUNNEL_CLOSED, ANSWER_CUT, ANSWER_TOO_LARGE };

const char *upstream_name(Upstream upstream)
{
    switch (upstream) {
    case Upstream::PROXY_REFUSES:
        return "ProxyRefuses";
    case Upstream::TUNNEL_CLOSED:
        return "TunnelClosedUnanswered";
    case Upstream::ANSWER_CUT:
        return "AnswerCutShort";
    case Upstream::ANSWER_TOO_LARGE:
        return "AnswerTooLargeForUdp";
    }
    return "";
}

// What the parse script must print for the answer to the query, or
// "nothing" when it must get none.
std::string expected_answer(const HostileQuery &q, Upstream upstream)
{
    bool truncated = upstream == Upstream::ANSWER_TOO_LARGE;
    if (!truncated && !q.row->readable)
        return "nothing";
    std::string questions;
    // A truncated answer whose question cannot be read is its header alone.
    std::vector<std::string> none;
    const std::vector<std::string> &expected = !truncated          ? q.row->expected
                                               : q.row->readable_when_echoed ? q.row->echoed_questions
                                                                             : none;
    for (const std::string &question : expected)
        questions += (questions.empty() ? "" : ";") + question;
    std::string opt = q.edns == Edns::NONE ? "none" : q.edns == Edns::OPT ? "1232/0/0/0" : "1232/1/0/0";
    // The truncated answer is the echoed query's header with TC: RCODE 0.
    return "ok id=" + std::to_string(message_id(q.message)) + " rcode=" + (truncated ? "0" : "2") +
           " tc=" + (truncated ? "1" : "0") + " qd=" + questions + " an=0 ns=0 opt=" + opt;
}

// Each answer parsed by the script, by file name; the script's whole
// output in *printed.
std::map<std::string, std::string> parse_with_dnspython(const testsupport::TempDir &dir,
                                                        const std::vector<std::string> &files, std::string *printed)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-I", DNS_PARSE_SCRIPT};
    for (const std::string &file : files)
        argv.push_back(dir.file(file));
    std::map<std::string, std::string> parsed;
    if (run_command(argv, printed) != 0)
        return parsed;
    std::istringstream lines(*printed);
    std::string line;
    while (std::getline(lines, line)) {
        size_t blank = line.find(' ');
        if (blank != std::string::npos)
            parsed[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return parsed;
}

class DnsOwnAnswers : public RelayFixture, public testing::WithParamInterface<Upstream> {
protected:
    void start_upstream()
    {
        switch (GetParam()) {
        case Upstream::PROXY_REFUSES:
            start_scripted(echo_answer, {ProxyScript::refuse("403")});
            break;
        case Upstream::TUNNEL_CLOSED:
            start_scripted([](const std::string &) { return ScriptedAnswer{{}, 0ms, true}; });
            break;
        case Upstream::ANSWER_CUT:
            start_scripted([](const std::string &query) {
                return ScriptedAnswer{{tcp_form(echoed(query)).substr(0, 7)}, 0ms, true};
            });
            break;
        case Upstream::ANSWER_TOO_LARGE:
            start_scripted([](const std::string &query) {
                return ScriptedAnswer{{tcp_form(echoed(query) + std::string(TOO_LARGE_ANSWER, 'x'))}, 0ms, true};
            });
            break;
        }
    }

    // What a UDP client gets for the query: datagrams are taken one per
    // pass in arrival order, so once a query sent after it is answered,
    // the query's own answer, if any, has come before.
    std::optional<std::string> over_udp(const std::string &query)
    {
        UdpClient udp;
        std::string follow_up = dns_query(FOLLOW_UP_ID, ALPHA_NAME, TYPE_A);
        EXPECT_TRUE(udp.send_to_relay(query));
        EXPECT_TRUE(udp.send_to_relay(follow_up));
        std::optional<std::string> answer;
        for (int i = 0; i < 4; ++i) {
            auto datagram = udp.receive(15s);
            if (!datagram) {
                ADD_FAILURE() << "the query sent after it was not answered";
                break;
            }
            if (message_id(datagram->bytes) == FOLLOW_UP_ID)
                break;
            EXPECT_FALSE(answer) << "answered twice";
            answer = datagram->bytes;
        }
        return answer;
    }

    // What a TCP client gets: an answer, or its connection closed.
    std::optional<std::string> over_tcp(const std::string &query)
    {
        TcpClient tcp;
        EXPECT_TRUE(tcp.connected());
        EXPECT_TRUE(tcp.send(tcp_form(query)));
        auto answer = tcp.read_message(15s);
        if (!answer) {
            EXPECT_TRUE(tcp.closed_by_relay(1s)) << "neither answered nor closed";
        }
        return answer;
    }
};

TEST_P(DnsOwnAnswers, EveryAnswerParsesAndUnreadableQuestionsGetNone)
{
    start_upstream();
    if (HasFatalFailure())
        return;
    std::vector<HostileQuery> queries = hostile_queries();
    bool with_tcp = GetParam() != Upstream::ANSWER_TOO_LARGE;
    struct Sent {
        std::string label;
        std::string file;  // empty when nothing came back
        std::string expected;
    };
    std::vector<Sent> sent;
    testsupport::TempDir dir;
    std::vector<std::string> files;
    for (size_t i = 0; i < queries.size(); ++i) {
        for (bool tcp : {false, true}) {
            if (tcp && !with_tcp)
                continue;
            const HostileQuery &q = queries[i];
            std::optional<std::string> answer = tcp ? over_tcp(q.message) : over_udp(q.message);
            Sent s{q.label + (tcp ? " over TCP" : " over UDP"), "", expected_answer(q, GetParam())};
            if (answer) {
                s.file = "answer" + std::to_string(sent.size());
                dir.write(s.file, *answer);
                files.push_back(s.file);
            }
            sent.push_back(s);
        }
    }
    std::string printed;
    std::map<std::string, std::string> parsed;
    if (!files.empty()) {
        parsed = parse_with_dnspython(dir, files, &printed);
        ASSERT_EQ(parsed.size(), files.size()) << "dnspython (Debian's python3-dnspython) did not parse every "
                                                   "answer:\n"
                                                << printed;
    }
    size_t malformed = 0, unanswered = 0;
    for (const Sent &s : sent) {
        std::string got = s.file.empty() ? "nothing" : parsed[s.file];
        if (got.rfind("malformed", 0) == 0)
            ++malformed;
        if (s.file.empty())
            ++unanswered;
        EXPECT_EQ(got, s.expected) << s.label;
    }
    printf("%s: %zu queries, %zu answers malformed, %zu unanswered\n", upstream_name(GetParam()), sent.size(),
           malformed, unanswered);
    EXPECT_TRUE(relay_->running());
}

INSTANTIATE_TEST_SUITE_P(Upstreams, DnsOwnAnswers,
                         testing::Values(Upstream::PROXY_REFUSES, Upstream::TUNNEL_CLOSED, Upstream::ANSWER_CUT,
                                         Upstream::ANSWER_TOO_LARGE),
                         [](const testing::TestParamInfo<Upstream> &param_info) {
                             return std::string(upstream_name(param_info.param));
                         });

}  // namespace
