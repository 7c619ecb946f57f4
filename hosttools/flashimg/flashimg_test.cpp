/*
 * Runs the flashimg command on images in a temporary directory and checks its exit status, its
 * output, the raw bytes of the image and its extended attributes. Most images have four or two 2K
 * blocks with one of them bad, which keeps the expected offsets easy to work out by hand. The
 * steps within a test build on each other: later checks rely on the contents and faults that
 * earlier commands left. The directory has to be on a filesystem that takes user extended
 * attributes, since an image without its geometry is refused.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devices/flash_seam.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::read_bytes;
using testsupport::run;
using testsupport::RunResult;

// Test bytes 5, 18, 31 and so on. As 13 is odd, all 256 values appear before the sequence repeats.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
  return v;
}

// googletest makes a new fixture object for each test, so each starts with a directory of its own.
// tool puts the path of the command in front, and the tests list only what follows it.
class FlashImg : public ::testing::Test {
 protected:
  RunResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), FLASHIMG);
    return run(args);
  }
  testsupport::TempDir dir_;
};

// physical [0: data 0][1: BAD][2: data 1][3: data 2, half, then FF]
TEST_F(FlashImg, WritesLogicallyAroundBadBlocksAndDumpsBack) {
  std::string img = dir_ / "mtd", input = dir_ / "in", dump = dir_ / "dump";
  // 8K in 2K blocks gives blocks 0 to 3; with block 1 bad, 6144 bytes can be written.
  ASSERT_EQ(tool({"create", img, "8K", "--erase-size", "2K", "--page-size", "512", "--bad", "1"}).status, 0);
  // 5120 bytes: two whole blocks and half of a third, so that both the skipping and the padding
  // are exercised.
  auto data = pattern(2048 * 2 + 1024);
  testsupport::write_bytes(input, data);
  ASSERT_EQ(tool({"write", img, input}).status, 0);

  auto raw = read_bytes(img);
  ASSERT_EQ(raw.size(), 8192u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2048, raw.begin()));
  // The bad block still holds the erased value: write passed over it.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 2048, raw.begin() + 4096), std::vector<uint8_t>(2048, 0xFF));
  EXPECT_TRUE(std::equal(data.begin() + 2048, data.end(), raw.begin() + 4096));
  // Block 3 starts at 6144 and takes the last 1024 bytes of input, so the padding starts at 7168.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 7168, raw.end()), std::vector<uint8_t>(1024, 0xFF));

  ASSERT_EQ(tool({"dump", img, dump}).status, 0);
  auto logical = read_bytes(dump);
  // The three good blocks whole, 6144 bytes: a dump is longer than the input by the padding, so
  // only the leading 5120 bytes are compared.
  ASSERT_EQ(logical.size(), 3u * 2048);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), logical.begin()));

  RunResult info = tool({"info", img});
  EXPECT_EQ(info.status, 0);
  // The whole output is compared, so a changed label or space fails here. The oob size was not
  // given and is the default of 64; an empty fault table leaves no space after the colon.
  EXPECT_EQ(info.out,
            "size: 8192\nerasesize: 2048\nwritesize: 512\noobsize: 64\nblocks: 4\nbad blocks: 1\n"
            "faults:\n");

  // Writing again over old contents erases first: the new image comes out whole.
  auto second = pattern(2048);
  // The complement flips every bit of what block 0 holds. Programming cannot turn a 0 back into a
  // 1, so these bytes can only come out right if the block was erased first.
  for (auto &b : second) b = static_cast<uint8_t>(~b);
  testsupport::write_bytes(input, second);
  ASSERT_EQ(tool({"write", img, input}).status, 0);
  raw = read_bytes(img);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), raw.begin()));
}

TEST_F(FlashImg, RefusesWhatDoesNotFit) {
  std::string img = dir_ / "mtd", input = dir_ / "in", small = dir_ / "small", plain = dir_ / "plain";
  // Two 2K blocks with block 0 bad leave 2048 good bytes, so the input of 2049 below is too large
  // by one.
  ASSERT_EQ(tool({"create", img, "4K", "--erase-size", "2K", "--page-size", "512", "--bad", "0"}).status, 0);
  testsupport::write_bytes(small, pattern(100));
  // Gives the image some contents first, so that the comparison after the refused write is not
  // just of an erased image.
  ASSERT_EQ(tool({"write", img, small}).status, 0);
  const auto before = read_bytes(img);
  testsupport::write_bytes(input, pattern(2049));
  RunResult r = tool({"write", img, input});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(2049 bytes) does not fit the 2048 bytes of good blocks"), std::string::npos) << r.err;
  EXPECT_EQ(read_bytes(img), before) << "a refused write leaves the image as it was";

  // A file without the geometry (e.g. copied without its extended attributes)
  // is not taken for an image of some default geometry.
  testsupport::write_bytes(plain, before);

  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *err;
    int status = 2;  // a mistake on the command line; 1: the input breaks a rule
  } cases[] = {
      {"size not whole blocks", {"create", dir_ / "a", "3000", "--erase-size", "2K", "--page-size", "512"},
       "size 3000 is not a whole number of erase blocks (2048 bytes)"},
      {"page not a power of two", {"create", dir_ / "b", "8K", "--erase-size", "2K", "--page-size", "500"},
       "page size 500 is not a power of two"},
      {"erase not whole pages", {"create", dir_ / "b", "8K", "--erase-size", "3000", "--page-size", "512"},
       "erase size 3000 is not a whole number of pages (512 bytes)"},
      {"bad block past the end", {"create", dir_ / "c", "8K", "--erase-size", "2K", "--page-size", "512", "--bad", "1/4"},
       "bad block 4 is past the end (the image has 4 blocks)"},
      {"negative size", {"create", dir_ / "d", "-8K"}, "size: '-8K' is negative"},
      {"unknown suffix", {"create", dir_ / "d", "2G"}, "size: '2G' is not a number with an optional K or M suffix"},
      {"empty image", {"create", dir_ / "d", "0"}, "size 0: an image holds at least one erase block"},
      {"larger than a partition", {"create", dir_ / "d", "4096M"}, "larger than an MTD partition can be"},
      {"bad value", {"create", dir_ / "d", "8K", "--bad", "1/x"}, "--bad: 'x' is not a number"},
      {"missing value", {"create", dir_ / "d", "8K", "--erase-size"}, "--erase-size needs a value"},
      {"unknown option", {"create", dir_ / "e", "8K", "--colour", "red"}, "unknown option '--colour'"},
      {"info of a plain file", {"info", plain}, "is not a flash image: it has no NAND geometry", 1},
      {"write into a plain file", {"write", plain, small}, "is not a flash image", 1},
      {"bad count", {"powercut", img, "many"}, "count: 'many' is not a number"},
      {"unknown command", {"grow", img}, "unknown command 'grow' (known: create, write"},
  };
  // err is looked for as a part of stderr, so a message may say more. The trace names the failing
  // row.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunResult bad = tool(c.args);
    EXPECT_EQ(bad.status, c.status);
    EXPECT_NE(bad.err.find(c.err), std::string::npos) << bad.err;
  }
  // The refused create commands aimed at this path include one with a valid size and a bad option,
  // so options too have to be checked before the file is made.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "d")) << "no image made by a refused create";
  EXPECT_EQ(read_bytes(plain), before);
}

TEST_F(FlashImg, ArmsAndDisarmsAPowerCut) {
  std::string img = dir_ / "mtd";
  ASSERT_EQ(tool({"create", img, "256K"}).status, 0);
  // The only image here made without geometry options, so it shows the defaults: 128K is 131072
  // and 2K is 2048.
  EXPECT_NE(tool({"info", img}).out.find("erasesize: 131072\nwritesize: 2048\noobsize: 64\n"), std::string::npos);
  ASSERT_EQ(tool({"powercut", img, "3"}).status, 0);
  char buf[16] = {};
  // The result is the length of the value: 1 byte, the digit alone with no terminating zero.
  ASSERT_EQ(getxattr(img.c_str(), "user.nand.powercut", buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], '3');
  ASSERT_EQ(tool({"powercut", img, "0"}).status, 0);
  // Disarming removes the attribute altogether; it does not store a 0.
  EXPECT_LT(getxattr(img.c_str(), "user.nand.powercut", buf, sizeof buf), 0);
}

// physical [0: data 0][1: BAD][2: data 1, ebadmsg][3: data 2, marked bad by the device]
TEST_F(FlashImg, SetsFaultsShowsThemAndDumpsWhatFlashHolds) {
  std::string img = dir_ / "mtd", input = dir_ / "in", dump = dir_ / "dump";
  ASSERT_EQ(tool({"create", img, "8K", "--erase-size", "2K", "--page-size", "512", "--bad", "1"}).status, 0);
  // Fills the three good blocks 0, 2 and 3 exactly, so each block that gets a fault below holds
  // data.
  auto data = pattern(3 * 2048);
  testsupport::write_bytes(input, data);
  ASSERT_EQ(tool({"write", img, input}).status, 0);

  RunResult r = tool({"fault", img, "ebadmsg=2 wear=0@7 euclean=3 erase-fail=3"});
  ASSERT_EQ(r.status, 0) << r.err;
  {
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Offset 6144 is block 3. Marking it bad drops its euclean and erase-fail entries from the
    // table, as the info output below shows.
    EXPECT_EQ(flash_mark_bad(fd, 3 * 2048), 0);
    close(fd);
  }
  // The table comes back in an order of its own: wear is listed first although ebadmsg was given
  // first.
  EXPECT_NE(tool({"info", img}).out.find("bad blocks: 1 3\nfaults: wear=0@7 ebadmsg=2\n"), std::string::npos);
  ASSERT_EQ(tool({"dump", img, dump}).status, 0);
  auto logical = read_bytes(dump);
  ASSERT_EQ(logical.size(), 2u * 2048);
  auto expected = std::vector<uint8_t>(data.begin(), data.begin() + 2 * 2048);
  // Block 2 is the second good block, so its first byte is at logical offset 2048; the fault
  // flipped the lowest bit there.
  expected[2048] ^= 0x01;
  EXPECT_EQ(logical, expected);

  // Writing again erases the damaged block: good data, and its entry is gone;
  // two erases and two programs count down the wear.
  testsupport::write_bytes(input, std::vector<uint8_t>(data.begin(), data.begin() + 2 * 2048));
  // Only blocks 0 and 2 are good now, and the 4096 bytes fill them: two erases and two programs
  // take the wear count from 7 to 3.
  ASSERT_EQ(tool({"write", img, input}).status, 0);
  ASSERT_EQ(tool({"dump", img, dump}).status, 0);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2 * 2048, read_bytes(dump).begin()));
  EXPECT_NE(tool({"info", img}).out.find("\nfaults: wear=0@3\n"), std::string::npos);
  ASSERT_EQ(tool({"fault", img, ""}).status, 0);
  EXPECT_NE(tool({"info", img}).out.find("\nfaults:\n"), std::string::npos);
  char buf[16];
  EXPECT_LT(getxattr(img.c_str(), "user.nand.faults", buf, sizeof buf), 0);

  struct Case {
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{"fault", img, "erase-fail=4"}, "block 4 of erase-fail is past the end (the image has 4 blocks)"},
      {{"fault", img, "program-fail=0 euclean=1"}, "block 1 of euclean is a bad block"},
      {{"fault", img, "wear=2"}, "'2' in wear is not block@count"},
      {{"fault", img, "rust=2"}, "unknown fault kind 'rust'"},
      {{"fault", dir_ / "none", "euclean=0"}, "No such file or directory"},
      {{"fault", img}, "usage:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    RunResult bad = tool(c.args);
    // Only a non-zero status is asked for, as the rows mix command line mistakes (2) with refused
    // tables and a missing file (1).
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find(c.err), std::string::npos) << bad.err;
  }
  // A refused table is not stored in part: program-fail=0 was valid by itself, yet no attribute
  // was made.
  EXPECT_LT(getxattr(img.c_str(), "user.nand.faults", buf, sizeof buf), 0);

  RunResult help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("flashimg fault IMAGE FAULTS"), std::string::npos);
}

}  // namespace
