// The tools through a proxy that asks for credentials, set up as the README
// says: the shipped local squid (contrib/squid) in front of a real squid
// that asks for Basic authentication, and the shipped cntlm (contrib/cntlm)
// in front of one that asks for NTLM. Without the local proxy, the same
// tools get the 407. braidel reaches its remote without a proxy and has no
// row here.
#include "namespaces.h"
#include "socks_support.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

namespace {

using namespace sockstest;

// A blank and a '%' in the password: the login line carries them %-encoded,
// as the shipped example says.
const std::string USER = "alice";
const std::string PASSWORD = "open sesame%";
const std::string LOGIN = "alice:open%20sesame%25";
const std::string DOMAIN = "EXAMPLE";

const std::string REFUSED_407 = "HTTP/1.1 407\n";

bool running_as_root() { return geteuid() == 0; }

bool under_ci()
{
    const char *ci = getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// What one client saw through a tool, and what the tool said meanwhile.
struct Outcome {
    bool served = false;
    std::string client_said;
    std::string tool_said;
};

std::string both_streams(const ChildProcess &process) { return process.out() + process.err(); }

// Ends a listening tool with ENTER, so that all it printed is in.
std::string quit_and_collect(ChildProcess &tool)
{
    tool.write_stdin("\n");
    tool.wait_exit(10s);
    return both_streams(tool);
}

const std::string PAGE = "a page that came through the tunnel\n";

// curl fetching the page through a SOCKS server that uses the proxy.
Outcome curl_through_socks(const std::string &server, const std::string &curl_option, int proxy_port)
{
    HttpServer web(PAGE);
    int port = free_tcp_port();
    auto tool = start_listening_tool(server, {"127.0.0.1", std::to_string(proxy_port), "127.0.0.1:" +
                                                                                        std::to_string(port)},
                                     port);
    if (!tool)
        return {false, server + " did not listen", ""};
    ChildProcess curl({find_program("curl"), "--silent", "--show-error", "--max-time", "30", curl_option,
                       "127.0.0.1:" + std::to_string(port), "http://127.0.0.1:" + std::to_string(web.port()) + "/"});
    bool served = curl.wait_exit(40s) == 0 && curl.out() == PAGE;
    return {served, both_streams(curl), quit_and_collect(*tool)};
}

Outcome curl_through_socks5(int proxy_port) { return curl_through_socks(SOCKS5_SERVER, "--socks5", proxy_port); }
Outcome curl_through_socks4(int proxy_port) { return curl_through_socks(SOCKS4_SERVER, "--socks4", proxy_port); }

// curl fetching the page from tovrel's local port, forwarded to the web
// server through the proxy.
Outcome curl_through_tovrel(int proxy_port)
{
    HttpServer web(PAGE);
    int port = free_tcp_port();
    auto tool = start_listening_tool("tovrel", {"127.0.0.1", std::to_string(web.port()), "127.0.0.1",
                                                std::to_string(proxy_port), "127.0.0.1:" + std::to_string(port)},
                                     port);
    if (!tool)
        return {false, "tovrel did not listen", ""};
    ChildProcess curl({find_program("curl"), "--silent", "--show-error", "--max-time", "30",
                       "http://127.0.0.1:" + std::to_string(port) + "/"});
    bool served = curl.wait_exit(40s) == 0 && curl.out() == PAGE;
    // A refusal ends tovrel by itself; otherwise ENTER does.
    if (tool->running())
        return {served, both_streams(curl), quit_and_collect(*tool)};
    return {served, both_streams(curl), both_streams(*tool)};
}

// ssh logging in to a local sshd with tovrel-inetd as its ProxyCommand;
// tovrel-inetd's lines reach ssh's standard error.
Outcome ssh_through_inetd(int proxy_port)
{
    std::string error;
    auto sshd = LocalSshd::start(&error);
    if (!sshd)
        return {false, error, ""};
    auto ssh = sshd->login(proxy_port, "printf logged-in");
    bool served = ssh->wait_exit(40s) == 0 && ssh->out() == "logged-in";
    return {served, ssh->out(), ssh->err()};
}

// --- dig through tovrel-dns ------------------------------------------------

// tovrel-dns holds port 53 on every address of its network namespace, so
// the DNS server it reaches through the proxy lives in a second one: dnsmasq
// at DNS_SERVER_ADDRESS, over a veth pair, in a namespace named in a /run/netns
// of this test's own mount namespace, so no name is shared with another run.
constexpr const char *DNS_SERVER_ADDRESS = "198.18.0.2";
constexpr const char *TEST_SIDE_ADDRESS = "198.18.0.1";
constexpr const char *DNS_NAMESPACE = "dns-server";
constexpr const char *NAME = "alpha.test";
constexpr const char *NAME_ADDRESS = "198.51.100.10";

bool run_ip(const std::vector<std::string> &arguments, std::string *error)
{
    std::vector<std::string> argv = {find_program("ip")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string said;
    if (run_to_end(argv, &said, 10s) == 0)
        return true;
    *error = "ip " + arguments[0] + " " + arguments[1] + " failed: " + said;
    return false;
}

// dnsmasq in its own network namespace, answering for NAME.
class DnsServerNetwork {
public:
    static std::unique_ptr<DnsServerNetwork> start(std::string *error)
    {
        std::string dnsmasq = find_program("dnsmasq");
        if (dnsmasq.empty() || find_program("ip").empty()) {
            *error = "dnsmasq and ip are needed (Debian packages dnsmasq-base and iproute2)";
            return nullptr;
        }
        mkdir("/run/netns", 0755);
        if (mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=755") != 0) {
            *error = std::string("mount tmpfs on /run/netns: ") + strerror(errno);
            return nullptr;
        }
        std::unique_ptr<DnsServerNetwork> network(new DnsServerNetwork());
        const std::string other = DNS_NAMESPACE;
        for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
                 {"netns", "add", other},
                 {"link", "add", "to-dns", "type", "veth", "peer", "name", "from-test", "netns", other},
                 {"address", "add", std::string(TEST_SIDE_ADDRESS) + "/24", "dev", "to-dns"},
                 {"link", "set", "to-dns", "up"},
                 {"-n", other, "address", "add", std::string(DNS_SERVER_ADDRESS) + "/24", "dev", "from-test"},
                 {"-n", other, "link", "set", "from-test", "up"},
                 {"-n", other, "link", "set", "lo", "up"}})
            if (!run_ip(step, error))
                return nullptr;
        network->dnsmasq_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            find_program("ip"), "netns", "exec", other, dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null",
            "--no-resolv", "--no-hosts", "--bind-interfaces", std::string("--listen-address=") + DNS_SERVER_ADDRESS,
            "--pid-file=" + network->dir_.file("dnsmasq.pid"),
            std::string("--host-record=") + NAME + "," + NAME_ADDRESS});
        if (!connect_tcp(DNS_SERVER_ADDRESS, 53, 10s).valid()) {
            *error = "dnsmasq did not listen: " + network->dnsmasq_->err();
            return nullptr;
        }
        return network;
    }

