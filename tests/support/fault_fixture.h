// The fixture of the end-to-end fault tests: a gateway with two stand-in registers, both Ready
// before the test begins, and the process's descriptor and thread counts taken then. A test
// ends with expectRecovered, once the misbehaving party has gone.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>

#include "support/gateway_probes.h"
#include "support/gateway_rig.h"

namespace qarn::test {

class GatewayFaultTest : public testing::Test {
protected:
    explicit GatewayFaultTest(std::chrono::milliseconds pollPeriod) : rig({1, 2}, pollPeriod) {}

    void SetUp() override;

    // The gateway answers gRPC with both registers listed, both are Ready again, and its
    // descriptor and thread counts come back to the baseline within `settle`. On failure the
    // gateway's last lines go to standard error.
    void expectRecovered(std::chrono::milliseconds settle = std::chrono::seconds(20));

    GatewayRig rig;
    pid_t pid = -1;
    ProcessResources baseline;
};

}  // namespace qarn::test
