// Volume mount and flash operations of volguard. The partition lookup and the
// erase are the installer's algorithms run with volguard's messages; the image
// write and the UBI handling are volguard's own.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/flash_seam.h"
#include "devices/mtd_partition.h"
#include "runner/pelk_system.h"
#include "volguard/volguard.h"
#include "common/unique_fd.h"

namespace volguard {
namespace {

constexpr size_t kCmdBytes = 256;
constexpr size_t kPathBytes = 256;
constexpr int kMountLineBytes = 256;
constexpr const char *kProcMounts = "/proc/mounts";
constexpr const char *kUbiDirFormat = "/sys/devices/virtual/ubi/ubi%d";
constexpr const char *kUbiMtdNumFormat = "/sys/devices/virtual/ubi/ubi%d/mtd_num";
constexpr int kUbiDevices = 10;

void say_stdout(const char *, int, const char *fmt, va_list ap) { std::vprintf(fmt, ap); }

// The installer's lookup and erase, with volguard's texts and without
// synchronous opens.
const mtd_profile kProfile = {
    say_stdout,
    O_RDWR,
    nullptr,
    "volguard open file error:%s",
    nullptr,
    nullptr,
    nullptr,
    "volguard unknown device type %d\n",
    nullptr,
    nullptr,
    "volguard get info from mtd error:%s\n",
    "volguard mtd_find %s failed\n",
    "volguard open %s error, %s\n",
    "volguard get %s info error, %s\n",
    "volguard mtd, not erasing bad block at 0x%llx\n",
    "volguard mtd, erasing failure at 0x%llx\n",
};

using File = std::unique_ptr<std::FILE, FileCloser>;

using Fd = UniqueFd;

bool missing(const char *s) { return !s || !*s; }

// Formats a command line; a line that does not fit is refused rather than
// run cut short, which would name another path.
__attribute__((format(printf, 2, 3))) bool format_cmd(char (&cmd)[kCmdBytes], const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(cmd, sizeof cmd, fmt, ap);
  va_end(ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof cmd) return true;
  std::printf("volguard command too long: %s\n", cmd);
  return false;
}

// The runner's children write to the same standard output.
int run(const char *cmd) {
  std::fflush(stdout);
  return pelk_system(cmd);
}

// MTD number of the partition behind a "/dev/mtdblock%d" path.
int block_device_number(const char *path) {
  int n = -1;
  if (std::sscanf(path, "/dev/mtdblock%d", &n) != 1) return -1;
  return n;
}

// The block device of a volume, or false after the lookup message.
bool find_block_device(const volume_entry &v, char (&path)[kPathBytes]) {
  if (volguard::mtd_find(v.partition_name, path, PARTITION_TYPE_MTD_BLOCK, sizeof path) == 0) return true;
  std::printf("volguard partition name is not find\n");
  return false;
}

// Second field of a mount table line: after the first space, up to the next
// space or the end of the line.
std::string_view mount_point_field(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  line.remove_prefix(first + 1);
  return line.substr(0, line.find(' '));
}

enum class Listing { listed, absent, unreadable };

// Whether some line's mount point in the mount table ends with the wanted one.
Listing mount_listing(const char *mount_point) {
  File f(std::fopen(kProcMounts, "r"));
  if (!f) {
    std::printf("volguard fopen %s failed, error:%s\n", kProcMounts, strerror(errno));
    return Listing::unreadable;
  }
  std::string_view wanted(mount_point);
  // A longer line comes in pieces, each read as a line of its own: so a
  // source too long for the buffer still has its mount point seen.
  char line[kMountLineBytes];
  while (std::fgets(line, sizeof line, f.get())) {
    if (mount_point_field(line).ends_with(wanted)) return Listing::listed;
  }
  // A table cut short by a read error may hide the line.
  if (std::ferror(f.get())) {
    std::printf("volguard read %s failed, error:%s\n", kProcMounts, strerror(errno));
    return Listing::unreadable;
  }
  std::printf("volguard did not find any mount info about %s\n", mount_point);
  return Listing::absent;
}

}  // namespace

bool command_exited_ok(int runner_result) { return runner_result == 0; }

int mtd_find(const char *name, char *o_mtd_path, int type, size_t o_mtd_path_len) {
  return mtd_find_as(kProfile, name, o_mtd_path, type, o_mtd_path_len);
}

int mtd_erase(const char *name) { return mtd_erase_as(kProfile, name); }

int get_ubi_num(int mtd_num) {
  for (int i = 0; i < kUbiDevices; ++i) {
    char dir[kPathBytes];
    std::snprintf(dir, sizeof dir, kUbiDirFormat, i);
    struct stat st;
    if (stat(dir, &st) != 0) {
      std::printf("volguard get stat info from error:%s\n", strerror(errno));
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    char attr[kPathBytes];
    std::snprintf(attr, sizeof attr, kUbiMtdNumFormat, i);
    Fd fd(open(attr, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      std::printf("volguard open file error:%s", strerror(errno));
      return -1;
    }
    char text[33] = {};
    if (read(fd.get(), text, 32) < 0) {
      std::printf("volguard get info from ubi error:%s\n", strerror(errno));
      return -1;
    }
    // atoi's reading, without its undefined overflow.
    if (std::strtol(text, nullptr, 10) == mtd_num) return i;
  }
  return -1;
}

int mount_fs_partition(const volume_entry &v) {
  if (missing(v.partition_name) || missing(v.mount_point) || missing(v.mount_type)) return -1;
  const std::string_view name(v.partition_name), type(v.mount_type);
  const bool cpfs = name == "cpfs";
  if (!cpfs && type != "jffs2" && type != "ubifs") {
    std::printf("volguard unknown mount type: %s\n", v.mount_type);
    return -1;
  }
  char device[kPathBytes];
  if (!find_block_device(v, device)) return -1;

  const char *root = root_path();
  char cmd[kCmdBytes];
  if (cpfs) {
    if (!format_cmd(cmd, "%s/bin/mount -t yaffs2  -o \"inband-tags\"  %s %s", root, device, v.mount_point))
      return -1;
  } else if (type == "jffs2") {
    if (!format_cmd(cmd, "%s/bin/mount -t jffs2 %s %s %s", root, v.mount_options ? v.mount_options : "",
                    device, v.mount_point))
      return -1;
  } else {
    char attach[kCmdBytes];
    if (!format_cmd(attach, "%s/usr/sbin/ubiattach /dev/ubi_ctrl -m %d", root, block_device_number(device)))
      return -1;
    if (!command_exited_ok(run(attach))) {
      std::printf("volguard: %s fail\n", attach);
      return -1;
    }
    int ubi = get_ubi_num(block_device_number(device));
    if (ubi < 0) {
      std::printf("volguard ubi_num not match\n");
      return -1;
    }
    if (!format_cmd(cmd, "%s/bin/mount -t ubifs -o rw ubi%d_0 %s", root, ubi, v.mount_point)) return -1;
  }
  // The exit status says little: the mount table decides. Without a readable
  // table (/proc not mounted yet) only the tool's word is left: its yes is
  // taken, its no is too weak to get the volume erased.
  const int status = run(cmd);
  const Listing listing = mount_listing(v.mount_point);
  if (listing == Listing::listed) return 0;
  if (listing == Listing::absent) {
    std::printf("volguard : %s fail\n", cmd);
    return -1;
  }
  if (command_exited_ok(status)) {
    std::printf("volguard mount table unreadable, trusting exit status 0 of: %s\n", cmd);
    return 0;
  }
  std::printf("volguard mount table unreadable, exit status %d of: %s\n", status, cmd);
  return kMountUnverified;
}

int umount_fs_partition(const volume_entry &v) {
  if (missing(v.partition_name) || missing(v.mount_point) || missing(v.mount_type)) return -1;
  const std::string_view name(v.partition_name), type(v.mount_type);
  const char *root = root_path();
  char cmd[kCmdBytes];
  if (name == "cpfs" || type == "jffs2") {
    // The cpfs line ends in a space as the device has it; the runner ignores it.
    if (!format_cmd(cmd, name == "cpfs" ? "%s/bin/umount -f %s " : "%s/bin/umount -f %s", root, v.mount_point))
      return -1;
    std::printf("volguard umount : %s\n", cmd);
    run(cmd);
    return 0;
  }
  if (type != "ubifs") {
    std::printf("volguard unknown umount type: %s\n", v.mount_type);
    return -1;
  }
  if (!format_cmd(cmd, "%s/bin/umount -f %s", root, v.mount_point)) return -1;
  run(cmd);
  std::printf("volguard umount : %s\n", cmd);
  char device[kPathBytes];
  if (!find_block_device(v, device)) return -1;
  char detach[kCmdBytes];
  if (!format_cmd(detach, "%s/usr/sbin/ubidetach /dev/ubi_ctrl -d %d", root,
                  get_ubi_num(block_device_number(device))))
    return -1;
  if (command_exited_ok(run(detach))) return 0;
  std::printf("volguard: %s fail\n", detach);
  return -1;
}

int mtd_write(const char *name, const char *image_path) {
  if (missing(name) || missing(image_path)) return -1;
  char path[kPathBytes];
  if (volguard::mtd_find(name, path, PARTITION_TYPE_MTD, sizeof path) != 0) {
    std::printf("volguard mtd_find %s failed\n", name);
    return -1;
  }
  Fd fd(open(path, O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    std::printf("volguard open %s error, %s\n", name, strerror(errno));
    return -1;
  }
  mtd_info_user meminfo{};
  if (flash_get_info(fd.get(), &meminfo) != 0 || meminfo.erasesize == 0) {
    std::printf("volguard get %s info error, %s\n", name, strerror(errno ? errno : EINVAL));
    return -1;
  }
  struct stat st;
  if (stat(image_path, &st) != 0) {
    std::printf("volguard stat %s failed\n", image_path);
    return -1;
  }
  File image(std::fopen(image_path, "rb"));
  if (!image) {
    std::printf("volguard fopen %s failed\n", image_path);
    return -1;
  }
  const size_t block = meminfo.erasesize;
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[block]);
  if (!buf) {
    std::printf("volguard malloc failed\n");
    return -1;
  }
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  uint64_t written = 0;
  uint64_t offset = 0;
  for (; offset < meminfo.size && written < file_size; offset += block) {
    if (flash_get_bad_block(fd.get(), static_cast<int64_t>(offset)) > 0) {
      std::printf("volguard mtd, not erasing bad block at %lld\n", static_cast<long long>(offset));
      continue;
    }
    size_t got = std::fread(buf.get(), 1, block, image.get());
    std::memset(buf.get() + got, 0xFF, block - got);
    if (lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      std::printf("volguard mtd, lseek error = %s!\n", strerror(errno));
      return -1;
    }
    ssize_t n = flash_write(fd.get(), buf.get(), block);
    if (n < 0 || static_cast<size_t>(n) != block) {
      std::printf("volguard mtd, write error = %d!\n", static_cast<int>(n));
      return -1;
    }
    written += block;
  }
  if (written < file_size)
    std::printf("volguard mtd, No space left,writelen=%d, filesize=%d\n", static_cast<int>(written),
                static_cast<int>(file_size));
  std::memset(buf.get(), 0, block);
  return 0;
}

}  // namespace volguard
