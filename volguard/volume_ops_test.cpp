// The settings-area check and the mount, UBI and flash operations, called
// directly inside a device root with the stand-in tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/mtd_partition.h"
#include "simdevice/flash/sim_flash.h"
#include "tests/support/test_support.h"
#include "volguard/volguard.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// Size in bytes of one erase block on the simulated partitions. The erase test at the end counts
// in it: block 2 starts at 2 * 2048 = 0x1000.
constexpr uint32_t kBs = 2048;
// Folder where each attached UBI device N shows up as ubiN, with the number of its MTD partition
// in ubiN/mtd_num. The tests build these entries by hand to steer the device search.
constexpr const char *kUbi = "/sys/devices/virtual/ubi";

// Captures stdout from construction until take(). gtest allows one stdout capture at a time, so
// take() has to run before the next Captured is made, also within one test. Flushing first sends
// text printed earlier to the real stdout, so it does not end up in the compared output.
struct Captured {
  Captured() {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
  }
  std::string take() {
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

std::string calls() { return testsupport::exists("/.sim/calls") ? read_file("/.sim/calls") : ""; }
void clear_calls() { std::remove("/.sim/calls"); }
void tool_mode(const std::string &tool, const std::string &mode) {
  fs::create_directories("/.sim/tools");
  if (mode.empty()) {
    std::remove(("/.sim/tools/" + tool).c_str());
  } else {
    write_file("/.sim/tools/" + tool, mode + "\n");
  }
}

// A settings area initialised from this firmware, complete and sound.
void sound_area() {
  // Removing the folders first clears leftovers of the previous case, such as a resized copy or a
  // missing flag. /mnt/imagefs is not wiped, but both of its files are rewritten below, which
  // undoes damage done there too.
  for (const char *d : {"/etc_rw/psnv", "/etc_rw/nv/main", "/etc_rw/nv/backup"}) fs::remove_all(d);
  for (const char *d : {"/etc_rw/psnv", "/etc_rw/nv/main", "/etc_rw/nv/backup", "/mnt/imagefs"})
    fs::create_directories(d);
  // 32 hex digits and a newline make 33 bytes, the size named in the message of the case with
  // differing digest sizes. Image and area must hold the same bytes for the area to be judged at
  // all.
  const std::string digest = "0f343b0931126a20f133d67c2b018a3b\n";
  write_file("/mnt/imagefs/nvrwall.hash", digest);
  write_file("/etc_rw/psnv/nvrwall.hash", digest);
  // The factory settings set the least size for both copies. All three files have 1000 bytes, so
  // cutting a copy to 999 is just enough to fail the check.
  write_file("/mnt/imagefs/nvrwall.bin", std::string(1000, 'f'));
  write_file("/etc_rw/psnv/rw_work", std::string(1000, 'w'));
  write_file("/etc_rw/psnv/rw_backup", std::string(1000, 'b'));
  for (const char *f : {"/etc_rw/psnv/fac_flag", "/etc_rw/psnv/work_flag", "/etc_rw/psnv/backup_flag"})
    write_file(f, "1");
  write_file("/etc_rw/nv/main/cfg", "a=1\n");
  write_file("/etc_rw/nv/backup/cfg", "a=1\n");
}

// A failed ASSERT leaves only this helper, not the calling test: the failure is recorded and the
// case still runs on.
void resize(const char *path, off_t size) { ASSERT_EQ(truncate(path, size), 0) << path; }

// Result 0 has two meanings here: the area is sound, or it was not judged because the digests
// could not be shown to match. Only a matching digest leads on to the checks for missing files and
// short copies. The one -1 outside those checks is an area folder that cannot be made: with
// /etc_rw gone, the parent for psnv is missing.
TEST(VolguardNvArea, JudgesTheAreaOnlyWhenItCameFromThisFirmware) {
  struct Case {
    const char *name;
    std::function<void()> damage;
    int result;
    std::string output;
  } cases[] = {
      {"sound", [] {}, 0, ""},
      {"no area digest", [] { std::remove("/etc_rw/psnv/nvrwall.hash"); std::remove("/etc_rw/psnv/rw_work"); }, 0,
       ""},
      {"area folder missing", [] { fs::remove_all("/etc_rw/psnv"); }, 0, ""},
      {"area folder cannot be made", [] { fs::remove_all("/etc_rw"); }, -1,
       "volguard access and mkdir /etc_rw/psnv failed\n"},
      {"digests differ",
       [] {
         write_file("/etc_rw/psnv/nvrwall.hash", "1f343b0931126a20f133d67c2b018a3b\n");
         // The work copy is removed as well to prove that the file check is skipped: with equal
         // digests this loss would give -1, but here the result stays 0.
         std::remove("/etc_rw/psnv/rw_work");
       },
       0, "compare_file memcmp not same\n"},
      {"digest sizes differ", [] { write_file("/etc_rw/psnv/nvrwall.hash", "0f343b09\n"); }, 0,
       "compare_file size dstbuf = 33, srcbuf = 9\n"},
      {"image digest missing", [] { std::remove("/mnt/imagefs/nvrwall.hash"); }, 0,
       "read_file stat /mnt/imagefs/nvrwall.hash failed\n"},
      {"empty image digest", [] { write_file("/mnt/imagefs/nvrwall.hash", ""); }, 0,
       "read_file fread /mnt/imagefs/nvrwall.hash fail\n"},
      {"empty area digest", [] { write_file("/etc_rw/psnv/nvrwall.hash", ""); }, 0,
       "read_file fread /etc_rw/psnv/nvrwall.hash fail\n"},
      // The first missing file in the order of the check is named.
      {"backup settings missing", [] { std::remove("/etc_rw/nv/backup/cfg"); }, -1,
       "volguard file: /etc_rw/nv/backup/cfg  permission loss \n"},
      {"work copy and a flag missing",
       [] {
         // The flag is removed along with the work copy, yet only rw_work is named. That pins
         // rw_work ahead of work_flag in the order of the check, and shows that the check stops at
         // the first loss.
         std::remove("/etc_rw/psnv/work_flag");
         std::remove("/etc_rw/psnv/rw_work");
       },
       -1, "volguard file: /etc_rw/psnv/rw_work  permission loss \n"},
      {"work copy one byte short", [] { resize("/etc_rw/psnv/rw_work", 999); }, -1,
       "volguard rw_backup or rw_work file corrupted\n"},
      {"backup copy one byte short", [] { resize("/etc_rw/psnv/rw_backup", 999); }, -1,
       "volguard rw_backup or rw_work file corrupted\n"},
      {"copies larger than the factory settings", [] { resize("/etc_rw/psnv/rw_backup", 5000); }, 0, ""},
      {"no factory settings to measure by",
       [] {
         std::remove("/mnt/imagefs/nvrwall.bin");
         // One byte would fail against the 1000 bytes of nvrwall.bin. With that file gone there is
         // no measure, so the size check is passed over and the result is 0.
         resize("/etc_rw/psnv/rw_backup", 1);
       },
       0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The area is rebuilt before each case, since the damage of one case would otherwise carry
    // over into the next. Capture starts only after the damage, so it holds just what
    // check_nv_area() prints.
    sound_area();
    c.damage();
    Captured out;
    EXPECT_EQ(volguard::check_nv_area(), c.result);
    EXPECT_EQ(out.take(), c.output);
  }
  // A missing area folder is made, mode 0755.
  fs::remove_all("/etc_rw/psnv");
  fs::create_directories("/etc_rw");
  // mkdir takes the umask bits out of the mode it is given. With a umask of 022, a folder made
  // with 0777 would also come out as 0755, so the mask is cleared to see the mode really asked for
  // and is put back afterwards.
  mode_t old = umask(0);
  EXPECT_EQ(volguard::check_nv_area(), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat("/etc_rw/psnv", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

class VolguardOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // mtd0 userdata, mtd1 nvrofs, mtd2 cpfs, mtd3 ubivol
    ASSERT_TRUE(simflash::install({{"userdata", 4, kBs, 512, {}},
                                   {"nvrofs", 4, kBs, 512, {}},
                                   {"cpfs", 4, kBs, 512, {}},
                                   {"ubivol", 4, kBs, 512, {}}}));
    for (const char *d : {"/mnt/cpfs", "/mnt/ubivol", "/mnt/userdata"}) fs::create_directories(d);
    fs::create_directories(kUbi);
    write_file("/proc/mounts", "rootfs / rootfs rw 0 0\n");
    clear_calls();
    volguard::set_root_path("");
  }
  // The root path is state shared by the whole process. TearDown also runs after a fatal failure,
  // so a prefix set by one test does not reach the next.
  void TearDown() override { volguard::set_root_path(""); }

  // One volume through a mount or unmount operation: its result, what it printed
  // and the tool calls it made.
  struct CommandCase {
    const char *name;
    volguard::volume_entry v;
    int result;
    std::string output;
    std::string calls;
  };
  // The operation comes in as a function pointer, so mounting and unmounting share the same table
  // form. The mount table and call log are reset first: an entry left by an earlier case could
  // make a mount look done, and old calls would spoil the comparison.
  void expect_commands(const CommandCase &c, int (*op)(const volguard::volume_entry &)) {
    SCOPED_TRACE(c.name);
    write_file("/proc/mounts", "rootfs / rootfs rw 0 0\n");
    clear_calls();
    Captured out;
    EXPECT_EQ(op(c.v), c.result);
    EXPECT_EQ(out.take(), c.output);
    EXPECT_EQ(calls(), c.calls);
  }
};

// The volume's name and type choose the command, and the partition's place in the MTD table gives
// the device: nvrofs is mtd1, hence /dev/mtdblock1. The rejected volumes expect an empty call log,
// which shows that they are turned down before any tool is started.
TEST_F(VolguardOps, MountCommandsByVolumeKind) {
  const CommandCase cases[] = {
      // cpfs is yaffs2 with inband tags whatever its type; the quotes reach the tool.
      {"cpfs", {"cpfs", "/mnt/cpfs", nullptr, "ubifs", ""}, 0, "",
       "mount -t yaffs2 -o \"inband-tags\" /dev/mtdblock2 /mnt/cpfs\n"},
      {"jffs2 with options", {"nvrofs", "/mnt/userdata", nullptr, "jffs2", "-o ro"}, 0, "",
       "mount -t jffs2 -o ro /dev/mtdblock1 /mnt/userdata\n"},
      {"unknown type", {"userdata", "/mnt/userdata", nullptr, "ext4", ""}, -1,
       "volguard unknown mount type: ext4\n", ""},
      {"partition missing", {"ghost", "/mnt/userdata", nullptr, "jffs2", ""}, -1,
       "volguard get info from mtd error:Success\nvolguard partition name is not find\n", ""},
      {"no mount point", {"userdata", nullptr, nullptr, "jffs2", ""}, -1, "", ""},
      {"no partition name", {"", "/mnt/userdata", nullptr, "jffs2", ""}, -1, "", ""},
      {"no type", {"userdata", "/mnt/userdata", nullptr, nullptr, ""}, -1, "", ""},
  };
  for (const CommandCase &c : cases) expect_commands(c, volguard::mount_fs_partition);
}

TEST_F(VolguardOps, TheMountTableDecidesNotTheExitStatus) {
  const volguard::volume_entry v{"userdata", "/mnt/userdata", nullptr, "jffs2", ""};
  // The two spaces after jffs2 are where the empty options string goes. They appear in the printed
  // command but not in the tool's logged call.
  const std::string fail = "volguard : /bin/mount -t jffs2  /dev/mtdblock0 /mnt/userdata fail\n";
  struct Case {
    const char *name;
    std::string mode;
    std::string table;  // /proc/mounts before
    int result;
    std::string output;
  } cases[] = {
      {"mounted but exit 255", "exit 255", "rootfs / rootfs rw 0 0\n", 0, ""},
      {"exit 0 but nothing mounted", "noop", "rootfs / rootfs rw 0 0\n", -1,
       "volguard did not find any mount info about /mnt/userdata\n" + fail},
      // Only the end of the mount point field is compared.
      {"longer mount point ending the same", "noop", "/dev/x /cache/mnt/userdata jffs2 rw 0 0\n", 0, ""},
      {"device field is not compared", "noop", "/mnt/userdata /data jffs2 rw 0 0\n", -1,
       "volguard did not find any mount info about /mnt/userdata\n" + fail},
      // A line longer than the 256-byte buffer is read in pieces, each taken
      // as a line: a long source does not hide the mount point.
      {"source longer than the buffer", "noop",
       "/dev/" + std::string(300, 's') + " /mnt/userdata jffs2 rw 0 0\n", 0, ""},
  };
  // In the long-source case the device field has 5 + 300 = 305 characters. A 256-byte buffer takes
  // 255 of them, so the second piece starts with the last 50, followed by the mount point, which
  // is thus still the second field of its piece.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case because a working mount adds its own entry. The first case depends
    // on that: its table starts without /mnt/userdata and the result is still 0 despite exit 255.
    write_file("/proc/mounts", c.table);
    tool_mode("mount", c.mode);
    Captured out;
    EXPECT_EQ(volguard::mount_fs_partition(v), c.result);
    EXPECT_EQ(out.take(), c.output);
  }
}

// A mount table that cannot be read proves nothing either way: the mount
// command's exit 0 is taken, and its failure gives kMountUnverified, which
// the caller does not repair.
TEST_F(VolguardOps, UnreadableMountTableIsNeverAFailedMount) {
  const volguard::volume_entry v{"userdata", "/mnt/userdata", nullptr, "jffs2", ""};
  const std::string cmd = "/bin/mount -t jffs2  /dev/mtdblock0 /mnt/userdata";
  const std::string missing = "volguard fopen /proc/mounts failed, error:No such file or directory\n";
  // Opening a folder for reading succeeds and only the read fails, so this reaches a different
  // error path from the missing file, with its own message.
  const std::string folder = "volguard read /proc/mounts failed, error:Is a directory\n";
  struct Case {
    const char *name;
    bool folder;  // the table is a folder (read fails); otherwise it is missing
    std::string mode;
    int result;
    std::string output;
  } cases[] = {
      {"no mount table, exit 0", false, "noop", 0,
       missing + "volguard mount table unreadable, trusting exit status 0 of: " + cmd + "\n"},
      {"no mount table, exit 255", false, "fail 255", volguard::kMountUnverified,
       missing + "volguard mount table unreadable, exit status 255 of: " + cmd + "\n"},
      {"table read fails, exit 0", true, "noop", 0,
       folder + "volguard mount table unreadable, trusting exit status 0 of: " + cmd + "\n"},
      {"table read fails, exit 1", true, "fail 1", volguard::kMountUnverified,
       folder + "volguard mount table unreadable, exit status 1 of: " + cmd + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all is used because the previous case may have left either a folder or nothing at
    // this path.
    fs::remove_all("/proc/mounts");
    if (c.folder) fs::create_directory("/proc/mounts");
    tool_mode("mount", c.mode);
    clear_calls();
    Captured out;
    EXPECT_EQ(volguard::mount_fs_partition(v), c.result);
    EXPECT_EQ(out.take(), c.output);
    EXPECT_EQ(calls(), "mount -t jffs2 /dev/mtdblock0 /mnt/userdata\n");
  }
}

TEST_F(VolguardOps, RecoveryRootPrefixesEveryTool) {
  volguard::set_root_path("/recovery");
  Captured out;
  EXPECT_EQ(volguard::umount_fs_partition({"userdata", "/mnt/userdata", nullptr, "jffs2", ""}), 0);
  EXPECT_EQ(volguard::mount_fs_partition({"ubivol", "/mnt/ubivol", nullptr, "ubifs", ""}), 0);
  // The prefix shows in the printed command, while the call log holds only the bare tool name and
  // its arguments. No UBI device exists yet, so ubivol gets number 0 and is mounted as ubi0_0.
  EXPECT_EQ(out.take(),
            "volguard umount : /recovery/bin/umount -f /mnt/userdata\n"
            "UBI device number 0, total 0 LEBs\n");
  EXPECT_EQ(calls(),
            "umount -f /mnt/userdata\n"
            "ubiattach /dev/ubi_ctrl -m 3\n"
            "mount -t ubifs -o rw ubi0_0 /mnt/ubivol\n");
}

// cpfs is recognised by name before its type is looked at: it is declared as ubifs here, yet no
// ubidetach follows the unmount.
TEST_F(VolguardOps, UnmountCommandsByVolumeKind) {
  const CommandCase cases[] = {
      // The cpfs line keeps its trailing space; the runner drops it.
      {"cpfs", {"cpfs", "/mnt/cpfs", nullptr, "ubifs", ""}, 0, "volguard umount : /bin/umount -f /mnt/cpfs \n",
       "umount -f /mnt/cpfs\n"},
      {"jffs2", {"nvrofs", "/mnt/nvrofs", nullptr, "jffs2", "-o ro"}, 0,
       "volguard umount : /bin/umount -f /mnt/nvrofs\n", "umount -f /mnt/nvrofs\n"},
      {"unknown type", {"userdata", "/mnt/userdata", nullptr, "vfat", ""}, -1,
       "volguard unknown umount type: vfat\n", ""},
      {"no partition name", {nullptr, "/mnt/userdata", nullptr, "jffs2", ""}, -1, "", ""},
  };
  for (const CommandCase &c : cases) expect_commands(c, volguard::umount_fs_partition);
}

TEST_F(VolguardOps, UbiVolumeIsAttachedMountedAndDetached) {
  const volguard::volume_entry v{"ubivol", "/mnt/ubivol", nullptr, "ubifs", ""};
  // UBI device 0 belongs to another partition: the volume becomes ubi1.
  fs::create_directories(std::string(kUbi) + "/ubi0");
  // ubi0 holds mtd1 while ubivol is mtd3, so the search must go by the contents of mtd_num and not
  // take the first device it meets.
  write_file(std::string(kUbi) + "/ubi0/mtd_num", "1\n");
  Captured out;
  EXPECT_EQ(volguard::mount_fs_partition(v), 0);
  EXPECT_EQ(read_file(std::string(kUbi) + "/ubi1/mtd_num"), "3\n");
  EXPECT_EQ(volguard::umount_fs_partition(v), 0);
  EXPECT_EQ(out.take(),
            "UBI device number 1, total 0 LEBs\n"
            "volguard umount : /bin/umount -f /mnt/ubivol\n");
  // The order matters: the device must be attached before ubi1_0 can be mounted, and unmounted
  // before it is detached. The unmount looks the number up again, which is how ubidetach gets -d
  // 1.
  EXPECT_EQ(calls(),
            "ubiattach /dev/ubi_ctrl -m 3\n"
            "mount -t ubifs -o rw ubi1_0 /mnt/ubivol\n"
            "umount -f /mnt/ubivol\n"
            "ubidetach /dev/ubi_ctrl -d 1\n");
  EXPECT_FALSE(fs::exists(std::string(kUbi) + "/ubi1"));
  EXPECT_TRUE(fs::exists(std::string(kUbi) + "/ubi0"));
  EXPECT_EQ(read_file("/proc/mounts"), "rootfs / rootfs rw 0 0\n");

  // Detaching what is not attached asks for UBI device -1, which fails.
  clear_calls();
  // The first capture was ended by take() above, so a second one may start. The search now passes
  // ubi0, which holds mtd1, and stops at the missing ubi1. The resulting -1 goes into the
  // ubidetach command unchanged.
  Captured again;
  EXPECT_EQ(volguard::umount_fs_partition(v), -1);
  EXPECT_EQ(again.take(),
            "volguard umount : /bin/umount -f /mnt/ubivol\n"
            "volguard get stat info from error:No such file or directory\n"
            "volguard: /usr/sbin/ubidetach /dev/ubi_ctrl -d -1 fail\n");
  EXPECT_EQ(calls(), "umount -f /mnt/ubivol\nubidetach /dev/ubi_ctrl -d -1\n");
}

TEST_F(VolguardOps, UbiAttachFailures) {
  const volguard::volume_entry v{"ubivol", "/mnt/ubivol", nullptr, "ubifs", ""};
  fs::create_directories(std::string(kUbi) + "/ubi0");
  // With ubi0 taken by mtd1, a search for mtd3 has to go on to ubi1, which exists only if the
  // attach really worked.
  write_file(std::string(kUbi) + "/ubi0/mtd_num", "1\n");
  struct Case {
    const char *name;
    std::string mode;
    std::string output;
  } cases[] = {
      {"attach fails", "fail 1", "volguard: /usr/sbin/ubiattach /dev/ubi_ctrl -m 3 fail\n"},
      // Reports success but attaches nothing: the search ends at the missing ubi1.
      {"attach does nothing", "noop",
       "volguard get stat info from error:No such file or directory\nvolguard ubi_num not match\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    clear_calls();
    tool_mode("ubiattach", c.mode);
    Captured out;
    EXPECT_EQ(volguard::mount_fs_partition(v), -1);
    EXPECT_EQ(out.take(), c.output);
    // No mount is tried.
    EXPECT_EQ(calls(), "ubiattach /dev/ubi_ctrl -m 3\n");
  }
}

// The search counts up from ubi0 and ends at the first match or error. Partition 4 matches at
// once, so the unreadable ubi3 is not reached. Partition 7 is found at 2, not 1, although the
// plain file ubi1 also contains 7. Partition 5 runs on into ubi3, where opening mtd_num fails.
TEST_F(VolguardOps, UbiNumberSearch) {
  // ubi0 -> mtd 4, ubi1 is a plain file (skipped), ubi2 -> mtd 7, ubi3 unreadable number
  fs::create_directories(std::string(kUbi) + "/ubi0");
  write_file(std::string(kUbi) + "/ubi0/mtd_num", "4\n");
  write_file(std::string(kUbi) + "/ubi1", "7\n");
  fs::create_directories(std::string(kUbi) + "/ubi2");
  write_file(std::string(kUbi) + "/ubi2/mtd_num", "7\n");
  fs::create_directories(std::string(kUbi) + "/ubi3");
  struct Case {
    int mtd;
    int result;
    std::string output;
  } cases[] = {
      {4, 0, ""},
      {7, 2, ""},
      {5, -1, "volguard open file error:No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mtd);
    Captured out;
    EXPECT_EQ(volguard::get_ubi_num(c.mtd), c.result);
    EXPECT_EQ(out.take(), c.output);
  }
  // Ten devices, none for the partition: -1 without a message.
  fs::remove_all(kUbi);
  // ubi0 to ubi9 get partitions 20 to 29, so 29 is found at the last place, 9. Partition 3 gives
  // -1 in silence: the search ends after ten devices and does not look for ubi10, whose absence
  // would have printed a stat error.
  for (int i = 0; i < 10; ++i) {
    fs::create_directories(std::string(kUbi) + "/ubi" + std::to_string(i));
    write_file(std::string(kUbi) + "/ubi" + std::to_string(i) + "/mtd_num", std::to_string(i + 20));
  }
  Captured out;
  EXPECT_EQ(volguard::get_ubi_num(29), 9);
  EXPECT_EQ(volguard::get_ubi_num(3), -1);
  EXPECT_EQ(out.take(), "");
}

TEST(VolguardRunnerResult, OnlyExitStatusZeroIsOk) {
  EXPECT_TRUE(volguard::command_exited_ok(0));
  // Negative results must count as failures too, so a test for positive values alone would not be
  // enough.
  for (int r : {-1, 1, 127, 255}) EXPECT_FALSE(volguard::command_exited_ok(r)) << r;
}

TEST_F(VolguardOps, FlashOperationsReportWithTheirOwnTexts) {
  struct Case {
    const char *name;
    std::function<int()> call;
    int result;
    std::string output;
  } cases[] = {
      {"erase of a missing partition", [] { return volguard::mtd_erase("ghost"); }, -1,
       "volguard get info from mtd error:Success\nvolguard mtd_find ghost failed\n"},
      {"write to a missing partition", [] { return volguard::mtd_write("ghost", "/etc/passwd"); }, -1,
       "volguard get info from mtd error:Success\nvolguard mtd_find ghost failed\n"},
      {"write of a missing image", [] { return volguard::mtd_write("userdata", "/no/image"); }, -1,
       "volguard stat /no/image failed\n"},
      {"write without an image", [] { return volguard::mtd_write("userdata", nullptr); }, -1, ""},
      {"lookup of an unknown kind", [] {
         char path[256];
         return volguard::mtd_find("userdata", path, 3, sizeof path);
       }, -1, "volguard unknown device type 3\n"},
      {"lookup that finds", [] {
         char path[256];
         return volguard::mtd_find("ubivol", path, PARTITION_TYPE_MTD_BLOCK, sizeof path);
       }, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Captured out;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(out.take(), c.output);
  }
  // Done last because every lookup above needs the table. Without it the error text changes: an
  // unknown name in a readable table reports "Success", as no system call failed, while here the
  // open itself fails.
  std::remove("/proc/mtd");
  Captured out;
  EXPECT_EQ(volguard::mtd_erase("userdata"), -1);
  EXPECT_EQ(out.take(),
            "volguard open file error:No such file or directory"
            "volguard mtd_find userdata failed\n");
}

// An erase that fails on single blocks still succeeds, as the installer's does.
TEST_F(VolguardOps, EraseFailuresOfSingleBlocksAreReportedNotFatal) {
  // The device now holds two whole blocks and 100 bytes. Blocks at 0x0 and 0x800 can be erased,
  // but the third, at 2 * 2048 = 0x1000, is incomplete. It is the one offset reported, and the
  // result is still 0.
  ASSERT_EQ(truncate("/dev/mtd0", 2 * kBs + 100), 0);
  Captured out;
  EXPECT_EQ(volguard::mtd_erase("userdata"), 0);
  EXPECT_EQ(out.take(), "volguard mtd, erasing failure at 0x1000\n");
}

}  // namespace
