// Fuzz target: tovrel-dns's framing of queries and answers, through the
// routines the tool's loop runs: the TCP client path (accept_client,
// serve_tcp_clients) and the UDP path (poll_udp_socket), with
// relay_dns_query between them and a DNS server behind a proxy played by a
// thread of this target.
//
// Input layout: byte 0 picks the transport (bit 0: 0 TCP, 1 UDP) and how the
// DNS server answers (the rest, ServerMode). For UDP the remaining bytes are
// one datagram. For TCP they are the client's stream in pieces: a length
// byte (1 to 64 bytes follow) and the bytes, with the relay's passes run
// between pieces; then the client ends its stream.
//
// Checked against a plain model of the TCP form: every complete query is
// relayed whole and in order, each through a CONNECT request of its own
// that is one request line; the client gets exactly the answers the server
// sent, in TCP form (or as one datagram without the prefix, truncated when
// larger than the query allows), and SERVFAIL for a query whose answer was
// cut short or refused (nothing, and over TCP the connection closed, for one
// that is no readable query); a length of 0 ends the connection unrelayed;
// the slot closes once the client is gone; no descriptor leaks.
#include "connect_request_check.h"
#include "dns_framing.h"
#include "dns_message.h"
#include "fuzz_net.h"
#include "peer_thread.h"

#include <deque>
#include <mutex>
#include <vector>

namespace {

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

// The proxy and the DNS server behind it, one tunnel at a time.
class ProxyAndServer {
public:
    const char *port_text() const { return peer_.port_text(); }
    void begin(int mode)
    {
        std::lock_guard lock(mutex_);
        mode_ = mode;
        queries_.clear();
    }
    // The queries that reached the server, once every tunnel is finished.
    std::vector<std::string> finish()
    {
        peer_.wait_idle("a tunnel never ended");
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    int current_mode()
    {
        std::lock_guard lock(mutex_);
        return mode_;
    }

    // Reads exactly count bytes, or fails the run.
    std::string read_exactly(int fd, size_t count)
    {
        std::string got;
        char chunk[4096];
        while (got.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                fuzznet::fail("the relay sent less of a query than its prefix announced");
            ssize_t n = recv(fd, chunk, std::min(sizeof chunk, count - got.size()), 0);
            if (n <= 0)
                fuzznet::fail("the relay closed a tunnel in the middle of a query");
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }

    void handle(int fd, int mode)
    {
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            std::string byte = read_exactly(fd, 1);
            request += byte;
            if (request.size() > 1024)
                fuzznet::fail("CONNECT request too long");
        }
        fuzzcheck::check_request(request);
        if (request != fuzzcheck::request_for("fuzz.example:53"))
            fuzzcheck::fail_request("not the DNS server's request", request);
        if (mode == REFUSED) {
            fuzznet::write_all(fd, "HTTP/1.1 403 Forbidden\r\n\r\n", 26);
            return;
        }
        fuzznet::write_all(fd, "HTTP/1.0 200 OK\r\n\r\n", 19);
        std::string prefix = read_exactly(fd, 2);
        size_t length = size_t{static_cast<unsigned char>(prefix[0])} << 8 | static_cast<unsigned char>(prefix[1]);
        if (length == 0)
            fuzznet::fail("a query of length 0 was relayed");
        std::string query = read_exactly(fd, length);
        {
            std::lock_guard lock(mutex_);
            queries_.push_back(query);
        }
        std::string answer = echo_of(query);
        std::string sent;
        switch (mode) {
        case ECHO:
            sent = prefixed(answer, answer.size());
            break;
        case CUT_SHORT:
            sent = prefixed(answer, answer.size()).substr(0, (answer.size() + 2) / 2);
            break;
        default:
            sent = prefixed(answer, answer.size() + 10);
            break;
        }
        fuzznet::write_all(fd, sent.data(), sent.size());
        if (mode == ECHO) {
            // The relay closes the tunnel once the answer is delivered.
            if (!fuzznet::read_to_end(fd, 5000).empty())
                fuzznet::fail("bytes on a tunnel after its query");
        }
    }

    std::mutex mutex_;
    int mode_ = ECHO;
    std::vector<std::string> queries_;
    fuzznet::PeerThread peer_{[this](int fd) { handle(fd, current_mode()); }};
};

struct Relay {
    ProxyAndServer proxy;
    sockaddr_in tcp_address{};
    sockaddr_in udp_address{};
    int baseline_descriptors = 0;

