// volguard runs inside a device root, one root per case: the flash layout, the
// settings area and the stand-in tools' behaviour are laid out by each case,
// then the program is run and its output, the tools' call log and the flash
// contents are checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "devices/nand_model.h"
#include "simdevice/flash/sim_flash.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using simflash::Partition;
using testsupport::read_bytes;
using testsupport::read_file;
using testsupport::write_bytes;
using testsupport::write_file;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBs = 2048;
constexpr const char *kVolguard = "/usr/bin/volguard";
constexpr const char *kImage = "/etc_ro/ap_userdata.img";
// The mount stand-in refuses a volume whose raw flash begins with this stamp
// until an erase clears it.
constexpr const char kCorruptStamp[] = "SIM-CORRUPT-FS!!";

constexpr const char *kBegin = "volguard mount_fs_partition begin\n";

// Where volguard marks a rebuild in progress: it outlives a reboot.
std::string mark_of(const std::string &volume) { return "/cache/volguard_rebuild_" + volume; }
bool marked(const std::string &volume) { return testsupport::exists(mark_of(volume)); }

Bytes pattern(size_t n, unsigned seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
  return v;
}

// Raw bytes straight into a flash image, as a previous life of the device
// left them (also into bad blocks, which the device itself could not program).
void poke(int index, uint32_t offset, const Bytes &data) {
  int fd = open(simflash::mtd_path(index).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  close(fd);
}

Bytes block_of(const Bytes &raw, uint32_t block) {
  return Bytes(raw.begin() + block * kBs, raw.begin() + (block + 1) * kBs);
}

class Volguard : public ::testing::Test {
 protected:
  // userdata is mtd0, nvrofs mtd1; every block holds old data to begin with.
  void lay_out(Partition userdata, Partition nvrofs = {"nvrofs", 4, kBs, 512, {}}) {
    userdata_ = userdata;
    nvrofs_ = nvrofs;
    ASSERT_TRUE(simflash::install({userdata, nvrofs}));
    for (int i = 0; i < 2; ++i) {
      const Partition &p = i == 0 ? userdata_ : nvrofs_;
      poke(i, 0, pattern(p.size(), 100 + i));
      before_[i] = read_bytes(simflash::mtd_path(i));
    }
  }
  void corrupt(int index) {
    poke(index, 0, Bytes(kCorruptStamp, kCorruptStamp + 16));
    before_[index] = read_bytes(simflash::mtd_path(index));
  }
  void tool_mode(const std::string &tool, const std::string &mode) {
    fs::create_directories("/.sim/tools");
    write_file("/.sim/tools/" + tool, mode + "\n");
  }
  testsupport::RunResult run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kVolguard);
    return testsupport::run(args);
  }
  std::string calls() { return testsupport::exists("/.sim/calls") ? read_file("/.sim/calls") : ""; }
  // What the device's start-up does between two runs: nothing stays mounted.
  void reboot() {
    auto r = testsupport::run({"/bin/sh", "-c", ". /.sim/standin.sh && standin_reboot"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::remove("/.sim/calls");
  }
  bool untouched(int index) { return read_bytes(simflash::mtd_path(index)) == before_[index]; }

  // The good blocks of a partition in order: what the device reads back.
  Bytes logical(int index) {
    const Partition &p = index == 0 ? userdata_ : nvrofs_;
    Bytes raw = read_bytes(simflash::mtd_path(index)), out;
    for (uint32_t b = 0; b < p.blocks; ++b) {
      bool bad = false;
      for (uint32_t x : p.bad) bad = bad || x == b;
      if (bad) continue;
      Bytes blk = block_of(raw, b);
      out.insert(out.end(), blk.begin(), blk.end());
    }
    return out;
  }

  Partition userdata_, nvrofs_;
  Bytes before_[2];
};

constexpr const char *kMountUserdata = "mount -t jffs2 /dev/mtdblock0 /mnt/userdata\n";
constexpr const char *kMountNvrofs = "mount -t jffs2 -o ro /dev/mtdblock1 /mnt/nvrofs\n";

TEST_F(Volguard, BothVolumesMountAndNothingIsErased) {
  lay_out({"userdata", 8, kBs, 512, {}});
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kBegin) + "volguard mount userdata succsee!\n" + kBegin +
                       "volguard mount nvrofs succsee!\n");
  // The options go before the device; the empty options of userdata leave no word.
  EXPECT_EQ(calls(), std::string(kMountUserdata) + kMountNvrofs);
  EXPECT_TRUE(untouched(0));
  EXPECT_TRUE(untouched(1));
  std::string mounts = read_file("/proc/mounts");
  EXPECT_NE(mounts.find("/dev/mtdblock0 /mnt/userdata jffs2"), std::string::npos) << mounts;
  EXPECT_NE(mounts.find("/dev/mtdblock1 /mnt/nvrofs jffs2"), std::string::npos) << mounts;
  EXPECT_FALSE(marked("userdata"));
  EXPECT_FALSE(marked("nvrofs"));
}

