// "M" lines: a file below the mount point becomes its new version by a patch.
// Every way classifies the file by its digest first (new, old, half-written)
// and keeps the old content in the data backup file before changing it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "installer/engine/fs_internal.h"
#include "installer/engine/fs_paths.h"
#include "installer/patch/bspatch.h"
#include "installer/patch/imgpatch.h"
#include "installer/package/delta_format.h"
#include "installer/package/delta_package.h"
#include "installer/resume/backup_info.h"
#include "installer/resume/hash_helpers.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"
#include "installer/util/zip_path.h"

namespace fs_internal {

bool good_hash_type() {
  char type = get_hash_type();
  if (hash_type_length(type) != 0) return true;
  fota_log_as("upgrade_fs_handle_modify_file", "Wrong hash type:%c\n", type);
  return false;
}

// Compares the digest length only, so text after it is ignored. With a length of 0, or with two
// empty strings, this reports a match. That is why the hash type, the line's digests and an empty
// computed digest are checked separately.
bool same_digest(const char *a, const char *b) { return std::strncmp(a, b, digest_chars()) == 0; }


// Both digests of a line must be whole: a missing field would match an empty
// digest of a file that could not be read.
bool line_digests_whole(const line_para *p) {
  size_t n = static_cast<size_t>(digest_chars());
  if (n > 0 && std::strlen(old_digest(p)) == n && std::strlen(new_digest(p)) == n) return true;
  fota_log_as("upgrade_fs_handle_modify_file", "Line %d: the digests are not %zu characters\n", p->line_num, n);
  return false;
}

int data_backup_path(char *out, size_t size) { return get_data_backup_file_path(out, static_cast<uint32_t>(size)); }

int mark_upgrading(const line_para *p, int partition_num, const char *source_digest) {
  unsigned char raw[64] = {};
  if (source_digest != nullptr) invert_hash_2n_to_n(raw, source_digest);
  if (set_private_info_partition_upgrading_and_backup_hash(nullptr, partition_num, UPGRADE_TYPE_FS, p->line_num,
                                                           source_digest != nullptr ? raw : nullptr) != 0) {
    fota_log_as("upgrade_fs_handle_modify_file", "set_private_info_partition_upgrading_and_backup failed\n");
    return -1;
  }
  return 0;
}

int mark_finished(const line_para *p, int partition_num) {
  if (set_private_info_finished_and_backup(nullptr, partition_num, UPGRADE_TYPE_FS, p->line_num) != 0) {
    fota_log_as("upgrade_fs_handle_modify_file", "set_private_info_finished_and_backup failed\n");
    return -1;
  }
  return 0;
}

// A file whose rewrite failed for good gets its old content back from the
// data backup, and its line goes back to not started: the device then holds
// the whole old file and no step waits on the backup. When the copy cannot be
// made the line stays in progress and the next pass finishes it from the backup.
int put_back_old_file(const line_para *p, int partition_num, const char *target, const char *backup) {
  if (copy_file(backup, target) != 0 || check_file_hash_2n(target, old_digest(p)) != 0 || sync_path(target) != 0 ||
      sync_parent_folder(target) != 0) {
    fota_log("Failed to rewrite backup file (%s) to (%s)\n", backup, target);
    return -1;
  }
  fota_log("file (%s) put back from the backup\n", p->path);
  return set_private_info_file_line_done(partition_num, p->line_num - 1);
}

// A line marked in progress whose file was not written after all (its backup
// or patch failed first): nothing waits on the backup.
void unmark_untouched(const line_para *p, int partition_num) {
  (void)set_private_info_file_line_done(partition_num, p->line_num - 1);
}

// A negative length means the attribute text could not be built, and is tested before the length
// is used. The size handed on is len + 1, so that it covers the terminating null.
int apply_attributes(const line_para *p, const char *path) {
  char attr[128];
  int len = fs_attribute_text(p, attr, sizeof attr);
  if (len < 0 || PELK_SetFileAttributes(nullptr, path, static_cast<uint32_t>(len + 1), attr) != 0) {
    fota_log_as("upgrade_fs_handle_modify_file", "set file attributes failed\n");
    return -1;
  }
  return 0;
}

// Where the old content is read from in a file's state: the file after a fresh
// backup (old), or the backup (half written). Returns 1 when the file is already
// new, -1 on failure.
int whole_file_source(const line_para *para, int state, const char *target, const char *backup,
                      const char **source) {
  *source = target;
  switch (state) {
    case FILE_STATE_OLD:
      if (backup_fs_src_file(target, backup, old_digest(para)) != 0) {
        fota_log("Failed to backup src file (%s) to (%s)\n", target, backup);
        return -1;
      }
      return 0;
    case FILE_STATE_HALF_WRITTEN:
      *source = backup;
      return 0;
    case FILE_STATE_NEW:
      fota_log("file (%s) already upgraded\n", para->path);
      return 1;
    default:
      fota_log("Invalid upgrade state, update fail!\n");
      return -1;
  }
}

// The line's patch from the unpacked payload; failure names the file after
// the way's own message.
int read_line_patch(const partition_device_data *d, const line_para *para, const char *failure,
                    owned_buffer *patch) {
  char patch_path[kFsPathBytes];
  if (fs_payload_path(d->name, para->second_path, patch_path, sizeof patch_path) != 0) {
    fota_log("Get patch file path fail!\n");
    return -1;
  }
  if (read_content_from_file(patch_path, &patch->buf) != 0) {
    fota_log("%s, file path:%s\n", failure, patch_path);
    return -1;
  }
  return 0;
}

}  // namespace fs_internal

