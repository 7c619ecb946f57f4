// Upgrading one partition: by image diff, by overwrite or from a file list.
// Every method survives power loss: an image diff recognises from the
// partition's own digests whether it holds the source, the target or a
// half-written image, and keeps the source in the data backup file before
// anything is erased.
#pragma once

#include "devices/mtd_partition.h"

struct upgrade_info;

enum {
  PARTITION_UPGRADE_DIFF = 1,
  PARTITION_UPGRADE_OVERRIDE = 4,
  PARTITION_UPGRADE_FS = 8,
};

// The partition in progress; cleared at the start of every upgrade_partition.
extern partition_device_data g_partition_device_data;
extern partition_update_info g_partition_update_info;

int upgrade_partition(const upgrade_info *entry, int partition_num);

// Before a pass writes anything: 0 when the entry's partition can be patched
// (it holds the image the patch was made against, or already the new one),
// or the entry is no image diff; -1, logged, when it holds neither. keep: the
// entry is the first the pass will patch, whose bytes and classification its
// upgrade then takes over instead of reading and digesting them again.
int check_image_partition(const upgrade_info *entry, int partition_num, bool keep);
// Drops what check_image_partition kept (the pass ends or fails).
void forget_checked_image();
int init_partition_device_data(const upgrade_info *entry);
int upgrade_fs_init_fs_mount_info(const upgrade_info *entry);
int upgrade_diff();
int upgrade_override();
int upgrade_fs();

struct data_buffer;
int upgrade_common_get_data_from_src_partition(int size, data_buffer *buf);
int upgrade_common_get_data_from_backup_file(int size, data_buffer *buf);
