// Device roots laid out for flash, and the stand-in tools running in them.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using testsupport::read_bytes;
using testsupport::read_file;
using testsupport::run;
using testsupport::RunResult;

class DeviceRoot : public ::testing::Test {
 protected:
  std::string root() { return dir_ / "root"; }
  // Takes the options by value so that the program, the command and the root can be put in front
  // of them. The status is handed back unchecked, because some tests expect the create to fail.
  RunResult create(std::vector<std::string> opts) {
    opts.insert(opts.begin(), {DEVROOT, "create", root()});
    return run(opts);
  }
  // Runs a shell script inside the root, as the device would.
  RunResult sh(const std::string &script) {
    // The script travels as one argument after "--", so no host shell touches it: $? and $$ in it
    // are expanded by the device's own shell.
    return run({DEVROOT, "run", root(), "--", "/bin/sh", "-c", script});
  }
  std::string calls() { return read_file(root() + "/.sim/calls"); }
  testsupport::TempDir dir_;
};

TEST_F(DeviceRoot, PartitionsInIndexOrderWithGeometryAndImage) {
  std::vector<uint8_t> image(5000);
  // The pattern makes a misplaced byte visible: image[2048] is 2048 * 7 + 1 = 14337, which is 1 as
  // a byte, so data written into the bad block could not pass for the erased value 0xFF checked
  // below.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
  testsupport::write_bytes(dir_ / "img", image);
  // Three shapes of partition: default geometry, small geometry with a bad block but no image, and
  // small geometry with an image that has to step around a bad block. With 2K erase blocks an 8K
  // partition has four blocks, 0 to 3.
  RunResult r = create({"--mtd", "boot:256K", "--mtd", "updateflag:8K:erase=2K,page=512,bad=2",
                        "--mtd", "system:8K:erase=2K,page=512,oob=16,bad=1,image=" + (dir_ / "img"),
                        "--led", "wan_led", "--fotaflag"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Sizes are in hex: 256K is 00040000, 8K is 00002000 and the default erase block of 128K is
  // 00020000. A bad block does not reduce the size listed.
  EXPECT_EQ(read_file(root() + "/proc/mtd"),
            "dev:    size   erasesize  name\n"
            "mtd0: 00040000 00020000 \"boot\"\n"
            "mtd1: 00002000 00000800 \"updateflag\"\n"
            "mtd2: 00002000 00000800 \"system\"\n");
  // getxattr adds no terminator. Zero filling the buffer and offering it one byte less than its
  // size keeps the result a valid C string.
  char attr[256] = {};
  // The geometry travels with the image file as an extended attribute, so the file system holding
  // the temporary folder must support user attributes. A failed call returns -1, which the
  // comparison with 0 catches.
  ASSERT_GT(getxattr((root() + "/dev/mtd2").c_str(), "user.nand", attr, sizeof attr - 1), 0);
  EXPECT_STREQ(attr, "erasesize=2048 writesize=512 oobsize=16 bad=1");
  // The default geometry is written out too: every image says what it is.
  std::memset(attr, 0, sizeof attr);
  // The buffer was cleared again because this text may be shorter than the one before, whose tail
  // would otherwise stay behind it.
  ASSERT_GT(getxattr((root() + "/dev/mtd0").c_str(), "user.nand", attr, sizeof attr - 1), 0);
  EXPECT_STREQ(attr, "erasesize=131072 writesize=2048 oobsize=64 bad=");

  // physical [0: bytes 0-2047][1: BAD, FF][2: bytes 2048-4095][3: bytes 4096-4999, FF]
  auto raw = read_bytes(root() + "/dev/mtd2");
  ASSERT_EQ(raw.size(), 8192u);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 2048, raw.begin()));
  EXPECT_EQ(raw[2048], 0xFF);
  // The remaining 2952 bytes start at 4096, the first good block after the bad one, and end at
  // 7047. The last byte of the partition is therefore padding, and must read as erased.
  EXPECT_TRUE(std::equal(image.begin() + 2048, image.end(), raw.begin() + 4096));
  EXPECT_EQ(raw[8191], 0xFF);
  EXPECT_EQ(read_bytes(root() + "/dev/kftl2").size(), 8192u);
  // The block device view leaves the bad block out: the 5000 bytes that are split in the raw file
  // are contiguous here. The three-iterator form compares just the image's length, so what follows
  // it is not looked at.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), read_bytes(root() + "/dev/mtdblock2").begin()));
  // A partition without an image starts out erased, 262144 bytes of 0xFF, not zeros.
  EXPECT_EQ(read_bytes(root() + "/dev/mtdblock0"), std::vector<uint8_t>(256 * 1024, 0xFF));

  EXPECT_TRUE(testsupport::exists(root() + "/mnt/imagefs/fotaflag"));
  for (const char *f : {"brightness", "trigger", "delay_on", "delay_off"})
    EXPECT_TRUE(testsupport::exists(root() + "/sys/class/leds/wan_led/" + f)) << f;
}

