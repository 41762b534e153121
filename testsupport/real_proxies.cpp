#include "real_proxies.h"

#include "net.h"
#include "real_proxy_config.h"

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

TempDir::TempDir()
{
    char pattern[] = "/tmp/tovrel-test-XXXXXX";
    path_ = mkdtemp(pattern);
    // Proxies that drop root privileges still have to write here.
    chmod(path_.c_str(), 0777);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string &name, const std::string &content) const
{
    std::ofstream(file(name)) << content;
}

std::string TempDir::read(const std::string &name) const
{
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool RealProxy::launch(const std::vector<std::string> &argv, std::string *error)
{
    process_ = std::make_unique<ChildProcess>(argv);
    if (!wait_for_tcp_listen(port_, milliseconds(20000))) {
        *error = std::string(name_) + " did not listen on port " + std::to_string(port_) +
                 "; its standard error: " + process_->err();
        return false;
    }
    return true;
}

std::unique_ptr<RealProxy> Tinyproxy::start(std::string *error, const std::string &extra_lines)
{
    std::string program = find_program("tinyproxy");
    if (program.empty()) {
        *error = "tinyproxy is not installed (Debian package tinyproxy)";
        return nullptr;
    }
    std::unique_ptr<Tinyproxy> proxy(new Tinyproxy());
    proxy->port_ = free_tcp_port();
    const TempDir &dir = proxy->dir_;
    dir.write("tinyproxy.conf", realproxy::tinyproxy_config(proxy->port_, dir.path(), 100) + extra_lines);
    if (!proxy->launch({program, "-d", "-c", dir.file("tinyproxy.conf")}, error))
        return nullptr;
    return proxy;
}

std::unique_ptr<RealProxy> Squid::start(std::string *error)
{
    std::string program = find_program("squid");
    if (program.empty()) {
        *error = "squid is not installed (Debian package squid)";
        return nullptr;
    }
    std::unique_ptr<Squid> proxy(new Squid());
    proxy->port_ = free_tcp_port();
    const TempDir &dir = proxy->dir_;
    dir.write("squid.conf", realproxy::squid_config(proxy->port_, dir.path()));
    if (!proxy->launch({program, "-N", "-f", dir.file("squid.conf")}, error))
        return nullptr;
    return proxy;
}

std::string Haproxy::shipped_config()
{
    std::ifstream in(std::string(TOVREL_CONTRIB_DIR) + "/haproxy/pool-haproxy.cfg");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::unique_ptr<RealProxy> Haproxy::start(const std::vector<int> &instance_ports, std::string *error)
{
    std::string program = find_program("haproxy");
    if (program.empty()) {
        *error = "haproxy is not installed (Debian package haproxy)";
        return nullptr;
    }
    std::unique_ptr<Haproxy> proxy(new Haproxy());
    proxy->port_ = free_tcp_port();
    const TempDir &dir = proxy->dir_;
    dir.write("pool-haproxy.cfg", realproxy::haproxy_pool_config(shipped_config(), proxy->port_, instance_ports));
    if (!proxy->launch({program, "-db", "-f", dir.file("pool-haproxy.cfg")}, error))
        return nullptr;
    return proxy;
}

std::unique_ptr<RealProxy> ApacheHttpd::start(std::string *error)
{
    std::string program = find_program("apache2");
    if (program.empty()) {
        *error = "Apache httpd is not installed (Debian package apache2-bin)";
        return nullptr;
    }
    std::unique_ptr<ApacheHttpd> proxy(new ApacheHttpd());
    proxy->port_ = free_tcp_port();
    const TempDir &dir = proxy->dir_;
    // Started as root, it needs an account for its workers.
    dir.write("httpd.conf", realproxy::apache_config(proxy->port_, dir.path(), geteuid() == 0 ? "www-data" : ""));
    if (!proxy->launch({program, "-DFOREGROUND", "-f", dir.file("httpd.conf")}, error)) {
        *error += "; its error log: " + dir.read("error.log");
        return nullptr;
    }
    return proxy;
}

ApacheHttpd::~ApacheHttpd()
{
    if (process_ && process_->running()) {
        kill(process_->pid(), SIGTERM);
        process_->wait_exit(milliseconds(20000));
    }
}

std::unique_ptr<RealProxy> start_real_proxy(const std::string &name, std::string *error)
{
    if (name == "tinyproxy")
        return Tinyproxy::start(error);
    if (name == "squid")
        return Squid::start(error);
    if (name == "apache")
        return ApacheHttpd::start(error);
    *error = "unknown proxy " + name;
    return nullptr;
}

}  // namespace testsupport
