// Partition lookup and good-block I/O, run inside a device root whose flash
// layout each case lays out for itself.
#include "devices/mtd_partition.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devices/flash_seam.h"
#include "devices/nand_model.h"
#include "simdevice/flash/sim_flash.h"
#include "tests/support/test_support.h"

namespace {

using simflash::Partition;
using testsupport::LogWatch;
using testsupport::count_of;

// Small blocks keep the images short; with 512-byte pages each block has four pages.
constexpr uint32_t kBs = 2048;

// Replaces only the table. No devices are created for its entries, which is enough for mtd_find
// because it never opens the path it returns.
void write_proc_mtd(const std::string &text) {
  std::ofstream out("/proc/mtd", std::ios::trunc);
  out << text;
}

// Owns the descriptor in the record and closes it when the scope ends, including when an ASSERT
// leaves the test early.
struct Opened {
  partition_update_info info{};
  // Zero initialization would leave descriptor 0, and the destructor would then close standard
  // input.
  Opened() { info.fd = -1; }
  ~Opened() {
    if (info.fd >= 0) close(info.fd);
  }
};

// Bytes run i * 31 + seed modulo 256, so seed 1 starts 1, 32, 63. Two seeds used here differ at
// every position, so old contents cannot pass for new ones.
std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 31 + seed);
  return v;
}

// Reads the device's backing bytes by physical block, without the translation under test, so a
// wrong mapping cannot hide itself.
std::vector<unsigned char> raw_block(int index, uint32_t block) {
  std::vector<unsigned char> data = testsupport::read_bytes(simflash::mtd_path(index));
  return std::vector<unsigned char>(data.begin() + block * kBs, data.begin() + (block + 1) * kBs);
}