TEST_F(DeviceRoot, RefusesLayoutsItCannotBuild) {
  // The file is 6144 bytes long. The 4K partition that gets it has two blocks of 2048 and block 0
  // is bad, so 2048 bytes are the most it can take.
  testsupport::write_bytes(dir_ / "big", std::vector<uint8_t>(3 * 2048, 0));
  testsupport::write_file(dir_ / "text", "neither a folder nor an archive\n");
  // A row with nullptr requires a refusal but leaves the wording open. The bad=99 row shows how
  // limits are derived: 2M over the default 128K erase block gives 16 blocks, so 15 is the last
  // valid number.
  struct Case {
    std::vector<std::string> opts;
    const char *err;  // part of the reason, or nullptr
  } cases[] = {
      {{"--mtd", "odd:3000"}, "size 3000 is not a whole number of erase blocks"},
      {{"--mtd", "x:8K:erase=2K,page=512,colour=red"}, "unknown --mtd option colour=red"},
      {{"--mtd", "x:4K:erase=2K,page=512,bad=0,image=" + (dir_ / "big")}, "does not fit the good blocks"},
      {{"--mtd", "x:8K:bad=1;rm"}, nullptr},
      {{"--mtd", "x:2M:bad=99"}, "bad block 99 is past the end (the partition has 16 blocks)"},
      {{"--mtd", "x:0"}, "size 0"},
      {{"--mtd", "x:1M:page=3000"}, "page size 3000 is not a power of two"},
      {{"--mtd", "x:256K", "--mtd", "x:256K"}, "a partition of that name exists already"},
      {{"--led", "../escape"}, nullptr},
      {{"--tool", "mount:explode"}, nullptr},
      {{"--fs", "notree"}, nullptr},
      {{"--fs", "../up:" + dir_.path()}, nullptr},
      {{"--fs", "x:" + (dir_ / "nosuchtree")}, nullptr},
      {{"--fs", "x:" + (dir_ / "text")}, nullptr},
  };
  // The cases share one root path, so a case that left a root behind would disturb the next one.
  // The final check in the loop guards that as well.
  for (const Case &c : cases) {
    // The second option names the case in a failure report, so a row needs at least two entries.
    SCOPED_TRACE(c.opts[1]);
    RunResult r = create(c.opts);
    EXPECT_NE(r.status, 0);
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(root())) << "a failed create leaves no root behind";
  }
}

TEST_F(DeviceRoot, MountStandInsChangeTheTableAndTheTree) {
  std::string tree = dir_ / "tree";
  ASSERT_EQ(run({"/bin/mkdir", "-p", tree}).status, 0);
  testsupport::write_file(tree + "/a.txt", "hello\n");
  // The tree is tied to the partition name cpfs, which is mtd1 here. Mounting /dev/mtdblock1 must
  // therefore show a.txt.
  ASSERT_EQ(create({"--mtd", "boot:256K", "--mtd", "cpfs:256K", "--mtd", "userdata:256K", "--fs", "cpfs:" + tree})
                .status, 0);
  // The commands are separated by line breaks, not &&, and print their own status, so the script
  // goes on after an expected failure. The rmdir has to fail while /cpfs is mounted, which shows
  // that the mount changed the tree and not just the table.
  RunResult r = sh(
      "mkdir /cpfs /userdata /data\n"
      "/bin/mount -t yaffs2  -o \"inband-tags\"  /dev/mtdblock1 /cpfs; echo mount=$?\n"
      "cat /cpfs/a.txt\n"
      "rmdir /cpfs 2>/dev/null; echo rmdir=$?\n"
      "/bin/mount -o remount,rw,sync,noatime /cpfs; echo remount=$?\n"
      "/sbin/to_mnt_ubifs.sh /userdata userdata; echo ubi=$?\n"
      "/recovery/bin/mount -t jffs2 /dev/mtdblock0 /data; echo jffs2=$?\n"
      "/bin/mount -t jffs2 /dev/mtdblock0 /missing; echo nodir=$?\n"
      "/bin/umount /cpfs; echo umount=$?\n"
      "/bin/umount /cpfs; echo again=$?\n");
  // A missing mount point gives 32 from mount, and a second umount of the same folder gives 1. The
  // later commands still run after both.
  EXPECT_EQ(r.out,
            "mount=0\nhello\nrmdir=1\nremount=0\nubi=0\njffs2=0\nnodir=32\numount=0\nagain=1\n")
      << r.err;
  // The table holds what is mounted at the end: /cpfs has gone with its umount, and the failed
  // mount on /missing left no line. The ubi2 in the volume's name matches userdata's place as
  // mtd2.
  EXPECT_EQ(read_file(root() + "/proc/mounts"),
            "rootfs / rootfs rw 0 0\n"
            "ubi2:userdata /userdata ubifs rw,relatime 0 0\n"
            "/dev/mtdblock0 /data jffs2 rw 0 0\n");
  // Calls are logged by bare name with their arguments joined by single spaces. The extra blanks
  // and quotes of the script are gone because the shell split the words first, and
  // /recovery/bin/mount logs the same as /bin/mount.
  EXPECT_EQ(calls(),
            "mount -t yaffs2 -o inband-tags /dev/mtdblock1 /cpfs\n"
            "mount -o remount,rw,sync,noatime /cpfs\n"
            "to_mnt_ubifs.sh /userdata userdata\n"
            "mount -t jffs2 /dev/mtdblock0 /data\n"
            "mount -t jffs2 /dev/mtdblock0 /missing\n"
            "umount /cpfs\n"
            "umount /cpfs\n");
}

