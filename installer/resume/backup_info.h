// Resume record of an upgrade and the data backup. The record is kept in memory
// and mirrored after every step into two files of the upgrade work folder, the
// main copy and the backup copy, written one after the other: an interruption
// can spoil at most the copy being rewritten. Before data is overwritten in
// place, the engine saves it into the data backup file.
//
// A record file is the exact memory image of the record. All integers are
// signed 32-bit little-endian; -1 stands for "none" where noted.
//
// md5 form, upgrade_private_info, 128 bytes (delta version '2'):
//    0  partition_num      index in the pass's partition list; -1 none
//    4  upgrade_type       UPGRADE_TYPE_PARTITION or UPGRADE_TYPE_FS; 0 initially
//    8  file_num           file-list index in work; -1 none
//   12  delta_hash[16]     package digest: ties the record to one package
//   28  data_backup_hash[16]  digest the data backup must have
//   44  operation          RECORD_STEP_* (installer/package/delta_format.h)
//   48  file_operation     RECORD_STEP_*, not started standing for none
//   52  seg_num            segment index; -1 none
//   56  src_hash[32]       segment source digest, hex, no terminator
//   88  dst_hash[32]       segment target digest, hex, no terminator
//  120  seg_operation      RECORD_STEP_*: the segment's backup taken, then written
//  124  update_system_fail_count
//
// sha form, upgrade_private_info_sha, 416 bytes (any other version); n is the
// raw digest length of the package's hash type:
//    0  partition_num, upgrade_type, file_num   as above
//   12  delta_hash[64]       first n bytes used, rest zero
//   76  data_backup_hash[64] first n bytes used, rest zero
//  140  operation, file_operation, seg_num      as above
//  152  src_hash[2n], then dst_hash[2n] at 152 + 2n (184, 216 or 280); zero up to 408
//  408  seg_operation
//  412  update_system_fail_count
#pragma once

#include <cstddef>
#include <cstdint>

#include "installer/util/file_helpers.h"

struct upgrade_private_info {
  int32_t partition_num;
  int32_t upgrade_type;
  int32_t file_num;
  unsigned char delta_hash[16];
  unsigned char data_backup_hash[16];
  int32_t operation;
  int32_t file_operation;
  int32_t seg_num;
  char src_hash[32];
  char dst_hash[32];
  int32_t seg_operation;
  int32_t update_system_fail_count;
};
static_assert(sizeof(upgrade_private_info) == 128);
static_assert(offsetof(upgrade_private_info, src_hash) == 56);
static_assert(offsetof(upgrade_private_info, update_system_fail_count) == 124);

struct upgrade_private_info_sha {
  int32_t partition_num;
  int32_t upgrade_type;
  int32_t file_num;
  unsigned char delta_hash[64];
  unsigned char data_backup_hash[64];
  int32_t operation;
  int32_t file_operation;
  int32_t seg_num;
  char seg_hashes[256];  // src_hash[2n] then dst_hash[2n]
  int32_t seg_operation;
  int32_t update_system_fail_count;
};
static_assert(sizeof(upgrade_private_info_sha) == 416);
static_assert(offsetof(upgrade_private_info_sha, seg_hashes) == 152);
static_assert(offsetof(upgrade_private_info_sha, seg_operation) == 408);

inline constexpr const char *kPrivateInfoName = "ulo_fota_private_info";
inline constexpr const char *kPrivateInfoBakName = "ulo_fota_private_info_bak";
inline constexpr const char *kDataBackupName = "ulo_fota_data_backup";
// Times a data backup is written and read back before its step gives up.
inline constexpr int kBackupTries = 3;
// Present beside a record that a finished recovery pass left: the system pass
// that follows must start afresh, not resume from the other pass's progress.
inline constexpr const char *kRecoveryDoneName = "ulo_fota_recovery_done";
// A hard link to the package the pass works from (see prepare_update).
inline constexpr const char *kKeptPackageName = "ulo_fota_package";

// Results of get_back_private_info_from_file.
inline constexpr int kBackupFileMissing = 0;
inline constexpr int kBackupFileError = 2;
inline constexpr int kBackupFileExamined = 3;

