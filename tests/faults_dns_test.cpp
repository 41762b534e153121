// tovrel-dns fault injection: a table of faults of the DNS server, the proxy
// and the clients, each over UDP and over TCP where it applies. In every run
// a bystander's TCP connection is in use before the fault and is answered
// after it, a new UDP query is answered, the relay is still running and has
// exactly its idle descriptors open.
#include "soak_dns_support.h"

#include <set>
#include <thread>

using namespace dnssoak;

namespace {

// Query ids that make the scripted server misbehave.
constexpr uint16_t ID_CUT_IN_PREFIX = 0x6601;
constexpr uint16_t ID_CUT_IN_MESSAGE = 0x6602;
constexpr uint16_t ID_PREFIX_CLAIMS_MORE = 0x6603;
constexpr uint16_t ID_PREFIX_CLAIMS_LESS = 0x6604;
constexpr uint16_t ID_LARGEST = 0x6610;
constexpr uint16_t ID_AFTER_LARGEST = 0x6611;
constexpr uint16_t ID_VICTIM = 0x6620;
constexpr uint16_t ID_BYSTANDER = 0x0101;
constexpr uint16_t ID_FOLLOW_UP = 0x0202;

std::string prefix_of(size_t length)
{
    return std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
}

ScriptedAnswer faulty_answer(const std::string &query)
{
    std::string message = filler_message(message_id(query), 100, 9);
    switch (message_id(query)) {
    case ID_CUT_IN_PREFIX:
        return ScriptedAnswer{{tcp_form(message).substr(0, 1)}, 0ms, true};
    case ID_CUT_IN_MESSAGE:
        return ScriptedAnswer{{tcp_form(message).substr(0, 40)}, 0ms, true};
    case ID_PREFIX_CLAIMS_MORE:
        // Announces 300 bytes, sends 100 and keeps the stream open.
        return ScriptedAnswer{{prefix_of(300) + message}, 0ms, false};
    case ID_PREFIX_CLAIMS_LESS:
        return ScriptedAnswer{{prefix_of(50) + message}, 0ms, false};
    default:
        return echo_answer(query);
    }
}

enum class Transport { UDP, TCP };

enum class Victim {
    QUERY,           // one query with the row's id
    TCP_BYTES,       // the row's bytes on a TCP connection
    TCP_RESET,       // a query's prefix and part of it, then a reset
    EMPTY_DATAGRAM,  // a datagram of no bytes
    DATAGRAM_BURST,  // a hundred datagrams at once from one socket
};

struct DnsFaultRow {
    const char *name;
    std::vector<Transport> transports;
    Victim victim;
    uint16_t id = ID_VICTIM;
    std::vector<ProxyScript> victim_scripts = {};
    // The answers the victim must get, in order (messages without prefix);
    // none means it gets nothing: no datagram, or the connection closed.
    std::vector<std::string> answers = {};
    std::string tcp_bytes = "";
    // Whether the victim's query reaches the proxy at all.
    bool opens_tunnel = true;
};

const std::vector<Transport> BOTH = {Transport::UDP, Transport::TCP};
const std::vector<Transport> UDP_ONLY = {Transport::UDP};
const std::vector<Transport> TCP_ONLY = {Transport::TCP};

// The victim's query of a QUERY row.
std::string victim_query(uint16_t id)
{
    return dns_query(id, BETA_NAME, TYPE_A);
}

const std::vector<DnsFaultRow> &dns_fault_rows()
{
    static const std::vector<DnsFaultRow> rows = [] {
        std::string largest = filler_message(ID_LARGEST, 65535, 3);
        std::string after_largest = dns_query(ID_AFTER_LARGEST, ALPHA_NAME, TYPE_A);
        // A query that upstream leaves unanswered gets SERVFAIL.
        auto servfail = [](uint16_t id) { return std::vector<std::string>{servfail_reply(victim_query(id))}; };
        return std::vector<DnsFaultRow>{
            // The DNS server.
            {"AnswerCutInsideItsPrefix", BOTH, Victim::QUERY, ID_CUT_IN_PREFIX, {}, servfail(ID_CUT_IN_PREFIX)},
            {"AnswerCutInsideItsMessage", BOTH, Victim::QUERY, ID_CUT_IN_MESSAGE, {}, servfail(ID_CUT_IN_MESSAGE)},
            {"AnswerPrefixClaimsMoreThanComes", BOTH, Victim::QUERY, ID_PREFIX_CLAIMS_MORE, {},
             servfail(ID_PREFIX_CLAIMS_MORE)},
            {"AnswerPrefixClaimsLessThanComes", BOTH, Victim::QUERY, ID_PREFIX_CLAIMS_LESS, {},
             {filler_message(ID_PREFIX_CLAIMS_LESS, 100, 9).substr(0, 50)}},
            // The proxy.
            {"ProxyRefuses", BOTH, Victim::QUERY, ID_VICTIM, {ProxyScript::refuse("403")}, servfail(ID_VICTIM)},
            {"ProxyClosesBeforeStatusLine", BOTH, Victim::QUERY, ID_VICTIM, {ProxyScript().read_request().close()},
             servfail(ID_VICTIM)},
            {"ProxyStatusLineWithoutSpace", BOTH, Victim::QUERY, ID_VICTIM,
             {ProxyScript().read_request().send("HTTP/1.1\r\n\r\n").hold_open()}, servfail(ID_VICTIM)},
            {"ProxyReplyLineOf1501Bytes", BOTH, Victim::QUERY, ID_VICTIM,
             {ProxyScript().read_request().send("HTTP/1.1 200 OK\r\nX: " + std::string(1496, 'a') + "\r\n\r\n").hold_open()},
             servfail(ID_VICTIM)},
            // The clients.
            {"ZeroLengthTcpQuery", TCP_ONLY, Victim::TCP_BYTES, 0, {}, {}, prefix_of(0), false},
            {"LargestTcpQueryFollowedAtOnceByAnother", TCP_ONLY, Victim::TCP_BYTES, 0, {},
             {echoed(largest), echoed(after_largest)}, tcp_form(largest) + tcp_form(after_largest)},
            {"TcpClientResetsMidQuery", TCP_ONLY, Victim::TCP_RESET, ID_VICTIM, {}, {}, "", false},
            {"EmptyDatagram", UDP_ONLY, Victim::EMPTY_DATAGRAM, 0, {}, {}, "", false},
            {"BurstOfDatagrams", UDP_ONLY, Victim::DATAGRAM_BURST},
        };
    }();
    return rows;
}

struct DnsFaultCase {
    size_t row;
    Transport transport;
};

void PrintTo(const DnsFaultCase &c, std::ostream *out)
{
    *out << dns_fault_rows()[c.row].name << (c.transport == Transport::UDP ? " over UDP" : " over TCP");
}

std::vector<DnsFaultCase> dns_fault_cases()
{
    std::vector<DnsFaultCase> cases;
    for (size_t i = 0; i < dns_fault_rows().size(); ++i)
        for (Transport t : dns_fault_rows()[i].transports)
            cases.push_back({i, t});
    return cases;
}

class DnsFaults : public RelayFixture, public testing::WithParamInterface<DnsFaultCase> {
protected:
    void run_victim(const DnsFaultRow &row, Transport transport)
    {
        std::string query = victim_query(row.id);
        switch (row.victim) {
        case Victim::QUERY:
            if (transport == Transport::UDP)
                expect_udp(query, row.answers);
            else
                expect_tcp(tcp_form(query), row.answers);
            break;
        case Victim::TCP_BYTES:
            expect_tcp(row.tcp_bytes, row.answers);
            break;
        case Victim::TCP_RESET: {
            TcpClient tcp;
            ASSERT_TRUE(tcp.connected());
            ASSERT_TRUE(tcp.send(tcp_form(query).substr(0, 12)));
            std::this_thread::sleep_for(200ms);
            tcp.reset();
            break;
        }
        case Victim::EMPTY_DATAGRAM:
            expect_udp("", {});
            break;
        case Victim::DATAGRAM_BURST: {
            UdpClient udp;
            std::set<uint16_t> sent, got;
            for (uint16_t id = 0x7000; id < 0x7000 + 100; ++id) {
                ASSERT_TRUE(udp.send_to_relay(dns_query(id, GAMMA_NAME, TYPE_A)));
                sent.insert(id);
            }
            for (int i = 0; i < 100; ++i) {
                auto datagram = udp.receive(10s);
                if (!datagram)
                    break;
                EXPECT_TRUE(got.insert(message_id(datagram->bytes)).second) << "answered twice";
            }
            EXPECT_EQ(got, sent);
            break;
        }
        }
    }

