/*
 * Runs real proxies (tinyproxy, squid, cntlm, haproxy, Apache httpd) and an sshd as child
 * processes of the tests. A start finds the program, takes a free port, writes a configuration
 * with that port into the object's own temporary directory, launches the program in the foreground
 * and waits until the port listens. The object then owns both process and directory. A failed
 * start gives a null pointer with the reason in *error. The squid and cntlm starts also append to
 * *error along the way and take any text in it as failure, so callers must pass it in empty.
 */
#include "real_proxies.h"

#include "net.h"
#include "real_proxy_config.h"

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

// mkdtemp replaces the X characters in the buffer it is given, so the pattern has to be a writable
// array and not a pointer to a literal. It creates the directory with mode 0700, which the chmod
// then widens.
TempDir::TempDir()
{
    char pattern[] = "/tmp/tovrel-test-XXXXXX";
    path_ = mkdtemp(pattern);
    // Proxies that drop root privileges still have to write here.
    chmod(path_.c_str(), 0777);
}

// Removes whatever the programs left in the directory too. The error_code overload keeps a failed
// removal from throwing out of a destructor.
TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Replaces any earlier content; Cntlm::start relies on this when it writes cntlm.conf a second
// time. The temporary stream is closed at the end of the statement, so the content has reached the
// file before a program is started on it.
void TempDir::write(const std::string &name, const std::string &content) const
{
    std::ofstream(file(name)) << content;
}

