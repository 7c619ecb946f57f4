// Linked into every test binary whose cases run inside a simulated device:
// they write /dev/mtd*, /proc/mtd and /sys/class/leds of the system they run
// on, so they refuse to start anywhere but in a device root.
#include <unistd.h>

#include <cstdio>

namespace {

const bool kInDeviceRoot = [] {
  if (access("/.sim/device-root", F_OK) == 0) return true;
  std::fputs(
      "This test runs inside a simulated device root, whose /dev, /proc/mtd and /sys it changes;\n"
      "here it would change the host's. Run it with ctest, or as: simdevice/devroot test BINARY [ARGS]\n",
      stderr);
  _exit(2);
}();

}  // namespace
