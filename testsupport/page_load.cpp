/*
 * Serves a generated page of images from several loopback addresses on one port, records when
 * requests arrive, and builds the command that makes a headless browser load that page. start
 * opens the listeners and an accept thread, which gives each accepted connection a worker thread;
 * the worker parses requests, notes the path with its time and replies. The waiting and timing
 * methods read only that list of hits, so a load is judged by what the browser asked for, and
 * reset belongs between two loads. One mutex guards the hits, the open descriptors and the stop
 * flag.
 */
#include "page_load.h"

#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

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

// The page builds its image addresses from this prefix and the hit list is read back with it: for
// "/img/13.png" the text after the prefix is "13.png", and atoi stops at the dot and gives 13.
const std::string IMAGE_PREFIX = "/img/";
const std::string BEACON_PREFIX = "/beacon?loaded=";

// The page: every image, then a script that, once the load event has come
// (every image loaded or failed), reports how many loaded. The request is
// synchronous so that a browser that exits after the load event has sent
// it first.
std::string page_html(int port)
{
    std::string html = "<!DOCTYPE html>\n<html><head><title>sixty images</title></head><body>\n";
    // Neighbouring images go to different hosts: images 0, 12, 24, 36 and 48 share host 0, so the
    // 60 images come to five per host.
    for (int i = 0; i < IMAGE_COUNT; ++i)
        html += "<img width=\"16\" height=\"16\" src=\"http://" + image_host(host_of_image(i)) + ":" +
                std::to_string(port) + IMAGE_PREFIX + std::to_string(i) + ".png\">\n";
    // An image that failed is complete too, so naturalWidth is what tells the loaded ones apart.
    // The beacon's address is relative, which keeps the request on the page's own origin.
    html += "<script>\n"
            "window.addEventListener('load', function () {\n"
            "  var loaded = 0;\n"
            "  for (var image of document.images)\n"
            "    if (image.complete && image.naturalWidth > 0) loaded++;\n"
            "  var beacon = new XMLHttpRequest();\n"
            "  beacon.open('GET', '" + BEACON_PREFIX + "' + loaded, false);\n"
            "  beacon.send();\n"
            "});\n"
            "</script>\n</body></html>\n";
    return html;
}

// One response with its headers.
std::string response(const char *status, const char *type, const std::string &body, bool keep_alive)
{
    // Content-Length tells a client on a kept connection where the body ends. no-store keeps a
    // later load from being answered out of the browser's cache, which would leave its requests
    // out of the hit list.
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" +
           (keep_alive ? "Keep-Alive: timeout=" + std::to_string(KEEP_ALIVE_SECONDS) + "\r\n"
                       : std::string("Connection: close\r\n")) +
           "\r\n" + body;
}

