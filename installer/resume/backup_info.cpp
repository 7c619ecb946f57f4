#include "installer/resume/backup_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "installer/package/delta_format.h"
#include "installer/package/delta_package.h"
#include "installer/resume/hash_helpers.h"
#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"
#include "common/unique_fd.h"

namespace {

// Counts the terminating zero, so folder and file name together may take 255 characters.
constexpr size_t kPathBytes = 256;
constexpr int32_t kOpenReadWriteCreate = PELK_OPEN_RDWR | PELK_OPEN_CREATE;  // flags 12

// delta_version decides which of md5 and sha is in use; the other one stays null. Both are null
// before init_backup_info and after release_record, and this is how the other functions tell that
// there is no record.
struct RecordState {
  char delta_version = 0;
  char hash_type = 0;
  upgrade_private_info *md5 = nullptr;
  upgrade_private_info_sha *sha = nullptr;
  char main_path[kPathBytes] = {};
  char bak_path[kPathBytes] = {};
  char data_path[kPathBytes] = {};
  char marker_path[kPathBytes] = {};
};
RecordState g_record;

bool md5_form() { return g_record.delta_version == kDeltaVersionMd5; }
size_t record_size() { return md5_form() ? sizeof(upgrade_private_info) : sizeof(upgrade_private_info_sha); }
void *record_bytes() {
  return md5_form() ? static_cast<void *>(g_record.md5) : static_cast<void *>(g_record.sha);
}
bool have_record() { return record_bytes() != nullptr; }

// Digest length n of the kept hash type, or 0 after "Wrong hash type:%c!" under op.
int kept_hash_n(const char *op) {
  int n = hash_type_length(g_record.hash_type);
  if (n == 0) fota_log_as(op, "Wrong hash type:%c!\n", g_record.hash_type);
  return n;
}

// Runs f on the in-memory record of the current form; the fields shared by
// both forms have the same names.
template <class F>
void with_record(F f) {
  // f must compile for both record types, so callers pass generic lambdas. Without a record f
  // isn't called at all, so a caller sets its default result beforehand.
  if (md5_form()) {
    if (g_record.md5 != nullptr) f(*g_record.md5);
  } else if (g_record.sha != nullptr) {
    f(*g_record.sha);
  }
}

char *sha_src_hash(upgrade_private_info_sha &r) { return r.seg_hashes; }
// seg_hashes holds two texts of 2n characters back to back, without a separator: with n = 32 the
// source hash starts at 0 and the destination hash at 64. Both ends must therefore use the same n.
char *sha_dst_hash(upgrade_private_info_sha &r, int n) { return r.seg_hashes + 2 * n; }

// The pointers are cleared so that a second call is harmless and have_record turns false. Version,
// hash type and paths stay.
void release_record() {
  std::free(g_record.md5);
  std::free(g_record.sha);
  g_record.md5 = nullptr;
  g_record.sha = nullptr;
}

// A fresh record: nothing done yet, tied to the open package.
int make_fresh_record() {
  const unsigned char *package_hash = get_delta_hash();
  if (md5_form()) {
    upgrade_private_info &r = *g_record.md5;
    std::memset(&r, 0, sizeof r);
    // The numbers start at -1 because 0 is a real index; a zeroed record would seem to be about
    // partition 0.
    r.partition_num = -1;
    r.file_num = -1;
    r.seg_num = -1;
    if (package_hash != nullptr) std::memcpy(r.delta_hash, package_hash, sizeof r.delta_hash);
    return 0;
  }
  // The digest length depends on the hash type in this form, so an unknown type leaves the record
  // unusable.
  int n = kept_hash_n("init_backup_info");
  if (n == 0) return -1;
  upgrade_private_info_sha &r = *g_record.sha;
  std::memset(&r, 0, sizeof r);
  r.partition_num = -1;
  r.file_num = -1;
  r.seg_num = -1;
  if (package_hash != nullptr) std::memcpy(r.delta_hash, package_hash, n);
  return 0;
}

// A file list counts as in progress only while one of its files is half
// rewritten: its other lines are each whole, old or new, at any moment.
template <class R>
bool record_in_progress(const R &r) {
  if (r.upgrade_type == UPGRADE_TYPE_FS) return r.file_operation == RECORD_STEP_UPGRADING;
  return r.operation == RECORD_STEP_UPGRADING || r.file_operation == RECORD_STEP_UPGRADING;
}

// Whether a record image of the given form says a step is in progress.
bool in_progress_bytes(const unsigned char *bytes, bool md5) {
  // The image is copied into a real struct because the byte buffer need not be aligned for one.
  if (md5) {
    upgrade_private_info r;
    std::memcpy(&r, bytes, sizeof r);
    return record_in_progress(r);
  }
  upgrade_private_info_sha r;
  std::memcpy(&r, bytes, sizeof r);
  return record_in_progress(r);
}

void log_restored(const char *op) {
  if (md5_form()) {
    const upgrade_private_info &r = *g_record.md5;
    fota_log_as(op, "upgrade_private_info partition_num=%d,operation=%d\n", r.partition_num, r.operation);
  } else {
    const upgrade_private_info_sha &r = *g_record.sha;
    fota_log_as(op, "upgrade_private_info_sha partition_num=%d,operation=%d\n", r.partition_num, r.operation);
  }
}

}  // namespace

