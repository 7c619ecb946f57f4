#include "devices/nand_model.h"

#include <algorithm>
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

  // Sets the fault table as the host tool does (bits flipped for ebadmsg).
  void set_faults(const std::string &text) {
    NandFaults f;
    std::string why;
    ASSERT_TRUE(nand_faults_parse(text, &f, &why)) << why;
    ASSERT_EQ(nand_set_faults(image_.c_str(), f, &why), 0) << why;
  }

  std::string attr(const char *name) {
    char buf[256];
    ssize_t n = getxattr(image_.c_str(), name, buf, sizeof buf);
    return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
  }

  // The image page by page, blocks apart: F erased, 0 all zeros, ? anything else.
  std::string page_map() {
    auto data = contents();
    std::string map;
    for (size_t page = 0; page * 512 < data.size(); ++page) {
      if (page && page % 4 == 0) map += ' ';
      auto first = data.begin() + static_cast<long>(page * 512), last = first + 512;
      map += std::all_of(first, last, [](unsigned char c) { return c == 0xFF; })   ? 'F'
             : std::all_of(first, last, [](unsigned char c) { return c == 0x00; }) ? '0'
                                                                                    : '?';
    }
    return map;
  }

  // Fills the image from a page map of F and 0 straight through the file, so
  // that no operation is counted.
  void fill(const std::string &map) {
    size_t page = 0;
    for (char c : map) {
      if (c == ' ') continue;
      std::vector<unsigned char> bytes(512, c == 'F' ? 0xFF : 0x00);
      ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(page++ * 512)), 512);
    }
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