int init_backup_info();
void deinit_backup_info();
// 1 when a record of this package was restored into memory; any other value:
// nothing restored (a record of another package has been cleared away).
int set_upgrade_private_info_from_backup_file();
// type 0 main copy, 1 backup copy. validity: 1 whole record read, 0 file too short.
int get_back_private_info_from_file(int type, void *record, int *validity);
int write_private_info_to_backup_file(int type);
int is_backup_info_correct(const void *record);
int clear_backup_files();
// The end of a successful pass, before the boot flag turns. drop_data_backup
// removes the data backup, which no finished partition needs, so that a cut
// after the flag leaves only the small record behind. mark_recovery_pass_done
// writes the marker above, durably. 0 or -1.
int drop_data_backup();
int mark_recovery_pass_done();
int copy_file(const char *src, const char *dst);
const char *get_backup_file_path(int type);

int set_private_info_partition_upgrading_and_backup_hash(void *ctx, int partition_num, int upgrade_type,
                                                         int file_num, const unsigned char *digest);
int set_private_info_finished_and_backup(void *ctx, int partition_num, int upgrade_type, int file_num);
int set_private_info_seg_hash_and_backup(void *ctx, int seg_num, const char *src_hash, const char *dst_hash,
                                         int seg_operation);
int get_private_info_seg_info_hash(int *file_num, int *seg_num, char *src_hash, char *dst_hash, int *seg_operation);

// The record's answers: the value named below when it says so, else 0.
inline constexpr int kPartitionDone = 1;
inline constexpr int kLineDone = 1;
inline constexpr int kImageHalfWritten = 1;
inline constexpr int kLineInProgress = 1;

// kPartitionDone: the partition at index is finished (or an earlier one is in work).
int check_partition_upgrade_already(const char *name, int index);
// kLineDone: the line file_index of the partition's file list is finished.
int check_file_upgrade_already(int partition_index, int file_index);
// kImageHalfWritten: the partition at index was being rewritten when the last pass ended.
int check_image_half_upgrade(int index);
// kLineInProgress: this very line of the partition's file list is being rewritten.
int check_file_line_in_progress(int partition_index, int file_index);

int backup_partition_or_file_data(void *ctx, const void *bytes, uint32_t len);
// Reads the data backup back: 0 when it holds exactly len bytes with the given
// n-form digest, -1 otherwise. Run before the data it saves is overwritten.
int check_data_backup(uint32_t len, const unsigned char *digest);
int get_backup_file_size();
int get_data_from_backup_file(uint32_t len, data_buffer *buf);

// The in-memory record, by form; null when absent or of the other form.
upgrade_private_info *get_upgrade_private_info();
upgrade_private_info_sha *get_upgrade_private_info_sha();
// Size of the record form chosen by init_backup_info (128 or 416).
size_t private_info_size();

// Writes the main copy, then the backup copy; -1 only when both failed.
int write_private_info_to_both_files();

// 1 when the record says a partition (or a file of one) is being rewritten, so
// the data backup and the record may be the only way to finish it. Without a
// record in memory the record files of the work folder are read; record files
// that exist but cannot be read count as in progress. 0 otherwise.
int is_upgrade_in_progress();
// Whether a record file's bytes (either form, told by the size) say a step is
// in progress, by the rule is_upgrade_in_progress applies; false for a size of
// neither form.
bool record_file_in_progress(const unsigned char *bytes, size_t size);
// The failure count of one record file (either form, told by its size), read
// without a package; with change, raised by it, or with set, set to it (the
// field rewritten in place and synced). The count after that, or -1 when the
// file is missing, of neither form, or cannot be written.
int record_file_fail_count(const char *path, int32_t change = 0, bool set = false);
// The failure count kept in the record files of the work folder, read (or
// raised by one in both copies) without a package: a pass that could not even
// open its package still counts. The higher count of the two copies, or -1
// when neither can be read.
int get_record_files_fail_count();
int raise_record_files_fail_count();
// The partition's step goes back to "not started": it failed before its data
// was touched, so the backup is no longer needed to finish it. 0 or -1.
int set_private_info_partition_not_started(int partition_num);
// Lines up to file_num of the partition's file list are done and the next one
// has not started: after a line that cannot leave a file half written, or a
// file put back from its backup. 0 or -1.
int set_private_info_file_line_done(int partition_num, int file_num);