// Both copies, main first: at any moment at most one of them is being
// rewritten, so an interruption leaves the other intact.
int write_private_info_to_both_files() {
  // The second copy is written even when the first one failed, and one good copy is enough: main
  // failed and bak written still gives 0.
  int main_ret = write_private_info_to_backup_file(0);
  int bak_ret = write_private_info_to_backup_file(1);
  return (main_ret != 0 && bak_ret != 0) ? -1 : 0;
}

const char *get_backup_file_path(int type) {
  if (type == 0) return g_record.main_path;
  if (type == 1) return g_record.bak_path;
  fota_log("Invalid file type : %d\n", type);
  return nullptr;
}

// Null when the other form is in use. The record stays owned by this module, so the pointer is
// dead after the next init_backup_info or deinit_backup_info.
upgrade_private_info *get_upgrade_private_info() { return md5_form() ? g_record.md5 : nullptr; }
upgrade_private_info_sha *get_upgrade_private_info_sha() { return md5_form() ? nullptr : g_record.sha; }
size_t private_info_size() { return record_size(); }

// Replaces one copy with the record in memory, by deleting, creating, writing, syncing and closing
// in this order. The result is 0 only if each step worked.
int write_private_info_to_backup_file(int type) {
  const char *path = get_backup_file_path(type);
  if (path == nullptr || !have_record()) return -1;
  int32_t fd = -1;
  bool ok = false;
  // Runs once; a break from any step leads to the shared clean-up below.
  do {
    // Starting from no file keeps an old, longer record from leaving its tail behind, and
    // file_in_progress goes by the exact size.
    if (PELK_DeleteFile(nullptr, path) != 0) {
      fota_log("delete file %s failed\n", path);
      break;
    }
    if (PELK_OpenFile(nullptr, path, kOpenReadWriteCreate, &fd) != 0) {
      fota_log("open %s failed\n\n", path);
      break;
    }
    if (PELK_WriteFile(nullptr, fd, 0, record_bytes(), static_cast<int32_t>(record_size())) != 0) {
      fota_log("write current_private_finished_info %s failed\n", path);
      break;
    }
    if (PELK_SyncFile(nullptr, fd) != 0) {
      fota_log("PELK_SyncFile %s failed\n", path);
      break;
    }
    // fd is cleared before the close, so that the clean-up doesn't close it again when the close
    // fails.
    int32_t closing = fd;
    fd = -1;
    if (PELK_CloseFile(nullptr, closing) != 0) {
      fota_log("close file %s failed\n", path);
      break;
    }
    ok = true;
  } while (false);
  if (ok) return 0;
  if (fd >= 0) PELK_CloseFile(nullptr, fd);
  PELK_DeleteFile(nullptr, path);  // never leave a partial copy behind
  return -1;
}

// The return value tells whether the file could be examined, and *validity whether it holds a full
// record: 0 if too short, 1 if read. The other paths may leave *validity unset, so callers preset
// it. Whether the record fits the open package is left to is_backup_info_correct.
int get_back_private_info_from_file(int type, void *record, int *validity) {
  if (type != 0 && type != 1) {
    fota_log("Back up file path is null, type:%d\n", type);
    return -1;
  }
  const char *path = type == 0 ? g_record.main_path : g_record.bak_path;
  if (PELK_CheckFileExistence(nullptr, path) != 0) return kBackupFileMissing;
  int32_t fd = -1;
  if (PELK_OpenFile(nullptr, path, kOpenReadWriteCreate, &fd) != 0) {
    fota_log("open %s failed\n", path);
    return kBackupFileError;
  }
  int32_t size = PELK_GetFileSize(nullptr, fd);
  // The current form sets the size. A longer file passes, and only its first bytes are read.
  int32_t want = static_cast<int32_t>(record_size());
  if (size < want) {
    fota_log("Get %s file size failed\n", path);
    *validity = 0;
  } else if (PELK_ReadFile(nullptr, fd, 0, record, want) != want) {
    fota_log(md5_form() ? "Read main_private_info_md5 failed\n" : "Read main_private_info_sha failed\n");
    PELK_CloseFile(nullptr, fd);
    return kBackupFileError;
  } else {
    fota_log("Read %s file success!\n", path);
    *validity = 1;
  }
  if (PELK_CloseFile(nullptr, fd) != 0) {
    fota_log("close file failed\n");
    return kBackupFileError;
  }
  return kBackupFileExamined;
}

