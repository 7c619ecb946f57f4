/*
 * Exercises the file and system helpers on real files in a temporary folder, a small tmpfs and a
 * script placed in /sbin, so it needs a disposable root in which it may mount and write. LogWatch
 * gathers the log from its creation on, hence one is made before the calls whose messages count,
 * and afresh in each round of a table. Function names and message texts are compared literally, so
 * a change of wording in the helpers must be made here too. Cases that set the update-system value
 * rely on the fixture to put it back.
 */
#include "installer/util/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/test_support.h"
#include "tests/support/zip_samples.h"

namespace {

using testsupport::LogWatch;
using testsupport::pattern;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

class FileHelpersTest : public testsupport::TempDirTest {
 protected:
  void TearDown() override {
    // The value is shared by the whole process, so it goes back to -1, which selects neither the
    // recovery root nor the memory listing.
    set_update_system(-1);
    TempDirTest::TearDown();
  }
};

TEST_F(FileHelpersTest, ReadContentFromFile) {
  std::string content = pattern(100000, 5);
  write_file(path("data"), content);
  data_buffer buf{};
  ASSERT_EQ(read_content_from_file(path("data").c_str(), &buf), 0);
  ASSERT_EQ(buf.len, content.size());
  EXPECT_EQ(std::memcmp(buf.data, content.data(), content.size()), 0);
  // Clearing pointer and length lets the same buf go into the next read below.
  free_data_buffer(&buf);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.len, 0u);

  // A missing file, even in a missing folder, is created and read as empty.
  std::string missing = path("new/empty");
  ASSERT_EQ(read_content_from_file(missing.c_str(), &buf), 0);
  EXPECT_EQ(buf.len, 0u);
  EXPECT_NE(buf.data, nullptr);
  EXPECT_TRUE(fs::is_regular_file(missing));
  free_data_buffer(&buf);

  // A folder cannot be opened read-write: the buffer stays empty.
  fs::create_directories(path("folder"));
  LogWatch log;
  EXPECT_EQ(read_content_from_file(path("folder").c_str(), &buf), -1);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.len, 0u);
  EXPECT_TRUE(log.has("read_content_from_file", "open " + path("folder") + " failed\n")) << log.text();
}

TEST_F(FileHelpersTest, WriteContentAndSaveData) {
  std::string content = pattern(5000, 1);
  uint32_t len = static_cast<uint32_t>(content.size());
  // The old 9000 bytes are longer than the new 5000, so a write without truncation would leave a
  // visible tail.
  write_file(path("w"), std::string(9000, 'o'));
  EXPECT_EQ(write_content_to_file(path("w").c_str(), content.data(), &len), 0);
  EXPECT_EQ(read_file(path("w")), content);
  // Missing folders on the way are created by the write.
  EXPECT_EQ(write_content_to_file(path("deep/er/w").c_str(), content.data(), &len), 0);
  EXPECT_EQ(read_file(path("deep/er/w")), content);

  write_file(path("s"), std::string(9000, 'o'));
  EXPECT_EQ(save_data_to_file(path("s").c_str(), content.data(), len), 0);
  EXPECT_EQ(read_file(path("s")), content);
  // Zero bytes with a real pointer is valid input and leaves an empty file; a null pointer is
  // refused further down.
  EXPECT_EQ(save_data_to_file(path("s").c_str(), content.data(), 0), 0);
  EXPECT_EQ(read_file(path("s")), "");

  fs::create_directories(path("folder"));
  LogWatch log;
  EXPECT_EQ(write_content_to_file(path("folder").c_str(), content.data(), &len), -1);
  EXPECT_TRUE(log.has("write_content_to_file", "open " + path("folder") + " failed\n")) << log.text();
  EXPECT_EQ(save_data_to_file(nullptr, content.data(), len), -1);
  EXPECT_EQ(save_data_to_file(path("s").c_str(), nullptr, len), -1);
  EXPECT_EQ(log.count("save_data_to_file", "Input para is invalid, null point!\n"), 2);
  // save_data_to_file does not create folders.
  std::string nested = path("none/s");
  EXPECT_EQ(save_data_to_file(nested.c_str(), content.data(), len), -1);
  EXPECT_TRUE(log.has("save_data_to_file",
                      "Open file fail, error:No such file or directory, file path:" + nested + "\n"))
      << log.text();
}

