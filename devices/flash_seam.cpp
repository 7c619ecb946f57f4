#include "devices/flash_seam.h"

#include <cerrno>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Backend { kKernel, kModel, kNone };

// The model where it is linked, else none.
const FlashFileOps *model() { return flash_file_ops_model ? flash_file_ops_model() : nullptr; }

Backend backend_of(int fd, struct stat *seen = nullptr) {
  struct stat own;
  struct stat &st = seen ? *seen : own;
  if (fstat(fd, &st) != 0) return Backend::kNone;
  if (S_ISCHR(st.st_mode)) return Backend::kKernel;
  if (S_ISREG(st.st_mode) && model() != nullptr) return Backend::kModel;
  errno = ENOTTY;
  return Backend::kNone;
}

}  // namespace

int flash_get_info(int fd, mtd_info_user *info) {
  switch (backend_of(fd)) {
    case Backend::kKernel: return ioctl(fd, MEMGETINFO, info);
    case Backend::kModel: return model()->get_info(fd, info);
    case Backend::kNone: break;
  }
  return -1;
}

int flash_get_bad_block(int fd, int64_t offset) {
  struct stat st;
  switch (backend_of(fd, &st)) {
    case Backend::kKernel: {
      loff_t ofs = offset;
      return ioctl(fd, MEMGETBADBLOCK, &ofs);
    }
    case Backend::kModel:
      if (offset < 0) {
        errno = EINVAL;
        return -1;
      }
      return model()->get_bad_block(fd, static_cast<uint64_t>(offset), &st);
    case Backend::kNone: break;
  }
  return -1;
}

int flash_mark_bad(int fd, int64_t offset) {
  switch (backend_of(fd)) {
    case Backend::kKernel: {
      loff_t ofs = offset;
      return ioctl(fd, MEMSETBADBLOCK, &ofs);
    }
    case Backend::kModel:
      if (offset < 0) {
        errno = EINVAL;
        return -1;
      }
      return model()->mark_bad(fd, static_cast<uint64_t>(offset));
    case Backend::kNone: break;
  }
  return -1;
}

int flash_erase(int fd, const erase_info_user *erase) {
  switch (backend_of(fd)) {
    case Backend::kKernel: return ioctl(fd, MEMERASE, erase);
    case Backend::kModel: return model()->erase(fd, erase->start, erase->length);
    case Backend::kNone: break;
  }
  return -1;
}

int flash_erase64(int fd, const erase_info_user64 *erase) {
  switch (backend_of(fd)) {
    case Backend::kKernel: return ioctl(fd, MEMERASE64, erase);
    case Backend::kModel: return model()->erase(fd, erase->start, erase->length);
    case Backend::kNone: break;
  }
  return -1;
}

int flash_get_ecc_stats(int fd, mtd_ecc_stats *stats) {
  switch (backend_of(fd)) {
    case Backend::kKernel: return ioctl(fd, ECCGETSTATS, stats);
    case Backend::kModel: return model()->get_ecc_stats(fd, stats);
    case Backend::kNone: break;
  }
  return -1;
}

ssize_t flash_read(int fd, void *buf, size_t len) {
  // Anything but an image reads as before, pipes included.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && model() != nullptr) return model()->read(fd, buf, len);
  return read(fd, buf, len);
}

ssize_t flash_write(int fd, const void *buf, size_t len) {
  switch (backend_of(fd)) {
    case Backend::kKernel: return write(fd, buf, len);
    case Backend::kModel: return model()->write(fd, buf, len);
    case Backend::kNone: break;
  }
  return -1;
}

ssize_t block_write(int fd, const void *buf, size_t len) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return write(fd, buf, len);
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return -1;
  // Tested before the end check, so an empty write at the very end returns 0 and not ENOSPC.
  if (len == 0) return 0;
  if (at >= st.st_size) {
    errno = ENOSPC;
    return -1;
  }
  // The check above leaves the difference positive. With a size of 1000 and the position at 900, a
  // write of 300 is cut to 100, and the next one, at 1000, gets ENOSPC.
  if (len > static_cast<uint64_t>(st.st_size - at)) len = static_cast<size_t>(st.st_size - at);
  return write(fd, buf, len);
}