    // Datagrams are taken one per pass in arrival order, so once the answer
    // to a query sent right after the victim's is back, the victim's query
    // is done with: what came before it is all the victim got.
    static void expect_udp(const std::string &message, const std::vector<std::string> &answers)
    {
        UdpClient udp;
        ASSERT_TRUE(udp.send_to_relay(message));
        std::string follow_up = dns_query(ID_FOLLOW_UP, GAMMA_NAME, TYPE_A);
        ASSERT_TRUE(udp.send_to_relay(follow_up));
        std::vector<std::string> got;
        for (;;) {
            auto datagram = udp.receive(15s);
            ASSERT_TRUE(datagram) << "the query sent after the victim's was not answered";
            if (datagram->bytes == echoed(follow_up))
                break;
            got.push_back(datagram->bytes);
        }
        EXPECT_EQ(got, answers);
    }

    static void expect_tcp(const std::string &bytes, const std::vector<std::string> &answers)
    {
        TcpClient tcp;
        ASSERT_TRUE(tcp.connected());
        ASSERT_TRUE(tcp.send(bytes));
        for (const std::string &answer : answers) {
            auto message = tcp.read_message(15s);
            ASSERT_TRUE(message);
            EXPECT_EQ(*message, answer);
        }
        if (answers.empty()) {
            EXPECT_TRUE(tcp.closed_by_relay(15s));
        }
    }
};

TEST_P(DnsFaults, OtherQueriesAreAnsweredAndNothingLeaks)
{
    const DnsFaultRow &row = dns_fault_rows()[GetParam().row];
    std::vector<ProxyScript> scripts{ProxyScript::accept()};
    scripts.insert(scripts.end(), row.victim_scripts.begin(), row.victim_scripts.end());
    scripts.push_back(ProxyScript::accept());
    start_scripted(faulty_answer, scripts);
    if (HasFatalFailure())
        return;
    int idle = soak::descriptor_count(relay_->pid());

    // The bystander's connection is in use before the fault.
    TcpClient bystander;
    ASSERT_TRUE(bystander.connected());
    std::string first = dns_query(ID_BYSTANDER, ALPHA_NAME, TYPE_A);
    ASSERT_TRUE(bystander.send(tcp_form(first)));
    ASSERT_EQ(bystander.read_message(10s), echoed(first));
    size_t tunnels_before = proxy_->connections();

    run_victim(row, GetParam().transport);
    // Over UDP the query sent after the victim's has a tunnel of its own.
    if (!row.opens_tunnel) {
        EXPECT_EQ(proxy_->connections(), tunnels_before + (GetParam().transport == Transport::UDP ? 1 : 0))
            << "the victim's bytes reached the proxy";
    }

    std::string second = dns_query(ID_BYSTANDER + 1, ALPHA_NAME, TYPE_A);
    ASSERT_TRUE(bystander.send(tcp_form(second)));
    EXPECT_EQ(bystander.read_message(15s), echoed(second));
    bystander.close();
    UdpClient udp;
    std::string third = dns_query(ID_BYSTANDER + 2, GAMMA_NAME, TYPE_A);
    ASSERT_TRUE(udp.send_to_relay(third));
    auto datagram = udp.receive(10s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, echoed(third));

    std::string legitimate = testsupport::connect_request_for(std::string(SCRIPTED_ADDRESS) + ":53");
    for (const std::string &request : proxy_->requests())
        EXPECT_EQ(request, legitimate);
    EXPECT_TRUE(relay_->running());
    EXPECT_TRUE(soak::wait_for_descriptor_count(relay_->pid(), idle, 15s))
        << "idle " << idle << ", now " << soak::descriptor_count(relay_->pid());
}

INSTANTIATE_TEST_SUITE_P(Table, DnsFaults, testing::ValuesIn(dns_fault_cases()),
                         [](const testing::TestParamInfo<DnsFaultCase> &param_info) {
                             return std::string(dns_fault_rows()[param_info.param.row].name) +
                                    (param_info.param.transport == Transport::UDP ? "_Udp" : "_Tcp");
                         });

}  // namespace
