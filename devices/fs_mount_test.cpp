// Mounting through the stand-in mount tools of a device root.
#include "devices/fs_mount.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "simdevice/flash/sim_flash.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::LogWatch;
using testsupport::read_file;
using testsupport::write_file;

constexpr const char *kBaseMounts = "rootfs / rootfs rw 0 0\n";
constexpr int kNoPass = -1;  // as common/system_root.h counts the passes

class FsMount : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order fixes the device numbers the tests expect: boot comes first, cpfs is
    // /dev/mtdblock1 and resource /dev/mtdblock2. An entry inserted before them would shift the
    // expected commands.
    ASSERT_TRUE(simflash::install({{"boot", 2, 2048, 512, {}},
                                   {"cpfs", 2, 2048, 512, {}},
                                   {"resource", 2, 2048, 512, {}},
                                   {"userdata", 2, 2048, 512, {}}}));
    write_file("/proc/mounts", kBaseMounts);
    std::remove("/.sim/calls");
  }
  // A missing file means that no tool has run since SetUp removed it, which the tests see as an
  // empty string.
  static std::string calls() { return testsupport::exists("/.sim/calls") ? read_file("/.sim/calls") : ""; }
  static void tool_mode(const std::string &tool, const std::string &mode) {
    mkdir("/.sim/tools", 0755);
    write_file("/.sim/tools/" + tool, mode + "\n");
  }
  static std::string link_target(const char *path) {
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it. A path that
    // is not a link gives an empty string.
    char buf[PATH_MAX] = {};
    return readlink(path, buf, sizeof buf - 1) > 0 ? buf : "";
  }
};

TEST_F(FsMount, NotMountedRunsTheCommandOfItsType) {
  struct Case {
    const char *name, *mount_point, *type, *call, *mounts_line;
  } cases[] = {
      // "cpfs" is yaffs2 whatever the configuration says; the quotes reach mount as they stand.
      {"cpfs", "/cpfs", "ubifs", "mount -t yaffs2 -o \"inband-tags\" /dev/mtdblock1 /cpfs\n",
       "/dev/mtdblock1 /cpfs yaffs2 rw,inband-tags 0 0\n"},
      {"resource", "/mnt/resource", "jffs2", "mount -t jffs2 /dev/mtdblock2 /mnt/resource\n",
       "/dev/mtdblock2 /mnt/resource jffs2 rw 0 0\n"},
      {"userdata", "/mnt/data", "ubifs", "to_mnt_ubifs.sh /mnt/data userdata\n",
       "ubi3:userdata /mnt/data ubifs rw,relatime 0 0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(system((std::string("mkdir -p ") + c.mount_point).c_str()), 0);
    LogWatch watch{LogWatch::DeviceLayer{}};
    EXPECT_EQ(mount_fs_partition(c.name, c.mount_point, c.type, kNoPass), 0);
    EXPECT_EQ(calls(), c.call);
    EXPECT_EQ(read_file("/proc/mounts"), std::string(kBaseMounts) + c.mounts_line);
    std::string log = watch.text();
    EXPECT_NE(log.find(std::string("i_parti_name=") + c.name + ", parti_mp=" + c.mount_point + ", parti_mt=" + c.type),
              std::string::npos) << log;
    EXPECT_NE(log.find(std::string("i_parti_name=") + c.name + ", exist_point: remount ok\n"), std::string::npos);
  }
}

TEST_F(FsMount, RefusedBeforeAnyCommand) {
  struct Case {
    const char *name, *mount_point, *type, *message;
  } cases[] = {
      {"resource", "/mnt/resource", "ext4", "unknown mount type: ext4\n"},
      {"nosuch", "/mnt/nosuch", "jffs2", "partition name is not find\n"},
      // The runner would split these into more arguments.
      {"resource", "/mnt/a -o exec", "jffs2", "a space would split the command\n"},
      {"resource", nullptr, "jffs2", "command longer than 255 bytes\n"},  // mount point set below
  };
  std::string long_point = "/mnt/" + std::string(240, 'x');
  cases[3].mount_point = long_point.c_str();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    LogWatch watch{LogWatch::DeviceLayer{}};
    EXPECT_EQ(mount_fs_partition(c.name, c.mount_point, c.type, kNoPass), -1);
    EXPECT_NE(watch.text().find(c.message), std::string::npos);
    EXPECT_EQ(calls(), "");
  }
  EXPECT_EQ(mount_fs_partition(nullptr, "/x", "jffs2", kNoPass), -1);
  EXPECT_EQ(mount_fs_partition("cpfs", nullptr, "jffs2", kNoPass), -1);
  EXPECT_EQ(mount_fs_partition("cpfs", "/x", nullptr, kNoPass), -1);
}

// The caller names the pass: the system pass runs the recovery system's mount,
// the others the running system's. Each case takes the other copy away.
TEST_F(FsMount, PassNamedByTheCallerChoosesTheTools) {
  struct Case {
    int pass;
    const char *gone;
    int result;
  } cases[] = {
      {1, "/bin/mount", 0}, {1, "/recovery/bin/mount", -1}, {0, "/recovery/bin/mount", 0},
      {0, "/bin/mount", -1}, {kNoPass, "/recovery/bin/mount", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pass) + " without " + c.gone);
    SetUp();
    mkdir("/mnt/resource", 0755);
    ASSERT_EQ(std::rename(c.gone, "/.sim/kept_mount"), 0);
    EXPECT_EQ(mount_fs_partition("resource", "/mnt/resource", "jffs2", c.pass), c.result);
    EXPECT_EQ(calls(), c.result == 0 ? "mount -t jffs2 /dev/mtdblock2 /mnt/resource\n" : "");
    ASSERT_EQ(std::rename("/.sim/kept_mount", c.gone), 0);
  }
}

