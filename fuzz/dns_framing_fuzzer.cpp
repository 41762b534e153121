// Fuzz target: tovrel-dns's framing of queries and answers, through the
// routines the tool's loop runs: the TCP client path (accept_client,
// serve_tcp_clients) and the UDP path (poll_udp_socket), with
// relay_dns_query between them and a DNS server behind the staged proxy
// (staged_proxy.h), which answers each tunnel with what the model expects
// it to carry. The TCP client meets the relay on an in-process stream; the
// UDP client and the relay's UDP socket are in-process datagram sockets
// (in_process_streams.h), made once.
//
// Input layout: byte 0 picks the transport (bit 0: 0 TCP, 1 UDP) and how the
// DNS server answers (the rest, ServerMode). For UDP the remaining bytes are
// one datagram. For TCP they are the client's stream in pieces: a length
// byte (1 to 64 bytes follow) and the bytes, with the relay's passes run
// between pieces; then the client ends its stream.
//
// Checked against a plain model of the TCP form: every complete query is
// relayed whole and in order, each through a CONNECT request of its own
// that is one request line, and nothing follows it on its tunnel, which the
// relay ends once the answer is delivered; the client gets exactly the
// answers the server sent, in TCP form (or as one datagram without the
// prefix, truncated when larger than the query allows), and SERVFAIL for a
// query whose answer was cut short or refused (nothing, and over TCP the
// connection closed, for one that is no readable query); a length of 0 ends
// the connection unrelayed; the slot closes once the client is gone; no
// descriptor leaks.
#include "connect_request_check.h"
#include "dns_framing.h"
#include "dns_message.h"
#include "fuzz_net.h"
#include "input_pieces.h"
#include "staged_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <vector>

namespace {

// The most bytes in one piece of a TCP client's stream.
constexpr size_t PIECE_MOST = 64;

enum ServerMode : int {
    ECHO,            // the query with the response bit set, in TCP form
    CUT_SHORT,       // half of that answer, then the end of the stream
    PREFIX_TOO_LONG, // a prefix 10 bytes longer than the answer, then the end
    REFUSED,         // the proxy refuses the tunnel
    MODE_COUNT,
};

std::string echo_of(const std::string &query)
{
    std::string answer = query;
    if (answer.size() > 2)
        answer[2] = static_cast<char>(answer[2] | 0x80);
    return answer;
}

std::string prefixed(const std::string &message, size_t claimed)
{
    return std::string{static_cast<char>(claimed >> 8), static_cast<char>(claimed & 0xff)} + message;
}

// What the proxy, and the DNS server behind it, send on the tunnel of a
// query: the server's answer follows the proxy's 200 at once.
stagedproxy::reply reply_for(const std::string &query, int mode)
{
    std::string answer = echo_of(query);
    const std::string accepted = "HTTP/1.0 200 OK\r\n\r\n";
    switch (mode) {
    case ECHO:
        // The relay ends the tunnel once the answer is delivered.
        return {accepted + prefixed(answer, answer.size()), false};
    case CUT_SHORT:
        return {accepted + prefixed(answer, answer.size()).substr(0, (answer.size() + 2) / 2), true};
    case PREFIX_TOO_LONG:
        return {accepted + prefixed(answer, answer.size() + 10), true};
    default:
        return {"HTTP/1.1 403 Forbidden\r\n\r\n", true};
    }
}

// Reads the query of length bytes that a tunnel carries after its
// request, all of which the relay sent before it read the answer. Returns
// the bytes, or ends the run when fewer are there.
std::string read_query(int fd, size_t length)
{
    std::string got(length, '\0');
    if (length > 0 && recv(fd, got.data(), length, MSG_DONTWAIT) != static_cast<ssize_t>(length))
        fuzznet::fail("the relay sent less of a query than its prefix announced");
    return got;
}

// The server's side of the tunnels the relay opened for one input, taken
// as each pass ends: by then the relay has sent its query on each and
// ended it.
class ServerSide {
public:
    void begin(int mode)
    {
        mode_ = mode;
        tunnels_ = 0;
    }
    // Frees what the input's queries took, within the input: memory that
    // outlives the input that took it makes libFuzzer run the input again
    // under the leak checker.
    void end() { std::vector<std::string>().swap(queries_); }
    void take_what_arrived()
    {
        for (int fd : stagedproxy::take_opened()) {
            ++tunnels_;
            take_tunnel(stagedproxy::read_request(fd));
            close(fd);
        }
    }
    size_t tunnels() const { return tunnels_; }
    // The queries that reached the server, in the order of their tunnels.
    const std::vector<std::string> &queries() const { return queries_; }

private:
    void take_tunnel(const stagedproxy::tunnel &tunnel)
    {
        if (tunnel.request != fuzzcheck::request_for("fuzz.example:53"))
            fuzzcheck::fail_request("not the DNS server's request", tunnel.request);
        if (mode_ == REFUSED)
            return;
        std::string prefix = read_query(tunnel.fd, 2);
        size_t length = prefix_value(reinterpret_cast<const unsigned char *>(prefix.data()));
        if (length == 0)
            fuzznet::fail("a query of length 0 was relayed");
        queries_.push_back(read_query(tunnel.fd, length));
        if (mode_ == ECHO) {
            bool ended = false;
            if (!fuzznet::drain(tunnel.fd, &ended).empty())
                fuzznet::fail("bytes on a tunnel after its query");
            if (!ended)
                fuzznet::fail("a tunnel never ended");
        }
    }

