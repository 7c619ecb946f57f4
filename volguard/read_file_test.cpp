// Whole-file reads and the digest-file comparison, on files of the test's own.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "volguard/volguard.h"

namespace {

using testsupport::TempDir;
using testsupport::write_file;

// Calls read_file and compare_file on files each test writes, and checks the result together with
// the printed text. A Captured object starts holding back standard output when it is built, and
// take() ends that and returns the text. Call take() once per object and before building the next,
// because the test library allows one capture of standard output at a time.
struct Captured {
  Captured() { testing::internal::CaptureStdout(); }
  std::string take() { return testing::internal::GetCapturedStdout(); }
};

TEST(VolguardReadFile, ReturnsTheWholeFileOrNothing) {
  TempDir dir;
  const std::string full = dir / "full", empty = dir / "empty", missing = dir / "missing";
  // The explicit length keeps the zero byte and what follows: 6 + 1 + 8 = 15 bytes. Without it the
  // string would end at "digest".
  const std::string content("digest\0with nul", 15);
  write_file(full, content);
  write_file(empty, "");

  Captured out;
  size_t size = 0;
  unsigned char *buf = volguard::read_file(full.c_str(), &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, content.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), size), content);
  std::free(buf);
  EXPECT_EQ(out.take(), "");

  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "read_file stat " + missing + " failed\n"},
      // Nothing read counts as unreadable, so an empty file is one.
      {empty, "read_file fread " + empty + " fail\n"},
      {dir.path(), "read_file fread " + dir.path() + " fail\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Captured capture;
    // A marker value: finding 77 again after the call shows that a failed read leaves the caller's
    // size alone.
    size = 77;
    EXPECT_EQ(volguard::read_file(c.path.c_str(), &size), nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(capture.take(), c.message);
  }
  EXPECT_EQ(volguard::read_file(nullptr, &size), nullptr);
}

TEST(VolguardCompareFile, EqualOnlyWhenBothReadAndIdentical) {
  TempDir dir;
  struct Case {
    const char *name;
    std::string image;
    std::string area;
    bool absent_area;
    int result;
    std::string message;  // after the read_file lines, if any
  } cases[] = {
      {"same", "0123abcd", "0123abcd", false, 0, ""},
      {"bytes differ", "0123abcd", "0123abce", false, -1, "compare_file memcmp not same\n"},
      // Sizes: the image's file first, then the area's.
      {"sizes differ", "0123abcd", "0123abcd\n", false, -1, "compare_file size dstbuf = 8, srcbuf = 9\n"},
      {"empty image digest", "", "0123abcd", false, -1, "fread"},
      {"empty area digest", "0123abcd", "", false, -1, "fread"},
      {"area digest absent", "0123abcd", "", true, -1, "stat"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir / (std::string(c.name) + ".img"), area = dir / (std::string(c.name) + ".area");
    write_file(image, c.image);
    // With no file written the read stops at stat, while an empty file gets as far as fread.
    if (!c.absent_area) write_file(area, c.area);
    Captured out;
    EXPECT_EQ(volguard::compare_file(image.c_str(), area.c_str()), c.result);
    std::string text = out.take();
    // An empty message is found in any text, so the equal pair is really checked by the next test,
    // which wants no output.
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    if (c.result == 0) {
      EXPECT_EQ(text, "");
    }
    // When a digest cannot be read, no comparison line may appear, though the result is -1 as for
    // a mismatch.
    if (c.message.find("compare_file") == std::string::npos) {
      EXPECT_EQ(text.find("compare_file"), std::string::npos) << text;
    }
  }
}

}  // namespace
