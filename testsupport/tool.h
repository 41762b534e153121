// Starting the project's listening tools for a test: the child process, its
// port, and the wait until it listens.
#pragma once

#include "net.h"
#include "process.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Starts build/bin/NAME with the arguments and waits until a socket listens
// on listen_port (0: no wait). Returns null if it does not come up in time.
std::unique_ptr<ChildProcess> start_listening_tool(const std::string &name, const std::vector<std::string> &args,
                                                   int listen_port, const ChildOptions &options = {});

// The text with every character that may not stand in a test's name made
// '_': "tovrel-socks5server" gives "tovrel_socks5server".
std::string test_name_part(std::string text);

// The banner every tool prints for NAME with the version.
std::string expected_banner(const std::string &name);

}  // namespace testsupport