// Writes all of text; false when the peer has gone.
bool send_text(int fd, const std::string &text)
{
    // send may take only part of the text, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
    // whole process.
    for (size_t sent = 0; sent < text.size();) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string page_host()
{
    return "127.0.1.1";
}

std::string image_host(int k)
{
    return "127.0.2." + std::to_string(k + 1);
}

PageServer::~PageServer()
{
    // Destroying a std::thread that is still joinable ends the program, so the threads have to be
    // joined before the members go.
    stop();
}

bool PageServer::start(bool keep_alive, std::string *error)
{
    // Set before any thread exists; the workers read it without the lock.
    keep_alive_ = keep_alive;
    // The page host picks the port; another program may hold it at one of
    // the image hosts, so a few ports are tried.
    for (int attempt = 0; attempt < 5 && listeners_.empty(); ++attempt) {
        // Port 0 lets the system choose, and port_ receives the choice, which the image hosts
        // below must then share. A failure here is not retried.
        int first = testsupport::listen_tcp(page_host().c_str(), 0, &port_, 256);
        if (first < 0)
            break;
        listeners_.push_back(first);
        for (int k = 0; k < IMAGE_HOSTS && !listeners_.empty(); ++k) {
            int fd = testsupport::listen_tcp(image_host(k).c_str(), port_, nullptr, 256);
            if (fd >= 0) {
                listeners_.push_back(fd);
                continue;
            }
            for (int open : listeners_)
                close(open);
            // Emptying the list ends the inner loop and lets the outer one try again with a newly
            // picked port; a partial set of listeners is not kept.
            listeners_.clear();
        }
    }
    if (listeners_.empty() || pipe(wake_) != 0) {
        *error = std::string("the page server cannot listen: ") + strerror(errno);
        return false;
    }
    // The listeners and the wake pipe are complete by now and stay unchanged until this thread is
    // joined, so it reads them without the lock.
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void PageServer::stop()
{
    // Without a running acceptor there is nothing to undo, so a second call, such as the
    // destructor's after an explicit stop, does nothing.
    if (!acceptor_.joinable())
        return;
    {
        // Flag and shutdowns happen under one lock: the acceptor either sees the flag or has
        // already put its connection in open_. The shutdown wakes workers blocked in poll or recv,
        // which would otherwise sit out the idle limit; the workers close the descriptors
        // themselves.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int fd : open_)
            shutdown(fd, SHUT_RDWR);
    }
    if (write(wake_[1], "x", 1) != 1) {
        // The acceptor also wakes within its poll period.
    }
    // The acceptor goes first, because it is what adds to workers_. The mutex must be free during
    // these joins, since both the acceptor and a finishing worker take it.
    acceptor_.join();
    for (std::thread &worker : workers_)
        worker.join();
    workers_.clear();
    for (int fd : listeners_)
        close(fd);
    listeners_.clear();
    close(wake_[0]);
    close(wake_[1]);
}

std::string PageServer::url() const
{
    return "http://" + page_host() + ":" + std::to_string(port_) + "/";
}

void PageServer::accept_loop()
{
    std::vector<pollfd> watched;
    for (int fd : listeners_)
        watched.push_back({fd, POLLIN, 0});
    // The wake pipe comes last so that the accepting loop can leave it out with i + 1 < size: with
    // 13 listeners it sits at index 13 and the loop ends at 12.
    watched.push_back({wake_[0], POLLIN, 0});
    for (;;) {
        // The one-second limit bounds how long a stop can go unnoticed if the wake byte is not
        // written.
        if (poll(watched.data(), watched.size(), 1000) < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        for (size_t i = 0; i + 1 < watched.size(); ++i) {
            if (!(watched[i].revents & POLLIN))
                continue;
            int fd = accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Registered before the worker starts, so the worker is sure to find its own entry
            // when it removes it.
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve_connection(fd); });
        }
    }
}

// Serves requests on one connection until the client closes, it stays idle
// past the keep-alive time, or (without keep-alive) after one response.
void PageServer::serve_connection(int fd)
{
    std::string pending;
    // 60000 ms with keep-alive, 10000 ms without. The limit applies to each wait for more bytes,
    // not to the connection as a whole.
    int idle_limit_ms = (keep_alive_ ? KEEP_ALIVE_SECONDS : 10) * 1000;
    for (bool open = true; open;) {
        size_t end = pending.find("\r\n\r\n");
        // Headers may arrive in pieces, so bytes collect in pending until the blank line is there.
        // A timeout, an end of stream and an error all end the connection.
        if (end == std::string::npos) {
            pollfd watched{fd, POLLIN, 0};
            char chunk[4096];
            ssize_t n = poll(&watched, 1, idle_limit_ms) == 1 ? recv(fd, chunk, sizeof chunk, 0) : -1;
            if (n <= 0)
                break;
            pending.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // "GET /path HTTP/1.1": the path is the second word.
        std::string request = pending.substr(0, end);
        // Bytes after the blank line stay in pending, so a request that arrived together with this
        // one is handled on the next pass without another recv.
        pending.erase(0, end + 4);
        // For "GET /img/7.png HTTP/1.1" the first space is at 3, so from is 4; the next space is
        // at 14, which gives a path of 10 characters.
        size_t from = request.find(' ') + 1;
        std::string path = request.substr(from, request.find(' ', from) - from);
        // Noted before the reply is built, so the hit carries the time the request was read, not
        // the time its response was delivered.
        note(path);
        std::string reply;
        if (path == "/")
            reply = response("200 OK", "text/html", page_html(port_), keep_alive_);
        else if (path.rfind(IMAGE_PREFIX, 0) == 0)
            reply = response("200 OK", "image/png",
                             std::string(reinterpret_cast<const char *>(IMAGE), sizeof IMAGE), keep_alive_);
        else if (path.rfind(BEACON_PREFIX, 0) == 0)
            reply = response("200 OK", "text/plain", "ok", keep_alive_);
        else
            reply = response("404 Not Found", "text/plain", "", keep_alive_);
        open = send_text(fd, reply) && keep_alive_;
    }
    // Removing and closing under the lock keeps stop from shutting down a descriptor number that
    // has been closed and perhaps given to something else.
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    close(fd);
}

void PageServer::note(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Hits are appended under the lock with a monotonic time, so the list is in time order and the
    // first match is the earliest.
    hits_.push_back({clock::now(), path});
    changed_.notify_all();
}

void PageServer::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    hits_.clear();
}

// The caller must hold mutex_, as this takes no lock itself. Every path begins with "/", so that
// prefix is compared whole; otherwise an image request could pass for the page.
std::optional<clock::time_point> PageServer::first_hit(const std::string &prefix) const
{
    for (const Hit &hit : hits_)
        if (hit.path.rfind(prefix, 0) == 0 && (prefix != "/" || hit.path == "/"))
            return hit.at;
    return std::nullopt;
}

std::optional<int> PageServer::wait_for_beacon(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return first_hit(BEACON_PREFIX).has_value(); }))
        return std::nullopt;
    // The lock is held again once the wait returns, so the hit that satisfied it is still listed.
    // "/beacon?loaded=60" gives 60.
    for (const Hit &hit : hits_)
        if (hit.path.rfind(BEACON_PREFIX, 0) == 0)
            return atoi(hit.path.c_str() + BEACON_PREFIX.size());
    return std::nullopt;
}

