#include "devices/mtd_partition.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "devices/flash_seam.h"
#include "common/device_log.h"
#include "common/unique_fd.h"

namespace {

// fgets fills at most 127 characters plus the terminator, so a line of up to 126 characters and
// its newline arrives in one piece.
constexpr int kLineBytes = 128;
constexpr size_t kNameMax = 63;
constexpr size_t kPathBytes = 256;

using Fd = UniqueFd;

int open_flash(const char *path) {
  return open(path, O_RDWR | O_SYNC | O_CLOEXEC);
}

// A null text or a null sink drops the message, so callers pass profile texts without checking
// them.
void say(const mtd_profile &p, const char *op, int line, const char *fmt, ...) {
  if (!fmt || !p.say) return;
  va_list ap;
  va_start(ap, fmt);
  p.say(op, line, fmt, ap);
  va_end(ap);
}

void say_to_log(const char *op, int line, const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, ap);
  text.pop_back();
  device_log_message(op, line, "%s", text.c_str());
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

void skip_spaces(std::string_view &s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
}

// Unsigned number of at most max_digits digits in base 10 or 16.
bool take_number(std::string_view &s, int base, size_t max_digits, unsigned long long *out) {
  // The prefix is dropped only when something follows it: "0x20000" is read as 20000 in base 16,
  // which is 131072.
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  size_t n = 0;
  unsigned long long v = 0;
  while (n < s.size()) {
    char c = s[n];
    int d = c >= '0' && c <= '9' ? c - '0'
            : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
            : -1;
    if (d < 0) break;
    // Too many digits is a failure, not a cut. The limits used here, 9 decimal and 8 hex digits,
    // keep values within int and 32 bits, so v cannot overflow.
    if (++n > max_digits) return false;
    v = v * base + d;
  }
  if (n == 0) return false;
  s.remove_prefix(n);
  *out = v;
  return true;
}

// One entry line: mtd<index>: <size> <erasesize> "<name>". The name must be
// closed by its quote within 63 characters, so a longer name is never taken
// for its own prefix.
bool parse_mtd_line(std::string_view s, int *index, std::string_view *name) {
  unsigned long long idx, size, erasesize;
  if (s.substr(0, 3) != "mtd") return false;
  s.remove_prefix(3);
  if (!take_number(s, 10, 9, &idx) || s.empty() || s.front() != ':') return false;
  s.remove_prefix(1);
  skip_spaces(s);
  if (!take_number(s, 16, 8, &size)) return false;
  skip_spaces(s);
  if (!take_number(s, 16, 8, &erasesize)) return false;
  skip_spaces(s);
  if (s.empty() || s.front() != '"') return false;
  s.remove_prefix(1);
  size_t close_quote = s.find('"');
  // With the opening quote removed, the position of the closing one equals the name's length; 0
  // means an empty name, which is refused.
  if (close_quote == 0 || close_quote == std::string_view::npos || close_quote > kNameMax) return false;
  *index = static_cast<int>(idx);
  *name = s.substr(0, close_quote);
  return true;
}

// Indexed by PARTITION_TYPE_*, so the order must follow that enum, and a type must be
// range-checked before it is used here.
constexpr const char *kDevicePathFormats[] = {"/dev/mtd%d", "/dev/kftl%d", "/dev/mtdblock%d"};

// Opens the partition's device and, for raw NAND, reads its geometry. Messages
// go out under the caller's operation name.
int open_partition(const char *op, const char *name, int type, partition_update_info *info) {
  char path[kPathBytes];
  if (mtd_find(name, path, type, sizeof path) != 0) {
    device_log_as(op, "partition name is not find\n");
    return -1;
  }
  Fd fd(open_flash(path));
  if (fd.get() < 0) {
    device_log_as(op, "open flash error:%s\n", strerror(errno));
    return -1;
  }
  if (type != PARTITION_TYPE_MTD) {
    info->fd = fd.release();
    return 0;
  }
  mtd_info_user meminfo{};
  if (flash_get_info(fd.get(), &meminfo) != 0) {
    device_log_as(op, "get flash info error:%s\n", strerror(errno));
    info->fd = -1;
    return -1;
  }
  info->size = meminfo.size;
  info->block_size = meminfo.erasesize;
  info->page_size = meminfo.writesize;
  info->oob_size = meminfo.oobsize;
  info->pages_per_block = meminfo.writesize ? meminfo.erasesize / meminfo.writesize : 0;
  info->fd = fd.release();
  return 0;
}

bool checkGoodAddress(int fd, uint32_t physical) {
  if (flash_get_bad_block(fd, static_cast<int64_t>(physical)) == 0) return true;
  int err = errno;
  device_log("address %d is BAD address errno=%d[%s]\n", static_cast<int>(physical), err, strerror(err));
  return false;
}

}  // namespace

