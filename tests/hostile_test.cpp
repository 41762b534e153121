// Peers that try to take a listening tool down, and careless operators:
// every slot held, descriptors exhausted, refusals that never end or keep
// their connection open, a restart on the same port, standard descriptors
// closed at start. Each runs against the real process of every tool that can
// meet it; afterwards the tool serves a real client.
#include "relay_checks.h"
#include "soak_support.h"
#include "tunnel.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace soak;
using namespace std::chrono_literals;

namespace {

const std::string NO_SLOT = "There are no connections available at this time\n";

// The CPU time a process has used so far, in milliseconds.
long cpu_milliseconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime
    // are the 12th and 13th of them.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
        if (i >= 12)
            ticks += std::stol(field);
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// A listening tool in front of an echo server, through the fake proxy where
// it uses one.
struct ListeningTool {
    std::string name;
    int local_port = free_tcp_port();
    std::unique_ptr<ChildProcess> process;

    ListeningTool(const std::string &tool, int proxy_listen_port, int echo_port, const std::string &prefix = "")
        : name(tool)
    {
        start(proxy_listen_port, echo_port, prefix);
    }

    void start(int proxy_listen_port, int echo_port, const std::string &prefix = "")
    {
        std::string local = std::to_string(local_port), proxy = std::to_string(proxy_listen_port),
                    echo = std::to_string(echo_port);
        std::vector<std::string> args = tool_arguments(name, echo, proxy, local);
        if (prefix.empty()) {
            process = start_listening_tool(name, args, local_port);
            return;
        }
        // Started through the shell, which closes or redirects descriptors first.
        std::string command = "exec " + tool_path(name);
        for (const std::string &a : args)
            command += " " + a;
        process = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command + " " + prefix});
    }

    // A client that takes a slot and keeps it: a tunnel for the forwarders,
    // a greeting without its request for the SOCKS servers.
    Fd hold_slot()
    {
        Fd fd = connect_tcp("127.0.0.1", local_port);
        if (name == SOCKS5) {
            send_all(fd.get(), bytes_of({5, 1, 0}));
            EXPECT_EQ(read_exactly(fd.get(), 2, 10s), bytes_of({5, 0}));
        } else if (name == SOCKS4) {
            send_all(fd.get(), bytes_of({4, 1}));
        } else {
            expect_echo(fd.get(), "held");
        }
        return fd;
    }

    // A client served end to end, its tunnel left open.
    Fd open_tunnel(int echo_port)
    {
        Fd fd = connect_tcp("127.0.0.1", local_port);
        expect_served(fd.get(), echo_port);
        return fd;
    }

    // A client served end to end: its echo comes back through the tool.
    void expect_served(Fd fd, int echo_port, milliseconds timeout = 10s) { expect_served(fd.get(), echo_port, timeout); }
    void expect_served(int fd, int echo_port, milliseconds timeout = 10s)
    {
        ASSERT_TRUE(fd >= 0);
        if (name == SOCKS5) {
            ASSERT_EQ(socks5_connect(fd, socks5_ipv4_request(echo_port)).substr(0, 2), bytes_of({5, 0}));
        } else if (name == SOCKS4) {
            ASSERT_EQ(socks4_connect(fd, socks4_ipv4_request(echo_port)).substr(0, 2), bytes_of({0, 0x5a}));
        }
        expect_echo(fd, "served", timeout);
    }

    void expect_served(int echo_port) { expect_served(connect_tcp("127.0.0.1", local_port), echo_port); }
};

class ListeningTools : public testing::TestWithParam<std::string> {};

