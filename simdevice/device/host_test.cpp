// Copies of device trees and templates: what a copy must keep for a device
// made from it to be the same device.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "simdevice/device/host.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

struct stat stat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(CopyTree, KeepsWhatTheDeviceReads) {
  testsupport::TempDir dir;
  const std::string src = dir / "src", dest = dir / "dest";
  fs::create_directories(src + "/sub");
  testsupport::write_file(src + "/image", "flash");
  // The NAND geometry and an armed power cut travel as user attributes.
  ASSERT_EQ(setxattr((src + "/image").c_str(), "user.nand", "erasesize=2048", 14, 0), 0);
  ASSERT_EQ(setxattr((src + "/image").c_str(), "user.nand.powercut", "7", 1, 0), 0);
  chmod((src + "/image").c_str(), 0640);
  testsupport::write_file(src + "/sub/a", "linked");
  ASSERT_EQ(link((src + "/sub/a").c_str(), (src + "/b").c_str()), 0);
  fs::create_symlink("../nowhere", src + "/sub/dangling");
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(lchown((src + "/sub/a").c_str(), 1000, 100), 0);
  chmod((src + "/sub").c_str(), 0710);
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, (src + "/sub").c_str(), old_times, 0);

  simdevice::host::copy_tree(src, dest);

  EXPECT_EQ(testsupport::read_file(dest + "/image"), "flash");
  char value[32] = {};
  ASSERT_EQ(getxattr((dest + "/image").c_str(), "user.nand", value, sizeof value - 1), 14);
  EXPECT_STREQ(value, "erasesize=2048");
  ASSERT_EQ(getxattr((dest + "/image").c_str(), "user.nand.powercut", value, sizeof value - 1), 1);
  EXPECT_EQ(stat_of(dest + "/image").st_mode & 07777, 0640u);
  // Hard links stay one file: a tree with links must not turn into copies.
  EXPECT_EQ(stat_of(dest + "/b").st_ino, stat_of(dest + "/sub/a").st_ino);
  EXPECT_NE(stat_of(dest + "/b").st_ino, stat_of(src + "/b").st_ino);
  EXPECT_EQ(stat_of(dest + "/sub/a").st_uid, 1000u);
  EXPECT_EQ(stat_of(dest + "/sub/a").st_gid, 100u);
  EXPECT_EQ(fs::read_symlink(dest + "/sub/dangling"), "../nowhere");
  EXPECT_TRUE(S_ISFIFO(stat_of(dest + "/fifo").st_mode));
  EXPECT_TRUE(S_ISCHR(stat_of(dest + "/null").st_mode));
  EXPECT_EQ(stat_of(dest + "/null").st_rdev, makedev(1, 3));
  // A folder's mode and time are set after its entries are written.
  EXPECT_EQ(stat_of(dest + "/sub").st_mode & 07777, 0710u);
  EXPECT_EQ(stat_of(dest + "/sub").st_mtim.tv_sec, 1000000000);
}

}  // namespace
