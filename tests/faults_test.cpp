// Fault injection: a table of faults a proxy, a client or a remote can
// produce, each run against every relaying tool that can meet it. In every
// run a bystander's tunnel is open before the fault and carries a full-duplex
// stream while it happens; afterwards the bystander's bytes are exact on both
// ends, a new client is served, the tool is still running and has exactly
// its idle descriptors open, and every request the proxy saw is the one
// legitimate request. tovrel-inetd runs one process per tunnel: there the
// faulty tunnel's process must end with its documented status.
#include "soak_support.h"
#include "tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <thread>

using namespace soak;
using namespace std::chrono_literals;

namespace {


const std::vector<std::string> PROXY_TOOLS = {TOVREL, SOCKS5, SOCKS4, INETD};
const std::vector<std::string> ALL_TOOLS = {TOVREL, SOCKS5, SOCKS4, INETD, BRAIDEL};
const std::vector<std::string> SOCKS_TOOLS = {SOCKS5, SOCKS4};

const std::string OK_REPLY = "HTTP/1.0 200 Connection established\r\nProxy-agent: fake\r\n\r\n";
constexpr uint64_t BYSTANDER_BYTES = 4u << 20;

// What the victim client does, and what it must see.
enum class Victim {
    TUNNEL_FAILS,        // its tunnel never opens: a refusal, then its connection closes
    TUNNEL_ENDS,         // its tunnel opens, then the proxy ends it: the connection closes
    TUNNEL_WORKS,        // its tunnel opens, however late, and carries a stream
    RESETS_MID_GREETING, // sends the first byte of its greeting, then resets
    RESETS_MID_RELAY,    // resets in the middle of a stream
    PAUSES_READING,      // asks the remote for a flood, reads nothing for a while, then all of it
    STOPS_READING,       // asks the remote for a flood and never reads
    BYTE_BY_BYTE,        // sends its SOCKS fields one byte at a time
    REFUSED_REQUEST,     // sends client_bytes; gets exactly expected_reply, then the close
    REMOTE_RESETS,       // the remote resets its stream after 64 KiB
    REMOTE_SPEAKS_FIRST, // the remote greets every client before it reads
};

struct FaultRow {
    const char *name;
    std::vector<std::string> tools;
    Victim victim;
    // The proxy's scripts for the victims' connections, in order; after them
    // the proxy accepts again. Empty: the victims get tunnels as usual.
    std::vector<ProxyScript> victim_scripts = {};
    // Exit statuses a victim tovrel-inetd may end with.
    std::set<int> inetd_statuses = {0};
    int victims = 1;
    std::string client_bytes = "";
    std::string expected_reply = "";
    // Rows that take minutes run from scripts/soak only.
    bool long_run = false;
};

ProxyScript script_reply(const std::string &bytes, ProxyStep::Kind then, milliseconds delay = 0ms)
{
    ProxyScript s;
    s.read_request().send(bytes);
    if (delay > 0ms)
        s.stall(delay);
    if (then == ProxyStep::CLOSE)
        s.close();
    else if (then == ProxyStep::RESET)
        s.reset();
    else
        s.hold_open();
    return s;
}

const std::string SOCKS5_GREETING = bytes_of({5, 1, 0});
// The method choice that answers the greeting: no authentication.
const std::string CHOSEN = bytes_of({5, 0});
std::string socks5_reply(int code) { return bytes_of({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }
std::string socks5_name_request(const std::string &name)
{
    return SOCKS5_GREETING + bytes_of({5, 1, 0, 3, static_cast<int>(name.size())}) + name + bytes_of({0, 80});
}
std::string socks4a_request(const std::string &name) { return bytes_of({4, 1, 0, 80, 0, 0, 0, 9}) + "id" + '\0' + name + '\0'; }
std::string socks4_rejected(const std::string &request) { return bytes_of({0, 0x5b}) + request.substr(2, 6); }

const std::vector<FaultRow> &fault_rows()
{
    static const std::vector<FaultRow> rows = [] {
        // "X: ", 1496 bytes and CR LF: a line of 1501 bytes.
        std::string long_line = "HTTP/1.1 200 OK\r\nX: " + std::string(1496, 'a') + "\r\n\r\n";
        std::vector<FaultRow> r = {
            // The proxy.
            {"ProxyClosesBeforeStatusLine", PROXY_TOOLS, Victim::TUNNEL_FAILS,
             {ProxyScript().read_request().close()}, {1}},
            {"ProxyResetsBeforeStatusLine", PROXY_TOOLS, Victim::TUNNEL_FAILS,
             {ProxyScript::reset_after_request()}, {1}},
            {"ProxyClosesInsideHeaderLine", PROXY_TOOLS, Victim::TUNNEL_FAILS,
             {script_reply("HTTP/1.1 200 Connection established\r\nProxy-agent: fa", ProxyStep::CLOSE)}, {1}},
            {"ProxyResetsInsideHeaderLine", PROXY_TOOLS, Victim::TUNNEL_FAILS,
             {script_reply("HTTP/1.1 200 Connection established\r\nProxy-agent: fa", ProxyStep::RESET)}, {1}},
            {"ProxyClosesAfter200", PROXY_TOOLS, Victim::TUNNEL_ENDS,
             {script_reply(OK_REPLY, ProxyStep::CLOSE, 300ms)}, {0}},
            {"ProxyResetsAfter200", PROXY_TOOLS, Victim::TUNNEL_ENDS,
             {script_reply(OK_REPLY, ProxyStep::RESET, 300ms)}, {0, 1}},
            {"ReplyLineOf1501Bytes", PROXY_TOOLS, Victim::TUNNEL_FAILS,
             {script_reply(long_line, ProxyStep::HOLD_OPEN)}, {1}},
            {"StatusLineWithoutSpace", PROXY_TOOLS, Victim::TUNNEL_FAILS,
             {script_reply("HTTP/1.1\r\n\r\n", ProxyStep::HOLD_OPEN)}, {1}},
            {"LfOnlyLines", PROXY_TOOLS, Victim::TUNNEL_WORKS,
             {ProxyScript().read_request().send("HTTP/1.1 200 OK\nProxy-agent: lf\n\n").tunnel()}, {0}},
            {"ReplyTricklesOneByteASecond", PROXY_TOOLS, Victim::TUNNEL_WORKS,
             {ProxyScript().read_request().send_slowly("HTTP/1.0 200 OK\r\n\r\n", 1000ms).tunnel()}, {0}},
            {"RefusesAndKeepsTheConnectionOpen", PROXY_TOOLS, Victim::TUNNEL_FAILS,
             {script_reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 900\r\n\r\npartial", ProxyStep::HOLD_OPEN)},
             {1}},
            {"RefusesABurstOfClients", PROXY_TOOLS, Victim::TUNNEL_FAILS,
             std::vector<ProxyScript>(10, ProxyScript::refuse("403")), {1}, 10},
            // A remote that cannot be reached, as tinyproxy reports it.
            {"RemoteRefusesBehindTheProxy", PROXY_TOOLS, Victim::TUNNEL_FAILS,
             {ProxyScript::refuse("500", "Unable to connect\n")}, {1}},
            // The client.
            {"ClientResetsMidGreeting", SOCKS_TOOLS, Victim::RESETS_MID_GREETING},
            {"ClientResetsMidRelay", ALL_TOOLS, Victim::RESETS_MID_RELAY, {}, {0, 1}},
            {"ClientPausesReadingWhileRemoteFloods", ALL_TOOLS, Victim::PAUSES_READING},
            {"ClientStopsReadingWhileRemoteFloods", ALL_TOOLS, Victim::STOPS_READING, {}, {0, 1}, 1, "", "", true},
            {"SocksFieldsOneByteAtATime", SOCKS_TOOLS, Victim::BYTE_BY_BYTE},
            // The remote.
            {"RemoteResetsMidStream", ALL_TOOLS, Victim::REMOTE_RESETS, {}, {0, 1}},
            {"RemoteSendsFirst", ALL_TOOLS, Victim::REMOTE_SPEAKS_FIRST},
        };
        // Requests a SOCKS server must refuse without asking the proxy.
        struct Refused {
            const char *name;
            const std::string &tool;
            std::string request;
            std::string reply;
        };
        std::string socks4a_long = socks4a_request(std::string(300, 'n'));
        std::string socks4a_crlf = socks4a_request("evil\r\nX-Injected: 1");
        std::string socks4_bind = bytes_of({4, 2, 0, 80, 127, 0, 0, 1}) + "id" + '\0';
        for (const Refused &x : std::vector<Refused>{
                 {"Socks5Garbage", SOCKS5, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", bytes_of({5, 1, 0, 0})},
                 {"Socks4Garbage", SOCKS4, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", bytes_of({5, 1, 0, 0})},
                 {"Socks5OverlongName", SOCKS5, socks5_name_request(std::string(255, 'n')), CHOSEN + socks5_reply(1)},
                 {"Socks5CrLfInName", SOCKS5, socks5_name_request("evil\r\nX-Injected: 1"), CHOSEN + socks5_reply(1)},
                 {"Socks5LfInName", SOCKS5, socks5_name_request("evil\nhost"), CHOSEN + socks5_reply(1)},
                 {"Socks5UnknownAddressType", SOCKS5, SOCKS5_GREETING + bytes_of({5, 1, 0, 7, 1, 2, 3, 4, 0, 80}),
                  CHOSEN + socks5_reply(8)},
                 {"Socks5UnknownCommand", SOCKS5, SOCKS5_GREETING + bytes_of({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
                  CHOSEN + socks5_reply(7)},
                 {"Socks4aOverlongName", SOCKS4, socks4a_long, socks4_rejected(socks4a_long)},
                 {"Socks4aCrLfInName", SOCKS4, socks4a_crlf, socks4_rejected(socks4a_crlf)},
                 {"Socks4UnknownCommand", SOCKS4, socks4_bind, socks4_rejected(socks4_bind)},
             }) {
            FaultRow row{x.name, {x.tool}, Victim::REFUSED_REQUEST};
            row.client_bytes = x.request;
            row.expected_reply = x.reply;
            r.push_back(row);
        }
        return r;
    }();
    return rows;
}

// The tool's own handshake on a raw connection to target_port; returns the
// reply (nothing for the tools without one).
std::string handshake(const std::string &tool, int fd, int target_port)
{
    if (tool == SOCKS5)
        return socks5_connect(fd, socks5_ipv4_request(target_port));
    if (tool == SOCKS4)
        return socks4_connect(fd, socks4_ipv4_request(target_port));
    return "";
}

bool granted(const std::string &tool, const std::string &reply)
{
    if (tool == SOCKS5)
        return reply.size() == 10 && reply[0] == 5 && reply[1] == 0;
    if (tool == SOCKS4)
        return reply.size() == 8 && reply[0] == 0 && reply[1] == 0x5a;
    return true;
}

std::string describe(const StreamOutcome &o, const StreamPlan &plan, const std::optional<DuplexServer::Received> &r)
{
    std::string s;
    if (!o.greeted)
        s += " no greeting;";
    if (!o.sent)
        s += " up not sent;";
    if (o.down_bytes != plan.down_bytes || o.down_checksum != expected_down_checksum(plan))
        s += " down damaged (" + std::to_string(o.down_bytes) + " bytes);";
    if (!o.closed_after)
        s += " not closed after the last byte;";
    if (!r || r->bytes != plan.up_bytes || r->checksum != o.up_checksum)
        s += " up damaged at the remote;";
    return s;
}

// Runs a stream on an open connection and checks both ends.
void expect_stream_whole(int fd, DuplexServer &remote, const StreamPlan &plan, const char *who)
{
    StreamOutcome outcome = run_stream(fd, plan, 120s, remote.greeting());
    auto received = remote.wait_for(plan.id, 30s);
    EXPECT_EQ(describe(outcome, plan, received), "") << who;
}

struct FaultCase {
    size_t row;
    std::string tool;
};

void PrintTo(const FaultCase &c, std::ostream *out)
{
    *out << fault_rows()[c.row].name << " against " << c.tool;
}

#ifdef FAULTS_LONG
constexpr bool LONG_RUN = true;
#define FAULTS_FIXTURE LongFaults
#else
constexpr bool LONG_RUN = false;
#define FAULTS_FIXTURE Faults
#endif

std::vector<FaultCase> fault_cases()
{
    std::vector<FaultCase> cases;
    for (size_t i = 0; i < fault_rows().size(); ++i)
        if (fault_rows()[i].long_run == LONG_RUN)
            for (const std::string &tool : fault_rows()[i].tools)
                cases.push_back({i, tool});
    return cases;
}

class FAULTS_FIXTURE : public testing::TestWithParam<FaultCase> {
protected:
    // What the victim does; runs while the bystander's stream is under way.
    void run_victim(const FaultRow &row, const std::string &tool, RelayTool &relay, DuplexServer &remote,
                    uint64_t id, Fd fd)
    {
        ASSERT_TRUE(fd.valid());
        switch (row.victim) {
        case Victim::TUNNEL_FAILS: {
            std::string reply = handshake(tool, fd.get(), remote.port());
            if (tool == SOCKS5 || tool == SOCKS4) {
                EXPECT_FALSE(granted(tool, reply)) << "a client was told its tunnel exists";
            }
            EXPECT_TRUE(wait_for_close(fd.get(), 45s)) << "the victim's connection stayed open";
            break;
        }
        case Victim::TUNNEL_ENDS:
            EXPECT_TRUE(granted(tool, handshake(tool, fd.get(), remote.port())));
            EXPECT_TRUE(wait_for_close(fd.get(), 20s)) << "the ended tunnel's client stayed open";
            break;
        case Victim::TUNNEL_WORKS:
        case Victim::REMOTE_SPEAKS_FIRST:
            ASSERT_TRUE(granted(tool, handshake(tool, fd.get(), remote.port())));
            expect_stream_whole(fd.get(), remote, {id, 65536, 65536, id}, "victim");
            break;
        case Victim::RESETS_MID_GREETING:
            ASSERT_TRUE(send_all(fd.get(), tool == SOCKS5 ? bytes_of({5}) : bytes_of({4, 1})));
            std::this_thread::sleep_for(200ms);
            close_with_reset(fd);
            break;
        case Victim::RESETS_MID_RELAY: {
            ASSERT_TRUE(granted(tool, handshake(tool, fd.get(), remote.port())));
            std::thread partial([&] { run_stream(fd.get(), {id, 8u << 20, 8u << 20, id}, 300ms, remote.greeting()); });
            partial.join();
            close_with_reset(fd);
            break;
        }
        case Victim::PAUSES_READING: {
            ASSERT_TRUE(granted(tool, handshake(tool, fd.get(), remote.port())));
            // The flood fills every buffer on the way while nobody reads;
            // afterwards it arrives whole.
            StreamPlan flood{id, 0, 64u << 20, id};
            ASSERT_TRUE(send_all(fd.get(), stream_header(flood)));
            std::this_thread::sleep_for(5s);
            std::string got = read_until_eof(fd.get(), 60s, 65u << 20);
            EXPECT_EQ(got.size(), flood.down_bytes);
            EXPECT_EQ(checksum(got), expected_down_checksum(flood));
            break;
        }
        case Victim::STOPS_READING: {
            ASSERT_TRUE(granted(tool, handshake(tool, fd.get(), remote.port())));
            StreamPlan flood{id, 0, 1u << 30, id};
            // Only the header: the remote floods, nobody reads.
            ASSERT_TRUE(send_all(fd.get(), stream_header(flood)));
            if (tool == INETD) {
                // One tunnel per process: its writes wait as long as its own peer needs.
                std::this_thread::sleep_for(2s);
                fd.reset();
                break;
            }
            // The tool gives up on the client once one relay write has waited
            // its whole send timeout; the kernel may first find room for a
            // few more bytes a couple of times, each time a little later.
            ChildProcess *process = relay.process();
            EXPECT_TRUE(process->wait_for_err("write: ", 240s)) << "the tool never gave up on a client that stopped reading";
            break;
        }
        case Victim::BYTE_BY_BYTE: {
            std::string greeting = tool == SOCKS5 ? SOCKS5_GREETING : "";
            std::string request = tool == SOCKS5 ? socks5_ipv4_request(remote.port()) : socks4_ipv4_request(remote.port());
            for (char byte : greeting) {
                ASSERT_TRUE(send_all(fd.get(), std::string(1, byte)));
                std::this_thread::sleep_for(20ms);
            }
            if (!greeting.empty()) {
                ASSERT_EQ(read_exactly(fd.get(), 2, 10s), bytes_of({5, 0}));
            }
            for (char byte : request) {
                ASSERT_TRUE(send_all(fd.get(), std::string(1, byte)));
                std::this_thread::sleep_for(20ms);
            }
            ASSERT_TRUE(granted(tool, read_exactly(fd.get(), tool == SOCKS5 ? 10 : 8, 20s)));
            expect_stream_whole(fd.get(), remote, {id, 65536, 65536, id}, "victim");
            break;
        }
        case Victim::REFUSED_REQUEST:
            ASSERT_TRUE(send_all(fd.get(), row.client_bytes));
            EXPECT_EQ(read_exactly(fd.get(), row.expected_reply.size(), 10s), row.expected_reply);
            EXPECT_TRUE(wait_for_close(fd.get(), 10s));
            break;
        case Victim::REMOTE_RESETS: {
            ASSERT_TRUE(granted(tool, handshake(tool, fd.get(), remote.port())));
            StreamPlan plan{id, 1u << 20, 0, id, 65536};
            run_stream(fd.get(), plan, 20s, remote.greeting());
            EXPECT_TRUE(wait_for_close(fd.get(), 20s)) << "the client of a reset stream stayed open";
            break;
        }
        }
    }
};

TEST_P(FAULTS_FIXTURE, OthersGoOnByteExactAndNothingLeaks)
{
    if (LONG_RUN)
        SOAK_REQUIRE_SOAK_RUN();
    const FaultRow &row = fault_rows()[GetParam().row];
    const std::string &tool_name = GetParam().tool;
    DuplexServer remote(row.victim == Victim::REMOTE_SPEAKS_FIRST ? "HELLO from the remote\r\n" : "");
    std::vector<ProxyScript> scripts{ProxyScript::accept()};
    scripts.insert(scripts.end(), row.victim_scripts.begin(), row.victim_scripts.end());
    scripts.push_back(ProxyScript::accept());
    FakeProxy proxy(scripts);
    const ToolRow &tool_row = soak::tool_row(tool_name);
    auto tool = tool_row.start(proxy.port(), remote.port());
    ASSERT_TRUE(tool) << tool_name << " did not start";
    ChildProcess *process = tool->process();
    int idle = process != nullptr ? descriptor_count(process->pid()) : 0;

    // The bystander's tunnel is open before the fault and busy while it happens.
    std::string error;
    Fd bystander = tool->open_stream(&error);
    ASSERT_TRUE(bystander.valid()) << error;
    if (tool_row.uses_proxy) {
        ASSERT_TRUE(proxy.wait_for_requests(1));
    }
    std::thread bystander_stream(
        [&] { expect_stream_whole(bystander.get(), remote, {1, BYSTANDER_BYTES, BYSTANDER_BYTES, 1}, "bystander"); });

    // The victims connect one after another, then act at once. Connects
    // racing into a nearly full listen queue can all pass their first step
    // (past a few at once the kernel answers with SYN cookies and keeps no
    // record of them) and then have their last one dropped as the queue
    // fills: a client that sends nothing is then connected on its side while
    // the tool's kernel has forgotten it. One at a time, a connect whose
    // first step found room finds room for its last, and one that found the
    // queue full waits in connect for the kernel's retry.
    std::vector<Fd> victim_fds;
    for (int i = 0; i < row.victims; ++i)
        victim_fds.push_back(tool->connect_raw());
    std::vector<std::thread> victims;
    for (int i = 0; i < row.victims; ++i)
        victims.emplace_back([&, i] {
            Fd &fd = victim_fds[static_cast<size_t>(i)];
            run_victim(row, tool_name, *tool, remote, 100 + static_cast<uint64_t>(i), std::move(fd));
        });
    for (auto &victim : victims)
        victim.join();
    bystander_stream.join();
    bystander.reset();

    // Still serving.
    std::vector<std::string> failures = soak_streams(*tool, remote, 1, 65536, 500, 60s);
    EXPECT_TRUE(failures.empty()) << failures[0];

    std::string legitimate = connect_request_for("127.0.0.1:" + std::to_string(remote.port()));
    for (const std::string &request : proxy.requests())
        EXPECT_EQ(request, legitimate);

    if (process != nullptr) {
        EXPECT_TRUE(process->running()) << tool_name << " ended: " << process->err();
        EXPECT_TRUE(wait_for_descriptor_count(process->pid(), idle, 15s))
            << "idle " << idle << ", now " << descriptor_count(process->pid());
    } else {
        auto statuses = tool->exit_statuses(45s);
        ASSERT_TRUE(statuses) << "a tunnel process did not end";
        ASSERT_EQ(statuses->size(), static_cast<size_t>(row.victims) + 2);
        EXPECT_EQ(statuses->front(), 0) << "bystander";
        EXPECT_EQ(statuses->back(), 0) << "new client";
        for (size_t i = 1; i + 1 < statuses->size(); ++i)
            EXPECT_TRUE(row.inetd_statuses.count((*statuses)[i])) << "victim ended with " << (*statuses)[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FAULTS_FIXTURE, testing::ValuesIn(fault_cases()),
                         [](const testing::TestParamInfo<FaultCase> &param_info) {
                             std::string name = fault_rows()[param_info.param.row].name + std::string("_");
                             for (char c : param_info.param.tool)
                                 name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

#ifndef FAULTS_LONG
// Ten clients busy, an eleventh and a twelfth arrive: both wait, and each is
// served once a slot frees; every stream arrives whole.
class SlotFaults : public testing::TestWithParam<std::string> {};

TEST_P(SlotFaults, EleventhAndTwelfthClientWaitAndAreServed)
{
    const ToolRow &row = tool_row(GetParam());
    DuplexServer remote;
    FakeProxy proxy;
    auto tool = row.start(proxy.port(), remote.port());
    ASSERT_TRUE(tool);
    int idle = descriptor_count(tool->process()->pid());

    std::vector<Fd> busy;
    for (int i = 0; i < MAX_CONNECTIONS; ++i) {
        std::string error;
        busy.push_back(tool->open_stream(&error));
        ASSERT_TRUE(busy.back().valid()) << error;
    }
    Fd late[2] = {tool->connect_raw(), tool->connect_raw()};
    for (Fd &fd : late)
        EXPECT_TRUE(stays_silent(fd.get(), 300ms));
    ASSERT_TRUE(tool->process()->wait_for_out("There are no connections available at this time\n", 15s));

    std::vector<std::thread> streams;
    for (int i = 0; i < MAX_CONNECTIONS; ++i)
        streams.emplace_back([&, i] {
            uint64_t id = 10 + static_cast<uint64_t>(i);
            expect_stream_whole(busy[static_cast<size_t>(i)].get(), remote, {id, 1u << 20, 1u << 20, id}, "busy");
            busy[static_cast<size_t>(i)].reset();
        });
    for (int i = 0; i < 2; ++i)
        streams.emplace_back([&, i] {
            uint64_t id = 30 + static_cast<uint64_t>(i);
            ASSERT_TRUE(granted(row.name, handshake(row.name, late[i].get(), remote.port())));
            expect_stream_whole(late[i].get(), remote, {id, 1u << 20, 1u << 20, id}, "late");
            late[i].reset();
        });
    for (auto &stream : streams)
        stream.join();
    EXPECT_TRUE(wait_for_descriptor_count(tool->process()->pid(), idle, 15s));
    EXPECT_TRUE(tool->process()->running());
}

INSTANTIATE_TEST_SUITE_P(Tools, SlotFaults, testing::Values(TOVREL, SOCKS5, SOCKS4, BRAIDEL),
                         [](const testing::TestParamInfo<std::string> &param_info) {
                             std::string name;
                             for (char c : param_info.param)
                                 name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// braidel connects directly: a remote that refuses ends that client's
// connection only, and the tool keeps listening with its idle descriptors.
TEST(DirectFaults, RemoteThatRefusesEndsThatClientOnly)
{
    int closed_port = free_tcp_port();
    auto tool = tool_row(BRAIDEL).start(0, closed_port);
    ASSERT_TRUE(tool);
    int idle = descriptor_count(tool->process()->pid());
    for (int i = 0; i < 3; ++i) {
        Fd fd = tool->connect_raw();
        EXPECT_TRUE(wait_for_close(fd.get(), 10s));
    }
    EXPECT_TRUE(tool->process()->running());
    EXPECT_TRUE(wait_for_descriptor_count(tool->process()->pid(), idle, 10s));
}
#endif

}  // namespace