using namespace fs_internal;

int get_patch_type(const char *patch_path, size_t *split_size, int *chunk_count) {
  *split_size = 0;
  *chunk_count = 0;
  int32_t fd = -1;
  if (PELK_OpenFile(nullptr, patch_path, PELK_OPEN_RDONLY, &fd) != 0) {
    fota_log("open %s failed\n", patch_path);
    return -1;
  }
  int type = -1;
  int32_t size = PELK_GetFileSize(nullptr, fd);
  unsigned char head[16] = {};
  if (size <= 7) {
    fota_log("File size(%d) is too short!\n", size);
  } else if (PELK_ReadFile(nullptr, fd, 0, head, 8) != 8) {
    fota_log("read src_file_data failed\n");
  } else if (std::memcmp(head, kBsdiffMagic, 8) == 0) {
    fota_log("Patch is: bsdiff40!\n");
    type = PATCH_TYPE_BSDIFF;
  } else if (std::memcmp(head, kImgdiffMagic, 8) == 0) {
    fota_log("Patch type is: imgdiff2!\n");
    if (PELK_ReadFile(nullptr, fd, 8, head + 8, 8) != 8) {
      fota_log("read src_file_data failed\n");
    } else {
      type = PATCH_TYPE_IMGDIFF;
      *split_size = static_cast<size_t>(head[8]) | static_cast<size_t>(head[9]) << 8 |
                    static_cast<size_t>(head[10]) << 16 | static_cast<size_t>(head[11]) << 24;
      uint32_t count = static_cast<uint32_t>(head[12]) | static_cast<uint32_t>(head[13]) << 8 |
                       static_cast<uint32_t>(head[14]) << 16 | static_cast<uint32_t>(head[15]) << 24;
      *chunk_count = static_cast<int>(count);
    }
  } else {
    fota_log("Patch type not supported\n");
  }
  if (PELK_CloseFile(nullptr, fd) != 0) {
    fota_log("close file failed\n");
    return -1;
  }
  return type;
}

int get_file_upgrade_state(const line_para *para, const char *file_path) {
  int n = digest_chars();
  if (n == 0) {
    fota_log("Wrong hash type:%c\n", get_hash_type());
    return -1;
  }
  char computed[kHashTextBytes] = {};
  // The pass's check before its first write digested the file already.
  if (take_checked_file_digest(file_path, computed, sizeof computed) != 0)
    get_file_hash_2n(file_path, computed);  // an unreadable file matches neither digest
  fota_log("File hash:%s, src hash:%s, dst hash:%s\n", computed, old_digest(para), new_digest(para));
  if (computed[0] != '\0' && same_digest(computed, new_digest(para))) {
    fota_log("file (%s) already upgraded\n", para->path);
    return FILE_STATE_NEW;
  }
  if (computed[0] != '\0' && same_digest(computed, old_digest(para))) {
    fota_log("file (%s) not upgraded\n", para->path);
    return FILE_STATE_OLD;
  }
  char backup[kFsPathBytes] = {};
  data_backup_path(backup, sizeof backup);
  fota_log("file (%s) corrupt, check backup (%s)\n", para->path, backup);
  struct stat st {};
  if (backup[0] == '\0' || stat(backup, &st) != 0) return -1;
  char backup_digest[kHashTextBytes] = {};
  if (get_file_hash_2n(backup, backup_digest) == 0 && same_digest(backup_digest, old_digest(para))) {
    fota_log("file (%s) corrupt, backup is ok!\n", para->path);
    return FILE_STATE_HALF_WRITTEN;
  }
  fota_log("file (%s) corrupt, but backup is not ok!\n", para->path);
  return -1;
}