// Every run starts as after a reboot: what the stand-ins mounted is gone from
// the table (the mounts themselves end with the run), other lines stay.
TEST_F(DeviceRoot, EachRunIsARebootForTheMounts) {
  std::string tree = dir_ / "tree";
  ASSERT_EQ(run({"/bin/mkdir", "-p", tree}).status, 0);
  testsupport::write_file(tree + "/a.txt", "hello\n");
  ASSERT_EQ(create({"--mtd", "cpfs:256K", "--fs", "cpfs:" + tree}).status, 0);
  // Used in both runs. The && lets the file be printed only after a successful mount, so "hello"
  // in the output proves both steps.
  const std::string mount = "/bin/mount -t jffs2 /dev/mtdblock0 /cpfs && cat /cpfs/a.txt\n";
  RunResult r = sh("mkdir /cpfs && " + mount + "echo 'tmpfs /kept tmpfs rw 0 0' >> /proc/mounts\n");
  EXPECT_EQ(r.out, "hello\n") << r.err;
  const std::string mounted = "rootfs / rootfs rw 0 0\n/dev/mtdblock0 /cpfs jffs2 rw 0 0\ntmpfs /kept tmpfs rw 0 0\n";
  // The mount's line is still in the file after the run has ended. It is the start of the next run
  // that removes it.
  EXPECT_EQ(read_file(root() + "/proc/mounts"), mounted);
  // The table and the folder are read before mounting again. ls printing nothing shows that the
  // earlier mount itself is gone, not just its line.
  r = sh("cat /proc/mounts; ls /cpfs; " + mount);
  EXPECT_EQ(r.out, "rootfs / rootfs rw 0 0\ntmpfs /kept tmpfs rw 0 0\nhello\n") << r.err;
  // The new mount is appended, so its line now follows the tmpfs line that stayed. In the first
  // run it came before it.
  EXPECT_EQ(read_file(root() + "/proc/mounts"),
            "rootfs / rootfs rw 0 0\ntmpfs /kept tmpfs rw 0 0\n/dev/mtdblock0 /cpfs jffs2 rw 0 0\n");
}

TEST_F(DeviceRoot, StandInsCanBeToldToMisbehave) {
  // A tool setting is NAME:MODE, with the exit status as a third part for fail and exit. The tools
  // not named here keep their normal behaviour, and the script calls two of those as well.
  ASSERT_EQ(create({"--mtd", "cpfs:256K", "--tool", "nv:fail:3", "--tool", "mount:exit:255",
                    "--tool", "to_mnt_ubifs.sh:noop"})
                .status, 0);
  RunResult r = sh(
      "mkdir /cpfs /u\n"
      "/bin/nv save; echo nv=$?\n"
      "/bin/mount -t jffs2 /dev/mtdblock0 /cpfs; echo mount=$?\n"
      "/sbin/to_mnt_ubifs.sh /u cpfs; echo ubi=$?\n"
      "/sbin/app_monitor.sh off; echo app=$?\n"
      "/sbin/reboot; echo reboot=$?\n");
  EXPECT_EQ(r.out, "nv=3\nmount=255\nubi=0\napp=0\nreboot=0\n") << r.err;
  // "exit" does the work, "noop" does not.
  EXPECT_EQ(read_file(root() + "/proc/mounts"),
            "rootfs / rootfs rw 0 0\n/dev/mtdblock0 /cpfs jffs2 rw 0 0\n");
  // A reboot is recorded in a file instead of ending the run.
  EXPECT_EQ(read_file(root() + "/.sim/reboots"), "reboot\n");
  EXPECT_EQ(read_file(root() + "/.sim/app_monitor"), "off\n");
  // A tool told to fail still logs its call.
  EXPECT_NE(calls().find("nv save\n"), std::string::npos);
}

