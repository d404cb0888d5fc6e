/*
 * Brings the rig up with both registers Ready before each test and records the gateway's
 * descriptor and thread counts at that point, for expectRecovered to compare against.
 */
#include "support/fault_fixture.h"

#include <iostream>

namespace qarn::test {

void GatewayFaultTest::SetUp() {
    ASSERT_TRUE(rig.start());
    for (const size_t index : {0, 1}) {
        ASSERT_TRUE(readyAgain(rig, index)) << index << "\n" << lastLines(rig.qarn().output(), 60);
    }
    pid = rig.qarn().processId();
    // Taken after both registers are Ready, so the baseline already includes what readiness uses.
    baseline = processResources(pid);
}

void GatewayFaultTest::expectRecovered(std::chrono::milliseconds settle) {
    EXPECT_TRUE(gatewayAlive(rig, 2));
    for (const size_t index : {0, 1}) EXPECT_TRUE(readyAgain(rig, index)) << index;
    EXPECT_TRUE(settlesTo(pid, baseline, settle))
        << "baseline " << describe(baseline) << ", now " << describe(processResources(pid)) << ": "
        << threadNames(pid);
    // HasFailure covers every failure of the test so far, not only these three checks.
    if (HasFailure()) std::cerr << lastLines(rig.qarn().output(), 60);
}

}  // namespace qarn::test
