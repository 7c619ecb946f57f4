#include "hosttools/pkgbuild/tree_fit.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace pkgbuild {

namespace {

// Both file systems cut a file into nodes of one memory page of data each.
constexpr uint64_t kDataBlock = 4096;

uint64_t align(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

uint64_t deflated(const uint8_t *data, size_t size, int level) {
  uLongf out = compressBound(size);
  std::vector<Bytef> buf(out);
  if (compress2(buf.data(), &out, data, size, level) != Z_OK) return size;
  return out;
}

// Nodes go into erase blocks (JFFS2) or LEBs (UBIFS) one after another; a node
// never crosses into the next one, so a block's tail may stay empty.
class Packer {
 public:
  explicit Packer(uint64_t block) : block_(block) {}
  void add(uint64_t node) {
    if (used_ + node > block_) {
      full_ += block_;
      used_ = 0;
    }
    used_ += node;
  }
  uint64_t bytes() const { return full_ + used_; }

 private:
  uint64_t block_, full_ = 0, used_ = 0;
};

std::string name_of(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// JFFS2 (fs/jffs2 in Linux): a 40-byte directory entry node with the name and a
// 68-byte inode node per entry, 4-byte aligned; a file's data in inode nodes of
// up to 4 KiB each, zlib-compressed at the kernel's level 3 when that is
// smaller; a link's target as its node's data. Of the blocks, the kernel keeps
// two for deletions and 2% of the flash plus 100 bytes a block for its
// collector (resv_blocks_write): only root's deletions may use them.
TreeFit jffs2_fit(const treediff::Tree &tree, const FsFlash &f) {
  constexpr uint64_t kInode = 68, kDirent = 40;
  TreeFit fit;
  fit.fs = FlashFs::jffs2;
  Packer p(f.erase);
  p.add(kInode);  // the top folder
  for (const auto &[path, node] : tree) {
    ++fit.entries;
    p.add(align(kDirent + name_of(path).size(), 4));
    if (node.kind == treediff::Kind::link) {
      p.add(align(kInode + node.target.size(), 4));
    } else if (node.kind == treediff::Kind::folder || node.content.empty()) {
      p.add(kInode);
    } else {
      for (size_t at = 0; at < node.content.size(); at += kDataBlock) {
        const size_t n = std::min<size_t>(kDataBlock, node.content.size() - at);
        p.add(align(kInode + std::min<uint64_t>(n, deflated(node.content.data() + at, n, 3)), 4));
      }
    }
  }
  fit.need = p.bytes();
  const uint64_t blocks = f.size / f.erase;
  fit.kept_blocks = 2 + (f.size / 50 + blocks * 100 + f.erase - 1) / f.erase;
  const uint64_t usable = blocks > f.bad + fit.kept_blocks ? blocks - f.bad - fit.kept_blocks : 0;
  fit.room = usable * f.erase;
  return fit;
}

// UBIFS on UBI (fs/ubifs, drivers/mtd/ubi): every erase block loses two pages to
// UBI's headers (a LEB is erase - 2 pages); UBI keeps 4 blocks (layout volume,
// wear levelling, atomic change) and 20 per 1024 for blocks going bad, less those
// already bad. UBIFS keeps 10 LEBs (superblock, 2 master, 4 log, 2 tree of
// properties, orphans) and 1 for its collector. Nodes are 8-byte aligned: a
// 56-byte entry node with the name, a 160-byte inode node (a link's target
// inside), data nodes of 48 bytes plus up to 4 KiB; an index node of 8 branches
// (188 bytes) for every 7 nodes. Data is compressed with LZO by default, not on
// the host: zlib's size plus a quarter stands for it, kept only when it saves
// 64 bytes of a block of at least 128, as UBIFS does.
TreeFit ubifs_fit(const treediff::Tree &tree, const FsFlash &f) {
  constexpr uint64_t kInode = 160, kDent = 56, kData = 48, kIndex = 188;
  TreeFit fit;
  fit.fs = FlashFs::ubifs;
  const uint64_t leb = f.erase > 2 * f.page ? f.erase - 2 * f.page : 0;
  if (leb == 0) return fit;
  Packer p(leb);
  uint64_t nodes = 1;
  p.add(kInode);
  for (const auto &[path, node] : tree) {
    ++fit.entries;
    p.add(align(kDent + name_of(path).size() + 1, 8));
    p.add(align(kInode + (node.kind == treediff::Kind::link ? node.target.size() : 0), 8));
    nodes += 2;
    if (node.kind != treediff::Kind::file) continue;
    for (size_t at = 0; at < node.content.size(); at += kDataBlock) {
      const size_t n = std::min<size_t>(kDataBlock, node.content.size() - at);
      uint64_t stored = n;
      if (n >= 128) {
        const uint64_t lzo = deflated(node.content.data() + at, n, Z_DEFAULT_COMPRESSION) * 5 / 4;
        if (lzo + 64 <= n) stored = lzo;
      }
      p.add(align(kData + stored, 8));
      ++nodes;
    }
  }
  for (uint64_t i = 0; i < (nodes + 6) / 7; ++i) p.add(align(kIndex, 8));
  fit.need = p.bytes();
  const uint64_t blocks = f.size / f.erase;
  const uint64_t bad_limit = (20 * blocks + 1023) / 1024;
  const uint64_t ubi_kept = 4 + (bad_limit > f.bad ? bad_limit - f.bad : 0);
  const uint64_t ubifs_kept = 11;
  fit.kept_blocks = ubi_kept + ubifs_kept;
  const uint64_t usable = blocks > f.bad + fit.kept_blocks ? blocks - f.bad - fit.kept_blocks : 0;
  fit.room = usable * leb;
  return fit;
}

std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

FlashFs flash_fs_of(std::string_view mount_type) {
  if (mount_type == "jffs2") return FlashFs::jffs2;
  if (mount_type == "ubifs") return FlashFs::ubifs;
  return FlashFs::unknown;
}

const char *flash_fs_name(FlashFs fs) {
  switch (fs) {
    case FlashFs::jffs2: return "JFFS2";
    case FlashFs::ubifs: return "UBIFS";
    case FlashFs::unknown: break;
  }
  return "an unknown file system";
}

TreeFit tree_fit(const treediff::Tree &tree, FlashFs fs, const FsFlash &flash) {
  if (fs == FlashFs::jffs2) return jffs2_fit(tree, flash);
  if (fs == FlashFs::ubifs) return ubifs_fit(tree, flash);
  // Of a type neither: the one that leaves less room.
  TreeFit a = jffs2_fit(tree, flash), b = ubifs_fit(tree, flash);
  auto left = [](const TreeFit &t) { return static_cast<int64_t>(t.room) - static_cast<int64_t>(t.need); };
  return left(a) <= left(b) ? a : b;
}

std::string TreeFit::text(const FsFlash &flash) const {
  const uint64_t blocks = flash.erase > 0 ? flash.size / flash.erase : 0;
  std::string s = "about " + std::to_string(need) + " bytes (" + mib(need) + ") of " + flash_fs_name(fs) +
                  " nodes for " + std::to_string(entries) + " entries; the partition's " + std::to_string(blocks) +
                  " erase blocks of " + std::to_string(flash.erase) + " bytes";
  if (flash.bad > 0) s += ", " + std::to_string(flash.bad) + " bad,";
  s += " less " + std::to_string(kept_blocks) + " kept by " + flash_fs_name(fs) + (fs == FlashFs::ubifs ? " and UBI" : "") +
       " hold " + std::to_string(room) + " (" + mib(room) + ")";
  return s;
}

}  // namespace pkgbuild