// A userdata volume that does not mount is unmounted, erased, written with its
// factory image (bad blocks skipped, the last block padded with 0xFF, as much
// as fits) and mounted again.
struct RebuildCase {
  const char *name;
  uint32_t blocks;
  std::vector<uint32_t> bad;
  size_t image_size;
  std::string flash_lines;  // messages of the erase and the write
};

const RebuildCase kRebuildCases[] = {
    // physical [0 img][1 BAD][2 img][3 img, FF pad][4..7 FF]
    {"BadBlockInTheMiddle", 8, {1}, 5000,
     "volguard mtd, not erasing bad block at 0x800\n"
     "volguard mtd_erase userdata\n"
     "volguard mtd, not erasing bad block at 2048\n"},
    // physical [0 img][1 img][2 BAD][3 img]: 3 good blocks for 3.4 blocks of image
    {"ImageLargerThanTheGoodBlocks", 4, {2}, 7000,
     "volguard mtd, not erasing bad block at 0x1000\n"
     "volguard mtd_erase userdata\n"
     "volguard mtd, not erasing bad block at 4096\n"
     "volguard mtd, No space left,writelen=6144, filesize=7000\n"},
    {"WholeBlocks", 4, {}, 2 * kBs, "volguard mtd_erase userdata\n"},
};

void PrintTo(const RebuildCase &c, std::ostream *os) { *os << c.name; }

