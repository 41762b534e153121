// The tunnel library in-process: banner, completed writes, the reply-line
// rule, the status rule and the whole CONNECT exchange against the fake proxy.
#include "deadline.h"
#include "fake_proxy.h"
#include "net.h"
#include "tool.h"
#include "tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Captures what the library prints on standard output (fd 1) while fn runs.
template <typename Fn>
std::string captured_stdout(Fn fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A connected pair: the library reads from `reader`, the test writes into `writer`.
struct SocketPair {
    Fd reader, writer;
    SocketPair()
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        reader.reset(fds[0]);
        writer.reset(fds[1]);
    }
};

// Feeds bytes whole or one byte at a time from a thread, then optionally ends the stream.
class Feeder {
public:
    Feeder(int fd, std::string bytes, bool one_at_a_time, bool close_after)
        : thread_([=] {
              if (one_at_a_time) {
                  for (char c : bytes) {
                      send_all(fd, std::string_view(&c, 1));
                      std::this_thread::sleep_for(200us);
                  }
              } else {
                  send_all(fd, bytes);
              }
              if (close_after)
                  shutdown(fd, SHUT_WR);
          })
    {
    }
    ~Feeder() { thread_.join(); }

private:
    std::thread thread_;
};

// The stall cases wait for the whole exchange deadline; a short one keeps them
// to seconds.
constexpr int SHORT_EXCHANGE_SECONDS = 2;

TEST(Banner, AlignsNameLeftAndVersionRightBetweenRules)
{
    struct Case {
        const char *name, *version, *middle;
    } cases[] = {
        {"tovrel", "0.0.21", "tovrel                       0.0.21"},
        {"tovrel-socks5server", "0.0.21", "tovrel-socks5server          0.0.21"},
        {"abcdefghijklmnopqrstuvwxy", "0.0.21", "abcdefghijklmnopqrstuvwxy    0.0.21"},
        {"t", "0123456789", "t                        0123456789"},
        {"a-name-much-longer-than-twenty-five", "a-version-longer-than-ten", "a-name-much-longer-than-twenty-fivea-version-longer-than-ten"},
    };
    for (const Case &c : cases) {
        std::string out = captured_stdout([&] { print_banner(c.name, c.version); });
        EXPECT_EQ(out, "\n-----------------------------------\n" + std::string(c.middle) +
                           "\n\ntunnels through an HTTP proxy\n-----------------------------------\n\n")
            << c.name;
    }
    EXPECT_EQ(captured_stdout([] { print_banner("tovrel", TOOL_VERSION); }), expected_banner("tovrel"));
}

