// Check of the settings (NV) area kept on the user-data volume.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "volguard/volguard.h"
#include "common/unique_fd.h"

namespace volguard {
namespace {

constexpr const char *kAreaDir = "/etc_rw/psnv";
constexpr const char *kAreaHash = "/etc_rw/psnv/nvrwall.hash";
constexpr const char *kImageHash = "/mnt/imagefs/nvrwall.hash";
constexpr const char *kImageSettings = "/mnt/imagefs/nvrwall.bin";
constexpr const char *kWork = "/etc_rw/psnv/rw_work";
constexpr const char *kBackup = "/etc_rw/psnv/rw_backup";

// Files an area initialised from this firmware must hold, in the order checked.
constexpr const char *kAreaFiles[] = {
    kWork,
    kBackup,
    "/etc_rw/psnv/fac_flag",
    "/etc_rw/psnv/work_flag",
    "/etc_rw/psnv/backup_flag",
    "/etc_rw/nv/main/cfg",
    "/etc_rw/nv/backup/cfg",
};

struct FreeDeleter {
  void operator()(unsigned char *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

}  // namespace

unsigned char *read_file(const char *path, size_t *size) {
  if (!path) return nullptr;
  struct stat st;
  if (stat(path, &st) != 0) {
    std::printf("read_file stat %s failed\n", path);
    return nullptr;
  }
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path, "rb"));
  if (!f) {
    std::printf("read_file open %s fail\n", path);
    return nullptr;
  }
  const size_t len = static_cast<size_t>(st.st_size);
  // Zeroed, so a short read leaves no unset bytes to compare; one byte at
  // least, so an empty file fails at the read like any unreadable one.
  Buffer buf(static_cast<unsigned char *>(std::calloc(len ? len : 1, 1)));
  if (!buf) {
    std::printf("read_file malloc fail\n");
    return nullptr;
  }
  if (std::fread(buf.get(), 1, len, f.get()) == 0) {
    std::printf("read_file fread %s fail\n", path);
    return nullptr;
  }
  if (size) *size = len;
  return buf.release();
}

int compare_file(const char *image_file, const char *area_file) {
  size_t dst_len = 0, src_len = 0;
  Buffer dst(read_file(image_file, &dst_len));
  Buffer src(read_file(area_file, &src_len));
  if (!dst || !src) return -1;
  if (dst_len != src_len) {
    std::printf("compare_file size dstbuf = %d, srcbuf = %d\n", static_cast<int>(dst_len), static_cast<int>(src_len));
    return -1;
  }
  if (std::memcmp(dst.get(), src.get(), dst_len) != 0) {
    std::printf("compare_file memcmp not same\n");
    return -1;
  }
  return 0;
}

int check_nv_area() {
  if (access(kAreaDir, F_OK) != 0 && mkdir(kAreaDir, 0755) != 0) {
    std::printf("volguard access and mkdir %s failed\n", kAreaDir);
    return -1;
  }
  if (access(kAreaHash, F_OK) != 0) return 0;
  // Only an area initialised from this firmware's settings can be judged.
  if (compare_file(kImageHash, kAreaHash) != 0) return 0;
  for (const char *path : kAreaFiles) {
    if (access(path, R_OK | W_OK) != 0) {
      std::printf("volguard file: %s  permission loss \n", path);
      return -1;
    }
  }
  struct stat factory;
  if (stat(kImageSettings, &factory) != 0) return 0;
  struct stat work, backup;
  if (stat(kWork, &work) != 0) {
    std::printf("volguard stat %s failed\n", kWork);
    return -1;
  }
  if (stat(kBackup, &backup) != 0) {
    std::printf("volguard stat %s failed\n", kBackup);
    return -1;
  }
  if (work.st_size >= factory.st_size && backup.st_size >= factory.st_size) return 0;
  std::printf("volguard rw_backup or rw_work file corrupted\n");
  return -1;
}

}  // namespace volguard
