#include "installer/util/zip_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/support/test_support.h"
#include "tests/support/zip_samples.h"

namespace {

using testsupport::LogWatch;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

class ZipPathTest : public testsupport::TempDirTest {};

TEST_F(ZipPathTest, PathBuildersCheckTheCallersSize) {
  using Build = std::function<int(char *, uint32_t)>;
  const std::string long_name(251, 'n');  // "/tmp/" + 251 = 256 characters: no room for the terminator
  struct Case {
    const char *name;
    Build build;
    uint32_t size;
    std::string expected;  // empty: fails
    const char *op;        // operation that logs "Buf is too short", or null for a silent failure
  };
  // Each "fits" size counts the terminator. "/tmp/" + 10 + ".zip" + 1 is 20, "/tmp/system" + 1 is
  // 12, and a slash with "filelist" or "bin/ls.p" brings that to 21. The backup path is 30
  // characters of folder and 20 of name, hence 51. Names that are not a single component are
  // rejected before the size is looked at, so those cases log nothing.
  const Case cases[] = {
      {"zip path fits", [](char *b, uint32_t s) { return get_fs_zip_file_path("abcdefghij", b, s); }, 20,
       "/tmp/abcdefghij.zip", nullptr},
      {"zip path one short", [](char *b, uint32_t s) { return get_fs_zip_file_path("abcdefghij", b, s); }, 19, "",
       nullptr},
      {"unzip root fits", [](char *b, uint32_t s) { return get_fs_unzip_root_path("system", b, s); }, 12,
       "/tmp/system", nullptr},
      {"unzip root one short", [](char *b, uint32_t s) { return get_fs_unzip_root_path("system", b, s); }, 11, "",
       "get_fs_unzip_root_path"},
      {"file list fits", [](char *b, uint32_t s) { return get_fs_filelist_file_path("system", b, s); }, 21,
       "/tmp/system/filelist", nullptr},
      {"file list one short", [](char *b, uint32_t s) { return get_fs_filelist_file_path("system", b, s); }, 20,
       "", "get_fs_filelist_file_path"},
      {"file list, root does not fit 256",
       [&](char *b, uint32_t s) { return get_fs_filelist_file_path(long_name.c_str(), b, s); }, 1024, "",
       "get_fs_unzip_root_path"},
      {"patch fits", [](char *b, uint32_t s) { return get_fs_patch_file_path("system", "bin/ls.p", b, s); }, 21,
       "/tmp/system/bin/ls.p", nullptr},
      {"patch one short", [](char *b, uint32_t s) { return get_fs_patch_file_path("system", "bin/ls.p", b, s); },
       20, "", "get_fs_patch_file_path"},
      {"patch name with dots that are not ..",
       [](char *b, uint32_t s) { return get_fs_patch_file_path("system", "..a/b..", b, s); }, 64,
       "/tmp/system/..a/b..", nullptr},
      {"zip name leaving /tmp", [](char *b, uint32_t s) { return get_fs_zip_file_path("../cache/x", b, s); }, 64,
       "", nullptr},
      {"unzip root of ..", [](char *b, uint32_t s) { return get_fs_unzip_root_path("..", b, s); }, 64, "", nullptr},
      {"unzip root with a slash", [](char *b, uint32_t s) { return get_fs_unzip_root_path("a/b", b, s); }, 64, "",
       nullptr},
      {"data backup fits", [](char *b, uint32_t s) { return get_data_backup_file_path(b, s); }, 51,
       "/cache/kovo_fota/upgrade_temp/ulo_fota_data_backup", nullptr},
      {"data backup one short", [](char *b, uint32_t s) { return get_data_backup_file_path(b, s); }, 50, "",
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the builder is told about, to catch a write past the end.
    std::string buf(c.size + 1, 'x');
    LogWatch log;
    EXPECT_EQ(c.build(buf.data(), c.size), c.expected.empty() ? -1 : 0);
    // Cleared first, whatever the outcome; nothing past the size is touched.
    std::string want = c.expected + std::string(c.size - c.expected.size(), '\0');
    EXPECT_EQ(buf.substr(0, c.size), want);
    EXPECT_EQ(buf[c.size], 'x');
    if (c.op != nullptr) {
      // The file list builder first makes the root in its own 256-byte buffer, so the length
      // logged there is 256 and not the caller's 1024. The other cases report the size passed in.
      int reported = std::string(c.op) == "get_fs_unzip_root_path" && c.size == 1024 ? 256 : static_cast<int>(c.size);
      EXPECT_TRUE(log.has(c.op, "Buf is too short, len:" + std::to_string(reported) + "\n")) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

TEST(ZipPatchName, ParentComponentIsRefused) {
  // The ".." stands alone, first, in the middle, last and after an empty component. Whole
  // components are compared, which is why "..a/b.." is accepted in the table above.
  for (const char *patch : {"..", "../x", "bin/../../etc/shadow", "a/..", "a//../b"}) {
    SCOPED_TRACE(patch);
    char buf[64];
    // Filled so that the zeros expected below prove clearing: this rejection returns before
    // unzip_root_child, which otherwise clears the buffer.
    std::memset(buf, 'x', sizeof buf);
    LogWatch log;
    EXPECT_EQ(get_fs_patch_file_path("system", patch, buf, sizeof buf), -1);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
    EXPECT_TRUE(log.has("get_fs_patch_file_path", std::string("Patch name ") + patch + " leaves the unzip folder\n"))
        << log.text();
  }
}

class DecompressToMemoryTest : public testsupport::TempDirTest {
 protected:
  // Extracts zip and checks that the buffer holds exactly the entry's bytes.
  void expect_extracts(const std::string &zip, const testsupport::ZipEntry &entry) {
    data_buffer buf{};
    ASSERT_EQ(decompress_zipped_file_to_memory(zip.c_str(), &buf), 0);
    ASSERT_NE(buf.data, nullptr);
    ASSERT_EQ(buf.len, entry.data.size());
    EXPECT_EQ(std::memcmp(buf.data, entry.data.data(), buf.len), 0);
    free_data_buffer(&buf);
  }
};

TEST_F(DecompressToMemoryTest, ReturnsExactlyTheArchivedBytes) {
  struct Case {
    const char *zip;
    testsupport::ZipEntry entry;
  };
  const Case cases[] = {
      {"/test/zips/one.zip", testsupport::one_zip_entry()},
      {"/test/zips/stored.zip", testsupport::stored_zip_entry()},
      {"/test/zips/empty.zip", testsupport::empty_zip_entry()},
      {"/test/zips/other.zip", testsupport::other_zip_entry()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zip);
    expect_extracts(c.zip, c.entry);
    // The extracted file stays until the next call.
    EXPECT_TRUE(fs::exists(std::string(kUnzipTmpDir) + c.entry.name));
  }
}

TEST_F(DecompressToMemoryTest, FilesOfEarlierCallsAreRemovedFirst) {
  // Left-overs that would sort before the archive's file in the listing.
  fs::create_directories(kUnzipTmpDir);
  write_file(std::string(kUnzipTmpDir) + "a_stale.bin", "stale");
  fs::create_directories(std::string(kUnzipTmpDir) + "a_dir/deeper");
  expect_extracts("/test/zips/other.zip", testsupport::other_zip_entry());
  expect_extracts("/test/zips/one.zip", testsupport::one_zip_entry());
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(kUnzipTmpDir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{testsupport::one_zip_entry().name});
}

TEST_F(DecompressToMemoryTest, HostileArchivePath) {
  std::string zip = path("x y'\"$(touch injected)`touch injected2`;touch injected3\n.zip");
  fs::copy_file("/test/zips/one.zip", zip);
  char *old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  expect_extracts(zip, testsupport::one_zip_entry());
  ASSERT_EQ(chdir(old), 0);
  std::free(old);
  for (const char *canary : {"injected", "injected2", "injected3"}) {
    EXPECT_FALSE(fs::exists(path(canary))) << canary;
    EXPECT_FALSE(fs::exists(std::string("/") + canary)) << canary;
  }
}

TEST_F(DecompressToMemoryTest, FailuresLeaveTheBufferEmpty) {
  struct Case {
    const char *name;
    std::string zip;
    std::string message;
  };
  const Case cases[] = {
      {"missing archive", path("missing.zip"), "get decompress file name error!\n"},
      {"not an archive", path("garbage.zip"), "get decompress file name error!\n"},
      // Listed under another name than the file holds: never an empty success.
      {"name with a newline", "/test/zips/newline.zip", "read content from file "},
  };
  write_file(path("garbage.zip"), "this is not a zip archive");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    data_buffer buf{};
    LogWatch log;
    EXPECT_EQ(decompress_zipped_file_to_memory(c.zip.c_str(), &buf), -1);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.len, 0u);
    EXPECT_TRUE(log.has("decompress_zipped_file_to_memory", c.message)) << log.text();
  }
}

TEST_F(ZipPathTest, DecompressZipFileExtractsTheTreeOverAnEarlierOne) {
  const char *name = "fs_part";
  ASSERT_EQ(decompress_zip_file("/test/zips/tree.zip", name), 0);
  char filelist[256];
  ASSERT_EQ(get_fs_filelist_file_path(name, filelist, sizeof filelist), 0);
  EXPECT_EQ(read_file(filelist), "A:dir/sub/a.p\n");
  char patch[256];
  ASSERT_EQ(get_fs_patch_file_path(name, "dir/sub/a.p", patch, sizeof patch), 0);
  EXPECT_EQ(read_file(patch), testsupport::pattern(1000, 1));
  EXPECT_EQ(read_file("/tmp/fs_part/dir/b.p"), "old-b");

  ASSERT_EQ(decompress_zip_file("/test/zips/tree2.zip", name), 0);
  EXPECT_EQ(read_file(filelist), "M:dir/b.p\n");
  EXPECT_EQ(read_file("/tmp/fs_part/dir/b.p"), "new-b, longer than before");
  EXPECT_EQ(read_file("/tmp/fs_part/top.txt"), "v2");
  EXPECT_EQ(read_file(patch), testsupport::pattern(1000, 1)) << "files only in the earlier payload stay";
  // Nothing is deleted here.
  EXPECT_TRUE(fs::exists("/test/zips/tree2.zip"));

  LogWatch log;
  std::string too_long(1020, 'n');
  EXPECT_EQ(decompress_zip_file("/test/zips/tree.zip", too_long.c_str()), -1);
  // The log file keeps 509 characters of a message: look for its start.
  EXPECT_TRUE(log.has("decompress_zip_file", "unzip partion:" + too_long.substr(0, 100))) << log.text();
  EXPECT_TRUE(log.has("get_fs_unzip_root_path", "Buf is too short, len:1024\n")) << log.text();
}

}  // namespace
