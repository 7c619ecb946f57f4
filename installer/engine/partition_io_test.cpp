// Whole-partition reads and writes on the simulated NAND and KFTL devices.
#include "installer/engine/partition_io.h"

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "simdevice/flash/sim_flash.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::LogWatch;
using testsupport::count_of;
using testsupport::read_bytes;

// Erase block size of each simulated partition here. Image sizes are written in terms of it, so
// the number of blocks an image needs can be read off the expression.
constexpr uint32_t kBs = 2048;

// Byte i is (i * 29 + seed) mod 256, so seed 3 starts 3, 32, 61. Seeds 9 and 1 give images that
// differ at every position, which makes leftovers of an earlier write visible.
std::vector<uint8_t> pattern(size_t n, unsigned seed = 3) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 29 + seed);
  return v;
}

// Block b counts physical blocks, bad ones included: b = 2 covers bytes 4096 to 6143. The range is
// not checked, so raw must hold at least b + 1 blocks.
std::vector<uint8_t> block_of(const std::vector<uint8_t> &raw, uint32_t b) {
  return {raw.begin() + b * kBs, raw.begin() + (b + 1) * kBs};
}

class PartitionIo : public ::testing::Test {
 protected:
  // The zero-initialised record would hold descriptor 0, which TearDown would then close as if the
  // test had opened it. -1 marks it as not open.
  void SetUp() override { info_.fd = -1; }
  void TearDown() override {
    if (info_.fd >= 0) close(info_.fd);
  }
  // One raw NAND partition "data" of the given layout, opened like the engine does.
  void open_data(uint32_t blocks, std::vector<uint32_t> bad = {}) {
    // Entries of bad are physical block indexes. The partition is the only one installed, which is
    // why raw() finds it at /dev/mtd0.
    ASSERT_TRUE(simflash::install({{"data", blocks, kBs, 512, std::move(bad)}}));
    ASSERT_EQ(get_mtd_partition_update_info("data", &info_), 0);
  }
  std::vector<uint8_t> raw() { return read_bytes("/dev/mtd0"); }

  partition_update_info info_{};
};

// physical [0: image block 0][1: BAD][2: image block 1][3: image block 2]
TEST_F(PartitionIo, WholeBlocksGoToGoodBlocksOverOldContents) {
  open_data(4, {1});
  auto old_image = pattern(3 * kBs, 9), image = pattern(3 * kBs, 1);
  ASSERT_EQ(write_mtd_partition_data(&info_, static_cast<int32_t>(old_image.size()), old_image.data()), 0);
  ASSERT_EQ(write_mtd_partition_data(&info_, static_cast<int32_t>(image.size()), image.data()), 0);
  auto r = raw();
  EXPECT_EQ(block_of(r, 0), std::vector<uint8_t>(image.begin(), image.begin() + kBs));
  // Neither write touched the bad block, so it still reads as erased.
  EXPECT_EQ(block_of(r, 1), std::vector<uint8_t>(kBs, 0xFF));
  EXPECT_EQ(block_of(r, 2), std::vector<uint8_t>(image.begin() + kBs, image.begin() + 2 * kBs));
  EXPECT_EQ(block_of(r, 3), std::vector<uint8_t>(image.begin() + 2 * kBs, image.end()));

  // One byte more than the good blocks hold.
  auto too_big = pattern(3 * kBs + 1);
  LogWatch watch;
  // Four physical blocks less one bad leave 3 * 2048 = 6144 bytes, and this image has 6145.
  EXPECT_EQ(write_mtd_partition_data(&info_, static_cast<int32_t>(too_big.size()), too_big.data()), -1);
  EXPECT_NE(watch.text().find("Write data to mtd fail!\n"), std::string::npos);
}

