// The configurations the tests and the benchmarks start tinyproxy, squid and
// Apache httpd and haproxy with: loopback only, every file in dir, CONNECT
// allowed to every port; haproxy's is the shipped one with only its
// addresses changed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace realproxy {

inline std::string tinyproxy_config(int port, const std::string &dir, int max_clients)
{
    // No ConnectPort line: CONNECT is allowed to every port.
    return "Port " + std::to_string(port) +
           "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 600\n"
           "MaxClients " + std::to_string(max_clients) + "\nLogLevel Error\n"
           "PidFile \"" + dir + "/tinyproxy.pid\"\n"
           "LogFile \"" + dir + "/tinyproxy.log\"\n";
}

// The files of a squid of the tests, every one in dir.
inline std::string squid_files(const std::string &dir)
{
    return "access_log none\n"
           "cache_log " + dir + "/cache.log\n"
           "pid_filename " + dir + "/squid.pid\n"
           "coredump_dir " + dir + "\n"
           "netdb_filename none\n";
}

// Debian's stock rule, the common corporate setting: CONNECT to port 443
// only, 403 Forbidden for any other port.
inline constexpr const char *SQUID_SSL_PORTS_ONLY = "acl SSL_ports port 443\nhttp_access deny CONNECT !SSL_ports\n";

// Only IP literals and localhost are asked for, so squid never needs a
// resolver outside the machine. Besides loopback, it lets clients reach the
// benchmarking range 198.18.0.0/15, where the tests and the demo put the DNS
// servers of their network namespaces. With auth_param lines, it asks every
// client for credentials by them. first_rules come before the rules that
// allow (SQUID_SSL_PORTS_ONLY, say).
inline std::string squid_config(int port, const std::string &dir, const std::string &auth_param_lines = "",
                                const std::string &first_rules = "")
{
    std::string authenticated = auth_param_lines.empty() ? "" : " authenticated";
    return "http_port 127.0.0.1:" + std::to_string(port) + "\n" + auth_param_lines +
           (auth_param_lines.empty() ? "" : "acl authenticated proxy_auth REQUIRED\n") +
           "acl to_loopback dst 127.0.0.0/8\n"
           "acl to_test_networks dst 198.18.0.0/15\n"
           "acl CONNECT method CONNECT\n" + first_rules +
           "http_access allow localhost to_loopback" + authenticated + "\n"
           "http_access allow localhost to_test_networks" + authenticated + "\n"
           "http_access deny all\n"
           "dns_nameservers 127.0.0.1\n"
           "cache deny all\ncache_mem 8 MB\n"
           "pinger_enable off\nshutdown_lifetime 0 seconds\n" + squid_files(dir);
}

// Apache httpd with mod_proxy_connect, in the foreground (apache2
// -DFOREGROUND -f). user, when not empty, is the account its workers switch
// to when it is started as root.
inline std::string apache_config(int port, const std::string &dir, const std::string &user)
{
    const std::string modules = "/usr/lib/apache2/modules/";
    std::string config = "ServerRoot \"" + dir + "\"\n"
                         "DefaultRuntimeDir \"" + dir + "\"\n"
                         "PidFile \"" + dir + "/apache2.pid\"\n"
                         "Mutex file:" + dir + " default\n"
                         "ErrorLog \"" + dir + "/error.log\"\n"
                         "LogLevel warn\n"
                         "Listen 127.0.0.1:" + std::to_string(port) + "\n"
                         "ServerName 127.0.0.1\n";
    if (!user.empty())
        config += "User " + user + "\nGroup " + user + "\n";
    for (const char *module : {"mpm_event", "authz_core", "authz_host", "proxy", "proxy_connect"})
        config += std::string("LoadModule ") + module + "_module " + modules + "mod_" + module + ".so\n";
    return config + "ProxyRequests On\n"
                    "AllowCONNECT 1-65535\n"
                    "<Proxy \"*\">\n"
                    "    Require ip 127.0.0.0/8\n"
                    "</Proxy>\n";
}

// The browser gateway: a pool of the shipped configuration (one client an
// instance), an instance for every tunnel its browsers may hold at once.
// Every keep-alive connection a browser keeps to a web server is a tunnel,
// and so an instance, for as long as the server keeps it. chromium held
// 180 to 182 at once on a page of 200 images from 30 hosts (6 a host), and
// it opens at most 256; firefox held about 36. Sized for four browsers.
inline constexpr int TUNNELS_PER_BROWSER = 256;
inline constexpr int BROWSER_GATEWAY_BROWSERS = 4;
inline constexpr int BROWSER_GATEWAY_INSTANCES = TUNNELS_PER_BROWSER * BROWSER_GATEWAY_BROWSERS;

// How many instances an haproxy pool configuration has: its server lines.
inline int haproxy_server_count(const std::string &config)
{
    std::istringstream lines(config);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string keyword;
        count += (words >> keyword) && keyword == "server";
    }
    return count;
}

// The section of the shipped haproxy configuration that serves its
// statistics.
inline constexpr const char *HAPROXY_STATS_SECTION = "frontend stats";

// The shipped haproxy configuration of a pool (contrib/haproxy) with its
// public port on 127.0.0.1:public_port and one server line per instance
// port, each a copy of the first shipped server line with its name and
// address changed (with no instance ports, the server lines stay as they
// are): every other setting stays as shipped. The statistics
// listen on 127.0.0.1:stats_port; with stats_port 0 their section is left
// out.
inline std::string haproxy_pool_config(const std::string &shipped, int public_port,
                                       const std::vector<int> &instance_ports, int stats_port = 0)
{
    std::istringstream lines(shipped);
    std::string filled;
    bool servers_written = false;
    bool in_stats = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string keyword, name, address, rest;
        words >> keyword;
        if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '#')
            in_stats = line == HAPROXY_STATS_SECTION;
        if (in_stats && stats_port == 0)
            continue;
        if (keyword == "bind") {
            words >> address;
            std::getline(words, rest);
            filled += "    bind 127.0.0.1:" + std::to_string(in_stats ? stats_port : public_port) + rest + "\n";
        } else if (keyword == "server" && !instance_ports.empty()) {
            words >> name >> address;
            std::getline(words, rest);
            for (size_t i = 0; !servers_written && i < instance_ports.size(); ++i)
                filled += "    server pool-" + std::to_string(i + 1) + " 127.0.0.1:" +
                          std::to_string(instance_ports[i]) + rest + "\n";
            servers_written = true;
        } else {
            filled += line + "\n";
        }
    }
    return filled;
}

}  // namespace realproxy