std::set<int> PageServer::images_served() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<int> served;
    for (const Hit &hit : hits_)
        if (hit.path.rfind(IMAGE_PREFIX, 0) == 0)
            served.insert(atoi(hit.path.c_str() + IMAGE_PREFIX.size()));
    return served;
}

// The caller must hold mutex_. Repeated requests for an image count once, and numbers outside 0 to
// 59 are ignored so that they cannot index past seen.
bool PageServer::images_complete(int skip_host) const
{
    std::vector<bool> seen(IMAGE_COUNT);
    for (const Hit &hit : hits_)
        if (hit.path.rfind(IMAGE_PREFIX, 0) == 0) {
            int i = atoi(hit.path.c_str() + IMAGE_PREFIX.size());
            if (i >= 0 && i < IMAGE_COUNT)
                seen[static_cast<size_t>(i)] = true;
        }
    for (int i = 0; i < IMAGE_COUNT; ++i)
        if (host_of_image(i) != skip_host && !seen[static_cast<size_t>(i)])
            return false;
    return true;
}

bool PageServer::wait_for_images(int skip_host, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so images already requested satisfy the wait at
    // once.
    return changed_.wait_for(lock, timeout, [&] { return images_complete(skip_host); });
}

double PageServer::seconds_to_beacon() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto page = first_hit("/"), beacon = first_hit(BEACON_PREFIX);
    if (!page || !beacon)
        return -1;
    return std::chrono::duration<double>(*beacon - *page).count();
}

double PageServer::seconds_to_images(int skip_host) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto page = first_hit("/");
    if (!page || !images_complete(skip_host))
        return -1;
    // Takes the latest matching hit: with the page at 2.0 s and images at 2.3 s and 2.9 s the
    // result is 0.9. A repeated request for an image counts with its later time.
    clock::time_point last = *page;
    for (const Hit &hit : hits_)
        if (hit.path.rfind(IMAGE_PREFIX, 0) == 0 &&
            host_of_image(atoi(hit.path.c_str() + IMAGE_PREFIX.size())) != skip_host)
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

std::vector<std::string> browser_command(Browser browser, const std::string &program, int socks_port,
                                         const std::string &dir, const std::string &url)
{
    std::string port = std::to_string(socks_port);
    if (browser == Browser::Chromium) {
        std::vector<std::string> argv{program, "--headless=new", "--disable-gpu", "--no-first-run",
                                      "--user-data-dir=" + dir, "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync", "--disable-extensions"};
        // Its sandbox refuses to run as root.
        if (geteuid() == 0)
            argv.push_back("--no-sandbox");
        // Port 0 means no proxy, so Chromium then gets neither proxy switch.
        if (socks_port != 0) {
            argv.push_back("--proxy-server=socks5://127.0.0.1:" + port);
            // Without this rule loopback addresses bypass the proxy.
            argv.push_back("--proxy-bypass-list=<-loopback>");
        }
        argv.insert(argv.end(), {"--dump-dom", url});
        return argv;
    }
    // Firefox reads its settings from the profile; the background services
    // are turned off so that only the page's own requests are made.
    std::ofstream prefs(dir + "/user.js");
    // The value is written as it stands, so a string setting must bring its own quotes while
    // numbers and booleans go bare. The stream is local, so the file is flushed and closed before
    // the caller can start the browser.
    auto pref = [&](const std::string &name, const std::string &value) {
        prefs << "user_pref(\"" << name << "\", " << value << ");\n";
    };
    if (socks_port != 0) {
        pref("network.proxy.type", "1");
        pref("network.proxy.socks", "\"127.0.0.1\"");
        pref("network.proxy.socks_port", port);
        pref("network.proxy.socks_version", "5");
        pref("network.proxy.socks_remote_dns", "true");
        pref("network.proxy.allow_hijacking_localhost", "true");
        pref("network.proxy.no_proxies_on", "\"\"");
    } else {
        pref("network.proxy.type", "0");
    }
    // One of these names switches a feature off by being true: disablePrefetch. The others are
    // false.
    for (const char *off : {"app.update.enabled", "app.update.auto", "browser.safebrowsing.malware.enabled",
                            "browser.safebrowsing.phishing.enabled", "browser.safebrowsing.downloads.enabled",
                            "datareporting.healthreport.uploadEnabled", "datareporting.policy.dataSubmissionEnabled",
                            "toolkit.telemetry.enabled", "network.captive-portal-service.enabled",
                            "network.connectivity-service.enabled", "extensions.update.enabled",
                            "browser.shell.checkDefaultBrowser", "network.dns.disablePrefetch",
                            "network.prefetch-next", "browser.newtabpage.enabled"})
        pref(off, std::string(off) == "network.dns.disablePrefetch" ? "true" : "false");
    pref("browser.aboutwelcome.enabled", "false");
    // Speculative connections would be opened before a request needs them and would blur a
    // measurement of connection setup.
    pref("network.http.speculative-parallel-limit", "0");
    return {program, "--headless", "--no-remote", "--profile", dir, "--screenshot", dir + "/page.png", url};
}

}  // namespace pageload
