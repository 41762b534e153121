// What the listening tools print reaches a file or a pipe as it happens and
// in order: the start-up lines once the listener is ready, a refused page
// after its status line, every line before a SIGTERM stops the tool.
#include "fake_proxy.h"
#include "net.h"
#include "process.h"
#include "relaying_tools.h"
#include "servers.h"
#include "tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls the file until it holds the text; the tool writes it from another
// process, so there is no event to wait on but the bytes themselves.
bool wait_for_file_text(const std::string &path, const std::string &text, milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < deadline; ++i) {
        if (file_text(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct Sink {
    const char *name;
    bool to_file;
};

class ToolOutput : public testing::TestWithParam<std::tuple<std::string, Sink>> {};

// One refused client, then one served client, then SIGTERM: every line is
// there, in the order it happened.
TEST_P(ToolOutput, EveryLineArrivesInOrderBeforeASignal)
{
    const std::string tool = std::get<0>(GetParam());
    const Sink sink = std::get<1>(GetParam());
    bool direct = tool == "braidel";
    EchoServer echo;
    FakeProxy proxy({ProxyScript::refuse("403", "<html>no way</html>"), ProxyScript::accept()});
    int local = free_tcp_port();
    std::string local_text = std::to_string(local), echo_text = std::to_string(echo.port());
    std::vector<std::string> args = tool_arguments(tool, echo_text, proxy.port_text(), local_text);
    std::string path = std::filesystem::temp_directory_path() / ("tovrel-output-" + std::to_string(getpid()) + "-" + tool);
    std::string command = "exec " + tool_path(tool);
    for (const std::string &a : args)
        command += " " + a;
    if (sink.to_file)
        command += " > " + path;
    // stdin stays an open pipe: the tool runs until the signal.
    ChildProcess p({"/bin/sh", "-c", command});
    auto output = [&] { return sink.to_file ? file_text(path) : p.out(); };
    auto wait_for = [&](const std::string &text) {
        return sink.to_file ? wait_for_file_text(path, text, 10s) : p.wait_for_out(text).has_value();
    };

    ASSERT_TRUE(wait_for("Press ENTER to Quit\n")) << "the start-up lines show once the listener is ready";
    auto serve = [&](bool refused) {
        Fd client = connect_tcp("127.0.0.1", local);
        if (tool == "tovrel-socks5server") {
            send_all(client.get(), bytes_of({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xff}));
            read_exactly(client.get(), 12, 10s);
        } else if (tool == "tovrel-socks4server") {
            send_all(client.get(), bytes_of({4, 1, echo.port() >> 8, echo.port() & 0xff, 127, 0, 0, 1, 0}));
            read_exactly(client.get(), 8, 10s);
        }
        if (refused) {
            EXPECT_TRUE(wait_for_close(client.get(), 10s));
            return;
        }
        ASSERT_TRUE(send_all(client.get(), "ping"));
        EXPECT_EQ(read_exactly(client.get(), 4, 10s), "ping");
    };
    std::vector<std::string> in_order = {expected_banner(tool), "Press ENTER to Quit\n", "Connection request from"};
    if (!direct) {
        serve(true);
        in_order.push_back("HTTP/1.1 403\nContent-Type: text/plain\r\n\r\n<html>no way</html>\n");
        in_order.push_back(tool == "tovrel" ? "End of connection\n" : "connect_host_to_proxy: ERROR\n");
        in_order.push_back("Connection request from");
    }
    serve(false);
    // "stablished" is the tools' own spelling, kept on purpose: scripts reading the output match it.
    in_order.push_back(tool == "braidel" ? " 4 Bytes\n" : tool == "tovrel" ? " 4 bytes\n" : "Bidirectional connection stablished\n");
    ASSERT_TRUE(wait_for(in_order.back()));
    kill(p.pid(), SIGTERM);
    EXPECT_EQ(p.wait_exit(), 128 + SIGTERM);

    std::string text = output();
    size_t at = 0;
    for (const std::string &piece : in_order) {
        size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\nin:\n" << text;
        at = found + piece.size();
    }
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolOutput,
    testing::Combine(testing::Values("tovrel", "tovrel-socks5server", "tovrel-socks4server", "braidel"),
                     testing::Values(Sink{"file", true}, Sink{"pipe", false})),
    [](const auto &param_info) {
        std::string name = std::get<0>(param_info.param) + "_" + std::get<1>(param_info.param).name;
        for (char &c : name)
            if (c == '-')
                c = '_';
        return name;
    });

}  // namespace
