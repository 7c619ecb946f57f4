#include "installer/engine/fs_upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "installer/engine/fs_internal.h"
#include "installer/engine/fs_paths.h"
#include "installer/engine/partition_upgrade.h"
#include "installer/package/delta_package.h"
#include "installer/package/payload.h"
#include "installer/resume/backup_info.h"
#include "installer/resume/hash_helpers.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"
#include "installer/util/zip_path.h"

using fs_internal::digest_chars;

namespace {

using handler_fn = int (*)(line_para *, const char *, partition_device_data *, int);

// Slot numbers of the field kinds.
enum { kSlotOp, kSlotPath, kSlotSecond, kSlotDigest1, kSlotDigest2, kSlotMode, kSlotOwner, kSlotGroup };

struct operation {
  const char *keyword;
  int slots[8];
  int slot_count;
  int last_token;
  handler_fn handler;
};

// Position in the slots list is the token's index, the value is the field it fills. In an "A" line
// token 2 is the digest, so its entry holds 3 (kSlotDigest1) and the second path is skipped. A new
// operation needs a row here, and parsing and dispatch both pick it up.
const operation kOperations[] = {
    {"M", {0, 1, 2, 3, 4, 5, 6, 7}, 8, 7, upgrade_fs_handle_modify_file},
    {"A", {0, 1, 3, 5, 6, 7}, 6, 7, upgrade_fs_handle_add_file},
    {"AL", {0, 1, 2}, 3, 2, upgrade_fs_handle_add_link},
    {"D", {0, 1}, 2, 1, upgrade_fs_handle_delete_file},
    {"AD", {0, 1, 5, 6, 7}, 5, 7, upgrade_fs_handle_add_directory},
    {"DD", {0, 1}, 2, 1, upgrade_fs_handle_delete_directory},
};

const operation *find_operation(const char *keyword) {
  for (const operation &op : kOperations)
    if (std::strcmp(op.keyword, keyword) == 0) return &op;
  return nullptr;
}

struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};

bool exists_no_follow(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0;
}

// Deleting or creating an entry leaves no file half written, and doing it
// again is harmless: the line is recorded once it is done, never as in
// progress, so a cut in it keeps no backup and no recovery boot waiting on it.
int mark_line_done(const line_para *para, int partition_num) {
  if (set_private_info_file_line_done(partition_num, para->line_num) != 0) {
    fota_log_as("upgrade_fs", "set_private_info_finished_and_backup failed\n");
    return -1;
  }
  return 0;
}

}  // namespace

int fs_internal::digest_chars() { return 2 * hash_type_length(get_hash_type()); }

// The offset must match the layout init_line_para sets up: with 64-character digests the second
// one starts at byte 65.
const char *line_second_digest(const line_para *para) {
  int n = digest_chars();
  return para->digests + (n > 0 ? n + 1 : 0);
}

char *line_second_digest(line_para *para) {
  int n = digest_chars();
  return para->digests + (n > 0 ? n + 1 : 0);
}

int init_line_para(const char *keyword, line_para *para, line_slots *slots) {
  slots->last_token = -1;
  slots->count = 0;
  const operation *op = keyword != nullptr ? find_operation(keyword) : nullptr;
  if (op == nullptr) {
    fota_log("Find line_para fail!\n\n");
    return -1;
  }
  char type = get_hash_type();
  if (hash_type_length(type) == 0) {
    fota_log("Wrong hash type:%c\n", type);
    return -1;
  }
  const size_t n2 = static_cast<size_t>(digest_chars());
  const line_slot all[8] = {
      {para->operation, sizeof para->operation - 1},
      {para->path, sizeof para->path - 1},
      {para->second_path, sizeof para->second_path - 1},
      {para->digests, n2},
      {para->digests + n2 + 1, n2},
      {para->mode, sizeof para->mode - 1},
      {para->owner, sizeof para->owner - 1},
      {para->group, sizeof para->group - 1},
  };
  for (int i = 0; i < op->slot_count; ++i) slots->slot[i] = all[op->slots[i]];
  slots->count = op->slot_count;
  slots->last_token = op->last_token;
  return 0;
}

