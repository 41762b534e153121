// The shipped service files started the way the platform starts them: the
// ExecStart= command lines of the installed units, with the variables of
// their example configuration files, carrying real traffic.
#include "fake_proxy.h"
#include "net.h"
#include "process.h"
#include "real_proxies.h"
#include "servers.h"
#include "namespaces.h"
#include "socks_support.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string TREE = PACKAGING_TREE;
const std::string UNIT_DIR = TREE + "/lib/systemd/system/";
const std::string EXAMPLE_DIR = TREE + "/share/doc/tovrel/examples/";

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of the unit's only KEY= line, or empty.
std::string unit_setting(const std::string &unit, const std::string &key)
{
    std::istringstream lines(read_file(UNIT_DIR + unit));
    std::string value;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            value = line.substr(key.size() + 1);
    return value;
}

// ExecStart= split into words, as systemd splits it (the units quote nothing).
std::vector<std::string> exec_start(const std::string &unit)
{
    std::istringstream words(unit_setting(unit, "ExecStart"));
    std::vector<std::string> argv;
    for (std::string word; words >> word;)
        argv.push_back(word);
    return argv;
}

// The NAME= lines of an environment file, a value in double quotes without
// them, as systemd and sh read it (packaging_conf_test.sh checks that both
// read the examples alike).
std::map<std::string, std::string> environment_file(const std::string &path)
{
    std::istringstream lines(read_file(path));
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        values[line.substr(0, equals)] = value;
    }
    return values;
}

// The ${NAME} words of a command line.
std::set<std::string> variables_of(const std::vector<std::string> &argv)
{
    std::set<std::string> names;
    for (const std::string &word : argv)
        if (word.size() > 3 && word.rfind("${", 0) == 0 && word.back() == '}')
            names.insert(word.substr(2, word.size() - 3));
    return names;
}

// Replaces each ${NAME} word by its value, as systemd does for a word that
// is a variable alone: one argument, unchanged.
std::vector<std::string> expand(std::vector<std::string> argv, const std::map<std::string, std::string> &values)
{
    for (std::string &word : argv) {
        for (const auto &[name, value] : values)
            if (word == "${" + name + "}")
                word = value;
        EXPECT_EQ(word.find("${"), std::string::npos) << "no value for " << word;
    }
    return argv;
}

