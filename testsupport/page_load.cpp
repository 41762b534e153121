/*
 * Serves a synthetic web page with many images spread over several loopback addresses, records
 * when each answer goes out, and builds the command lines of the browsers that load it. A single
 * server thread owns the connections and runs the poll loop, while callers on other threads share
 * just the list of hits and the stop flag with it, under one mutex. A request becomes a delayed
 * answer plus a hit; noting the hit wakes callers waiting for the beacon or the images, and the
 * timing methods work from the same list. For https, a haproxy process in front ends TLS and
 * forwards to the plain port. start() must have succeeded before a URL is handed to a browser, and
 * stop() ends the front first, then the thread.
 */
#include "page_load.h"

#include "local_ports.h"
#include "net.h"
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

namespace pageload {
namespace {

using clock = std::chrono::steady_clock;

// A 16 × 16 PNG, the same for every image: what is measured is how the
// connections are set up, not how many bytes they carry.
const unsigned char IMAGE[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x91, 0x68,
    0x36, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x30, 0x48, 0x98, 0x40,
    0x12, 0x62, 0x18, 0xd5, 0x30, 0xaa, 0x61, 0xf8, 0x6a, 0x00, 0x00, 0xbc, 0xd8, 0x20, 0x10, 0x72,
    0xb3, 0x13, 0x1c, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

// The paths: /page/C, /img/C/I.png and /beacon/C?loaded=N, C being the
// client's number.
const std::string PAGE_PREFIX = "/page/";
const std::string IMAGE_PREFIX = "/img/";
const std::string BEACON_PREFIX = "/beacon/";

// The page: every image, then a script that, once the load event has come
// (every image loaded or failed), reports how many loaded. The request is
// synchronous so that a browser that exits after the load event has sent
// it first.
std::string page_html(const std::string &scheme, int port, PageShape shape, int client)
{
    std::string html = "<!DOCTYPE html>\n<html><head><title>" + std::to_string(shape.images) +
                       " images</title></head><body>\n";
    // The client number is part of the path, so hits of browsers loading the same page at once can
    // be told apart.
    std::string folder = IMAGE_PREFIX + std::to_string(client) + "/";
    // Image URLs are absolute because the images live on other addresses than the page, though at
    // the same port.
    for (int i = 0; i < shape.images; ++i)
        html += "<img width=\"16\" height=\"16\" src=\"" + scheme + "://" +
                image_host(host_of_image(i, shape.hosts)) + ":" + std::to_string(port) + folder +
                std::to_string(i) + ".png\">\n";
    html += "<script>\n"
            "window.addEventListener('load', function () {\n"
            "  var loaded = 0;\n"
            "  for (var image of document.images)\n"
            "    if (image.complete && image.naturalWidth > 0) loaded++;\n"
            "  var beacon = new XMLHttpRequest();\n"
            "  beacon.open('GET', '" + BEACON_PREFIX + std::to_string(client) + "?loaded=' + loaded, false);\n"
            "  beacon.send();\n"
            "});\n"
            "</script>\n</body></html>\n";
    return html;
}

// One response with its headers.
std::string response(const char *status, const char *type, const std::string &body, bool keep_alive)
{
    // Content-Length lets the browser find the end of a body on a connection that stays open.
    // no-store keeps a repeated load from being answered out of the browser's cache, which would
    // leave no hit here.
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" +
           (keep_alive ? "Keep-Alive: timeout=" + std::to_string(KEEP_ALIVE_SECONDS) + "\r\n"
                       : std::string("Connection: close\r\n")) +
           "\r\n" + body;
}

// The number at the start of text, or -1.
int leading_number(const std::string &text)
{
    // atoi stops at the first character that is not a digit, so "3/7.png" gives 3 and "7.png"
    // gives 7. The check before it keeps text without a number apart from a real 0, and rules out
    // signs and leading spaces.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return -1;
    return atoi(text.c_str());
}

// Adds the flag to those already set instead of replacing them.
void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Runs a command to its end; an empty text when it exits with status 0,
// otherwise what it wrote to standard error.
std::string run_quietly(const std::vector<std::string> &argv)
{
    std::string err;
    std::optional<int> status = testsupport::run_to_end(argv, &err, std::chrono::seconds(60));
    // An empty optional does not equal 0 either, so a command that yields no exit status counts as
    // failed.
    if (status == 0)
        return "";
    return argv[0] + " failed: " + (err.empty() ? "no message" : err);
}

}  // namespace

std::string page_host()
{
    return "127.0.1.1";
}

// Hosts count from 0 and addresses from 1: image_host(0) is 127.0.2.1. The certificate, the
// listeners and the page all take their addresses from here, so they agree.
std::string image_host(int k)
{
    return "127.0.2." + std::to_string(k + 1);
}

// A connection being served: the bytes of requests not yet complete, the
// answers waiting for their time, and the bytes of answers not yet taken by
// the socket.
struct PageServer::Connection {
    // Plain descriptor without a destructor to close it: whoever erases a connection from the map
    // must close it first.
    int fd;
    std::string in;
    // An answer held back until its time, with the hit to note when it is released.
    struct Due {
        clock::time_point at;
        std::string bytes;
        Hit hit;
    };
    // Kept in request order, as HTTP/1.1 requires of answers. The delay is the same for every
    // request, so the front entry is also the earliest due.
    std::deque<Due> due;
    // What a partial send leaves over stays here until poll reports room in the socket.
    std::string out;
    clock::time_point last_activity;
    bool closing = false;  // no more requests are read; closed once all is sent
};

PageServer::~PageServer()
{
    stop();
}

// When the TLS front fails, this returns false with the thread and the listeners already up;
// stop() or the destructor ends them.
bool PageServer::start(const ServerOptions &options, std::string *error)
{
    options_ = options;
    if (options_.shape.hosts > MAX_IMAGE_HOSTS) {
        *error = "too many image hosts";
        return false;
    }
    // The page host picks the port; another program may hold it at one of
    // the image hosts, so a few ports are tried.
    for (int attempt = 0; attempt < 5 && listeners_.empty(); ++attempt) {
        // Port 0 lets the system choose, and port_ receives the choice for the image hosts below.
        // The long backlog is for many browsers connecting at once.
        int first = testsupport::listen_tcp(page_host().c_str(), 0, &port_, 4096);
        if (first < 0)
            break;
        listeners_.push_back(first);
        // A failure empties the list, which ends this loop and sends the outer one to a fresh
        // port. Success leaves 1 + hosts listeners, the page host's first.
        for (int k = 0; k < options_.shape.hosts && !listeners_.empty(); ++k) {
            int fd = testsupport::listen_tcp(image_host(k).c_str(), port_, nullptr, 4096);
            if (fd >= 0) {
                listeners_.push_back(fd);
                continue;
            }
            // The page host's listener goes too, since the port is of use only if every host has
            // it.
            for (int open : listeners_)
                close(open);
            listeners_.clear();
        }
    }
    if (listeners_.empty() || pipe2(wake_, O_CLOEXEC) != 0) {
        *error = std::string("the page server cannot listen: ") + strerror(errno);
        return false;
    }
    // The serving loop accepts until accept4 fails; on a blocking listener it would hang there
    // once the queue is empty.
    for (int fd : listeners_)
        set_nonblocking(fd);
    // Cleared before the thread exists, so no lock is needed here, and a server that was stopped
    // can be started again.
    stopping_ = false;
    server_ = std::thread([this] { serve_loop(); });
    return !options_.https || start_tls_front(error);
}

// A throw-away authority and a certificate it signs for the page host and
// every image host (by address), then haproxy ending TLS on one port at each
// of them and passing the bytes to this server's plain port. Its idle limits
// are longer than the server's keep-alive, so the server decides when an
// idle connection closes.
bool PageServer::start_tls_front(std::string *error)
{
    std::string openssl = testsupport::find_program("openssl"), haproxy = testsupport::find_program("haproxy");
    if (openssl.empty() || haproxy.empty()) {
        *error = "https pages need openssl and haproxy (Debian packages openssl, haproxy)";
        return false;
    }
    std::string dir = options_.work_dir + "/tls";
    std::filesystem::create_directories(dir);
    ca_file_ = dir + "/ca.pem";
    std::string names = "subjectAltName=IP:" + page_host();
    for (int k = 0; k < options_.shape.hosts; ++k)
        names += ",IP:" + image_host(k);
    std::ofstream(dir + "/server.ext") << names << "\nbasicConstraints=CA:FALSE\n"
                                       << "keyUsage=digitalSignature,keyEncipherment\n"
                                       << "extendedKeyUsage=serverAuth\n";
    // The order matters: the authority's key and certificate, then the server's key and signing
    // request, then the certificate signed from both. Each step leaves files the last one reads,
    // and the first failure ends the sequence.
    for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
             {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", dir + "/ca.key", "-out", ca_file_, "-days", "2", "-subj", "/CN=page test authority",
              "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
             {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=" + page_host()},
             {openssl, "x509", "-req", "-in", dir + "/server.csr", "-CA", ca_file_, "-CAkey", dir + "/ca.key",
              "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile", dir + "/server.ext"}}) {
        std::string failed = run_quietly(step);
        if (!failed.empty()) {
            *error = failed;
            return false;
        }
    }
    {
        // haproxy takes certificate and key from one file. The block closes the stream, so the
        // file is complete on disk before haproxy starts.
        std::ofstream pem(dir + "/server.pem");
        pem << std::ifstream(dir + "/server.crt").rdbuf() << std::ifstream(dir + "/server.key").rdbuf();
    }
    // One port serves all hosts, since the page and its images are addressed with the single
    // number port() returns.
    tls_port_ = reserve_local_port();
    std::string config = "global\n    maxconn 4000\n"
                         "defaults\n    mode tcp\n    timeout connect 5s\n"
                         "    timeout client " + std::to_string(2 * KEEP_ALIVE_SECONDS) + "s\n"
                         "    timeout server " + std::to_string(2 * KEEP_ALIVE_SECONDS) + "s\n"
                         "listen pages\n    maxconn 4000\n    backlog 4096\n";
    std::string at = ":" + std::to_string(tls_port_) + " ssl crt " + dir + "/server.pem\n";
    config += "    bind " + page_host() + at;
    for (int k = 0; k < options_.shape.hosts; ++k)
        config += "    bind " + image_host(k) + at;
    // Connections to any of the hosts are passed on to the page host's plain port. That works
    // because the server tells requests apart by path and not by the address they came to.
    config += "    server web " + page_host() + ":" + std::to_string(port_) + "\n";
    std::ofstream(dir + "/haproxy.cfg") << config;
    // With -db haproxy stays in the foreground, so the process started here is the one that serves
    // and the one stop() ends.
    tls_front_ = testsupport::start_process({haproxy, "-db", "-f", dir + "/haproxy.cfg"}, "", dir + "/haproxy.err",
                                            false);
    if (!testsupport::wait_until_listening(tls_front_, tls_port_, 20000)) {
        *error = "haproxy did not listen for the https pages (see " + dir + "/haproxy.err)";
        return false;
    }
    return true;
}

// Can be called again, as the destructor does after an explicit stop: without a joinable thread
// there is nothing left to close.
void PageServer::stop()
{
    if (tls_front_.pid > 0)
        testsupport::stop_process(tls_front_, 1000);
    if (!server_.joinable())
        return;
    {
        // The serving loop reads the flag under the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (write(wake_[1], "x", 1) != 1) {
        // The loop also wakes within its poll period.
    }
    // The thread polls the listeners and the pipe, so they may be closed only after it has ended.
    // Closed earlier, their numbers could be reused while still being polled.
    server_.join();
    for (int fd : listeners_)
        close(fd);
    listeners_.clear();
    close(wake_[0]);
    close(wake_[1]);
}

// The port browsers connect to, which for https is haproxy's and not the server's own.
int PageServer::port() const
{
    return options_.https ? tls_port_ : port_;
}

std::string PageServer::url(int client) const
{
    return std::string(options_.https ? "https" : "http") + "://" + page_host() + ":" + std::to_string(port()) +
           PAGE_PREFIX + std::to_string(client);
}

// The answer to a request for path, and what it notes once it has gone.
std::string PageServer::answer(const std::string &path, Hit *hit) const
{
    *hit = {clock::now(), Kind::Other, -1, -1};
    bool keep_alive = options_.keep_alive;
    std::string scheme = options_.https ? "https" : "http";
    // rfind with position 0 looks at the start of the path only, so this is a prefix test.
    if (path.rfind(PAGE_PREFIX, 0) == 0) {
        hit->kind = Kind::Page;
        hit->client = leading_number(path.substr(PAGE_PREFIX.size()));
        return response("200 OK", "text/html", page_html(scheme, port(), options_.shape, hit->client), keep_alive);
    }
    // For /img/3/7.png the rest is "3/7.png": client 3, image 7. Without a second slash the value
    // is -1, which images_complete() passes over.
    if (path.rfind(IMAGE_PREFIX, 0) == 0) {
        std::string rest = path.substr(IMAGE_PREFIX.size());
        size_t slash = rest.find('/');
        hit->kind = Kind::Image;
        hit->client = leading_number(rest);
        hit->value = slash == std::string::npos ? -1 : leading_number(rest.substr(slash + 1));
        return response("200 OK", "image/png", std::string(reinterpret_cast<const char *>(IMAGE), sizeof IMAGE),
                        keep_alive);
    }
    // For /beacon/2?loaded=12 the rest is "2?loaded=12"; "loaded=" starts at 2 and is 7 long, so
    // the number is read from position 9 and the value is 12.
    if (path.rfind(BEACON_PREFIX, 0) == 0) {
        std::string rest = path.substr(BEACON_PREFIX.size());
        size_t equals = rest.find("loaded=");
        hit->kind = Kind::Beacon;
        hit->client = leading_number(rest);
        hit->value = equals == std::string::npos ? -1 : leading_number(rest.substr(equals + 7));
        return response("200 OK", "text/plain", "ok", keep_alive);
    }
    // The kind stays Other, so requests a browser makes on its own, such as for an icon, are
    // answered but never noted.
    return response("404 Not Found", "text/plain", "", keep_alive);
}

// One thread serves every connection: it reads the requests, holds each
// answer for the delay, writes it, and closes a connection idle past the
// keep-alive time (or, without keep-alive, once its one answer is out).
void PageServer::serve_loop()
{
    // Local to the serving thread, so connections need no lock.
    std::map<int, Connection> connections;
    // Without keep-alive a connection closes after its answer; the 10 seconds then bound one that
    // never sends a complete request.
    auto idle_limit = std::chrono::seconds(options_.keep_alive ? KEEP_ALIVE_SECONDS : 10);
    std::vector<pollfd> watched;
    for (;;) {
        // The wait is capped at about a second, so a stop is noticed even if the byte in the pipe
        // did not get written.
        clock::time_point now = clock::now(), wake = now + std::chrono::seconds(1);
        // Rebuilt each round in a fixed order: listeners, the pipe, then connections. The index
        // arithmetic after poll relies on it.
        watched.clear();
        for (int fd : listeners_)
            watched.push_back({fd, POLLIN, 0});
        watched.push_back({wake_[0], POLLIN, 0});
        for (auto &[fd, c] : connections) {
            // POLLOUT is asked for only while bytes are left over, since a socket with room would
            // otherwise make poll return at once. A closing connection still reports hang-ups and
            // errors, which poll delivers unasked.
            watched.push_back({fd, static_cast<short>((c.closing ? 0 : POLLIN) | (c.out.empty() ? 0 : POLLOUT)), 0});
            wake = std::min(wake, c.due.empty() ? c.last_activity + idle_limit : c.due.front().at);
        }
        int wait_ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count());
        // The conversion drops fractions, so one millisecond is added: 2.7 ms becomes 2, then 3.
        // Waking just before an answer is due would mean spinning until it is.
        if (poll(watched.data(), watched.size(), std::max(wait_ms, 0) + 1) < 0 && errno != EINTR)
            break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
        }
        // Read again because the wait may have been long; due times and idle limits are judged by
        // the time after it.
        now = clock::now();
        size_t at = 0;
        // Accepting comes before any close in the round, so a new descriptor cannot have the
        // number of a watched one that has just gone. New connections are first polled in the next
        // round.
        for (; at < listeners_.size(); ++at)
            if (watched[at].revents & POLLIN)
                for (int fd; (fd = accept4(listeners_[at], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
                    connections[fd] = Connection{fd, "", {}, "", now, false};
        // The loop above ended at the pipe's entry, which the first increment skips. The pipe is
        // never drained, as a byte in it means the server is stopping.
        for (++at; at < watched.size(); ++at) {
            auto found = connections.find(watched[at].fd);
            if (found == connections.end() || !(watched[at].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Connection &c = found->second;
            char chunk[4096];
            ssize_t n;
            while ((n = recv(c.fd, chunk, sizeof chunk, 0)) > 0)
                c.in.append(chunk, static_cast<size_t>(n));
            // End of stream or a real error drops the connection along with its unsent answers,
            // and hits still waiting with them are not noted. EAGAIN just means that everything
            // available has been read.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                close(c.fd);
                connections.erase(found);
                continue;
            }
            c.last_activity = now;
            // "GET /path HTTP/1.1": the path is the second word.
            for (size_t end; !c.closing && (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
                // An incomplete request stays in the buffer for the next round, and several that
                // arrived together are taken in turn. Only headers are expected: a body would be
                // read as the next request.
                std::string request = c.in.substr(0, end);
                c.in.erase(0, end + 4);
                // For "GET /img/0/3.png HTTP/1.1" the first space is at 3, so the path starts at 4
                // and runs 12 characters to the space at 16.
                size_t from = request.find(' ') + 1;
                std::string path = request.substr(from, request.find(' ', from) - from);
                Hit hit;
                std::string bytes = answer(path, &hit);
                // The beacon counts when it comes: a browser may end as soon
                // as it has sent it, before its answer is due.
                if (hit.kind == Kind::Beacon) {
                    hit.at = now;
                    note(hit);
                    // Keeps the beacon from being noted a second time when its answer is released.
                    hit.kind = Kind::Other;
                }
                c.due.push_back({now + options_.delay, bytes, hit});
                // Without keep-alive this ends the loop after one request, whatever else the
                // buffer holds.
                c.closing = !options_.keep_alive;
            }
        }
        // Visits every connection, not just those with events, because answers fall due and
        // connections go idle by the clock alone.
        for (auto it = connections.begin(); it != connections.end();) {
            Connection &c = it->second;
            while (!c.due.empty() && c.due.front().at <= now) {
                c.out += c.due.front().bytes;
                Hit hit = c.due.front().hit;
                // A page or image counts from the moment its answer is released, so the delay
                // before it is not part of the measured time that follows.
                hit.at = now;
                if (hit.kind != Kind::Other)
                    note(hit);
                c.due.pop_front();
                c.last_activity = now;
            }
            bool failed = false;
            while (!c.out.empty()) {
                // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would
                // end the process. A full socket buffer is no failure: the rest goes out after
                // POLLOUT.
                ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n < 0) {
                    failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
                    break;
                }
                c.out.erase(0, static_cast<size_t>(n));
            }
            bool done = c.closing && c.due.empty() && c.out.empty();
            // A connection with an answer waiting is never idle, so a delay longer than the idle
            // limit does not cut it off.
            bool idle = c.due.empty() && c.out.empty() && now - c.last_activity >= idle_limit;
            if (failed || done || idle) {
                close(c.fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &entry : connections)
        close(entry.first);
}

// Takes the mutex itself, so it must not be called with it held. All waiters are woken because
// they may wait for different clients or conditions.
void PageServer::note(const Hit &hit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hits_.push_back(hit);
    changed_.notify_all();
}

// Forgets earlier hits so that the next load is measured on its own. Connections stay open, and
// answers still due are noted afterwards.
void PageServer::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    hits_.clear();
}

// The caller holds mutex_. Hits are appended in time order, so the first match is the earliest.
std::optional<clock::time_point> PageServer::first_hit(Kind kind, int client) const
{
    for (const Hit &hit : hits_)
        if (hit.kind == kind && hit.client == client)
            return hit.at;
    return std::nullopt;
}

std::optional<int> PageServer::wait_for_beacon(std::chrono::milliseconds timeout, int client)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before waiting, so a beacon that came before the call counts. The
    // lock is held again afterwards, and the hit is still there to be read below.
    if (!changed_.wait_for(lock, timeout, [&] { return first_hit(Kind::Beacon, client).has_value(); }))
        return std::nullopt;
    for (const Hit &hit : hits_)
        if (hit.kind == Kind::Beacon && hit.client == client)
            return hit.value;
    return std::nullopt;
}

// A set, so an image fetched twice counts once.
std::set<int> PageServer::images_served(int client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<int> served;
    for (const Hit &hit : hits_)
        if (hit.kind == Kind::Image && hit.client == client)
            served.insert(hit.value);
    return served;
}

// The caller holds mutex_. Images on skip_host are not required, which lets a test leave out a
// host whose images are not expected to load. A page without images is complete at once.
bool PageServer::images_complete(int skip_host, int client) const
{
    std::vector<bool> seen(static_cast<size_t>(options_.shape.images));
    // The range check guards the index: the number comes from the request's path and can be -1 or
    // beyond the page's images.
    for (const Hit &hit : hits_)
        if (hit.kind == Kind::Image && hit.client == client && hit.value >= 0 && hit.value < options_.shape.images)
            seen[static_cast<size_t>(hit.value)] = true;
    for (int i = 0; i < options_.shape.images; ++i)
        if (host_of_image(i, options_.shape.hosts) != skip_host && !seen[static_cast<size_t>(i)])
            return false;
    return true;
}

bool PageServer::wait_for_images(int skip_host, std::chrono::milliseconds timeout, int client)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return images_complete(skip_host, client); });
}

// Runs from the release of the page's answer to the arrival of the beacon request, so neither of
// those two answers' own delays is included. Returns -1 until both are noted.
double PageServer::seconds_to_beacon(int client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto page = first_hit(Kind::Page, client), beacon = first_hit(Kind::Beacon, client);
    if (!page || !beacon)
        return -1;
    return std::chrono::duration<double>(*beacon - *page).count();
}

double PageServer::seconds_to_images(int skip_host, int client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto page = first_hit(Kind::Page, client);
    if (!page || !images_complete(skip_host, client))
        return -1;
    // Starting from the page's own time gives 0 when no image counts. A repeated fetch of an image
    // moves the end later.
    clock::time_point last = *page;
    for (const Hit &hit : hits_)
        if (hit.kind == Kind::Image && hit.client == client &&
            host_of_image(hit.value, options_.shape.hosts) != skip_host)
            last = std::max(last, hit.at);
    return std::chrono::duration<double>(last - *page).count();
}

const char *browser_program(Browser browser)
{
    return browser == Browser::Chromium ? "chromium" : "firefox-esr";
}

const char *browser_name(Browser browser)
{
    return browser == Browser::Chromium ? "chromium" : "firefox";
}

// Builds the command without running the browser, though for Firefox it also writes the profile in
// dir, which must exist. A socks_port of 0 means a direct connection, and an empty ca_file a page
// without TLS. An empty result means failure.
std::vector<std::string> browser_command(Browser browser, const std::string &program, int socks_port,
                                         const std::string &dir, const std::string &url, const std::string &ca_file,
                                         std::string *error)
{
    std::string port = std::to_string(socks_port);
    if (browser == Browser::Chromium) {
        std::vector<std::string> argv{program, "--headless=new", "--disable-gpu", "--no-first-run",
                                      "--user-data-dir=" + dir, "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync", "--disable-extensions"};
        // Its sandbox refuses to run as root.
        if (geteuid() == 0)
            argv.push_back("--no-sandbox");
        // Here ca_file serves only as a switch: the authority is not imported, and certificate
        // errors are ignored instead.
        if (!ca_file.empty())
            argv.push_back("--ignore-certificate-errors");
        if (socks_port != 0) {
            argv.push_back("--proxy-server=socks5://127.0.0.1:" + port);
            // Without this rule loopback addresses bypass the proxy.
            argv.push_back("--proxy-bypass-list=<-loopback>");
        }
        // Dumping the DOM makes headless Chromium exit by itself once the page has loaded, which
        // is why the page sends its beacon synchronously.
        argv.insert(argv.end(), {"--dump-dom", url});
        return argv;
    }
    // Firefox trusts the authorities in its profile's certificate store.
    if (!ca_file.empty()) {
        std::string certutil = testsupport::find_program("certutil");
        std::string failed = certutil.empty() ? "certutil is not installed (Debian package libnss3-tools)"
                                              : run_quietly({certutil, "-N", "-d", "sql:" + dir, "--empty-password"});
        // The store must exist before a certificate can be added, so this runs only if creating it
        // succeeded. "C,," marks the authority as trusted to issue TLS server certificates and for
        // nothing else.
        if (failed.empty())
            failed = run_quietly({certutil, "-A", "-d", "sql:" + dir, "-n", "page test authority", "-t", "C,,", "-i",
                                  ca_file});
        if (!failed.empty()) {
            if (error != nullptr)
                *error = failed;
            return {};
        }
    }
    // Firefox reads its settings from the profile; the background services
    // are turned off so that only the page's own requests are made.
    std::ofstream prefs(dir + "/user.js");
    // Values are written as they are, so numbers and booleans go in bare while strings must bring
    // their own quotes, as the proxy address does.
    auto pref = [&](const std::string &name, const std::string &value) {
        prefs << "user_pref(\"" << name << "\", " << value << ");\n";
    };
    if (socks_port != 0) {
        pref("network.proxy.type", "1");
        pref("network.proxy.socks", "\"127.0.0.1\"");
        pref("network.proxy.socks_port", port);
        pref("network.proxy.socks_version", "5");
        pref("network.proxy.socks_remote_dns", "true");
        // Without this Firefox connects to loopback addresses directly, and the page's hosts are
        // all loopback addresses.
        pref("network.proxy.allow_hijacking_localhost", "true");
        pref("network.proxy.no_proxies_on", "\"\"");
    } else {
        pref("network.proxy.type", "0");
    }
    // These are set to false except network.dns.disablePrefetch, which is worded the other way
    // round and needs true to turn prefetching off.
    for (const char *off : {"app.update.enabled", "app.update.auto", "browser.safebrowsing.malware.enabled",
                            "browser.safebrowsing.phishing.enabled", "browser.safebrowsing.downloads.enabled",
                            "datareporting.healthreport.uploadEnabled", "datareporting.policy.dataSubmissionEnabled",
                            "toolkit.telemetry.enabled", "network.captive-portal-service.enabled",
                            "network.connectivity-service.enabled", "extensions.update.enabled",
                            "browser.shell.checkDefaultBrowser", "network.dns.disablePrefetch",
                            "network.prefetch-next", "browser.newtabpage.enabled"})
        pref(off, std::string(off) == "network.dns.disablePrefetch" ? "true" : "false");
    pref("browser.aboutwelcome.enabled", "false");
    // No connections are opened ahead of need, as they would blur what is measured.
    pref("network.http.speculative-parallel-limit", "0");
    // No certificate status queries to the outside world.
    pref("security.OCSP.enabled", "0");
    // Taking a screenshot makes headless Firefox exit after the load. The settings stream closes
    // on return, so user.js is complete before the caller can start the browser.
    return {program, "--headless", "--no-remote", "--profile", dir, "--screenshot", dir + "/page.png", url};
}

}  // namespace pageload
