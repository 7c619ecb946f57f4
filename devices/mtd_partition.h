// MTD partition access: partition lookup by name in /proc/mtd, opening the
// device that serves it, and block I/O over logical offsets that count good
// erase blocks only (logical block k is the (k+1)-th good block).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "common/partition_kind.h"

// One opened partition. The geometry is filled for PARTITION_TYPE_MTD only; the
// descriptor is closed by whoever owns the record.
struct partition_update_info {
  uint32_t size;             // partition size in bytes
  uint32_t pages_per_block;  // block_size / page_size
  uint32_t block_size;       // erase-block size
  uint32_t page_size;        // minimum write unit
  uint32_t oob_size;         // out-of-band bytes per page
  int fd;                    // -1 when none
};

// The partition being upgraded, filled from its package record by the upgrade
// engine; kept here because opening its device is this layer's work.
struct partition_device_data {
  char name[32];
  int upgrade_type;     // package record's method
  int partition_type;   // PARTITION_TYPE_*
  char mount_point[256];
  int len;              // payload length in the package
  int offset;           // payload offset in the package
  int zipped;
  int size_src;
  int size_dst;
  unsigned char digests[128];  // source digest then target digest, n bytes each
  int partition_num;
  int partition_count;
  partition_update_info *device;
};

inline constexpr const char *kProcMtdPath = "/proc/mtd";

// What differs between the programs that share the partition lookup and the
// erase: where messages go, their texts, and how the flash device is opened.
// A null text means no message. Each text takes the arguments noted beside it.
struct mtd_profile {
  // Message sink; op is the operation the message belongs to, line its source line.
  void (*say)(const char *op, int line, const char *fmt, va_list ap);
  int open_flags;  // of the flash device, O_CLOEXEC added
  // lookup
  const char *path_len_error;  // (none)
  const char *open_error;      // (error text)
  const char *search_start;    // (name, type)
  const char *overlong_line;   // (line number, table path)
  const char *malformed_line;  // (line number, table path)
  const char *unknown_type;    // (type)
  const char *path_too_small;  // (capacity as size_t)
  const char *found;           // (device path)
  const char *not_found;       // (error text)
  // erase
  const char *erase_find_failed;  // (name)
  const char *erase_open_error;   // (name, error text)
  const char *erase_info_error;   // (name, error text)
  const char *erase_bad_block;    // (offset as unsigned long long)
  const char *erase_failed;       // (offset as unsigned long long)
};

// The installer's profile: messages through the log facility, synchronous opens.
extern const mtd_profile kInstallerMtdProfile;

int mtd_find_as(const mtd_profile &profile, const char *name, char *o_mtd_path, int type,
                size_t o_mtd_path_len);
// Erases every good block; single failed erases do not fail it.
int mtd_erase_as(const mtd_profile &profile, const char *name);

int mtd_find(const char *name, char *o_mtd_path, int type, size_t o_mtd_path_len);
int get_partition_update_info(const char *name, partition_device_data *data);
int get_mtd_partition_update_info(const char *name, partition_update_info *info);
int mtd_erase_partition(const char *name);

// Physical offset of a logical one; an offset at or past the end of the
// partition when the partition has too few good blocks.
uint32_t translateToGoodAddress(partition_update_info *info, uint32_t logical);

int PELK_GetBlockSize(partition_update_info *info, uint32_t *out);
int PELK_GetFileDesc(partition_update_info *info, int *out);
// Reads len bytes at a logical offset; the range must lie inside one erase block.
// Corrected bitflips count as a good read, uncorrectable ones as a failure
// (EBADMSG), as the ECC statistics before and after the read tell.
int PELK_ReadBlock(partition_update_info *info, void *buf, uint32_t offset, uint32_t len);
// Erases one erase block and writes block_size bytes from buf into it.
int PELK_WriteBlock(partition_update_info *info, uint32_t offset, const void *buf);
// Marks bad the physical block that holds the logical offset (good blocks
// counted, as PELK_WriteBlock counts them); later logical blocks move on. 0 / -1.
int PELK_MarkBadBlock(partition_update_info *info, uint32_t logical_offset);
// Number of good erase blocks of an open raw NAND partition, in *out; an image
// fits when it needs at most *out * block_size bytes. 0 / -1.
int mtd_good_block_count(partition_update_info *info, uint32_t *out);
