// Pages of images from many hosts, the web server that serves them, and the
// command lines that make a headless browser load one once, shared by the
// browser tests and the browser benchmark. Each host is an address of its
// own in 127.0.0.0/8, which a browser counts as a host of its own (six
// connections per host at most), so no name needs resolving anywhere.
#pragma once

#include "recorded_processes.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pageload {

// How many images a page has, and over how many hosts they are spread.
struct PageShape {
    int images;
    int hosts;
};
inline constexpr PageShape SIXTY_IMAGES{60, 12};
inline constexpr PageShape TWO_HUNDRED_IMAGES{200, 30};
inline constexpr int MAX_IMAGE_HOSTS = 250;

// How long a server in keep-alive mode keeps an idle connection open, as
// nginx does by default.
inline constexpr int KEEP_ALIVE_SECONDS = 60;
// The delay of a wide-area round trip, which a server can add before each
// answer.
inline constexpr std::chrono::milliseconds ROUND_TRIP{100};

// The page's own host, and image host k (0 to MAX_IMAGE_HOSTS - 1).
std::string page_host();
std::string image_host(int k);
// The image host that serves image i of a page with that many hosts.
inline int host_of_image(int i, int hosts) { return i % hosts; }

struct ServerOptions {
    PageShape shape = SIXTY_IMAGES;
    // false: every answer carries Connection: close and its connection is
    // closed after it; true: idle connections stay open KEEP_ALIVE_SECONDS.
    bool keep_alive = false;
    // Each answer goes out this long after its request came.
    std::chrono::milliseconds delay{0};
    // Serve the page and images over TLS as well (urls are then https), with
    // a certificate of a throw-away authority made with openssl in
    // work_dir; haproxy in front of the server ends the TLS.
    bool https = false;
    std::string work_dir;
};

// The web server, on one port at the page host and every image host. Several
// browsers can load the page at once, each as a client of its own number
// (the urls carry it). It notes each answer with its time, and the beacon
// that the page sends once every image has loaded or failed when it comes,
// so a load is timed from the server's side: from the page's answer to the
// beacon (or to the last image served).
class PageServer {
public:
    PageServer() = default;
    ~PageServer();
    PageServer(const PageServer &) = delete;
    PageServer &operator=(const PageServer &) = delete;

    // Listens. Returns false with *error set when a listener cannot be
    // opened, or the TLS front cannot be started.
    bool start(const ServerOptions &options, std::string *error);
    // Closes the listeners and every connection, and stops the TLS front.
    void stop();
    const ServerOptions &options() const { return options_; }
    // The port of the urls (the TLS front's with https).
    int port() const;
    std::string url(int client = 0) const;
    // The authority's certificate that the browsers must trust (https only).
    std::string ca_file() const { return ca_file_; }

    // Forgets the requests seen so far, for the next load.
    void reset();
    // The beacon's count of images loaded, once it has come; nullopt when it
    // has not within the timeout.
    std::optional<int> wait_for_beacon(std::chrono::milliseconds timeout, int client = 0);
    // Waits until every image not on skip_host (-1: none skipped) has been
    // served; false when they have not within the timeout.
    bool wait_for_images(int skip_host, std::chrono::milliseconds timeout, int client = 0);
    // The images served since the last reset.
    std::set<int> images_served(int client = 0) const;
    // Seconds from the page's answer to the beacon; negative when either
    // is missing.
    double seconds_to_beacon(int client = 0) const;
    // Seconds from the page's answer to the last image served that is not
    // on skip_host; negative when the page or any such image is missing.
    double seconds_to_images(int skip_host, int client = 0) const;

private:
    enum class Kind { Page, Image, Beacon, Other };
    struct Hit {
        std::chrono::steady_clock::time_point at;
        Kind kind;
        int client;
        int value;  // the image's number, or the beacon's count
    };
    struct Connection;
    void serve_loop();
    std::string answer(const std::string &path, Hit *hit) const;
    void note(const Hit &hit);
    std::optional<std::chrono::steady_clock::time_point> first_hit(Kind kind, int client) const;
    bool images_complete(int skip_host, int client) const;
    bool start_tls_front(std::string *error);

    ServerOptions options_;
    int port_ = 0;
    int tls_port_ = 0;
    std::string ca_file_;
    testsupport::Process tls_front_;
    std::vector<int> listeners_;
    int wake_[2] = {-1, -1};
    std::thread server_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Hit> hits_;
    bool stopping_ = false;
};

enum class Browser { Chromium, Firefox };
// The Debian program of a browser ("chromium", "firefox-esr").
const char *browser_program(Browser browser);
const char *browser_name(Browser browser);

// The command line that makes the browser at program load url once and
// exit, through the SOCKS 5 server on 127.0.0.1:socks_port (0: directly),
// with a fresh profile in dir, which must exist and be empty. Writes the
// profile's settings into dir; with ca_file (a PEM certificate) the browser
// trusts that authority (firefox through its profile's certificate store,
// written with certutil; chromium by its flag that takes any certificate).
// Returns an empty command, with *error set, when the profile cannot be
// written.
std::vector<std::string> browser_command(Browser browser, const std::string &program, int socks_port,
                                         const std::string &dir, const std::string &url,
                                         const std::string &ca_file = "", std::string *error = nullptr);

}  // namespace pageload
