#include "hosttools/pkgbuild/tree_fit.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using pkgbuild::FlashFs;
using pkgbuild::FsFlash;
using treediff::Kind;
using treediff::Node;
using treediff::Tree;

Node file(std::vector<uint8_t> content) { return Node{Kind::file, 0644, 0, 0, std::move(content), {}}; }

// The node sizes of each file system, entry by entry: the top folder's inode
// (JFFS2 68 bytes, UBIFS 160), then per entry its name's node and its inode,
// data in nodes of 4 KiB before compression.
TEST(TreeFit, NodesOfEachKindOfEntry) {
  const FsFlash flash{16u << 20, 128u << 10, 2u << 10, 0};
  struct Case {
    const char *name;
    Tree tree;
    uint64_t jffs2, ubifs;
  } cases[] = {
      {"empty file", {{"a", file({})}}, 68 + 44 + 68, 160 + 64 + 160 + 192},
      {"folder", {{"d", Node{Kind::folder, 0755, 0, 0, {}, {}}}}, 68 + 44 + 68, 160 + 64 + 160 + 192},
      {"link", {{"l", Node{Kind::link, 0777, 0, 0, {}, "target"}}}, 68 + 44 + 76, 160 + 64 + 168 + 192},
      // Data that does not compress is stored as it is, one node a page (on
      // JFFS2 the first is the file's inode too).
      {"8 KiB of noise", {{"f", file(testsupport::random_bytes(8192, 7))}}, 68 + 44 + 2 * (68 + 4096),
       160 + 64 + 160 + 2 * (48 + 4096) + 192},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pkgbuild::tree_fit(c.tree, FlashFs::jffs2, flash).need, c.jffs2);
    EXPECT_EQ(pkgbuild::tree_fit(c.tree, FlashFs::ubifs, flash).need, c.ubifs);
  }
  // Zeros compress to a few bytes a page.
  const Tree zeros = {{"z", file(std::vector<uint8_t>(1 << 20, 0))}};
  EXPECT_LT(pkgbuild::tree_fit(zeros, FlashFs::jffs2, flash).need, 256u * (68 + 64));
  EXPECT_LT(pkgbuild::tree_fit(zeros, FlashFs::ubifs, flash).need, 256u * (48 + 128));
}

// A node never crosses into the next erase block: two pages of noise in blocks
// of 6 KiB take two blocks.
TEST(TreeFit, NodesDoNotCrossEraseBlocks) {
  const Tree tree = {{"f", file(testsupport::random_bytes(8192, 3))}};
  const FsFlash flash{60 * 6144, 6144, 512, 0};
  EXPECT_EQ(pkgbuild::tree_fit(tree, FlashFs::jffs2, flash).need, 6144 + 68 + 4096);
}

// What each keeps back of the partition, and bad blocks.
TEST(TreeFit, RoomLeftByTheFileSystem) {
  struct Case {
    const char *name;
    FlashFs fs;
    FsFlash flash;
    uint64_t kept, room;
  } cases[] = {
      // JFFS2: 2 blocks for deletions, 2% and 100 bytes a block for the collector.
      {"JFFS2 1 MiB", FlashFs::jffs2, {1u << 20, 128u << 10, 2048, 0}, 3, 5u * (128 << 10)},
      {"JFFS2 16 MiB", FlashFs::jffs2, {16u << 20, 128u << 10, 2048, 0}, 5, 123u * (128 << 10)},
      {"JFFS2 16 MiB, 2 bad", FlashFs::jffs2, {16u << 20, 128u << 10, 2048, 2}, 5, 121u * (128 << 10)},
      // UBIFS: LEBs of erase less 2 pages; UBI 4 and 20 per 1024 for bad ones, UBIFS 11.
      {"UBIFS 16 MiB", FlashFs::ubifs, {16u << 20, 128u << 10, 2048, 0}, 4 + 3 + 11, 110u * 126976},
      {"UBIFS 16 MiB, 2 bad take from UBI's reserve", FlashFs::ubifs, {16u << 20, 128u << 10, 2048, 2}, 4 + 1 + 11,
       110u * 126976},
      {"UBIFS 1 MiB holds nothing", FlashFs::ubifs, {1u << 20, 128u << 10, 2048, 0}, 4 + 1 + 11, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const pkgbuild::TreeFit fit = pkgbuild::tree_fit({}, c.fs, c.flash);
    EXPECT_EQ(fit.kept_blocks, c.kept);
    EXPECT_EQ(fit.room, c.room);
  }
}

// Of a mount type neither: the estimate that leaves less room (UBIFS's, on
// flash of these sizes: its fixed reserve and the LEB headers).
TEST(TreeFit, UnknownTypeTakesTheTighterEstimate) {
  const Tree tree = {{"f", file(testsupport::random_bytes(100000, 5))}};
  for (uint64_t size : {1ull << 20, 64ull << 20}) {
    const FsFlash flash{size, 128u << 10, 2048, 0};
    const pkgbuild::TreeFit unknown = pkgbuild::tree_fit(tree, pkgbuild::flash_fs_of("auto"), flash),
                            ubifs = pkgbuild::tree_fit(tree, FlashFs::ubifs, flash);
    EXPECT_EQ(unknown.fs, FlashFs::ubifs);
    EXPECT_EQ(unknown.room, ubifs.room);
    EXPECT_EQ(unknown.need, ubifs.need);
  }
}

}  // namespace
