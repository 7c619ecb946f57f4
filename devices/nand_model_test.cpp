#include "devices/nand_model.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devices/flash_seam.h"

namespace fs = std::filesystem;

namespace {

// Small geometry so that images stay tiny: 4 pages of 512 bytes per block.
NandGeometry small_geometry(std::vector<uint32_t> bad = {}) {
  NandGeometry g;
  g.erase_size = 2048;
  g.page_size = 512;
  g.oob_size = 16;
  g.bad_blocks = std::move(bad);
  return g;
}

class NandModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nand_model_test." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    image_ = (dir_ / "mtd").string();
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    fs::remove_all(dir_);
  }

  // An image of `blocks` erase blocks, opened read-write like the device node.
  void make(uint32_t blocks, std::vector<uint32_t> bad = {}) {
    geo_ = small_geometry(std::move(bad));
    ASSERT_EQ(nand_image_create(image_.c_str(), uint64_t{blocks} * geo_.erase_size, geo_), 0);
    fd_ = open(image_.c_str(), O_RDWR | O_SYNC);
    ASSERT_GE(fd_, 0);
  }

  std::vector<unsigned char> contents() {
    std::ifstream in(image_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  ssize_t write_at(uint64_t offset, const std::vector<unsigned char> &data) {
    lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    return flash_write(fd_, data.data(), data.size());
  }

  int erase(uint32_t start, uint32_t length) {
    erase_info_user e{start, length};
    return flash_erase(fd_, &e);
  }

  // Runs fn in a child process and returns the signal that ended it (0 if none).
  template <typename Fn>
  int in_child(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
      int child_fd = open(image_.c_str(), O_RDWR | O_SYNC);
      fn(child_fd);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  fs::path dir_;
  std::string image_;
  NandGeometry geo_;
  int fd_ = -1;
};

TEST_F(NandModelTest, FreshImageIsErasedAndReportsItsGeometry) {
  make(4, {2});
  mtd_info_user info{};
  ASSERT_EQ(flash_get_info(fd_, &info), 0);
  EXPECT_EQ(info.type, MTD_NANDFLASH);
  EXPECT_EQ(info.size, 4u * 2048);
  EXPECT_EQ(info.erasesize, 2048u);
  EXPECT_EQ(info.writesize, 512u);
  EXPECT_EQ(info.oobsize, 16u);
  for (unsigned char c : contents()) ASSERT_EQ(c, 0xFF);

  EXPECT_EQ(flash_get_bad_block(fd_, 0), 0);
  EXPECT_EQ(flash_get_bad_block(fd_, 2 * 2048), 1);
  EXPECT_EQ(flash_get_bad_block(fd_, 2 * 2048 + 100), 1);
  EXPECT_EQ(flash_get_bad_block(fd_, 3 * 2048), 0);
  errno = 0;
  EXPECT_EQ(flash_get_bad_block(fd_, 4 * 2048), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(flash_get_bad_block(fd_, -2048), -1);
}

TEST_F(NandModelTest, PlainDumpCountsAsDefaultGeometryWithoutBadBlocks) {
  {
    std::ofstream out(image_, std::ios::binary);
    std::string zeros(3 * 131072, '\0');
    out << zeros;
  }
  fd_ = open(image_.c_str(), O_RDWR);
  ASSERT_GE(fd_, 0);
  mtd_info_user info{};
  ASSERT_EQ(flash_get_info(fd_, &info), 0);
  EXPECT_EQ(info.size, 3u * 131072);
  EXPECT_EQ(info.erasesize, 131072u);
  EXPECT_EQ(info.writesize, 2048u);
  EXPECT_EQ(info.oobsize, 64u);
  for (int b = 0; b < 3; ++b) EXPECT_EQ(flash_get_bad_block(fd_, b * 131072), 0);
}

TEST_F(NandModelTest, ProgrammingOnlyClearsBits) {
  make(2);
  ASSERT_EQ(write_at(0, std::vector<unsigned char>(512, 0xF0)), 512);
  ASSERT_EQ(write_at(0, std::vector<unsigned char>(512, 0x3C)), 512);
  auto data = contents();
  EXPECT_EQ(data[0], 0x30);
  EXPECT_EQ(data[511], 0x30);
  EXPECT_EQ(data[512], 0xFF);
}

// Writing new contents over old ones without an erase in between gives
// neither: the erase-before-write of the block writers really matters.
TEST_F(NandModelTest, SecondProgramWithoutEraseCorruptsAndEraseRestores) {
  make(2);
  std::vector<unsigned char> first(2048), second(2048);
  for (size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<unsigned char>(i * 7);
    second[i] = static_cast<unsigned char>(255 - i * 3);
  }
  ASSERT_EQ(write_at(2048, first), 2048);
  ASSERT_EQ(write_at(2048, second), 2048);
  auto data = contents();
  std::vector<unsigned char> block(data.begin() + 2048, data.end());
  EXPECT_NE(block, second);
  for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], first[i] & second[i]);

  ASSERT_EQ(erase(2048, 2048), 0);
  ASSERT_EQ(write_at(2048, second), 2048);
  data = contents();
  EXPECT_EQ(std::vector<unsigned char>(data.begin() + 2048, data.end()), second);
}

TEST_F(NandModelTest, EraseSetsBlocksToOnesAndRefusesWhatNandRefuses) {
  make(4, {1});
  ASSERT_EQ(write_at(0, std::vector<unsigned char>(2048, 0)), 2048);
  ASSERT_EQ(write_at(3 * 2048, std::vector<unsigned char>(2048, 0)), 2048);
  ASSERT_EQ(erase(0, 2048), 0);
  auto data = contents();
  for (size_t i = 0; i < 2048; ++i) ASSERT_EQ(data[i], 0xFF);
  EXPECT_EQ(data[3 * 2048], 0x00);

  struct Case {
    const char *name;
    uint32_t start, length;
    int err;
  } cases[] = {
      {"bad block", 2048, 2048, EIO},
      {"range over a bad block", 0, 2 * 2048, EIO},
      {"unaligned start", 100, 2048, EINVAL},
      {"unaligned length", 0, 1000, EINVAL},
      {"past the end", 3 * 2048, 2 * 2048, EINVAL},
      {"start past the end", 5 * 2048, 2048, EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(erase(c.start, c.length), -1);
    EXPECT_EQ(errno, c.err);
  }
  erase_info_user64 e64{3 * 2048, 2048};
  ASSERT_EQ(flash_erase64(fd_, &e64), 0);
  EXPECT_EQ(contents()[3 * 2048], 0xFF);
}

TEST_F(NandModelTest, WritesFollowTheCharacterDevice) {
  make(3, {1});
  struct Case {
    const char *name;
    uint64_t offset;
    size_t length;
    ssize_t result;
    int err;
  } cases[] = {
      {"unaligned offset", 100, 512, -1, EINVAL},
      {"into a bad block", 2048, 512, -1, EIO},
      {"across into a bad block", 1536, 1024, -1, EIO},
      {"at the end", 3 * 2048, 512, -1, ENOSPC},
      {"cut at the end", 2 * 2048 + 1536, 1024, 512, 0},
      {"short last page", 2 * 2048, 100, 100, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(write_at(c.offset, std::vector<unsigned char>(c.length, 0x55)), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.err);
    }
  }
  // A successful write moves the position like write(2).
  lseek(fd_, 0, SEEK_SET);
  std::vector<unsigned char> page(512, 0x11);
  ASSERT_EQ(flash_write(fd_, page.data(), page.size()), 512);
  EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 512);
  std::vector<unsigned char> back(512);
  lseek(fd_, 0, SEEK_SET);
  ASSERT_EQ(flash_read(fd_, back.data(), back.size()), 512);
  EXPECT_EQ(back, page);
}

// Layout of the cut: blocks 0..3 hold zeros, the erase of 0..3 loses power in
// its second block.
//   before   [00][00][00][00]
//   after    [FF][F0][00][00]   (F0: first half erased, second half still 00)
TEST_F(NandModelTest, PowerCutMidEraseLeavesTheBlockHalfErased) {
  make(4);
  ASSERT_EQ(write_at(0, std::vector<unsigned char>(4 * 2048, 0)), 4 * 2048);
  ASSERT_EQ(nand_set_power_cut(image_.c_str(), 2), 0);
  int sig = in_child([&](int fd) {
    erase_info_user e{0, 4 * 2048};
    flash_erase(fd, &e);
  });
  EXPECT_EQ(sig, SIGKILL);
  auto data = contents();
  EXPECT_EQ(data[0], 0xFF);
  EXPECT_EQ(data[2047], 0xFF);
  EXPECT_EQ(data[2048], 0xFF);
  EXPECT_EQ(data[2048 + 1023], 0xFF);
  EXPECT_EQ(data[2048 + 1024], 0x00);
  EXPECT_EQ(data[2 * 2048], 0x00);
  EXPECT_EQ(data[3 * 2048], 0x00);
  // The cut fires once: the rerun goes through.
  char buf[16];
  EXPECT_LT(getxattr(image_.c_str(), kNandPowerCutAttr, buf, sizeof buf), 0);
  EXPECT_EQ(erase(0, 4 * 2048), 0);
}

TEST_F(NandModelTest, PowerCutMidProgramLeavesHalfThePagesWritten) {
  make(2);
  ASSERT_EQ(nand_set_power_cut(image_.c_str(), 1), 0);
  int sig = in_child([&](int fd) {
    std::vector<unsigned char> block(2048, 0x00);
    flash_write(fd, block.data(), block.size());
  });
  EXPECT_EQ(sig, SIGKILL);
  auto data = contents();
  EXPECT_EQ(data[0], 0x00);
  EXPECT_EQ(data[1023], 0x00);
  EXPECT_EQ(data[1024], 0xFF);
  EXPECT_EQ(data[2047], 0xFF);
}

TEST_F(NandModelTest, OperationsBeforeTheCutCountDown) {
  make(4);
  ASSERT_EQ(nand_set_power_cut(image_.c_str(), 3), 0);
  int sig = in_child([&](int fd) {
    std::vector<unsigned char> block(2048, 0x00);
    for (uint32_t b = 0; b < 4; ++b) {
      lseek(fd, b * 2048, SEEK_SET);
      flash_write(fd, block.data(), block.size());
    }
  });
  EXPECT_EQ(sig, SIGKILL);
  auto data = contents();
  EXPECT_EQ(data[2048 + 2047], 0x00);   // second program done
  EXPECT_EQ(data[2 * 2048], 0x00);      // third cut halfway
  EXPECT_EQ(data[2 * 2048 + 1024], 0xFF);
  EXPECT_EQ(data[3 * 2048], 0xFF);      // fourth never ran
}

TEST(NandGeometryText, ParsesWhatItFormatsAndRejectsTheRest) {
  NandGeometry g;
  ASSERT_TRUE(nand_geometry_parse("erasesize=131072 writesize=2048 oobsize=64 bad=7,1", &g));
  EXPECT_EQ(g.bad_blocks, (std::vector<uint32_t>{1, 7}));
  NandGeometry back;
  ASSERT_TRUE(nand_geometry_parse(nand_geometry_format(g), &back));
  EXPECT_EQ(back.erase_size, 131072u);
  EXPECT_EQ(back.bad_blocks, g.bad_blocks);

  const char *bad[] = {
      "erasesize=131072 writesize=3000",           // page not a power of two
      "erasesize=1000 writesize=512",              // block not whole pages
      "erasesize=0",                               //
      "erasesize=99999999999",                     // out of range
      "erasesize=131072 colour=blue",              // unknown key
      "erasesize=131072 bad=1,,2",                 // empty entry
      "erasesize=131072 bad=-1",                   //
      "erasesize",                                 //
  };
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(nand_geometry_parse(text, &g));
  }
}

TEST(FlashSeam, RefusesDescriptorsThatAreNeitherDeviceNorImage) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  mtd_info_user info;
  errno = 0;
  EXPECT_EQ(flash_get_info(p[0], &info), -1);
  EXPECT_EQ(errno, ENOTTY);
  char c = 0;
  EXPECT_EQ(flash_write(p[1], &c, 1), -1);
  close(p[0]);
  close(p[1]);
}

}  // namespace
