// The flash seam: every MTD ioctl and every raw read or write of a flash
// device goes through these calls. On an MTD character device they call the
// kernel; on a regular file they run the NAND model (nand_model.h) where a
// build links it (the simulated device's programs and tests), so device
// programs work unchanged inside a simulated device root. The programs a
// router runs do not link it: there a regular file answers ENOTTY to the MTD
// calls and to flash_write, as the kernel's ioctls on one would, and
// flash_read reads it as a file.
//
// Results follow the kernel: 0 (or a byte count) on success, -1 with errno on
// failure; flash_get_bad_block returns 0 for a good block, 1 for a bad one.
//
// flash_read is a plain read(), on the device as on an image: the MTD
// character device returns the data of pages with corrected and with
// uncorrectable bitflips alike and leaves the check to the caller, who reads
// the ECC statistics (flash_get_ecc_stats, ECCGETSTATS) before and after.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>
#include <mtd/mtd-user.h>

int flash_get_info(int fd, mtd_info_user *info);                  // MEMGETINFO
int flash_get_bad_block(int fd, int64_t offset);                 // MEMGETBADBLOCK
int flash_mark_bad(int fd, int64_t offset);                      // MEMSETBADBLOCK
int flash_erase(int fd, const erase_info_user *erase);           // MEMERASE
int flash_erase64(int fd, const erase_info_user64 *erase);       // MEMERASE64
int flash_get_ecc_stats(int fd, mtd_ecc_stats *stats);            // ECCGETSTATS
ssize_t flash_read(int fd, void *buf, size_t len);
ssize_t flash_write(int fd, const void *buf, size_t len);
// A write to a block device (KFTL): the kernel stops it at the device's end, a
// short count then ENOSPC. A regular file (the simulated device) is held to
// the same end, its size, and never grows.
ssize_t block_write(int fd, const void *buf, size_t len);

// How the NAND model serves the seam. The seam asks for it through a weak
// reference, which never pulls the model into a program; a build that wants
// it links with -Wl,-u,flash_file_ops_model (see cmake/FotaHelpers.cmake).
struct FlashFileOps {
  int (*get_info)(int fd, mtd_info_user *info);
  int (*get_bad_block)(int fd, uint64_t offset, const struct stat *st);
  int (*mark_bad)(int fd, uint64_t offset);
  int (*erase)(int fd, uint64_t start, uint64_t length);
  int (*get_ecc_stats)(int fd, mtd_ecc_stats *stats);
  long (*read)(int fd, void *buf, size_t len);
  long (*write)(int fd, const void *buf, size_t len);
};
extern "C" const FlashFileOps *flash_file_ops_model() __attribute__((weak));