TEST(MtdFind, FindsExactNamesAndSkipsEverythingElse) {
  const std::string long_name(70, 'a');
  const std::string padded = "mtd8: 00020000 00020000 \"" + std::string(110, 'p') + "mtd9: 00020000 00020000 \"ghost\"\n";
  write_proc_mtd(
      "dev:    size   erasesize  name\n"
      "mtd0: 00100000 00020000 \"boot\"\n"
      "mtd1: 00800000 00020000 \"system\"\n"
      "mtd2: 00800000 00020000 \"system2\"\n"
      "mtd3: 100000000000 00020000 \"bigsize\"\n"
      "mtd4: 00020000 00020000 \"noclose\n"
      "mtd5: 00020000 00020000 noquote\n"
      "mtd-1: 00020000 00020000 \"negative\"\n"
      "mtd99999999999: 00020000 00020000 \"hugeindex\"\n"
      "mtd7: 00020000 00020000 \"" + long_name + "\"\n" +
      padded +
      "mtd10: 00020000 00020000 \"\"\n"
      "mtd11: 0x20000 0x20000 \"hexprefix\"\n");
  struct Case {
    std::string name;
    int type;
    int result;
    std::string path;
  } cases[] = {
      {"system", PARTITION_TYPE_MTD, 0, "/dev/mtd1"},
      {"system", PARTITION_TYPE_KFTL, 0, "/dev/kftl1"},
      {"system", PARTITION_TYPE_MTD_BLOCK, 0, "/dev/mtdblock1"},
      {"system2", PARTITION_TYPE_MTD, 0, "/dev/mtd2"},
      {"hexprefix", PARTITION_TYPE_MTD, 0, "/dev/mtd11"},
      {"syst", PARTITION_TYPE_MTD, -1, ""},
      {"bigsize", PARTITION_TYPE_MTD, -1, ""},
      {"noclose", PARTITION_TYPE_MTD, -1, ""},
      {"noquote", PARTITION_TYPE_MTD, -1, ""},
      {"negative", PARTITION_TYPE_MTD, -1, ""},
      {"hugeindex", PARTITION_TYPE_MTD, -1, ""},
      // The first 63 characters of a longer name are not that name.
      {std::string(63, 'a'), PARTITION_TYPE_MTD, -1, ""},
      {long_name, PARTITION_TYPE_MTD, -1, ""},
      // An entry hidden past the 127th character of another line is not an entry.
      {"ghost", PARTITION_TYPE_MTD, -1, ""},
      {"", PARTITION_TYPE_MTD, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
    char path[256];
    memset(path, 'x', sizeof path);
    LogWatch watch{LogWatch::DeviceLayer{}};
    EXPECT_EQ(mtd_find(c.name.c_str(), path, c.type, sizeof path), c.result);
    std::string log = watch.text();
    if (c.result == 0) {
      EXPECT_EQ(std::string(path), c.path);
      EXPECT_NE(log.find("o_mtd_path=[" + c.path + "]\n"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("get info from mtd error:"), std::string::npos) << log;
    }
    // Every line that is neither the header nor an entry is reported, none silently dropped.
    if (c.name == "ghost") {
      EXPECT_EQ(count_of(log, "skip malformed line"), 7u) << log;
      EXPECT_EQ(count_of(log, "skip overlong line 11 of /proc/mtd"), 1u) << log;
    }
  }
}

TEST(MtdFind, RefusesWhatItCannotAnswerWhole) {
  write_proc_mtd("mtd12: 00020000 00020000 \"part\"\n");
  char path[256];
  LogWatch watch{LogWatch::DeviceLayer{}};
  EXPECT_EQ(mtd_find("part", path, 3, sizeof path), -1);
  EXPECT_NE(watch.text().find("unknown device type 3\n"), std::string::npos);

  watch.restart();
  EXPECT_EQ(mtd_find("part", path, PARTITION_TYPE_MTD, 0), -1);
  EXPECT_NE(watch.text().find("o_mtd_path_len error\n"), std::string::npos);

  // "/dev/mtd12" needs 11 bytes: a cut path would name /dev/mtd1.
  char small[10];
  watch.restart();
  EXPECT_EQ(mtd_find("part", small, PARTITION_TYPE_MTD, sizeof small), -1);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(watch.text().find("o_mtd_path=["), std::string::npos);
  char exact[11];
  EXPECT_EQ(mtd_find("part", exact, PARTITION_TYPE_MTD, sizeof exact), 0);
  EXPECT_STREQ(exact, "/dev/mtd12");

  std::remove("/proc/mtd");
  watch.restart();
  EXPECT_EQ(mtd_find("part", path, PARTITION_TYPE_MTD, sizeof path), -1);
  EXPECT_NE(watch.text().find("open file error:No such file or directory\n"), std::string::npos);
}

TEST(PartitionInfo, OpensTheDeviceOfTheRecordsKind) {
  ASSERT_TRUE(simflash::install({{"boot", 2, kBs, 512, {}}, {"system", 8, kBs, 512, {3}}}));
  {
    Opened o;
    partition_device_data d{};
    d.partition_type = PARTITION_TYPE_MTD;
    d.device = &o.info;
    ASSERT_EQ(get_partition_update_info("system", &d), 0);
    EXPECT_GE(o.info.fd, 0);
    EXPECT_EQ(o.info.size, 8 * kBs);
    EXPECT_EQ(o.info.block_size, kBs);
    EXPECT_EQ(o.info.page_size, 512u);
    EXPECT_EQ(o.info.pages_per_block, 4u);
    EXPECT_EQ(o.info.oob_size, 16u);
  }
  {
    // Other kinds get only the descriptor; the rest stays as the caller left it.
    Opened o;
    o.info.size = 77;
    partition_device_data d{};
    d.partition_type = PARTITION_TYPE_KFTL;
    d.device = &o.info;
    ASSERT_EQ(get_partition_update_info("system", &d), 0);
    EXPECT_GE(o.info.fd, 0);
    EXPECT_EQ(o.info.size, 77u);
    EXPECT_EQ(o.info.block_size, 0u);
  }
  {
    Opened o;
    ASSERT_EQ(get_mtd_partition_update_info("boot", &o.info), 0);
    EXPECT_EQ(o.info.size, 2 * kBs);
  }
  struct Case {
    const char *name;
    int type;
    const char *message;
  } failures[] = {
      {"missing", PARTITION_TYPE_MTD, "[get_partition_update_info-"},
      {nullptr, PARTITION_TYPE_MTD, "partition name =null\n"},
  };
  for (const Case &c : failures) {
    SCOPED_TRACE(c.message);
    Opened o;
    partition_device_data d{};
    d.partition_type = c.type;
    d.device = &o.info;
    LogWatch watch{LogWatch::DeviceLayer{}};
    EXPECT_EQ(get_partition_update_info(c.name, &d), -1);
    EXPECT_EQ(o.info.fd, -1);
    EXPECT_NE(watch.text().find(c.message), std::string::npos);
  }
  Opened o;
  LogWatch watch{LogWatch::DeviceLayer{}};
  EXPECT_EQ(get_mtd_partition_update_info("missing", &o.info), -1);
  EXPECT_NE(watch.text().find("partition name is not find\n"), std::string::npos);
}

TEST(PartitionInfo, UnknownKindFailsBeforeTheTableIsRead) {
  std::remove("/proc/mtd");
  Opened o;
  partition_device_data d{};
  d.partition_type = 3;
  d.device = &o.info;
  LogWatch watch{LogWatch::DeviceLayer{}};
  EXPECT_EQ(get_partition_update_info("system", &d), -1);
  std::string log = watch.text();
  EXPECT_NE(log.find("partition_type =3\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("open file error"), std::string::npos) << log;
}

class GoodBlocks : public ::testing::Test {
 protected:
  // Opens partition "data" of the given layout through the lookup.
  void open_data(uint32_t blocks, std::vector<uint32_t> bad) {
    ASSERT_TRUE(simflash::install({{"data", blocks, kBs, 512, std::move(bad)}}));
    ASSERT_EQ(get_mtd_partition_update_info("data", &o_.info), 0);
  }
  Opened o_;
};

TEST_F(GoodBlocks, WithoutBadBlocksLogicalIsPhysical) {
  open_data(4, {});
  // Covers the start, the inside of a block, a block boundary and the last byte of the partition,
  // 8191.
  for (uint32_t off : {0u, 10u, kBs, 3 * kBs + 2047}) {
    SCOPED_TRACE(off);
    EXPECT_EQ(translateToGoodAddress(&o_.info, off), off);
  }
}

// physical  [0 good][1 BAD][2 good][3 good]
// logical   [  0   ]       [  1   ][  2   ]   3 maps past the end
TEST_F(GoodBlocks, BadBlockShiftsLaterBlocksAndIsReportedOnEveryCall) {
  open_data(4, {1});
  for (int call = 0; call < 2; ++call) {
    LogWatch watch{LogWatch::DeviceLayer{}};
    EXPECT_EQ(translateToGoodAddress(&o_.info, kBs + 10), 2 * kBs + 10);
    std::string log = watch.text();
    EXPECT_EQ(count_of(log, "[checkGoodAddress-"), 1u) << log;
    EXPECT_NE(log.find("address 2048 is BAD address errno="), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "]: This is a bad block!\n"), 1u) << log;
    EXPECT_NE(log.find("[translateToGoodAddress-"), std::string::npos) << log;
  }
  EXPECT_EQ(translateToGoodAddress(&o_.info, 0), 0u);
  EXPECT_EQ(translateToGoodAddress(&o_.info, 3 * kBs + 5), 4 * kBs + 5);

  std::vector<unsigned char> buf(kBs, 0);
  EXPECT_EQ(PELK_ReadBlock(&o_.info, buf.data(), 3 * kBs, kBs), -1);
  EXPECT_EQ(PELK_WriteBlock(&o_.info, 3 * kBs, buf.data()), -1);
}

TEST_F(GoodBlocks, WriteBlockErasesThenWritesTheGoodBlock) {
  open_data(4, {1});
  auto first = pattern(kBs, 1), second = pattern(kBs, 2);
  ASSERT_EQ(PELK_WriteBlock(&o_.info, kBs, first.data()), 0);
  // Logical block 1 lies in physical block 2, behind the bad one.
  EXPECT_EQ(raw_block(0, 2), first);
  // Over old contents: only the erase in between makes this come out right.
  ASSERT_EQ(PELK_WriteBlock(&o_.info, kBs, second.data()), 0);
  EXPECT_EQ(raw_block(0, 2), second);
  // The bad block still reads as erased flash, so neither write touched it.
  EXPECT_EQ(raw_block(0, 1), std::vector<unsigned char>(kBs, 0xFF));

  std::vector<unsigned char> back(kBs / 2);
  // Starts in the middle of logical block 1 and ends exactly at its end, the longest range allowed
  // from there.
  ASSERT_EQ(PELK_ReadBlock(&o_.info, back.data(), kBs + kBs / 2, kBs / 2), 0);
  EXPECT_EQ(back, std::vector<unsigned char>(second.begin() + kBs / 2, second.end()));

  // A range that runs out of its erase block would read the bad block's neighbour.
  std::vector<unsigned char> two(2 * kBs);
  EXPECT_EQ(PELK_ReadBlock(&o_.info, two.data(), 0, 2 * kBs), -1);
  EXPECT_EQ(PELK_ReadBlock(nullptr, two.data(), 0, 1), -1);
  EXPECT_EQ(PELK_ReadBlock(&o_.info, nullptr, 0, 1), -1);
  EXPECT_EQ(PELK_WriteBlock(&o_.info, 0, nullptr), -1);
}

TEST_F(GoodBlocks, ShortOrFailedReadFails) {
  open_data(4, {});
  // The record claims more than the device holds: the read comes back short.
  ASSERT_EQ(ftruncate(o_.info.fd, 3 * kBs + 100), 0);
  std::vector<unsigned char> buf(kBs);
  EXPECT_EQ(PELK_ReadBlock(&o_.info, buf.data(), 3 * kBs, kBs), -1);
  EXPECT_EQ(PELK_ReadBlock(&o_.info, buf.data(), 2 * kBs, kBs), 0);
  // The old descriptor is closed by hand because the fixture closes only the one in the record at
  // the end. Reading through a write-only descriptor fails outright rather than coming back short.
  close(o_.info.fd);
  o_.info.fd = open("/dev/mtd0", O_WRONLY);
  EXPECT_EQ(PELK_ReadBlock(&o_.info, buf.data(), 0, kBs), -1);
}

// physical  [0 good][1 BAD][2 good][3 good]
// logical   [  0   ]       [  1   ][  2   ]
// Marking logical 1 bad retires physical 2: logical 1 moves on to physical 3
// and logical 2 is gone.
TEST_F(GoodBlocks, MarkBadRetiresThePhysicalBlockOfALogicalOne) {
  open_data(4, {1});
  uint32_t good = 0;
  ASSERT_EQ(mtd_good_block_count(&o_.info, &good), 0);
  EXPECT_EQ(good, 3u);
  LogWatch watch{LogWatch::DeviceLayer{}};
  ASSERT_EQ(PELK_MarkBadBlock(&o_.info, kBs + 100), 0);
  std::string log = watch.text();
  EXPECT_NE(log.find("marked bad block at 0x1000\n"), std::string::npos) << log;
  EXPECT_EQ(flash_get_bad_block(o_.info.fd, 2 * kBs), 1);
  EXPECT_EQ(translateToGoodAddress(&o_.info, kBs), 3 * kBs);
  ASSERT_EQ(mtd_good_block_count(&o_.info, &good), 0);
  EXPECT_EQ(good, 2u);
  auto data = pattern(kBs, 3);
  ASSERT_EQ(PELK_WriteBlock(&o_.info, kBs, data.data()), 0);
  EXPECT_EQ(raw_block(0, 3), data);
  EXPECT_EQ(PELK_MarkBadBlock(&o_.info, 2 * kBs), -1);
  EXPECT_EQ(PELK_MarkBadBlock(nullptr, 0), -1);

  Opened kftl;
  partition_device_data d{};
  d.partition_type = PARTITION_TYPE_KFTL;
  d.device = &kftl.info;
  ASSERT_EQ(get_partition_update_info("data", &d), 0);
  EXPECT_EQ(mtd_good_block_count(&kftl.info, &good), -1);
  EXPECT_EQ(mtd_good_block_count(nullptr, &good), -1);
  EXPECT_EQ(mtd_good_block_count(&o_.info, nullptr), -1);

  // A device that cannot tell whether a block is good gives no count.
  ASSERT_EQ(ftruncate(o_.info.fd, 3 * kBs), 0);
  EXPECT_EQ(mtd_good_block_count(&o_.info, &good), -1);

  // The device refuses the mark on a descriptor not open for writing.
  close(o_.info.fd);
  o_.info.fd = open("/dev/mtd0", O_RDONLY);
  watch.restart();
  EXPECT_EQ(PELK_MarkBadBlock(&o_.info, 0), -1);
  log = watch.text();
  EXPECT_NE(log.find("mark bad block at 0x0 error:Operation not permitted\n"), std::string::npos) << log;
}

// physical  [0 euclean][1 BAD][2 ebadmsg][3 euclean]
// logical   [   0     ]       [   1    ][   2     ]
TEST_F(GoodBlocks, ReadTakesCorrectedBitflipsAndRefusesUncorrectableOnes) {
  open_data(4, {1});
  auto data = pattern(kBs, 4);
  for (uint32_t logical = 0; logical < 3; ++logical)
    ASSERT_EQ(PELK_WriteBlock(&o_.info, logical * kBs, data.data()), 0);
  NandFaults faults;
  ASSERT_TRUE(nand_faults_parse("euclean=0/3 ebadmsg=2", &faults));
  ASSERT_EQ(nand_set_faults("/dev/mtd0", faults), 0);

  struct Case {
    uint32_t offset, len;
    int result;
    const char *log;
  } cases[] = {
      {0, kBs, 0, "corrected bitflips at 0x0\n"},
      {2 * kBs + 100, 300, 0, "corrected bitflips at 0x1864\n"},
      {kBs, kBs, -1, nullptr},
      {kBs + kBs / 2, 100, -1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<unsigned char> buf(c.len, 0);
    LogWatch watch{LogWatch::DeviceLayer{}};
    EXPECT_EQ(PELK_ReadBlock(&o_.info, buf.data(), c.offset, c.len), c.result);
    std::string log = watch.text();
    if (c.result == 0) {
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + c.offset % kBs));
      EXPECT_EQ(count_of(log, c.log), 1u) << log;
    } else {
      EXPECT_EQ(log.find("corrected bitflips"), std::string::npos) << log;
    }
  }
  // Corrected but cut short is still a short read.
  ASSERT_EQ(ftruncate(o_.info.fd, 3 * kBs + 100), 0);
  std::vector<unsigned char> buf(kBs);
  EXPECT_EQ(PELK_ReadBlock(&o_.info, buf.data(), 2 * kBs, kBs), -1);
}

TEST_F(GoodBlocks, AccessorsNeedARecord) {
  open_data(2, {});
  uint32_t bs = 0;
  // A value no open descriptor has, so the comparison below cannot pass unless the accessor wrote
  // its output.
  int fd = -5;
  EXPECT_EQ(PELK_GetBlockSize(&o_.info, &bs), 0);
  EXPECT_EQ(bs, kBs);
  EXPECT_EQ(PELK_GetFileDesc(&o_.info, &fd), 0);
  EXPECT_EQ(fd, o_.info.fd);
  EXPECT_EQ(PELK_GetBlockSize(nullptr, &bs), -1);
  EXPECT_EQ(PELK_GetFileDesc(nullptr, &fd), -1);
}

TEST(EraseCommand, ErasesEveryGoodBlockAndSkipsBadOnes) {
  ASSERT_TRUE(simflash::install({{"boot", 2, kBs, 512, {}}, {"cache", 4, kBs, 512, {2}}}));
  std::vector<unsigned char> zeros(4 * kBs, 0);
  {
    int fd = open("/dev/mtd1", O_RDWR);
    // Program the bad block's bytes straight into the file: the device could not.
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    close(fd);
  }
  LogWatch watch{LogWatch::DeviceLayer{}};
  EXPECT_EQ(mtd_erase_partition("cache"), 0);
  std::string log = watch.text();
  EXPECT_NE(log.find("mtd, not erasing bad block at 0x1000\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("erasing failure"), std::string::npos) << log;
  for (uint32_t b : {0u, 1u, 3u}) EXPECT_EQ(raw_block(1, b), std::vector<unsigned char>(kBs, 0xFF)) << b;
  EXPECT_EQ(raw_block(1, 2), std::vector<unsigned char>(kBs, 0x00));
}

TEST(EraseCommand, BlockFailuresDoNotFailTheErase) {
  ASSERT_TRUE(simflash::install({{"odd", 3, kBs, 512, {}}}));
  // A device whose last block is cut short: erasing it fails.
  ASSERT_EQ(truncate("/dev/mtd0", 2 * kBs + 100), 0);
  LogWatch watch{LogWatch::DeviceLayer{}};
  EXPECT_EQ(mtd_erase_partition("odd"), 0);
  EXPECT_NE(watch.text().find("mtd, erasing failure at 0x1000\n"), std::string::npos);

  struct Case {
    const char *name;
    const char *message;
  } cases[] = {
      {"missing", "mtd_find missing failed\n"},
  };
  for (const Case &c : cases) {
    watch.restart();
    EXPECT_EQ(mtd_erase_partition(c.name), -1);
    EXPECT_NE(watch.text().find(c.message), std::string::npos);
  }
  EXPECT_EQ(mtd_erase_partition(nullptr), -1);
}

}  // namespace