// What the boot-time volume check needs: UBI attach and detach through sysfs,
// volumes that do not mount while their flash is corrupt, a settings area.
TEST_F(DeviceRoot, UbiToolsCorruptVolumesAndSettingsArea) {
  // The two corrupt partitions differ in how long they stay so: userdata mounts again once its
  // start is erased, while nvrofs with "always" keeps failing after the same erase.
  ASSERT_EQ(create({"--mtd", "userdata:8K:erase=2K,page=512", "--mtd", "nvrofs:8K:erase=2K,page=512",
                    "--corrupt", "userdata", "--corrupt", "nvrofs:always", "--nvarea"})
                .status, 0);
  auto raw = read_bytes(root() + "/dev/mtd0");
  // Corruption is a 16-byte marker at the start of the partition. The byte after it is still
  // erased.
  EXPECT_EQ(std::string(raw.begin(), raw.begin() + 16), "SIM-CORRUPT-FS!!");
  EXPECT_EQ(raw[16], 0xFF);
  // In the device's shell \377 is the byte 0xFF, and conv=notrunc keeps dd from cutting the
  // partition file to the four bytes written. Overwriting those four is enough to break the
  // marker. UBI numbers follow the order of attaching, not the partition number: mtd1 is attached
  // first and becomes ubi0, mtd0 becomes ubi1. That is why the mtd_num files read 1 then 0, and
  // why ubi1_0 lies on the repaired userdata.
  RunResult r = sh(
      "/bin/mount -t jffs2 /dev/mtdblock0 /mnt/userdata; echo corrupt=$?\n"
      // What an erase does to the start of the partition.
      "printf '\\377\\377\\377\\377' | dd of=/dev/mtd0 conv=notrunc 2>/dev/null\n"
      "/bin/mount -t jffs2 /dev/mtdblock0 /mnt/userdata; echo erased=$?\n"
      "printf '\\377\\377\\377\\377' | dd of=/dev/mtd1 conv=notrunc 2>/dev/null\n"
      "/bin/mount -t jffs2 -o ro /dev/mtdblock1 /mnt/nvrofs; echo always=$?\n"
      "/usr/sbin/ubiattach /dev/ubi_ctrl -m 1 >/dev/null; echo attach=$?\n"
      "/usr/sbin/ubiattach /dev/ubi_ctrl -m 0 >/dev/null; echo attach=$?\n"
      "/usr/sbin/ubiattach /dev/ubi_ctrl -m 1 2>/dev/null; echo twice=$?\n"
      "/usr/sbin/ubiattach /dev/ubi_ctrl -m 7 2>/dev/null; echo nompt=$?\n"
      "cat /sys/devices/virtual/ubi/ubi0/mtd_num /sys/devices/virtual/ubi/ubi1/mtd_num\n"
      "mkdir -p /mnt/u; /bin/mount -t ubifs -o rw ubi1_0 /mnt/u; echo ubimount=$?\n"
      "/usr/sbin/ubidetach /dev/ubi_ctrl -d 0; echo detach=$?\n"
      "/usr/sbin/ubidetach /dev/ubi_ctrl -d 0 2>/dev/null; echo again=$?\n"
      "/usr/sbin/ubidetach /dev/ubi_ctrl -d -1 2>/dev/null; echo minus=$?\n"
      "/recovery/usr/sbin/ubidetach /dev/ubi_ctrl -m 0; echo bymtd=$?\n"
      "ls /sys/devices/virtual/ubi | wc -l\n");
  // Attaching a partition twice, attaching one that does not exist and detaching a device that is
  // gone or negative all give 1. The last detach names the partition instead of the UBI device,
  // and the closing 0 is the count of devices left.
  EXPECT_EQ(r.out,
            "corrupt=255\nerased=0\nalways=255\nattach=0\nattach=0\ntwice=1\nnompt=1\n1\n0\nubimount=0\n"
            "detach=0\nagain=1\nminus=1\nbymtd=0\n0\n")
      << r.err;
  // The two refused mounts of nvrofs and the corrupt userdata add no line. The ubifs line reads
  // rw,rw because -o rw was passed, where the jffs2 mount without options has a single rw.
  EXPECT_EQ(read_file(root() + "/proc/mounts"),
            "rootfs / rootfs rw 0 0\n"
            "/dev/mtdblock0 /mnt/userdata jffs2 rw 0 0\n"
            "ubi1_0 /mnt/u ubifs rw,rw 0 0\n");

  const std::string bin = read_file(root() + "/mnt/imagefs/nvrwall.bin");
  // Checked first, as the comparisons below would also hold between empty strings.
  EXPECT_FALSE(bin.empty());
  EXPECT_EQ(read_file(root() + "/etc_rw/psnv/rw_work"), bin);
  EXPECT_EQ(read_file(root() + "/etc_rw/psnv/rw_backup"), bin);
  const std::string digest = read_file(root() + "/mnt/imagefs/nvrwall.hash");
  EXPECT_EQ(read_file(root() + "/etc_rw/psnv/nvrwall.hash"), digest);
  RunResult md5 = run({"/usr/bin/md5sum", root() + "/mnt/imagefs/nvrwall.bin"});
  // md5sum prints 32 hex digits and then the file name. The hash file holds just the digits and a
  // line break, so the output is cut and the break added before comparing.
  EXPECT_EQ(md5.out.substr(0, 32) + "\n", digest);
  for (const char *f : {"/etc_rw/psnv/fac_flag", "/etc_rw/psnv/work_flag", "/etc_rw/psnv/backup_flag",
                        "/etc_rw/nv/main/cfg", "/etc_rw/nv/backup/cfg", "/etc_ro/ap_userdata.img"})
    EXPECT_TRUE(testsupport::exists(root() + f)) << f;

  EXPECT_NE(create({"--corrupt", "nosuch"}).status, 0);
}

