// tovrel-dns under load and under faults: the relay on port 53 of the
// test's own network namespace, its DNS servers in a second one (real
// dnsmasq behind real tinyproxy, or the scripted server behind the fake
// proxy), and clients whose every answer is matched to its query.
#pragma once

#include "dns_fixture.h"
#include "fake_proxy.h"
#include "soak_support.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace dnssoak {

using namespace testsupport;
using namespace dnstest;
using namespace std::chrono_literals;

// The fixed records every soak query asks for, with their addresses.
inline const std::vector<std::pair<std::string, std::string>> &soak_names()
{
    static const std::vector<std::pair<std::string, std::string>> names = {
        {ALPHA_NAME, ALPHA_ADDRESS}, {BETA_NAME, BETA_ADDRESS}, {GAMMA_NAME, GAMMA_ADDRESS}};
    return names;
}

// Why an answer does not match its query, or empty when it does: the id,
// a response code of 0, and the record's address.
inline std::string mismatch(const std::optional<std::string> &answer, uint16_t id, const std::string &address)
{
    if (!answer)
        return "no answer";
    if (message_id(*answer) != id)
        return "answer for id " + std::to_string(message_id(*answer)) + " to query " + std::to_string(id);
    if (response_code(*answer) != 0)
        return "response code " + std::to_string(response_code(*answer));
    if (first_a_address(*answer) != address)
        return "address " + first_a_address(*answer) + " instead of " + address;
    return "";
}

}  // namespace dnssoak
