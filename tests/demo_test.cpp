// scripts/demo run to its end as a user runs it, through its own proxy and
// through real tinyproxy, squid and Apache httpd: every step succeeds and the
// closing summary says what each one showed. Without root its DNS step cannot
// run, and the demo says what that step needs.
#include "process.h"
#include "real_proxies.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

class DemoThroughProxy : public testing::TestWithParam<const char *> {};

TEST_P(DemoThroughProxy, EveryStepSucceedsAndTheSummarySaysWhatItShowed)
{
    std::string name = GetParam();
    bool root = geteuid() == 0;
    const char *ci = getenv("CI");
    if (!root && ci != nullptr && std::string(ci) == "true")
        GTEST_FAIL() << "the demo's DNS step needs root, and under CI=true every step must run";
    std::vector<std::string> argv = {"/usr/bin/env", std::string("TOVREL_DEMO_BUILD=") + TOVREL_BUILD_DIR, "bash",
                                     std::string(TOVREL_SOURCE_DIR) + "/scripts/demo"};
    std::unique_ptr<RealProxy> proxy;
    if (name != "own") {
        std::string error;
        proxy = start_real_proxy(name, &error);
        ASSERT_TRUE(proxy) << error;
        argv.push_back("127.0.0.1:" + proxy->port_text());
    }
    ChildProcess demo(argv);
    // The DNS step may first wait for the DNS relay's tests to free port 53.
    auto status = demo.wait_exit(280s);
    std::string out = demo.out();
    if (!status) {
        // SIGTERM lets the script's exit trap stop what it started.
        kill(demo.pid(), SIGTERM);
        demo.wait_exit(30s);
    }
    ASSERT_TRUE(status) << "the demo did not end; so far:\n" << out;
    EXPECT_EQ(*status, 0) << out << "\nstandard error:\n" << demo.err();

    size_t summary = out.find("== what the demo showed, through ");
    ASSERT_NE(summary, std::string::npos) << out;
    std::string tail = out.substr(summary);
    for (const char *step : {"tovrel", "tovrel-socks5server", "tovrel-socks4server", "tovrel-inetd", "braidel"}) {
        std::string line = std::string("\n").append(step).append(" +OK +[a-z0-9]");
        EXPECT_TRUE(std::regex_search(tail, std::regex(line))) << step << " in\n" << tail;
    }
    if (root) {
        EXPECT_TRUE(std::regex_search(tail, std::regex("\ntovrel-dns +OK +dig got its answers"))) << tail;
    } else {
        EXPECT_TRUE(std::regex_search(tail, std::regex("\ntovrel-dns +NOT RUN +missing: root"))) << tail;
        EXPECT_NE(out.find("The DNS step needs root (a network namespace for the DNS server, and port 53 for "
                           "tovrel-dns), dnsmasq"),
                  std::string::npos)
            << out;
    }
    EXPECT_NE(tail.find("\nevery step that ran succeeded\n"), std::string::npos) << tail;
    EXPECT_EQ(out.find("did NOT arrive"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Proxies, DemoThroughProxy, testing::Values("own", "tinyproxy", "squid", "apache"),
                         [](const testing::TestParamInfo<const char *> &proxy) { return std::string(proxy.param); });

}  // namespace
