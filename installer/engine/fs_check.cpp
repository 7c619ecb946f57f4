// The check of a file-list partition before a pass writes anything: every line
// must find the kind of entry it expects, every file it patches must be its
// old or its new version, and the partition must have room for what the list
// adds. The payload is unpacked to read the list and removed again, so the
// check never holds more room than the upgrade itself does.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "installer/engine/fs_upgrade.h"
#include "installer/package/delta_package.h"
#include "installer/package/payload.h"
#include "installer/patch/bspatch.h"
#include "installer/resume/backup_info.h"
#include "installer/resume/hash_helpers.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"
#include "installer/util/zip_path.h"

namespace {

enum class entry_kind { absent, file, folder, link, other };

const char *kind_name(entry_kind k) {
  switch (k) {
    case entry_kind::absent: return "missing";
    case entry_kind::file: return "a file";
    case entry_kind::folder: return "a folder";
    case entry_kind::link: return "a link";
    case entry_kind::other: return "a special file";
  }
  return "?";
}

entry_kind kind_on_disk(const char *path, struct stat *st) {
  if (lstat(path, st) != 0) return entry_kind::absent;
  if (S_ISREG(st->st_mode)) return entry_kind::file;
  if (S_ISDIR(st->st_mode)) return entry_kind::folder;
  if (S_ISLNK(st->st_mode)) return entry_kind::link;
  return entry_kind::other;
}

// What the earlier lines of the list will have made of the entries they name,
// over what the partition holds now.
class planned_tree {
 public:
  // fresh: nothing below the entry comes from the partition as it is now.
  struct entry {
    entry_kind kind;
    bool fresh;
  };

  entry_kind kind(const std::string &path, struct stat *st) const {
    std::memset(st, 0, sizeof *st);
    if (auto it = entries_.find(path); it != entries_.end()) return it->second.kind;
    for (size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/', cut - 1)) {
      auto it = entries_.find(path.substr(0, cut));
      if (it == entries_.end()) continue;
      if (it->second.fresh || it->second.kind != entry_kind::folder) return entry_kind::absent;
      break;
    }
    return kind_on_disk(path.c_str(), st);
  }
  bool planned(const std::string &path) const { return entries_.count(path) != 0; }
  void set(const std::string &path, entry_kind kind, bool fresh) { entries_[path] = entry{kind, fresh}; }

 private:
  std::map<std::string, entry> entries_;
};

// Digests the check took of files their lines patch, for those lines to use.
std::map<std::string, std::string> g_checked_digests;

struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};

uint64_t rounded(uint64_t bytes, uint64_t block) { return block == 0 ? bytes : (bytes + block - 1) / block * block; }

uint64_t used_bytes(const struct stat &st) { return static_cast<uint64_t>(st.st_blocks) * 512; }