int parse_filelist_line(const char *line, line_para *para) {
  if (line == nullptr || para == nullptr) return -1;
  char text[kLineBytes];
  // strtok_r writes terminators into its input, so it works on a copy and the caller's line stays
  // whole.
  std::snprintf(text, sizeof text, "%s", line);
  char *save = nullptr;
  char *token = strtok_r(text, ";", &save);
  if (token == nullptr) return -1;
  line_slots slots{};
  // The result needs no check: on failure the slot count is 0, and the loop below returns -1 on
  // its first pass.
  init_line_para(token, para, &slots);
  // The first pass stores the keyword, already split off above; later tokens are fetched at the
  // end of each pass. "D;a/b\n" stores "D" in operation, then "a/b" in path, and stops at index 1.
  // When a line has too few tokens the loop ends early, and the missing fields keep what the
  // caller put there.
  for (int i = 0;; ++i) {
    if (i >= slots.count) return -1;  // no slot for this token
    const line_slot &slot = slots.slot[i];
    size_t len = std::strlen(token);
    if (len > slot.max_len) return -1;
    std::memcpy(slot.dest, token, len);
    slot.dest[len] = '\0';
    if (len > 0 && slot.dest[len - 1] == '\n') slot.dest[len - 1] = '\0';
    if (i == slots.last_token) break;
    token = strtok_r(nullptr, ";", &save);
    if (token == nullptr) break;
  }
  // Every path stays below the mount point and every patch below the unpacked
  // folder; a link target is stored as it stands.
  if (has_parent_component(para->path)) return -1;
  // Only "M" uses the second field as a file name of ours. For "AL" it is a link target, where
  // ".." is legitimate.
  if (std::strcmp(para->operation, "M") == 0 && has_parent_component(para->second_path)) return -1;
  return 0;
}

// The last component is not followed, so handlers delete or replace a link itself and not the file
// behind it. A resolved path longer than the caller's buffer fails the line.
int fs_target_path(const line_para *para, const char *mount_point, char *out, size_t size) {
  if (resolve_beneath(mount_point, para->path, last_link::kept, out, size) != 0) {
    fota_log("Line %d: path %s is refused\n", para->line_num, para->path);
    return -1;
  }
  return 0;
}

int fs_payload_path(const char *partition, const char *rel, char *out, size_t size) {
  char root[kFsPathBytes] = {};
  // Stricter than the resolver: a ".." is refused here even if it would stay inside the unzip
  // root.
  if (get_fs_unzip_root_path(partition, root, sizeof root) != 0 || has_parent_component(rel)) return -1;
  return resolve_beneath(root, rel, last_link::followed, out, size);
}

