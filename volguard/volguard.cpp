// The boot-time pass over the volume table.
#include "volguard/volguard.h"

#include <cstdio>
#include <cstring>

namespace volguard {
namespace {

const char *g_root_path = "";

bool is_userdata(const volume_entry &v) { return std::strcmp(v.partition_name, "userdata") == 0; }

}  // namespace

const char *root_path() { return g_root_path; }
void set_root_path(const char *prefix) { g_root_path = prefix ? prefix : ""; }

int run_recovery(const volume_entry *volumes, size_t count) {
  set_root_path("/recovery");
  for (size_t i = 0; i < count; ++i) {
    std::printf("volguard mount_fs_partition begin\n");
    int result = mount_fs_partition(volumes[i]);
    std::printf("volguard mount_fs_partition mount result %d\n", result);
  }
  return 0;
}

int run_normal(const volume_entry *volumes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const volume_entry &v = volumes[i];
    std::printf("volguard mount_fs_partition begin\n");
    const int mounted = mount_fs_partition(v);
    if (mounted == kMountUnverified) {
      // Erasing on a guess could destroy sound data; a later boot can tell.
      std::printf("volguard %s not repaired this boot: mount table unreadable\n", v.partition_name);
      continue;
    }
    bool rebuild = mounted != 0 || (is_userdata(v) && check_nv_area() != 0);
    if (rebuild) {
      // Each step reports its own errors; the second mount alone decides.
      umount_fs_partition(v);
      mtd_erase(v.partition_name);
      std::printf("volguard mtd_erase %s\n", v.partition_name);
      int ret = mtd_write(v.partition_name, v.image_file);
      std::printf("volguard mtd_write %s ret = %d\n", v.partition_name, ret);
      if (mount_fs_partition(v) != 0) {
        std::printf("volguard mount %s failed after rebuild, stop\n", v.partition_name);
        return kExitVolumeLost;
      }
    }
    std::printf("volguard mount %s succsee!\n", v.partition_name);
  }
  return 0;
}

int volguard_main(int argc, char **argv) {
  // Tools started on the way write to the same output: keep the lines in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  constexpr size_t count = sizeof kVolumes / sizeof kVolumes[0];
  if (argc > 1 && std::strcmp(argv[1], "recovery") == 0) return run_recovery(kVolumes, count);
  return run_normal(kVolumes, count);
}

}  // namespace volguard