class VolguardRebuild : public Volguard, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(VolguardRebuild, UnmountableUserdataIsRebuiltFromItsImage) {
  const RebuildCase &c = GetParam();
  lay_out({"userdata", c.blocks, kBs, 512, c.bad});
  corrupt(0);
  Bytes image = pattern(c.image_size, 7);
  write_bytes(kImage, image);

  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kBegin) +
                       "volguard did not find any mount info about /mnt/userdata\n"
                       "volguard : /bin/mount -t jffs2  /dev/mtdblock0 /mnt/userdata fail\n"
                       "volguard umount : /bin/umount -f /mnt/userdata\n" +
                       c.flash_lines + "volguard mtd_write userdata ret = 0\n"
                       "volguard mount userdata succsee!\n" +
                       kBegin + "volguard mount nvrofs succsee!\n");
  EXPECT_EQ(calls(), std::string(kMountUserdata) + "umount -f /mnt/userdata\n" + kMountUserdata + kMountNvrofs);

  Bytes want = image;
  want.resize((c.blocks - c.bad.size()) * kBs, 0xFF);
  EXPECT_EQ(logical(0), want);
  Bytes raw = read_bytes(simflash::mtd_path(0));
  for (uint32_t b : c.bad) EXPECT_EQ(block_of(raw, b), block_of(before_[0], b)) << "bad block " << b;
  EXPECT_TRUE(untouched(1));
  // Finished: the next boot has nothing to take up again.
  EXPECT_FALSE(marked("userdata"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, VolguardRebuild, ::testing::ValuesIn(kRebuildCases),
                         [](const auto &info) { return std::string(info.param.name); });

// nvrofs has no image: a rebuild leaves it erased, and its second mount
// decides whether the run goes on.
struct NvrofsCase {
  const char *name;
  bool stays_broken;
  int status;
  std::string last_line;
};

const NvrofsCase kNvrofsCases[] = {
    {"RepairedByTheErase", false, 0, "volguard mount nvrofs succsee!\n"},
    {"StillBroken", true, 1, "volguard mount nvrofs failed after rebuild, stop\n"},
};

void PrintTo(const NvrofsCase &c, std::ostream *os) { *os << c.name; }

class VolguardNvrofs : public Volguard, public ::testing::WithParamInterface<NvrofsCase> {};

TEST_P(VolguardNvrofs, UnmountableNvrofsIsErasedAndItsSecondMountDecides) {
  const NvrofsCase &c = GetParam();
  lay_out({"userdata", 4, kBs, 512, {}});
  corrupt(1);
  if (c.stays_broken) write_file("/.sim/unmountable", "nvrofs\n");
  auto r = run();
  EXPECT_EQ(r.status, c.status) << r.err;
  const std::string fail_lines =
      "volguard did not find any mount info about /mnt/nvrofs\n"
      "volguard : /bin/mount -t jffs2 -o ro /dev/mtdblock1 /mnt/nvrofs fail\n";
  EXPECT_EQ(r.out, std::string(kBegin) + "volguard mount userdata succsee!\n" + kBegin + fail_lines +
                       "volguard umount : /bin/umount -f /mnt/nvrofs\n"
                       "volguard mtd_erase nvrofs\n"
                       "volguard mtd_write nvrofs ret = -1\n" +
                       (c.stays_broken ? fail_lines : "") + c.last_line);
  EXPECT_EQ(calls(), std::string(kMountUserdata) + kMountNvrofs + "umount -f /mnt/nvrofs\n" + kMountNvrofs);
  EXPECT_EQ(read_bytes(simflash::mtd_path(1)), Bytes(nvrofs_.size(), 0xFF));
  EXPECT_TRUE(untouched(0));
  // Erased is all a volume without an image gets; one that still fails is tried again.
  EXPECT_EQ(marked("nvrofs"), c.stays_broken);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, VolguardNvrofs, ::testing::ValuesIn(kNvrofsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A volume that does not mount even after its rebuild stops the run: later
// volumes are not looked at, and the status tells the start-up scripts.
TEST_F(Volguard, VolumeLostAfterRebuildStopsTheRun) {
  lay_out({"userdata", 4, kBs, 512, {}});
  write_bytes(kImage, pattern(3000, 9));
  tool_mode("mount", "fail 255");
  auto r = run();
  EXPECT_EQ(r.status, 1);
  const std::string fail_lines =
      "volguard did not find any mount info about /mnt/userdata\n"
      "volguard : /bin/mount -t jffs2  /dev/mtdblock0 /mnt/userdata fail\n";
  EXPECT_EQ(r.out, std::string(kBegin) + fail_lines +
                       "volguard umount : /bin/umount -f /mnt/userdata\n"
                       "volguard mtd_erase userdata\n"
                       "volguard mtd_write userdata ret = 0\n" +
                       fail_lines + "volguard mount userdata failed after rebuild, stop\n");
  EXPECT_EQ(calls(), std::string(kMountUserdata) + "umount -f /mnt/userdata\n" + kMountUserdata);
  Bytes want = pattern(3000, 9);
  want.resize(4 * kBs, 0xFF);
  EXPECT_EQ(logical(0), want);
  EXPECT_TRUE(untouched(1));
  EXPECT_TRUE(marked("userdata"));
}

// Recovery mode mounts with the recovery system's tools and repairs nothing.
TEST_F(Volguard, RecoveryModeOnlyMountsWithTheRecoveryTools) {
  lay_out({"userdata", 4, kBs, 512, {}});
  corrupt(0);
  write_bytes(kImage, pattern(3000, 9));
  // Without the main system's tools, only /recovery/ can mount anything.
  std::remove("/bin/mount");
  std::remove("/bin/umount");
  auto r = run({"recovery"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kBegin) +
                       "volguard did not find any mount info about /mnt/userdata\n"
                       "volguard : /recovery/bin/mount -t jffs2  /dev/mtdblock0 /mnt/userdata fail\n"
                       "volguard mount_fs_partition mount result -1\n" +
                       kBegin + "volguard mount_fs_partition mount result 0\n");
  EXPECT_EQ(calls(), std::string(kMountUserdata) + kMountNvrofs);
  EXPECT_TRUE(untouched(0));
  EXPECT_TRUE(untouched(1));
}

// Any argument other than "recovery" is normal mode.
TEST_F(Volguard, OtherArgumentsMeanNormalMode) {
  lay_out({"userdata", 4, kBs, 512, {}});
  corrupt(0);
  write_bytes(kImage, pattern(100, 1));
  auto r = run({"Recovery"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("volguard mtd_erase userdata\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("volguard mount userdata succsee!\n"), std::string::npos) << r.out;
}

// Ways the mount table cannot be read, and the line volguard reports for each.
// The stand-in mount cannot add its line to such a table either, as on a
// device whose /proc is not mounted yet.
void table_missing() {
  std::remove("/proc/mounts");
  ASSERT_EQ(symlink("/proc/absent/mounts", "/proc/mounts"), 0);
}
void table_is_a_folder() {
  std::remove("/proc/mounts");
  fs::create_directory("/proc/mounts");
}

struct UnreadableTable {
  const char *name;
  void (*hide)();
  std::string line;
};

const UnreadableTable kUnreadableTables[] = {
    {"Missing", table_missing, "volguard fopen /proc/mounts failed, error:No such file or directory\n"},
    {"ReadFails", table_is_a_folder, "volguard read /proc/mounts failed, error:Is a directory\n"},
};

void PrintTo(const UnreadableTable &t, std::ostream *os) { *os << t.name; }

// The table's state, and whether the user-data volume is corrupt (its mount
// then exits 255).
class VolguardUnreadableTable : public Volguard,
                                public ::testing::WithParamInterface<std::tuple<UnreadableTable, bool>> {};

// Without a readable mount table no volume is erased: a volume whose mount
// command exits 0 counts as mounted, and one whose command fails is left as it
// is for this boot, with the run going on to the next volume.
TEST_P(VolguardUnreadableTable, NoVolumeIsErased) {
  const auto &[table, userdata_corrupt] = GetParam();
  lay_out({"userdata", 4, kBs, 512, {}});
  if (userdata_corrupt) corrupt(0);
  write_bytes(kImage, pattern(3000, 9));
  ASSERT_NO_FATAL_FAILURE(table.hide());
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string userdata_cmd = "/bin/mount -t jffs2  /dev/mtdblock0 /mnt/userdata";
  const std::string userdata_lines =
      userdata_corrupt ? "volguard mount table unreadable, exit status 255 of: " + userdata_cmd + "\n" +
                               "volguard userdata not repaired this boot: mount table unreadable\n"
                         : "volguard mount table unreadable, trusting exit status 0 of: " + userdata_cmd + "\n" +
                               "volguard mount userdata succsee!\n";
  EXPECT_EQ(r.out, std::string(kBegin) + table.line + userdata_lines + kBegin + table.line +
                       "volguard mount table unreadable, trusting exit status 0 of: "
                       "/bin/mount -t jffs2 -o ro /dev/mtdblock1 /mnt/nvrofs\n"
                       "volguard mount nvrofs succsee!\n");
  EXPECT_EQ(calls(), std::string(kMountUserdata) + kMountNvrofs);
  EXPECT_TRUE(untouched(0));
  EXPECT_TRUE(untouched(1));
}

INSTANTIATE_TEST_SUITE_P(Tables, VolguardUnreadableTable,
                         ::testing::Combine(::testing::ValuesIn(kUnreadableTables), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "CorruptUserdata" : "SoundVolumes");
                         });

// A rebuild cut by a power loss at any of its flash operations (the NAND model
// does half of the operation, then kills volguard) is finished by the next
// boot, which finds the volume mounting but marked; a second cut, in that
// boot's rebuild, is finished by the boot after it.
struct CutVolume {
  const char *name;
  int index;  // mtd index of the volume that is rebuilt
  Partition partition;
  size_t image_size;  // 0: the volume has no image
  std::string rebuild_lines;  // from the unmount to the write
};

const CutVolume kCutVolumes[] = {
    // physical [0 img][1 img][2 BAD][3 img, FF pad][4 FF]: 4 erases, 3 writes;
    // the last block's image part is longer than the half a cut programs.
    {"userdata", 0, {"userdata", 5, kBs, 512, {2}}, 2 * kBs + 1500,
     "volguard umount : /bin/umount -f /mnt/userdata\n"
     "volguard mtd, not erasing bad block at 0x1000\n"
     "volguard mtd_erase userdata\n"
     "volguard mtd, not erasing bad block at 4096\n"
     "volguard mtd_write userdata ret = 0\n"},
    // No image: the four erases are the whole rebuild.
    {"nvrofs", 1, {"nvrofs", 4, kBs, 512, {}}, 0,
     "volguard umount : /bin/umount -f /mnt/nvrofs\n"
     "volguard mtd_erase nvrofs\n"
     "volguard mtd_write nvrofs ret = -1\n"},
};

// Erases and writes of one rebuild of the volume.
unsigned flash_operations(const CutVolume &v) {
  const unsigned good = v.partition.blocks - static_cast<unsigned>(v.partition.bad.size());
  const unsigned image_blocks = static_cast<unsigned>((v.image_size + kBs - 1) / kBs);
  return good + std::min(good, image_blocks);
}

struct CutPoint {
  const CutVolume *volume;
  unsigned at;  // the flash operation the power fails in
  int cuts;     // boots cut there before the one that is not
};

std::vector<CutPoint> every_cut_point() {
  std::vector<CutPoint> points;
  for (const CutVolume &v : kCutVolumes)
    for (int cuts = 1; cuts <= 2; ++cuts)
      for (unsigned at = 1; at <= flash_operations(v); ++at) points.push_back({&v, at, cuts});
  return points;
}

void PrintTo(const CutPoint &p, std::ostream *os) {
  *os << p.volume->name << " cut at " << p.at << " in " << p.cuts << " boot(s)";
}

bool cut_armed(int index) {
  return getxattr(simflash::mtd_path(index).c_str(), kNandPowerCutAttr, nullptr, 0) > 0;
}

class VolguardPowerCut : public Volguard, public ::testing::WithParamInterface<CutPoint> {};

TEST_P(VolguardPowerCut, CutRebuildIsFinishedAtTheNextBoot) {
  const CutPoint &p = GetParam();
  const CutVolume &v = *p.volume;
  const int other = 1 - v.index;
  if (v.index == 0) {
    lay_out(v.partition);
  } else {
    lay_out({"userdata", 4, kBs, 512, {}}, v.partition);
  }
  corrupt(v.index);
  Bytes image = pattern(v.image_size, 7);
  if (v.image_size) write_bytes(kImage, image);
  const std::string flash = simflash::mtd_path(v.index);

  for (int boot = 1; boot <= p.cuts; ++boot) {
    SCOPED_TRACE("cut boot " + std::to_string(boot));
    ASSERT_EQ(nand_set_power_cut(flash.c_str(), p.at), 0);
    auto r = run();
    ASSERT_EQ(r.status, 128 + SIGKILL) << "no cut at operation " << p.at << "\n" << r.out;
    // Durable before the first erase, and still there after the cut.
    EXPECT_TRUE(marked(v.name)) << r.out;
    ASSERT_NO_FATAL_FAILURE(reboot());
  }

  // One operation more than a rebuild takes: this boot must not reach it.
  ASSERT_EQ(nand_set_power_cut(flash.c_str(), flash_operations(v) + 1), 0);
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(cut_armed(v.index)) << "the rebuild took more flash operations than the table covers";
  // A cut rebuild mounts (the erase took the corruption away): the mark, not
  // the mount, calls for the rebuild.
  const std::string rebuild = std::string("volguard ") + v.name + " rebuild was interrupted, rebuilding it\n" +
                              v.rebuild_lines + "volguard mount " + v.name + " succsee!\n";
  EXPECT_EQ(r.out, v.index == 0 ? std::string(kBegin) + rebuild + kBegin + "volguard mount nvrofs succsee!\n"
                                : std::string(kBegin) + "volguard mount userdata succsee!\n" + kBegin + rebuild);

  Bytes want = image;
  want.resize((v.partition.blocks - v.partition.bad.size()) * kBs, 0xFF);
  EXPECT_EQ(logical(v.index), want);
  Bytes raw = read_bytes(flash);
  for (uint32_t b : v.partition.bad) EXPECT_EQ(block_of(raw, b), block_of(before_[v.index], b)) << "bad block " << b;
  EXPECT_FALSE(marked(v.name));
  EXPECT_TRUE(untouched(other));
}

INSTANTIATE_TEST_SUITE_P(EveryFlashOperation, VolguardPowerCut, ::testing::ValuesIn(every_cut_point()),
                         [](const auto &info) {
                           const CutPoint &p = info.param;
                           return std::string(p.volume->name) + "CutAt" + std::to_string(p.at) +
                                  (p.cuts == 1 ? "" : "Twice");
                         });

// The mark alone calls for a rebuild of a volume that mounts and whose
// settings area is sound; once the rebuild is done, later boots leave the
// volume alone.
TEST_F(Volguard, MarkedVolumeIsRebuiltOnceThoughItMounts) {
  lay_out({"userdata", 4, kBs, 512, {}});
  Bytes image = pattern(3000, 3);
  write_bytes(kImage, image);
  write_file(mark_of("userdata"), "");

  auto first = run();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, std::string(kBegin) +
                           "volguard userdata rebuild was interrupted, rebuilding it\n"
                           "volguard umount : /bin/umount -f /mnt/userdata\n"
                           "volguard mtd_erase userdata\n"
                           "volguard mtd_write userdata ret = 0\n"
                           "volguard mount userdata succsee!\n" +
                           kBegin + "volguard mount nvrofs succsee!\n");
  EXPECT_EQ(calls(), std::string(kMountUserdata) + "umount -f /mnt/userdata\n" + kMountUserdata + kMountNvrofs);
  image.resize(4 * kBs, 0xFF);
  EXPECT_EQ(logical(0), image);
  EXPECT_FALSE(marked("userdata"));

  ASSERT_NO_FATAL_FAILURE(reboot());
  const Bytes rebuilt = read_bytes(simflash::mtd_path(0));
  auto second = run();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, std::string(kBegin) + "volguard mount userdata succsee!\n" + kBegin +
                            "volguard mount nvrofs succsee!\n");
  EXPECT_EQ(calls(), std::string(kMountUserdata) + kMountNvrofs);
  EXPECT_EQ(read_bytes(simflash::mtd_path(0)), rebuilt);
  EXPECT_TRUE(untouched(1));
}

// A write that fails part-way leaves an image that is not trusted: the volume
// stays marked and the next boot writes it again.
TEST_F(Volguard, ImageWriteFailureIsRebuiltAtTheNextBoot) {
  // physical [0 img][1 img, fails][2 img][3 FF]
  lay_out({"userdata", 4, kBs, 512, {}});
  corrupt(0);
  Bytes image = pattern(2 * kBs + 700, 4);
  write_bytes(kImage, image);
  NandFaults faults;
  faults.program_fail = {1};
  ASSERT_EQ(nand_set_faults(simflash::mtd_path(0).c_str(), faults), 0);

  auto first = run();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("volguard mtd, write error = -1!\n"
                           "volguard mtd_write userdata ret = -1\n"
                           "volguard userdata image incomplete, rebuilding it at the next boot\n"
                           "volguard mount userdata succsee!\n"),
            std::string::npos)
      << first.out;
  EXPECT_TRUE(marked("userdata"));

  // The block works again (as after a spare took its place).
  ASSERT_EQ(nand_set_faults(simflash::mtd_path(0).c_str(), NandFaults{}), 0);
  ASSERT_NO_FATAL_FAILURE(reboot());
  auto second = run();
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("volguard userdata rebuild was interrupted, rebuilding it\n"), std::string::npos)
      << second.out;
  image.resize(4 * kBs, 0xFF);
  EXPECT_EQ(logical(0), image);
  EXPECT_FALSE(marked("userdata"));
}

// Without a place for the mark the rebuild still runs, unguarded: a volume
// left unmountable is worse.
TEST_F(Volguard, RebuildGoesOnWhenTheMarkCannotBeMade) {
  lay_out({"userdata", 4, kBs, 512, {}});
  corrupt(0);
  Bytes image = pattern(3000, 6);
  write_bytes(kImage, image);
  fs::remove_all("/cache");
  write_file("/cache", "");

  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kBegin) +
                       "volguard did not find any mount info about /mnt/userdata\n"
                       "volguard : /bin/mount -t jffs2  /dev/mtdblock0 /mnt/userdata fail\n"
                       "volguard umount : /bin/umount -f /mnt/userdata\n"
                       "volguard mark /cache/volguard_rebuild_userdata failed, error:Not a directory\n"
                       "volguard mtd_erase userdata\n"
                       "volguard mtd_write userdata ret = 0\n"
                       "volguard mount userdata succsee!\n" +
                       kBegin + "volguard mount nvrofs succsee!\n");
  image.resize(4 * kBs, 0xFF);
  EXPECT_EQ(logical(0), image);
}