// A layout file lays out the whole device: partitions in index order (the boot
// flag partition first when the layout has none), geometry, bad blocks,
// images relative to the layout's folder, a file system's tree with its mount
// entry, NV settings, the flag file and the device programs. Other options
// still apply: a --bin of a program's place wins, --mtd adds after the layout.
TEST_F(DeviceRoot, LayoutLaysOutACompleteDevice) {
  std::vector<uint8_t> image(5000), kftl(3000, 0x5A);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
  // Two folders hold a fota_ulo with different output, so the test can tell which one ended up on
  // the device.
  ASSERT_EQ(run({"/bin/mkdir", "-p", dir_ / "fw/old/tree", dir_ / "bin", dir_ / "mine"}).status, 0);
  testsupport::write_bytes(dir_ / "fw/old/img", image);
  testsupport::write_bytes(dir_ / "fw/old/kftl", kftl);
  testsupport::write_file(dir_ / "fw/old/tree/a.txt", "hello\n");
  testsupport::write_file(dir_ / "bin/fota_ulo", "#!/bin/sh\necho installer\n");
  testsupport::write_file(dir_ / "bin/nvserviced", "#!/bin/sh\necho service\n");
  testsupport::write_file(dir_ / "mine/fota_ulo", "#!/bin/sh\necho mine\n");
  // Sizes appear both as a number and as text with a suffix, and mmi is 24K, smaller than one
  // default erase block. The image and tree paths resolve from fw, where the layout is, not from
  // the folder the test runs in.
  testsupport::write_file(dir_ / "fw/layout.json", R"({
    "partitions": [
      {"name": "boot", "kind": "mtd", "size": 262144},
      {"name": "system", "kind": "mtd", "size": "8K", "erase": "2K", "page": 512, "bad": [1], "margin": 2,
       "image": "old/img"},
      {"name": "mmi", "kind": "kftl", "size": "24K", "image": "old/kftl"},
      {"name": "userfs", "kind": "fs", "size": "256K", "tree": "old/tree", "mount_point": "/mnt/userfs",
       "mount_type": "jffs2"}
    ],
    "nv": {"cfg": {"cr_inner_version": "V1", "fota_update_space_threshold": "64"}}
  })");
  RunResult r = create({"--led", "wan_led", "--layout", dir_ / "fw/layout.json", "--mtd", "extra:256K",
                        "--bin-dir", dir_ / "bin", "--bin", dir_ / "mine/fota_ulo"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The layout names no updateflag, so one of 512K (00080000) is put at index 0 and the listed
  // partitions move up by one: boot, first in the file, is mtd1. The extra partition from --mtd
  // takes the next free index, 5.
  EXPECT_EQ(read_file(root() + "/proc/mtd"),
            "dev:    size   erasesize  name\n"
            "mtd0: 00080000 00020000 \"updateflag\"\n"
            "mtd1: 00040000 00020000 \"boot\"\n"
            "mtd2: 00002000 00000800 \"system\"\n"
            "mtd3: 00006000 00020000 \"mmi\"\n"
            "mtd4: 00040000 00020000 \"userfs\"\n"
            "mtd5: 00040000 00020000 \"extra\"\n");
  char attr[256] = {};
  ASSERT_GT(getxattr((root() + "/dev/mtd2").c_str(), "user.nand", attr, sizeof attr - 1), 0);
  // The layout gives no oob size for this partition. The default of 64 applies even though the
  // page is 512 bytes, and not the usual 2048.
  EXPECT_STREQ(attr, "erasesize=2048 writesize=512 oobsize=64 bad=1");
  // physical [0: bytes 0-2047][1: BAD, FF][2: bytes 2048-4095][3: bytes 4096-4999, FF]
  auto raw = read_bytes(root() + "/dev/mtd2");
  ASSERT_EQ(raw.size(), 8192u);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 2048, raw.begin()));
  EXPECT_EQ(raw[2048], 0xFF);
  EXPECT_TRUE(std::equal(image.begin() + 2048, image.end(), raw.begin() + 4096));
  // The KFTL device is as large as its partition (no whole erase blocks
  // needed, as for the package builder): the image, then erased bytes.
  auto dev = read_bytes(root() + "/dev/kftl3");
  // 24K is 24576 bytes. The image fills the first 3000, so dev[3000] is the first byte past it.
  ASSERT_EQ(dev.size(), 24u * 1024);
  EXPECT_TRUE(std::equal(kftl.begin(), kftl.end(), dev.begin()));
  EXPECT_EQ(dev[3000], 0xFF);
  EXPECT_EQ(read_bytes(root() + "/dev/mtd0"), std::vector<uint8_t>(512 * 1024, 0xFF));

  EXPECT_EQ(read_file(root() + "/.sim/fs/userfs/a.txt"), "hello\n");
  EXPECT_TRUE(std::filesystem::is_directory(root() + "/mnt/userfs"));
  // The device number is the index after the shift, so userfs, fourth in the layout, is mtdblock4.
  EXPECT_EQ(read_file(root() + "/etc/fstab"), "/dev/mtdblock4 /mnt/userfs jffs2 defaults 0 0\n");
  // A group under "nv" becomes a file of that name with one key=value line per setting.
  EXPECT_EQ(read_file(root() + "/etc_rw/nv/cfg"), "cr_inner_version=V1\nfota_update_space_threshold=64\n");
  EXPECT_TRUE(testsupport::exists(root() + "/mnt/imagefs/fotaflag"));
  EXPECT_TRUE(testsupport::exists(root() + "/sys/class/leds/wan_led/brightness"));
  // The --bin file wins over the one of the same name from --bin-dir. nvserviced has no such rival
  // and comes from the folder.
  EXPECT_EQ(read_file(root() + "/usr/bin/fota_ulo"), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(read_file(root() + "/sbin/nvserviced"), "#!/bin/sh\necho service\n");
}

