// devstate: what a simulated device root holds of an update (boot flag per
// copy, update status, package, work folder, resume record), as text or JSON.
//
//   devstate ROOT [--json]
#include <cstdio>
#include <cstring>
#include <string>

#include "simdevice/state/device_state.h"

int main(int argc, char **argv) {
  const bool json = argc == 3 && std::strcmp(argv[2], "--json") == 0;
  if (argc != 2 && !json) {
    std::fputs("usage: devstate ROOT [--json]\n", stderr);
    return 2;
  }
  std::string why;
  simdevice::DeviceState s = simdevice::read_device_state(argv[1], &why);
  if (!why.empty()) {
    std::fprintf(stderr, "devstate: %s\n", why.c_str());
    return 2;
  }
  std::fputs((json ? simdevice::format_json(s) : simdevice::format_text(s)).c_str(), stdout);
  return 0;
}
