#include "installer/driver/update_status.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/clock.h"
#include "devices/flash_seam.h"
#include "devices/mtd_partition.h"
#include "installer/util/fota_log.h"

namespace {

constexpr long kFotaSyscallNumber = 385;
constexpr unsigned kManualRebootPollSeconds = 15;
constexpr const char *kWriter = "mtd_write_partition";

bool exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

}  // namespace

// Opening with "wb+" empties the file first, so 7 written after 12 reads "7" and not "72". 0 is
// returned only after flush, sync and close have all succeeded.
int kovo_dua_set_update_status(int status) {
  std::FILE *f = std::fopen(kUpdateStatusPath, "wb+");
  if (!f) {
    fota_log("open file error:%s\n", strerror(errno));
    return -1;
  }
  if (std::fprintf(f, "%d", status) < 0) {
    fota_log("write file error:%s\n", strerror(errno));
    std::fclose(f);
    return -1;
  }
  bool synced = false;
  // The order matters: fflush hands the stdio buffer to the kernel and fsync pushes it to storage.
  // Syncing first would miss bytes still in the buffer.
  if (std::fflush(f) != 0) {
    fota_log("fflush Failed:%s\n", strerror(errno));
  } else if (int fd = fileno(f); fd < 0) {
    fota_log("ERROR! fileno() failed! error:%s \n", strerror(errno));
  } else if (fsync(fd) != 0) {
    fota_log("Sync Failed:%s\n", strerror(errno));
  } else {
    synced = true;
  }
  if (!synced) {
    if (std::fclose(f) != 0) fota_log("fclose error\n");
    return -1;
  }
  if (std::fclose(f) != 0) {
    fota_log("fclose error, error:%s\n", strerror(errno));
    return -1;
  }
  fota_log(" update_status = %d.\n", status);
  return 0;
}

int kovo_set_fota_update_flag(int flag) {
  char text[kBootFlagBytes] = {};
  if (flag == 0) {
    std::memcpy(text, kBootFlagRecovery, sizeof kBootFlagRecovery - 1);
  } else {
    std::memset(text, 0xFF, kBootFlagBytes - 1);
  }
  int ret = mtd_write_partition(text);
  if (ret >= 0) return 0;
  fota_log("%s write partition error\n\n", "kovo_set_fota_update_flag");
  return ret;
}