std::string executable_of(pid_t pid)
{
    char target[4096];
    ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

// True when users other than the owner may run the program: every directory
// on its path searchable and the file executable for them.
bool others_can_execute(const std::string &path)
{
    for (size_t end = path.find('/', 1); ; end = path.find('/', end + 1)) {
        struct stat status;
        std::string prefix = path.substr(0, end);
        if (stat(prefix.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0)
            return false;
        if (end == std::string::npos)
            return true;
    }
}

// Sends a payload through the tunnel and checks every byte that comes back.
void expect_echo(const Fd &fd, size_t size, uint32_t seed)
{
    std::string payload = random_bytes(size, seed);
    std::thread sender([&] { EXPECT_TRUE(send_all(fd.get(), payload)); });
    std::string echoed = read_exactly(fd.get(), payload.size(), 20s);
    sender.join();
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_EQ(checksum(echoed), checksum(payload));
}

TEST(PackagingUnits, EveryUnitTakesExactlyTheVariablesOfItsExampleFile)
{
    struct Case {
        const char *unit;
        const char *example;
        const char *environment_file;
    } cases[] = {
        {"tovrel@.service", "tovrel.conf.example", "/etc/tovrel/%i.conf"},
        {"tovrel-socks5server@.service", "tovrel-socks5server.conf.example", "/etc/tovrel/%i.conf"},
        {"tovrel-socks4server@.service", "tovrel-socks4server.conf.example", "/etc/tovrel/%i.conf"},
        {"braidel@.service", "braidel.conf.example", "/etc/tovrel/%i.conf"},
        {"tovrel-dns.service", "tovrel-dns.conf.example", "/etc/tovrel/dns.conf"},
        {"tovrel-inetd@.service", "tovrel-inetd.conf.example", "/etc/tovrel/inetd.conf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unit);
        EXPECT_EQ(unit_setting(c.unit, "EnvironmentFile"), c.environment_file);
        std::set<std::string> in_example;
        for (const auto &[name, value] : environment_file(EXAMPLE_DIR + c.example))
            in_example.insert(name);
        EXPECT_FALSE(in_example.empty());
        EXPECT_EQ(variables_of(exec_start(c.unit)), in_example);
    }
}

// tovrel@.service as systemd runs it: standard input is /dev/null, at end of
// file from the start, which would stop the bare tool in its first pass.
class PackagingTovrelUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        proxy = start_real_proxy("tinyproxy", &error);
        ASSERT_TRUE(proxy) << error;
        values = environment_file(EXAMPLE_DIR + "tovrel.conf.example");
        values["REMOTE_HOST"] = "127.0.0.1";
        values["REMOTE_PORT"] = std::to_string(echo.port());
        values["PROXY_HOST"] = "127.0.0.1";
        values["PROXY_PORT"] = proxy->port_text();
        values["LOCAL_PORT"] = std::to_string(local_port);
        argv = expand(exec_start("tovrel@.service"), values);
    }

    EchoServer echo;
    std::unique_ptr<RealProxy> proxy;
    int local_port = free_tcp_port();
    std::map<std::string, std::string> values;
    std::vector<std::string> argv;
};

TEST_F(PackagingTovrelUnit, ShippedCommandLineKeepsServingWithStandardInputAtEndOfFile)
{
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[0], TREE + "/libexec/tovrel/with-idle-stdin");
    EXPECT_EQ(argv[1], TREE + "/bin/tovrel");

    ChildOptions options;
    options.stdin_at_eof = true;
    ChildProcess service(argv, options);
    ASSERT_TRUE(wait_for_tcp_listen(local_port, START_WAIT)) << service.out() << service.err();
    // The helper has replaced itself by the tool: the service manager sees
    // the tool's own pid and signals.
    EXPECT_EQ(executable_of(service.pid()), TREE + "/bin/tovrel");

    // Several passes later it still runs, and serves clients one after the
    // other and side by side.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(service.running()) << service.out();
    {
        Fd first = connect_tcp("127.0.0.1", local_port);
        Fd second = connect_tcp("127.0.0.1", local_port);
        expect_echo(first, 1u << 20, 1);
        expect_echo(second, 1u << 20, 2);
    }
    ASSERT_TRUE(service.wait_for_out("End of connection\n", 10s)) << service.out();
    EXPECT_TRUE(service.running());

    // "systemctl stop" sends SIGTERM.
    ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.wait_exit(10s), 128 + SIGTERM);
}

TEST_F(PackagingTovrelUnit, WithoutTheHelperTheToolStopsAtOnce)
{
    // The reason for with-idle-stdin: the same command line without it.
    ChildOptions options;
    options.stdin_at_eof = true;
    ChildProcess bare(std::vector<std::string>(argv.begin() + 1, argv.end()), options);
    EXPECT_EQ(bare.wait_exit(10s), 0);
    EXPECT_NE(bare.out().find("Press ENTER to Quit\n"), std::string::npos);
}

// tovrel-pool@PORT.service as systemd runs it: the tool and its arguments
// from the pool's file, the port from the instance name; two instances
// behind haproxy with the installed configuration.
std::vector<std::string> pool_instance_command(const std::map<std::string, std::string> &values, int port)
{
    std::vector<std::string> argv;
    for (std::string word : exec_start("tovrel-pool@.service")) {
        if (word == "$ARGUMENTS") {
            std::istringstream split(values.at("ARGUMENTS"));
            for (std::string argument; split >> argument;)
                argv.push_back(argument);
            continue;
        }
        if (size_t at = word.find("%i"); at != std::string::npos)
            word.replace(at, 2, std::to_string(port));
        if (size_t at = word.find("${TOOL}"); at != std::string::npos)
            word.replace(at, 7, values.at("TOOL"));
        if (size_t at = word.find("${ADDRESS}"); at != std::string::npos)
            word.replace(at, 10, values.at("ADDRESS"));
        EXPECT_EQ(word.find('$'), std::string::npos) << "no value for " << word;
        argv.push_back(word);
    }
    return argv;
}