// The new size a bsdiff patch states in its header; 0 when not known.
uint64_t patched_size(const char *patch_path) {
  std::unique_ptr<FILE, file_closer> f(std::fopen(patch_path, "rb"));
  unsigned char head[32] = {};
  if (!f || std::fread(head, 1, sizeof head, f.get()) != sizeof head || std::memcmp(head, kBsdiffMagic, 8) != 0)
    return 0;
  const int32_t size = bsdiff_offtin(head + 24);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

struct list_check {
  partition_device_data *d;
  int partition_num;
  bool resume;  // for the pass about to write: the record counts, the digests are kept
  planned_tree tree;
  int64_t growth = 0;
  int64_t peak_growth = 0;
  uint64_t largest_backup = 0;
  uint64_t block = 4096;

  void grow(int64_t bytes) {
    growth += bytes;
    peak_growth = std::max(peak_growth, growth);
  }

  int refuse(const line_para &p, const char *path, entry_kind found, const char *expected) {
    fota_log("Line %d: %s is %s, the line expects %s, nothing is written\n", p.line_num, path, kind_name(found),
             expected);
    return -1;
  }

  int modify(const line_para &p, const std::string &target, entry_kind found, const struct stat &st) {
    if (found != entry_kind::file) return refuse(p, target.c_str(), found, "a file");
    if (tree.planned(target)) return 0;  // written by an earlier line: its own checks hold
    char patch[kFsPathBytes] = {};
    if (fs_payload_path(d->name, p.second_path, patch, sizeof patch) != 0) {
      fota_log("Line %d: patch %s of %s is refused\n", p.line_num, p.second_path, p.path);
      return -1;
    }
    size_t split = 0;
    int chunks = 0;
    const bool compressed = is_lzma(target.c_str()) == 0;
    const int type = compressed ? PATCH_TYPE_IMGDIFF : get_patch_type(patch, &split, &chunks);
    if (type < 0) {
      fota_log("Line %d: patch %s of %s cannot be applied, nothing is written\n", p.line_num, p.second_path,
               p.path);
      return -1;
    }
    const bool segmented = !compressed && type == PATCH_TYPE_IMGDIFF && chunks > 1;
    largest_backup = std::max<uint64_t>(largest_backup, segmented ? split : static_cast<uint64_t>(st.st_size));
    if (const uint64_t now = patched_size(patch); now > 0)
      grow(static_cast<int64_t>(rounded(now, block)) - static_cast<int64_t>(used_bytes(st)));
    // A file an interrupted pass left half written is its backup's to finish.
    if (resume && check_file_line_in_progress(partition_num, p.line_num) == kLineInProgress) return 0;
    char computed[kHashTextBytes] = {};
    const int n = 2 * hash_type_length(get_hash_type());
    const char *second = line_second_digest(&p);
    if (get_file_hash_2n(target.c_str(), computed) != 0 ||
        (std::strncmp(computed, p.digests, n) != 0 && std::strncmp(computed, second, n) != 0)) {
      fota_log("Line %d: %s is neither the old nor the new file (%s), nothing is written\n", p.line_num,
               target.c_str(), computed);
      return -1;
    }
    // A file with other names may be patched through one of them before its
    // own line comes: only a file of one name keeps its digest until then.
    if (resume && st.st_nlink == 1) g_checked_digests[target] = std::string(computed, static_cast<size_t>(n));
    return 0;
  }

  int add_file(const line_para &p, const std::string &target, entry_kind found, const struct stat &st) {
    if (found == entry_kind::folder) return refuse(p, target.c_str(), found, "no folder");
    char content[kFsPathBytes] = {};
    struct stat cst {};
    if (fs_payload_path(d->name, p.path, content, sizeof content) != 0 || stat(content, &cst) != 0) {
      fota_log("Line %d: the content of %s is missing from the payload, nothing is written\n", p.line_num, p.path);
      return -1;
    }
    grow(static_cast<int64_t>(rounded(static_cast<uint64_t>(cst.st_size), block)) -
         static_cast<int64_t>(found == entry_kind::file ? used_bytes(st) : 0));
    tree.set(target, entry_kind::file, true);
    return 0;
  }

  int line(const line_para &p) {
    char resolved[kFsPathBytes];
    if (fs_target_path(&p, d->mount_point, resolved, sizeof resolved) != 0) return -1;
    const std::string target(resolved);
    struct stat st {};
    const entry_kind found = tree.kind(target, &st);
    const std::string op(p.operation);
    if (op == "M") return modify(p, target, found, st);
    if (op == "A") return add_file(p, target, found, st);
    if (op == "AL" || op == "D") {
      if (found == entry_kind::folder) return refuse(p, target.c_str(), found, "no folder");
      if (found == entry_kind::file) grow(-static_cast<int64_t>(used_bytes(st)));
      tree.set(target, op == "AL" ? entry_kind::link : entry_kind::absent, true);
      return 0;
    }
    if (op == "DD") {
      if (found == entry_kind::file) return refuse(p, target.c_str(), found, "a folder");
      tree.set(target, entry_kind::absent, true);
      return 0;
    }
    if (op == "AD") {
      if (found != entry_kind::absent && found != entry_kind::folder)
        return refuse(p, target.c_str(), found, "a folder");
      if (found == entry_kind::absent) grow(static_cast<int64_t>(block));
      tree.set(target, entry_kind::folder, found == entry_kind::absent);
      return 0;
    }
    fota_log("Find line_para fail!\n\n");
    return -1;
  }
};

int check_list(list_check *check) {
  partition_device_data &d = *check->d;
  char list_path[kFsPathBytes] = {};
  if (get_fs_filelist_file_path(d.name, list_path, sizeof list_path) != 0) return -1;
  std::unique_ptr<FILE, file_closer> list(std::fopen(list_path, "r"));
  if (!list) {
    fota_log("Open filelist file error, file path:%s !\n", list_path);
    return -1;
  }
  struct statvfs vfs {};
  const bool have_room_figures = statvfs(d.mount_point, &vfs) == 0;
  if (have_room_figures && vfs.f_frsize > 0) check->block = vfs.f_frsize;
  char text[kLineBytes];
  int line_num = 0;
  while (std::fgets(text, sizeof text, list.get()) != nullptr) {
    ++line_num;
    if (text[0] == '\0') continue;
    if (check->resume && check_file_upgrade_already(check->partition_num, line_num) == kLineDone) continue;
    line_para para;
    std::memset(&para, 0, sizeof para);
    para.line_num = line_num;
    if (parse_filelist_line(text, &para) != 0) {
      fota_log("Parse filelist fail, line num:%d\n", line_num);
      return -1;
    }
    if (check->line(para) != 0) return -1;
  }
  if (have_room_figures) {
    const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (check->peak_growth > 0 && static_cast<uint64_t>(check->peak_growth) > free_bytes) {
      fota_log("Partition %s needs %llu KB for its file list, %llu KB free, nothing is written\n", d.name,
               static_cast<unsigned long long>(check->peak_growth / 1024),
               static_cast<unsigned long long>(free_bytes / 1024));
      return -1;
    }
  }
  return 0;
}

}  // namespace

