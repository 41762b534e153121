// Fuzz target: tovrel-dns's framing of queries and answers, through the
// routines the tool's loop runs: the TCP client path (accept_client,
// serve_tcp_clients) and the UDP path (poll_udp_socket), with
// relay_dns_query between them and a DNS server behind the staged proxy
// (staged_proxy.h), which answers each tunnel with what the model expects
// it to carry. The TCP client meets the relay on an in-process stream; the
// UDP client and the relay's UDP socket are in-process datagram sockets
// (in_process_streams.h), made once.
//
// Input layout: byte 0 picks the transport (bit 0: 0 TCP, 1 UDP), how the
// DNS server answers (bits 1 and 2, ServerMode) and the receive limit of
// the TCP client's and the proxy's ends (the rest,
// fuzzinput::queue_capacity: none for the bytes 0 to 7 that every input had
// before). For UDP the remaining bytes are
// one datagram. For TCP they are the client's stream in pieces: a length
// byte (1 to 64 bytes follow) and the bytes, with the relay's passes run
// between pieces; then the client ends its stream. The client sends at
// most QUERIES_MOST (16) whole queries: the stream is cut after the last
// byte of that many, and the rest of the input is not sent. Every query
// is a tunnel and a CONNECT exchange of its own, so an input of dozens of
// queries costs dozens of times one, and libFuzzer's corpus drifts
// towards such inputs, as each new count of a routine's runs is a new
// feature to it; yet what the relay does with a query depends only on the
// bytes in its slot's buffer and those still unread behind them, and
// pipelining (queries waiting in the buffer, served one per pass) shows
// with two or three queries. 16 is well above that, and was measured: in
// 600 s runs side by side with the same seed, 16 reached the coverage and
// about the features of the harness without a cap with nearly three times
// its executions, 32 and 64 ran too slowly for 10^7 executions in 600 s,
// and 8 ended with fewer features. The cap counts queries, not bytes, so
// that the largest queries and answers (over TCP and UDP, the truncation
// included) stay reachable.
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

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// The most bytes in one piece of a TCP client's stream.
constexpr size_t PIECE_MOST = 64;

// The most queries the client of a TCP input sends (see the layout above).
constexpr size_t QUERIES_MOST = 16;

enum ServerMode : int {
    ECHO,            // the query with the response bit set, in TCP form
    CUT_SHORT,       // half of that answer, then the end of the stream
    PREFIX_TOO_LONG, // a prefix 10 bytes longer than the answer, then the end
    REFUSED,         // the proxy refuses the tunnel
    MODE_COUNT,
};

// The query with the response bit set, appended to out.
void append_echo(std::string *out, const char *query, size_t length)
{
    size_t at = out->size();
    out->append(query, length);
    if (length > 2)
        (*out)[at + 2] = static_cast<char>((*out)[at + 2] | 0x80);
}

void append_prefix(std::string *out, size_t claimed)
{
    out->push_back(static_cast<char>(claimed >> 8));
    out->push_back(static_cast<char>(claimed & 0xff));
}

// What the proxy, and the DNS server behind it, send on the tunnel of a
// query: the server's answer follows the proxy's 200 at once. Built in
// one allocation, as every query of an input stages one.
stagedproxy::reply reply_for(const char *query, size_t length, int mode)
{
    static constexpr char ACCEPTED[] = "HTTP/1.0 200 OK\r\n\r\n";
    stagedproxy::reply reply;
    if (mode == REFUSED) {
        reply.bytes = "HTTP/1.1 403 Forbidden\r\n\r\n";
        reply.end_after = true;
        return reply;
    }
    reply.bytes.reserve(sizeof ACCEPTED + 2 + length);
    reply.bytes.append(ACCEPTED, sizeof ACCEPTED - 1);
    append_prefix(&reply.bytes, mode == PREFIX_TOO_LONG ? length + 10 : length);
    append_echo(&reply.bytes, query, length);
    if (mode == CUT_SHORT)
        reply.bytes.resize(sizeof ACCEPTED - 1 + (length + 2) / 2);
    // The relay ends the tunnel once an echoed answer is delivered.
    reply.end_after = mode != ECHO;
    return reply;
}

// A query the server expects on a tunnel: bytes of the input's stream or
// datagram.
struct QuerySpan {
    const char *bytes;
    size_t length;
};