TEST(PackagingPoolUnit, InstancesNamedByTheirPortServeBehindHaproxy)
{
    EXPECT_EQ(unit_setting("tovrel-pool@.service", "EnvironmentFile"), "/etc/tovrel/pool.conf");
    EXPECT_EQ(unit_setting("tovrel-pool@.service", "PartOf"), "tovrel-pool.target");
    EXPECT_EQ(unit_setting("tovrel-pool@.service", "WantedBy"), "tovrel-pool.target");
    EXPECT_EQ(unit_setting("tovrel-pool.target", "Wants"), "tovrel-pool-haproxy.service");
    EXPECT_EQ(read_file(EXAMPLE_DIR + "pool-haproxy.cfg"), Haproxy::shipped_file());
    EXPECT_EQ(unit_setting("tovrel-pool@.service", "Environment"), "ADDRESS=127.0.0.1");
    auto values = environment_file(EXAMPLE_DIR + "tovrel-pool.conf.example");
    EXPECT_EQ(values.size(), 6u);
    ASSERT_EQ(values["TOOL"], "tovrel-socks5server");
    EXPECT_EQ(values["ADDRESS"], "127.0.0.1");
    FakeProxy proxy;
    EchoServer echo;
    values["ARGUMENTS"] = "127.0.0.1 " + proxy.port_text();

    std::vector<int> ports;
    std::vector<std::unique_ptr<ChildProcess>> instances;
    for (int k = 0; k < 2; ++k) {
        ports.push_back(free_tcp_port());
        ChildOptions options;
        options.stdin_at_eof = true;
        instances.push_back(std::make_unique<ChildProcess>(pool_instance_command(values, ports.back()), options));
        ASSERT_TRUE(wait_for_tcp_listen(ports.back(), START_WAIT)) << instances.back()->out() << instances.back()->err();
        EXPECT_EQ(executable_of(instances.back()->pid()), TREE + "/bin/tovrel-socks5server");
    }
    std::string error;
    auto haproxy = Haproxy::start(ports, &error);
    ASSERT_TRUE(haproxy) << error;

    // Both instances take a client: the first is full, so the second goes to the other.
    std::vector<Fd> clients;
    for (uint32_t i = 0; i < 2; ++i) {
        clients.push_back(connect_tcp("127.0.0.1", haproxy->port()));
        ASSERT_EQ(sockstest::socks5_connect(clients.back().get(), sockstest::socks5_ipv4(127, 0, 0, 1, echo.port())),
                  sockstest::socks5_reply(0));
        expect_echo(clients.back(), 64u << 10, 10 + i);
    }
    // Each line is out as soon as it is complete, while the instance runs.
    for (auto &instance : instances) {
        // "stablished" is the tools' own spelling, kept on purpose: scripts reading the output match it.
        EXPECT_TRUE(instance->wait_for_out("Bidirectional connection stablished\n", 10s)) << instance->out();
        ASSERT_EQ(kill(instance->pid(), SIGTERM), 0);
        EXPECT_EQ(instance->wait_exit(10s), 128 + SIGTERM);
    }
}

