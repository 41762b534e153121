#include "namespaces.h"

#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace testsupport {

namespace {
std::string errno_text(const std::string &call)
{
    return call + ": " + strerror(errno);
}

// The path of ip, or empty after saying in *error that it is missing.
std::string ip_program(std::string *error)
{
    std::string ip = find_program("ip");
    if (ip.empty())
        *error = "ip is not installed (Debian package iproute2)";
    return ip;
}

// Runs a command to its end. Returns false with the command and its output
// in *error when it fails.
bool run_step(const std::vector<std::string> &argv, std::string *error)
{
    ChildOptions options;
    options.stdin_at_eof = true;
    ChildProcess child(argv, options);
    if (child.wait_exit(milliseconds(20000)) == 0)
        return true;
    *error = "failed:";
    for (const std::string &word : argv)
        *error += " " + word;
    *error += "\n" + child.out() + child.err();
    return false;
}

}  // namespace

bool enter_own_namespaces(std::string *error, const char *extra_loopback_address)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        *error = errno_text("unshare(CLONE_NEWNET | CLONE_NEWNS)");
        return false;
    }
    // Mounts are shared with the namespace they came from until made
    // private: a bind mount of the test's would otherwise show everywhere.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *error = errno_text("mount --make-rprivate /");
        return false;
    }
    if (!bring_loopback_up(extra_loopback_address)) {
        *error = errno_text("bringing loopback up");
        return false;
    }
    return true;
}

std::unique_ptr<BoundFile> BoundFile::create(const std::string &file, const std::string &target,
                                             std::string *error)
{
    if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        *error = errno_text("mount --bind " + file + " " + target);
        return nullptr;
    }
    return std::unique_ptr<BoundFile>(new BoundFile(target));
}

BoundFile::~BoundFile()
{
    // Detached, so that a program still reading the file does not keep the
    // mount in place; nothing else can make it fail.
    (void)umount2(target_.c_str(), MNT_DETACH);
}

std::unique_ptr<PeerNetwork> PeerNetwork::create(const std::string &local_address,
                                                 const std::vector<std::string> &peer_addresses, std::string *error)
{
    // A thread of its own makes the namespace, so that the caller stays
    // where it is; the descriptor keeps the namespace once the thread ends.
    int made = -1;
    std::string why;
    std::thread maker([&] {
        if (unshare(CLONE_NEWNET) != 0)
            why = errno_text("unshare(CLONE_NEWNET)");
        else if ((made = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) < 0)
            why = errno_text("open /proc/thread-self/ns/net");
    });
    maker.join();
    if (made < 0) {
        *error = why;
        return nullptr;
    }
    std::unique_ptr<PeerNetwork> network(new PeerNetwork);
    network->namespace_.reset(made);

    std::string ip = ip_program(error);
    if (ip.empty())
        return nullptr;
    // Interface names are the caller's namespace's own; a counter keeps two
    // peers of one test apart.
    static std::atomic<int> peers{0};
    std::string outside = "tvpeer" + std::to_string(peers++);
    std::string in_peer = outside + "i";
    network->device_ = in_peer;
    std::vector<std::vector<std::string>> steps = {
        {ip, "link", "add", outside, "type", "veth", "peer", "name", in_peer, "netns", network->reference()},
        {ip, "addr", "add", local_address + "/24", "dev", outside},
        {ip, "link", "set", outside, "up"},
        network->inside({ip, "link", "set", "lo", "up"}),
        network->inside({ip, "link", "set", in_peer, "up"}),
    };
    for (const std::string &address : peer_addresses)
        steps.push_back(network->inside({ip, "addr", "add", address + "/24", "dev", in_peer}));
    for (const auto &step : steps)
        if (!run_step(step, error))
            return nullptr;
    return network;
}

std::string PeerNetwork::reference() const
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(namespace_.get());
}

std::vector<std::string> PeerNetwork::inside(const std::vector<std::string> &argv) const
{
    std::string nsenter = find_program("nsenter");
    std::vector<std::string> command = {nsenter.empty() ? "nsenter" : nsenter, "--net=" + reference(), "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

int PeerNetwork::socket_inside(int type, const std::string &address, int port) const
{
    int result = -1;
    // The namespace is a property of the thread; the socket keeps it after
    // the thread has gone.
    std::thread inside_thread([&] {
        if (setns(namespace_.get(), CLONE_NEWNET) != 0)
            return;
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(fd, reinterpret_cast<sockaddr *>(&bound), sizeof bound) == 0)
            result = fd;
        else if (fd >= 0)
            close(fd);
    });
    inside_thread.join();
    return result;
}

}  // namespace testsupport
