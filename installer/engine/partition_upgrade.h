// Upgrading one partition: by image diff, by overwrite or from a file list.
// Every method survives power loss: an image diff recognises from the
// partition's own digests whether it holds the source, the target or a
// half-written image, and keeps the source in the data backup file before
// anything is erased.
#pragma once

#include <cstdint>

#include "devices/mtd_partition.h"
#include "installer/package/delta_format.h"  // PARTITION_UPGRADE_*

struct upgrade_info;

// The partition in progress; cleared at the start of every upgrade_partition.
extern partition_device_data g_partition_device_data;
extern partition_update_info g_partition_update_info;

int upgrade_partition(const upgrade_info *entry, int partition_num);

// Who checks a partition before anything is written.
enum class check_for {
  this_pass,   // the pass about to write it: the resume record counts, and the
               // first image's bytes and the files' digests are kept for it
  later_pass,  // a pass still to come: nothing is kept, the record is another's
  verify,      // the verification, which digests image partitions itself
};

// Before a pass writes anything: 0 when the entry's partition can be upgraded
// (an image diff's partition holds the image the patch was made against, or
// already the new one; a file list finds every entry it changes as it
// expects), -1, logged, when not. keep: the entry is the first image the pass
// will patch, whose bytes and classification its upgrade then takes over
// instead of reading and digesting them again. work_room grows to the most
// the entry's upgrade holds in the work folder.
int check_partition_before_writing(const upgrade_info *entry, int partition_num, check_for who, bool keep,
                                   uint64_t *work_room);
// Drops what check_partition_before_writing kept (the pass ends or fails).
void forget_checked_image();
int init_partition_device_data(const upgrade_info *entry);
int upgrade_fs_init_fs_mount_info(const upgrade_info *entry);
int upgrade_diff();
int upgrade_override();
int upgrade_fs();

struct data_buffer;
int upgrade_common_get_data_from_src_partition(int size, data_buffer *buf);
int upgrade_common_get_data_from_backup_file(int size, data_buffer *buf);