// The request every tunnel of the relay must carry.
const std::string &dns_server_request()
{
    static const std::string *request = new std::string(fuzzcheck::request_for("fuzz.example:53"));
    return *request;
}

// The server's side of the tunnels the relay opened for one input, taken
// as each pass ends: by then the relay has sent its query on each and
// ended it. Each query is checked as its tunnel is taken against the one
// the model expects next, read into one buffer kept for all of them.
class ServerSide {
public:
    void begin(int mode, const std::vector<QuerySpan> *expected)
    {
        mode_ = mode;
        expected_ = expected;
        tunnels_ = 0;
    }
    void take_what_arrived()
    {
        for (int fd : stagedproxy::take_opened()) {
            ++tunnels_;
            take_tunnel(stagedproxy::read_request(fd));
            close(fd);
        }
    }
    size_t tunnels() const { return tunnels_; }

private:
    // Reads the query of length bytes that a tunnel carries after its
    // request, all of which the relay sent before it read the answer, into
    // query_. Ends the run when fewer are there.
    void read_query(int fd, size_t length)
    {
        if (length > 0 && recv(fd, query_, length, MSG_DONTWAIT) != static_cast<ssize_t>(length))
            fuzznet::fail("the relay sent less of a query than its prefix announced");
    }

    void take_tunnel(const stagedproxy::tunnel &tunnel)
    {
        if (tunnel.request != dns_server_request())
            fuzzcheck::fail_request("not the DNS server's request", tunnel.request);
        if (mode_ == REFUSED)
            return;
        read_query(tunnel.fd, 2);
        size_t length = prefix_value(query_);
        if (length == 0)
            fuzznet::fail("a query of length 0 was relayed");
        read_query(tunnel.fd, length);
        // The queries reach the server whole, in the order of their
        // tunnels; a tunnel beyond the model's queries is checked at the end
        // of the input, as a count, with the queries the stream sent.
        size_t index = tunnels_ - 1;
        if (index >= expected_->size() || (*expected_)[index].length != length ||
            memcmp((*expected_)[index].bytes, query_, length) != 0)
            fuzznet::fail("the queries relayed are not the complete queries of the stream, in order");
        if (mode_ == ECHO) {
            char after;
            ssize_t n;
            do {
                n = recv(tunnel.fd, &after, 1, MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n > 0)
                fuzznet::fail("bytes on a tunnel after its query");
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                fuzznet::fail("a tunnel never ended");
        }
    }

    int mode_ = ECHO;
    const std::vector<QuerySpan> *expected_ = nullptr;
    size_t tunnels_ = 0;
    unsigned char query_[DNS_BUFFER_SIZE];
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
        sockaddr_in proxy_address;
        if (resolve_address(proxy_host, proxy_port, &proxy_address) < 0)
            fuzznet::fail("the proxy's address");
        tunnel_proxy = proxy_at(proxy_host, proxy_port, proxy_address);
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

// Appends the SERVFAIL a query gets when upstream does not answer it, in
// TCP form; nothing for a message that gets none. Returns the SERVFAIL's
// size.
size_t append_servfail(std::string *out, const char *query, size_t length, bool with_prefix)
{
    size_t at = out->size();
    size_t head = with_prefix ? 2 : 0;
    // Over UDP within what the query allows, over TCP within a message.
    const auto *bytes = reinterpret_cast<const unsigned char *>(query);
    size_t room = with_prefix ? DNS_MESSAGE_MAX : udp_answer_limit(bytes, length);
    out->resize(at + head + room);
    size_t made = build_servfail(bytes, length, reinterpret_cast<unsigned char *>(out->data() + at + head), room);
    if (made == 0) {
        out->resize(at);
        return 0;
    }
    out->resize(at + head + made);
    if (with_prefix) {
        (*out)[at] = static_cast<char>(made >> 8);
        (*out)[at + 1] = static_cast<char>(made & 0xff);
    }
    return made;
}

// What the model expects of a TCP stream, given the server's mode, made
// once for the stream the input holds; what the client sent of it by the
// end, a prefix, then tells what the relay must have done (expected_for).
struct TcpModel {
    std::vector<QuerySpan> tunnels;  // the query of each tunnel the relay opens
    std::vector<size_t> query_ends;  // where in the stream each of them ends
    std::vector<size_t> answer_ends; // where in answers the answer of each ends
    std::string answers;             // what the client gets, in TCP form
    size_t zero_at = std::string::npos;  // where a length of 0 stands, if one ends the stream
    size_t sent_most = 0;            // the bytes of the stream the client sends
};

TcpModel model_tcp(const std::string &stream, int mode)
{
    TcpModel model;
    model.tunnels.reserve(QUERIES_MOST);
    model.query_ends.reserve(QUERIES_MOST);
    model.answer_ends.reserve(QUERIES_MOST);
    model.answers.reserve(std::min(stream.size(), size_t{1} << 16) + 2 * QUERIES_MOST);
    model.sent_most = stream.size();
    size_t at = 0;
    while (stream.size() - at >= 2) {
        if (model.tunnels.size() == QUERIES_MOST) {
            model.sent_most = at;
            break;
        }
        size_t length = prefix_value(reinterpret_cast<const unsigned char *>(stream.data() + at));
        if (length == 0) {
            model.zero_at = at;
            break;
        }
        if (stream.size() - at - 2 < length)
            break;
        const char *query = stream.data() + at + 2;
        model.tunnels.push_back({query, length});
        model.query_ends.push_back(at + 2 + length);
        if (mode == ECHO) {
            append_prefix(&model.answers, length);
            append_echo(&model.answers, query, length);
        } else if (append_servfail(&model.answers, query, length, true) == 0) {
            model.answer_ends.push_back(model.answers.size());
            break;  // a failed query that is no readable query closes the slot
        }
        model.answer_ends.push_back(model.answers.size());
        at += 2 + length;
    }
    return model;
}

// What the relay must have done once the client sent the first sent bytes
// of the modelled stream.
struct TcpExpected {
    size_t tunnels = 0;   // the tunnels it opened
    size_t answers = 0;   // the bytes of model.answers the client got
    // The relay closes the connection while bytes the client sent are still
    // unread (a length of 0 with more after it): the close then resets the
    // connection, and the client may lose answers it had not read yet.
    bool reset_by_close = false;
};

TcpExpected expected_for(const TcpModel &model, size_t sent)
{
    TcpExpected expected;
    while (expected.tunnels < model.query_ends.size() && model.query_ends[expected.tunnels] <= sent)
        ++expected.tunnels;
    if (expected.tunnels > 0)
        expected.answers = model.answer_ends[expected.tunnels - 1];
    expected.reset_by_close = model.zero_at != std::string::npos && expected.tunnels == model.tunnels.size() &&
                              sent > model.zero_at + 2;
    return expected;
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
// holds at most 21 of them (of one byte each).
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
// query allows. Empty for a query that gets none.
std::string udp_answer_for(const char *query, size_t length, int mode)
{
    std::string answer;
    answer.reserve(length);
    if (mode == ECHO)
        append_echo(&answer, query, length);
    else if (append_servfail(&answer, query, length, false) == 0)
        return answer;
    const auto *bytes = reinterpret_cast<const unsigned char *>(query);
    size_t limit = udp_answer_limit(bytes, length);
    if (answer.size() <= limit)
        return answer;
    std::string truncated(limit, '\0');
    truncated.resize(build_truncated_answer(reinterpret_cast<const unsigned char *>(answer.data()), answer.size(),
                                            limit, bytes, length, reinterpret_cast<unsigned char *>(truncated.data())));
    return truncated;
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
    const char *query = reinterpret_cast<const char *>(data);
    std::vector<QuerySpan> expected_queries;
    if (size > 0 && mode != REFUSED)
        expected_queries.push_back({query, size});
    relay.server.begin(mode, &expected_queries);
    if (size > 0)
        stagedproxy::stage(reply_for(query, size, mode));
    if (sendto(relay.udp_client, data, size, 0, reinterpret_cast<sockaddr *>(&relay.udp_address),
               sizeof relay.udp_address) != static_cast<ssize_t>(size))
        fuzznet::fail("sending the datagram");
    wait_for_datagram(client_fd[UDP_SLOT], "the datagram never reached the relay");
    poll_udp_socket();
    relay.server.take_what_arrived();
    if (relay.server.tunnels() != (size > 0 ? 1u : 0u))
        fuzznet::fail("the datagram's query was not relayed whole, once");
    char answer[DNS_BUFFER_SIZE];
    std::string expected = size > 0 ? udp_answer_for(query, size, mode) : "";
    if (!expected.empty()) {
        wait_for_datagram(relay.udp_client, "no answer datagram");
        ssize_t n = recv(relay.udp_client, answer, sizeof answer, MSG_DONTWAIT);
        if (n < 0 || static_cast<size_t>(n) != expected.size() || memcmp(answer, expected.data(), expected.size()) != 0)
            fuzznet::fail("the answer datagram is not the server's answer or SERVFAIL, cut to what the query allows");
    } else if (recv(relay.udp_client, answer, sizeof answer, MSG_DONTWAIT) >= 0) {
        fuzznet::fail("a datagram for a query that failed or was never made");
    }
}

void run_tcp(Relay &relay, const uint8_t *data, size_t size, int mode, size_t capacity)
{
    // The server's answers, staged for the tunnels the stream calls for;
    // the relay takes as many as the part of it that the client sends asks
    // for.
    std::string whole_stream = fuzzinput::stream_of_pieces(data, size, 0, PIECE_MOST);
    TcpModel model = model_tcp(whole_stream, mode);
    for (const QuerySpan &query : model.tunnels)
        stagedproxy::stage(reply_for(query.bytes, query.length, mode));
    std::vector<QuerySpan> none;
    relay.server.begin(mode, mode == REFUSED ? &none : &model.tunnels);
    int client = fuzznet::connect_local(listen_fd);
    if (capacity != streams::NO_LIMIT)
        fuzzinput::limit_harness_end(client, capacity);
    run_pass(relay, 1000);
    if (slot_free[0] != SLOT_IN_USE)
        fuzznet::fail("client not taken into slot 0");

    size_t sent = 0;
    std::string received;
    received.reserve(model.answers.size());
    size_t at = 0;
    while (at < size && sent < model.sent_most && slot_free[0] == SLOT_IN_USE) {
        size_t piece = fuzzinput::next_piece(data, size, &at, PIECE_MOST);
        if (piece == 0)
            break;
        piece = std::min(piece, model.sent_most - sent);
        if (!fuzznet::write_all(client, data + at, piece))
            fuzznet::fail("the relay left a piece untaken");
        sent += piece;
        at += piece;
        size_t tunnels_before = relay.server.tunnels();
        run_passes_after_piece(relay, client);
        // Answers come only through tunnels.
        if (relay.server.tunnels() != tunnels_before)
            fuzznet::drain_into(client, &received);
    }
    shutdown(client, SHUT_WR);
    // The queries still buffered are relayed one per pass before the end of
    // the stream is read.
    for (int pass = 0; pass < 64 + static_cast<int>(size) && slot_free[0] == SLOT_IN_USE; ++pass)
        run_pass(relay, 100);
    if (slot_free[0] == SLOT_IN_USE)
        fuzznet::fail("slot still in use after the client ended its stream");
    bool ended = false;
    fuzznet::drain_into(client, &received, &ended);
    if (!ended)
        fuzznet::fail("peer has not closed its stream");
    close(client);

    TcpExpected expected = expected_for(model, sent);
    if (relay.server.tunnels() != expected.tunnels)
        fuzznet::fail("the queries relayed are not the complete queries of the stream, in order");
    // Closed with unread bytes: the answers may be cut by the reset, never changed.
    if (expected.reset_by_close && received.size() <= expected.answers &&
        model.answers.compare(0, received.size(), received) == 0)
        return;
    if (received.size() != expected.answers || model.answers.compare(0, expected.answers, received) != 0) {
        fprintf(stderr, "client got %zu bytes, the model expects %zu; %zu queries relayed\n", received.size(),
                expected.answers, expected.tunnels);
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
    size_t capacity = fuzzinput::queue_capacity(data[0] >> 3);
    stagedproxy::set_tunnel_capacity(capacity);

    FD_ZERO(&master_set);
    max_fd = listen_fd;
    FD_SET(listen_fd, &master_set);
    init_connection_slots();
    proxy_fd[UDP_SLOT] = -1;
    if (transport == 1)
        run_udp(*relay, data + 1, size - 1, mode);
    else
        run_tcp(*relay, data + 1, size - 1, mode, capacity);
    stagedproxy::clear_staged();
    if (!relay->sockets->unchanged())
        fuzznet::fail("descriptor leaked");
    return 0;
}
