#include <string>
#include <vector>

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using testsupport::read_bytes;
using testsupport::run;
using testsupport::RunResult;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
  return v;
}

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
  ASSERT_EQ(tool({"create", img, "8K", "--erase-size", "2K", "--page-size", "512", "--bad", "1"}).status, 0);
  auto data = pattern(2048 * 2 + 1024);
  testsupport::write_bytes(input, data);
  ASSERT_EQ(tool({"write", img, input}).status, 0);

  auto raw = read_bytes(img);
  ASSERT_EQ(raw.size(), 8192u);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2048, raw.begin()));
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 2048, raw.begin() + 4096), std::vector<uint8_t>(2048, 0xFF));
  EXPECT_TRUE(std::equal(data.begin() + 2048, data.end(), raw.begin() + 4096));
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 7168, raw.end()), std::vector<uint8_t>(1024, 0xFF));

  ASSERT_EQ(tool({"dump", img, dump}).status, 0);
  auto logical = read_bytes(dump);
  ASSERT_EQ(logical.size(), 3u * 2048);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), logical.begin()));

  RunResult info = tool({"info", img});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out,
            "size: 8192\nerasesize: 2048\nwritesize: 512\noobsize: 64\nblocks: 4\nbad blocks: 1\n");

  // Writing again over old contents erases first: the new image comes out whole.
  auto second = pattern(2048);
  for (auto &b : second) b = static_cast<uint8_t>(~b);
  testsupport::write_bytes(input, second);
  ASSERT_EQ(tool({"write", img, input}).status, 0);
  raw = read_bytes(img);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), raw.begin()));
}

TEST_F(FlashImg, RefusesWhatDoesNotFit) {
  std::string img = dir_ / "mtd", input = dir_ / "in";
  ASSERT_EQ(tool({"create", img, "4K", "--erase-size", "2K", "--page-size", "512", "--bad", "0"}).status, 0);
  testsupport::write_bytes(input, pattern(2049));
  RunResult r = tool({"write", img, input});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("does not fit"), std::string::npos) << r.err;

  struct Case {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {
      {"size not whole blocks", {"create", dir_ / "a", "3000", "--erase-size", "2K", "--page-size", "512"}},
      {"page not a power of two", {"create", dir_ / "b", "8K", "--erase-size", "2K", "--page-size", "500"}},
      {"bad block past the end", {"create", dir_ / "c", "8K", "--erase-size", "2K", "--page-size", "512", "--bad", "4"}},
      {"negative size", {"create", dir_ / "d", "-8K"}},
      {"unknown option", {"create", dir_ / "e", "8K", "--colour", "red"}},
      {"unknown command", {"grow", img}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(tool(c.args).status, 0);
  }
}

TEST_F(FlashImg, ArmsAndDisarmsAPowerCut) {
  std::string img = dir_ / "mtd";
  ASSERT_EQ(tool({"create", img, "256K"}).status, 0);
  EXPECT_NE(tool({"info", img}).out.find("erasesize: 131072\nwritesize: 2048\noobsize: 64\n"), std::string::npos);
  ASSERT_EQ(tool({"powercut", img, "3"}).status, 0);
  char buf[16] = {};
  ASSERT_EQ(getxattr(img.c_str(), "user.nand.powercut", buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], '3');
  ASSERT_EQ(tool({"powercut", img, "0"}).status, 0);
  EXPECT_LT(getxattr(img.c_str(), "user.nand.powercut", buf, sizeof buf), 0);
}

}  // namespace