// While every slot is held and a client waits, the tool neither spins nor
// repeats its message; the waiting client is served as soon as a slot frees.
TEST_P(ListeningTools, RestsWhileEverySlotIsHeld)
{
    EchoServer echo;
    FakeProxy proxy;
    ListeningTool tool(GetParam(), proxy.port(), echo.port());
    ASSERT_TRUE(tool.process);
    std::vector<Fd> held;
    for (int i = 0; i < MAX_CONNECTIONS; ++i)
        held.push_back(tool.hold_slot());
    Fd waiting = connect_tcp("127.0.0.1", tool.local_port);
    ASSERT_TRUE(tool.process->wait_for_out(NO_SLOT));

    // A measurement over a fixed span, not a wait for an event: a tool that
    // spins would use all of it.
    pid_t pid = tool.process->pid();
    long cpu_before = cpu_milliseconds(pid);
    size_t out_before = tool.process->out_size();
    std::this_thread::sleep_for(2s);
    long cpu_used = cpu_milliseconds(pid) - cpu_before;
    size_t printed = tool.process->out_size() - out_before;
    std::cout << GetParam() << " with every slot held: " << cpu_used << " ms of CPU and " << printed
              << " bytes of output in 2 s\n";
    EXPECT_LT(cpu_used, 300);
    EXPECT_EQ(printed, 0u);
    EXPECT_EQ(tool.process->count_out(NO_SLOT), 1u);

    held[6].reset();
    tool.expect_served(std::move(waiting), echo.port());
    EXPECT_EQ(tool.process->count_out(NO_SLOT), 1u);
}

// With no descriptor left for accept, the failure is reported once, not in
// a loop; the waiting client is served once a descriptor is released.
TEST_P(ListeningTools, RestsWhileDescriptorsAreExhausted)
{
    EchoServer echo;
    FakeProxy proxy;
    ListeningTool tool(GetParam(), proxy.port(), echo.port());
    ASSERT_TRUE(tool.process);
    pid_t pid = tool.process->pid();
    // Two tunnels: what they release later is more than a client needs.
    Fd holder = tool.open_tunnel(echo.port());
    Fd second_holder = tool.open_tunnel(echo.port());
    // No descriptor left: the next accept fails.
    std::string error;
    ASSERT_TRUE(leave_descriptors(pid, 0, &error)) << error;

    Fd waiting = connect_tcp("127.0.0.1", tool.local_port);
    const std::string failure = "accept: Too many open files\n";
    ASSERT_TRUE(tool.process->wait_for_err(failure));
    long cpu_before = cpu_milliseconds(pid);
    size_t failures_before = 0;
    for (size_t at = 0; (at = tool.process->err().find(failure, at)) != std::string::npos; at += failure.size())
        ++failures_before;
    std::this_thread::sleep_for(2s);  // a measurement span, as above
    long cpu_used = cpu_milliseconds(pid) - cpu_before;
    size_t failures = 0;
    std::string err = tool.process->err();
    for (size_t at = 0; (at = err.find(failure, at)) != std::string::npos; at += failure.size())
        ++failures;
    std::cout << GetParam() << " without descriptors: " << cpu_used << " ms of CPU and "
              << failures - failures_before << " accept failures in 2 s\n";
    EXPECT_LT(cpu_used, 300);
    EXPECT_LE(failures - failures_before, 3u) << "at most one line a second";

    // Raise the limit again by the holders' descriptors: closing them is
    // enough.
    holder.reset();
    second_holder.reset();
    tool.expect_served(std::move(waiting), echo.port());
    EXPECT_TRUE(tool.process->running());
}

// With the descriptor table one short of a client (room for its own socket
// but not for all its tunnel takes), or with a single descriptor left, the
// client is left waiting in the queue rather than accepted and dropped, and
// it is served once a connection releases its descriptors; no line tells of
// a connection that never began.
TEST_P(ListeningTools, WaitsForTheDescriptorsOfAWholeClient)
{
    for (int room : {DESCRIPTORS_PER_CLIENT - 1, 1}) {
        SCOPED_TRACE("descriptors left: " + std::to_string(room));
        EchoServer echo;
        FakeProxy proxy;
        ListeningTool tool(GetParam(), proxy.port(), echo.port());
        ASSERT_TRUE(tool.process);
        pid_t pid = tool.process->pid();
        Fd holder = tool.open_tunnel(echo.port());
        std::string error;
        ASSERT_TRUE(leave_descriptors(pid, room, &error)) << error;

        Fd waiting = connect_tcp("127.0.0.1", tool.local_port);
        ASSERT_TRUE(tool.process->wait_for_err("accept: Too many open files\n"));
        holder.reset();
        tool.expect_served(waiting.get(), echo.port());

        // Stopped with the served client still connected: its output is
        // whole, and nothing more can end.
        ASSERT_TRUE(tool.process->write_stdin("\n"));
        ASSERT_EQ(tool.process->wait_exit(), 0);
        EXPECT_EQ(tool.process->count_out("Connection request from"), 2u) << tool.process->out();
        // The holder's end is the only one; a SOCKS server ends a client's
        // connection without a line.
        bool forwarder = GetParam() == TOVREL || GetParam() == BRAIDEL;
        EXPECT_EQ(tool.process->count_out("End of connection\n"), forwarder ? 1u : 0u) << tool.process->out();
        EXPECT_EQ(tool.process->err().find("socket:"), std::string::npos) << tool.process->err();
    }
}

