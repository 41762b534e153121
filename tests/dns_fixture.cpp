/*
 * Builds the DNS test set-up step by step: namespaces first, then a DNS server in the peer
 * namespace, then the relay, each step returning null and filling error when it fails. Starters
 * return only after a probe or a bound socket shows the part is reachable, so tests can send at
 * once. The scripted server runs one accepting thread and one worker thread per connection; the
 * workers share the list of exchanges under a mutex, and waiting tests are woken through a
 * condition variable. The UDP and TCP clients bound their waits, so a silent relay gives an empty
 * result instead of a hang.
 */
#include "dns_fixture.h"

#include "tool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dnstest {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {
// A readiness probe: any datagram that comes back counts, whatever it says. The 200 ms wait also
// paces the loop in Dnsmasq::start while no answer comes.
bool udp_query_answered(const char *address)
{
    Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DNS_PORT);
    inet_pton(AF_INET, address, &to.sin_addr);
    std::string query = dns_query(0x5151, ALPHA_NAME, TYPE_A);
    if (sendto(fd.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0)
        return false;
    char buf[4096];
    return recv(fd.get(), buf, sizeof buf, 0) > 0;
}

}  // namespace

std::string big_txt_string(int index)
{
    // 60 characters each; thirty of them make an answer of about 2 KB.
    std::string text = "record-" + std::to_string(100 + index) + "-";
    // The filler letter follows the current length: "record-100-" has 11 characters, so the first
    // one added is 'a' + 11 = 'l'. Adding 100 to the index keeps the number at three digits, so
    // the strings differ only there.
    while (text.size() < 60)
        text += static_cast<char>('a' + text.size() % 26);
    return text;
}

bool running_under_ci()
{
    const char *ci = getenv("CI");
    return ci != nullptr && strcmp(ci, "true") == 0;
}

int run_command(const std::vector<std::string> &argv, std::string *output, milliseconds timeout)
{
    ChildOptions options;
    // A command that reads standard input meets its end at once instead of waiting for a terminal.
    options.stdin_at_eof = true;
    ChildProcess child(argv, options);
    std::optional<int> status = child.wait_exit(timeout);
    if (output != nullptr)
        *output = child.out() + child.err();
    // -1 stands for a command that had not ended within the timeout; output still holds what it
    // had printed by then.
    return status ? *status : -1;
}

std::unique_ptr<PeerNetwork> enter_dns_test_network(std::string *error)
{
    if (!enter_own_namespaces(error))
        return nullptr;
    return PeerNetwork::create(TEST_SIDE_ADDRESS, {DNSMASQ_ADDRESS, SCRIPTED_ADDRESS}, error);
}

std::unique_ptr<Dnsmasq> Dnsmasq::start(const PeerNetwork &network, std::string *error,
                                        const std::vector<std::string> &extra_hosts)
{
    std::string dnsmasq = find_program("dnsmasq");
    if (dnsmasq.empty()) {
        *error = "dnsmasq is not installed (Debian package dnsmasq-base)";
        return nullptr;
    }
    std::unique_ptr<Dnsmasq> server(new Dnsmasq);
    std::string txt = std::string("--txt-record=") + BIG_TXT_NAME;
    for (int i = 0; i < BIG_TXT_STRINGS; ++i)
        txt += ",\"" + big_txt_string(i) + "\"";
    // The host's own configuration, resolvers and hosts file are shut out, so answers come from
    // the records given here, and --local=/test/ keeps unknown names under test from being
    // forwarded. --bind-interfaces makes dnsmasq bind just its own address, which leaves port 53
    // on SCRIPTED_ADDRESS free for the scripted server in the same namespace.
    std::vector<std::string> argv = {dnsmasq,
                                     "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                     "--bind-interfaces", std::string("--listen-address=") + DNSMASQ_ADDRESS,
                                     "--pid-file=" + server->dir_.file("dnsmasq.pid"), "--local=/test/",
                                     std::string("--host-record=") + ALPHA_NAME + "," + ALPHA_ADDRESS,
                                     std::string("--host-record=") + BETA_NAME + "," + BETA_ADDRESS,
                                     std::string("--host-record=") + GAMMA_NAME + "," + GAMMA_ADDRESS, txt};
    for (const std::string &host : extra_hosts)
        argv.push_back("--host-record=" + host);
    server->process_ = std::make_unique<ChildProcess>(network.inside(argv));
    auto deadline = Clock::now() + milliseconds(10000);
    while (!udp_query_answered(DNSMASQ_ADDRESS)) {
        // A dnsmasq that exits early, for instance over a bad option, ends the wait at once
        // instead of using up the 10 seconds.
        if (!server->process_->running() || Clock::now() >= deadline) {
            *error = "dnsmasq did not come up:\n" + server->process_->out() + server->process_->err();
            return nullptr;
        }
    }
    return server;
}