int fs_attribute_text(const line_para *para, char *out, size_t size) {
  int n = std::snprintf(out, size, "%s:%s:%s", para->mode, para->owner, para->group);
  // Returns the length without the terminator, so callers pass len + 1. Cut text is an error, as
  // it could name another owner or group.
  return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

int upgrade_fs() {
  partition_device_data &d = g_partition_device_data;
  show_mem_info();
  if (unpack_fs_payload(d) != 0) return -1;
  return upgrade_fs_update_from_filelist(&d, d.partition_num);
}

int upgrade_fs_update_from_filelist(partition_device_data *d, int partition_num) {
  char list_path[kFsPathBytes] = {};
  if (get_fs_filelist_file_path(d->name, list_path, sizeof list_path) != 0) {
    fota_log("Get partition [%s] filelist path error!\n", d->name);
    fota_log_as("upgrade_fs", "fs_upgrade failed\n");
    return -1;
  }
  std::unique_ptr<FILE, file_closer> list(std::fopen(list_path, "r"));
  if (!list) {
    fota_log("Open filelist file error, file path:%s !\n", list_path);
    fota_log_as("upgrade_fs", "fs_upgrade failed\n");
    return -1;
  }
  char line[kLineBytes];
  int line_num = 0;
  line_para para;
  while (std::fgets(line, sizeof line, list.get()) != nullptr) {
    ++line_num;
    fota_log("------------------------------------------------\n");
    fota_log("line:%d,   file_list:%s\n", line_num, line);
    std::memset(&para, 0, sizeof para);
    if (line[0] == '\0') continue;
    para.line_num = line_num;
    if (check_file_upgrade_already(partition_num, line_num) == kLineDone) continue;
    if (parse_filelist_line(line, &para) != 0) {
      fota_log("Parse filelist fail, line num:%d\n", line_num);
      fota_log_as("upgrade_fs", "fs_upgrade failed\n");
      return -1;
    }
    if (upgrade_fs_handle_single_file_updating(&para, d->mount_point, d, partition_num) != 0) {
      fota_log("Update single file error!\n");
      fota_log_as("upgrade_fs", "fs_upgrade failed\n");
      return -1;
    }
  }
  list.reset();
  if (set_private_info_finished_and_backup(nullptr, partition_num, UPGRADE_TYPE_FS, -1) != 0) {
    fota_log("set_private_info_finished_and_backup failed\n");
    return -1;
  }
  return upgrade_fs_clear_temp_files(d->name);
}

int upgrade_fs_handle_single_file_updating(line_para *para, const char *mount_point, partition_device_data *d,
                                           int partition_num) {
  const operation *op = find_operation(para->operation);
  if (op == nullptr) {
    fota_log("Find line_para fail!\n\n");
    return -1;
  }
  return op->handler(para, mount_point, d, partition_num);
}

int upgrade_fs_clear_temp_files(const char *name) {
  char zip[kFsPathBytes] = {};
  char root[kFsPathBytes] = {};
  if (get_fs_zip_file_path(name, zip, sizeof zip) != 0 || get_fs_unzip_root_path(name, root, sizeof root) != 0)
    return -1;
  if (PELK_DeleteFile(nullptr, zip) != 0) {
    fota_log("Delete %s failed\n", zip);
    return -1;
  }
  if (PELK_DeleteFolder(nullptr, root) != 0) {
    fota_log("Delete %s failed\n", root);
    return -1;
  }
  show_mem_info();
  return 0;
}

int upgrade_fs_handle_delete_file(line_para *para, const char *mount_point, partition_device_data *,
                                  int partition_num) {
  char target[kFsPathBytes];
  if (fs_target_path(para, mount_point, target, sizeof target) != 0) return -1;
  // A dangling link is an entry too: it goes like any other.
  if (exists_no_follow(target) && PELK_DeleteFile(nullptr, target) != 0) {
    fota_log("delete %s failed\n", target);
    return -1;
  }
  if (sync_parent_folder(target) != 0) return -1;
  return mark_line_done(para, partition_num);
}

int upgrade_fs_handle_delete_directory(line_para *para, const char *mount_point, partition_device_data *,
                                       int partition_num) {
  char target[kFsPathBytes];
  if (fs_target_path(para, mount_point, target, sizeof target) != 0) return -1;
  struct stat st {};
  if (lstat(target, &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      fota_log("Line %d: %s is a file, not a folder\n", para->line_num, target);
      return -1;
    }
    // A link where a folder was is removed itself; its target is not ours to empty.
    int ret = S_ISDIR(st.st_mode) ? PELK_DeleteFolder(nullptr, target) : PELK_DeleteFile(nullptr, target);
    if (ret != 0) {
      fota_log("delete folder %s failed\n", target);
      return -1;
    }
  }
  if (sync_parent_folder(target) != 0) return -1;
  return mark_line_done(para, partition_num);
}

int upgrade_fs_handle_add_directory(line_para *para, const char *mount_point, partition_device_data *,
                                    int partition_num) {
  char target[kFsPathBytes];
  if (fs_target_path(para, mount_point, target, sizeof target) != 0) return -1;
  if (PELK_CreateFolder(nullptr, target) != 0) {
    fota_log("create folder %s failed\n", target);
    return -1;
  }
  char attr[128];
  int len = fs_attribute_text(para, attr, sizeof attr);
  if (len < 0 || PELK_SetFileAttributes(nullptr, target, static_cast<uint32_t>(len + 1), attr) != 0) {
    fota_log("set file attributes failed\n");
    return -1;
  }
  if (sync_path(target) != 0 || sync_parent_folder(target) != 0) return -1;
  return mark_line_done(para, partition_num);
}

// Writes no resume record itself; running it again simply replaces the link.
int upgrade_fs_handle_add_link(line_para *para, const char *mount_point, partition_device_data *, int) {
  char link_path[kFsPathBytes];
  if (fs_target_path(para, mount_point, link_path, sizeof link_path) != 0) return -1;
  char target[kFsPathBytes];
  // Checked beforehand because snprintf would cut the text silently, and a shortened target is
  // still a valid link to somewhere else.
  if (std::strlen(para->second_path) >= sizeof target) {
    fota_log("Link target of %s is too long\n", para->path);
    return -1;
  }
  std::snprintf(target, sizeof target, "%s", para->second_path);
  fota_log("add_link %s-->%s\n", target, link_path);
  // Looked up without following, so a dangling link in the way goes too.
  if (exists_no_follow(link_path)) PELK_DeleteFile(nullptr, link_path);
  if (symlink(target, link_path) != 0) {
    fota_log("failed to link %s -> %s, (%s)\n", target, link_path, std::strerror(errno));
    return -1;
  }
  return sync_parent_folder(link_path);
}

int upgrade_fs_handle_add_file(line_para *para, const char *mount_point, partition_device_data *d, int) {
  char target[kFsPathBytes];
  if (fs_target_path(para, mount_point, target, sizeof target) != 0) return -1;
  char content_path[kFsPathBytes];
  if (fs_payload_path(d->name, para->path, content_path, sizeof content_path) != 0) {
    fota_log("Get patch file path fail!\n");
    return -1;
  }
  owned_buffer content;
  if (read_content_from_file(content_path, &content.buf) != 0) {
    fota_log("Get patch file content failed, file path:%s\n", content_path);
    return -1;
  }
  char type = get_hash_type();
  if (hash_type_length(type) == 0) {
    fota_log("Wrong hash type:%c\n", type);
    return -1;
  }
  if (check_buffer_hash_2n_for_str(content.buf.data, content.buf.len, para->digests, nullptr) != 0) {
    fota_log("check file_patch_data hash failed\n");
    return -1;
  }
  // The new file replaces a link in its place instead of writing through it.
  struct stat st {};
  if (lstat(target, &st) == 0 && S_ISLNK(st.st_mode) && PELK_DeleteFile(nullptr, target) != 0) {
    fota_log("write file_patch_data to fs failed, path:%s\n", target);
    return -1;
  }
  if (write_content_to_file(target, content.buf.data, &content.buf.len) != 0) {
    fota_log("write file_patch_data to fs failed, path:%s\n", target);
    return -1;
  }
  char attr[128];
  int len = fs_attribute_text(para, attr, sizeof attr);
  if (len < 0 || PELK_SetFileAttributes(nullptr, target, static_cast<uint32_t>(len + 1), attr) != 0) {
    fota_log("set file attributes failed\n");
    return -1;
  }
  char computed[kHashTextBytes] = {};
  int n = digest_chars();
  if (get_file_hash_2n(target, computed) != 0 || std::strncmp(computed, para->digests, n) != 0) {
    fota_log("hash: expect != calc : %s != %s\n", para->digests, computed);
    return -1;
  }
  if (sync_path(target) != 0 || sync_parent_folder(target) != 0) return -1;
  return 0;
}

// Only logs the number as a marker; it does not cut power or stop the run.
void power_down_test(int number) { fota_log("**%d**\n\n", number); }
