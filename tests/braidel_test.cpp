// braidel as a process: its texts byte for byte and their flush points, the
// relay of ten clients at once (the tests' own and curl), the slot rules, and
// failures that end one client's connection only.
#include "net.h"
#include "process.h"
#include "real_proxies.h"
#include "relay_checks.h"
#include "servers.h"
#include "tool.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string USAGE = "Usage: braidel remote_host remote_port local_port\n\n";

// braidel on a free local port, forwarding to 127.0.0.1:target_port.
struct Braidel {
    int local_port = free_tcp_port();
    std::unique_ptr<ChildProcess> process;

    explicit Braidel(int target_port)
    {
        process = start_listening_tool("braidel", {"127.0.0.1", std::to_string(target_port),
                                                   std::to_string(local_port)},
                                       local_port);
    }
    Fd connect() const { return connect_tcp("127.0.0.1", local_port); }
};

int local_port_of(const Fd &fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &length);
    return ntohs(local.sin_port);
}

// A remote host that takes its first connection and then refuses every
// other, since it stops listening; it echoes on the one it took.
class RemoteThatAcceptsOnce {
public:
    RemoteThatAcceptsOnce()
    {
        listener_ = listen_tcp_loopback(&port_);
        // A tool started later must not inherit the listener and keep it open.
        fcntl(listener_.get(), F_SETFD, FD_CLOEXEC);
        worker_ = std::thread([this] {
            Fd taken(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // Shutting a listener down ends its listening: connects are refused.
            shutdown(listener_.get(), SHUT_RDWR);
            char buf[4096];
            for (;;) {
                ssize_t n = recv(taken.get(), buf, sizeof buf, 0);
                if (n <= 0 || !send_all(taken.get(), std::string_view(buf, static_cast<size_t>(n))))
                    return;
            }
        });
    }
    ~RemoteThatAcceptsOnce()
    {
        shutdown(listener_.get(), SHUT_RDWR);
        worker_.join();
    }
    int port() const { return port_; }

private:
    Fd listener_;
    int port_ = 0;
    std::thread worker_;
};

TEST(BraidelCommandLine, WrongArgumentCountPrintsBannerAndUsage)
{
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"a", "b"}, {"a", "b", "c", "d"}}) {
        args.insert(args.begin(), tool_path("braidel"));
        ChildProcess p(args);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.out(), expected_banner("braidel") + USAGE);
        EXPECT_EQ(p.err(), "");
    }
}

TEST(BraidelCommandLine, StartUpLinesAndStandardInputEndsTheTool)
{
    struct Case {
        const char *label;
        bool send_line;
    } cases[] = {{"a line", true}, {"end of file", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int port = free_tcp_port();
        std::string port_text = std::to_string(port);
        auto p = start_listening_tool("braidel", {"127.0.0.1", "9", port_text}, port);
        ASSERT_TRUE(p);
        if (c.send_line)
            p->write_stdin("\n");
        else
            p->close_stdin();
        EXPECT_EQ(p->wait_exit(), 0);
        EXPECT_EQ(p->out(), expected_banner("braidel") + "Listening in port " + port_text + "\nPress ENTER to Quit\n");
    }
}

TEST(BraidelRelay, PrintsEveryNoteOfAConnectionAsItHappens)
{
    EchoServer echo;
    Braidel braidel(echo.port());
    ASSERT_TRUE(braidel.process);
    ChildProcess &p = *braidel.process;
    std::string header = expected_banner("braidel") + "Listening in port " + std::to_string(braidel.local_port) +
                         "\nPress ENTER to Quit\n";
    std::string echo_port = std::to_string(echo.port());

    Fd client = braidel.connect();
    expect_echo(client.get(), "hello");
    // Standard output is a pipe: each note shows at once only because the
    // tool flushes it.
    // "stablished" and "antes_de_write" are braidel's own texts, kept on purpose: scripts match them.
    std::string expected = header + "Connection request from 127.0.0.1, port " +
                           std::to_string(local_port_of(client)) + "\nConnecting to remote host (127.0.0.1:" +
                           echo_port + ")\nBidirectional connection stablished\n(127.0.0.1:" + echo_port +
                           ") <-> (localhost)\nlocal -> remote (0) 5 bytes\nremote -> local (0) antes_de_write\n"
                           " 5 Bytes\n";
    ASSERT_TRUE(p.wait_for_out(" 5 Bytes\n"));
    EXPECT_EQ(p.out(), expected);
    client.reset();
    ASSERT_TRUE(p.wait_for_out("End of connection\n"));
    expected += "local -> remote (0)End of connection\n";
    EXPECT_EQ(p.out(), expected);

    // ENTER with a connection open ends the tool at once, printing nothing
    // more. The echo server sends nothing unasked, so no traffic can come
    // between the connection's set-up and ENTER.
    Fd open_one = braidel.connect();
    std::string set_up = "Connection request from 127.0.0.1, port " + std::to_string(local_port_of(open_one)) +
                         "\nConnecting to remote host (127.0.0.1:" + echo_port +
                         ")\nBidirectional connection stablished\n(127.0.0.1:" + echo_port + ") <-> (localhost)\n";
    ASSERT_TRUE(p.wait_for_out(set_up, 5s, expected.size()));
    p.write_stdin("\n");
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.out(), expected + set_up);
    EXPECT_EQ(p.err(), "");

    // A remote that closes first.
    FixedContentServer fixed("bye");
    Braidel second(fixed.port());
    ASSERT_TRUE(second.process);
    Fd reader = second.connect();
    EXPECT_EQ(read_until_eof(reader.get(), 5s), "bye");
    ASSERT_TRUE(second.process->wait_for_out("remote -> local (0) antes_de_write\n 3 Bytes\n"
                                             "remote -> local (0) End of connection\n"));
}