TEST_F(FsMount, ExitStatusDoesNotDecideTheTableDoes) {
  mkdir("/cpfs", 0755);
  tool_mode("mount", "exit 255");
  EXPECT_EQ(mount_fs_partition("cpfs", "/cpfs", "yaffs2", kNoPass), 0);

  SetUp();
  mkdir("/mnt/resource", 0755);
  tool_mode("mount", "noop");
  LogWatch watch{LogWatch::DeviceLayer{}};
  EXPECT_EQ(mount_fs_partition("resource", "/mnt/resource", "jffs2", kNoPass), -1);
  EXPECT_NE(watch.text().find("did not find any mount info about /mnt/resource\n"), std::string::npos);

  // Only the end of the mount point field is compared.
  SetUp();
  tool_mode("to_mnt_ubifs.sh", "noop");
  write_file("/proc/mounts", std::string(kBaseMounts) + "ubi9:other /cache/userdata ubifs rw 0 0\n");
  EXPECT_EQ(mount_fs_partition("boot", "/userdata", "ubifs", kNoPass), 0);
  EXPECT_EQ(calls(), "to_mnt_ubifs.sh /userdata boot\n");
}

TEST_F(FsMount, MountedElsewhereIsRemountedAndLinked) {
  write_file("/proc/mounts", std::string(kBaseMounts) + "/dev/mtdblock2 /mnt/resource_real jffs2 ro 0 0\n");
  mkdir("/mnt/resource_real", 0755);
  mkdir("/mnt/resource", 0755);  // an empty configured mount point gives way to the link
  LogWatch watch{LogWatch::DeviceLayer{}};
  EXPECT_EQ(mount_fs_partition("resource", "/mnt/resource", "jffs2", kNoPass), 0);
  EXPECT_EQ(calls(), "mount -o remount,rw,sync,noatime /mnt/resource_real\n");
  EXPECT_EQ(link_target("/mnt/resource"), "/mnt/resource_real");
  EXPECT_NE(read_file("/proc/mounts").find("/dev/mtdblock2 /mnt/resource_real jffs2 rw,sync,noatime 0 0\n"),
            std::string::npos);
  std::string log = watch.text();
  EXPECT_NE(log.find("i_parti_name=resource, exist_point:/mnt/resource_real remount ok\n"), std::string::npos);
  EXPECT_NE(log.find("i_parti_name=resource, exist_point:/mnt/resource_real symlink ok\n"), std::string::npos);
}

// A second mount in one boot (the check before a pass, then the pass) finds
// the partition at its own mount point: remounted, and the folder left alone.
TEST_F(FsMount, MountedAtItsOwnMountPointIsOnlyRemounted) {
  mkdir("/cpfs", 0755);
  ASSERT_EQ(mount_fs_partition("cpfs", "/cpfs", "yaffs2", kNoPass), 0);  // bind-mounted by the stand-in
  std::remove("/.sim/calls");
  LogWatch watch{LogWatch::DeviceLayer{}};
  EXPECT_EQ(mount_fs_partition("cpfs", "/cpfs/", "yaffs2", kNoPass), 0);
  std::string log = watch.text();
  EXPECT_EQ(log.find("[symlinkPoint-"), std::string::npos) << log;
  EXPECT_NE(log.find("i_parti_name=cpfs, mounted at its mount point already\n"), std::string::npos) << log;
  EXPECT_EQ(calls(), "mount -o remount,rw,sync,noatime /cpfs\n");
  struct stat st;
  ASSERT_EQ(lstat("/cpfs", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(FsMount, TaintedExistingMountPointsAreRefused) {
  for (const char *point : {"/etc/cpfs", "/mnt/../cpfs", "/mnt/cp%00fs"}) {
    SCOPED_TRACE(point);
    write_file("/proc/mounts", std::string(kBaseMounts) + "cpfs " + point + " yaffs2 rw 0 0\n");
    mkdir("/cpfs", 0755);
    LogWatch watch{LogWatch::DeviceLayer{}};
    EXPECT_EQ(mount_fs_partition("cpfs", "/cpfs", "yaffs2", kNoPass), -1);
    EXPECT_NE(watch.text().find("exist_point tainted\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat("/cpfs", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

TEST_F(FsMount, ExistingPointByPlainSubstring) {
  write_file("/proc/mounts",
             std::string(kBaseMounts) + "/dev/mtdblock7 /mnt/userdata_bak jffs2 rw 0 0\nnospaces_userdata\n");
  // Room for 7 characters and the terminator, so "/mnt/userdata_bak" comes back as "/mnt/us".
  char out[8];
  // The "userdata_bak" line matches first, so the later line without a space is not reached.
  EXPECT_EQ(find_exist_point("userdata", out, sizeof out), 0);
  EXPECT_STREQ(out, "/mnt/us");  // cut to the buffer
  // The matching line has no space and therefore no second field, which counts as not found.
  EXPECT_EQ(find_exist_point("nospaces", out, sizeof out), -1);
  EXPECT_EQ(find_exist_point("absent", out, sizeof out), -1);
  // With the table gone, opening it fails, and the caller gets the same -1 as for an absent name.
  std::remove("/proc/mounts");
  EXPECT_EQ(find_exist_point("userdata", out, sizeof out), -1);
}

}  // namespace