int unpack_fs_payload(const partition_device_data &d) {
  data_buffer payload{nullptr, 0};
  char zip[kFsPathBytes] = {};
  if (get_partition_delta_data_by_name(d.name, &payload) != 0) {
    fota_log("Get partition delta data failed\n");
    return -1;
  }
  if (get_fs_zip_file_path(d.name, zip, sizeof zip) != 0) {
    fota_log("Get file system zip file path fail!\n");
    free_data_buffer(&payload);
    return -1;
  }
  int saved = save_data_to_file(zip, payload.data, static_cast<uint32_t>(d.len));
  free_data_buffer(&payload);
  if (saved != 0) {
    fota_log("Save data to file fail, file path:%s\n", zip);
    PELK_DeleteFile(nullptr, zip);
    return -1;
  }
  if (decompress_zip_file(zip, d.name) != 0) {
    fota_log("decompress_zip_file failed\n");
    PELK_DeleteFile(nullptr, zip);
    return -1;
  }
  PELK_DeleteFile(nullptr, zip);
  return 0;
}

int check_unpacked_filelist(partition_device_data *d, int partition_num, bool resume, uint64_t *largest_backup) {
  list_check check{d, partition_num, resume, {}};
  if (check_list(&check) != 0) {
    forget_checked_file_digests();
    return -1;
  }
  *largest_backup = std::max(*largest_backup, check.largest_backup);
  return 0;
}

int check_fs_filelist(partition_device_data *d, int partition_num, bool resume, uint64_t *work_room) {
  int result = unpack_fs_payload(*d);
  if (result != 0)
    fota_log("Partition %s: its payload cannot be unpacked, nothing is written\n", d->name);
  else
    result = check_unpacked_filelist(d, partition_num, resume, work_room);
  if (upgrade_fs_clear_temp_files(d->name) != 0) result = -1;
  if (result != 0) forget_checked_file_digests();
  return result;
}

int take_checked_file_digest(const char *path, char *out, size_t size) {
  auto it = g_checked_digests.find(path);
  if (it == g_checked_digests.end() || it->second.size() >= size) return -1;
  std::memcpy(out, it->second.c_str(), it->second.size() + 1);
  g_checked_digests.erase(it);
  return 0;
}

void forget_checked_file_digests() { g_checked_digests.clear(); }
