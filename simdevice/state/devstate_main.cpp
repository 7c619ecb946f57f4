// devstate: what a simulated device root holds of an update (boot flag per
// copy, update status, package, work folder, resume record), as text or JSON;
// for scripts, where the boot loader goes ("recovery" or "main", from the first
// good copy), and the failure count set as a device that failed that many
// passes holds it.
//
//   devstate ROOT [--json | --boot-flag | --set-fail-count N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simdevice/state/device_state.h"

namespace {

int usage() {
  std::fputs("usage: devstate ROOT [--json | --boot-flag | --set-fail-count N]\n", stderr);
  return 2;
}

int failed(const std::string &why) {
  std::fprintf(stderr, "devstate: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 4) return usage();
  const std::string root = argv[1], option = argc > 2 ? argv[2] : "";
  std::string why;
  if (option == "--set-fail-count") {
    char *end = nullptr;
    const long n = argc == 4 ? std::strtol(argv[3], &end, 10) : -1;
    if (argc != 4 || *end != '\0' || n < 0 || n > 1000) return usage();
    if (simdevice::set_record_fail_count(root, static_cast<int32_t>(n), &why) < 0) return failed(why);
    return 0;
  }
  if (argc == 4 || (!option.empty() && option != "--json" && option != "--boot-flag")) return usage();
  simdevice::DeviceState s = simdevice::read_device_state(root, &why);
  if (!why.empty()) return failed(why);
  if (option == "--boot-flag")
    std::printf("%s\n", simdevice::loader_target(s).c_str());
  else
    std::fputs((option == "--json" ? simdevice::format_json(s) : simdevice::format_text(s)).c_str(), stdout);
  return 0;
}
