// What the SOCKS gateway tests share: the server as a child process, byte
// builders for SOCKS 5 and SOCKS 4 messages, delivery whole or one byte at
// a time, and curl runs through a server.
#pragma once

#include "fake_proxy.h"
#include "net.h"
#include "process.h"
#include "real_proxies.h"
#include "relay_checks.h"
#include "tool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sockstest {

using namespace testsupport;
using namespace std::chrono_literals;

inline const std::string SOCKS5_SERVER = "tovrel-socks5server";
inline const std::string SOCKS4_SERVER = "tovrel-socks4server";

inline std::string usage_of(const std::string &name)
{
    return "Usage: " + name + " proxy_host proxy_port local_port\n\n";
}

// A gateway on a free local port in front of the proxy at 127.0.0.1.
struct SocksServer {
    std::string name;
    int local_port = free_tcp_port();
    std::unique_ptr<ChildProcess> process;

    SocksServer(std::string tool, int proxy_listen_port) : name(std::move(tool))
    {
        process = start_listening_tool(name, {"127.0.0.1", std::to_string(proxy_listen_port), std::to_string(local_port)},
                                       local_port);
    }
    Fd connect() const { return connect_tcp("127.0.0.1", local_port); }
    std::string address() const { return "127.0.0.1:" + std::to_string(local_port); }
    // Ends the server with ENTER; returns its exit status (-1 if it stays).
    // Its standard output, buffered until the exit, is then complete.
    int quit()
    {
        process->write_stdin("\n");
        return process->wait_exit(10s).value_or(-1);
    }
    std::string out() const { return process->out(); }
};

inline std::string bytes(std::initializer_list<int> values) { return bytes_of(values); }

inline std::string port_bytes(int port)
{
    return bytes({(port >> 8) & 0xff, port & 0xff});
}

// SOCKS 5: VER NMETHODS METHODS.
inline std::string socks5_greeting(std::initializer_list<int> methods)
{
    return bytes({5, static_cast<int>(methods.size())}) + bytes(methods);
}

// SOCKS 5 request: VER CMD RSV ATYP, address, port.
inline std::string socks5_request(int cmd, int atyp, const std::string &address, int port, int ver = 5, int rsv = 0)
{
    return bytes({ver, cmd, rsv, atyp}) + address + port_bytes(port);
}
inline std::string socks5_ipv4(int a, int b, int c, int d, int port, int cmd = 1)
{
    return socks5_request(cmd, 1, bytes({a, b, c, d}), port);
}
inline std::string socks5_domain(const std::string &name, int port)
{
    return socks5_request(1, 3, bytes({static_cast<int>(name.size())}) + name, port);
}
// VER REP RSV ATYP=1, zero address and port.
inline std::string socks5_reply(int rep)
{
    return bytes({5, rep, 0, 1, 0, 0, 0, 0, 0, 0});
}

// SOCKS 4: VN CD DSTPORT DSTIP USERID 0, then for SOCKS 4a a host name and 0.
inline std::string socks4_request(int cd, int port, std::initializer_list<int> ip, const std::string &user,
                                  const std::string *host = nullptr)
{
    std::string s = bytes({4, cd}) + port_bytes(port) + bytes(ip) + user + std::string(1, '\0');
    if (host != nullptr)
        s += *host + std::string(1, '\0');
    return s;
}
inline std::string socks4a_request(int port, const std::string &user, const std::string &host, int cd = 1)
{
    return socks4_request(cd, port, {0, 0, 0, 1}, user, &host);
}
// VN 0, CD, then the request's DSTPORT and DSTIP.
inline std::string socks4_reply(int cd, int port, std::initializer_list<int> ip)
{
    return bytes({0, cd}) + port_bytes(port) + bytes(ip);
}

inline std::string connect_line(const std::string &target)
{
    return connect_request_for(target);
}