// Returns 0 if the record was made for the open package, judged by the package digest stored in
// it, and -1 otherwise.
int is_backup_info_correct(const void *record) {
  if (record == nullptr) return -1;
  // An MD5 digest has 16 bytes; the sha form replaces this with the length for its hash type.
  int n = 16;
  const unsigned char *stored = nullptr;
  if (md5_form()) {
    stored = static_cast<const upgrade_private_info *>(record)->delta_hash;
  } else {
    n = kept_hash_n(__func__);
    if (n == 0) return -1;
    stored = static_cast<const upgrade_private_info_sha *>(record)->delta_hash;
  }
  const unsigned char *package_hash = get_delta_hash();
  // If the package has no hash, no record can match it.
  if (package_hash != nullptr && std::memcmp(stored, package_hash, n) == 0) return 0;
  print_hash(md5_form() ? "Backup_md5" : "Backup_hash", stored, n);
  if (package_hash != nullptr) print_hash(md5_form() ? "Delta_md5" : "Delta_hash", package_hash, n);
  return -1;
}

int clear_backup_files() {
  fota_log("clear back up files!\n");
  // The data backup comes last: if a record file can't be deleted, the function returns with the
  // data backup untouched.
  for (const char *path : {g_record.main_path, g_record.bak_path, g_record.data_path}) {
    if (PELK_DeleteFile(nullptr, path) != 0) {
      fota_log("delete %s failed\n", path);
      return -1;
    }
  }
  return 0;
}

// Removes the data backup but leaves the record. The folder is synced so that the removal itself
// is on disk before the caller goes on.
int drop_data_backup() {
  if (PELK_DeleteFile(nullptr, g_record.data_path) != 0) {
    fota_log("delete %s failed\n", g_record.data_path);
    return -1;
  }
  return sync_folder(get_upgrade_temp_path());
}

