// Partition upgrade configuration: which partitions the recovery and the system
// pass upgrade, how (whole partition or file by file), and where file-system
// partitions are mounted. Read from the package's "partition_upgrade_info"
// section; built-in tables stand in when the section cannot be used.
//
// Section text, one item per line ("\n" ends a line; "\r" stays part of it;
// at most 127 characters a line):
//   R                      recovery count, 0-50
//   name,upgrade_type      R lines
//   S                      system count, 0-50
//   name,upgrade_type      S lines
//   F                      file-system count, 0-50
//   name,mount_point,type  F lines
// Counts convert like atoi; fields split like strtok at ","; anything after the
// last mount line is ignored.
#pragma once

#include <cstdint>

#include "installer/package/delta_format.h"  // UPGRADE_TYPE_PARTITION, UPGRADE_TYPE_FS

inline constexpr int kMaxConfigEntries = 50;
inline constexpr const char *kPartitionUpgradeInfoSection = "partition_upgrade_info";

struct upgrade_info {
  char *partition_name;
  int32_t upgrade_type;
};

struct fs_mp_info {
  char *partition_name;
  char *fs_mount_point;
  char *fs_mount_type;  // null in the built-in table
};

// Each list is owned by the record (parsed) or is a built-in table (never released).
struct cfg_info {
  int32_t recovery_num;
  upgrade_info *recovery_upgrade_info_list;
  int32_t system_num;
  upgrade_info *system_upgrade_info_list;
  int32_t fs_num;
  fs_mp_info *fs_mp_info_list;
};

// Builds the current configuration from the open package, or the built-in
// tables when its section is missing or bad. -1 only when the package has no
// extra section at all or the record cannot be allocated.
int init_partition_config_info();
// Releases cfg, or the current configuration when cfg is null. Always 0.
int deinit_partition_config_info(cfg_info *cfg);
void show_config_info();
cfg_info *get_partition_config_info();

// upgrade_type of the first entry named name in the recovery list, else in the
// system list; 0 when neither lists it.
int get_partition_type(const char *name);
// Mount point of the first file-system entry whose name is a prefix of name.
const char *get_fs_mount_point(const char *name);
// Mount type of the first file-system entry named exactly name.
const char *get_fs_mount_type(const char *name);

int parser_config_line_partition_info(const char *line, upgrade_info *info);
int parser_config_line_fs_mount_info(const char *line, fs_mp_info *info);

// Parses section text into cfg's three lists (which must be empty). On failure
// every list built so far is released and -1 returned.
int parse_partition_config_text(const char *text, uint32_t len, cfg_info *cfg);
