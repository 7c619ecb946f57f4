// Any bytes as a package: rejected with a message or loaded, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "installer/package/delta_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = "fuzz_delta_" + std::to_string(getpid()) + ".package";
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (init_delta_info(path.c_str()) == 0) {
    get_partition_head_info_by_name("boot");
    get_delta_hash();
    deinit_delta_info();
  }
  return 0;
}