// The initializers are positional and must follow the field order of mtd_profile. Each text's
// conversions must match the arguments noted there, because a format passed through a pointer is
// not checked at the call.
const mtd_profile kInstallerMtdProfile = {
    say_to_log,
    O_RDWR | O_SYNC,
    "o_mtd_path_len error\n",
    "open file error:%s\n",
    "partition name:%s, type:%d\n",
    "skip overlong line %d of %s\n",
    "skip malformed line %d of %s\n",
    "unknown device type %d\n",
    "o_mtd_path_len %zu too small\n",
    "o_mtd_path=[%s]\n",
    "get info from mtd error:%s\n",
    "mtd_find %s failed\n",
    "open %s error, %s\n",
    "get %s info error, %s\n",
    "mtd, not erasing bad block at 0x%llx\n",
    "mtd, erasing failure at 0x%llx\n",
};

// The first entry whose whole name matches decides the result. When no entry matches, the output
// buffer is left untouched; after a match it holds either the full path or an empty string.
int mtd_find_as(const mtd_profile &p, const char *name, char *o_mtd_path, int type,
                size_t o_mtd_path_len) {
  constexpr const char *op = "mtd_find";
  if (o_mtd_path_len == 0) {
    say(p, op, __LINE__, p.path_len_error);
    return -1;
  }
  std::unique_ptr<std::FILE, FileCloser> stream(std::fopen(kProcMtdPath, "r+"));
  if (!stream) {
    say(p, op, __LINE__, p.open_error, strerror(errno));
    return -1;
  }
  // The message goes out before the null check, so a null name needs a printable substitute for
  // %s.
  say(p, op, __LINE__, p.search_start, name ? name : "(null)", type);
  if (!name) return -1;

  char line[kLineBytes];
  bool line_start = true;  // the buffer begins a new line (not the rest of a long one)
  int line_no = 0;
  // The final message prints errno, so an error left over from earlier work must not show up as
  // the reason for a plain miss.
  errno = 0;
  while (std::fgets(line, sizeof line, stream.get())) {
    std::string_view text(line);
    bool starts = line_start;
    bool whole = !text.empty() && text.back() == '\n';
    // For a line of 150 characters the first buffer holds 127 without a newline, so this becomes
    // false. The next buffer is then skipped as a remainder, and its newline makes this true
    // again.
    line_start = whole || std::feof(stream.get());
    if (!starts) continue;  // the rest of an overlong line, already reported
    ++line_no;
    if (whole) text.remove_suffix(1);
    int index;
    std::string_view found;
    // A last line without a newline is still parsed, because reaching the end of the file shows
    // that it is complete.
    if (!whole && !std::feof(stream.get())) {
      say(p, op, __LINE__, p.overlong_line, line_no, kProcMtdPath);
      continue;
    }
    if (!parse_mtd_line(text, &index, &found)) {
      // The table's header is not an entry either, but it is expected and so not reported.
      if (text.substr(0, 4) != "dev:") say(p, op, __LINE__, p.malformed_line, line_no, kProcMtdPath);
      continue;
    }
    if (found != name) continue;

    memset(o_mtd_path, 0, o_mtd_path_len);
    // Checked only after a name matched, so an unknown type with an unknown name is reported as
    // not found.
    if (type < PARTITION_TYPE_MTD || type > PARTITION_TYPE_MTD_BLOCK) {
      say(p, op, __LINE__, p.unknown_type, type);
      return -1;
    }
    int n = snprintf(o_mtd_path, o_mtd_path_len, kDevicePathFormats[type], index);
    // snprintf returns the length without the terminator: "/dev/mtd12" gives 10 and needs a
    // capacity of 11, so an equal value is already too long.
    if (n < 0 || static_cast<size_t>(n) >= o_mtd_path_len) {
      // A cut path would name another device.
      memset(o_mtd_path, 0, o_mtd_path_len);
      say(p, op, __LINE__, p.path_too_small, o_mtd_path_len);
      return -1;
    }
    say(p, op, __LINE__, p.found, o_mtd_path);
    return 0;
  }
  say(p, op, __LINE__, p.not_found, strerror(errno));
  return -1;
}