    int mode_ = ECHO;
    size_t tunnels_ = 0;
    std::vector<std::string> queries_;
};

struct Relay {
    ServerSide server;
    sockaddr_in udp_address{};
    int udp_client = -1;

    Relay()
    {
        install_sigpipe_handler();
        fuzznet::send_stdout_to_null();
        stagedproxy::check_in_place();
        dns_server = "fuzz.example";
        proxy_host = stagedproxy::HOST;
        proxy_port = stagedproxy::PORT;
        if (resolve_address(proxy_host, proxy_port, &proxy_address) < 0)
            fuzznet::fail("the proxy's address");
        listen_fd = fuzznet::listen_local();
        client_fd[UDP_SLOT] = streams::make_datagram_socket(&udp_address);
        make_non_blocking(client_fd[UDP_SLOT]);
        sockaddr_in unused;
        udp_client = streams::make_datagram_socket(&unused);
        sockets.emplace();
    }
    // Made once the relay's own sockets are open.
    std::optional<fuzznet::SocketCount> sockets;
};

// The SERVFAIL a query gets when upstream does not answer it, or empty
// for a message that gets nothing.
std::string servfail_for(const std::string &query)
{
    std::string answer(query.size(), '\0');
    answer.resize(build_servfail(reinterpret_cast<const unsigned char *>(query.data()), query.size(),
                                 reinterpret_cast<unsigned char *>(answer.data())));
    return answer;
}

// What the model expects of a TCP stream, given the server's mode.
struct TcpModel {
    std::vector<std::string> tunnels;  // the query of each tunnel the relay opens
    std::vector<std::string> reached;  // the queries that reach the server
    std::string answers;               // what the client gets, in TCP form
    // The relay closes the connection while bytes the client sent are still
    // unread (a length of 0 with more after it): the close then resets the
    // connection, and the client may lose answers it had not read yet.
    bool reset_by_close = false;
};

TcpModel model_tcp(const std::string &stream, int mode)
{
    TcpModel model;
    size_t at = 0;
    while (stream.size() - at >= 2) {
        size_t length = prefix_value(reinterpret_cast<const unsigned char *>(stream.data() + at));
        if (length == 0) {
            model.reset_by_close = stream.size() - at > 2;
            break;
        }
        if (stream.size() - at - 2 < length)
            break;
        std::string query = stream.substr(at + 2, length);
        model.tunnels.push_back(query);
        if (mode != REFUSED)
            model.reached.push_back(query);
        std::string answer = mode == ECHO ? echo_of(query) : servfail_for(query);
        if (answer.empty())
            break;  // a failed query that is no readable query closes the slot
        model.answers += prefixed(answer, answer.size());
        at += 2 + length;
    }
    return model;
}

// One pass of the relay's loop over what is readable within wait_ms, or at
// once while a client has a whole query buffered, as the tool waits; the
// server then takes what the pass sent. Returns false when the pass found
// nothing to do.
bool run_pass(Relay &relay, int wait_ms)
{
    bool pending = next_pass_wait_microseconds() == 0;
    if (!fuzznet::wait_for_readable(&read_set, master_set, max_fd, pending ? 0 : wait_ms) && !pending)
        return false;
    if (FD_ISSET(listen_fd, &read_set))
        accept_client();
    serve_tcp_clients();
    relay.server.take_what_arrived();
    return true;
}

// A pass while the client is the only socket that can be readable (no
// other client comes, and each tunnel opens and ends within its pass), with
// the pass's read_set the client or nothing, as readable tells.
void run_client_pass(Relay &relay, bool readable)
{
    FD_ZERO(&read_set);
    if (readable)
        FD_SET(client_fd[0], &read_set);
    serve_tcp_clients();
    relay.server.take_what_arrived();
}

// The passes a piece calls for: one at once, as the piece just sent makes
// the client readable, then one more while the client's bytes are not all
// taken or a whole query is buffered. A pass relays one query, and a piece
// holds at most 32 of them.
void run_passes_after_piece(Relay &relay, int client)
{
    run_client_pass(relay, true);
    for (int pass = 1; pass < 40 && slot_free[0] == SLOT_IN_USE; ++pass) {
        bool unread = fuzznet::unread_by_peer(client);
        if (!unread && next_pass_wait_microseconds() != 0)
            return;
        run_client_pass(relay, unread);
    }
}

// The answer as a UDP client must get it (the server's, or SERVFAIL when
// the server's does not come): whole, or truncated when larger than the
// query allows.
std::string udp_answer_for(const std::string &query, int mode)
{
    std::string answer = mode == ECHO ? echo_of(query) : servfail_for(query);
    if (answer.empty())
        return answer;
    size_t limit = udp_answer_limit(reinterpret_cast<const unsigned char *>(query.data()), query.size());
    answer.resize(truncate_answer(reinterpret_cast<unsigned char *>(answer.data()), answer.size(), limit));
    return answer;
}

// Ends the run unless fd has a datagram (an empty one included). An
// in-process datagram is there as soon as sendto returns; the wait is for
// a socket of the system's, whose loopback delivery may come a moment
// later.
void wait_for_datagram(int fd, const char *what)
{
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, 5000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        fuzznet::fail(what);
}

constexpr size_t DATAGRAM_MAX = DNS_UDP_PAYLOAD_MAX;

void run_udp(Relay &relay, const uint8_t *data, size_t size, int mode)
{
    if (size > DATAGRAM_MAX)
        size = DATAGRAM_MAX;
    std::string query(reinterpret_cast<const char *>(data), size);
    if (size > 0)
        stagedproxy::stage(reply_for(query, mode));
    if (sendto(relay.udp_client, data, size, 0, reinterpret_cast<sockaddr *>(&relay.udp_address),
               sizeof relay.udp_address) != static_cast<ssize_t>(size))
        fuzznet::fail("sending the datagram");
    wait_for_datagram(client_fd[UDP_SLOT], "the datagram never reached the relay");
    poll_udp_socket();
    relay.server.take_what_arrived();
    std::vector<std::string> expected_queries;
    if (size > 0 && mode != REFUSED)
        expected_queries.push_back(query);
    if (relay.server.tunnels() != (size > 0 ? 1u : 0u) || relay.server.queries() != expected_queries)
        fuzznet::fail("the datagram's query was not relayed whole, once");
    char answer[DNS_BUFFER_SIZE];
    std::string expected = size > 0 ? udp_answer_for(query, mode) : "";
    if (!expected.empty()) {
        wait_for_datagram(relay.udp_client, "no answer datagram");
        ssize_t n = recv(relay.udp_client, answer, sizeof answer, MSG_DONTWAIT);
        if (n < 0 || std::string(answer, static_cast<size_t>(n)) != expected)
            fuzznet::fail("the answer datagram is not the server's answer or SERVFAIL, cut to what the query allows");
    } else if (recv(relay.udp_client, answer, sizeof answer, MSG_DONTWAIT) >= 0) {
        fuzznet::fail("a datagram for a query that failed or was never made");
    }
}

void run_tcp(Relay &relay, const uint8_t *data, size_t size, int mode)
{
    // The server's answers, staged for the tunnels the whole stream calls
    // for; the relay takes as many as the stream it gets asks for.
    std::string whole_stream = fuzzinput::stream_of_pieces(data, size, 0, PIECE_MOST);
    for (const std::string &query : model_tcp(whole_stream, mode).tunnels)
        stagedproxy::stage(reply_for(query, mode));
    int client = fuzznet::connect_local(listen_fd);
    run_pass(relay, 1000);
    if (slot_free[0] != SLOT_IN_USE)
        fuzznet::fail("client not taken into slot 0");

    std::string stream;
    std::string received;
    size_t at = 0;
    while (at < size && slot_free[0] == SLOT_IN_USE) {
        size_t piece = fuzzinput::next_piece(data, size, &at, PIECE_MOST);
        if (piece == 0)
            break;
        stream.append(reinterpret_cast<const char *>(data + at), piece);
        if (!fuzznet::write_all(client, data + at, piece))
            fuzznet::fail("the relay left a piece untaken");
        at += piece;
        size_t tunnels_before = relay.server.tunnels();
        run_passes_after_piece(relay, client);
        // Answers come only through tunnels.
        if (relay.server.tunnels() != tunnels_before)
            received += fuzznet::drain(client);
    }
    shutdown(client, SHUT_WR);
    // The queries still buffered are relayed one per pass before the end of
    // the stream is read.
    for (int pass = 0; pass < 64 + static_cast<int>(size) && slot_free[0] == SLOT_IN_USE; ++pass)
        run_pass(relay, 100);
    if (slot_free[0] == SLOT_IN_USE)
        fuzznet::fail("slot still in use after the client ended its stream");
    received += fuzznet::read_after_close(client);
    close(client);

    TcpModel expected = model_tcp(stream, mode);
    if (relay.server.tunnels() != expected.tunnels.size() || relay.server.queries() != expected.reached)
        fuzznet::fail("the queries relayed are not the complete queries of the stream, in order");
    // Closed with unread bytes: the answers may be cut by the reset, never changed.
    if (expected.reset_by_close && expected.answers.compare(0, received.size(), received) == 0)
        return;
    if (received != expected.answers) {
        fprintf(stderr, "client got %zu bytes, the model expects %zu; %zu queries relayed\n", received.size(),
                expected.answers.size(), expected.reached.size());
        fuzznet::fail("what the client got is not the answers in TCP form, in order");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Relay *relay = new Relay;
    if (size == 0 || size > 65536)
        return -1;
    int transport = data[0] & 1;
    int mode = (data[0] >> 1) % MODE_COUNT;
    relay->server.begin(mode);

    FD_ZERO(&master_set);
    max_fd = listen_fd;
    FD_SET(listen_fd, &master_set);
    init_connection_slots();
    proxy_fd[UDP_SLOT] = -1;
    if (transport == 1)
        run_udp(*relay, data + 1, size - 1, mode);
    else
        run_tcp(*relay, data + 1, size - 1, mode);
    stagedproxy::clear_staged();
    relay->server.end();
    if (!relay->sockets->unchanged())
        fuzznet::fail("descriptor leaked");
    return 0;
}
