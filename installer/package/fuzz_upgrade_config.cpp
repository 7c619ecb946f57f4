// Arbitrary section text through the configuration parser, then the release
// of whatever it built.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "installer/package/upgrade_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Released with free by deinit_partition_config_info.
  auto *cfg = static_cast<cfg_info *>(std::calloc(1, sizeof(cfg_info)));
  if (cfg == nullptr) return 0;
  if (parse_partition_config_text(reinterpret_cast<const char *>(data), static_cast<uint32_t>(size), cfg) == 0) {
    for (int i = 0; i < cfg->fs_num; ++i) {
      const fs_mp_info &e = cfg->fs_mp_info_list[i];
      if (e.partition_name == nullptr || e.fs_mount_point == nullptr || e.fs_mount_type == nullptr) __builtin_trap();
    }
  }
  // Lists not built must be empty after a failure.
  if (cfg->recovery_num < 0 || cfg->system_num < 0 || cfg->fs_num < 0) __builtin_trap();
  deinit_partition_config_info(cfg);
  return 0;
}