private:
    DnsServerNetwork() = default;
    TempDir dir_;
    std::unique_ptr<ChildProcess> dnsmasq_;
};

// dig asking tovrel-dns for NAME over UDP and over TCP.
Outcome dig_through_dns_relay(int proxy_port)
{
    std::string error;
    auto network = DnsServerNetwork::start(&error);
    if (!network)
        return {false, error, ""};
    ChildProcess relay({tool_path("tovrel-dns"), DNS_SERVER_ADDRESS, "127.0.0.1", std::to_string(proxy_port)});
    if (!wait_for_tcp_listen(53, START_WAIT) || !wait_for_udp_bound(53, START_WAIT))
        return {false, "tovrel-dns did not listen", both_streams(relay)};
    std::string answers;
    for (const char *transport : {"+notcp", "+tcp"}) {
        ChildProcess dig({find_program("dig"), "@127.0.0.1", "+tries=1", "+time=10", "+short", transport, NAME});
        dig.wait_exit(30s);
        answers += dig.out();
    }
    bool served = answers == std::string(NAME_ADDRESS) + "\n" + NAME_ADDRESS + "\n";
    return {served, answers, quit_and_collect(relay)};
}

// --- The table -------------------------------------------------------------

struct ToolRow {
    const char *tool;
    Outcome (*through)(int proxy_port);
    bool needs_root;
};

