#include "devices/nand_model.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 64 * 1024;

bool parse_u32(std::string_view s, uint32_t *out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// Size of the image as the device reports it.
int image_size(int fd, uint64_t *size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = ENOTTY;
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

struct Image {
  NandGeometry geo;
  uint64_t size = 0;
};

int open_image(int fd, Image *img) {
  if (image_size(fd, &img->size) != 0) return -1;
  return nand_geometry_load(fd, &img->geo);
}

// Counts one mutating operation against an armed power cut; true when this is
// the operation the power fails in.
bool power_fails_now(int fd) {
  char text[32];
  ssize_t n = fgetxattr(fd, kNandPowerCutAttr, text, sizeof text - 1);
  if (n <= 0) return false;
  uint32_t left = 0;
  bool armed = parse_u32(std::string_view(text, static_cast<size_t>(n)), &left) && left > 0;
  if (!armed || left == 1) {
    fremovexattr(fd, kNandPowerCutAttr);
    return armed;
  }
  std::string next = std::to_string(left - 1);
  fsetxattr(fd, kNandPowerCutAttr, next.data(), next.size(), 0);
  return false;
}

[[noreturn]] void lose_power(int fd) {
  fsync(fd);
  raise(SIGKILL);
  _exit(137);  // not reached
}

int fill_erased(int fd, uint64_t start, uint64_t length) {
  std::vector<unsigned char> ones(std::min<uint64_t>(length, kChunk), 0xFF);
  while (length > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, ones.size()));
    if (pwrite(fd, ones.data(), n, static_cast<off_t>(start)) != static_cast<ssize_t>(n)) return -1;
    start += n;
    length -= n;
  }
  return 0;
}