// A layout devroot cannot build stops the create with the field and the reason.
TEST_F(DeviceRoot, RefusesBadLayoutsNamingTheField) {
  ASSERT_EQ(run({"/bin/mkdir", "-p", dir_ / "bin", dir_ / "nobin"}).status, 0);
  testsupport::write_file(dir_ / "bin/fota_ulo", "#!/bin/sh\n");
  testsupport::write_file(dir_ / "bin/nvserviced", "#!/bin/sh\n");
  // 393216 bytes, one erase block more than a 256K partition holds. The same file serves two
  // cases, because an mtd partition counts good blocks and a kftl partition counts bytes.
  testsupport::write_bytes(dir_ / "big.img", std::vector<uint8_t>(3 * 131072, 1));
  // A valid entry for cases whose mistake lies elsewhere. Placed first, it moves the faulty entry
  // to partitions[1], which checks that the index in the message is right. Used twice, it makes
  // the duplicate name.
  const std::string ok = R"({"name": "boot", "kind": "mtd", "size": "256K"})";
  // The expected text is a part of the message, so a path that varies can be left off its end.
  // Limits are tested at their edges: the long name has 32 characters against 31 allowed, and
  // block 2 is the first one past a 256K partition, which has blocks 0 and 1.
  struct Case {
    const char *name;
    std::string layout;
    const char *err;
    // The default lets a row leave the field out. The last row names the empty folder instead, so
    // its valid layout fails for want of the device programs.
    const char *bin_dir = "bin";
  } cases[] = {
      {"unknown field", R"({"partitions": [{"name": "boot", "kind": "mtd", "size": "256K", "colour": "red"}]})",
       "layout.json: partitions[0].colour: unknown field"},
      {"field of another kind", R"({"partitions": [{"name": "mmi", "kind": "kftl", "size": "256K", "page": "2K"}]})",
       "partitions[0].page: applies to kinds \"mtd\" and \"fs\" only, not \"kftl\""},
      {"unknown top-level field", R"({"partitions": [)" + ok + R"(], "flash": 1})", "flash: unknown field"},
      {"bad size", R"({"partitions": [)" + ok + R"(, {"name": "x", "kind": "mtd", "size": "12Q"}]})",
       "partitions[1].size: expected a number of bytes or digits with a K, M or G suffix (\"512K\"), got the string \"12Q\""},
      {"size of the wrong type", R"({"partitions": [{"name": "x", "kind": "mtd", "size": true}]})",
       "partitions[0].size: expected a number of bytes or a string such as \"512K\""},
      {"size not whole erase blocks", R"({"partitions": [{"name": "x", "kind": "fs", "size": 3000}]})",
       "partitions[0].size: 3000 bytes is not a whole number of erase blocks of 131072"},
      {"missing size", R"({"partitions": [{"name": "x", "kind": "mtd"}]})", "partitions[0].size: missing"},
      {"bad block past the end", R"({"partitions": [{"name": "x", "kind": "mtd", "size": "256K", "bad": [2]}]})",
       "partitions[0].bad[0]: expected a block number below 2, each once, got 2"},
      {"missing image", R"({"partitions": [)" + ok + R"(, {"name": "x", "kind": "kftl", "size": "256K",
       "image": "old/none.img"}]})", "partitions[1].image: no such file: "},
      {"image larger than the partition",
       R"({"partitions": [{"name": "x", "kind": "mtd", "size": "256K", "image": "big.img"}]})",
       "partitions[0]: image does not fit the good blocks: 393216 bytes need 3 blocks of 131072 bytes, the "
       "partition has 2 good blocks"},
      {"KFTL image larger than the partition",
       R"({"partitions": [{"name": "x", "kind": "kftl", "size": "256K", "image": "big.img"}]})",
       "partitions[0]: image larger than the partition: 393216 bytes, the partition holds 262144"},
      {"missing tree", R"({"partitions": [{"name": "u", "kind": "fs", "size": "256K", "tree": "none"}]})",
       "partitions[0].tree: no such folder or archive: "},
      {"duplicate name", R"({"partitions": [)" + ok + "," + ok + "]}",
       "partitions[1].name: \"boot\" is already partitions[0]"},
      {"name too long", R"({"partitions": [{"name": "abcdefghijklmnopqrstuvwxyz012345", "kind": "mtd",
       "size": "256K"}]})", "partitions[0].name: expected 1 to 31 characters without comma or line break, unique, got the string \"abcdefghijklmnopqrstuvwxyz012345\""},
      {"name with a comma", R"({"partitions": [{"name": "a,b", "kind": "mtd", "size": "256K"}]})",
       "partitions[0].name: expected 1 to 31 characters without comma or line break, unique, got the string \"a,b\""},
      {"unknown kind", R"({"partitions": [{"name": "a", "kind": "ubi", "size": "256K"}]})",
       "partitions[0].kind: expected \"mtd\", \"kftl\", \"mtdblock\" or \"fs\", got the string \"ubi\""},
      {"no partitions", R"({"partitions": []})", "partitions: expected at least one partition"},
      {"misspelt field", R"({"partitions": [{"name": "x", "knd": "mtd", "size": "256K"}]})",
       "partitions[0].knd: unknown field (known: "},
      {"bad blocks on a kftl partition", R"({"partitions": [{"name": "x", "kind": "kftl", "size": "256K",
       "bad": [1]}]})", "partitions[0].bad: applies to kinds \"mtd\" and \"fs\" only, not \"kftl\""},
      {"a bad block twice", R"({"partitions": [{"name": "x", "kind": "mtd", "size": "1M", "bad": [3, 3]}]})",
       "partitions[0].bad[1]: expected a block number below 8, each once, got 3"},
      {"setting not a string", R"({"partitions": [)" + ok + R"(], "nv": {"cfg": {"level": 5}}})",
       "nv.cfg.level: expected a string, got 5"},
      {"not JSON", R"({"partitions": [)", "layout.json: not valid JSON: "},
      {"no device programs", R"({"partitions": [)" + ok + "]}", "--layout: no fota_ulo in ", "nobin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(dir_ / "layout.json", c.layout);
    RunResult r = create({"--layout", dir_ / "layout.json", "--bin-dir", dir_ / c.bin_dir});
    // A layout error has the exact status 2, where the test of bad options above accepts any
    // failure.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(root())) << "a failed create leaves no root behind";
  }
}

