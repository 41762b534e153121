// The configurations the tests and the benchmarks start tinyproxy and squid
// with: loopback only, every file in dir, CONNECT allowed to every port.
#pragma once

#include <string>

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

// Only IP literals and localhost are asked for, so squid never needs a
// resolver outside the machine.
inline std::string squid_config(int port, const std::string &dir)
{
    return "http_port 127.0.0.1:" + std::to_string(port) +
           "\nacl to_loopback dst 127.0.0.0/8\n"
           "acl CONNECT method CONNECT\n"
           "http_access allow localhost to_loopback\n"
           "http_access deny all\n"
           "dns_nameservers 127.0.0.1\n"
           "cache deny all\ncache_mem 8 MB\n"
           "pinger_enable off\nshutdown_lifetime 0 seconds\n"
           "access_log none\n"
           "cache_log " + dir + "/cache.log\n"
           "pid_filename " + dir + "/squid.pid\n"
           "coredump_dir " + dir + "\n"
           "netdb_filename none\n";
}

}  // namespace realproxy