// A tool stopped after closing connections itself restarts on its port at
// once, although those connections are still in TIME_WAIT there.
TEST_P(ListeningTools, RestartsOnItsPortAtOnce)
{
    EchoServer echo;
    // Its content sent, the remote closes: the tool then closes the client's
    // connection first, which leaves it in TIME_WAIT on the tool's port.
    FixedContentServer remote("bye\n");
    FakeProxy proxy;
    ListeningTool tool(GetParam(), proxy.port(), remote.port());
    ASSERT_TRUE(tool.process);
    for (int i = 0; i < 3; ++i) {
        Fd fd = connect_tcp("127.0.0.1", tool.local_port);
        if (GetParam() == SOCKS5)
            socks5_connect(fd.get(), socks5_ipv4_request(remote.port()));
        else if (GetParam() == SOCKS4)
            socks4_connect(fd.get(), socks4_ipv4_request(remote.port()));
        EXPECT_EQ(read_until_eof(fd.get(), 10s), "bye\n");
    }
    ASSERT_TRUE(tool.process->wait_for_out("End of connection\n"));
    ASSERT_TRUE(tool.process->write_stdin("\n"));
    ASSERT_EQ(tool.process->wait_exit(), 0);
    std::string first_err = tool.process->err();

    tool.start(proxy.port(), echo.port());
    ASSERT_TRUE(tool.process) << "no listener on the port after the restart";
    tool.expect_served(echo.port());
    EXPECT_EQ(tool.process->err(), "");
    EXPECT_EQ(first_err, "");
}

// Started with standard input closed, a listening tool ends at once with
// status 0, as at end of file; with standard output and error closed it
// still serves, and no socket takes their numbers.
TEST_P(ListeningTools, StandardDescriptorsClosedAtStart)
{
    EchoServer echo;
    FakeProxy proxy;
    ListeningTool closed_input(GetParam(), proxy.port(), echo.port(), "<&-");
    EXPECT_EQ(closed_input.process->wait_exit(), 0);
    EXPECT_NE(closed_input.process->out().find("Press ENTER to Quit\n"), std::string::npos);

    ListeningTool closed_output(GetParam(), proxy.port(), echo.port(), ">&- 2>&-");
    ASSERT_TRUE(wait_for_tcp_listen(closed_output.local_port, START_WAIT));
    closed_output.expect_served(echo.port());
    closed_output.expect_served(echo.port());
    EXPECT_TRUE(closed_output.process->running());
}

// A listener whose queue is full takes no more connections: the next
// connect to it never completes and can only reach its deadline.
class BlackHole {
public:
    BlackHole()
    {
        listener_ = listen_tcp_loopback(&port_);
        listen(listener_.get(), 0);
        for (int i = 0; i < 3; ++i) {
            Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port_));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
            queued_.push_back(std::move(fd));
        }
    }
    int port() const { return port_; }

private:
    Fd listener_;
    int port_ = 0;
    std::vector<Fd> queued_;
};

// A connect that reaches its deadline says so; the tool goes on serving.
TEST_P(ListeningTools, ConnectDeadlineIsReportedAsATimeout)
{
    EchoServer echo;
    BlackHole hole;
    FakeProxy proxy;
    // braidel connects to its remote directly; the others to their proxy.
    bool direct = GetParam() == BRAIDEL;
    ListeningTool tool(GetParam(), direct ? proxy.port() : hole.port(), direct ? hole.port() : echo.port());
    ASSERT_TRUE(tool.process);
    Fd victim = connect_tcp("127.0.0.1", tool.local_port);
    if (GetParam() == SOCKS5)
        send_all(victim.get(), bytes_of({5, 1, 0}) + socks5_ipv4_request(echo.port()));
    else if (GetParam() == SOCKS4)
        send_all(victim.get(), socks4_ipv4_request(echo.port()));
    // The deadline is 30 s.
    EXPECT_TRUE(tool.process->wait_for_err("connect: Connection timed out\n", 60s)) << tool.process->err();
    EXPECT_TRUE(wait_for_close(victim.get(), 10s));
    EXPECT_TRUE(tool.process->running());
}