int mark_recovery_pass_done() {
  const char *path = g_record.marker_path;
  // The marker stays empty, since clear_recovery_pass_record tests only whether it exists. The
  // file is synced first and its folder afterwards, so that the new name lasts too.
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0 || fsync(fd.get()) != 0 || fd.close() != 0 || sync_folder(get_upgrade_temp_path()) != 0) {
    fota_log("mark %s failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

namespace {

// A record beside the recovery marker is the finished recovery pass's: the
// system pass clears it (the marker last, so that a cut in between repeats
// this) and starts afresh.
int clear_recovery_pass_record() {
  const char *marker = g_record.marker_path;
  // Without a marker there is nothing to clear, and that counts as success.
  if (access(marker, F_OK) != 0) return 0;
  fota_log("record of the finished recovery pass cleared\n");
  // The sync has to come before the marker is deleted; otherwise the marker could vanish from disk
  // first and leave the old record looking current.
  if (clear_backup_files() != 0 || sync_folder(get_upgrade_temp_path()) != 0) return -1;
  if (PELK_DeleteFile(nullptr, marker) != 0) {
    fota_log("delete %s failed\n", marker);
    return -1;
  }
  return sync_folder(get_upgrade_temp_path());
}

}  // namespace

// Deletes the destination before copying, so a failed copy can leave no file at dst. A caller must
// not pass the last good copy as dst.
int copy_file(const char *src, const char *dst) {
  if (src == nullptr || dst == nullptr) return -1;
  if (PELK_DeleteFile(nullptr, dst) != 0) {
    fota_log("delete %s failed\n", dst);
    return -1;
  }
  if (PELK_CopyFile(nullptr, src, dst) != 0) {
    fota_log("copy %s to %s failed\n", src, dst);
    return -1;
  }
  fota_log("copy %s to %s successfully\n", src, dst);
  return 0;
}

// Returns 1 if a record was restored, 0 if there is none to use and -1 on failure. The record in
// memory changes only in the first case.
int set_upgrade_private_info_from_backup_file() {
  if (!have_record()) return -1;
  const size_t size = record_size();
  // Both buffers have the size of the sha form and serve the md5 form as well.
  unsigned char main_record[sizeof(upgrade_private_info_sha)] = {};
  unsigned char bak_record[sizeof(upgrade_private_info_sha)] = {};
  if (access(g_record.main_path, F_OK) != 0 && access(g_record.bak_path, F_OK) != 0) {
    fota_log("main and bak bakup files all not exist!\n");
    return 0;
  }
  // -1 stands for not examined and differs from the 0 of a short file; the choice below accepts
  // only 1.
  int main_valid = -1;
  int bak_valid = -1;
  int main_state = get_back_private_info_from_file(0, main_record, &main_valid);
  int bak_state = get_back_private_info_from_file(1, bak_record, &bak_valid);
  fota_log("backup_file_main_state= %d backup_file_minor_state = %d!\n", main_state, bak_state);
  // One copy that could be examined is enough to go on.
  if (main_state != kBackupFileExamined && bak_state != kBackupFileExamined) {
    fota_log("Get backup info fail!\n");
    return -1;
  }
  fota_log("private_info_backup_validation= %d private_info_backup_bak_validation = %d!\n", main_valid, bak_valid);

  // The main copy first; the other copy is tried too, so that a spoiled main copy
  // never takes a good backup copy (and the data backup) with it.
  const unsigned char *chosen = nullptr;
  bool chosen_main = false;
  bool any_valid = false;
  bool any_in_progress = false;
  // With a main copy that is too short and a matching backup copy, the first round is skipped and
  // the second one picks the backup. A full record of another package isn't chosen either, but it
  // still counts for any_valid and any_in_progress.
  for (int type : {0, 1}) {
    const unsigned char *candidate = type == 0 ? main_record : bak_record;
    if ((type == 0 ? main_valid : bak_valid) != 1) continue;
    any_valid = true;
    if (in_progress_bytes(candidate, md5_form())) any_in_progress = true;
    if (is_backup_info_correct(candidate) == 0) {
      chosen = candidate;
      chosen_main = type == 0;
      break;
    }
  }
  if (!any_valid) {
    fota_log("Main back up file and minor backup fail are all invalid!\n");
    return -1;
  }
  if (chosen == nullptr) {
    // The files belong to another package. While they say a partition is being
    // rewritten, its data backup may be the only good copy left: keep them.
    if (any_in_progress) {
      fota_log("record of another package is in progress, files kept\n");
      return 0;
    }
    // A record of another package with no step in progress has no more use, so its files make way
    // for the new upgrade.
    if (clear_backup_files() != 0) {
      fota_log("clear backup file fail!\n");
      return -1;
    }
    return 0;
  }
  // Brings the two files back in line with the chosen record. The sha form always refreshes the
  // backup copy and treats a failed copy as an error; the md5 form copies main to bak only if bak
  // held no full record, and merely logs a failure.
  if (chosen_main) {
    if ((!md5_form() || bak_valid != 1) &&
        copy_file(g_record.main_path, g_record.bak_path) != 0) {
      fota_log(md5_form() ? "copy backup main to backup bak fail!\n" : "Copy file fail!\n");
      if (!md5_form()) return -1;
    }
  } else if (copy_file(g_record.bak_path, g_record.main_path) != 0) {
    fota_log(md5_form() ? "copy backup bak to backup main fail!\n" : "Copy file fail!\n");
    if (!md5_form()) return -1;
  }
  // Nothing has touched the record in memory up to here, so the earlier returns leave it as it
  // was.
  std::memcpy(record_bytes(), chosen, size);
  if (md5_form()) {
    const upgrade_private_info &r = *g_record.md5;
    fota_log("upgrade_private_info partition_num=%d,operation=%d\n", r.partition_num, r.operation);
    fota_log("upgrade_private_info seg_num=%d,src_hash=%.32s,dst_hash=%.32s\n", r.seg_num, r.src_hash, r.dst_hash);
  } else {
    upgrade_private_info_sha &r = *g_record.sha;
    // n can't be 0 here: is_backup_info_correct accepts a sha record only with a known hash type.
    int n = hash_type_length(g_record.hash_type);
    fota_log("upgrade_private_info_sha partition_num=%d,operation=%d\n", r.partition_num, r.operation);
    fota_log("upgrade_private_info_sha seg_num=%d,src_hash=%.*s,dst_hash=%.*s\n", r.seg_num, 2 * n, sha_src_hash(r),
             2 * n, sha_dst_hash(r, n));
  }
  return 1;
}

// Must run with the package open, because version, hash type and package digest come from it.
// Returns 0 with a record in memory, restored or fresh, and -1 with none.
int init_backup_info() {
  const char *folder = get_upgrade_temp_path();
  // Folder and name are joined without a separator between them, so one of the two has to bring
  // it.
  std::snprintf(g_record.main_path, kPathBytes, "%s%s", folder, kPrivateInfoName);
  std::snprintf(g_record.bak_path, kPathBytes, "%s%s", folder, kPrivateInfoBakName);
  std::snprintf(g_record.data_path, kPathBytes, "%s%s", folder, kDataBackupName);
  std::snprintf(g_record.marker_path, kPathBytes, "%s%s", folder, kRecoveryDoneName);
  // Lets a repeated call replace the earlier record instead of leaking it.
  release_record();
  // md5_form depends on this, so it has to be set before the record is allocated or read.
  g_record.delta_version = get_delta_version();
  g_record.hash_type = get_hash_type();

  if (md5_form())
    g_record.md5 = static_cast<upgrade_private_info *>(std::calloc(1, sizeof(upgrade_private_info)));
  else
    g_record.sha = static_cast<upgrade_private_info_sha *>(std::calloc(1, sizeof(upgrade_private_info_sha)));
  if (!have_record()) {
    fota_log("Malloc for backup info failed!Malloc size:%d\n", static_cast<int>(record_size()));
    fota_log_as("init_interrupt_info", "Init backup info fail!\n");
    return -1;
  }
  // This comes before the restore; otherwise the finished record of the recovery pass would be
  // taken for progress of this one.
  if (get_update_system() == 1 && clear_recovery_pass_record() != 0) {
    fota_log_as("init_interrupt_info", "Init backup info fail!\n");
    release_record();
    return -1;
  }
  // Any result but 1 leads to a fresh record, so an unreadable old record doesn't stop the
  // upgrade.
  if (set_upgrade_private_info_from_backup_file() == 1) {
    fota_log(md5_form() ? "restore upgrade_private_info from backup file success!\n"
                        : "restore upgrade_private_info_sha from backup file success!\n");
    log_restored(__func__);
    return 0;
  }
  fota_log(md5_form() ? "upgrade_private_info init!\n" : "upgrade_private_info_sha init!\n");
  if (make_fresh_record() != 0) {
    fota_log_as("init_interrupt_info", "Init backup info fail!\n");
    release_record();
    return -1;
  }
  return 0;
}

// Drops only the memory, not the files. Afterwards is_upgrade_in_progress finds no record and
// reads the files instead.
void deinit_backup_info() { release_record(); }

namespace {

// One record file read without a package: its form is told by its size.
// 1 in progress, 0 not, -1 unreadable or missing.
int file_in_progress(const char *path) {
  unsigned char bytes[sizeof(upgrade_private_info_sha)] = {};
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  size_t got = std::fread(bytes, 1, sizeof bytes, f);
  // Tries for one more byte, so that a file longer than the larger form isn't taken for a record.
  bool more = std::fgetc(f) != EOF;
  std::fclose(f);
  if (more) return -1;
  if (got != sizeof(upgrade_private_info) && got != sizeof(upgrade_private_info_sha)) return -1;
  // Telling the forms apart this way relies on the two structs having different sizes.
  return in_progress_bytes(bytes, got == sizeof(upgrade_private_info)) ? 1 : 0;
}

int files_fail_count(bool raise) {
  char main_path[kPathBytes], bak_path[kPathBytes];
  std::snprintf(main_path, sizeof main_path, "%s%s", get_upgrade_temp_path(), kPrivateInfoName);
  std::snprintf(bak_path, sizeof bak_path, "%s%s", get_upgrade_temp_path(), kPrivateInfoBakName);
  // Main copy first, as every record write does.
  int main_count = record_file_fail_count(main_path, raise ? 1 : 0, false);
  int bak_count = record_file_fail_count(bak_path, raise ? 1 : 0, false);
  return main_count > bak_count ? main_count : bak_count;
}

}  // namespace

int record_file_fail_count(const char *path, int32_t change, bool set) {
  unsigned char bytes[sizeof(upgrade_private_info_sha) + 1] = {};
  const bool write = set || change != 0;
  int fd = open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = pread(fd, bytes, sizeof bytes, 0);
  size_t at = 0;
  if (got == static_cast<ssize_t>(sizeof(upgrade_private_info)))
    at = offsetof(upgrade_private_info, update_system_fail_count);
  else if (got == static_cast<ssize_t>(sizeof(upgrade_private_info_sha)))
    at = offsetof(upgrade_private_info_sha, update_system_fail_count);
  int32_t count = -1;
  if (at != 0) {
    std::memcpy(&count, bytes + at, sizeof count);
    if (write) {
      count = set ? change : count + change;
      if (pwrite(fd, &count, sizeof count, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof count) ||
          fsync(fd) != 0)
        count = -1;
    }
  }
  close(fd);
  return count;
}

bool record_file_in_progress(const unsigned char *bytes, size_t size) {
  if (size != sizeof(upgrade_private_info) && size != sizeof(upgrade_private_info_sha)) return false;
  return in_progress_bytes(bytes, size == sizeof(upgrade_private_info));
}

int get_record_files_fail_count() { return files_fail_count(false); }
int raise_record_files_fail_count() { return files_fail_count(true); }

// A record in memory decides alone; the files are read only if there is none.
int is_upgrade_in_progress() {
  int result = 0;
  bool loaded = false;
  with_record([&](auto &r) {
    loaded = true;
    result = record_in_progress(r) ? 1 : 0;
  });
  if (!loaded) {
    char main_path[kPathBytes], bak_path[kPathBytes];
    // The paths are built here because init_backup_info may not have run, which would leave those
    // in g_record empty.
    std::snprintf(main_path, sizeof main_path, "%s%s", get_upgrade_temp_path(), kPrivateInfoName);
    std::snprintf(bak_path, sizeof bak_path, "%s%s", get_upgrade_temp_path(), kPrivateInfoBakName);
    int main_state = file_in_progress(main_path);
    int bak_state = file_in_progress(bak_path);
    bool any_file = access(main_path, F_OK) == 0 || access(bak_path, F_OK) == 0;
    // In doubt the answer is yes. If a file exists but neither can be read as a record, the result
    // is 1; if one copy says 0 and the other is unreadable, it is 0; with no files at all it is 0.
    if (main_state == 1 || bak_state == 1 || (any_file && main_state != 0 && bak_state != 0)) result = 1;
  }
  if (result == 1) fota_log("an upgrade step is in progress, its backup is kept\n");
  return result;
}

int set_private_info_partition_not_started(int partition_num) {
  if (!have_record()) return -1;
  with_record([&](auto &r) {
    r.partition_num = partition_num;
    r.operation = RECORD_STEP_NOT_STARTED;
    r.file_num = -1;
    r.file_operation = RECORD_STEP_NOT_STARTED;
  });
  return write_private_info_to_both_files();
}

int set_private_info_file_line_done(int partition_num, int file_num) {
  if (!have_record()) return -1;
  with_record([&](auto &r) {
    r.partition_num = partition_num;
    r.upgrade_type = UPGRADE_TYPE_FS;
    r.operation = RECORD_STEP_UPGRADING;
    r.file_num = file_num;
    r.file_operation = RECORD_STEP_FINISHED;
  });
  return write_private_info_to_both_files();
}

int set_private_info_partition_upgrading_and_backup_hash(void *, int partition_num, int upgrade_type, int file_num,
                                                         const unsigned char *digest) {
  if (!have_record()) return -1;
  int n = 16;
  if (!md5_form() && digest != nullptr) {
    n = kept_hash_n(__func__);
    if (n == 0) {
      g_record.sha->partition_num = partition_num;
      g_record.sha->operation = RECORD_STEP_UPGRADING;
      return -1;
    }
  }
  with_record([&](auto &r) {
    r.partition_num = partition_num;
    r.operation = RECORD_STEP_UPGRADING;
    if (digest != nullptr) std::memcpy(r.data_backup_hash, digest, n);
    r.upgrade_type = upgrade_type;
    if (upgrade_type == UPGRADE_TYPE_FS) {
      r.file_num = file_num;
      r.file_operation = RECORD_STEP_UPGRADING;
    } else {
      r.file_num = -1;
    }
  });
  if (write_private_info_to_both_files() != 0) return -1;
  const char *op = __func__;
  with_record([&](auto &r) {
    fota_log_as(op, "partition_num %d file_num %d set upgrading\n", r.partition_num, r.file_num);
  });
  return 0;
}

int set_private_info_finished_and_backup(void *, int partition_num, int upgrade_type, int file_num) {
  if (!have_record()) return -1;
  with_record([&](auto &r) {
    r.partition_num = partition_num;
    r.file_num = file_num;
    if (upgrade_type == UPGRADE_TYPE_FS && file_num != -1) {
      r.file_operation = RECORD_STEP_FINISHED;
    } else {
      r.file_operation = RECORD_STEP_NOT_STARTED;
      r.operation = RECORD_STEP_FINISHED;
    }
  });
  if (write_private_info_to_both_files() != 0) return -1;
  const char *op = __func__;
  with_record([&](auto &r) {
    fota_log_as(op, "partition_num %d file_num %d set finished\n", r.partition_num, r.file_num);
  });
  return 0;
}

// Records which segment is being worked on, with its hashes before and after, and writes the
// record at once so that a resumed run can read them back.
int set_private_info_seg_hash_and_backup(void *, int seg_num, const char *src_hash, const char *dst_hash,
                                         int seg_operation) {
  if (!have_record() || src_hash == nullptr || dst_hash == nullptr) return -1;
  if (md5_form()) {
    upgrade_private_info &r = *g_record.md5;
    r.seg_num = seg_num;
    r.seg_operation = seg_operation;
    // Copies the full width of the field, so the caller's text must be at least that long. No
    // terminating zero is needed.
    std::memcpy(r.src_hash, src_hash, sizeof r.src_hash);
    std::memcpy(r.dst_hash, dst_hash, sizeof r.dst_hash);
  } else {
    upgrade_private_info_sha &r = *g_record.sha;
    r.seg_num = seg_num;
    r.seg_operation = seg_operation;
    // An unknown hash type ends the call before anything is written to disk, although the segment
    // number in memory has already changed.
    int n = kept_hash_n(__func__);
    if (n == 0) return -1;
    std::memcpy(sha_src_hash(r), src_hash, 2 * n);
    std::memcpy(sha_dst_hash(r, n), dst_hash, 2 * n);
  }
  return write_private_info_to_both_files();
}

// The counterpart of set_private_info_seg_hash_and_backup. The hash buffers must take the field
// size in the md5 form and 2n characters in the sha form, and no terminating zero is added.
int get_private_info_seg_info_hash(int *file_num, int *seg_num, char *src_hash, char *dst_hash, int *seg_operation) {
  if (!have_record()) return -1;
  if (md5_form()) {
    const upgrade_private_info &r = *g_record.md5;
    *file_num = r.file_num;
    *seg_num = r.seg_num;
    *seg_operation = r.seg_operation;
    std::memcpy(src_hash, r.src_hash, sizeof r.src_hash);
    std::memcpy(dst_hash, r.dst_hash, sizeof r.dst_hash);
    return 0;
  }
  upgrade_private_info_sha &r = *g_record.sha;
  int n = kept_hash_n(__func__);
  if (n == 0) return -1;
  *file_num = r.file_num;
  *seg_num = r.seg_num;
  *seg_operation = r.seg_operation;
  std::memcpy(src_hash, sha_src_hash(r), 2 * n);
  std::memcpy(dst_hash, sha_dst_hash(r, n), 2 * n);
  return 0;
}

int check_partition_upgrade_already(const char *name, int index) {
  const char *op = __func__;
  int result = 0;
  bool found = false;
  with_record([&](auto &r) {
    found = true;
    fota_log_as(op, "upgrade_private_info partition_num=%d,operation=%d,file_num=%d,file_operation=%d\n", r.partition_num,
             r.operation, r.file_num, r.file_operation);
    if (r.operation != RECORD_STEP_NOT_STARTED && index < r.partition_num) {
      fota_log_as(op, "partition_num is upgraded already!\n");
      result = 1;
    } else if (index == r.partition_num && r.operation == RECORD_STEP_FINISHED) {
      fota_log_as(op, "partition_name=%s partition_num=%d is upgraded already!\n", name, index);
      result = 1;
    } else if (index == r.partition_num && r.operation == RECORD_STEP_UPGRADING) {
      fota_log_as(op, "partition_name=%s partition_num=%d is upgrading last time!\n", name, index);
    } else {
      fota_log_as(op, "partition_name=%s partition_num=%d need update!\n", name, index);
    }
  });
  if (!found) fota_log_as(op, "partition_name=%s partition_num=%d need update!\n", name, index);
  return result;
}

int check_file_upgrade_already(int partition_index, int file_index) {
  int result = 0;
  with_record([&](auto &r) {
    if (partition_index == r.partition_num && r.partition_num != -1 &&
        ((r.file_operation != RECORD_STEP_NOT_STARTED && file_index < r.file_num) ||
         (r.file_operation == RECORD_STEP_FINISHED && file_index == r.file_num)))
      result = 1;
  });
  if (result == 1)
    fota_log("partition_num %d file_num %d upgraded already\n", partition_index, file_index);
  else
    fota_log("partition_num %d file_num %d is not upgraded!\n", partition_index, file_index);
  return result;
}

int check_file_line_in_progress(int partition_index, int file_index) {
  int result = 0;
  with_record([&](auto &r) {
    if (partition_index == r.partition_num && r.upgrade_type == UPGRADE_TYPE_FS && file_index == r.file_num &&
        r.file_operation == RECORD_STEP_UPGRADING)
      result = 1;
  });
  return result;
}

int check_image_half_upgrade(int index) {
  int result = 0;
  with_record([&](auto &r) {
    if (index == r.partition_num && r.operation == RECORD_STEP_UPGRADING) result = 1;
  });
  if (result == 1) fota_log("partition_num %d  upgrading last time!\n", index);
  return result;
}

// Replaces the data backup with these bytes and reports success only after they were synced and
// the file was closed.
int backup_partition_or_file_data(void *, const void *bytes, uint32_t len) {
  const char *path = g_record.data_path;
  if (PELK_DeleteFile(nullptr, path) != 0) {
    fota_log("delete file failed\n");
    return -1;
  }
  int32_t fd = -1;
  if (PELK_OpenFile(nullptr, path, kOpenReadWriteCreate, &fd) != 0) {
    fota_log("open %s failed\n", path);
    return -1;
  }
  // A partial backup is of no use and takes the room the record needs to count
  // the failure: it goes.
  auto failed = [&](const char *message, bool open) {
    fota_log_as("backup_partition_or_file_data", "%s", message);
    if (open) PELK_CloseFile(nullptr, fd);
    PELK_DeleteFile(nullptr, path);
    return -1;
  };
  // The file call takes a signed 32-bit length, so a larger one is refused before the cast could
  // turn it negative.
  if (len > static_cast<uint32_t>(INT32_MAX) ||
      PELK_WriteFile(nullptr, fd, -1, bytes, static_cast<int32_t>(len)) != 0)
    return failed("write upgrade_private_info failed\n", true);
  if (PELK_SyncFile(nullptr, fd) != 0) return failed("PELK_SyncFile failed\n", true);
  // false, because the close has already been tried and must not be repeated.
  if (PELK_CloseFile(nullptr, fd) != 0) return failed("close file failed\n", false);
  fota_log("data backuped successfully\n");
  return 0;
}

// Tells whether the data backup can be restored from: its size must be right and its digest must
// equal the given one. The size goes first, since it saves hashing a file that can't match.
int check_data_backup(uint32_t len, const unsigned char *digest) {
  int size = get_backup_file_size();
  // The sign is tested before the cast, which would turn -1 into 4294967295.
  if (size < 0 || static_cast<uint32_t>(size) != len) {
    fota_log("data backup holds %d bytes, %u expected\n", size, len);
    return -1;
  }
  int n = hash_type_length(g_record.hash_type);
  // Room for 128 characters and a terminating zero, twice the length of a 64-byte digest.
  char expected[129] = {};
  char found[129] = {};
  // n == 0 has to be ruled out first: comparing zero characters would report any two digests as
  // equal.
  if (n == 0 || invert_hash_n_to_2n(digest, expected) != 0 || get_file_hash_2n(g_record.data_path, found) != 0 ||
      std::memcmp(expected, found, 2 * n) != 0) {
    fota_log("data backup digest check failed\n");
    return -1;
  }
  return 0;
}

// Returns -1 on failure, so callers must test the sign before they use the result as a length.
int get_backup_file_size() {
  const char *path = g_record.data_path;
  int32_t fd = -1;
  if (PELK_OpenFile(nullptr, path, kOpenReadWriteCreate, &fd) != 0) {
    fota_log("open %s failed\n", path);
    return -1;
  }
  int32_t size = PELK_GetFileSize(nullptr, fd);
  if (PELK_CloseFile(nullptr, fd) != 0) {
    fota_log("close file failed\n");
    return -1;
  }
  fota_log("size:%d\n", size);
  return size;
}

// buf->data must point to room for len bytes; this function neither allocates nor checks that
// room.
int get_data_from_backup_file(uint32_t len, data_buffer *buf) {
  const char *path = g_record.data_path;
  if (buf == nullptr || buf->data == nullptr || len > static_cast<uint32_t>(INT32_MAX)) return -1;
  int32_t fd = -1;
  if (PELK_OpenFile(nullptr, path, kOpenReadWriteCreate, &fd) != 0) {
    fota_log("open %s failed\n", path);
    return -1;
  }
  // A backup shorter than asked for would hand out bytes it never held.
  if (PELK_ReadFile(nullptr, fd, 0, buf->data, static_cast<int32_t>(len)) != static_cast<int32_t>(len)) {
    fota_log("read upgrade_private_info failed\n");
    PELK_CloseFile(nullptr, fd);
    return -1;
  }
  // Set only after a full read, so buf->len never counts bytes that didn't arrive. If the close
  // fails afterwards, the buffer is filled although the result is -1.
  buf->len = len;
  if (PELK_CloseFile(nullptr, fd) != 0) {
    fota_log("close file failed\n");
    return -1;
  }
  return 0;
}