// Ten clients at once, each sending and receiving at the same time.
TEST(BraidelRelay, TenClientsAtOnceArriveByteExact)
{
    EchoServer echo;
    Braidel braidel(echo.port());
    ASSERT_TRUE(braidel.process);
    for (const auto &e : echo_streams_at_once(braidel.local_port, 10, 2 << 20, 300, 60s))
        EXPECT_EQ(e, "");
    EXPECT_TRUE(braidel.process->running());
    EXPECT_EQ(braidel.process->err(), "");
}

TEST(BraidelRelay, TenCurlDownloadsAtOnceFromAnHttpServer)
{
    std::string curl = find_program("curl");
    ASSERT_FALSE(curl.empty()) << "curl is not installed (Debian package curl)";
    std::string body = random_bytes(3 << 20, 21);
    HttpServer http(body);
    Braidel braidel(http.port());
    ASSERT_TRUE(braidel.process);
    TempDir dir;
    std::vector<std::unique_ptr<ChildProcess>> downloads;
    for (size_t i = 0; i < 10; ++i)
        downloads.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            curl, "-s", "-S", "--max-time", "60", "-o", dir.file("body" + std::to_string(i)),
            "http://127.0.0.1:" + std::to_string(braidel.local_port) + "/"}));
    for (size_t i = 0; i < downloads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(downloads[i]->wait_exit(70000ms), 0) << downloads[i]->err();
        std::ifstream in(dir.file("body" + std::to_string(i)), std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got.size(), body.size());
        EXPECT_EQ(checksum(got), checksum(body));
    }
    EXPECT_GE(http.connections(), 10u);
}

TEST(BraidelSlots, EleventhClientWaitsAndTakesTheLowestFreedSlot)
{
    EchoServer echo;
    Braidel braidel(echo.port());
    ASSERT_TRUE(braidel.process);
    expect_slot_rules(*braidel.process, [&] { return braidel.connect(); },
                      {[](int slot, int count) {
                           return "remote -> local (" + std::to_string(slot) + ") antes_de_write\n " + std::to_string(count) + " Bytes\n";
                       },
                       [](int slot) { return "local -> remote (" + std::to_string(slot) + ")End of connection\n"; }});
}

TEST(BraidelFailures, RefusedRemoteConnectEndsThatClientOnly)
{
    RemoteThatAcceptsOnce remote;
    Braidel braidel(remote.port());
    ASSERT_TRUE(braidel.process);
    ChildProcess &p = *braidel.process;

    Fd first = braidel.connect();
    expect_echo(first.get(), "first");
    Fd second = braidel.connect();
    EXPECT_TRUE(wait_for_close(second.get()));
    ASSERT_TRUE(p.wait_for_out("Connecting to remote host (127.0.0.1:" + std::to_string(remote.port()) +
                               ")\n\nEnd of connection\n"));
    EXPECT_TRUE(p.wait_for_err("connect: Connection refused\n"));
    expect_echo(first.get(), "still there");
    EXPECT_TRUE(p.running());
    // The freed slot 1 is taken again by the next client, which fails alike.
    Fd third = braidel.connect();
    EXPECT_TRUE(wait_for_close(third.get()));
    EXPECT_TRUE(p.running());
}

TEST(BraidelFailures, ReadOrWriteFailureClosesThatSlotWhileTheOthersGoOn)
{
    // A client that resets makes the read from it fail.
    {
        EchoServer echo;
        Braidel braidel(echo.port());
        ASSERT_TRUE(braidel.process);
        Fd resetting = braidel.connect();
        Fd other = braidel.connect();
        expect_echo(resetting.get(), "x");
        expect_echo(other.get(), "y");
        close_with_reset(resetting);
        ASSERT_TRUE(braidel.process->wait_for_err("read: Connection reset by peer\n"));
        ASSERT_TRUE(braidel.process->wait_for_out("local -> remote (0)End of connection\n"));
        expect_echo(other.get(), "the other connection goes on");
    }
    // A remote that keeps sending to a client that stops reading holds the
    // loop in the write to it, with "antes_de_write" already shown; the
    // client's reset then makes that write fail.
    std::string content = random_bytes(16 << 20, 9);
    FixedContentServer flood(content);
    Braidel braidel(flood.port());
    ASSERT_TRUE(braidel.process);
    ChildProcess &p = *braidel.process;
    Fd victim = braidel.connect();
    ASSERT_TRUE(p.wait_for_out(" Bytes\n"));
    Fd other = braidel.connect();
    std::string received;
    std::thread reader([&] { received = read_until_eof(other.get(), 30s); });
    const std::string blocked = "remote -> local (0) antes_de_write\n";
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        std::string out = p.out();
        size_t size = p.out_size();
        std::this_thread::sleep_for(100ms);
        held = out.size() >= blocked.size() && out.compare(out.size() - blocked.size(), blocked.size(), blocked) == 0 &&
               p.out_size() == size;
    }
    EXPECT_TRUE(held) << "the loop should wait in the write to the client that does not read";
    close_with_reset(victim);
    ASSERT_TRUE(p.wait_for_err("write: "));
    ASSERT_TRUE(p.wait_for_out(blocked + "End of connection\n"));
    reader.join();
    EXPECT_EQ(received.size(), content.size());
    EXPECT_EQ(checksum(received), checksum(content));
    EXPECT_TRUE(p.running());
}

}  // namespace