// A proxy name that does not resolve is reported with the resolver's reason.
// The tool runs in a mount namespace whose host lookups use /etc/hosts only,
// so that no lookup leaves the machine.
TEST_P(ListeningTools, UnresolvedProxyNameSaysWhy)
{
    if (getuid() != 0) {
        ASSERT_NE(std::string(getenv("CI") ? getenv("CI") : ""), "true") << "needs root under CI";
        GTEST_SKIP() << "needs root: runs the tool in a mount namespace of its own to keep lookups local";
    }
    EchoServer echo;
    char folder[] = "/tmp/tovrel-nss-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string nsswitch = std::string(folder) + "/nsswitch.conf";
    std::ofstream(nsswitch) << "hosts: files\n";
    std::string unknown = "no-such-proxy.invalid";
    std::string local = std::to_string(free_tcp_port()), echo_port = std::to_string(echo.port());
    std::string args = GetParam() == TOVREL ? "127.0.0.1 " + echo_port + " " + unknown + " 3128 " + local
                       : GetParam() == BRAIDEL ? unknown + " " + echo_port + " " + local
                                               : unknown + " 3128 " + local;
    ChildProcess p({find_program("unshare"), "--mount", "/bin/sh", "-c",
                    "mount --bind " + nsswitch + " /etc/nsswitch.conf && exec " + tool_path(GetParam()) + " " + args});
    ASSERT_TRUE(wait_for_tcp_listen(std::stoi(local), START_WAIT)) << p.err();
    Fd victim = connect_tcp("127.0.0.1", std::stoi(local));
    if (GetParam() == SOCKS5)
        send_all(victim.get(), bytes_of({5, 1, 0}) + socks5_ipv4_request(echo.port()));
    else if (GetParam() == SOCKS4)
        send_all(victim.get(), socks4_ipv4_request(echo.port()));
    EXPECT_TRUE(p.wait_for_err("gethostbyname: Unknown host\n")) << p.err();
    EXPECT_TRUE(wait_for_close(victim.get(), 10s));
    p.write_stdin("\n");
    EXPECT_EQ(p.wait_exit(), 0);
    std::filesystem::remove_all(folder);
}

std::string tool_test_name(const testing::TestParamInfo<std::string> &row) { return test_name_part(row.param); }

INSTANTIATE_TEST_SUITE_P(Tools, ListeningTools, testing::Values(TOVREL, SOCKS5, SOCKS4, BRAIDEL), tool_test_name);

class SocksServers : public testing::TestWithParam<std::string> {};

// A SOCKS client still in its handshake will need a descriptor for its
// tunnel. With room for the descriptors of one client only, a second client
// therefore waits in the queue, rather than being taken and leaving one of
// the two without a tunnel; it is served once the first has gone.
TEST_P(SocksServers, CountTheTunnelsOfClientsInTheirHandshake)
{
    EchoServer echo;
    FakeProxy proxy;
    ListeningTool tool(GetParam(), proxy.port(), echo.port());
    ASSERT_TRUE(tool.process);
    pid_t pid = tool.process->pid();
    Fd first = connect_tcp("127.0.0.1", tool.local_port);
    ASSERT_TRUE(tool.process->wait_for_out("Connection request from"));
    std::string error;
    ASSERT_TRUE(leave_descriptors(pid, DESCRIPTORS_PER_CLIENT, &error)) << error;

    Fd second = connect_tcp("127.0.0.1", tool.local_port);
    ASSERT_TRUE(tool.process->wait_for_err("accept: Too many open files\n"));
    tool.expect_served(first.get(), echo.port());
    first.reset();
    tool.expect_served(second.get(), echo.port());

    ASSERT_TRUE(tool.process->write_stdin("\n"));
    ASSERT_EQ(tool.process->wait_exit(), 0);
    EXPECT_EQ(tool.process->count_out("Connection request from"), 2u) << tool.process->out();
    EXPECT_EQ(tool.process->err().find("socket:"), std::string::npos) << tool.process->err();
}

