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
// block, unaligned erases and writes (offset or length not whole pages), and
// as the character device, an erase or a mark through a read-only descriptor
// (EPERM) and a write at the end (ENOSPC, even of nothing). Programming only
// clears bits (new = old AND data), so data written over unerased contents
// comes out corrupted. Marking a block bad adds it to bad= and leaves its
// contents as they are.
//
// A page programmed again over programmed contents with other data (neither
// the same bytes nor all 0xFF) also holds the AND of two ECCs, which fits
// neither: until its block is erased every read of it counts an uncorrectable
// error, one for each such page a read reaches. The image keeps those pages in
// the attribute "user.nand.reprogrammed" (physical page numbers, ascending,
// comma-separated).
//
// Mutating operations are an erase of one block or one program call. Refused
// requests (bad block, unaligned, past the end) and marking a block bad are
// not operations.
//
// Power cuts: the attribute "user.nand.powercut" holds a count N. The Nth
// mutating operation from now is cut: only its first half reaches the file, the
// attribute is removed and the process is killed with SIGKILL, like a device
// losing power mid-operation.
//
// Flash faults: the attribute "user.nand.faults" holds a fault table, as text
// of space-separated tokens, each a fault kind and a '/'-separated list of
// physical block numbers (a kind at most once, any order, lists may be empty,
// a block at most once in wear):
//
//   "erase-fail=3/9 program-fail=4 wear=5@10/6@0 euclean=7 ebadmsg=8"
//
//   erase-fail=B    erasing B fails with EIO for good; the first half of B is
//                   erased, the rest keeps its contents.
//   program-fail=B  a write that reaches B fails with EIO for good; the pages
//                   of the request before B are programmed, and of its pages in
//                   B the first half (rounded down); the rest is not.
//   wear=B@N        B wears out at the Nth mutating operation from now, counted
//                   over the whole image where the power cut is counted: from
//                   that operation on, erase and program of B fail as above.
//                   The model rewrites N as operations go; N=0 is worn out.
//   euclean=B       a read reaching B returns the right data and counts a
//                   corrected bitflip in the ECC statistics.
//   ebadmsg=B       a read reaching B counts an uncorrectable error in the ECC
//                   statistics. Setting the entry flips the lowest bit of B's
//                   first byte in the file, so the damage shows to anything
//                   that reads the file; the flip stays until B is erased.
//
// A successful erase of B drops its euclean and ebadmsg entries (data
// programmed after it reads back good). Marking B bad drops every entry of B.
// Such a read succeeds as any other, as the MTD character device's does: the
// kernel leaves the check to the caller, who reads the ECC statistics
// (ECCGETSTATS) before and after. The model keeps them with the image, as the
// attribute "user.nand.ecc" ("corrected=N failed=M"), one count for each
// faulty block a read reaches. A power cut in a faulty operation wins:
// half done, then killed. As the kernel counts for a partition, marking a
// block bad that is bad already succeeds and still adds one to the bad-block
// count of ECCGETSTATS (kept as "remarked=K" in "user.nand.ecc").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <mtd/mtd-user.h>

inline constexpr const char *kNandAttr = "user.nand";
inline constexpr const char *kNandPowerCutAttr = "user.nand.powercut";
inline constexpr const char *kNandFaultsAttr = "user.nand.faults";
inline constexpr const char *kNandEccAttr = "user.nand.ecc";
inline constexpr const char *kNandReprogrammedAttr = "user.nand.reprogrammed";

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

struct NandWear {
  uint32_t block;
  uint32_t left;  // mutating operations until the block wears out; 0: worn out

  bool operator==(const NandWear &) const = default;
};

// The fault table of an image. Lists ascend by block, without repeats.
struct NandFaults {
  std::vector<uint32_t> erase_fail;
  std::vector<uint32_t> program_fail;
  std::vector<NandWear> wear;
  std::vector<uint32_t> euclean;
  std::vector<uint32_t> ebadmsg;

  bool empty() const;
  bool erase_fails(uint32_t block) const;    // erase-fail or worn out
  bool program_fails(uint32_t block) const;  // program-fail or worn out
  // Drops the entries of kinds cleared by erasing block (all kinds with
  // every_kind); true when something was dropped.
  bool forget(uint32_t block, bool every_kind);

  bool operator==(const NandFaults &) const = default;
};

// Text form of the "user.nand.faults" attribute, and its parser (false on
// anything malformed, with the rule that failed in *why when given).
std::string nand_faults_format(const NandFaults &f);
bool nand_faults_parse(std::string_view text, NandFaults *out, std::string *why = nullptr);

// Reads the fault table of an open image (empty when it has none). 0 / -1
// (errno set; EINVAL for a malformed attribute).
int nand_faults_load(int fd, NandFaults *out);

// Creates (or replaces) an erased image of size bytes with geometry g, without
// a fault table or an armed power cut. 0 / -1.
int nand_image_create(const char *path, uint64_t size, const NandGeometry &g);

// Arms a power cut at the nth mutating operation on the image (0 disarms). 0 / -1.
int nand_set_power_cut(const char *path, unsigned n);

// Replaces the fault table of the image (an empty table removes it). Every block
// must lie inside the image and be good. New ebadmsg entries flip their bit in
// the file. 0 / -1 (errno set; EINVAL with the failed rule in *why when given).
int nand_set_faults(const char *path, const NandFaults &f, std::string *why = nullptr);

// The model's side of the flash seam, on a descriptor of a regular file. Same
// results and errno as the MTD character device gives for the same request.
int nand_get_info(int fd, mtd_info_user *info);
// ECCGETSTATS: the corrected and failed counts of the image's reads so far,
// and its bad blocks.
int nand_get_ecc_stats(int fd, mtd_ecc_stats *stats);
// st: the image's fstat when the caller has just taken it (one system call a
// query, as MEMGETBADBLOCK on the device).
int nand_get_bad_block(int fd, uint64_t offset, const struct stat *st = nullptr);
int nand_mark_bad(int fd, uint64_t offset);
int nand_erase(int fd, uint64_t start, uint64_t length);
long nand_read(int fd, void *buf, size_t len);
long nand_write(int fd, const void *buf, size_t len);
