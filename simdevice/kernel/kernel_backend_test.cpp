// The kernel backend's host side without a guest: the initramfs archive the
// kernel unpacks, and the nandsim geometry a device folder asks for.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/kernel/cpio.h"
#include "simdevice/kernel/kernel_backend.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using simdevice::host::read_file;
using simdevice::host::write_file;

// busybox's cpio reads the "newc" format as the kernel does.
TEST(Cpio, UnpacksAsWritten) {
  testsupport::TempDir dir;
  const std::string src = dir / "src", out = dir / "out";
  fs::create_directories(src + "/sub/skipped");
  write_file(src + "/sub/a", "first\n");
  write_file(src + "/sub/skipped/x", "left out\n");
  write_file(src + "/odd", std::string(5, 'y'));  // a size that needs padding
  chmod((src + "/odd").c_str(), 0600);
  ASSERT_EQ(link((src + "/sub/a").c_str(), (src + "/b").c_str()), 0);
  ASSERT_EQ(symlink("sub/a", (src + "/link").c_str()), 0);

  simdevice::kernel::Cpio c;
  c.file("/top/made/file", "made\n", 0644);  // parents made on the way
  c.tree(src, "/top/tree", [](const std::string &rel) { return rel == "sub/skipped"; });
  c.symlink("/top/abs", "/top/tree/odd");
  write_file(dir / "archive", c.finish());

  fs::create_directories(out);
  ASSERT_EQ(simdevice::host::run({"/bin/sh", "-c", "cd " + out + " && busybox cpio -idm < " + dir / "archive"}), 0);
  EXPECT_EQ(read_file(out + "/top/made/file"), "made\n");
  EXPECT_EQ(read_file(out + "/top/tree/sub/a"), "first\n");
  EXPECT_EQ(read_file(out + "/top/tree/odd"), "yyyyy");
  EXPECT_EQ(fs::status(out + "/top/tree/odd").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::read_symlink(out + "/top/tree/link"), "sub/a");
  EXPECT_EQ(fs::read_symlink(out + "/top/abs"), "/top/tree/odd");
  EXPECT_FALSE(fs::exists(out + "/top/tree/sub/skipped"));
  // One file, two names: the bytes once, the second name a link to it.
  EXPECT_EQ(read_file(out + "/top/tree/b"), "first\n");
  EXPECT_EQ(fs::hard_link_count(out + "/top/tree/b"), 2u);
}

// The layout's partitions in erase blocks, bad blocks in absolute ones, then
// /cache on what the chip has left (at most 1024 blocks).
TEST(Nandsim, PartitionsBadBlocksAndCache) {
  testsupport::TempDir dir;
  const std::string dev = dir / "device";
  simdevice::FlashPartition boot("boot", 4u << 17), data("data", 16u << 17), spare("spare", 8u << 17);
  data.bad = {2, 9};
  spare.bad = {0};
  simdevice::DevicePlan plan;
  plan.mtd(boot).mtd(data).mtd(spare);
  simdevice::create_device(dev, plan);
  EXPECT_EQ(simdevice::kernel::nandsim_parameters(dev),
            "id_bytes=0x20,0xaa,0x00,0x15 parts=4,16,8,1024 badblocks=6,13,20");
}

TEST(Nandsim, RefusesWhatTheChipCannotHold) {
  struct Case {
    const char *name;
    simdevice::FlashPartition partition;
    const char *why;
  };
  simdevice::FlashPartition small_blocks("small", 8u << 16);
  small_blocks.erase = 64u << 10;
  const Case cases[] = {
      {"other erase size", small_blocks, "nandsim has 2 KiB pages and 128 KiB erase blocks only"},
      {"larger than the chip", simdevice::FlashPartition("huge", 1800ull << 17), "erase blocks; nandsim's chip has 2048"},
  };
  for (const Case &c : cases) {
    testsupport::TempDir dir;
    simdevice::DevicePlan plan;
    plan.mtd(c.partition);
    simdevice::create_device(dir / "device", plan);
    try {
      simdevice::kernel::nandsim_parameters(dir / "device");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const simdevice::DeviceError &e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
