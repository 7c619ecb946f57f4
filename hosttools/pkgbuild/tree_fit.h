// Whether a file tree fits a file-system partition of raw NAND: the bytes the
// tree takes on JFFS2 or UBIFS, estimated from its files, against the room the
// file system gives its writers on that flash. The builder and the dry run ask
// the same question here. docs/manifest.md says how the figures are made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hosttools/treediff/tree.h"

namespace pkgbuild {

enum class FlashFs { jffs2, ubifs, unknown };

// From a mount type: "jffs2", "ubifs"; anything else is unknown, for which the
// larger of the two estimates is taken.
FlashFs flash_fs_of(std::string_view mount_type);
const char *flash_fs_name(FlashFs fs);

struct FsFlash {
  uint64_t size = 0;  // the partition
  uint64_t erase = 128u << 10, page = 2u << 10;
  uint64_t bad = 0;  // blocks known bad
};

struct TreeFit {
  FlashFs fs = FlashFs::jffs2;  // the one the figures are of
  uint64_t need = 0;            // bytes of flash the tree's nodes take
  uint64_t room = 0;            // bytes the file system lets its writers fill
  uint64_t kept_blocks = 0;     // erase blocks the file system (and UBI) keeps back
  uint64_t entries = 0;
  bool fits() const { return need <= room; }
  // "about N bytes on JFFS2 (E entries), the partition's B blocks of S less K kept
  // by JFFS2 hold R": for a report line or an error.
  std::string text(const FsFlash &flash) const;
};

TreeFit tree_fit(const treediff::Tree &tree, FlashFs fs, const FsFlash &flash);

}  // namespace pkgbuild
