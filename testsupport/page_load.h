// A page of sixty images from twelve hosts, the web server that serves it,
// and the command lines that make a headless browser load it once, shared by
// the browser tests and the browser benchmark. Each host is an address of
// its own in 127.0.0.0/8, which a browser counts as a host of its own (six
// connections per host at most), so no name needs resolving anywhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pageload {

inline constexpr int IMAGE_COUNT = 60;
inline constexpr int IMAGE_HOSTS = 12;
// How long the server keeps an idle connection open in its keep-alive mode.
inline constexpr int KEEP_ALIVE_SECONDS = 60;

// The page's own host, and image host k (0 to IMAGE_HOSTS - 1).
std::string page_host();
std::string image_host(int k);
// The image host that serves image i.
inline int host_of_image(int i) { return i % IMAGE_HOSTS; }

// The web server, on one port at the page host and every image host. It
// notes each request with its time, so a load is timed from the server's
// side: from the page's request to the beacon that the page sends once
// every image has loaded or failed (or to the last image served).
class PageServer {
public:
    PageServer() = default;
    ~PageServer();
    PageServer(const PageServer &) = delete;
    PageServer &operator=(const PageServer &) = delete;

    // Listens; keep_alive false answers every request with Connection:
    // close. Returns false with *error set when a listener cannot be opened.
    bool start(bool keep_alive, std::string *error);
    // Closes the listeners and every connection, and joins their threads.
    void stop();
    int port() const { return port_; }
    std::string url() const;

    // Forgets the requests seen so far, for the next load.
    void reset();
    // The beacon's count of images loaded, once it has come; nullopt when it
    // has not within the timeout.
    std::optional<int> wait_for_beacon(std::chrono::milliseconds timeout);
    // Waits until every image not on skip_host (-1: none skipped) has been
    // served; false when they have not within the timeout.
    bool wait_for_images(int skip_host, std::chrono::milliseconds timeout);
    // The images served since the last reset.
    std::set<int> images_served() const;
    // Seconds from the page's request to the beacon; negative when either
    // is missing.
    double seconds_to_beacon() const;
    // Seconds from the page's request to the last image served that is not
    // on skip_host; negative when the page or any such image is missing.
    double seconds_to_images(int skip_host) const;

private:
    struct Hit {
        std::chrono::steady_clock::time_point at;
        std::string path;
    };
    void accept_loop();
    void serve_connection(int fd);
    void note(const std::string &path);
    std::optional<std::chrono::steady_clock::time_point> first_hit(const std::string &prefix) const;
    bool images_complete(int skip_host) const;

    int port_ = 0;
    bool keep_alive_ = false;
    std::vector<int> listeners_;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Hit> hits_;
    std::vector<int> open_;  // connections being served
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

enum class Browser { Chromium, Firefox };
// The Debian program of a browser ("chromium", "firefox-esr").
const char *browser_program(Browser browser);
const char *browser_name(Browser browser);

// The command line that makes the browser at program load url once and
// exit, through the SOCKS 5 server on 127.0.0.1:socks_port (0: directly),
// with a fresh profile in dir, which must exist and be empty. Writes the
// profile's settings into dir.
std::vector<std::string> browser_command(Browser browser, const std::string &program, int socks_port,
                                         const std::string &dir, const std::string &url);

}  // namespace pageload