    Relay()
    {
        install_sigpipe_handler();
        fuzznet::send_stdout_to_null();
        dns_server = "fuzz.example";
        proxy_host = "127.0.0.1";
        proxy_port = proxy.port_text();
        if (resolve_address(proxy_host, proxy_port, &proxy_address) < 0)
            fuzznet::fail("the proxy's address");
        listen_fd = fuzznet::listen_loopback(&tcp_address);
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        udp_address.sin_family = AF_INET;
        udp_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof udp_address;
        if (udp < 0 || bind(udp, reinterpret_cast<sockaddr *>(&udp_address), length) < 0 ||
            getsockname(udp, reinterpret_cast<sockaddr *>(&udp_address), &length) < 0)
            fuzznet::fail("UDP socket");
        make_non_blocking(udp);
        client_fd[UDP_SLOT] = udp;
        baseline_descriptors = fuzznet::open_descriptor_count();
    }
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

// The answers the model expects for a TCP stream, given the server's mode,
// and the queries that must reach the server. Returns true when the relay
// closes the connection while bytes the client sent are still unread (a
// length of 0 with more after it): the close then resets the connection,
// and the client may lose answers it had not read yet.
bool model_tcp(const std::string &stream, int mode, std::string *answers, std::vector<std::string> *queries)
{
    size_t at = 0;
    while (stream.size() - at >= 2) {
        size_t length = size_t{static_cast<unsigned char>(stream[at])} << 8 | static_cast<unsigned char>(stream[at + 1]);
        if (length == 0)
            return stream.size() - at > 2;
        if (stream.size() - at - 2 < length)
            return false;
        std::string query = stream.substr(at + 2, length);
        if (mode != REFUSED)
            queries->push_back(query);
        std::string answer = mode == ECHO ? echo_of(query) : servfail_for(query);
        if (answer.empty())
            return false;  // a failed query that is no readable query closes the slot
        *answers += prefixed(answer, answer.size());
        at += 2 + length;
    }
    return false;
}

// One pass of the relay's loop over what is readable within wait_ms, or at
// once while a client has a whole query buffered, as the tool waits.
// Returns false when the pass found nothing to do.
bool run_pass(int wait_ms)
{
    bool pending = next_pass_wait_microseconds() == 0;
    if (!fuzznet::wait_for_readable(&read_set, master_set, max_fd, pending ? 0 : wait_ms) && !pending)
        return false;
    if (FD_ISSET(listen_fd, &read_set))
        accept_client();
    serve_tcp_clients();
    return true;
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

constexpr size_t DATAGRAM_MAX = DNS_UDP_PAYLOAD_MAX;

void run_udp(Relay &relay, const uint8_t *data, size_t size, int mode)
{
    if (size > DATAGRAM_MAX)
        size = DATAGRAM_MAX;
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || bind(client, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0 ||
        sendto(client, data, size, 0, reinterpret_cast<sockaddr *>(&relay.udp_address), sizeof relay.udp_address) !=
            static_cast<ssize_t>(size))
        fuzznet::fail("sending the datagram");
    poll_udp_socket();
    std::string query(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> queries = relay.proxy.finish();
    std::vector<std::string> expected_queries;
    if (size > 0 && mode != REFUSED)
        expected_queries.push_back(query);
    if (queries != expected_queries)
        fuzznet::fail("the datagram's query was not relayed whole, once");
    char answer[DNS_BUFFER_SIZE];
    ssize_t n = recv(client, answer, sizeof answer, MSG_DONTWAIT);
    std::string expected = size > 0 ? udp_answer_for(query, mode) : "";
    if (!expected.empty()) {
        if (n < 0 || std::string(answer, static_cast<size_t>(n)) != expected)
            fuzznet::fail("the answer datagram is not the server's answer or SERVFAIL, cut to what the query allows");
    } else if (n >= 0) {
        fuzznet::fail("a datagram for a query that failed or was never made");
    }
    close(client);
}

void run_tcp(Relay &relay, const uint8_t *data, size_t size, int mode)
{
    int client = fuzznet::connect_from_next_loopback_source(&relay.tcp_address, 2, "connect to the relay");
    run_pass(1000);
    if (slot_free[0] != SLOT_IN_USE)
        fuzznet::fail("client not taken into slot 0");

    std::string stream;
    std::string received;
    size_t at = 0;
    while (at < size && slot_free[0] == SLOT_IN_USE) {
        size_t piece = static_cast<size_t>(data[at++] % 64) + 1;
        if (piece > size - at)
            piece = size - at;
        stream.append(reinterpret_cast<const char *>(data + at), piece);
        fuzznet::write_all(client, data + at, piece);
        at += piece;
        // A pass relays one query, and a piece holds at most 32 of them.
        for (int pass = 0; pass < 40 && run_pass(0); ++pass) {
        }
        received += fuzznet::drain(client);
    }
    shutdown(client, SHUT_WR);
    // The queries still buffered are relayed one per pass before the end of
    // the stream is read.
    for (int pass = 0; pass < 64 + static_cast<int>(size) && slot_free[0] == SLOT_IN_USE; ++pass)
        run_pass(100);
    if (slot_free[0] == SLOT_IN_USE)
        fuzznet::fail("slot still in use after the client ended its stream");
    received += fuzznet::read_to_end(client, 5000);
    fuzznet::close_with_reset(client);

    std::string expected_answers;
    std::vector<std::string> expected_queries;
    bool reset_by_close = model_tcp(stream, mode, &expected_answers, &expected_queries);
    if (relay.proxy.finish() != expected_queries)
        fuzznet::fail("the queries relayed are not the complete queries of the stream, in order");
    // Closed with unread bytes: the answers may be cut by the reset, never changed.
    if (reset_by_close && expected_answers.compare(0, received.size(), received) == 0)
        return;
    if (received != expected_answers) {
        fprintf(stderr, "client got %zu bytes, the model expects %zu; %zu queries relayed\n", received.size(),
                expected_answers.size(), expected_queries.size());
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
    relay->proxy.begin(mode);

    FD_ZERO(&master_set);
    max_fd = listen_fd;
    FD_SET(listen_fd, &master_set);
    init_connection_slots();
    proxy_fd[UDP_SLOT] = -1;
    if (transport == 1)
        run_udp(*relay, data + 1, size - 1, mode);
    else
        run_tcp(*relay, data + 1, size - 1, mode);
    relay->proxy.finish();
    if (fuzznet::open_descriptor_count() != relay->baseline_descriptors)
        fuzznet::fail("descriptor leaked");
    return 0;
}