// A run past its time limit is stopped, every process of the device with it.
TEST_F(DeviceRoot, RunPastItsTimeLimitIsStopped) {
  ASSERT_EQ(create({}).status, 0);
  // One sleep runs in the background and one in the foreground, so stopping the shell alone would
  // not be enough. Both outlast the limit of 1 s by far.
  RunResult r = run({DEVROOT, "run", root(), "--time-limit", "1", "--", "/bin/sh", "-c",
                     "sleep 30 & sleep 30; echo not stopped"});
  // 124 is also what the timeout command returns for a program it stopped. The empty output shows
  // that the shell did not go on to its echo.
  EXPECT_EQ(r.status, 124);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("devroot: stopped /bin/sh: still running after 1 s"), std::string::npos) << r.err;
}

// A folder holding a device made before is refused unless it is to be
// replaced, and then nothing of the old device stays.
TEST_F(DeviceRoot, ExistingDeviceIsReplacedOnlyWhenAsked) {
  testsupport::write_file(dir_ / "package", "first");
  ASSERT_EQ(create({"--mtd", "boot:256K", "--package", dir_ / "package"}).status, 0);
  // A file written after the create, standing for state the device gathered in use. It shows below
  // whether the old content was kept or removed.
  testsupport::write_file(root() + "/cache/kovo_fota/update_status", "2");

  // The new layout differs from the old one, so a create that went ahead would leave traces.
  RunResult r = create({"--mtd", "cpuap:256K"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is not empty: give --replace"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(root() + "/cache/kovo_fota/update_status"), "2") << "a refused create changes nothing";

  r = create({"--replace", "--mtd", "cpuap:256K"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(testsupport::exists(root() + "/cache/kovo_fota/update_status"));
  EXPECT_FALSE(testsupport::exists(root() + "/cache/kovo_fota/delta.package"));
  // The new partition is mtd0 and the only line, so the table was built afresh and not added to
  // the old one.
  EXPECT_EQ(read_file(root() + "/proc/mtd"), "dev:    size   erasesize  name\nmtd0: 00040000 00020000 \"cpuap\"\n");
}

// A root is copied from a cached base and given cached library lists: a changed
// busybox or a rebuilt program must not be served from what was kept before.
TEST_F(DeviceRoot, CachedBaseAndLibrariesFollowTheirInputs) {
  namespace fs = std::filesystem;
  // Named busybox: it picks its applet by the name it is called with.
  const std::string busybox = dir_ / "bb/busybox", prog = dir_ / "prog";
  fs::create_directory(dir_ / "bb");
  fs::copy_file("/bin/busybox", busybox);
  fs::copy_file("/bin/cat", prog);  // needs the C library only
  // The root is removed first, so the second create meets no existing device and needs no
  // --replace. The cache lies in the test's own folder, which makes the first call fill it and the
  // second one find it filled.
  auto create_cached = [&] {
    fs::remove_all(root());
    return run({"/usr/bin/env", "DEVROOT_BASE_CACHE=" + (dir_ / "cache"), "DEVROOT_BUSYBOX=" + busybox,
                DEVROOT, "create", root(), "--bin", prog + ":/usr/bin/prog"});
  };
  auto run_prog = [&](const std::string &arg) {
    return run({DEVROOT, "run", root(), "--", "/usr/bin/prog", arg});
  };
  RunResult r = create_cached();
  ASSERT_EQ(r.status, 0) << r.err;
  // The program is cat at this point, so it prints what the file holds. The library checked next
  // is one that cat does not need and that must not be in the root yet.
  EXPECT_EQ(run_prog("/etc/group").out, "root:x:0:\n");
  EXPECT_FALSE(testsupport::exists(root() + "/lib/x86_64-linux-gnu/libselinux.so.1"));

  // Rebuilt in place: another program with more libraries, and a busybox with a
  // byte more (still the same program). Times are set ahead so that neither
  // change can fall within the tick of the answers kept for the old ones.
  fs::copy_file("/bin/ls", prog, fs::copy_options::overwrite_existing);
  std::vector<uint8_t> bb = read_bytes(busybox);
  bb.push_back(0);
  testsupport::write_bytes(busybox, bb);
  const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  // The times are set after the contents, since writing a file would move its time back to now.
  fs::last_write_time(prog, later);
  fs::last_write_time(busybox, later);

  r = create_cached();
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_prog("/etc/group");
  EXPECT_EQ(r.status, 0) << r.err;
  // ls given a file prints its name where cat printed its content, so this one line shows that the
  // new program was installed and that it could load.
  EXPECT_EQ(r.out, "/etc/group\n") << "the rebuilt program runs with the libraries it needs";
  // The root's copy has one applet renamed, so its size tells the versions apart.
  EXPECT_EQ(fs::file_size(root() + "/bin/busybox"), bb.size()) << "the base root follows busybox";
  EXPECT_EQ(sh("echo ok").out, "ok\n");
}

// A root copied from the cache gets the per-process /proc entries only while it
// runs; where they cannot be laid over it (a path overlayfs options cannot
// carry; a host without overlayfs takes the same way), they are written into
// the root once.
TEST_F(DeviceRoot, ProcessEntriesDuringARun) {
  namespace fs = std::filesystem;
  struct Case {
    std::string root;
    bool links_left;  // the links written into the root instead of laid over it
  };
  // A colon separates the layers in overlayfs options, so a root path containing one cannot be
  // passed there.
  const Case cases[] = {
      {dir_ / "plain", false},
      {dir_ / "odd:root", true},  // overlay options cannot carry the path
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.root);
    ASSERT_EQ(run({DEVROOT, "create", c.root}).status, 0);
    // symlink_status looks at the link itself. A plain exists would follow it, and a link whose
    // target is missing would count as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.root + "/proc/1")));
    // The first two commands read process entries, which have to be there during the run in both
    // cases. The append to /proc/mounts checks that a write still reaches the root's own file
    // while those entries are laid over the folder.
    RunResult in = run({DEVROOT, "run", c.root, "--", "/bin/sh", "-c",
                        "cat /proc/$$/status | grep -c '^Pid:'; readlink /proc/1; "
                        "echo 'tmpfs /t tmpfs rw 0 0' >> /proc/mounts"});
    EXPECT_EQ(in.out, "1\n.kernel/1\n") << in.err;
    EXPECT_EQ(read_file(c.root + "/proc/mounts"), "rootfs / rootfs rw 0 0\ntmpfs /t tmpfs rw 0 0\n");
    // After the run the link is gone where it was laid over the root, and stays where it had to be
    // written into it.
    EXPECT_EQ(fs::is_symlink(c.root + "/proc/1"), c.links_left);
  }
}

// The command in the source tree, called by its bare name from its own
// folder, reaches the build's program, which carries the stand-in tools.
TEST_F(DeviceRoot, WorksWhenCalledByItsBareName) {
  const std::filesystem::path script = DEVROOT_WRAPPER, program = DEVROOT;
  // The two arguments after the script become $0, the folder of the command, and $1, the root. The
  // output of create is dropped so that the comparison below sees the run alone, and && keeps the
  // run from starting after a failed create.
  RunResult r = run({"/usr/bin/env", "DEVROOT_HOST_BIN=" + program.parent_path().string(), "/bin/sh", "-c",
                     "cd \"$0\" && sh devroot create \"$1\" >/dev/null && "
                     "sh devroot run \"$1\" -- /bin/sh -c 'ls /usr/sbin/ubiattach; cat /proc/mounts'",
                     script.parent_path().string(), root()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/usr/sbin/ubiattach\nrootfs / rootfs rw 0 0\n") << r.err;
}

}  // namespace