// Delivers bytes in one send, or one byte per send with short gaps so that
// the server sees every field arrive in pieces.
inline bool deliver(int fd, const std::string &data, bool one_at_a_time)
{
    if (!one_at_a_time)
        return send_all(fd, data);
    for (char c : data) {
        if (!send_all(fd, std::string_view(&c, 1)))
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline const char *delivery_name(bool one_at_a_time)
{
    return one_at_a_time ? "one byte at a time" : "whole";
}

// A proxy that opens every tunnel and holds it open.
inline ProxyScript accept_and_hold()
{
    ProxyScript s;
    s.read_request().send("HTTP/1.0 200 Connection established\r\n\r\n").hold_open();
    return s;
}

// One negotiation and request: what the client sends, what it must get
// back, the target of the proxy's CONNECT line (none when empty), whether
// the server then closes the connection, and a line it must print.
struct SocksCase {
    const char *label;
    std::string sent;
    std::string reply;
    std::string connect;
    bool closed;
    const char *printed = "";
};

inline void PrintTo(const SocksCase &c, std::ostream *os)
{
    *os << c.label;
}

// The case's label as a test name.
inline std::string socks_case_name(const testing::TestParamInfo<SocksCase> &info)
{
    std::string name;
    for (const char *p = info.param.label; *p; ++p)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Runs the case against the server twice, the bytes delivered whole and
// then one at a time, and checks the replies, the proxy's requests and the
// printed line (once per delivery).
inline void expect_socks_case(const std::string &server_name, const SocksCase &c,
                              std::chrono::milliseconds reply_timeout)
{
    FakeProxy proxy({accept_and_hold()});
    SocksServer server(server_name, proxy.port());
    ASSERT_TRUE(server.process);
    std::vector<std::string> expected_requests;
    for (bool one_at_a_time : {false, true}) {
        SCOPED_TRACE(delivery_name(one_at_a_time));
        Fd client = server.connect();
        // A server that refuses early closes while later bytes are still
        // being sent; those sends may then fail.
        bool delivered = deliver(client.get(), c.sent, one_at_a_time);
        if (!c.closed) {
            ASSERT_TRUE(delivered);
        }
        EXPECT_EQ(read_exactly(client.get(), c.reply.size(), reply_timeout), c.reply);
        if (c.closed) {
            EXPECT_TRUE(wait_for_close(client.get(), 5s));
        } else {
            expected_requests.push_back(connect_line(c.connect));
            ASSERT_TRUE(proxy.wait_for_requests(expected_requests.size()));
            EXPECT_TRUE(stays_silent(client.get(), 50ms)) << "the tunnel stays open";
        }
    }
    EXPECT_EQ(proxy.requests(), expected_requests);
    EXPECT_EQ(proxy.connections(), expected_requests.size());
    EXPECT_EQ(server.quit(), 0);
    if (*c.printed != '\0') {
        size_t first = server.out().find(c.printed);
        ASSERT_NE(first, std::string::npos) << server.out();
        EXPECT_NE(server.out().find(c.printed, first + 1), std::string::npos) << "once per delivery";
    }
}

// A SOCKS 5 client through greeting and request; returns the request's reply.
inline std::string socks5_connect(int fd, const std::string &request)
{
    if (!send_all(fd, socks5_greeting({0})) || read_exactly(fd, 2, 5s) != bytes({5, 0}))
        return "greeting failed";
    if (!send_all(fd, request))
        return "send failed";
    return read_exactly(fd, 10, 40s);
}

inline std::string file_content(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One curl fetch through a SOCKS server, its body written to a file.
struct CurlFetch {
    std::string output;
    std::unique_ptr<ChildProcess> process;

    CurlFetch(const std::string &socks_option, const std::string &socks_address, const std::string &url,
              const std::string &output_path)
        : output(output_path)
    {
        std::string curl = find_program("curl");
        process = std::make_unique<ChildProcess>(std::vector<std::string>{
            curl.empty() ? "curl" : curl, "--silent", "--show-error", "--max-time", "60", socks_option, socks_address,
            "--output", output_path, url});
    }
    // curl's exit status, 0 once the whole body has arrived.
    int wait() { return process->wait_exit(70s).value_or(-1); }
};

// count curl fetches of url at once through the SOCKS server at
// socks_address; every body must arrive byte-exact.
inline void expect_curl_fetches(const std::string &socks_option, const std::string &socks_address,
                                const std::string &url, int count, const std::string &body)
{
    TempDir dir;
    std::vector<std::unique_ptr<CurlFetch>> fetches;
    for (int i = 0; i < count; ++i)
        fetches.push_back(
            std::make_unique<CurlFetch>(socks_option, socks_address, url, dir.file("body" + std::to_string(i))));
    for (auto &f : fetches) {
        EXPECT_EQ(f->wait(), 0) << f->process->err();
        std::string got = file_content(f->output);
        EXPECT_EQ(got.size(), body.size());
        EXPECT_EQ(checksum(got), checksum(body));
    }
}

}  // namespace sockstest
