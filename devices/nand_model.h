// NAND model behind the flash seam: a regular file stands in for a raw NAND
// partition. Its geometry and bad-block table travel with the file as the
// extended attribute "user.nand", as text:
//
//   "erasesize=131072 writesize=2048 oobsize=64 bad=1,7"
//
// (bad= lists physical block numbers; it may be empty or left out). A file
// without the attribute, such as a plain dump, is 128 KiB erase blocks, 2 KiB
// pages, 64 out-of-band bytes and no bad blocks.
//
// The model refuses what NAND refuses: erasing a bad block, programming a bad
// block, unaligned erases and writes. Programming only clears bits (new = old AND
// data), so data written over unerased contents comes out corrupted.
//
// Power cuts: the attribute "user.nand.powercut" holds a count N. The Nth
// mutating operation from now (an erase of one block, or one program call) is
// cut: only its first half reaches the file, the attribute is removed and the
// process is killed with SIGKILL, like a device losing power mid-operation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <mtd/mtd-user.h>

inline constexpr const char *kNandAttr = "user.nand";
inline constexpr const char *kNandPowerCutAttr = "user.nand.powercut";

struct NandGeometry {
  uint32_t erase_size = 131072;
  uint32_t page_size = 2048;
  uint32_t oob_size = 64;
  std::vector<uint32_t> bad_blocks;  // physical block numbers, ascending

  bool is_bad(uint32_t block) const;
};

// Text form of the "user.nand" attribute, and its parser (false on anything
// malformed: unknown keys, zero or inconsistent sizes, numbers out of range).
std::string nand_geometry_format(const NandGeometry &g);
bool nand_geometry_parse(std::string_view text, NandGeometry *out);

// Reads the geometry of an open image (defaults when it has none). 0 / -1 (errno set;
// EINVAL for a malformed attribute).
int nand_geometry_load(int fd, NandGeometry *out);
int nand_geometry_store(int fd, const NandGeometry &g);

// Creates (or replaces) an erased image of size bytes with geometry g. 0 / -1.
int nand_image_create(const char *path, uint64_t size, const NandGeometry &g);

// Arms a power cut at the nth mutating operation on the image (0 disarms). 0 / -1.
int nand_set_power_cut(const char *path, unsigned n);

// The model's side of the flash seam, on a descriptor of a regular file. Same
// results and errno as the MTD character device gives for the same request.
int nand_get_info(int fd, mtd_info_user *info);
int nand_get_bad_block(int fd, uint64_t offset);
int nand_erase(int fd, uint64_t start, uint64_t length);
long nand_write(int fd, const void *buf, size_t len);