// The instances listen on loopback only, so nobody can go around haproxy's
// limits. In a network namespace of the test's own, lo also gets an address
// outside 127.0.0.0/8, as a machine's own address: an instance is refused
// there, where a tool given its port alone is reached, and haproxy still
// reaches the instance on 127.0.0.1.
TEST(PackagingPoolUnit, InstancesAreReachedOnLoopbackOnly)
{
    if (getuid() != 0) {
        ASSERT_NE(std::string(getenv("CI") ? getenv("CI") : ""), "true") << "needs root under CI";
        GTEST_SKIP() << "needs root: it adds an address to lo in a network namespace of its own";
    }
    const std::string machine_address = "198.18.0.2";
    std::string error;
    ASSERT_TRUE(enter_own_namespaces(&error, machine_address.c_str())) << error;
    FakeProxy proxy;
    EchoServer echo;
    auto values = environment_file(EXAMPLE_DIR + "tovrel-pool.conf.example");
    values["ARGUMENTS"] = "127.0.0.1 " + proxy.port_text();
    int port = free_tcp_port();
    ChildOptions options;
    options.stdin_at_eof = true;
    ChildProcess instance(pool_instance_command(values, port), options);
    ASSERT_TRUE(wait_for_tcp_listen(port, START_WAIT)) << instance.out() << instance.err();
    int bare_port = free_tcp_port();
    auto bare = start_listening_tool("tovrel-socks5server", {"127.0.0.1", proxy.port_text(), std::to_string(bare_port)},
                                     bare_port);
    ASSERT_TRUE(bare);

    EXPECT_EQ(connect_errno(machine_address, bare_port), 0);
    EXPECT_EQ(connect_errno(machine_address, port), ECONNREFUSED);
    auto haproxy = Haproxy::start({port}, &error);
    ASSERT_TRUE(haproxy) << error;
    Fd client = connect_tcp("127.0.0.1", haproxy->port());
    ASSERT_EQ(sockstest::socks5_connect(client.get(), sockstest::socks5_ipv4(127, 0, 0, 1, echo.port())),
              sockstest::socks5_reply(0));
    expect_echo(client, 64u << 10, 20);
    ASSERT_EQ(kill(instance.pid(), SIGTERM), 0);
    EXPECT_EQ(instance.wait_exit(10s), 128 + SIGTERM);
}

// tovrel-inetd.socket and tovrel-inetd@.service as systemd runs them: one
// process per accepted connection, the connection as standard input and
// output (systemd-socket-activate --accept --inetd does the same).
class PackagingInetdSocketUnit : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> activate(int proxy_port)
    {
        std::string activator = find_program("systemd-socket-activate");
        if (activator.empty()) {
            ADD_FAILURE() << "systemd-socket-activate is missing (Debian package systemd)";
            return nullptr;
        }
        EXPECT_EQ(unit_setting("tovrel-inetd.socket", "Accept"), "yes");
        EXPECT_EQ(unit_setting("tovrel-inetd@.service", "StandardInput"), "socket");
        EXPECT_EQ(unit_setting("tovrel-inetd@.service", "StandardOutput"), "socket");
        auto values = environment_file(EXAMPLE_DIR + "tovrel-inetd.conf.example");
        values["REMOTE_HOST"] = "127.0.0.1";
        values["REMOTE_PORT"] = std::to_string(echo.port());
        values["PROXY_HOST"] = "127.0.0.1";
        values["PROXY_PORT"] = std::to_string(proxy_port);
        std::vector<std::string> argv = {activator, "--listen=127.0.0.1:" + std::to_string(listen_port),
                                         "--accept", "--inetd"};
        for (const std::string &word : expand(exec_start("tovrel-inetd@.service"), values))
            argv.push_back(word);
        auto process = std::make_unique<ChildProcess>(argv);
        if (!wait_for_tcp_listen(listen_port, START_WAIT)) {
            ADD_FAILURE() << "systemd-socket-activate did not listen: " << process->err();
            return nullptr;
        }
        return process;
    }

    EchoServer echo;
    int listen_port = free_tcp_port();
};

TEST_F(PackagingInetdSocketUnit, EveryConnectionGetsItsOwnTunnelThroughTinyproxy)
{
    std::string error;
    auto proxy = start_real_proxy("tinyproxy", &error);
    ASSERT_TRUE(proxy) << error;
    auto activator = activate(proxy->port());
    ASSERT_TRUE(activator);

    Fd first = connect_tcp("127.0.0.1", listen_port);
    Fd second = connect_tcp("127.0.0.1", listen_port);
    std::thread other([&] { expect_echo(second, 1u << 20, 4); });
    expect_echo(first, 1u << 20, 3);
    other.join();
    EXPECT_TRUE(echo.wait_for_connections(2, 5s));
}

TEST_F(PackagingInetdSocketUnit, ClientHalfCloseStillGetsTheWholeAnswer)
{
    // The fake proxy passes a half-close on, as tinyproxy and squid do not.
    FakeProxy proxy;
    auto activator = activate(proxy.port());
    ASSERT_TRUE(activator);

    Fd client = connect_tcp("127.0.0.1", listen_port);
    std::string request = random_bytes(256u << 10, 5);
    ASSERT_TRUE(send_all(client.get(), request));
    ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
    std::string answer = read_until_eof(client.get(), 20s);
    EXPECT_EQ(answer.size(), request.size());
    EXPECT_EQ(checksum(answer), checksum(request));
}

