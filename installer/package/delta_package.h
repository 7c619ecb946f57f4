// The one open delta package of the installer: header, partition records and
// extra records loaded into memory, with the open file for payload reads.
#pragma once

#include "installer/package/delta_format.h"

inline constexpr const char *kDeltaPackagePath = "/cache/kovo_fota/delta.package";

struct delta_info {
  delta_head_info *head;          // header as read, normalised version and hash type
  unsigned char *partitions;      // partition_num records, null when the count is outside 1-49
  extra_info *extras;             // extra_num records, null when the count is outside 1-49
  int fd;                         // the package, read-only
  long file_size;
};

extern delta_info *g_delta_info;

int init_delta_info(const char *path);
void deinit_delta_info();
delta_info *get_delta_info();
char get_delta_version();
char get_hash_type();
unsigned char *get_delta_hash();
partition_head_info *get_partition_head_info_by_name(const char *name);
int check_hash_existence(char hash_type);
char read_delta_type_info(int fd, int base);
int is_delta_file_valid(int fd);

// Digest fields of a partition record of the open package's delta version.
unsigned char *partition_src_hash(partition_head_info *record);
unsigned char *partition_dst_hash(partition_head_info *record);

// Logs a digest as "%02x " bytes under a label; the length must be the hash
// type's raw or hex length.
void show_hash_hex(int len, const char *label, const unsigned char *bytes);

void show_delta_head_info();
void show_partition_info_md5();
void show_partition_info_sha();
void show_extra_info();