int mtd_find(const char *name, char *o_mtd_path, int type, size_t o_mtd_path_len) {
  return mtd_find_as(kInstallerMtdProfile, name, o_mtd_path, type, o_mtd_path_len);
}

int get_partition_update_info(const char *name, partition_device_data *data) {
  if (!name) {
    device_log("partition name =null\n");
    return -1;
  }
  if (!data || !data->device) return -1;
  if (static_cast<unsigned>(data->partition_type) > PARTITION_TYPE_MTD_BLOCK) {
    device_log("partition_type =%d\n", data->partition_type);
    return -1;
  }
  return open_partition(__func__, name, data->partition_type, data->device);
}

int get_mtd_partition_update_info(const char *name, partition_update_info *info) {
  if (!name) {
    device_log("partition name =null\n");
    return -1;
  }
  if (!info) return -1;
  return open_partition(__func__, name, PARTITION_TYPE_MTD, info);
}

// A failed lookup, open or geometry query returns -1; once the loop starts the result is 0, and
// trouble with single blocks shows only in the messages.
int mtd_erase_as(const mtd_profile &p, const char *name) {
  constexpr const char *op = "mtd_erase_partition";
  if (!name) return -1;
  char path[kPathBytes];
  if (mtd_find_as(p, name, path, PARTITION_TYPE_MTD, sizeof path) != 0) {
    say(p, op, __LINE__, p.erase_find_failed, name);
    return -1;
  }
  Fd fd(open(path, p.open_flags | O_CLOEXEC));
  if (fd.get() < 0) {
    say(p, op, __LINE__, p.erase_open_error, name, strerror(errno));
    return -1;
  }
  mtd_info_user meminfo{};
  if (flash_get_info(fd.get(), &meminfo) != 0) {
    say(p, op, __LINE__, p.erase_info_error, name, strerror(errno));
    return -1;
  }
  // A step of 0 would never advance the loop below.
  if (meminfo.erasesize == 0) return 0;  // nothing to step through
  // The offset is 64 bits wide, so stepping past a size close to 4 GiB cannot wrap to 0.
  for (uint64_t offset = 0; offset < meminfo.size; offset += meminfo.erasesize) {
    // Only a definite bad mark skips the block; if the query fails, the erase is still tried.
    if (flash_get_bad_block(fd.get(), static_cast<int64_t>(offset)) > 0) {
      say(p, op, __LINE__, p.erase_bad_block, static_cast<unsigned long long>(offset));
      continue;
    }
    erase_info_user64 erase{offset, meminfo.erasesize};
    if (flash_erase64(fd.get(), &erase) != 0)
      say(p, op, __LINE__, p.erase_failed, static_cast<unsigned long long>(offset));
  }
  return 0;
}

int mtd_erase_partition(const char *name) { return mtd_erase_as(kInstallerMtdProfile, name); }