// Copies and then hashes the copy against the old digest, up to kBackupTries times. Because the
// digest comes from the line and not from the file, a source that changed since it was classified
// fails as well. The count in the log is the number of failed tries, so 0 means the first one
// worked.
int backup_fs_src_file(const char *file, const char *backup, const char *expected_digest) {
  for (int failed = 0; failed < kBackupTries; ++failed) {
    if (copy_file(file, backup) != 0) continue;
    // Read back: a short or failed copy must not pass for the old content.
    char digest[kHashTextBytes] = {};
    if (get_file_hash_2n(backup, digest) != 0 || !same_digest(digest, expected_digest)) continue;
    fota_log("Backup %s to %s success in count:%d!\n", file, backup, failed);
    return 0;
  }
  fota_log("Backup %s to %s fail!\n", file, backup);
  return -1;
}

// Entry point for one line. It rejects bad targets, hash types and digests once, before any state
// is recorded, and then picks the compressed or uncompressed way from the target's present
// content.
int upgrade_fs_handle_modify_file(line_para *para, const char *mount_point, partition_device_data *d,
                                  int partition_num) {
  char target[kFsPathBytes];
  if (fs_target_path(para, mount_point, target, sizeof target) != 0) return -1;
  struct stat st {};
  // lstat looks at the name itself, where stat would follow a link. A target that does not exist
  // passes this test and is left to the later state check, which can still find the old content in
  // the backup.
  if (lstat(target, &st) == 0 && !S_ISREG(st.st_mode)) {
    // Patching through a link would change what it points to.
    fota_log("Line %d: %s is not a regular file\n", para->line_num, target);
    return -1;
  }
  if (!good_hash_type() || !line_digests_whole(para)) return -1;
  // is_lzma answers 0 for yes, the reverse of a boolean.
  if (is_lzma(target) == 0) {
    fota_log("%s is lzma file!\n", target);
    return upgrade_fs_handle_modify_file_compressed(para, mount_point, d, partition_num);
  }
  fota_log("%s is not lzma file!\n", target);
  return upgrade_fs_handle_modify_file_uncompressed(para, mount_point, d, partition_num);
}

int upgrade_fs_handle_modify_file_uncompressed(line_para *para, const char *mount_point, partition_device_data *d,
                                               int partition_num) {
  char target[kFsPathBytes];
  if (fs_target_path(para, mount_point, target, sizeof target) != 0) return -1;
  int state = get_file_upgrade_state(para, target);
  char patch_path[kFsPathBytes];
  if (fs_payload_path(d->name, para->second_path, patch_path, sizeof patch_path) != 0) {
    fota_log("Get patch file path fail!\n");
    return -1;
  }
  fota_log("Patch file path:%s\n", patch_path);
  size_t split = 0;
  int chunks = 0;
  int type = get_patch_type(patch_path, &split, &chunks);
  fota_log("Patch type:%d, splite size:%d, chunk num:%d\n", type, static_cast<int>(split), chunks);
  if (type == PATCH_TYPE_BSDIFF || (type == PATCH_TYPE_IMGDIFF && chunks == 1))
    return upgrade_fs_handle_modify_file_uncompressed_single(para, mount_point, d, partition_num, state, type);
  if (type == PATCH_TYPE_IMGDIFF) {
    if (split == 0 || chunks <= 0) {
      fota_log("Invalid patch: split size %zu, %d chunks\n", split, chunks);
      return -1;
    }
    return upgrade_fs_handle_modify_file_uncompressed_multi(para, mount_point, d, partition_num, state, split,
                                                            chunks);
  }
  return -1;
}