// A file that cannot be opened reads as an empty string, so callers can add a log to an error
// message without checking whether the program got as far as creating it.
std::string TempDir::read(const std::string &name) const
{
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// port_ must be set, and the configuration written, before this is called. The child stays in
// process_ even when the wait fails, which is what lets the message quote its standard error.
bool RealProxy::launch(const std::vector<std::string> &argv, std::string *error)
{
    process_ = std::make_unique<ChildProcess>(argv);
    if (!wait_for_tcp_listen(port_, START_WAIT)) {
        *error = std::string(name_) + " did not listen on port " + std::to_string(port_) +
                 "; its standard error: " + process_->err();
        return false;
    }
    return true;
}

// extra_lines go after the generated configuration and must be complete lines of their own. The -d
// flag keeps tinyproxy in the foreground, so the pid held by process_ is the proxy's and not that
// of a parent that has already exited.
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

namespace {
// The text of a file the project ships in contrib/, or empty.
std::string contrib_file(const std::string &relative_path)
{
    // A file that cannot be opened gives no error here. fill_shipped then notices it, because it
    // counts 0 lines for each keyword, and Haproxy::start notices an empty result.
    std::ifstream in(std::string(TOVREL_CONTRIB_DIR) + "/" + relative_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text with every line that starts with the keyword replaced by
// replacement, and the number of such lines in *count.
std::string replace_lines(const std::string &text, const std::string &keyword, const std::string &replacement,
                          int *count)
{
    std::istringstream lines(text);
    std::string replaced;
    for (std::string line; std::getline(lines, line);) {
        // The keyword must start the line and be followed by a space or tab, so "PassNT" does not
        // match a line that starts with "PassNTLMv2", and a commented-out "#http_port" is left
        // alone. The size test comes before line[keyword.size()] is looked at; a line with the
        // bare keyword does not match.
        bool match = line.rfind(keyword, 0) == 0 && line.size() > keyword.size() &&
                     (line[keyword.size()] == ' ' || line[keyword.size()] == '\t');
        // Adds to the caller's count and never resets it, so callers start from 0 for each
        // keyword.
        if (match)
            ++*count;
        // The replacement may hold several lines but no final newline, since one is added here. An
        // empty replacement leaves a blank line.
        replaced += (match ? replacement : line) + "\n";
    }
    return replaced;
}

// A shipped configuration with the lines that name this machine's paths,
// ports and credentials put in place: each keyword's line must be there
// once, or error says which is missing.
std::string fill_shipped(const std::string &relative_path,
                         const std::vector<std::pair<std::string, std::string>> &lines, std::string *error)
{
    std::string text = contrib_file(relative_path);
    // The replacements run one after another on the changed text, so a later keyword also sees
    // lines put in by an earlier one. Problems are appended to *error, so one run reports every
    // keyword that is off, and the text is returned even then: callers must look at *error before
    // they use it.
    for (const auto &[keyword, replacement] : lines) {
        int count = 0;
        text = replace_lines(text, keyword, replacement, &count);
        if (count != 1)
            *error += relative_path + " has " + std::to_string(count) + " " + keyword + " lines, not one; ";
    }
    return text;
}
}  // namespace

// The common path of all squid starts. make_config gets the directory and port because the
// configuration has to name both, and it may put further files in the directory. It is called
// before this method returns, so the callers' lambdas can capture their arguments by reference.
std::unique_ptr<RealProxy> Squid::start_configured(
    const std::function<std::string(const TempDir &dir, int port)> &make_config, std::string *error)
{
    std::string program = find_program("squid");
    if (program.empty()) {
        *error = "squid is not installed (Debian package squid)";
        return nullptr;
    }
    std::unique_ptr<Squid> proxy(new Squid());
    proxy->port_ = free_tcp_port();
    const TempDir &dir = proxy->dir_;
    std::string config = make_config(dir, proxy->port_);
    // make_config has no other way to report failure than through *error, so text already there on
    // entry would also end the start here.
    if (!error->empty())
        return nullptr;
    dir.write("squid.conf", config);
    // Squids started at the same moment race for the same shared memory
    // segments unless each has a service name of its own.
    std::string service = "tovrel" + std::to_string(proxy->port_);
    // -N keeps squid in the foreground as a single process. When it does not come up, the reason
    // is often in cache.log and not on standard error, so both go into the message.
    if (!proxy->launch({program, "-N", "-n", service, "-f", dir.file("squid.conf")}, error)) {
        *error += "; its cache.log: " + dir.read("cache.log");
        return nullptr;
    }
    return proxy;
}

std::unique_ptr<RealProxy> Squid::start(std::string *error)
{
    return start_configured([](const TempDir &dir, int port) { return realproxy::squid_config(port, dir.path()); },
                            error);
}

std::unique_ptr<RealProxy> Squid::start_with_rules(const std::string &first_rules, std::string *error)
{
    return start_configured(
        [&](const TempDir &dir, int port) { return realproxy::squid_config(port, dir.path(), "", first_rules); },
        error);
}

// Makes the password file inside the configuration callback, because the directory exists only
// once start_configured has created the object, and the file must be there before squid starts its
// helper.
std::unique_ptr<RealProxy> Squid::start_with_basic_auth(const std::string &user, const std::string &password,
                                                        std::string *error)
{
    std::string htpasswd = find_program("htpasswd");
    if (htpasswd.empty()) {
        *error = "htpasswd is not installed (Debian package apache2-utils)";
        return nullptr;
    }
    return start_configured(
        [&](const TempDir &dir, int port) {
            // The password on htpasswd's standard input (-i), as a user
            // would type it; the helper runs as squid's user, which reads
            // the file.
            ChildProcess made({htpasswd, "-c", "-i", dir.file("passwords"), user});
            made.write_stdin(password + "\n");
            // Ends htpasswd's input after the one line, so it cannot wait for more.
            made.close_stdin();
            // wait_exit gives nullopt on a timeout, which also compares unequal to 0, so a hanging
            // htpasswd counts as a failure. The configuration returned below is then dropped,
            // because *error is no longer empty.
            if (made.wait_exit(milliseconds(10000)) != 0)
                *error = "htpasswd failed: " + made.err();
            // Sets the mode outright, so that it does not depend on the umask the tests run under.
            chmod(dir.file("passwords").c_str(), 0644);
            return realproxy::squid_config(port, dir.path(),
                                           "auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                                               dir.file("passwords") + "\nauth_param basic realm tovrel-test\n");
        },
        error);
}

std::unique_ptr<RealProxy> Squid::start_with_ntlm_auth(std::string *error)
{
    return start_configured(
        [](const TempDir &dir, int port) {
            return realproxy::squid_config(port, dir.path(),
                                           "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
                                           "auth_param ntlm children 2\n");
        },
        error);
}

// Starts squid on the shipped squid.conf, forwarding to a parent proxy on parent_port with the
// given login. Two shipped files are filled in: the example with the cache_peer line becomes
// proxy-login.conf in the temporary directory, and the include line of squid.conf is pointed at
// that copy.
std::unique_ptr<RealProxy> Squid::start_local_in_front(int parent_port, const std::string &login, std::string *error)
{
    return start_configured(
        [&](const TempDir &dir, int port) {
            std::string peer = "cache_peer 127.0.0.1 parent " + std::to_string(parent_port) +
                               " 0 no-query no-digest default login=" + login;
            std::string peer_file = fill_shipped("squid/proxy-login.conf.example", {{"cache_peer", peer}}, error);
            // The login file as the example says to install it: its
            // owner's alone (root's, when the tests run as root).
            dir.write("proxy-login.conf", peer_file);
            chmod(dir.file("proxy-login.conf").c_str(), 0600);
            return fill_shipped("squid/squid.conf",
                                {{"http_port", "http_port 127.0.0.1:" + std::to_string(port)},
                                 {"include", "include " + dir.file("proxy-login.conf")}},
                                error) +
                   realproxy::squid_files(dir.path());
        },
        error);
}

// Runs cntlm twice: first to find out which login the parent accepts, then as the proxy with the
// lines it printed. The parent must already be running on parent_port, since the first run tries
// the login against it.
std::unique_ptr<RealProxy> Cntlm::start(int parent_port, const std::string &user, const std::string &domain,
                                        const std::string &password, std::string *error)
{
    std::string program = find_program("cntlm");
    std::string script = find_program("script");
    if (program.empty() || script.empty()) {
        *error = "cntlm and script are needed (Debian packages cntlm and bsdutils)";
        return nullptr;
    }
    std::unique_ptr<Cntlm> proxy(new Cntlm());
    proxy->port_ = free_tcp_port();
    const TempDir &dir = proxy->dir_;
    // The shipped file's steps: the user, domain and proxy filled in, then
    // cntlm -I -M on a terminal (script gives it one), the password typed
    // there, and the lines it prints put in place of the Auth and Pass lines.
    std::string filled = fill_shipped("cntlm/cntlm.conf",
                                      {{"Username", "Username " + user},
                                       {"Domain", "Domain " + domain},
                                       {"Proxy", "Proxy 127.0.0.1:" + std::to_string(parent_port)},
                                       {"Listen", "Listen 127.0.0.1:" + std::to_string(proxy->port_)}},
                                      error);
    // The first run reads this file for the user, domain and parent, so it has to be written
    // before the final configuration is known.
    dir.write("cntlm.conf", filled);
    chmod(dir.file("cntlm.conf").c_str(), 0600);
    // script's -e passes on the exit status of the command, without which the check of wait_exit
    // below would say nothing about cntlm. The typescript goes to /dev/null, while the same output
    // still reaches check.out().
    ChildProcess check({script, "-qec", program + " -c " + dir.file("cntlm.conf") + " -I -M http://127.0.0.1:1/",
                        "/dev/null"});
    if (!check.wait_for_out("Password:", milliseconds(10000))) {
        *error = "cntlm -M asked for no password: " + check.out() + check.err();
        return nullptr;
    }
    check.write_stdin(password + "\n");
    if (check.wait_exit(milliseconds(30000)) != 0)
        *error += "cntlm -M failed: " + check.out() + check.err() + "; ";
    // The lines between the dashed line that names the profile and the next.
    std::string printed, text = check.out();
    std::istringstream lines(text);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        // Output that passed through a terminal ends its lines in CR LF and getline removes only
        // the LF. A CR left in place would end up in the configuration.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("---", 0) == 0) {
            // A dashed line with "Profile" in it opens the section and any other dashed line
            // closes it. For "---Profile 0---", "Auth NTLM", "---" only "Auth NTLM" is collected.
            inside = line.find("Profile") != std::string::npos;
            continue;
        }
        if (inside)
            printed += (printed.empty() ? "" : "\n") + line;
    }
    if (printed.empty())
        *error += "cntlm -M printed no working profile: " + text;
    std::string config = filled;
    // Auth comes last on purpose: the printed lines put in its place may themselves start with
    // PassNT or PassLM, and would be blanked and counted if those keywords were handled
    // afterwards.
    for (const char *keyword : {"PassNT", "PassLM", "Auth"}) {
        int count = 0;
        config = replace_lines(config, keyword, keyword == std::string("Auth") ? printed : "", &count);
        if (count != 1)
            *error += std::string("cntlm/cntlm.conf has ") + std::to_string(count) + " " + keyword + " lines, not one; ";
    }
    // Catches everything gathered so far, from the first fill_shipped to the loop above, so cntlm
    // is not started on a half-filled configuration.
    if (!error->empty())
        return nullptr;
    dir.write("cntlm.conf", config);
    if (!proxy->launch({program, "-f", "-c", dir.file("cntlm.conf")}, error))
        return nullptr;
    return proxy;
}

std::string Haproxy::shipped_file()
{
    return contrib_file("haproxy/pool-haproxy.cfg");
}

// Runs the shipped tovrel-pool-servers script on copies of the two texts and returns what it
// prints, which is the configuration with its server lines. The copies live only as long as this
// call. An exit status other than 0 and a timeout both give an empty string with *error set.
std::string Haproxy::with_servers(const std::string &config, const std::string &pool_conf, std::string *error)
{
    TempDir dir;
    dir.write("pool-haproxy.cfg", config);
    dir.write("pool.conf", pool_conf);
    ChildProcess servers({find_program("env"), "TOVREL_POOL_CONF=" + dir.file("pool.conf"), find_program("sh"),
                          std::string(TOVREL_CONTRIB_DIR) + "/systemd/tovrel-pool-servers", "haproxy",
                          dir.file("pool-haproxy.cfg")});
    std::optional<int> status = servers.wait_exit(milliseconds(30000));
    if (status != 0) {
        *error = "tovrel-pool-servers failed: " + servers.err();
        return "";
    }
    return servers.out();
}

// Drops the script's message; an empty string is the only sign of failure, and start tests for
// that.
std::string Haproxy::shipped_config()
{
    std::string ignored;
    return with_servers(shipped_file(), contrib_file("systemd/tovrel-pool.conf.example"), &ignored);
}

std::unique_ptr<Haproxy> Haproxy::start(const std::vector<int> &instance_ports, std::string *error)
{
    std::string shipped = shipped_config();
    if (shipped.empty()) {
        *error = "no shipped haproxy configuration with its server lines";
        return nullptr;
    }
    return start_configured(shipped, instance_ports, error);
}

// For a configuration that already has the server lines the test wants, for instance one from
// with_servers; no instance ports are passed on.
std::unique_ptr<Haproxy> Haproxy::start_with_servers(const std::string &config, std::string *error)
{
    return start_configured(config, {}, error);
}

std::unique_ptr<Haproxy> Haproxy::start_configured(const std::string &config, const std::vector<int> &instance_ports,
                                                   std::string *error)
{
    std::string program = find_program("haproxy");
    if (program.empty()) {
        *error = "haproxy is not installed (Debian package haproxy)";
        return nullptr;
    }
    std::unique_ptr<Haproxy> proxy(new Haproxy());
    proxy->port_ = free_tcp_port();
    proxy->stats_port_ = free_tcp_port();
    const TempDir &dir = proxy->dir_;
    dir.write("pool-haproxy.cfg",
              realproxy::haproxy_pool_config(config, proxy->port_, instance_ports, proxy->stats_port_));
    // -db keeps haproxy in the foreground, so that process_ holds the proxy itself.
    if (!proxy->launch({program, "-db", "-f", dir.file("pool-haproxy.cfg")}, error))
        return nullptr;
    return proxy;
}

// Fetches a page from the statistics port and returns its body. An empty string stands for any
// failure: no connection, a status other than 200, or a body cut short.
std::string Haproxy::statistics(const std::string &path, milliseconds timeout) const
{
    Fd client(connect_loopback(stats_port_));
    if (!client.valid() ||
        !send_all(client.get(), "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", timeout))
        return "";
    std::string answer = read_until_eof(client.get(), timeout);
    size_t body = answer.find("\r\n\r\n");
    // The status is 200 only if " 200 " begins at the first space. In "HTTP/1.1 200 OK" both are
    // found at 8; in a 503 answer that mentions " 200 " further on the positions differ.
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.find(" 200 ") != answer.find(' ') || body == std::string::npos)
        return "";
    std::string head = answer.substr(0, body);
    // Header names may come in any case, so the head is lowered before the search. The body was
    // left out of head and keeps its case.
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string text = answer.substr(body + 4);
    if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos)
        return text;
    // Chunks: a size in hexadecimal and CRLF, that many bytes and CRLF; the
    // last has size 0.
    std::string joined;
    // With "5\r\nhello\r\n0\r\n\r\n", the first pass finds line_end 1 and size 5, takes 5 bytes
    // from position 3 and moves at to 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop.
    for (size_t at = 0;;) {
        size_t line_end = text.find("\r\n", at);
        if (line_end == std::string::npos)
            return "";
        size_t size = std::stoul(text.substr(at, line_end - at), nullptr, 16);
        if (size == 0)
            return joined;
        // Text that ends inside a chunk gives an empty string, so a test never takes part of the
        // statistics for the whole.
        if (line_end + 2 + size > text.size())
            return "";
        joined += text.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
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

// A SIGKILL to the parent would leave its worker processes behind; on SIGTERM it ends them first.
// Waiting here also means that they are gone before the members, and the directory they write in,
// are destroyed.
ApacheHttpd::~ApacheHttpd()
{
    if (process_ && process_->running()) {
        kill(process_->pid(), SIGTERM);
        process_->wait_exit(milliseconds(20000));
    }
}

// Sets up an sshd that accepts one freshly made user key. StrictModes is off because TempDir makes
// its directory writable by everyone, and sshd would otherwise refuse an authorized_keys file kept
// there. Root may log in by key, since the tests may run as root and login uses the current user.
std::unique_ptr<LocalSshd> LocalSshd::start(std::string *error)
{
    std::string sshd = find_program("sshd");
    std::string keygen = find_program("ssh-keygen");
    std::unique_ptr<LocalSshd> server(new LocalSshd());
    server->ssh_ = find_program("ssh");
    if (sshd.empty()) {
        *error = "sshd is not installed (Debian package openssh-server)";
        return nullptr;
    }
    if (server->ssh_.empty() || keygen.empty()) {
        *error = "ssh is not installed (Debian package openssh-client)";
        return nullptr;
    }
    const TempDir &dir = server->dir_;
    // Makes both key pairs before anything refers to them. On failure *error holds what ssh-keygen
    // wrote to its standard error.
    for (const char *key : {"host_key", "user_key"})
        if (run_to_end({keygen, "-q", "-t", "ed25519", "-N", "", "-f", dir.file(key)}, error) != 0)
            return nullptr;
    dir.write("authorized_keys", dir.read("user_key.pub"));
    // The privilege separation directory sshd checks for when run as root.
    std::error_code ignored;
    if (getuid() == 0)
        std::filesystem::create_directories("/run/sshd", ignored);
    server->port_ = free_tcp_port();
    dir.write("sshd_config", "ListenAddress 127.0.0.1\nPort " + std::to_string(server->port_) +
                                 "\nHostKey " + dir.file("host_key") + "\nPidFile " + dir.file("sshd.pid") +
                                 "\nAuthorizedKeysFile " + dir.file("authorized_keys") +
                                 "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                 "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n");
    // -D keeps sshd in the foreground and -e sends its log to standard error, where the message
    // below picks it up.
    server->server_ = std::make_unique<ChildProcess>(std::vector<std::string>{sshd, "-D", "-e", "-f", dir.file("sshd_config")});
    if (!wait_for_tcp_listen(server->port_, START_WAIT)) {
        *error = "sshd did not come up: " + server->server_->err();
        return nullptr;
    }
    return server;
}

// Starts ssh with tovrel-inetd as its ProxyCommand, so the session runs over that tool's standard
// input and output and through the proxy on proxy_port. ssh replaces %h and %p with the host and
// port. BatchMode makes a refused key an error instead of a password prompt that nobody answers.
// The child is returned while still running, and this object must outlive it, as it holds the
// server and the key.
std::unique_ptr<ChildProcess> LocalSshd::login(int proxy_port, const std::string &command) const
{
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        ssh_, "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
        "BatchMode=yes", "-o", "ConnectTimeout=20", "-i", dir_.file("user_key"), "-p", std::to_string(port_), "-o",
        "ProxyCommand=" + tool_path("tovrel-inetd") + " %h %p 127.0.0.1 " + std::to_string(proxy_port),
        current_user() + "@127.0.0.1", command});
}

// Covers the proxies that can start without further input. Cntlm is not among them because it
// needs a parent port and a login, nor is Haproxy, which needs its instances or a configuration.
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