TEST_F(FileHelpersTest, PositionedReadsAndLength) {
  std::string content = pattern(300, 2);
  write_file(path("f"), content);
  int fd = open(path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(get_file_length_from_fd(fd), 300);

  uint8_t bytes[64];
  data_buffer buf{bytes, 12345};
  EXPECT_EQ(get_data_from_file_by_fd(fd, 100, 64, &buf), 0);
  EXPECT_EQ(buf.len, 64u);
  EXPECT_EQ(std::memcmp(bytes, content.data() + 100, 64), 0);

  LogWatch log;
  buf.len = 12345;
  // 280 + 64 goes past the 300 bytes, so only 20 can be read and the whole call fails.
  EXPECT_EQ(get_data_from_file_by_fd(fd, 280, 64, &buf), -1);
  EXPECT_EQ(buf.len, 12345u) << "a short read leaves len alone";
  // The compared text ends at "error:" because a short read sets no errno, so what follows is not
  // fixed.
  EXPECT_TRUE(log.has("get_data_from_file_by_fd", "Read file error, len:64, error:")) << log.text();
  EXPECT_EQ(get_data_from_file_by_fd(fd, -5, 4, &buf), -1);
  EXPECT_TRUE(log.has("get_data_from_file_by_fd", "Seek to file -5 fail!\n")) << log.text();
  close(fd);

  // fd is now a closed number. Nothing may open a file between the close and these calls, or the
  // number could become valid again.
  EXPECT_EQ(get_data_from_file_by_fd(fd, 0, 4, &buf), -1);
  EXPECT_EQ(buf.len, 12345u);
  EXPECT_EQ(get_file_length_from_fd(fd), -1);
  EXPECT_TRUE(log.has("get_file_length_from_fd", "stat  error:" + std::to_string(fd) + " Bad file descriptor\n"))
      << log.text();
}

TEST_F(FileHelpersTest, IsLzma) {
  struct Case {
    const char *path;
    int expected;
  };
  // The table covers dots and ".lzma" in folder names, which must not count, a bare extension,
  // which does, the case of the letters, and extensions one character too long or too short.
  const Case cases[] = {
      {"a.lzma", 0},
      {"/x.y/dir.v1/file.tar.lzma", 0},
      {"/usr/lib/.lzma", 0},
      {"/d/file.LZMA", -1},
      {"/d/file.lzmax", -1},
      {"/d/file.lzm", -1},
      {"/d/file", -1},
      {"/d/x.lzma/file", -1},
      {"/d.lzma/", -1},
      {"", -1},
      {nullptr, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "null");
    LogWatch log;
    EXPECT_EQ(is_lzma(c.path), c.expected);
    if (c.path != nullptr) {
      EXPECT_TRUE(log.has("is_lzma", std::string("path:") + c.path +
                                         (c.expected == 0 ? " is lzma file! \n\n" : " is not lzma file! \n\n")))
          << log.text();
    }
  }
}

TEST_F(FileHelpersTest, SplitFileExtension) {
  struct Case {
    const char *name;
    std::string base;
    std::string ext;
  };
  const std::string long_ext = "." + std::string(100, 'e');
  const std::string long_base(300, 'b');
  const Case cases[] = {
      {"file.tar.gz", "file.tar", ".gz"},
      {"noext", "noext", ""},
      {".hidden", "", ".hidden"},
      {"trailing.", "trailing", "."},
      {"", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char base[256];
    char ext[64];
    // The filler makes a missing terminator show, above all where a part is empty, as ext is for
    // "noext".
    std::memset(base, 'x', sizeof base);
    std::memset(ext, 'x', sizeof ext);
    split_file_extension(c.name, base, ext);
    EXPECT_EQ(std::string(base), c.base);
    EXPECT_EQ(std::string(ext), c.ext);
  }
  // Both parts are cut to their buffers.
  char base[256];
  char ext[64];
  std::string name = long_base + long_ext;
  split_file_extension(name.c_str(), base, ext);
  // Of 300 characters 255 fit beside the terminator; the extension keeps its dot and 62 of the 100
  // letters.
  EXPECT_EQ(std::string(base), long_base.substr(0, 255));
  EXPECT_EQ(std::string(ext), long_ext.substr(0, 63));
}

TEST_F(FileHelpersTest, RootPathFollowsUpdateSystem) {
  struct Case {
    int update_system;
    const char *root;
  };
  const Case cases[] = {{-1, "/"}, {0, "/"}, {1, "/recovery/"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.update_system);
    set_update_system(c.update_system);
    char buf[256];
    LogWatch log;
    EXPECT_EQ(get_root_path(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.root);
    EXPECT_TRUE(log.has("get_root_path", std::string("root path is :") + c.root + "\n")) << log.text();
  }
  set_update_system(1);
  char small[5];
  // Ten characters do not fit into five bytes: four and the terminator remain, and the call still
  // returns 0.
  EXPECT_EQ(get_root_path(small, sizeof small), 0);
  EXPECT_STREQ(small, "/rec");
  EXPECT_STREQ(get_upgrade_temp_path(), "/cache/kovo_fota/upgrade_temp/");
}

TEST_F(FileHelpersTest, SystemFreeSpace) {
  // A private tmpfs nobody else writes to, so both statfs calls see the same numbers
  // (the test runs in the device root's own mount namespace).
  const std::string mnt = path("fs");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m"), 0) << strerror(errno);
  struct statfs fs {};
  ASSERT_EQ(statfs(mnt.c_str(), &fs), 0);
  uint64_t bytes = static_cast<uint64_t>(fs.f_bfree) * fs.f_bsize;
  // Above one MiB, so that bytes >> 20 is not 0 and the unit 2 result differs from that of a
  // failed lookup.
  ASSERT_GT(bytes, 1u << 20);
  struct Case {
    int unit;
    uint64_t expected;
  };
  // 777 is the preset of result: units 3 and -1 must leave it as it was.
  const Case cases[] = {{0, bytes}, {1, bytes >> 10}, {2, bytes >> 20}, {3, 777}, {-1, 777}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.unit);
    uint64_t result = 777;
    LogWatch log;
    EXPECT_EQ(get_system_free_space(mnt.c_str(), c.unit, &result), 0);
    EXPECT_EQ(result, c.expected);
    EXPECT_TRUE(log.has("get_system_free_space", "Current " + mnt + " free block:")) << log.text();
    EXPECT_TRUE(log.has("get_system_free_space", "Current " + mnt + " has free space:")) << log.text();
  }
  // Unmounted before the fixture clears the temporary folder, where a live mount would stand in
  // the way.
  umount(mnt.c_str());

  // A path that cannot be examined reports no space, never leftover memory.
  uint64_t result = 777;
  std::string missing = path("missing");
  LogWatch log;
  EXPECT_EQ(get_system_free_space(missing.c_str(), 1, &result), 0);
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(log.has("get_system_free_space", "Current " + missing + " free block:0 B, block size:0 B\n"));
  EXPECT_TRUE(log.has("get_system_free_space", "Current " + missing + " has free space:0 B = 0 KB = 0 MB\n"));
}

TEST_F(FileHelpersTest, CheckCommandStatus) {
  // Only -1 means that the command could not run; a value such as 127 counts as success here.
  const int cases[][2] = {{-1, -1}, {0, 0}, {1, 0}, {127, 0}, {255, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(check_command_status(c[0]), c[1]);
  }
}

// The device root's /proc/meminfo is a plain file whose first line is known.
TEST_F(FileHelpersTest, ShowMemInfoReadsMeminfoOnlyInTheRecoveryPass) {
  struct Case {
    int update_system;
    bool meminfo;
  };
  const Case cases[] = {{-1, false}, {1, false}, {0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.update_system);
    set_update_system(c.update_system);
    LogWatch log;
    show_mem_info();
    // One rule above and one below the title, whatever the setting; only the listing after them
    // depends on it.
    EXPECT_EQ(log.count("show_mem_info", "---------------------------\n"), 2);
    EXPECT_EQ(log.count("show_mem_info", "meminfo\n"), 1);
    // Two newlines: the one fgets keeps and the one the log call adds.
    EXPECT_EQ(log.has("show_mem_info", "MemTotal:         262144 kB\n\n"), c.meminfo) << log.text();
  }
}

TEST_F(FileHelpersTest, ReleaseSpaceRunsTheScriptOnlyInTheRecoveryPass) {
  // A stand-in early in the search path that leaves a mark.
  std::string mark = path("released");
  // The script appends, so a second run would leave "run" twice and fail the comparison below.
  write_file("/sbin/fota_release_space.sh", "#!/bin/sh\necho run >> '" + mark + "'\n");
  ASSERT_EQ(chmod("/sbin/fota_release_space.sh", 0755), 0);
  struct Case {
    int update_system;
    const char *marks;
  };
  const Case cases[] = {{-1, ""}, {1, ""}, {0, "run\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.update_system);
    // The mark of an earlier round must go, or it would pass for a run in this one.
    fs::remove(mark);
    set_update_system(c.update_system);
    LogWatch log;
    fota_release_space();
    EXPECT_EQ(read_file(mark), c.marks);
    EXPECT_EQ(log.count("show_mem_info", "meminfo\n"), 2);
  }
}

TEST_F(FileHelpersTest, DiagnosticLines) {
  LogWatch log;
  dump_mem_info();
  ulo_show_current_time();
  EXPECT_TRUE(log.has("dump_mem_info", "FOTA_MEM_DEBUG NOT ENABLED\n"));
  // "current time:YYYY-MM-DD hh:mm:ss! \n\n", the digits in place.
  const std::string text = log.text();
  const std::string lead = "]: current time:";
  // The search starts at the function's own tag, because the log also holds the line of
  // dump_mem_info.
  size_t at = text.find(lead, text.find("[ulo_show_current_time-"));
  ASSERT_NE(at, std::string::npos) << text;
  // 19 characters of date and time, then an exclamation mark, a space and two newlines, make 23.
  const std::string stamp = text.substr(at + lead.size(), 23);
  const std::string shape = "dddd-dd-dd dd:dd:dd! \n\n";
  // substr gives fewer characters near the end of the log; the size check keeps the loop from
  // reading past the stamp.
  ASSERT_EQ(stamp.size(), shape.size()) << text;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd')
      EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    else
      EXPECT_EQ(stamp[i], shape[i]) << stamp;
  }
}

}  // namespace