TEST_F(PartitionIo, ShortLastBlockIsPaddedWithErasedBytes) {
  open_data(2);
  // Zeros in both blocks first: any 0xFF seen later must come from the one-byte write, and a block
  // 1 still at zero shows that only the block being written is erased.
  std::vector<uint8_t> zeros(2 * kBs, 0);
  ASSERT_EQ(write_mtd_partition_data(&info_, static_cast<int32_t>(zeros.size()), zeros.data()), 0);
  const uint8_t one = 0x5A;
  ASSERT_EQ(write_mtd_partition_data(&info_, 1, &one), 0);
  auto r = raw();
  std::vector<uint8_t> expected(kBs, 0xFF);
  expected[0] = 0x5A;
  EXPECT_EQ(block_of(r, 0), expected);
  EXPECT_EQ(block_of(r, 1), std::vector<uint8_t>(kBs, 0));  // untouched

  // A zero or negative length succeeds before the data pointer matters, so null is accepted here.
  EXPECT_EQ(write_mtd_partition_data(&info_, 0, nullptr), 0);
  EXPECT_EQ(write_mtd_partition_data(&info_, -5, nullptr), 0);
  LogWatch watch;
  EXPECT_EQ(write_mtd_partition_data(nullptr, 1, &one), -1);
  EXPECT_NE(watch.text().find("Get block size failed!\n"), std::string::npos);
}

TEST_F(PartitionIo, ReadsBlockByBlockAndAddsToTheLength) {
  open_data(4, {0});
  // 2048 * 5 / 2 is 5120 bytes: two whole blocks and half of a third, so the last read is a short
  // one.
  auto image = pattern(kBs * 5 / 2);
  ASSERT_EQ(write_mtd_partition_data(&info_, static_cast<int32_t>(image.size()), image.data()), 0);
  std::vector<uint8_t> mem(image.size() + 8, 0xEE);
  // The length starts at 8 to show that it is only added to: the data still lands at mem[0], and
  // the length ends at 5120 + 8 = 5128. It is not used as an offset.
  data_buffer buf{mem.data(), 8};
  LogWatch watch;
  ASSERT_EQ(read_mtd_partition_data(&info_, static_cast<int32_t>(image.size()), &buf), 0);
  EXPECT_EQ(buf.len, image.size() + 8);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), mem.begin()));
  // Three block reads, each scanning past the bad block 0.
  EXPECT_EQ(count_of(watch.text(), "This is a bad block!\n"), 3u);

  // Nothing to read touches no device.
  partition_update_info closed{};
  closed.fd = -1;
  data_buffer empty{nullptr, 0};
  EXPECT_EQ(read_mtd_partition_data(&closed, 0, &empty), 0);
  EXPECT_EQ(empty.len, 0u);

  // Past the good blocks the read fails and says nothing of its own.
  std::vector<uint8_t> all(4 * kBs);
  data_buffer whole{all.data(), 0};
  watch.restart();
  // The buffer has room for all four blocks, but with block 0 bad only three can be read, so the
  // device is what runs out.
  EXPECT_EQ(read_mtd_partition_data(&info_, 4 * kBs, &whole), -1);
  EXPECT_EQ(watch.text().find("read_mtd_partition_data-"), std::string::npos);
}

TEST_F(PartitionIo, KftlIsAByteStreamAndEndsTheDescriptor) {
  ASSERT_TRUE(simflash::install({{"modem", 4, kBs, 512, {1}}}));
  partition_update_info kftl{};
  kftl.fd = -1;
  partition_device_data d{};
  d.partition_type = PARTITION_TYPE_KFTL;
  // The lookup fills the record behind d.device, so the descriptor the writer uses and closes is
  // kftl.fd.
  d.device = &kftl;
  ASSERT_EQ(get_partition_update_info("modem", &d), 0);
  // 3000 bytes run past the first 2048 into the range of block 1, which is bad on the raw NAND,
  // and stop short of a block boundary. That exercises both skipping and padding.
  auto image = pattern(3000);
  LogWatch watch;
  ASSERT_EQ(write_partition_data(&d, static_cast<int32_t>(image.size()), image.data()), 0);
  EXPECT_EQ(kftl.fd, -1);
  std::string log = watch.text();
  EXPECT_NE(log.find("before fsync\n"), std::string::npos);
  EXPECT_NE(log.find("after fsync\n"), std::string::npos);
  EXPECT_NE(log.find("Write data to kftl success!\n"), std::string::npos);
  auto r = read_bytes("/dev/kftl0");
  EXPECT_TRUE(std::equal(image.begin(), image.end(), r.begin()));
  EXPECT_EQ(r[3000], 0xFF);  // no padding on a KFTL device, no bad-block skipping
  EXPECT_EQ(read_bytes("/dev/mtd0"), std::vector<uint8_t>(4 * kBs, 0xFF));

  // A closed descriptor: nothing written.
  watch.restart();
  // The successful write above left the descriptor at -1, so a record must be opened again before
  // each further write.
  EXPECT_EQ(write_kftl_partition_data(&kftl, 1, image.data()), -1);
  EXPECT_NE(watch.text().find("parti file desc error:-1\n"), std::string::npos);
}