const ToolRow TOOL_ROWS[] = {
    {"tovrel", curl_through_tovrel, false},
    {"tovrel-socks5server", curl_through_socks5, false},
    {"tovrel-socks4server", curl_through_socks4, false},
    {"tovrel-inetd", ssh_through_inetd, false},
    {"tovrel-dns", dig_through_dns_relay, true},
};

enum class Scheme { BASIC, NTLM };

using Case = std::tuple<ToolRow, Scheme>;

std::string case_name(const testing::TestParamInfo<Case> &row)
{
    return test_name_part(std::get<0>(row.param).tool) +
           (std::get<1>(row.param) == Scheme::BASIC ? "_basic" : "_ntlm");
}

// The real proxy that asks for credentials, and the shipped local proxy in
// front of it that gives them.
class AuthenticatingProxy : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        const ToolRow &row = std::get<0>(GetParam());
        if (running_as_root()) {
            // A network namespace of the test's own keeps port 53 and its
            // ports apart from every other test; a mount namespace keeps the
            // DNS server's namespace name apart.
            std::string error;
            ASSERT_TRUE(enter_own_namespaces(&error)) << error;
        } else if (row.needs_root) {
            if (under_ci())
                GTEST_FAIL() << row.tool << " needs root under CI=true (port 53, network namespaces)";
            GTEST_SKIP() << "needs root: runs " << row.tool << " on port 53 in network namespaces of its own";
        }
        std::string error;
        if (std::get<1>(GetParam()) == Scheme::BASIC) {
            real_ = Squid::start_with_basic_auth(USER, PASSWORD, &error);
            ASSERT_TRUE(real_) << error;
            local_ = Squid::start_local_in_front(real_->port(), LOGIN, &error);
        } else {
            real_ = Squid::start_with_ntlm_auth(&error);
            ASSERT_TRUE(real_) << error;
            local_ = Cntlm::start(real_->port(), USER, DOMAIN, PASSWORD, &error);
        }
        ASSERT_TRUE(local_) << error;
    }

    const ToolRow &row() const { return std::get<0>(GetParam()); }

    std::unique_ptr<RealProxy> real_;
    std::unique_ptr<RealProxy> local_;
};

TEST_P(AuthenticatingProxy, ToolIsServedThroughTheShippedLocalProxy)
{
    Outcome outcome = row().through(local_->port());
    EXPECT_TRUE(outcome.served) << "the client got: " << outcome.client_said << "\n"
                                << row().tool << " said: " << outcome.tool_said << "\n"
                                << local_->name() << " said: " << local_->output();
    EXPECT_EQ(outcome.tool_said.find(REFUSED_407), std::string::npos);
}

TEST_P(AuthenticatingProxy, WithoutTheLocalProxyTheToolGetsThe407)
{
    Outcome outcome = row().through(real_->port());
    EXPECT_FALSE(outcome.served) << outcome.client_said;
    EXPECT_NE(outcome.tool_said.find(REFUSED_407), std::string::npos) << outcome.tool_said;
}

INSTANTIATE_TEST_SUITE_P(Tools, AuthenticatingProxy,
                         testing::Combine(testing::ValuesIn(TOOL_ROWS), testing::Values(Scheme::BASIC, Scheme::NTLM)),
                         case_name);

}  // namespace
