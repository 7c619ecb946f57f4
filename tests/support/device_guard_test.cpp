// A device-test binary started on the host stops before its first case, and
// says how to run it; started in a device root it runs.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

const std::string kProbe = std::string(BIN_DIR) + "/device_guard_probe";

TEST(DeviceGuard, DeviceTestRefusesToRunOnTheHost) {
  testsupport::RunResult r = testsupport::run({kProbe});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Run it with ctest, or as: simdevice/devroot test BINARY [ARGS]"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[ RUN"), std::string::npos) << r.out;
}

TEST(DeviceGuard, DeviceTestRunsInADeviceRoot) {
  testsupport::RunResult r = testsupport::run({DEVROOT, "test", kProbe});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

}  // namespace