// Works in two passes, erasing the good blocks and then writing one full block to each. The flag
// is read as a C string, so nothing after its first zero byte reaches the flash.
int mtd_write_partition(const char *flag) {
  if (!flag) {
    fota_log("%s flag is NULL\n\n", kWriter);
    return -1;
  }
  char path[256];
  if (mtd_find(kBootFlagPartition, path, PARTITION_TYPE_MTD, sizeof path) != 0) {
    fota_log("%s mtd_find %s failed\n\n", kWriter, kBootFlagPartition);
    return -1;
  }
  fota_log("mtd_write_partition mtd_path:%s\n\n", path);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fota_log("%s open %s error, %s\n\n", kWriter, kBootFlagPartition, strerror(errno));
    return -1;
  }
  mtd_info_user meminfo{};
  if (flash_get_info(fd, &meminfo) != 0 || meminfo.erasesize == 0) {
    // A zero erase size would never step through the partition.
    fota_log("%s get %s info error, %s\n\n", kWriter, kBootFlagPartition,
             strerror(meminfo.erasesize == 0 && errno == 0 ? EINVAL : errno));
    close(fd);
    return -1;
  }
  fota_log("%s meminfo.erasesize=%d\n\n", kWriter, static_cast<int>(meminfo.erasesize));

  std::vector<unsigned char> block;
  try {
    // Past the flag text the block stays erased (0xFF): programming it changes nothing.
    block.assign(meminfo.erasesize, 0xFF);
  } catch (const std::bad_alloc &) {
    fota_log("%s malloc failed\n\n", kWriter);
    close(fd);
    return -1;
  }
  // The length is capped so a flag longer than an erase block cannot overrun the buffer. With
  // 2048-byte blocks the recovery flag gives 13 text bytes followed by 2035 bytes of 0xFF.
  std::memcpy(block.data(), flag, std::min<size_t>(strlen(flag), block.size()));

  // 64-bit arithmetic keeps offset + step from wrapping near the top of a 32-bit size.
  const uint64_t size = meminfo.size, step = meminfo.erasesize;
  for (uint64_t offset = 0; offset < size; offset += step) {
    if (flash_get_bad_block(fd, static_cast<int64_t>(offset)) > 0) {
      fota_log("%s: mtd, not erasing bad block at 0x%llx\n\n", kWriter, static_cast<unsigned long long>(offset));
      continue;
    }
    erase_info_user64 erase{offset, step};
    if (flash_erase64(fd, &erase) != 0)
      fota_log("%s: mtd, erasing failure at 0x%llx\n\n", kWriter, static_cast<unsigned long long>(offset));
  }

  int result = 0;
  for (uint64_t offset = 0; offset < size; offset += step) {
    // A bad block is stepped over without shifting any data, because each block carries its own
    // whole copy of the flag.
    if (flash_get_bad_block(fd, static_cast<int64_t>(offset)) > 0) {
      fota_log("%s mtd, not erasing bad block at 0x%08x\n\n", kWriter, static_cast<unsigned>(offset));
      continue;
    }
    fota_log("%s block len %d\n\n", kWriter, static_cast<int>(offset));
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      fota_log("%s mtd, lseek error = %s!\n\n", kWriter, strerror(errno));
      result = -1;
      break;
    }
    ssize_t n = flash_write(fd, block.data(), block.size());
    // A short write counts as a failure too. The loop then stops, so blocks before this one hold
    // the new flag and later ones are not written.
    if (n != static_cast<ssize_t>(block.size())) {
      fota_log("%s mtd, write error = %d!\n\n", kWriter, static_cast<int>(n));
      result = -1;
      break;
    }
  }
  close(fd);
  std::memset(block.data(), 0, block.size());
  return result;
}

int find_fotaflag_patition() {
  char path[256];
  std::snprintf(path, sizeof path, "%s", kFotaFlagPath);
  if (exists(path)) return 0;
  fota_log("find_fotaflag_patition fotaflag not found:%s \n", path);
  return -1;
}

// Fallback after a failed flag write: tries once to select the main system and only logs if that
// fails as well. The reboot it announces is left to the caller.
void pelk_set_fotaflag() {
  fota_log("kovo_set_fota_update_flag faild\n");
  if (kovo_set_fota_update_flag(1) != 0) fota_log("error0: kovo_set_fota_update_flag faild\n");
  fota_log("recovery update failed! Now will reboot to try to update again!\n");
}

int fota_syscall(int mode) {
  if (mode < 0 || mode > 2) return -1;
  // Only the device's kernel has this call; elsewhere it fails and that is fine.
  (void)syscall(kFotaSyscallNumber, mode);
  return 0;
}

namespace {

void restart() {
  if (exists("/sbin/app_monitor.sh")) (void)std::system("app_monitor.sh off");
  while (exists(kFotaTestMarker)) sleep_seconds(kManualRebootPollSeconds);
  if (std::system("reboot") < 0) std::perror("ulo_reboot");
}

}  // namespace

void ulo_set_boot_flag(int flag) {
  fota_syscall(1);
  fota_syscall(0);
  // The fallback writes flag 1 whatever was asked for, so a failed request for recovery does not
  // get retried as recovery here.
  if (kovo_set_fota_update_flag(flag) != 0) pelk_set_fotaflag();
  fota_syscall(0);
}

void ulo_reboot(int flag) {
  fota_log("ulo_reboot enter\n");
  ulo_set_boot_flag(flag);
  restart();
}

void ulo_reboot_flag_set() {
  fota_log_as("ulo_reboot", "ulo_reboot enter\n");
  restart();
}
