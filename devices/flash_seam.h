// The flash seam: every MTD ioctl and every raw read or write of a flash
// device goes through these calls. On an MTD character device they call the
// kernel; on a regular file they run the NAND model (nand_model.h), so device
// programs work unchanged inside a simulated device root.
//
// Results follow the kernel: 0 (or a byte count) on success, -1 with errno on
// failure; flash_get_bad_block returns 0 for a good block, 1 for a bad one.
//
// flash_read on an image reports the model's read faults as the MTD layer does
// inside the kernel: -1 with EUCLEAN when bitflips were corrected (the buffer
// holds the right data), -1 with EBADMSG when they were not (the buffer holds
// the damaged data). Either way the buffer is filled and the position moved as
// by a successful read. On a character device it is a plain read().
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>
#include <mtd/mtd-user.h>

int flash_get_info(int fd, mtd_info_user *info);                  // MEMGETINFO
int flash_get_bad_block(int fd, int64_t offset);                 // MEMGETBADBLOCK
int flash_mark_bad(int fd, int64_t offset);                      // MEMSETBADBLOCK
int flash_erase(int fd, const erase_info_user *erase);           // MEMERASE
int flash_erase64(int fd, const erase_info_user64 *erase);       // MEMERASE64
ssize_t flash_read(int fd, void *buf, size_t len);
ssize_t flash_write(int fd, const void *buf, size_t len);
// A write to a block device (KFTL): the kernel stops it at the device's end, a
// short count then ENOSPC. A regular file (the simulated device) is held to
// the same end, its size, and never grows.
ssize_t block_write(int fd, const void *buf, size_t len);
