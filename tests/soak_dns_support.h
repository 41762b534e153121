// tovrel-dns under load and under faults: the relay on port 53 of this
// machine, its DNS servers in the test namespace (real dnsmasq behind real
// tinyproxy, or the scripted server behind the fake proxy), and clients
// whose every answer is matched to its query.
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

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        DNS_REQUIRE_ROOT();
        lock_ = std::make_unique<MachineLock>(240s);
        ASSERT_TRUE(lock_->held()) << "another run's DNS relay tests held the machine lock for 4 minutes";
        std::string error;
        network_ = TestNetwork::create(&error);
        ASSERT_TRUE(network_) << error;
    }

    void start_real_parts()
    {
        std::string error;
        dnsmasq_ = Dnsmasq::start(&error);
        ASSERT_TRUE(dnsmasq_) << error;
        tinyproxy_ = start_real_proxy("tinyproxy", &error);
        ASSERT_TRUE(tinyproxy_) << error;
        relay_ = start_relay(DNSMASQ_ADDRESS, tinyproxy_->port(), &error);
        ASSERT_TRUE(relay_) << error;
    }

    void start_scripted(AnswerMaker maker, std::vector<ProxyScript> scripts)
    {
        std::string error;
        server_ = ScriptedDnsServer::start(std::move(maker), &error);
        ASSERT_TRUE(server_) << error;
        proxy_ = std::make_unique<FakeProxy>(std::move(scripts));
        relay_ = start_relay(SCRIPTED_ADDRESS, proxy_->port(), &error);
        ASSERT_TRUE(relay_) << error;
    }

    void TearDown() override
    {
        if (HasFailure() && relay_)
            ADD_FAILURE() << "tovrel-dns printed (end):\n"
                          << relay_->out().substr(relay_->out().size() > 3000 ? relay_->out().size() - 3000 : 0)
                          << "\nand on standard error:\n"
                          << relay_->err();
    }

    // Members end in reverse order: the relay first, the lock last.
    std::unique_ptr<MachineLock> lock_;
    std::unique_ptr<TestNetwork> network_;
    std::unique_ptr<Dnsmasq> dnsmasq_;
    std::unique_ptr<RealProxy> tinyproxy_;
    std::unique_ptr<ScriptedDnsServer> server_;
    std::unique_ptr<FakeProxy> proxy_;
    std::unique_ptr<ChildProcess> relay_;
};

}  // namespace dnssoak
