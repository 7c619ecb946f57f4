// A device test that only says where it runs; the guard's own test starts it
// both outside and inside a device root.
#include <unistd.h>

#include <gtest/gtest.h>

TEST(DeviceGuardProbe, RunsInsideADeviceRoot) { EXPECT_EQ(access("/.sim/device-root", F_OK), 0); }
