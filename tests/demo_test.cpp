// scripts/demo run to its end as a user runs it. Through its own proxy and
// through real tinyproxy, squid and Apache httpd every step succeeds, and the
// closing summary says what each one showed. Through a proxy that refuses
// (squid's stock rule), a port where nothing listens, a proxy that neither
// takes nor refuses a connection and a name that does not resolve, every
// step that needs the proxy fails, says why, and the summary still closes
// the run. Without root the DNS step cannot run, and
// the demo says what that step needs. As root, it installs the packages its
// steps need; in a network namespace whose only interface is lo, a proxy on
// 127.0.0.1 is still this machine's, and the namespaces of others are left
// alone and unmentioned.
#include "namespaces.h"
#include "net.h"
#include "process.h"
#include "real_proxies.h"
#include "real_proxy_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const char *const PROXIED_STEPS[] = {"tovrel", "tovrel-socks5server", "tovrel-socks4server", "tovrel-inetd"};
const char *const SUMMARY_HEADING = "== what the demo showed, through ";

bool under_ci()
{
    const char *ci = getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

struct DemoRun {
    int status;
    std::string out;
    std::string err;
};

// Runs scripts/demo on the tools of this build, with proxy as its argument
// when not empty and behind the given command words (a namespace, say).
DemoRun run_demo(const std::string &proxy, std::vector<std::string> before = {})
{
    std::vector<std::string> argv = std::move(before);
    for (const std::string &word : {std::string("/usr/bin/env"), std::string("TOVREL_DEMO_BUILD=") + TOVREL_BUILD_DIR,
                                    std::string("bash"), std::string(TOVREL_SOURCE_DIR) + "/scripts/demo"})
        argv.push_back(word);
    if (!proxy.empty())
        argv.push_back(proxy);
    ChildProcess demo(argv);
    auto status = demo.wait_exit(280s);
    if (!status) {
        // SIGTERM lets the script's exit trap stop what it started.
        kill(demo.pid(), SIGTERM);
        demo.wait_exit(30s);
        ADD_FAILURE() << "the demo did not end; so far:\n" << demo.out();
    }
    return {status.value_or(-1), demo.out(), demo.err()};
}

// The summary at the end of the run's output; empty when there is none.
std::string summary_of(const DemoRun &run)
{
    size_t at = run.out.rfind(SUMMARY_HEADING);
    return at == std::string::npos ? "" : run.out.substr(at);
}

// True when the summary has a line for step with the verdict, followed by
// text that matches pattern.
bool step_says(const std::string &summary, const std::string &step, const std::string &verdict,
               const std::string &pattern)
{
    return std::regex_search(summary, std::regex("\n" + step + " +" + verdict + " +" + pattern));
}

// As root, the DNS step's line has the verdict and matches pattern; without
// root, the step says it needs root.
void expect_dns_step_as_this_user_allows(const DemoRun &run, const std::string &summary, const std::string &verdict,
                                         const std::string &pattern)
{
    if (geteuid() == 0) {
        EXPECT_TRUE(step_says(summary, "tovrel-dns", verdict, pattern)) << summary;
        return;
    }
    EXPECT_TRUE(step_says(summary, "tovrel-dns", "NOT RUN", "missing: root")) << summary;
    EXPECT_NE(run.out.find("The DNS step needs root (tovrel-dns takes port 53, in a network namespace of its own"),
              std::string::npos)
        << run.out;
}

void require_root_under_ci()
{
    if (geteuid() != 0 && under_ci())
        GTEST_FAIL() << "the demo's DNS step needs root, and under CI=true every step must run";
}

class DemoThroughProxy : public testing::TestWithParam<const char *> {};

TEST_P(DemoThroughProxy, EveryStepSucceedsAndTheSummarySaysWhatItShowed)
{
    require_root_under_ci();
    std::string name = GetParam();
    std::unique_ptr<RealProxy> proxy;
    if (name != "own") {
        std::string error;
        proxy = start_real_proxy(name, &error);
        ASSERT_TRUE(proxy) << error;
    }
    DemoRun run = run_demo(proxy ? "127.0.0.1:" + proxy->port_text() : "");
    EXPECT_EQ(run.status, 0) << run.out << "\nstandard error:\n" << run.err;

    std::string summary = summary_of(run);
    ASSERT_FALSE(summary.empty()) << run.out;
    // What each tool showed, in words true for it: the forwarders count
    // their traffic lines; the SOCKS servers and tovrel-dns print none, so
    // they count clients and bytes.
    const std::string forwarded = R"(.*\(\d+ clients served, 30\.\d MB relayed in \d+ traffic lines\))";
    EXPECT_TRUE(step_says(summary, "tovrel", "OK", forwarded)) << summary;
    EXPECT_TRUE(step_says(summary, "braidel", "OK", forwarded)) << summary;
    for (const char *socks : {"tovrel-socks5server", "tovrel-socks4server"})
        EXPECT_TRUE(step_says(summary, socks, "OK", R"([^\n]*\(6 clients served, 18\.0 MB to curl\)\n)")) << summary;
    EXPECT_TRUE(step_says(summary, "tovrel-inetd", "OK", R"(.*\(3\.0 MB\))")) << summary;
    expect_dns_step_as_this_user_allows(
        run, summary, "OK",
        R"(dig got its answers [^\n]*\(1 UDP and 2 TCP clients served, 4 tunnels opened, \d+ bytes of answers\)\n)");
    EXPECT_NE(summary.find("\nevery step that ran succeeded\n"), std::string::npos) << summary;
    EXPECT_EQ(run.out.find("did NOT arrive"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Proxies, DemoThroughProxy, testing::Values("own", "tinyproxy", "squid", "apache"),
                         [](const testing::TestParamInfo<const char *> &proxy) { return std::string(proxy.param); });

// A run through a proxy that cannot serve the demo: each step that needs the
// proxy fails and names the cause, below the step and in the summary;
// braidel, which needs no proxy, still succeeds; the summary closes the run
// with what the demo needs of a proxy.
void expect_every_proxied_step_names(const DemoRun &run, const std::string &cause)
{
    EXPECT_EQ(run.status, 1) << run.out;
    std::string summary = summary_of(run);
    ASSERT_FALSE(summary.empty()) << "no summary in:\n" << run.out << "\nstandard error:\n" << run.err;
    const std::string cause_pattern = ".*: " + std::regex_replace(cause, std::regex(R"([()."])"), R"(\$&)");
    for (const char *step : PROXIED_STEPS) {
        EXPECT_NE(run.out.find(std::string(step) + " FAILED: " + cause), std::string::npos)
            << step << " does not say \"" << cause << "\" below its step in:\n" << run.out;
        EXPECT_TRUE(step_says(summary, step, "FAILED", cause_pattern)) << step << " in\n" << summary;
    }
    EXPECT_TRUE(step_says(summary, "braidel", "OK", "")) << summary;
    EXPECT_NE(summary.find("\nWhat the demo needs from the proxy at "), std::string::npos) << summary;
    EXPECT_TRUE(std::regex_search(summary, std::regex(R"(\n\d step\(s\) FAILED\n$)"))) << summary;
}

// The lines the demo's advice tells a squid administrator to add.
std::string advised_squid_lines(const std::string &out)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\n +(acl demo_targets [^\n]*)\n +(http_access allow [^\n]*)\n")))
        return "";
    return m[1].str() + "\n" + m[2].str() + "\n";
}

TEST(DemoExplains, SquidsStockRuleIsNamedAndTheAdvisedLinesLetEveryStepThrough)
{
    require_root_under_ci();
    std::string error;
    DemoRun refused;
    {
        auto squid = Squid::start_with_rules(realproxy::SQUID_SSL_PORTS_ONLY, &error);
        ASSERT_TRUE(squid) << error;
        refused = run_demo("127.0.0.1:" + squid->port_text());
    }
    expect_every_proxied_step_names(refused, "the proxy refused the tunnel: it answered \"HTTP/1.1 403\"");
    expect_dns_step_as_this_user_allows(refused, summary_of(refused), "FAILED", R"(.*"HTTP/1\.1 403")");
    EXPECT_NE(refused.out.find("For squid's stock configuration"), std::string::npos) << refused.out;
    // A proxy on this machine is not told to move.
    EXPECT_EQ(refused.out.find("It is not on this machine"), std::string::npos) << refused.out;

    // The advice, followed as written: its lines above the first deny.
    std::string advised = advised_squid_lines(refused.out);
    ASSERT_FALSE(advised.empty()) << refused.out;
    auto squid = Squid::start_with_rules(advised + realproxy::SQUID_SSL_PORTS_ONLY, &error);
    ASSERT_TRUE(squid) << error;
    DemoRun let_through = run_demo("127.0.0.1:" + squid->port_text());
    EXPECT_EQ(let_through.status, 0) << let_through.out;
    std::string summary = summary_of(let_through);
    for (const char *step : PROXIED_STEPS)
        EXPECT_TRUE(step_says(summary, step, "OK", "")) << step << " in\n" << summary;
    expect_dns_step_as_this_user_allows(let_through, summary, "OK", "");
}

TEST(DemoExplains, APortWhereNothingListensIsNamed)
{
    require_root_under_ci();
    std::string proxy = "127.0.0.1:" + std::to_string(free_tcp_port());
    DemoRun run = run_demo(proxy);
    expect_every_proxied_step_names(run,
                                    "the proxy at " + proxy + " could not be reached (connect: Connection refused)");
    expect_dns_step_as_this_user_allows(run, summary_of(run), "FAILED", ".*could not be reached");
}

TEST(DemoExplains, AProxyThatNeitherTakesNorRefusesIsNamedAndNotWaitedFor)
{
    require_root_under_ci();
    // A listener whose queue of one is full: the kernel drops further
    // connection requests, as a firewall that drops them does.
    int port = 0;
    Fd listener(listen_tcp("127.0.0.1", 0, &port, 0));
    ASSERT_TRUE(listener.valid());
    Fd filler(connect_loopback(port));
    ASSERT_TRUE(filler.valid());
    std::string proxy = "127.0.0.1:" + std::to_string(port);

    DemoRun run = run_demo(proxy);
    expect_every_proxied_step_names(
        run, "the proxy at " + proxy + " neither took nor refused a connection within 5 seconds");
    expect_dns_step_as_this_user_allows(run, summary_of(run), "FAILED", "not started: .*within 5 seconds");
}

TEST(DemoExplains, AProxyNameThatDoesNotResolveIsNamed)
{
    // The name is looked up in /etc/hosts alone, in a mount namespace of the
    // demo's own, so that no resolver outside the machine is asked and the
    // lookup fails at once; making that namespace needs root.
    if (geteuid() != 0) {
        if (under_ci())
            GTEST_FAIL() << "a mount namespace for the demo needs root, and under CI=true every test must run";
        GTEST_SKIP() << "a mount namespace for the demo, so that names are looked up in /etc/hosts alone, needs root";
    }
    TempDir dir;
    dir.write("nsswitch.conf", "hosts: files\n");
    DemoRun run = run_demo("no-such-proxy.invalid:3128",
                           {find_program("unshare"), "--mount", "--", "sh", "-c",
                            "mount --bind \"$0\" /etc/nsswitch.conf && exec \"$@\"", dir.file("nsswitch.conf")});
    expect_every_proxied_step_names(run, "the proxy's name no-such-proxy.invalid does not resolve");
    EXPECT_NE(run.out.find("It is not on this machine (or its name does not resolve here)"), std::string::npos)
        << run.out;
    expect_dns_step_as_this_user_allows(run, summary_of(run), "FAILED", ".*does not resolve");
}

TEST(DemoExplains, AForgottenPortIsRefusedAtOnceWithTheToolsOwnMessage)
{
    DemoRun run = run_demo("127.0.0.1");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tovrel: proxy_port must be a number from 1 to 65535, not '127.0.0.1'\n"
                       "scripts/demo: give the proxy as PROXY_HOST:PORT, for example 127.0.0.1:3128\n");
    // Refused before anything was started.
    EXPECT_EQ(run.out, "");
}

// Tests that change the machine's view (namespaces, hidden programs) need
// root; under CI=true they must run.
bool skip_unless_root(const char *why)
{
    if (geteuid() == 0)
        return false;
    if (under_ci())
        ADD_FAILURE() << why << " needs root, and under CI=true every test must run";
    return true;
}

TEST(DemoAsRoot, InstallsTheMissingPackagesAndEveryStepRuns)
{
    if (skip_unless_root("hiding dnsmasq and dig in a mount namespace of the demo's own"))
        GTEST_SKIP() << "needs root: hides dnsmasq and dig in a mount namespace of the demo's own";
    // dnsmasq and dig hidden under a file that cannot be run, and apt-get
    // and dpkg-query that know of it: dpkg-query says their packages are not
    // installed, and apt-get install "installs" them by uncovering the
    // programs. The other packages count as installed.
    TempDir dir;
    dir.write("hide", "");
    chmod(dir.file("hide").c_str(), 0644);
    dir.write("hidden", "dnsmasq-base /usr/sbin/dnsmasq\nbind9-dnsutils /usr/bin/dig\n");
    mkdir(dir.file("bin").c_str(), 0755);
    dir.write("bin/dpkg-query", "#!/bin/sh\n"
                                "for package; do :; done\n"
                                "if grep -q \"^$package \" '" + dir.file("hidden") + "'; then\n"
                                "  echo \"dpkg-query: no packages found matching $package\" >&2; exit 1\n"
                                "fi\n"
                                "echo 'install ok installed'\n");
    dir.write("bin/apt-get", "#!/bin/sh\n"
                             "echo \"apt-get $*\" >> '" + dir.file("apt-get.log") + "'\n"
                             "[ \"$1\" = update ] && exit 0\n"
                             "for package; do\n"
                             "  file=$(awk -v p=\"$package\" '$1 == p { print $2 }' '" + dir.file("hidden") + "')\n"
                             "  [ -z \"$file\" ] || umount \"$file\" || exit 100\n"
                             "  grep -v \"^$package \" '" + dir.file("hidden") + "' > '" + dir.file("hidden.new") + "'\n"
                             "  mv '" + dir.file("hidden.new") + "' '" + dir.file("hidden") + "'\n"
                             "done\n");
    for (const char *stub : {"bin/dpkg-query", "bin/apt-get"})
        chmod(dir.file(stub).c_str(), 0755);
    DemoRun run = run_demo("", {find_program("unshare"), "--mount", "--", "sh", "-c",
                                "mount --make-rprivate / &&"
                                " while read package file; do mount --bind \"$0/hide\" \"$file\" || exit 1; done"
                                " < \"$0/hidden\" &&"
                                " [ ! -x /usr/bin/dig ] && PATH=\"$0/bin:$PATH\" exec \"$@\"",
                                dir.path()});
    EXPECT_EQ(run.status, 0) << run.out << "\nstandard error:\n" << run.err;
    EXPECT_NE(run.out.find("scripts/demo: installing dnsmasq-base bind9-dnsutils\n"), std::string::npos) << run.out;
    EXPECT_EQ(dir.read("apt-get.log"), "apt-get update -qq\n"
                                       "apt-get install -y -qq --no-install-recommends dnsmasq-base bind9-dnsutils\n");
    std::string summary = summary_of(run);
    for (const char *step : {"tovrel", "tovrel-socks5server", "tovrel-socks4server", "tovrel-inetd", "braidel",
                             "tovrel-dns"})
        EXPECT_TRUE(step_says(summary, step, "OK", "")) << step << " in\n" << summary;
}

TEST(DemoInALoopbackOnlyNamespace, AProxyOnLoopbackIsThisMachinesAndOtherNamespacesAreLeftAlone)
{
    if (skip_unless_root("a network namespace of the test's own"))
        GTEST_SKIP() << "needs root: runs the demo in a network namespace of the test's own";
    // This thread's namespaces, with lo alone, and a /run/netns of their own
    // that holds a namespace of someone else's besides the demo's.
    std::string error;
    ASSERT_TRUE(enter_own_namespaces(&error)) << error;
    mkdir("/run/netns", 0755);
    ASSERT_EQ(mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=755"), 0) << strerror(errno);
    ASSERT_EQ(run_to_end({find_program("ip"), "netns", "add", "someone-else"}, &error), 0) << error;
    // A name whose namespace is gone, as a killed run of another program
    // leaves behind: ip netns list complains about it.
    std::ofstream(std::string("/run/netns/someone-elses-stale-name"));
    // What tripped the demo here: no address for 127.0.0.1 from the name
    // service, with no interface but lo.
    EXPECT_NE(run_to_end({find_program("getent"), "ahostsv4", "127.0.0.1"}), 0);

    // squid's stock rule refuses the demo's ports: the advice follows.
    auto squid = Squid::start_with_rules(realproxy::SQUID_SSL_PORTS_ONLY, &error);
    ASSERT_TRUE(squid) << error;
    DemoRun run = run_demo("127.0.0.1:" + squid->port_text());
    expect_every_proxied_step_names(run, "the proxy refused the tunnel: it answered \"HTTP/1.1 403\"");
    EXPECT_TRUE(step_says(summary_of(run), "tovrel-dns", "FAILED", R"(.*"HTTP/1\.1 403")")) << run.out;
    EXPECT_NE(run.out.find("For squid's stock configuration"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("It is not on this machine"), std::string::npos) << run.out;
    // Nothing about namespaces but the demo's own, on either stream.
    for (const std::string &stream : {run.out, run.err}) {
        std::istringstream lines(stream);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find("netns"), std::string::npos) << line;
            EXPECT_EQ(line.find("Error:"), std::string::npos) << line;
            EXPECT_EQ(line.find("someone-else"), std::string::npos) << line;
            EXPECT_EQ(line.find("Peer netns"), std::string::npos) << line;
        }
    }
    // The others' names are still there, and the demo's are gone.
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator("/run/netns"))
        left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"someone-else", "someone-elses-stale-name"}));
    run_to_end({find_program("ip"), "netns", "delete", "someone-else"}, &error);
}

}  // namespace
