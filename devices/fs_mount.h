// File-system mounting for the file-by-file upgrade: a partition already
// mounted somewhere is remounted read-write and the configured mount point
// becomes a symbolic link to it; otherwise it is mounted at the configured
// mount point with the command for its type and confirmed in /proc/mounts.
// Commands run through the command runner, from under the root path of the
// pass the caller names.
#pragma once

#include <cstddef>

inline constexpr const char *kProcMountsPath = "/proc/mounts";

// 0 when the file system is reachable under mount_point, -1 otherwise.
// update_system is the pass that runs (common/system_root.h): the system pass
// mounts with the recovery system's tools.
int mount_fs_partition(const char *name, const char *mount_point, const char *mount_type, int update_system);
// Mount point of the first /proc/mounts line that contains name anywhere. 0 / -1.
int find_exist_point(const char *name, char *out, size_t out_len);
