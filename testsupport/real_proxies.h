// Fixtures that start real tinyproxy, squid, Apache httpd and haproxy on
// loopback ports with configuration files of their own, and stop them by
// their pid.
#pragma once

#include "process.h"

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

private:
    Squid() : RealProxy("squid") {}
};

// haproxy in the foreground with the shipped pool configuration, its public
// port on 127.0.0.1 and one server line per instance port.
class Haproxy : public RealProxy {
public:
    static std::unique_ptr<RealProxy> start(const std::vector<int> &instance_ports, std::string *error);
    // The shipped configuration (contrib/haproxy/pool-haproxy.cfg).
    static std::string shipped_config();

private:
    Haproxy() : RealProxy("haproxy") {}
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

// Starts the named proxy ("tinyproxy", "squid" or "apache").
std::unique_ptr<RealProxy> start_real_proxy(const std::string &name, std::string *error);

}  // namespace testsupport