// An unreadable mount table keeps a volume from being erased on a guess, but
// a marked volume is no guess: its rebuild is finished.
TEST_F(Volguard, MarkedVolumeIsRebuiltWithoutAMountTable) {
  lay_out({"userdata", 4, kBs, 512, {}});
  corrupt(0);
  Bytes image = pattern(3000, 8);
  write_bytes(kImage, image);
  write_file(mark_of("userdata"), "userdata\n");
  ASSERT_NO_FATAL_FAILURE(table_missing());

  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string missing = "volguard fopen /proc/mounts failed, error:No such file or directory\n";
  const std::string cmd = "/bin/mount -t jffs2  /dev/mtdblock0 /mnt/userdata";
  const std::string trusted = missing + "volguard mount table unreadable, trusting exit status 0 of: ";
  EXPECT_EQ(r.out, std::string(kBegin) + missing + "volguard mount table unreadable, exit status 255 of: " + cmd +
                       "\n"
                       "volguard userdata rebuild was interrupted, rebuilding it\n"
                       "volguard umount : /bin/umount -f /mnt/userdata\n"
                       "volguard mtd_erase userdata\n"
                       "volguard mtd_write userdata ret = 0\n" +
                       trusted + cmd + "\nvolguard mount userdata succsee!\n" + kBegin + trusted +
                       "/bin/mount -t jffs2 -o ro /dev/mtdblock1 /mnt/nvrofs\nvolguard mount nvrofs succsee!\n");
  image.resize(4 * kBs, 0xFF);
  EXPECT_EQ(logical(0), image);
  EXPECT_FALSE(marked("userdata"));
}

}  // namespace