UdpClient::UdpClient(const char *address) : fd_(socket(AF_INET, SOCK_DGRAM, 0))
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    // The port was left at 0, so the kernel picked a free one at bind; getsockname reads it back
    // for port().
    socklen_t length = sizeof a;
    getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &length);
    port_ = ntohs(a.sin_port);
    // Room for answers of the largest size a datagram can carry.
    int size = 1 << 20;
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool UdpClient::send_to_relay(const std::string &message)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DNS_PORT);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return sendto(fd_.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(message.size());
}

std::optional<UdpClient::Datagram> UdpClient::receive(milliseconds timeout)
{
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    // 70000 bytes is more than a UDP datagram can hold, so nothing is cut off and the size
    // returned is the true one. An empty datagram gives a Datagram with no bytes, not nullopt.
    std::string buf(70000, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return Datagram{buf, text, ntohs(from.sin_port)};
}

TcpClient::TcpClient() : fd_(connect_tcp("127.0.0.1", DNS_PORT, milliseconds(5000))) {}

std::optional<std::string> TcpClient::read_message(milliseconds timeout)
{
    // The prefix and the message each get the full timeout, so a call can take up to twice as long
    // as asked.
    std::string prefix = read_exactly(fd_.get(), 2, timeout);
    if (prefix.size() != 2)
        return std::nullopt;
    size_t length = get_u16(prefix, 0);
    std::string message = read_exactly(fd_.get(), length, timeout);
    if (message.size() != length)
        return std::nullopt;
    return message;
}

bool TcpClient::closed_by_relay(milliseconds timeout)
{
    return wait_for_close(fd_.get(), timeout);
}

std::string echoed(const std::string &query_message)
{
    std::string answer = query_message;
    // The response bit is the top bit of the third byte, after the two id bytes: 0x01 becomes
    // 0x81. Messages of two bytes or fewer have no such byte and come back unchanged.
    if (answer.size() > 2)
        answer[2] = static_cast<char>(answer[2] | 0x80);
    return answer;
}

ScriptedAnswer echo_answer(const std::string &query_message)
{
    return ScriptedAnswer{{tcp_form(echoed(query_message))}, milliseconds(0), false};
}

std::unique_ptr<ScriptedDnsServer> ScriptedDnsServer::start(AnswerMaker maker, const PeerNetwork &network,
                                                            std::string *error)
{
    int fd = network.socket_inside(SOCK_STREAM, SCRIPTED_ADDRESS, DNS_PORT);
    if (fd < 0 || listen(fd, 16) < 0) {
        *error = std::string("scripted DNS server: no socket on ") + SCRIPTED_ADDRESS + ":53 in the peer namespace: " +
                 strerror(errno);
        // Closed by hand because no Fd owns the socket yet, and after the message is built, since
        // close could change errno.
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    std::unique_ptr<ScriptedDnsServer> server(new ScriptedDnsServer);
    server->maker_ = std::move(maker);
    server->listener_.reset(fd);
    // The thread starts last, once maker_ and listener_ are set, because it uses both without a
    // lock. It keeps a plain pointer, which stays valid when the unique_ptr is moved.
    server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
    return server;
}

ScriptedDnsServer::~ScriptedDnsServer()
{
    // The order matters: the flag and the shutdown end the accept loop, and once the acceptor is
    // joined no one adds to workers_, so it can be walked without the mutex. Joining a worker can
    // take seconds while it waits for its peer.
    stopping_ = true;
    shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto &worker : workers_)
        worker.join();
}

void ScriptedDnsServer::accept_loop()
{
    while (!stopping_) {
        pollfd p{listener_.get(), POLLIN, 0};
        // The 50 ms limit lets the loop look at stopping_ again even when no one connects.
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept(listener_.get(), nullptr, nullptr);
        if (fd < 0)
            continue;
        // Numbered here, in the one accepting thread, so the numbers follow the accept order
        // however the workers are scheduled.
        size_t accepted_as = accepted_++;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd, accepted_as] { serve(fd, accepted_as); });
    }
}