// The shipped inetd.conf line under a real openbsd-inetd, with only its
// address and arguments pointed at this test's peers: the rest (socket type,
// protocol, nowait, the unprivileged user, the program) as installed.
TEST(PackagingInetdConf, ShippedLineServesEveryClientAsItsUser)
{
    std::string inetd_program = find_program("inetd");
    ASSERT_FALSE(inetd_program.empty()) << "openbsd-inetd is not installed (Debian package openbsd-inetd)";
    std::string shipped;
    std::istringstream lines(read_file(EXAMPLE_DIR + "inetd.conf"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            shipped = line;
    std::istringstream words(shipped);
    std::vector<std::string> fields;
    for (std::string word; words >> word;)
        fields.push_back(word);
    ASSERT_EQ(fields.size(), 11u) << shipped;
    EXPECT_EQ(fields[1], "stream");
    EXPECT_EQ(fields[3], "nowait");
    // The line names the tool of the tree it was installed with.
    EXPECT_EQ(fields[5], TREE + "/bin/tovrel-inetd");
    EXPECT_EQ(fields[6], "tovrel-inetd");

    std::string error;
    auto proxy = start_real_proxy("tinyproxy", &error);
    ASSERT_TRUE(proxy) << error;
    EchoServer echo;
    int port = free_tcp_port();
    fields[0] = "127.0.0.1:" + std::to_string(port);
    // Not root, inetd can only start programs as the user it runs as; and the
    // shipped user must be able to reach the program in this tree.
    if (getuid() != 0)
        fields[4] = getpwuid(getuid())->pw_name;
    else if (!others_can_execute(fields[5]))
        fields[4] = "root";
    SCOPED_TRACE("as user " + fields[4]);
    fields[7] = "127.0.0.1";
    fields[8] = std::to_string(echo.port());
    fields[9] = "127.0.0.1";
    fields[10] = proxy->port_text();
    std::string line;
    for (const std::string &field : fields)
        line += field + " ";
    TempDir dir;
    dir.write("inetd.conf", line + "\n");
    ChildProcess inetd({inetd_program, "-d", "-i", "-R", "10000", dir.file("inetd.conf")});
    ASSERT_TRUE(wait_for_tcp_listen(port, START_WAIT)) << inetd.err();

    Fd first = connect_tcp("127.0.0.1", port);
    Fd second = connect_tcp("127.0.0.1", port);
    std::thread other([&] { expect_echo(second, 1u << 20, 7); });
    expect_echo(first, 1u << 20, 6);
    other.join();
}

// tovrel-dns.service's way to port 53: an unprivileged user with the one
// capability CAP_NET_BIND_SERVICE, as AmbientCapabilities= gives it. Run in a
// network namespace of its own, so that port 53 of this machine stays free.
TEST(PackagingDnsUnit, PortFiftyThreeThroughTheCapabilityAlone)
{
    if (getuid() != 0) {
        ASSERT_NE(std::string(getenv("CI") ? getenv("CI") : ""), "true") << "needs root under CI";
        GTEST_SKIP() << "needs root: it starts the relay in a network namespace of its own as user nobody";
    }
    EXPECT_EQ(unit_setting("tovrel-dns.service", "AmbientCapabilities"), "CAP_NET_BIND_SERVICE");
    EXPECT_EQ(unit_setting("tovrel-dns.service", "CapabilityBoundingSet"), "CAP_NET_BIND_SERVICE");
    EXPECT_EQ(unit_setting("tovrel-dns.service", "DynamicUser"), "yes");
    std::string unshare = find_program("unshare"), setpriv = find_program("setpriv");
    ASSERT_FALSE(unshare.empty() || setpriv.empty()) << "unshare and setpriv are missing (Debian package util-linux)";

    // The unit's programs, copied where user nobody can reach them.
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    auto values = environment_file(EXAMPLE_DIR + "tovrel-dns.conf.example");
    values["PROXY_HOST"] = "127.0.0.1";
    std::vector<std::string> command = expand(exec_start("tovrel-dns.service"), values);
    ASSERT_EQ(command.size(), 5u);
    for (size_t i : {0u, 1u}) {
        std::string copy = dir.file(command[i].substr(command[i].rfind('/') + 1));
        std::ifstream in(command[i], std::ios::binary);
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
        command[i] = copy;
    }

    struct Case {
        const char *label;
        bool with_capability;
    } cases[] = {{"with CAP_NET_BIND_SERVICE", true}, {"without it", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv = {unshare, "--net", "--", setpriv, "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};
        if (c.with_capability) {
            argv.push_back("--inh-caps=+net_bind_service");
            argv.push_back("--ambient-caps=+net_bind_service");
        }
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        ChildOptions options;
        options.stdin_at_eof = true;
        ChildProcess relay(argv, options);
        if (c.with_capability) {
            // "Binded" is the tools' own wording, kept on purpose: scripts reading the output match it.
            ASSERT_TRUE(relay.wait_for_out("TCP port 53 Binded & Listening\nUDP port 53 Binded\nPress ENTER to Quit\n",
                                           10s))
                << relay.out() << relay.err();
            // Standard input at end of file, and still running passes later.
            std::this_thread::sleep_for(1200ms);
            EXPECT_TRUE(relay.running()) << relay.out() << relay.err();
            ASSERT_EQ(kill(relay.pid(), SIGTERM), 0);
            EXPECT_EQ(relay.wait_exit(10s), 128 + SIGTERM);
        } else {
            EXPECT_EQ(relay.wait_exit(10s), 1);
            EXPECT_NE(relay.err().find("bind: Permission denied"), std::string::npos) << relay.err();
        }
    }
}

// The pool's generator, as systemd runs it when it loads its units: the
// instances of the pool's file join tovrel-pool.target, each a link to the
// installed template; a machine with haproxy alone (ADDRESS empty) and a
// file without INSTANCES get none, and a file that gives no pool stops it
// with the reason.
TEST(PackagingPoolUnit, GeneratorAddsAsManyInstancesAsThePoolsFileSays)
{
    const std::string generator = TREE + "/lib/systemd/system-generators/tovrel-pool-generator";
    struct Case {
        const char *lines;
        int status;
        std::vector<std::string> units;
    } cases[] = {
        {"INSTANCES=3\nFIRST_PORT=20001\n", 0,
         {"tovrel-pool@20001.service", "tovrel-pool@20002.service", "tovrel-pool@20003.service"}},
        {"INSTANCES=\"2\"\nFIRST_PORT='10801'\nADDRESS=\"198.18.1.2\"\n", 0,
         {"tovrel-pool@10801.service", "tovrel-pool@10802.service"}},
        {"INSTANCES=5\nADDRESS=\nMACHINES=\"198.18.1.2 198.18.2.2\"\n", 0, {}},
        // From before INSTANCES: the instances are enabled by hand.
        {"", 0, {}},
        {"INSTANCES=forty\n", 1, {}},
        {"INSTANCES=2\nFIRST_PORT=65535\n", 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        TempDir dir;
        dir.write("pool.conf", std::string("TOOL=tovrel-socks5server\nARGUMENTS=\"proxy.example.com 3128\"\n") + c.lines);
        ChildProcess run({find_program("env"), "TOVREL_POOL_CONF=" + dir.file("pool.conf"), generator, dir.file("normal"),
                          dir.file("early"), dir.file("late")});
        ASSERT_EQ(run.wait_exit(30s), c.status) << run.err();
        if (c.status != 0) {
            EXPECT_NE(run.err().find("pool.conf"), std::string::npos) << run.err();
            continue;
        }
        std::set<std::string> made;
        std::error_code ignored;
        for (const auto &entry :
             std::filesystem::directory_iterator(dir.file("normal/tovrel-pool.target.wants"), ignored)) {
            made.insert(entry.path().filename().string());
            EXPECT_EQ(std::filesystem::read_symlink(entry.path()).string(), UNIT_DIR + "tovrel-pool@.service");
            EXPECT_TRUE(std::filesystem::exists(entry.path())) << entry.path();
        }
        EXPECT_EQ(made, std::set<std::string>(c.units.begin(), c.units.end()));
    }
}

}  // namespace
