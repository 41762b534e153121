// Fixtures that start real tinyproxy, squid, Apache httpd and haproxy on
// loopback ports with configuration files of their own, and stop them by
// their pid.
#pragma once

#include "process.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &content) const;
    // The file's content; empty when it does not exist.
    std::string read(const std::string &name) const;

private:
    std::string path_;
};

// A running real proxy. start() returns null and sets error when the
// program is missing or does not come up.
class RealProxy {
public:
    virtual ~RealProxy() = default;
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    const char *name() const { return name_; }
    pid_t pid() const { return process_->pid(); }
    // What it has written so far, both streams.
    std::string output() const { return process_->out() + process_->err(); }

protected:
    RealProxy(const char *name) : name_(name) {}
    bool launch(const std::vector<std::string> &argv, std::string *error);

    const char *name_;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

class Tinyproxy : public RealProxy {
public:
    // extra_lines are added to the configuration (a ConnectPort line, say).
    static std::unique_ptr<RealProxy> start(std::string *error, const std::string &extra_lines = "");

private:
    Tinyproxy() : RealProxy("tinyproxy") {}
};

class Squid : public RealProxy {
public:
    static std::unique_ptr<RealProxy> start(std::string *error);
    // One whose first access rules are first_rules, before those that allow
    // the tests' destinations (realproxy::SQUID_SSL_PORTS_ONLY, say).
    static std::unique_ptr<RealProxy> start_with_rules(const std::string &first_rules, std::string *error);
    // One that asks every client for a user name and password (Basic, with
    // squid's basic_ncsa_auth and a password file made by htpasswd), and
    // takes user with password.
    static std::unique_ptr<RealProxy> start_with_basic_auth(const std::string &user, const std::string &password,
                                                            std::string *error);
    // One that asks every client for NTLM (squid's ntlm_fake_auth, which
    // takes any user's handshake).
    static std::unique_ptr<RealProxy> start_with_ntlm_auth(std::string *error);
    // The shipped local squid (contrib/squid) in front of the proxy at
    // 127.0.0.1:parent_port, its login (USER:PASSWORD, %-encoded as the
    // example says) in the included file, which only its owner may read.
    static std::unique_ptr<RealProxy> start_local_in_front(int parent_port, const std::string &login,
                                                           std::string *error);

private:
    Squid() : RealProxy("squid") {}
    // Starts squid with the configuration that make_config gives for the
    // folder (which it may also put files into) and the port.
    static std::unique_ptr<RealProxy> start_configured(
        const std::function<std::string(const TempDir &dir, int port)> &make_config, std::string *error);
};

// cntlm with the shipped configuration (contrib/cntlm) in front of the NTLM
// proxy at 127.0.0.1:parent_port, for user in domain, with the Auth and Pass
// lines that cntlm -M printed for password typed on its terminal.
class Cntlm : public RealProxy {
public:
    static std::unique_ptr<RealProxy> start(int parent_port, const std::string &user, const std::string &domain,
                                            const std::string &password, std::string *error);

private:
    Cntlm() : RealProxy("cntlm") {}
};

// haproxy in the foreground with the shipped pool configuration, its public
// port on 127.0.0.1 and one server line per instance port, and its
// statistics on a port of their own on 127.0.0.1.
class Haproxy : public RealProxy {
public:
    static std::unique_ptr<Haproxy> start(const std::vector<int> &instance_ports, std::string *error);
    // haproxy with a configuration whose server lines are its own (one that
    // tovrel-pool-servers wrote), only its ports changed as above.
    static std::unique_ptr<Haproxy> start_with_servers(const std::string &config, std::string *error);
    // The shipped configuration as haproxy runs it: the file in
    // contrib/haproxy with the server lines that tovrel-pool-servers writes
    // for the shipped pool's file (contrib/systemd/tovrel-pool.conf.example).
    // Empty when that fails.
    static std::string shipped_config();
    // The shipped file itself (contrib/haproxy/pool-haproxy.cfg).
    static std::string shipped_file();
    // tovrel-pool-servers (contrib/systemd) writing the server lines into
    // config for the pool's file pool_conf; empty, with the reason in
    // *error, when it fails.
    static std::string with_servers(const std::string &config, const std::string &pool_conf, std::string *error);
    int stats_port() const { return stats_port_; }
    // The body of GET path from the statistics port: /metrics is in
    // Prometheus's format, "/;csv" the page's table. Empty when haproxy does
    // not answer 200 within the timeout.
    std::string statistics(const std::string &path = "/metrics", milliseconds timeout = milliseconds(5000)) const;

private:
    Haproxy() : RealProxy("haproxy") {}
    static std::unique_ptr<Haproxy> start_configured(const std::string &config, const std::vector<int> &instance_ports,
                                                     std::string *error);
    int stats_port_ = 0;
};

// Apache httpd with mod_proxy_connect (Debian package apache2-bin). It
// refuses a CONNECT without a Host line.
class ApacheHttpd : public RealProxy {
public:
    static std::unique_ptr<RealProxy> start(std::string *error);
    // Its workers are its own children: SIGTERM lets it stop them before it
    // ends, where SIGKILL would leave them serving the port.
    ~ApacheHttpd() override;

private:
    ApacheHttpd() : RealProxy("apache") {}
};

// A local sshd on 127.0.0.1 with a host key and a user key of its own, for
// ssh to log in to as this user through a tunnel. Stopped by its pid.
class LocalSshd {
public:
    // Null, with the reason in error, when a program is missing or sshd does
    // not come up.
    static std::unique_ptr<LocalSshd> start(std::string *error);
    int port() const { return port_; }
    // ssh running command on this sshd, with tovrel-inetd as its
    // ProxyCommand through the proxy at 127.0.0.1:proxy_port.
    std::unique_ptr<ChildProcess> login(int proxy_port, const std::string &command) const;

private:
    LocalSshd() = default;
    TempDir dir_;
    int port_ = 0;
    std::string ssh_;
    std::unique_ptr<ChildProcess> server_;
};

// Starts the named proxy ("tinyproxy", "squid" or "apache").
std::unique_ptr<RealProxy> start_real_proxy(const std::string &name, std::string *error);

}  // namespace testsupport