uint32_t translateToGoodAddress(partition_update_info *info, uint32_t logical) {
  // Without a geometry there is no block to map to: past any end.
  if (!info || info->block_size == 0) return UINT32_MAX;
  const uint64_t bs = info->block_size;
  const uint64_t remainder = logical % bs;
  const uint64_t blocks = info->size / bs;
  const uint64_t wanted = logical - remainder + bs;  // good bytes up to the end of the target
  if (blocks == 0) return static_cast<uint32_t>(remainder);
  uint64_t good = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    if (checkGoodAddress(info->fd, static_cast<uint32_t>(i * bs))) {
      good += bs;
    } else {
      device_log("This is a bad block!\n");
    }
    if (good == wanted) return static_cast<uint32_t>(i * bs + remainder);
  }
  uint64_t past = blocks * bs + remainder;
  return past > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(past);
}

int PELK_GetBlockSize(partition_update_info *info, uint32_t *out) {
  if (!info || !out) return -1;
  *out = info->block_size;
  return 0;
}

int PELK_GetFileDesc(partition_update_info *info, int *out) {
  if (!info || !out) return -1;
  *out = info->fd;
  return 0;
}

int PELK_ReadBlock(partition_update_info *info, void *buf, uint32_t offset, uint32_t len) {
  if (!buf || !info) return -1;
  // Past the end of its erase block a read would run into the next physical
  // block, which is not the next logical one when a bad block lies between.
  if (info->block_size == 0 || offset % info->block_size + uint64_t{len} > info->block_size) return -1;
  uint32_t physical = translateToGoodAddress(info, offset);
  if (physical >= info->size || uint64_t{physical} + len > info->size) return -1;
  if (lseek(info->fd, physical, SEEK_SET) < 0) return -1;
  // The read succeeds whatever the ECC found; its statistics tell.
  mtd_ecc_stats before{}, after{};
  if (flash_get_ecc_stats(info->fd, &before) != 0) return -1;
  ssize_t n = flash_read(info->fd, buf, len);
  if (n < 0 || static_cast<uint64_t>(n) != len) return -1;
  if (flash_get_ecc_stats(info->fd, &after) != 0) return -1;
  if (after.failed != before.failed) {
    errno = EBADMSG;
    return -1;
  }
  if (after.corrected != before.corrected) device_log("corrected bitflips at 0x%x\n", physical);
  return 0;
}

int PELK_WriteBlock(partition_update_info *info, uint32_t offset, const void *buf) {
  if (!buf || !info) return -1;
  uint32_t physical = translateToGoodAddress(info, offset);
  if (physical >= info->size) return -1;
  erase_info_user erase{physical, info->block_size};
  if (flash_erase(info->fd, &erase) != 0) return -1;
  if (lseek(info->fd, physical, SEEK_SET) < 0) return -1;
  ssize_t n = flash_write(info->fd, buf, info->block_size);
  if (n < 0 || static_cast<uint64_t>(n) != info->block_size) {
    device_log("write flash error:%s\n", strerror(errno));
    return -1;
  }
  return 0;
}

int PELK_MarkBadBlock(partition_update_info *info, uint32_t logical_offset) {
  if (!info) return -1;
  uint32_t physical = translateToGoodAddress(info, logical_offset);
  if (physical >= info->size) return -1;
  physical -= physical % info->block_size;
  if (flash_mark_bad(info->fd, physical) != 0) {
    device_log("mark bad block at 0x%x error:%s\n", physical, strerror(errno));
    return -1;
  }
  device_log("marked bad block at 0x%x\n", physical);
  return 0;
}

int mtd_good_block_count(partition_update_info *info, uint32_t *out) {
  if (!info || !out || info->block_size == 0) return -1;
  uint32_t good = 0;
  // Only whole blocks are counted; a partial block at the end is left out.
  for (uint64_t offset = 0; offset + info->block_size <= info->size; offset += info->block_size) {
    int bad = flash_get_bad_block(info->fd, static_cast<int64_t>(offset));
    // Unlike the translation, a failed query ends the count, since the total would otherwise be a
    // guess; *out then stays unchanged.
    if (bad < 0) return -1;
    if (bad == 0) ++good;
  }
  *out = good;
  return 0;
}