// The settings area of the device root is sound; each case damages it in one
// way and the user-data volume is rebuilt, or left alone where the area
// cannot be judged.
struct SettingsCase {
  const char *name;
  void (*damage)();
  bool rebuild;
  std::string check_line;
};

void remove_fac_flag() { std::remove("/etc_rw/psnv/fac_flag"); }
void shorten_backup() {
  ASSERT_EQ(truncate("/etc_rw/psnv/rw_backup", fs::file_size("/mnt/imagefs/nvrwall.bin") - 1), 0);
}
void change_area_digest() {
  std::string digest = read_file("/etc_rw/psnv/nvrwall.hash");
  digest[0] = digest[0] == '0' ? '1' : '0';
  write_file("/etc_rw/psnv/nvrwall.hash", digest);
}
void empty_area_digest() { write_file("/etc_rw/psnv/nvrwall.hash", ""); }

const SettingsCase kSettingsCases[] = {
    {"FlagFileMissing", remove_fac_flag, true, "volguard file: /etc_rw/psnv/fac_flag  permission loss \n"},
    {"BackupOneByteShort", shorten_backup, true, "volguard rw_backup or rw_work file corrupted\n"},
    {"DigestsDiffer", change_area_digest, false, "compare_file memcmp not same\n"},
    {"EmptyAreaDigest", empty_area_digest, false, "read_file fread /etc_rw/psnv/nvrwall.hash fail\n"},
};

