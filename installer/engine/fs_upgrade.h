// File-system partitions upgraded in place from a file list: a text file of
// one operation per line ("A" add file, "AL" add link, "D" delete file, "AD"
// add folder, "DD" delete folder, "M" modify file by patch) inside the
// partition's zip payload, executed below the mount point line by line. The
// resume record carries the line in progress, so an interrupted run goes on
// where it stopped; every handler can run twice on the same line.
//
// Line format: fields split at ";" as strtok does (a run of separators is one,
// so an empty field cannot be written), the trailing "\n" dropped:
//   M;path;patch;old digest;new digest;mode;owner;group
//   A;path;digest;mode;owner;group      content at <unzip root>/<path>
//   AL;path;target
//   D;path
//   AD;path;mode;owner;group
//   DD;path
#pragma once

#include <cstddef>
#include <cstdint>

#include "devices/mtd_partition.h"

inline constexpr size_t kLineBytes = 2048;  // one read of the file list
inline constexpr size_t kFsPathBytes = 256;

struct line_para {
  int line_num;
  char operation[3];
  char path[513];
  char second_path[513];  // link target ("AL") or patch name ("M")
  char digests[258];      // first digest, its terminator, then the second digest
  char mode[6];
  char owner[17];
  char group[17];
};

// One field slot: where a token goes and its largest length.
struct line_slot {
  char *dest;
  size_t max_len;
};

struct line_slots {
  int last_token;  // index of the last token read; -1 none
  line_slot slot[8];
  int count;  // tokens that have a slot
};

int init_line_para(const char *keyword, line_para *para, line_slots *slots);
int parse_filelist_line(const char *line, line_para *para);

// The second digest of a parsed line: right after the first one's terminator.
const char *line_second_digest(const line_para *para);
char *line_second_digest(line_para *para);

int upgrade_fs_update_from_filelist(partition_device_data *d, int partition_num);
int upgrade_fs_handle_single_file_updating(line_para *para, const char *mount_point, partition_device_data *d,
                                           int partition_num);
int upgrade_fs_clear_temp_files(const char *name);

int upgrade_fs_handle_add_file(line_para *para, const char *mount_point, partition_device_data *d, int partition_num);
int upgrade_fs_handle_add_link(line_para *para, const char *mount_point, partition_device_data *d, int partition_num);
int upgrade_fs_handle_delete_file(line_para *para, const char *mount_point, partition_device_data *d,
                                  int partition_num);
int upgrade_fs_handle_add_directory(line_para *para, const char *mount_point, partition_device_data *d,
                                    int partition_num);
int upgrade_fs_handle_delete_directory(line_para *para, const char *mount_point, partition_device_data *d,
                                       int partition_num);
int upgrade_fs_handle_modify_file(line_para *para, const char *mount_point, partition_device_data *d,
                                  int partition_num);

// The line's path below the mount point, resolved so that no link leads out of
// it (last component kept as it stands). Fails the line when it would.
int fs_target_path(const line_para *para, const char *mount_point, char *out, size_t size);
// The unpacked content or patch of a relative name, kept beneath the unzip root.
int fs_payload_path(const char *partition, const char *rel, char *out, size_t size);

// Attribute text "mode:owner:group" for PELK_SetFileAttributes.
int fs_attribute_text(const line_para *para, char *out, size_t size);

// Modify ways and their helpers.
int upgrade_fs_handle_modify_file_compressed(line_para *para, const char *mount_point, partition_device_data *d,
                                             int partition_num);
int upgrade_fs_handle_modify_file_uncompressed(line_para *para, const char *mount_point, partition_device_data *d,
                                               int partition_num);
int upgrade_fs_handle_modify_file_uncompressed_single(line_para *para, const char *mount_point,
                                                      partition_device_data *d, int partition_num, int state,
                                                      int patch_type);
int upgrade_fs_handle_modify_file_uncompressed_multi(line_para *para, const char *mount_point,
                                                     partition_device_data *d, int partition_num, int state,
                                                     size_t split_size, int chunk_count);

// The partition's zip payload saved to the work folder and unpacked beneath
// its unzip root; the zip itself removed again. 0 or -1.
int unpack_fs_payload(const partition_device_data &d);
// The check of a mounted file-list partition before a pass writes anything:
// every line finds the kind of entry it expects, every file it patches holds
// its old or its new version, and the partition has room for what the list
// adds. resume: lines the record says are done are skipped, and the digests
// taken are kept for the lines to use. work_room grows to what the upgrade
// will hold in the work folder at most. Leaves nothing unpacked. 0 or -1.
int check_fs_filelist(partition_device_data *d, int partition_num, bool resume, uint64_t *work_room);
// The same check of an unpacked file list; largest_backup grows to the largest
// data backup its lines make.
int check_unpacked_filelist(partition_device_data *d, int partition_num, bool resume, uint64_t *largest_backup);
// The digest the check took of a file, once; -1 when there is none.
int take_checked_file_digest(const char *path, char *out, size_t size);
void forget_checked_file_digests();
// The patch of an "M" line, told by its magic.
enum : int {
  PATCH_TYPE_BSDIFF = 0,
  PATCH_TYPE_IMGDIFF = 1,  // split size and chunk count from its header
};
// PATCH_TYPE_*, -1 otherwise.
int get_patch_type(const char *patch_path, size_t *split_size, int *chunk_count);
// What an "M" line's file holds, by its digest and the data backup's.
enum : int {
  FILE_STATE_OLD = 0,
  FILE_STATE_HALF_WRITTEN = 1,  // neither version, but the backup holds the old one
  FILE_STATE_NEW = 2,
};
// FILE_STATE_*, -1 otherwise.
int get_file_upgrade_state(const line_para *para, const char *file_path);
// The copy is read back and must have expected_digest, or the line fails first.
int backup_fs_src_file(const char *file, const char *backup, const char *expected_digest);

int get_current_update_seg(const line_para *para, const char *file_path, size_t split_size, int chunk_count,
                           int *start_seg);
int truncate_src_file_to_bak_seg(const char *file_path, size_t split_size, int seg);
int backup_fs_src_file_seg_content(const char *backup, const unsigned char *bytes, uint32_t len);
struct data_buffer;
int get_seg_content_from_file(const char *file_path, int chunk_count, int seg, size_t split_size, data_buffer *buf);
int replace_content_to_file(const char *file_path, long offset, const unsigned char *bytes, size_t len);
void power_down_test(int number);