void ScriptedDnsServer::serve(int raw_fd, size_t accepted_as)
{
    Fd fd(raw_fd);
    Exchange exchange;
    exchange.accepted_as = accepted_as;
    exchange.received = read_exactly(fd.get(), 2, milliseconds(5000));
    if (exchange.received.size() == 2) {
        size_t length = get_u16(exchange.received, 0);
        std::string message = read_exactly(fd.get(), length, milliseconds(5000));
        // Added before the length check, so a message that was cut short is still on record,
        // though it gets no answer.
        exchange.received += message;
        if (message.size() == length) {
            // Workers call maker_ without holding the mutex, possibly several at once, so a maker
            // that keeps state must guard it itself.
            ScriptedAnswer answer = maker_(message);
            for (size_t i = 0; i < answer.pieces.size() && !stopping_; ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(answer.gap);
                if (!send_all(fd.get(), answer.pieces[i]))
                    break;
            }
            // Only the sending side ends; the receiving side stays open so that the wait below can
            // still see the peer close.
            if (answer.close_after)
                shutdown(fd.get(), SHUT_WR);
        }
    }
    exchange.closed_after_answer = wait_for_close(fd.get(), milliseconds(5000));
    std::lock_guard lock(mutex_);
    exchanges_.push_back(std::move(exchange));
    changed_.notify_all();
}

std::vector<ScriptedDnsServer::Exchange> ScriptedDnsServer::wait_for_exchanges(size_t count, milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The result of the wait is dropped: after a timeout the caller gets fewer than count
    // exchanges and has to check the size.
    changed_.wait_for(lock, timeout, [&] { return exchanges_.size() >= count; });
    // Each connection's worker records its exchange when it ends, and two
    // workers may end in either order: the relay's order is the accept order.
    std::vector<Exchange> in_accept_order = exchanges_;
    std::stable_sort(in_accept_order.begin(), in_accept_order.end(),
                     [](const Exchange &a, const Exchange &b) { return a.accepted_as < b.accepted_as; });
    return in_accept_order;
}

std::unique_ptr<ChildProcess> start_relay(const std::string &dns_server, int proxy_port, std::string *error,
                                          const std::string &proxy_host)
{
    auto relay = start_listening_tool("tovrel-dns", {dns_server, proxy_host, std::to_string(proxy_port)}, DNS_PORT);
    // Both ports are waited for, since a TCP listener alone would not show that UDP queries can be
    // received.
    if (!relay || !wait_for_udp_bound(DNS_PORT, START_WAIT)) {
        *error = "tovrel-dns did not come up on TCP and UDP port 53";
        if (relay)
            *error += ":\n" + relay->out() + relay->err();
        return nullptr;
    }
    return relay;
}

bool wait_for_count(ChildProcess &relay, const std::string &text, size_t count, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // The count is checked before the clock, so text that is already there succeeds even with a
    // zero timeout.
    while (relay.count_out(text) < count) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

std::string relay_start_lines()
{
    // "Binded" is the tools' own wording, kept on purpose: scripts reading the output match it.
    return "TCP port 53 Binded & Listening\nUDP port 53 Binded\nPress ENTER to Quit\n";
}

std::string run_dig(const std::vector<std::string> &args)
{
    std::string dig = find_program("dig");
    // A missing dig is reported in the returned text, so it shows up where a test prints the
    // output it compared.
    if (dig.empty())
        return "dig is not installed (Debian package bind9-dnsutils)";
    // One try of two seconds: a lost answer shows as a failure instead of being hidden by a retry.
    std::vector<std::string> argv = {dig, "@127.0.0.1", "-p", "53", "+tries=1", "+time=2"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    run_command(argv, &output, milliseconds(20000));
    return output;
}

}  // namespace dnstest
