#include "tool.h"

#include <cctype>
#include <chrono>
#include <iostream>

namespace testsupport {

std::unique_ptr<ChildProcess> start_listening_tool(const std::string &name, const std::vector<std::string> &args,
                                                   int listen_port, const ChildOptions &options)
{
    std::vector<std::string> argv{tool_path(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<ChildProcess>(argv, options);
    if (listen_port == 0)
        return child;
    // Bounded generously, since a machine busy with other suites can hold a
    // starting process off for seconds, and left at once when the tool ends
    // instead (a port it cannot bind, say), with what it said.
    auto deadline = std::chrono::steady_clock::now() + START_WAIT;
    while (!wait_for_tcp_listen(listen_port, milliseconds(100))) {
        bool ended = !child->running();
        if (ended || std::chrono::steady_clock::now() >= deadline) {
            std::cerr << name << " did not listen on port " << listen_port
                      << (ended ? " and ended" : " within 30 s") << "; its standard error: \"" << child->err()
                      << "\"\n";
            return nullptr;
        }
    }
    return child;
}

std::string test_name_part(std::string text)
{
    for (char &c : text)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return text;
}

std::string expected_banner(const std::string &name)
{
    std::string version = TOVREL_PROJECT_VERSION;
    std::string line = name;
    if (name.size() < 25)
        line += std::string(25 - name.size(), ' ');
    if (version.size() < 10)
        line += std::string(10 - version.size(), ' ');
    line += version;
    // braidel reaches its remote directly; every other tool through a proxy.
    std::string attribution = name == "braidel" ? "forwards a TCP port directly" : "tunnels through an HTTP proxy";
    return "\n-----------------------------------\n" + line + "\n\n" + attribution + "\n"
           "-----------------------------------\n\n";
}

}  // namespace testsupport