// Programs data at offset: bits can only go from 1 to 0.
int program(int fd, uint64_t offset, const unsigned char *data, size_t len) {
  std::vector<unsigned char> cells(std::min(len, kChunk));
  while (len > 0) {
    size_t n = std::min(len, cells.size());
    if (pread(fd, cells.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    for (size_t i = 0; i < n; ++i) cells[i] &= data[i];
    if (pwrite(fd, cells.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) return -1;
    offset += n;
    data += n;
    len -= n;
  }
  return 0;
}

}  // namespace

bool NandGeometry::is_bad(uint32_t block) const {
  return std::binary_search(bad_blocks.begin(), bad_blocks.end(), block);
}

std::string nand_geometry_format(const NandGeometry &g) {
  std::string s = "erasesize=" + std::to_string(g.erase_size) +
                  " writesize=" + std::to_string(g.page_size) +
                  " oobsize=" + std::to_string(g.oob_size) + " bad=";
  for (size_t i = 0; i < g.bad_blocks.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(g.bad_blocks[i]);
  }
  return s;
}

bool nand_geometry_parse(std::string_view text, NandGeometry *out) {
  NandGeometry g;
  while (!text.empty()) {
    size_t sp = text.find(' ');
    std::string_view tok = text.substr(0, sp);
    text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
    if (tok.empty()) continue;
    size_t eq = tok.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = tok.substr(0, eq), val = tok.substr(eq + 1);
    if (key == "erasesize") {
      if (!parse_u32(val, &g.erase_size)) return false;
    } else if (key == "writesize") {
      if (!parse_u32(val, &g.page_size)) return false;
    } else if (key == "oobsize") {
      if (!parse_u32(val, &g.oob_size)) return false;
    } else if (key == "bad") {
      while (!val.empty()) {
        size_t comma = val.find(',');
        uint32_t b;
        if (!parse_u32(val.substr(0, comma), &b)) return false;
        g.bad_blocks.push_back(b);
        val = comma == std::string_view::npos ? std::string_view() : val.substr(comma + 1);
      }
    } else {
      return false;
    }
  }
  bool page_pow2 = g.page_size != 0 && (g.page_size & (g.page_size - 1)) == 0;
  if (!page_pow2 || g.erase_size == 0 || g.erase_size % g.page_size != 0) return false;
  std::sort(g.bad_blocks.begin(), g.bad_blocks.end());
  g.bad_blocks.erase(std::unique(g.bad_blocks.begin(), g.bad_blocks.end()), g.bad_blocks.end());
  *out = std::move(g);
  return true;
}

int nand_geometry_load(int fd, NandGeometry *out) {
  char text[4096];
  ssize_t n = fgetxattr(fd, kNandAttr, text, sizeof text);
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) {
      *out = NandGeometry{};
      return 0;
    }
    return -1;
  }
  if (!nand_geometry_parse(std::string_view(text, static_cast<size_t>(n)), out)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int nand_geometry_store(int fd, const NandGeometry &g) {
  std::string text = nand_geometry_format(g);
  return fsetxattr(fd, kNandAttr, text.data(), text.size(), 0);
}

int nand_image_create(const char *path, uint64_t size, const NandGeometry &g) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int rc = fill_erased(fd, 0, size) == 0 && nand_geometry_store(fd, g) == 0 ? 0 : -1;
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

int nand_set_power_cut(const char *path, unsigned n) {
  if (n == 0) {
    if (removexattr(path, kNandPowerCutAttr) == 0 || errno == ENODATA) return 0;
    return -1;
  }
  std::string text = std::to_string(n);
  return setxattr(path, kNandPowerCutAttr, text.data(), text.size(), 0);
}

int nand_get_info(int fd, mtd_info_user *info) {
  Image img;
  if (open_image(fd, &img) != 0) return -1;
  *info = mtd_info_user{};
  info->type = MTD_NANDFLASH;
  info->flags = MTD_CAP_NANDFLASH;
  info->size = static_cast<uint32_t>(std::min<uint64_t>(img.size, UINT32_MAX));
  info->erasesize = img.geo.erase_size;
  info->writesize = img.geo.page_size;
  info->oobsize = img.geo.oob_size;
  return 0;
}

int nand_get_bad_block(int fd, uint64_t offset) {
  Image img;
  if (open_image(fd, &img) != 0) return -1;
  if (offset >= img.size) {
    errno = EINVAL;
    return -1;
  }
  return img.geo.is_bad(static_cast<uint32_t>(offset / img.geo.erase_size)) ? 1 : 0;
}

int nand_erase(int fd, uint64_t start, uint64_t length) {
  Image img;
  if (open_image(fd, &img) != 0) return -1;
  const uint64_t es = img.geo.erase_size;
  if (start > img.size || length > img.size - start || start % es != 0 || length % es != 0) {
    errno = EINVAL;
    return -1;
  }
  for (uint64_t at = start; at < start + length; at += es) {
    if (img.geo.is_bad(static_cast<uint32_t>(at / es))) {
      errno = EIO;
      return -1;
    }
    if (power_fails_now(fd)) {
      fill_erased(fd, at, es / 2);
      lose_power(fd);
    }
    if (fill_erased(fd, at, es) != 0) return -1;
  }
  return 0;
}

long nand_write(int fd, const void *buf, size_t len) {
  Image img;
  if (open_image(fd, &img) != 0) return -1;
  off_t cur = lseek(fd, 0, SEEK_CUR);
  if (cur < 0) return -1;
  const uint64_t pos = static_cast<uint64_t>(cur);
  if (len == 0) return 0;
  if (pos >= img.size) {
    errno = ENOSPC;
    return -1;
  }
  len = static_cast<size_t>(std::min<uint64_t>(len, img.size - pos));
  const uint64_t es = img.geo.erase_size, ps = img.geo.page_size;
  if (pos % ps != 0) {
    errno = EINVAL;
    return -1;
  }
  for (uint64_t b = pos / es; b <= (pos + len - 1) / es; ++b) {
    if (img.geo.is_bad(static_cast<uint32_t>(b))) {
      errno = EIO;
      return -1;
    }
  }
  auto *data = static_cast<const unsigned char *>(buf);
  if (power_fails_now(fd)) {
    uint64_t pages = (len + ps - 1) / ps;
    program(fd, pos, data, static_cast<size_t>(std::min<uint64_t>(len, pages / 2 * ps)));
    lose_power(fd);
  }
  if (program(fd, pos, data, len) != 0) return -1;
  if (lseek(fd, static_cast<off_t>(pos + len), SEEK_SET) < 0) return -1;
  return static_cast<long>(len);
}