void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.name; }

class VolguardSettings : public Volguard, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(VolguardSettings, DamagedAreaRebuildsUserdata) {
  const SettingsCase &c = GetParam();
  lay_out({"userdata", 4, kBs, 512, {}});
  Bytes image = pattern(3000, 5);
  write_bytes(kImage, image);
  c.damage();
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string rebuild =
      "volguard umount : /bin/umount -f /mnt/userdata\n"
      "volguard mtd_erase userdata\n"
      "volguard mtd_write userdata ret = 0\n";
  EXPECT_EQ(r.out, std::string(kBegin) + c.check_line + (c.rebuild ? rebuild : "") +
                       "volguard mount userdata succsee!\n" + kBegin + "volguard mount nvrofs succsee!\n");
  if (c.rebuild) {
    EXPECT_EQ(calls(), std::string(kMountUserdata) + "umount -f /mnt/userdata\n" + kMountUserdata + kMountNvrofs);
    image.resize(4 * kBs, 0xFF);
    EXPECT_EQ(logical(0), image);
    // Unmounted before the erase, mounted once again after it.
    EXPECT_EQ(testsupport::count_of(read_file("/proc/mounts"), " /mnt/userdata "), 1u);
  } else {
    EXPECT_EQ(calls(), std::string(kMountUserdata) + kMountNvrofs);
    EXPECT_TRUE(untouched(0));
  }
  EXPECT_TRUE(untouched(1));
  EXPECT_FALSE(marked("userdata"));
}

INSTANTIATE_TEST_SUITE_P(Damage, VolguardSettings, ::testing::ValuesIn(kSettingsCases),
                         [](const auto &info) { return std::string(info.param.name); });