// The KFTL device ends where its partition ends: the write stops there with
// ENOSPC, as the kernel's block device stops it, and the device keeps its size.
TEST_F(PartitionIo, KftlWritePastThePartitionEndFails) {
  ASSERT_TRUE(simflash::install({{"modem", 2, kBs, 512, {}}}));
  partition_update_info kftl{};
  kftl.fd = -1;
  partition_device_data d{};
  d.partition_type = PARTITION_TYPE_KFTL;
  d.device = &kftl;
  ASSERT_EQ(get_partition_update_info("modem", &d), 0);
  // 4097 bytes for a device of 4096: only the last byte has no room.
  auto image = pattern(2 * kBs + 1);
  LogWatch watch;
  EXPECT_EQ(write_partition_data(&d, static_cast<int32_t>(image.size()), image.data()), -1);
  std::string log = watch.text();
  EXPECT_NE(log.find("write failed, error:No space left on device\n"), std::string::npos) << log;
  // The bracketed number follows the partition type: 1 for KFTL here, 2 for the block device kind
  // below.
  EXPECT_NE(log.find("Write data to [1] fail!\n"), std::string::npos) << log;
  EXPECT_EQ(kftl.fd, -1);
  auto r = read_bytes("/dev/kftl0");
  ASSERT_EQ(r.size(), 2 * kBs);
  // The bytes that fit stay on the device; a failed write is not rolled back.
  EXPECT_TRUE(std::equal(r.begin(), r.end(), image.begin()));
}

TEST_F(PartitionIo, KftlFailuresStillCloseTheDescriptor) {
  struct Case {
    const char *name;
    int result;
    const char *message;
  } cases[] = {
      // A pipe takes the bytes but cannot be synced.
      {"flush fails", -1, "fsync Failed with return value: -1\n"},
      {"write fails", -1, "write failed, error:Bad file descriptor\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    partition_update_info kftl{};
    // p[1] is the write end, so the bytes go in and the sync fails. p[0] is the read end, where
    // write itself fails with EBADF.
    kftl.fd = std::string(c.name) == "flush fails" ? p[1] : p[0];
    // Picked before the call, because the writer sets kftl.fd to -1 and the comparison would no
    // longer tell the ends apart. The test closes this end itself.
    int other = kftl.fd == p[1] ? p[0] : p[1];
    // 2500 bytes fit in a pipe's default capacity, so the write does not block although nobody
    // reads.
    auto image = pattern(2500);
    LogWatch watch;
    EXPECT_EQ(write_kftl_partition_data(&kftl, static_cast<int32_t>(image.size()), image.data()), c.result);
    std::string log = watch.text();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    if (c.result == -1 && std::string(c.name) == "flush fails") {
      // The line after the sync is logged even when the sync fails, so it does not mean success.
      EXPECT_NE(log.find("after fsync\n"), std::string::npos);
    }
    EXPECT_EQ(kftl.fd, -1);
    close(other);
  }
}

TEST_F(PartitionIo, BlockDeviceKindHasNoWriter) {
  open_data(2);
  partition_device_data d{};
  d.partition_type = PARTITION_TYPE_MTD_BLOCK;
  d.device = &info_;
  auto image = pattern(kBs);
  LogWatch watch;
  EXPECT_EQ(write_partition_data(&d, static_cast<int32_t>(image.size()), image.data()), -1);
  EXPECT_NE(watch.text().find("Write data to [2] fail!\n"), std::string::npos);
  // The type is refused before anything reaches the flash, so both blocks are still erased.
  EXPECT_EQ(raw(), std::vector<uint8_t>(2 * kBs, 0xFF));

  // Same record, descriptor and image; only the type changes, and the write now succeeds.
  d.partition_type = PARTITION_TYPE_MTD;
  watch.restart();
  ASSERT_EQ(write_partition_data(&d, static_cast<int32_t>(image.size()), image.data()), 0);
  EXPECT_NE(watch.text().find("Write data to mtd success!\n"), std::string::npos);
  EXPECT_EQ(block_of(raw(), 0), image);
}

}  // namespace