INSTANTIATE_TEST_SUITE_P(Tools, SocksServers, testing::Values(SOCKS5, SOCKS4), tool_test_name);

// A refusal whose page is endless, or whose proxy keeps the connection open
// after it, is answered at once: the copy ends where the page's headers say
// it ends, or after REFUSED_REPLY_LIMIT bytes.
struct RefusalCase {
    const char *name;
    std::string after_status;  // what the proxy sends after its status line, then holds open
    std::string page;          // what is copied of it
};

const std::vector<RefusalCase> &refusal_cases()
{
    static const std::vector<RefusalCase> cases = [] {
        std::string keep_alive = "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nnope!";
        std::string chunked = "Transfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n1;x=y\r\n!\r\n0\r\n\r\n";
        std::string endless_headers = "Content-Type: text/html\r\n\r\n";
        std::string endless = endless_headers + std::string(1 << 20, 'x');
        return std::vector<RefusalCase>{
            {"KeepAliveWithContentLength", keep_alive + "GARBAGE AFTER THE PAGE", keep_alive},
            {"KeepAliveChunked", chunked + "GARBAGE AFTER THE PAGE", chunked},
            {"EndlessPage", endless, endless.substr(0, static_cast<size_t>(REFUSED_REPLY_LIMIT))},
        };
    }();
    return cases;
}

struct RefusalRun {
    size_t row;
    std::string tool;
};

void PrintTo(const RefusalRun &r, std::ostream *out) { *out << refusal_cases()[r.row].name << " against " << r.tool; }

class Refusals : public testing::TestWithParam<RefusalRun> {};

TEST_P(Refusals, EndWhereTheirPageEnds)
{
    const RefusalCase &c = refusal_cases()[GetParam().row];
    const std::string &name = GetParam().tool;
    ProxyScript refusal;
    refusal.read_request().send("HTTP/1.1 403 Forbidden\r\n" + c.after_status).hold_open();
    EchoServer echo;
    FakeProxy proxy({refusal, ProxyScript::accept()});
    // Well within the exchange's 30 s deadline, which the old copy waited for.
    const milliseconds answered = 10s;
    const std::string status = "HTTP/1.1 403\n";
    std::string line_end = c.page.back() == '\n' ? "" : "\n";

    if (name == INETD) {
        ChildProcess p({tool_path(INETD), "127.0.0.1", std::to_string(echo.port()), "127.0.0.1", proxy.port_text()});
        ASSERT_EQ(p.wait_exit(answered), 1);
        // The client gets the page unchanged.
        EXPECT_EQ(p.out(), status + c.page);
        return;
    }
    ListeningTool tool(name, proxy.port(), echo.port());
    ASSERT_TRUE(tool.process);
    Fd victim = connect_tcp("127.0.0.1", tool.local_port);
    std::string next_line;
    if (name == TOVREL) {
        EXPECT_TRUE(wait_for_close(victim.get(), answered));
        next_line = "End of connection\n";
    } else {
        std::string reply = name == SOCKS5 ? socks5_connect(victim.get(), socks5_ipv4_request(echo.port()))
                                           : socks4_connect(victim.get(), socks4_ipv4_request(echo.port()));
        EXPECT_EQ(reply.substr(0, 2), name == SOCKS5 ? bytes_of({5, 2}) : bytes_of({0, 0x5b}));
        next_line = "connect_host_to_proxy: ERROR\n";
    }
    // The page stands between the status line and the tool's next line, which
    // starts a line of its own.
    EXPECT_TRUE(tool.process->wait_for_out(status + c.page + line_end + next_line, answered));
    tool.expect_served(echo.port());
}

std::vector<RefusalRun> refusal_runs()
{
    std::vector<RefusalRun> runs;
    for (size_t i = 0; i < refusal_cases().size(); ++i)
        for (const std::string &tool : {TOVREL, SOCKS5, SOCKS4, INETD})
            runs.push_back({i, tool});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Tools, Refusals, testing::ValuesIn(refusal_runs()), [](const auto &param_info) {
    std::string name = std::string(refusal_cases()[param_info.param.row].name) + "_" + param_info.param.tool;
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
});

}  // namespace
