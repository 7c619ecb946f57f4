#include "devices/fs_mount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "devices/mtd_partition.h"
#include "runner/pelk_system.h"
#include "common/device_log.h"
#include "common/system_root.h"
#include "common/unique_fd.h"

namespace {

constexpr size_t kPathBytes = 256;
constexpr size_t kCmdBytes = 256;

using File = std::unique_ptr<std::FILE, FileCloser>;

// Second space-separated field of a /proc/mounts line: from after the first
// space up to the next space (or the end when end_ok).
bool second_field(std::string_view line, bool end_ok, std::string_view *field) {
  // From "/dev/mtdblock2 /mnt/data jffs2 rw 0 0" this takes "/mnt/data". The result is a view into
  // the caller's line buffer and is good only until the next fgets.
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  std::string_view rest = line.substr(first + 1);
  size_t second = rest.find(' ');
  if (second == std::string_view::npos) {
    if (!end_ok) return false;
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    second = rest.size();
  }
  *field = rest.substr(0, second);
  return true;
}

// The runner splits its line at spaces: a word holding one would become two
// arguments and change the command.
bool one_word(const char *text) { return std::strchr(text, ' ') == nullptr; }

int symlinkPoint(const char *exist_point, const char *mount_point) {
  std::string_view exist(exist_point);
  if (exist.find("../") != std::string_view::npos || exist.substr(0, 5) == "/etc/" ||
      exist.find("%00") != std::string_view::npos) {
    device_log("exist_point tainted\n");
    return -1;
  }
  struct stat st;
  if (stat(mount_point, &st) == 0 && std::remove(mount_point) != 0) {
    device_log("fota_ulo remove error\n");
    return -1;
  }
  return symlink(exist_point, mount_point) == 0 ? 0 : -1;
}

bool same_folder(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

int check_mount_result(const char *mount_point) {
  File mounts(std::fopen(kProcMountsPath, "r"));
  if (!mounts) {
    device_log("fopen %s failed, error:%s\n", kProcMountsPath, strerror(errno));
    return -1;
  }
  std::string_view wanted(mount_point);
  char line[256];
  while (std::fgets(line, sizeof line, mounts.get())) {
    std::string_view field;
    if (!second_field(line, true, &field)) continue;
    if (field.size() >= wanted.size() && field.substr(field.size() - wanted.size()) == wanted) return 0;
  }
  device_log("did not find any mount info about %s\n", mount_point);
  return -1;
}

}  // namespace

int find_exist_point(const char *name, char *out, size_t out_len) {
  if (!name || !out || out_len == 0) return -1;
  File mounts(std::fopen(kProcMountsPath, "r"));
  if (!mounts) {
    std::perror("fopen /proc/mounts failed");
    return -1;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, mounts.get())) {
    if (!std::strstr(line, name)) continue;
    std::string_view field;
    // The first line containing the name settles the search: if it has no complete second field,
    // the result is -1 and later lines are not tried.
    if (!second_field(line, false, &field)) return -1;
    // The view has no terminator, so the copy keeps one byte for it. out_len is at least 1 here,
    // which keeps the subtraction from wrapping; a longer path is cut without an error.
    size_t n = field.size() < out_len - 1 ? field.size() : out_len - 1;
    memcpy(out, field.data(), n);
    out[n] = '\0';
    return 0;
  }
  return -1;
}

int mount_fs_partition(const char *name, const char *mount_point, const char *mount_type, int update_system) {
  if (!name || !mount_point || !mount_type) return -1;
  char root[kPathBytes];
  char exist_point[kPathBytes] = "";
  if (get_root_path_of(update_system, root, sizeof root) != 0) {
    device_log("i_parti_name=%s, exist_point:%s remount fail\n", name, exist_point);
    return -1;
  }
  if (!one_word(name) || !one_word(mount_point)) {
    device_log("i_parti_name=%s, parti_mp=%s: a space would split the command\n", name, mount_point);
    return -1;
  }
  char cmd[kCmdBytes];
  auto format_cmd = [&](const char *fmt, auto... args) {
    int n = std::snprintf(cmd, sizeof cmd, fmt, args...);
    if (n >= 0 && static_cast<size_t>(n) < sizeof cmd) return true;
    // A cut command line would run something else.
    device_log("i_parti_name=%s, command longer than %zu bytes\n", name, sizeof cmd - 1);
    return false;
  };

  if (find_exist_point(name, exist_point, sizeof exist_point) == 0) {
    if (!one_word(exist_point) || !format_cmd("%s/bin/mount -o remount,rw,sync,noatime %s", root, exist_point))
      return -1;
    if (pelk_system(cmd) == -1) {
      device_log("i_parti_name=%s, exist_point:%s remount fail, cmd:%s\n", name, exist_point, cmd);
      return -1;
    }
    device_log("i_parti_name=%s, exist_point:%s remount ok\n", name, exist_point);
    // Mounted at its own mount point already (by an earlier check or pass of
    // this boot): the busy folder cannot be replaced by a link to itself, and
    // need not be.
    if (same_folder(exist_point, mount_point)) {
      device_log("i_parti_name=%s, mounted at its mount point already\n", name);
      return 0;
    }
    if (symlinkPoint(exist_point, mount_point) != 0) {
      device_log("i_parti_name=%s, exist_point:%s symlink fail\n", name, exist_point);
      return -1;
    }
    device_log("i_parti_name=%s, exist_point:%s symlink ok\n", name, exist_point);
    return 0;
  }

  device_log("i_parti_name=%s, parti_mp=%s, parti_mt=%s\n", name, mount_point, mount_type);
  char device[kPathBytes];
  bool formatted;
  if (std::strcmp(name, "cpfs") == 0 || std::strcmp(mount_type, "jffs2") == 0) {
    if (mtd_find(name, device, PARTITION_TYPE_MTD_BLOCK, sizeof device) != 0) {
      device_log("partition name is not find\n");
      return -1;
    }
    formatted = std::strcmp(name, "cpfs") == 0
                    ? format_cmd("%s/bin/mount -t yaffs2  -o \"inband-tags\"  %s %s", root, device, mount_point)
                    : format_cmd("%s/bin/mount -t jffs2 %s %s", root, device, mount_point);
  } else if (std::strcmp(mount_type, "ubifs") == 0) {
    formatted = format_cmd("%s/sbin/to_mnt_ubifs.sh %s %s", root, mount_point, name);
  } else {
    device_log("unknown mount type: %s\n", mount_type);
    return -1;
  }
  if (!formatted) return -1;
  if (pelk_system(cmd) == -1) {
    device_log("i_parti_name=%s, exist_point:%s remount fail, cmd:%s\n", name, exist_point, cmd);
    return -1;
  }
  device_log("i_parti_name=%s, exist_point:%s remount ok\n", name, exist_point);
  return check_mount_result(mount_point);
}