TEST(WriteData, CompletesShortWritesAndReportsWhatWasSent)
{
    SocketPair pair;
    int small = 4096;
    setsockopt(pair.reader.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.writer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string payload = random_bytes(1 << 20, 7);
    std::string received;
    std::thread drain([&] { received = read_exactly(pair.writer.get(), payload.size(), 20s); });
    EXPECT_EQ(write_data(pair.reader.get(), payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    drain.join();
    EXPECT_EQ(checksum(received), checksum(payload));

    pair.writer.reset();
    install_sigpipe_handler();
    EXPECT_EQ(write_string(pair.reader.get(), "gone"), -1) << "a vanished peer is a failed write, not a signal";
}

// What the before_write hook of the relay step found: the receiver's side
// of the chunk, and whether anything of it had arrived yet.
int hooked_receiver = -1;
int hook_calls = 0;
bool receiver_empty_in_hook = false;

void note_before_write()
{
    ++hook_calls;
    char byte;
    receiver_empty_in_hook = recv(hooked_receiver, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// One relay step moves at most one chunk, runs its hook between the read
// and the write, and says what ended it; a failed call has its perror line.
TEST(RelayChunk, MovesOneChunkOrSaysWhatEndedIt)
{
    install_sigpipe_handler();
    SocketPair in, out;
    hooked_receiver = out.writer.get();
    const relay_options hooked{.before_write = note_before_write};
    std::string bytes = random_bytes(BUFFER_SIZE + 100, 3);
    ASSERT_TRUE(send_all(in.writer.get(), bytes));
    ssize_t sent = 0;
    EXPECT_EQ(relay_chunk(in.reader.get(), out.reader.get(), hooked, &sent), CHUNK_MOVED);
    EXPECT_EQ(sent, BUFFER_SIZE);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_TRUE(receiver_empty_in_hook);
    EXPECT_EQ(relay_chunk(in.reader.get(), out.reader.get(), hooked, &sent), CHUNK_MOVED);
    EXPECT_EQ(sent, 100);
    EXPECT_EQ(read_exactly(out.writer.get(), bytes.size(), 5s), bytes);

    shutdown(in.writer.get(), SHUT_WR);
    EXPECT_EQ(relay_chunk(in.reader.get(), out.reader.get(), hooked), CHUNK_END_OF_STREAM);
    EXPECT_EQ(hook_calls, 2) << "no hook without a chunk";

    // A pipe as the receiver takes plain writes.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    Fd pipe_reader(pipe_ends[0]), pipe_writer(pipe_ends[1]);
    SocketPair again;
    ASSERT_TRUE(send_all(again.writer.get(), "to a pipe"));
    EXPECT_EQ(relay_chunk(again.reader.get(), pipe_writer.get(), relay_options{.receiver_is_plain = true}),
              CHUNK_MOVED);
    char piped[16];
    ssize_t piped_count = read(pipe_reader.get(), piped, sizeof piped);
    EXPECT_EQ(std::string(piped, static_cast<size_t>(std::max<ssize_t>(piped_count, 0))), "to a pipe");

    testing::internal::CaptureStderr();
    ASSERT_TRUE(send_all(again.writer.get(), "to no one"));
    out.writer.reset();
    EXPECT_EQ(relay_chunk(again.reader.get(), out.reader.get(), relay_options{}), CHUNK_WRITE_FAILED);
    EXPECT_EQ(relay_chunk(pipe_writer.get(), out.reader.get(), relay_options{}), CHUNK_READ_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "write: Broken pipe\nread: Bad file descriptor\n");
}

struct LineCase {
    const char *label;
    std::string input;      // what the proxy sends before closing
    bool complete;          // a line is read
    std::string line;       // the line, when complete
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.label;
}

class ReplyLine : public testing::TestWithParam<std::tuple<LineCase, bool>> {};

TEST_P(ReplyLine, EndsAtTheFirstLfAndTakesNothingPastIt)
{
    const auto &[c, one_at_a_time] = GetParam();
    SocketPair pair;
    deadline by = deadline_in(PROXY_EXCHANGE_TIMEOUT_SECONDS);
    const std::string after = c.complete ? "NEXT" : "";
    int result = 0;
    std::string out;
    {
        Feeder feeder(pair.writer.get(), c.input + after, one_at_a_time, true);
        out = captured_stdout([&] { result = wait_for_crlf(pair.reader.get(), by); });
    }
    if (c.complete) {
        ASSERT_EQ(result, 0);
        EXPECT_EQ(std::string(line_buffer), c.line);
        EXPECT_EQ(out, "");
        EXPECT_EQ(read_until_eof(pair.reader.get(), 2s), after) << "bytes past the line stay in the socket";
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, "wait_for_crlf: BUFFER OVERRUN!\n");
    }
}

const LineCase line_cases[] = {
    {"crlf", "HTTP/1.0 200 OK\r\n", true, "HTTP/1.0 200 OK\r\n"},
    {"lf_alone", "HTTP/1.0 200 OK\n", true, "HTTP/1.0 200 OK\n"},
    {"cr_inside_the_line", "a\rb\n", true, "a\rb\n"},
    {"empty_line", "\r\n", true, "\r\n"},
    {"empty_line_lf_alone", "\n", true, "\n"},
    {"line_of_1500", std::string(1498, 'x') + "\r\n", true, std::string(1498, 'x') + "\r\n"},
    {"line_of_1500_lf_alone", std::string(1499, 'x') + "\n", true, std::string(1499, 'x') + "\n"},
    {"line_of_1501", std::string(1499, 'x') + "\r\n", false, ""},
    {"line_of_1501_lf_alone", std::string(1500, 'x') + "\n", false, ""},
    {"closed_mid_line", "HTTP/1.0 20", false, ""},
    {"closed_after_a_cr", "HTTP/1.0 200 OK\r", false, ""},
    {"closed_at_once", "", false, ""},
};

INSTANTIATE_TEST_SUITE_P(WholeAndByteByByte, ReplyLine,
                         testing::Combine(testing::ValuesIn(line_cases), testing::Bool()),
                         [](const auto &param_info) {
                             return std::string(std::get<0>(param_info.param).label) +
                                    (std::get<1>(param_info.param) ? "_bytewise" : "_whole");
                         });

TEST(StatusLine, TakesThreeCharactersAfterTheFirstSpace)
{
    struct Case {
        const char *line;
        int result, status;
        const char *code, *printed;
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\n", 0, HTTP_ACCEPTED, "200", ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n", 0, HTTP_REFUSED, "407", "HTTP/1.1 407\n"},
        {"HTTP/1.0 403 Forbidden\r\n", 0, HTTP_REFUSED, "403", "HTTP/1.1 403\n"},
        // Only 200 opens a tunnel, not the rest of the 2xx range.
        {"HTTP/1.1 201 Created\r\n", 0, HTTP_REFUSED, "201", "HTTP/1.1 201\n"},
        {"HTTP/1.1  200 OK\r\n", 0, HTTP_REFUSED, " 20", "HTTP/1.1  20\n"},
        {"HTTP/1.1 2001\r\n", 0, HTTP_ACCEPTED, "200", ""},
        {"HTTP/1.1 5", 0, HTTP_REFUSED, "5", "HTTP/1.1 5\n"},
        {"HTTP/1.1\r\n", -1, HTTP_PENDING, "", "parse_http_return_code: bad proxy response.\n"},
    };
    for (const Case &c : cases) {
        snprintf(line_buffer, sizeof line_buffer, "%s", c.line);
        http_status = HTTP_PENDING;
        char code[4] = "xyz";
        int result = 0;
        std::string out = captured_stdout([&] { result = parse_http_return_code(code); });
        EXPECT_EQ(result, c.result) << c.line;
        EXPECT_EQ(http_status, c.status) << c.line;
        if (c.result == 0) {
            EXPECT_STREQ(code, c.code) << c.line;
        }
        EXPECT_EQ(out, c.printed) << c.line;
    }
}

// The library's own check, which every entry point relies on.
TEST(DestinationCheck, RefusesTextsThatWouldSplitOrOverflowTheRequest)
{
    struct Case {
        std::string host, port;
        bool valid;
    };
    std::vector<Case> cases = {
        {"example.org", "443", true},
        {std::string(230, 'h'), "443", true},
        {std::string(231, 'h'), "443", false},
        {"evil\r\nX-Injected: 1", "443", false},
        {"host", "80\n", false},
        {"ho\rst", "80", false},
    };
    // Every byte a text can hold, in the host and in the port: blanks and
    // control characters are refused, everything else passes.
    for (int c = 1; c < 256; ++c) {
        bool allowed = c > ' ' && c != 0x7f;
        cases.push_back({std::string("a") + static_cast<char>(c) + "b", "80", allowed});
        cases.push_back({"a", std::string("8") + static_cast<char>(c), allowed});
    }
    for (const Case &c : cases)
        EXPECT_EQ(destination_is_valid(c.host.c_str(), c.port.c_str()), c.valid)
            << "host " << testing::PrintToString(c.host) << ", port " << testing::PrintToString(c.port);
}

// connect_host_to_proxy through the fake proxy, slot 3.
class ConnectExchange : public testing::Test {
protected:
    void SetUp() override
    {
        FD_ZERO(&master_set);
        max_fd = 0;
        proxy_host = "127.0.0.1";
    }
    void TearDown() override
    {
        if (proxy_fd[3] > 0)
            close(proxy_fd[3]);
        proxy_fd[3] = -1;
    }
    int run(FakeProxy &proxy, const char *host = "10.0.0.5", const char *port = "443")
    {
        port_text_ = proxy.port_text();
        proxy_port = port_text_.c_str();
        int result = 0;
        output_ = captured_stdout([&] { result = connect_host_to_proxy(3, proxy_named(proxy_host, proxy_port), host, port); });
        return result;
    }
    // The same tunnel through the library's opener, with a deadline of its own.
    int run_within(FakeProxy &proxy, int exchange_seconds)
    {
        port_text_ = proxy.port_text();
        proxy_port = port_text_.c_str();
        int result = 0;
        output_ = captured_stdout([&] {
            result = open_proxy_tunnel(&proxy_fd[3], proxy_named(proxy_host, proxy_port), "10.0.0.5", "443",
                                       exchange_seconds);
        });
        return result;
    }
    std::string port_text_;
    std::string output_;
};

TEST_F(ConnectExchange, SendsTheRequestWithItsHostLineAndOpensOnStatus200)
{
    ProxyScript script;
    script.read_request()
        .send("some banner\r\nhttp/1.1 200 lower case is dropped\r\n\r\n"
              "HTTP/1.0 200 Connection established\r\nProxy-agent: fake\r\n\r\nREMOTE SPEAKS FIRST")
        .hold_open();
    FakeProxy proxy({script});
    ASSERT_EQ(run(proxy), TUNNEL_OPEN);
    ASSERT_TRUE(proxy.wait_for_requests(1));
    EXPECT_EQ(proxy.requests()[0], connect_request_for("10.0.0.5:443"));
    // "stablished" is the tools' own spelling, kept on purpose: scripts reading the output match it.
    EXPECT_EQ(output_, "Bidirectional connection stablished\n");
    EXPECT_TRUE(FD_ISSET(proxy_fd[3], &master_set));
    EXPECT_EQ(max_fd, proxy_fd[3]);
    EXPECT_EQ(read_exactly(proxy_fd[3], 19, 2s), "REMOTE SPEAKS FIRST");
}

TEST_F(ConnectExchange, RefusalCopiesTheRestOfTheReplyToStandardOutput)
{
    FakeProxy proxy({ProxyScript::refuse("407", "please log in\n")});
    EXPECT_EQ(run(proxy), TUNNEL_REFUSED);
    // Standard output is flushed before the copy, so the status line comes
    // first wherever it goes.
    EXPECT_EQ(output_, "HTTP/1.1 407\nContent-Type: text/plain\r\n\r\nplease log in\n");
    EXPECT_GE(proxy_fd[3], 0) << "the open socket is left to the caller";
    EXPECT_FALSE(FD_ISSET(proxy_fd[3], &master_set));
}

// Lines that end in LF alone, or in a mix of LF and CR LF, end at their LF,
// and an empty line of either kind ends the headers: the tunnel opens with
// the bytes after the reply unread, and a refused page is copied up to its
// end and no further.
TEST_F(ConnectExchange, LinesEndingInLfAloneOpenOrRefuseAsWithCrLf)
{
    const std::string opened = "Bidirectional connection stablished\n";
    const std::string after = "AFTER THE REPLY";
    struct Case {
        const char *label;
        std::string reply;
        int result;
        std::string printed;
    } cases[] = {
        {"200, LF alone", "HTTP/1.0 200 Connection established\nProxy-agent: fake\n\n", TUNNEL_OPEN, opened},
        {"200, mixed endings", "HTTP/1.1 200 OK\r\nProxy-agent: fake\nVia: 1.1 a\r\n\n", TUNNEL_OPEN, opened},
        {"200, CR LF empty line after LF lines", "HTTP/1.0 200 OK\nVia: 1.0 b\n\r\n", TUNNEL_OPEN, opened},
        {"200 after an LF-only banner", "banner\n\nHTTP/1.0 200 OK\n\n", TUNNEL_OPEN, opened},
        {"403 with a page, LF alone",
         "HTTP/1.1 403 Forbidden\nContent-Type: text/html\nContent-Length: 14\n\n<p>denied</p>\n", TUNNEL_REFUSED,
         "HTTP/1.1 403\nContent-Type: text/html\nContent-Length: 14\n\n<p>denied</p>\n"},
        {"400, mixed endings", "HTTP/1.0 400 Bad Request\r\nContent-Length: 4\n\r\nbad!", TUNNEL_REFUSED,
         "HTTP/1.1 400\nContent-Length: 4\n\r\nbad!\n"},  // the page's open line ended
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ProxyScript script;
        script.read_request().send(c.reply + after).hold_open();
        FakeProxy proxy({script});
        EXPECT_EQ(run(proxy), c.result);
        EXPECT_EQ(output_, c.printed);
        EXPECT_EQ(FD_ISSET(proxy_fd[3], &master_set), c.result == TUNNEL_OPEN);
        if (c.result == TUNNEL_OPEN) {
            EXPECT_EQ(read_exactly(proxy_fd[3], after.size(), 2s), after) << "bytes past the reply stay in the socket";
        }
        unwatch_descriptor(proxy_fd[3], nullptr);
        close(proxy_fd[3]);
        proxy_fd[3] = -1;
    }
}

// The exchange takes the reply the same whether it arrives in one segment,
// all its lines peeked at once, or a byte at a time, lines cut anywhere:
// the same result and lines, and the bytes after an accepted reply's empty
// line stay in the socket, also when they came in the reply's segment.
TEST(ConnectReply, SameWholeOrInPiecesAndTakesNothingPastTheEmptyLine)
{
    const std::string overrun = "wait_for_crlf: BUFFER OVERRUN!\n";
    const std::string header_of_1500 = "X: " + std::string(1495, 'x') + "\r\n";
    struct Case {
        const char *label;
        std::string reply;  // followed by "TUNNEL", then the end of the stream
        tunnel_result result;
        std::string printed;
    } cases[] = {
        {"banner, status, header, empty line",
         "banner\r\nHTTP/1.0 200 OK\r\nProxy-agent: fake\r\n\r\n", TUNNEL_OPEN, ""},
        {"header of 1500 bytes", "HTTP/1.0 200 OK\r\n" + header_of_1500 + "\r\n", TUNNEL_OPEN, ""},
        {"header of 1501 bytes", "HTTP/1.0 200 OK\r\nX" + header_of_1500 + "\r\n", TUNNEL_BAD_REPLY, overrun},
        {"refused with a page", "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", TUNNEL_REFUSED,
         "HTTP/1.1 403\nContent-Length: 2\r\n\r\nno"},
        {"status line without a space after a banner", "banner\nHTTP/1.0\r\n\r\n", TUNNEL_BAD_REPLY,
         "parse_http_return_code: bad proxy response.\n"},
    };
    for (const Case &c : cases) {
        for (bool one_at_a_time : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (one_at_a_time ? ", byte by byte" : ", whole"));
            SocketPair pair;
            deadline by = deadline_in(PROXY_EXCHANGE_TIMEOUT_SECONDS);
            tunnel_result result = TUNNEL_OPEN;
            std::string out;
            {
                Feeder feeder(pair.writer.get(), c.reply + "TUNNEL", one_at_a_time, true);
                out = captured_stdout([&] { result = run_connect_exchange(pair.reader.get(), "10.0.0.5", "443", by); });
            }
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(out, c.printed);
            if (c.result == TUNNEL_OPEN) {
                EXPECT_EQ(read_until_eof(pair.reader.get(), 2s), "TUNNEL") << "bytes past the reply stay in the socket";
            }
        }
    }
}

// Where a refused reply ends after its status line, fed whole and one byte
// at a time; bytes after the end are not the reply's.
TEST(RefusedReply, EndsWhereItsHeadersSay)
{
    struct Case {
        const char *label;
        std::string page;   // the reply after its status line
        bool complete;      // its end is known; otherwise it runs to the close
    };
    const std::vector<Case> cases = {
        {"content length", "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nnope!", true},
        {"content length in lower case, spaces", "content-length:   3  \r\n\r\nabc", true},
        {"zero content length", "Content-Length: 0\r\n\r\n", true},
        {"LF-only lines", "Content-Length: 2\n\nok", true},
        {"mixed endings, chunked", "Transfer-Encoding: chunked\n\r\n3\nabc\r\n0\n\n", true},
        {"a line of two CRs is no empty line", "X: 1\r\n\r\r\nContent-Length: 1\r\n\r\n!", true},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n4\r\nnope\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n", true},
        {"chunked with trailers", "Transfer-Encoding: gzip, Chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: 1\r\n\r\n", true},
        {"chunked wins over a length", "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true},
        {"no length", "Content-Type: text/plain\r\n\r\nuntil the close", false},
        {"a length that is no number", "Content-Length: 12abc\r\n\r\nuntil the close", false},
        {"a chunk size that is no number", "Transfer-Encoding: chunked\r\n\r\nzz\r\nuntil the close", false},
        {"headers never end", "X-Endless: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"a name longer than the line kept", "X-" + std::string(200, 'h') + ": 1\r\nContent-Length: 1\r\n\r\n!", true},
    };
    const std::string after = "NEXT RESPONSE";
    for (const Case &c : cases) {
        for (bool one_at_a_time : {false, true}) {
            std::string stream = c.page + after;
            refused_reply reply;
            begin_refused_reply(&reply);
            std::string taken;
            size_t at = 0;
            while (at < stream.size() && !refused_reply_complete(reply)) {
                size_t offered = one_at_a_time ? 1 : stream.size() - at;
                size_t used = take_refused_reply(&reply, stream.data() + at, offered);
                ASSERT_LE(used, offered) << c.label;
                taken.append(stream, at, used);
                at += offered;
            }
            SCOPED_TRACE(std::string(c.label) + (one_at_a_time ? ", byte by byte" : ", whole"));
            EXPECT_EQ(refused_reply_complete(reply), c.complete);
            EXPECT_EQ(taken, c.complete ? c.page : stream);
        }
    }
}

TEST_F(ConnectExchange, BrokenRepliesFailTheExchangeOnly)
{
    struct Case {
        const char *label;
        ProxyScript script;
        const char *printed;
    };
    ProxyScript reset_script;
    reset_script.read_request().send("HTTP/1.0 200 Conn").reset();
    const char *overrun = "wait_for_crlf: BUFFER OVERRUN!\n";
    Case cases[] = {
        {"closed before the status line", ProxyScript::reply_then_close(""), overrun},
        {"closed inside a header line", ProxyScript::reply_then_close("HTTP/1.0 200 OK\r\nProxy-ag"), overrun},
        {"reset inside the status line", reset_script, overrun},
        {"line of 1501 bytes", ProxyScript::reply_then_close("HTTP/1.0 200 " + std::string(1486, 'x') + "\r\n\r\n"), overrun},
        {"LF-only lines, closed before the empty line", ProxyScript::reply_then_close("HTTP/1.0 200 OK\nVia: x\n"), overrun},
        {"status line without a space", ProxyScript::reply_then_close("HTTP/1.0\r\n\r\n"),
         "parse_http_return_code: bad proxy response.\n"},
    };
    for (Case &c : cases) {
        FakeProxy proxy({c.script});
        EXPECT_EQ(run(proxy), TUNNEL_BAD_REPLY) << c.label;
        EXPECT_EQ(output_, c.printed) << c.label;
        EXPECT_FALSE(FD_ISSET(proxy_fd[3], &master_set)) << c.label;
        close(proxy_fd[3]);
        proxy_fd[3] = -1;
    }
}

TEST_F(ConnectExchange, RefusesDestinationsWithCrLfOrTooLongBeforeOpeningAnything)
{
    ProxyScript opens;
    opens.read_request().send("HTTP/1.0 200 Connection established\r\n\r\n").hold_open();
    FakeProxy proxy({opens});
    std::string long_host(231, 'a');
    const char *hosts[][2] = {{"evil.example\r\nX-Injected: yes", "80"},
                              {"evil.example", "80\r\n\r\nGET / HTTP/1.0"},
                              {long_host.c_str(), "443"},
                              {"a b", "80"}};
    for (auto &h : hosts) {
        EXPECT_EQ(run(proxy, h[0], h[1]), TUNNEL_BAD_DESTINATION);
        EXPECT_EQ(proxy_fd[3], -1);
    }
    // A tunnel that opens after them is the proxy's first connection: the
    // proxy takes its connections in the order they come.
    ASSERT_EQ(run(proxy), TUNNEL_OPEN);
    EXPECT_EQ(proxy.connections(), 1u);
}

TEST_F(ConnectExchange, UnreachableProxyIsAConnectFailure)
{
    port_text_ = std::to_string(free_tcp_port());
    proxy_port = port_text_.c_str();
    int result = 0;
    testing::internal::CaptureStderr();
    captured_stdout([&] { result = connect_host_to_proxy(3, proxy_named(proxy_host, proxy_port), "10.0.0.5", "443"); });
    EXPECT_EQ(result, TUNNEL_PROXY_UNREACHABLE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("connect: "), std::string::npos);
}

// The opener reports the stage that failed and leaves the reporting, errno
// and the socket's send timeout to its caller; connect_host_to_proxy adds
// the library's lines and the relay send timeout.
TEST_F(ConnectExchange, OpenerPrintsNothingOfItsOwnAndLeavesTheSocketToTheCaller)
{
    auto send_timeout_seconds = [](int fd) {
        timeval timeout{};
        socklen_t length = sizeof timeout;
        getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length);
        return timeout.tv_sec;
    };
    proxy_port = "1";
    int fd = 7;
    testing::internal::CaptureStderr();
    std::string out = captured_stdout([&] {
        EXPECT_EQ(open_proxy_tunnel(&fd, proxy_named(proxy_host, proxy_port), "evil\r\nX: 1", "443", 1), TUNNEL_BAD_DESTINATION);
    });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(out + testing::internal::GetCapturedStderr(), "") << "a refused destination";

    std::string closed_port = std::to_string(free_tcp_port());
    int error = 0;
    testing::internal::CaptureStderr();
    out = captured_stdout([&] {
        EXPECT_EQ(open_proxy_tunnel(&fd, proxy_named(proxy_host, closed_port.c_str()), "10.0.0.5", "443", 1),
                  TUNNEL_PROXY_UNREACHABLE);
        error = errno;
    });
    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_EQ(out + testing::internal::GetCapturedStderr(), "") << "an unreachable proxy";
    EXPECT_GE(fd, 0) << "the socket is left open to the caller";
    close(fd);

    ProxyScript opens;
    opens.read_request().send("HTTP/1.0 200 Connection established\r\n\r\n").hold_open();
    FakeProxy proxy({opens, opens});
    ASSERT_EQ(run_within(proxy, 1), TUNNEL_OPEN);
    EXPECT_EQ(output_, "");
    EXPECT_FALSE(FD_ISSET(proxy_fd[3], &master_set));
    EXPECT_EQ(send_timeout_seconds(proxy_fd[3]), 0) << "the connect's bound is not left on the socket";
    close(proxy_fd[3]);
    ASSERT_EQ(run(proxy), TUNNEL_OPEN);
    EXPECT_EQ(send_timeout_seconds(proxy_fd[3]), RELAY_SEND_TIMEOUT_SECONDS);
}

// A line the deadline cuts off, or that never begins, was late: it is
// reported as a wait that ran out, on standard error, not as an overrun.
TEST_F(ConnectExchange, StalledOrTricklingProxyFailsAtTheDeadline)
{
    ProxyScript stall, trickle, partial;
    stall.read_request().stall(60s);
    trickle.read_request().send_slowly("HTTP/1.0 200 OK\r\n" + std::string(100, 'x'), 1s);
    partial.read_request().send("HTTP/1.1 200 OK\r\nX: partial").hold_open();
    for (ProxyScript *script : {&stall, &trickle, &partial}) {
        FakeProxy proxy({*script});
        auto started = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_within(proxy, SHORT_EXCHANGE_SECONDS), TUNNEL_BAD_REPLY);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "wait_for_crlf: Connection timed out\n");
        EXPECT_EQ(output_, "");
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, std::chrono::seconds(SHORT_EXCHANGE_SECONDS - 1));
        EXPECT_LE(took, std::chrono::seconds(SHORT_EXCHANGE_SECONDS + 5));
        close(proxy_fd[3]);
        proxy_fd[3] = -1;
    }
}

}  // namespace