// A second program of a page stores the AND of two ECCs as well: a page whose
// contents it changed reads as uncorrectable until its block is erased.
//   block 0: [page 0 first][page 1 first][page 2 erased][page 3 first]
TEST_F(NandModelTest, ReprogrammedPageReadsUncorrectable) {
  std::vector<unsigned char> first(512), other(512), more_ones(512), ones(512, 0xFF);
  for (size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<unsigned char>(i * 7 + 1);
    other[i] = static_cast<unsigned char>(255 - i * 3);
    more_ones[i] = first[i] | 0x80;
  }
  struct Case {
    const char *name;
    const std::vector<unsigned char> &second;
    uint64_t page;  // programmed the second time
    bool failed;
  } cases[] = {
      {"other data", other, 0, true},
      {"the same data", first, 0, false},
      {"all ones", ones, 0, false},
      {"only more ones", more_ones, 0, true},
      {"over an erased page", other, 2, false},
      {"the last page of the block", other, 3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    make(2);
    for (uint64_t p : {0, 1, 3}) ASSERT_EQ(write_at(p * 512, first), 512);
    ASSERT_EQ(write_at(c.page * 512, c.second), 512);
    auto failed_by_read = [&](uint64_t offset, size_t length) {
      mtd_ecc_stats before{}, after{};
      std::vector<unsigned char> buf(length);
      lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
      EXPECT_EQ(flash_get_ecc_stats(fd_, &before), 0);
      EXPECT_EQ(flash_read(fd_, buf.data(), length), static_cast<ssize_t>(length));
      EXPECT_EQ(flash_get_ecc_stats(fd_, &after), 0);
      return after.failed - before.failed;
    };
    EXPECT_EQ(failed_by_read(c.page * 512 + 100, 10), c.failed ? 1u : 0u);
    EXPECT_EQ(failed_by_read(c.page * 512, 512), c.failed ? 1u : 0u);  // every read again
    EXPECT_EQ(failed_by_read(1 * 512, 512), 0u);                       // its neighbour reads good
    EXPECT_EQ(failed_by_read(0, 2 * 2048), c.failed ? 1u : 0u);
    // The data is the AND of both, ECC or not.
    auto data = contents();
    for (size_t i = 0; i < 512; ++i)
      ASSERT_EQ(data[c.page * 512 + i], (c.page == 2 ? 0xFF : first[i]) & c.second[i]);
    ASSERT_EQ(erase(0, 2048), 0);
    ASSERT_EQ(write_at(c.page * 512, c.second), 512);
    EXPECT_EQ(failed_by_read(0, 2048), 0u);
    close(fd_);
    fd_ = -1;
  }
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
    bool read_only = false;
  } cases[] = {
      {"bad block", 2048, 2048, EIO},
      {"range over a bad block", 0, 2 * 2048, EIO},
      {"unaligned start", 100, 2048, EINVAL},
      {"unaligned length", 0, 1000, EINVAL},
      {"past the end", 3 * 2048, 2 * 2048, EINVAL},
      {"start past the end", 5 * 2048, 2048, EINVAL},
      {"read-only descriptor", 3 * 2048, 2048, EPERM, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.read_only ? open(image_.c_str(), O_RDONLY) : fd_;
    erase_info_user e{c.start, c.length};
    errno = 0;
    EXPECT_EQ(flash_erase(fd, &e), -1);
    EXPECT_EQ(errno, c.err);
    if (c.read_only) {
      erase_info_user64 e64{c.start, c.length};
      errno = 0;
      EXPECT_EQ(flash_erase64(fd, &e64), -1);
      EXPECT_EQ(errno, c.err);
      close(fd);
    }
  }
  EXPECT_EQ(contents()[3 * 2048], 0x00);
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
      {"nothing at the end", 3 * 2048, 0, -1, ENOSPC},
      {"nothing", 2 * 2048, 0, 0, 0},
      {"cut at the end", 2 * 2048 + 1536, 1024, 512, 0},
      {"short last page", 2 * 2048, 100, -1, EINVAL},
      {"page and a bit", 2 * 2048, 600, -1, EINVAL},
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

TEST(NandFaultText, ParsesWhatItFormatsAndRejectsTheRest) {
  NandFaults f;
  std::string why;
  // Any order, repeats dropped, lists sorted.
  const char *text = "ebadmsg=8  euclean=7 wear=6@0/5@10 program-fail=4 erase-fail=9/3/9";
  ASSERT_TRUE(nand_faults_parse(text, &f, &why)) << why;
  EXPECT_EQ(f.erase_fail, (std::vector<uint32_t>{3, 9}));
  EXPECT_EQ(f.program_fail, (std::vector<uint32_t>{4}));
  EXPECT_EQ(f.wear, (std::vector<NandWear>{{5, 10}, {6, 0}}));
  EXPECT_EQ(f.euclean, (std::vector<uint32_t>{7}));
  EXPECT_EQ(f.ebadmsg, (std::vector<uint32_t>{8}));
  EXPECT_EQ(nand_faults_format(f), "erase-fail=3/9 program-fail=4 wear=5@10/6@0 euclean=7 ebadmsg=8");
  NandFaults back;
  ASSERT_TRUE(nand_faults_parse(nand_faults_format(f), &back));
  EXPECT_EQ(back, f);
  for (const char *empty : {"", "  ", "erase-fail= wear="}) {
    SCOPED_TRACE(empty);
    ASSERT_TRUE(nand_faults_parse(empty, &f));
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(nand_faults_format(f), "");
  }

  struct Case {
    const char *text, *why;
  } bad[] = {
      {"erase-fail", "'erase-fail' is not kind=blocks"},
      {"bitrot=3", "unknown fault kind 'bitrot'"},
      {"erase-fail=1 erase-fail=2", "fault kind 'erase-fail' given twice"},
      {"program-fail=1//2", "empty entry in program-fail"},
      {"euclean=/1", "empty entry in euclean"},
      {"ebadmsg=1/", "empty entry in ebadmsg"},
      {"erase-fail=-1", "'-1' in erase-fail is not a block number"},
      {"erase-fail=99999999999", "'99999999999' in erase-fail is not a block number"},
      {"euclean=0x3", "'0x3' in euclean is not a block number"},
      {"wear=3", "'3' in wear is not block@count"},
      {"wear=3@", "'3@' in wear is not block@count"},
      {"wear=@3", "'@3' in wear is not block@count"},
      {"wear=3@1/3@2", "wear given twice for block 3"},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(c.text);
    why.clear();
    EXPECT_FALSE(nand_faults_parse(c.text, &f, &why));
    EXPECT_EQ(why, c.why);
  }
}

TEST_F(NandModelTest, FaultTableMustFitTheImage) {
  make(4, {1});
  struct Case {
    const char *faults, *why;
  } cases[] = {
      {"erase-fail=4", "block 4 of erase-fail is past the end (the image has 4 blocks)"},
      {"euclean=0 wear=9@1", "block 9 of wear is past the end (the image has 4 blocks)"},
      {"ebadmsg=1", "block 1 of ebadmsg is a bad block"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.faults);
    NandFaults f;
    ASSERT_TRUE(nand_faults_parse(c.faults, &f));
    std::string why;
    errno = 0;
    EXPECT_EQ(nand_set_faults(image_.c_str(), f, &why), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(attr(kNandFaultsAttr), "(none)");
  }
  // A table built by hand gets the parser's checks too.
  NandFaults twice;
  twice.wear = {{2, 1}, {2, 5}};
  std::string why;
  EXPECT_EQ(nand_set_faults(image_.c_str(), twice, &why), -1);
  EXPECT_EQ(why, "wear given twice for block 2");
  // A malformed table stops every operation, as a malformed geometry does.
  ASSERT_EQ(setxattr(image_.c_str(), kNandFaultsAttr, "wear=1", 6, 0), 0);
  std::vector<unsigned char> page(512);
  errno = 0;
  EXPECT_EQ(erase(0, 2048), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(write_at(0, page), -1);
  lseek(fd_, 0, SEEK_SET);
  EXPECT_EQ(flash_read(fd_, page.data(), page.size()), -1);
  // Replacing the image drops its faults and its armed cut.
  ASSERT_EQ(nand_set_power_cut(image_.c_str(), 4), 0);
  ASSERT_EQ(nand_image_create(image_.c_str(), 4 * 2048, geo_), 0);
  EXPECT_EQ(attr(kNandFaultsAttr), "(none)");
  EXPECT_EQ(attr(kNandPowerCutAttr), "(none)");
}

// Erase and program faults, one scenario per row: the image starts as `before`
// (page map, 4 pages a block), the steps run in order, each with its result,
// then the image and the fault table must read `after` and `left`.
TEST_F(NandModelTest, EraseAndProgramFaults) {
  struct Step {
    bool write;  // else erase
    uint32_t offset, length;
    int err;  // 0: success
  };
  struct Case {
    const char *name;
    const char *faults;
    const char *before;
    std::vector<Step> steps;
    const char *after;
    const char *left;
  } cases[] = {
      // [0000][0000][0000][0000] erase 0..2 -> [FFFF][FF00][0000][0000]
      {"erase fails for good and leaves half the block erased", "erase-fail=1",
       "0000 0000 0000 0000",
       {{false, 0, 3 * 2048, EIO}, {false, 2048, 2048, EIO}, {false, 2 * 2048, 2048, 0}},
       "FFFF FF00 FFFF 0000", "erase-fail=1"},
      // write of pages 1.2, 1.3, 2.0..2.3 with block 2 failing: half of its 4 pages go out
      //   [FFFF][FF00][00FF][FFFF]; a one-page write into block 2 writes nothing
      {"program stops halfway through the failing block", "program-fail=2",
       "FFFF FFFF FFFF FFFF",
       {{true, 2048 + 1024, 3 * 1024, EIO}, {true, 2 * 2048 + 1536, 512, EIO}, {true, 3 * 2048, 2048, 0}},
       "FFFF FF00 00FF 0000", "program-fail=2"},
      // operations 1 and 2 touch other blocks; block 2 wears out at the third,
      // block 3 counts on from 9 to 4
      {"wear turns a block bad at the Nth operation of the image", "wear=2@3/3@9",
       "FFFF FFFF 0000 FFFF",
       {{true, 0, 2048, 0},
        {false, 3 * 2048, 2048, 0},
        {false, 2 * 2048, 2048, EIO},
        {false, 2048, 2048, 0},
        {true, 2 * 2048, 512, EIO}},
       "0000 FFFF FF00 FFFF", "wear=2@0/3@4"},
      {"an erase of several blocks counts one operation a block", "wear=1@2",
       "0000 0000 0000 0000",
       {{false, 0, 4 * 2048, EIO}},
       "FFFF FF00 0000 0000", "wear=1@0"},
      {"refused requests are not operations", "wear=0@2",
       "FFFF FFFF FFFF FFFF",
       {{false, 100, 2048, EINVAL}, {true, 100, 512, EINVAL}, {true, 4 * 2048, 512, ENOSPC}},
       "FFFF FFFF FFFF FFFF", "wear=0@2"},
      {"erase clears the read faults of the block, no other", "euclean=0/3 ebadmsg=1 erase-fail=2",
       "0000 0000 0000 0000",
       {{false, 0, 2 * 2048, 0}},
       "FFFF FFFF 0000 0000", "erase-fail=2 euclean=3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (fd_ >= 0) close(fd_);
    make(4);
    fill(c.before);
    set_faults(c.faults);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      errno = 0;
      if (st.write) {
        ssize_t want = st.err ? -1 : static_cast<ssize_t>(st.length);
        EXPECT_EQ(write_at(st.offset, std::vector<unsigned char>(st.length, 0x00)), want);
      } else {
        EXPECT_EQ(erase(st.offset, st.length), st.err ? -1 : 0);
      }
      if (st.err) {
        EXPECT_EQ(errno, st.err);
      }
    }
    EXPECT_EQ(page_map(), c.after);
    EXPECT_EQ(attr(kNandFaultsAttr), c.left);
  }
}

// Blocks hold a pattern; block 1 has corrected bitflips, block 2 an
// uncorrectable error with the low bit of its first byte flipped in the file.
// Reads succeed as the MTD character device's do; the ECC statistics count.
//   [0 clean][1 euclean][2 ebadmsg, byte 0 ^ 1][3 clean]
TEST_F(NandModelTest, ReadFaultsReportEcc) {
  make(4);
  std::vector<unsigned char> data(4 * 2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 2048);
  ASSERT_EQ(write_at(0, data), static_cast<ssize_t>(data.size()));
  set_faults("euclean=1 ebadmsg=2");
  std::vector<unsigned char> damaged = data;
  damaged[2 * 2048] ^= 0x01;
  EXPECT_EQ(contents(), damaged);
  // Setting the same entry again flips nothing back.
  set_faults("euclean=1 ebadmsg=2");
  EXPECT_EQ(contents(), damaged);

  struct Case {
    const char *name;
    uint32_t offset, length;
    uint32_t corrected, failed;  // what the read adds to the statistics
  } cases[] = {
      {"clean block", 0, 2048, 0, 0},
      {"corrected block", 2048 + 512, 1024, 1, 0},
      {"clean into corrected", 1024, 2048, 1, 0},
      {"uncorrectable block", 2 * 2048, 2048, 0, 1},
      {"corrected and uncorrectable", 2048, 2 * 2048, 1, 1},
      {"damaged block, flip outside the range", 2 * 2048 + 1024, 512, 0, 1},
      {"last block, cut at the end", 3 * 2048 + 1024, 2048, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t got = std::min<uint32_t>(c.length, 4 * 2048 - c.offset);
    std::vector<unsigned char> buf(c.length, 0xAA);
    mtd_ecc_stats before{}, after{};
    ASSERT_EQ(flash_get_ecc_stats(fd_, &before), 0);
    lseek(fd_, c.offset, SEEK_SET);
    EXPECT_EQ(flash_read(fd_, buf.data(), buf.size()), static_cast<ssize_t>(got));
    ASSERT_EQ(flash_get_ecc_stats(fd_, &after), 0);
    EXPECT_EQ(after.corrected - before.corrected, c.corrected);
    EXPECT_EQ(after.failed - before.failed, c.failed);
    // Filled as flash holds it, position moved past it.
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, damaged.begin() + c.offset));
    EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), static_cast<off_t>(c.offset + got));
  }

  // Dropping the entry leaves the damage in the data, as on flash; a fresh
  // erase and program of the block reads back good.
  set_faults("euclean=1");
  EXPECT_EQ(contents(), damaged);
  ASSERT_EQ(erase(2 * 2048, 2048), 0);
  std::vector<unsigned char> block2(data.begin() + 2 * 2048, data.begin() + 3 * 2048);
  ASSERT_EQ(write_at(2 * 2048, block2), 2048);
  EXPECT_EQ(attr(kNandFaultsAttr), "euclean=1");
  std::vector<unsigned char> buf(2048);
  lseek(fd_, 2 * 2048, SEEK_SET);
  ASSERT_EQ(flash_read(fd_, buf.data(), buf.size()), 2048);
  EXPECT_EQ(buf, block2);
  set_faults("");
  EXPECT_EQ(attr(kNandFaultsAttr), "(none)");
  lseek(fd_, 2048, SEEK_SET);
  EXPECT_EQ(flash_read(fd_, buf.data(), buf.size()), 2048);
}

// Wear and the armed cut count the same operations: cut at the third, block 1
// worn out at the second.
//   before [0000][0000][0000][0000]
//   after  [FFFF][FF00][FF00][0000]   (1: worn-out erase, 2: erase cut halfway)
TEST_F(NandModelTest, WearAndPowerCutCountTheSameOperations) {
  make(4);
  fill("0000 0000 0000 0000");
  set_faults("wear=1@2/3@7");
  ASSERT_EQ(nand_set_power_cut(image_.c_str(), 3), 0);
  int sig = in_child([&](int fd) {
    for (uint32_t b = 0; b < 3; ++b) {
      erase_info_user e{b * 2048, 2048};
      flash_erase(fd, &e);
    }
  });
  EXPECT_EQ(sig, SIGKILL);
  EXPECT_EQ(page_map(), "FFFF FF00 FF00 0000");
  EXPECT_EQ(attr(kNandFaultsAttr), "wear=1@0/3@4");
  EXPECT_EQ(attr(kNandPowerCutAttr), "(none)");

  // With the cut further away both counts go down together.
  ASSERT_EQ(nand_set_power_cut(image_.c_str(), 5), 0);
  ASSERT_EQ(erase(0, 2048), 0);
  ASSERT_EQ(write_at(0, std::vector<unsigned char>(512, 0)), 512);
  EXPECT_EQ(attr(kNandPowerCutAttr), "3");
  EXPECT_EQ(attr(kNandFaultsAttr), "wear=1@0/3@2");
}

// physical [0 euclean][1 erase-fail, wear, ebadmsg][2 erase-fail][3 BAD]
// The device marks block 1 bad: it leaves the fault table, erase and program
// refuse it, and the geometry's bad-block table has it.
TEST_F(NandModelTest, MarkingBadRetiresTheBlock) {
  make(4, {3});
  fill("0000 0000 0000 0000");
  set_faults("erase-fail=1/2 wear=1@5 ebadmsg=1 euclean=0");
  ASSERT_EQ(flash_mark_bad(fd_, 2048 + 100), 0);
  EXPECT_EQ(flash_get_bad_block(fd_, 2048), 1);
  EXPECT_EQ(flash_get_bad_block(fd_, 2 * 2048), 0);
  NandGeometry g;
  ASSERT_EQ(nand_geometry_load(fd_, &g), 0);
  EXPECT_EQ(g.bad_blocks, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(attr(kNandFaultsAttr), "erase-fail=2 euclean=0");
  errno = 0;
  EXPECT_EQ(erase(2048, 2048), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(write_at(2048, std::vector<unsigned char>(512, 0)), -1);
  // Marking leaves the data; it was damaged before and stays so.
  EXPECT_EQ(page_map(), "0000 ?000 0000 0000");

  struct Case {
    const char *name;
    int64_t offset;
    bool read_only;
    int result, err;
  } cases[] = {
      {"already bad", 3 * 2048, false, 0, 0},
      {"past the end", 4 * 2048, false, -1, EINVAL},
      {"negative", -1, false, -1, EINVAL},
      {"read-only descriptor", 0, true, -1, EPERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.read_only ? open(image_.c_str(), O_RDONLY) : fd_;
    errno = 0;
    EXPECT_EQ(flash_mark_bad(fd, c.offset), c.result);
    EXPECT_EQ(errno, c.err);
    if (c.read_only) close(fd);
  }
  ASSERT_EQ(nand_geometry_load(fd_, &g), 0);
  EXPECT_EQ(g.bad_blocks, (std::vector<uint32_t>{1, 3}));
  // The partition counts every mark that succeeded: blocks 1 and 3, and 3 again.
  mtd_ecc_stats stats{};
  ASSERT_EQ(flash_get_ecc_stats(fd_, &stats), 0);
  EXPECT_EQ(stats.badblocks, 3u);
  EXPECT_EQ(stats.failed, 0u);
}

// Bad-block queries answer from geometry kept between calls: it must follow
// whichever image is asked and a mark made through another descriptor.
TEST_F(NandModelTest, KeptGeometryFollowsEachImageAndEveryMark) {
  make(4, {2});
  const std::string other = (dir_ / "mtd2").string();
  ASSERT_EQ(nand_image_create(other.c_str(), 4 * 2048, small_geometry({1})), 0);
  int fd2 = open(other.c_str(), O_RDWR);
  ASSERT_GE(fd2, 0);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(flash_get_bad_block(fd_, 1 * 2048), 0);
    EXPECT_EQ(flash_get_bad_block(fd2, 1 * 2048), 1);
    EXPECT_EQ(flash_get_bad_block(fd_, 2 * 2048), 1);
    EXPECT_EQ(flash_get_bad_block(fd2, 2 * 2048), 0);
  }
  int again = open(image_.c_str(), O_RDWR);
  ASSERT_GE(again, 0);
  ASSERT_EQ(flash_mark_bad(again, 0), 0);
  EXPECT_EQ(flash_get_bad_block(fd_, 0), 1);
  EXPECT_EQ(flash_get_bad_block(fd2, 0), 0);
  close(again);
  close(fd2);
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
  EXPECT_EQ(flash_mark_bad(p[1], 0), -1);
  // Reads stay plain reads off anything but an image.
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(flash_read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(p[0]);
  close(p[1]);
}

}  // namespace
