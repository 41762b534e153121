// Network and mount namespaces of a test's own, so that a test that needs a
// fixed port (tovrel-dns's 53), a name server or addresses of its own needs
// no lock and no wait for another test, and leaves nothing behind: what a
// namespace holds ends with the last process or descriptor in it. Root only.
#pragma once

#include "net.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Moves the calling thread, and with it every thread and process it starts
// from then on, into a new network namespace and a new mount namespace:
// loopback up, with an extra address besides 127.0.0.1 when one is given
// (say "198.18.1.1", a local address that is not a loopback one), and mounts
// that stay within the namespace (BoundFile). Call it from the test's own
// thread before anything is started. Returns false with the reason in
// *error.
bool enter_own_namespaces(std::string *error, const char *extra_loopback_address = nullptr);

// A file mounted over another (an existing file) for this mount namespace
// only, until the object ends: what the test's processes read at the
// target, /etc/resolv.conf for instance, is the file, including whatever is
// written into it later. Unmounted at the end, so that a test run after it
// in the same process finds the target as it was.
class BoundFile {
public:
    // Null with the reason in *error when the mount fails.
    static std::unique_ptr<BoundFile> create(const std::string &file, const std::string &target,
                                             std::string *error);
    ~BoundFile();
    BoundFile(const BoundFile &) = delete;
    BoundFile &operator=(const BoundFile &) = delete;

private:
    explicit BoundFile(const std::string &target) : target_(target) {}
    std::string target_;
};

// A second network namespace beside the caller's, joined to it by a veth
// pair: local_address (/24) on the caller's side, each peer address (/24)
// inside, loopback up inside. For servers that need the same port as a
// program of the caller's namespace bound to every address. It has no name
// anywhere; it ends with this object and whatever runs in it.
class PeerNetwork {
public:
    static std::unique_ptr<PeerNetwork> create(const std::string &local_address,
                                               const std::vector<std::string> &peer_addresses, std::string *error);
    // The veth end inside: "ip link set DEV down" run inside drops the
    // namespace's link.
    const std::string &device() const { return device_; }
    // The command line that runs argv inside (the program keeps its pid).
    std::vector<std::string> inside(const std::vector<std::string> &argv) const;
    // A socket of the given type bound to address:port inside (it keeps the
    // namespace after the thread that made it has gone), or -1.
    int socket_inside(int type, const std::string &address, int port) const;

private:
    PeerNetwork() = default;
    // The namespace as a path other programs can open.
    std::string reference() const;
    Fd namespace_;
    std::string device_;
};

}  // namespace testsupport
