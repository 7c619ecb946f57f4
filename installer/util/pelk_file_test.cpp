#include "installer/util/pelk_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

class PelkFileTest : public testsupport::TempDirTest {
 protected:
  // Opens path with flags or fails the test.
  int32_t open(const std::string &path, int32_t flags) {
    // Starts at -2 because a failed PELK_OpenFile stores -1; getting -2 back therefore means that
    // nothing was stored at all. The check does not stop the test, so callers that depend on the
    // descriptor assert on it themselves.
    int32_t fd = -2;
    EXPECT_EQ(PELK_OpenFile(nullptr, path.c_str(), flags, &fd), 0) << path;
    return fd;
  }
};

TEST_F(PelkFileTest, WriteFilePadsGapsWithFF) {
  struct Case {
    const char *name;
    std::string initial;
    off_t position;  // where the descriptor stands before the write
    int32_t offset;
    std::string data;
    std::string expected;
  };
  const std::string ff = "\xFF";
  const Case cases[] = {
      {"offset 100 on an empty file", "", 0, 100, "data", std::string(100, '\xFF') + "data"},
      {"past the end of a short file", "abc", 0, 6, "Z", "abc" + ff + ff + ff + "Z"},
      {"inside the file, no padding", "0123456789", 0, 3, "ab", "012ab56789"},
      {"exactly at the end", "abc", 0, 3, "de", "abcde"},
      {"negative offset writes at the current position", "hello", 2, -1, "XY", "heXYo"},
      {"negative offset at the end appends without padding", "abc", 3, -1, "d", "abcd"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("w.bin");
    write_file(file, c.initial);
    int32_t fd = open(file, PELK_OPEN_RDWR);
    ASSERT_EQ(lseek(fd, c.position, SEEK_SET), c.position);
    EXPECT_EQ(PELK_WriteFile(nullptr, fd, c.offset, c.data.data(), static_cast<int32_t>(c.data.size())), 0);
    EXPECT_EQ(PELK_SyncFile(nullptr, fd), 0);
    EXPECT_EQ(PELK_CloseFile(nullptr, fd), 0);
    EXPECT_EQ(read_file(file), c.expected);
  }
}

TEST_F(PelkFileTest, WriteFileFailures) {
  LogWatch log;
  EXPECT_EQ(PELK_WriteFile(nullptr, -1, -1, "x", 1), -1);
  // The offset of -1 asks for no positioning, so the bad descriptor is first noticed by the write
  // itself; errno 9 is EBADF on Linux.
  EXPECT_TRUE(log.has("PELK_WriteFile", "Failed with return value: -1, errno:9\n")) << log.text();

  // A negative length is refused rather than handed to write() as a huge size.
  std::string file = path("w.bin");
  // 28 is 4 + 8 + 16, read-write with create and truncate; the create bit is needed because this
  // file does not exist yet.
  int32_t fd = open(file, 28);
  EXPECT_EQ(PELK_WriteFile(nullptr, fd, -1, "x", -5), -1);
  EXPECT_EQ(PELK_CloseFile(nullptr, fd), 0);
  EXPECT_EQ(fs::file_size(file), 0u);

  // A descriptor that cannot seek has no end of file to pad from.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  LogWatch log2;
  // The offset must not be negative here, as a write at the current position needs no seek and
  // would succeed on a pipe.
  EXPECT_EQ(PELK_WriteFile(nullptr, pipefd[1], 10, "x", 1), -1);
  EXPECT_TRUE(log2.has("PELK_WriteFile", "lseek failed with return value: -1\n")) << log2.text();
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST_F(PelkFileTest, ReadFileRules) {
  struct Case {
    const char *name;
    size_t file_size;
    off_t position;
    int32_t offset;
    int32_t length;
    int32_t expected;
    size_t data_from;  // file offset the bytes read should come from
    const char *message;
  };
  const Case cases[] = {
      {"whole small file from a fresh open", 60, 0, -1, 128, 60, 0, nullptr},
      {"short read in the middle, no offset", 200, 150, -1, 128, -1, 0,
       "PELK_ReadFile not all data read error 1\n"},
      {"offset read running into the end", 90, 0, 40, 100, 50, 40,
       "PELK_ReadFile not enough data to read, need read:100, only read:50\n"},
      {"offset beyond the end", 90, 0, 200, 100, -1, 0, "PELK_ReadFile not all data read error 2\n"},
      {"exact read at an offset", 90, 0, 10, 20, 20, 10, nullptr},
      {"exact read from the current position", 90, 30, -1, 60, 60, 30, nullptr},
      {"zero bytes", 90, 0, 5, 0, 0, 5, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("r.bin");
    std::string content = pattern(c.file_size, 3);
    write_file(file, content);
    int32_t fd = open(file, PELK_OPEN_RDONLY);
    ASSERT_EQ(lseek(fd, c.position, SEEK_SET), c.position);
    std::string buf(static_cast<size_t>(c.length) + 1, '\0');
    LogWatch log;
    int32_t got = PELK_ReadFile(nullptr, fd, c.offset, buf.data(), c.length);
    EXPECT_EQ(got, c.expected);
    if (got > 0) {
      EXPECT_EQ(buf.substr(0, static_cast<size_t>(got)), content.substr(c.data_from, static_cast<size_t>(got)));
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has("PELK_ReadFile", c.message)) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
    EXPECT_EQ(PELK_CloseFile(nullptr, fd), 0);
  }
}

TEST_F(PelkFileTest, ReadFileSystemFailures) {
  LogWatch log;
  char buf[8];
  EXPECT_EQ(PELK_ReadFile(nullptr, -1, -1, buf, 8), -1);
  EXPECT_TRUE(log.has("PELK_ReadFile", " read failed with return value: -1\n")) << log.text();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The seek has to fail before any read is tried: the pipe is empty and its write end is still
  // open, so a read would block the test forever.
  EXPECT_EQ(PELK_ReadFile(nullptr, pipefd[0], 4, buf, 8), -1);
  EXPECT_TRUE(log.has("PELK_ReadFile", " lseek failed with return value: -1\n")) << log.text();
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST_F(PelkFileTest, OpenFlagsTranslate) {
  struct Case {
    int32_t flags;
    int access;
    bool dsync;
    bool truncates;
    bool creates;
  };
  const Case cases[] = {
      {PELK_OPEN_RDONLY, O_RDONLY, false, false, false},
      {PELK_OPEN_WRONLY, O_WRONLY, false, false, false},
      {PELK_OPEN_RDONLY | PELK_OPEN_WRONLY, O_RDONLY, false, false, false},
      {0, O_RDWR, false, false, false},
      {PELK_OPEN_RDWR, O_RDWR, false, false, false},
      {12, O_RDWR, true, false, true},
      {28, O_RDWR, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    std::string existing = path("existing");
    write_file(existing, "keep");
    int32_t fd = open(existing, c.flags);
    ASSERT_GE(fd, 0);
    int fl = fcntl(fd, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, c.access);
    EXPECT_EQ((fl & O_DSYNC) == O_DSYNC, c.dsync);
    EXPECT_EQ(PELK_CloseFile(nullptr, fd), 0);
    EXPECT_EQ(read_file(existing), c.truncates ? "" : "keep");

    std::string missing = path("missing");
    fs::remove(missing);
    fd = 5;
    LogWatch log;
    EXPECT_EQ(PELK_OpenFile(nullptr, missing.c_str(), c.flags, &fd), c.creates ? 0 : -1);
    EXPECT_EQ(fs::exists(missing), c.creates);
    if (c.creates) {
      EXPECT_EQ(PELK_CloseFile(nullptr, fd), 0);
    } else {
      EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(log.text(), "") << "open failures without the create bit are silent";
  }
}

TEST_F(PelkFileTest, OpenWithCreateMakesMissingFolders) {
  std::string file = path("one/two/three.bin");
  int32_t fd = open(file, 12);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(PELK_WriteFile(nullptr, fd, -1, "abc", 3), 0);
  EXPECT_EQ(PELK_SyncFile(nullptr, fd), 0);
  EXPECT_EQ(PELK_CloseFile(nullptr, fd), 0);
  EXPECT_TRUE(fs::is_directory(path("one/two")));
  EXPECT_EQ(read_file(file), "abc");

  // A regular file where a folder should be: the open fails (not with
  // ENOENT), so no folder is attempted.
  write_file(path("plain"), "x");
  LogWatch log;
  fd = 7;
  EXPECT_EQ(PELK_OpenFile(nullptr, path("plain/sub/f").c_str(), 12, &fd), -1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(read_file(path("plain")), "x");
}

TEST_F(PelkFileTest, CloseSizeAndSyncOnBadDescriptors) {
  EXPECT_EQ(PELK_CloseFile(nullptr, -1), -1);
  EXPECT_EQ(PELK_GetFileSize(nullptr, -1), -1);
  LogWatch log;
  EXPECT_EQ(PELK_SyncFile(nullptr, -1), -1);
  EXPECT_TRUE(log.has("PELK_SyncFile", "fsync Failed with return value: -1\n")) << log.text();

  std::string file = path("sized");
  write_file(file, pattern(1234));
  int32_t fd = open(file, PELK_OPEN_RDONLY);
  EXPECT_EQ(PELK_GetFileSize(nullptr, fd), 1234);
  EXPECT_EQ(PELK_CloseFile(nullptr, fd), 0);
  EXPECT_EQ(PELK_CloseFile(nullptr, fd), -1) << "already closed";
}

TEST_F(PelkFileTest, DeleteFileAndFolderTreatMissingAsDone) {
  EXPECT_EQ(PELK_DeleteFile(nullptr, path("nothing").c_str()), 0);
  write_file(path("f"), "x");
  EXPECT_EQ(PELK_DeleteFile(nullptr, path("f").c_str()), 0);
  EXPECT_FALSE(fs::exists(path("f")));
  fs::create_directories(path("d/e"));
  EXPECT_EQ(PELK_DeleteFile(nullptr, path("d").c_str()), -1);

  std::string missing = path("no_folder");
  LogWatch log;
  EXPECT_EQ(PELK_DeleteFolder(nullptr, missing.c_str()), 0);
  EXPECT_EQ(log.count("PELK_CheckFileExistence", missing + " not exist\n"), 1) << log.text();
  EXPECT_EQ(log.count("PELK_DeleteFolder", missing + " not exist\n"), 1) << log.text();

  EXPECT_EQ(PELK_DeleteFolder(nullptr, nullptr), -1);
  EXPECT_TRUE(log.has("PELK_DeleteFolder", "folder path is null\n"));

  EXPECT_EQ(PELK_DeleteFolder(nullptr, path("d").c_str()), 0);
  EXPECT_FALSE(fs::exists(path("d")));
}

TEST_F(PelkFileTest, DeleteDirRemovesLinksNotTheirTargets) {
  // outside/keep.txt            must survive
  // tree/sub/deeper/file
  // tree/link_dir  -> outside
  // tree/link_file -> outside/keep.txt
  // tree/dangling  -> nowhere
  fs::create_directories(path("outside"));
  write_file(path("outside/keep.txt"), "keep");
  fs::create_directories(path("tree/sub/deeper"));
  fs::create_directories(path("tree/empty"));
  write_file(path("tree/sub/deeper/file"), "x");
  write_file(path("tree/top"), "y");
  fs::create_directory_symlink(path("outside"), path("tree/link_dir"));
  fs::create_symlink(path("outside/keep.txt"), path("tree/link_file"));
  fs::create_symlink(path("nowhere"), path("tree/dangling"));

  for (const char *form : {"tree", "tree/"}) {
    SCOPED_TRACE(form);
    if (!fs::exists(path("tree"))) {
      fs::create_directories(path("tree/a"));
      fs::create_directory_symlink(path("outside"), path("tree/a/link"));
    }
    EXPECT_EQ(delete_dir(path(form).c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree"))));
    EXPECT_EQ(read_file(path("outside/keep.txt")), "keep");
  }

  LogWatch log;
  EXPECT_EQ(delete_dir(path("tree").c_str()), -1);
  EXPECT_TRUE(log.has("delete_dir", "opendir fail, dir is null!\n")) << log.text();
}

TEST_F(PelkFileTest, DeleteDirRefusesChildPathsThatDoNotFit) {
  // A folder whose path is 254 characters: "<folder>/" is already 255, so any
  // child path would be cut to the folder itself.
  std::string deep = dir_.string();
  while (deep.size() < 254) {
    size_t room = 254 - deep.size() - 1;
    deep += "/" + std::string(std::min<size_t>(room, 100), 'd');
  }
  ASSERT_EQ(deep.size(), 254u);
  fs::create_directories(deep);
  write_file(deep + "/child", "x");

  LogWatch log;
  EXPECT_EQ(delete_dir(deep.c_str()), -1);
  EXPECT_EQ(read_file(deep + "/child"), "x");
  EXPECT_TRUE(log.text().find("error 36\n") != std::string::npos) << log.text();
}

TEST_F(PelkFileTest, CreateFolder) {
  struct Case {
    const char *name;
    std::string path;
    int err;  // 0: expected to succeed
    std::string must_exist;
  };
  write_file(path("regular"), "x");
  fs::create_directories(path("exists"));
  const Case cases[] = {
      {"existing folder", path("exists"), 0, path("exists")},
      {"three missing levels", path("a/b/c"), 0, path("a/b/c")},
      {"trailing slash, parent missing", path("p/q/"), 0, path("p/q")},
      {"under a regular file", path("regular/sub"), ENOTDIR, ""},
      {"missing parent under a regular file", path("regular/x/y"), ENOTDIR, ""},
      {"name too long", path(std::string(300, 'z')), ENAMETOOLONG, ""},
      {"ancestors beyond 255 characters", path(std::string(200, 'm') + "/" + std::string(100, 'n') + "/k"),
       ENOENT, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    EXPECT_EQ(PELK_CreateFolder(nullptr, c.path.c_str()), c.err == 0 ? 0 : -1);
    if (c.err == 0) {
      EXPECT_TRUE(fs::is_directory(c.must_exist));
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_TRUE(log.has("PELK_CreateFolder",
                          "Create folder problem value: -1, errno: " + std::to_string(c.err) + "\n"))
          << log.text();
    }
  }
  EXPECT_FALSE(fs::exists(path(std::string(200, 'm'))));
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(PelkFileTest, CopyFile) {
  std::string src = path("src.bin");
  std::string content = pattern(8192 * 2 + 77, 9);
  write_file(src, content);

  // Into folders that do not exist yet.
  EXPECT_EQ(PELK_CopyFile(nullptr, src.c_str(), path("x/y/dst.bin").c_str()), 0);
  EXPECT_EQ(read_file(path("x/y/dst.bin")), content);

  // Over a longer file: truncated first.
  write_file(path("long"), std::string(50000, 'L'));
  EXPECT_EQ(PELK_CopyFile(nullptr, src.c_str(), path("long").c_str()), 0);
  EXPECT_EQ(read_file(path("long")), content);

  // Empty source.
  write_file(path("empty"), "");
  EXPECT_EQ(PELK_CopyFile(nullptr, path("empty").c_str(), path("long").c_str()), 0);
  EXPECT_EQ(read_file(path("long")), "");

  LogWatch log;
  EXPECT_EQ(PELK_CopyFile(nullptr, nullptr, src.c_str()), -1);
  EXPECT_EQ(PELK_CopyFile(nullptr, src.c_str(), nullptr), -1);
  EXPECT_EQ(log.count("PELK_CopyFile", "NULL file name find. Abort.\n"), 2);
  EXPECT_EQ(PELK_CopyFile(nullptr, path("missing").c_str(), path("d").c_str()), -1);
  EXPECT_TRUE(log.has("PELK_CopyFile", " Open " + path("missing") + " errno=2\n")) << log.text();
  EXPECT_FALSE(fs::exists(path("d")));

  write_file(path("regular"), "r");
  std::string bad_dst = path("regular/sub/dst");
  EXPECT_EQ(PELK_CopyFile(nullptr, src.c_str(), bad_dst.c_str()), -1);
  EXPECT_TRUE(log.has("PELK_CopyFile", "Open " + bad_dst + " failed. Abort.\n")) << log.text();
}

TEST_F(PelkFileTest, CopyFileNeverReportsALostCopyAsSuccess) {
  std::string src = path("src.bin");
  std::string content = pattern(1000);
  write_file(src, content);

  // Onto itself: opening the destination would empty the source.
  EXPECT_EQ(PELK_CopyFile(nullptr, src.c_str(), src.c_str()), -1);
  fs::create_symlink(src, path("alias"));
  EXPECT_EQ(PELK_CopyFile(nullptr, src.c_str(), path("alias").c_str()), -1);
  EXPECT_EQ(read_file(src), content);

  // A source that opens but cannot be read (a folder) is not an empty file.
  fs::create_directories(path("folder"));
  EXPECT_EQ(PELK_CopyFile(nullptr, path("folder").c_str(), path("out").c_str()), -1);

  // A full file system where only the last buffered bytes do not fit.
  std::string small = path("small");
  fs::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string big = path("big.bin");
  write_file(big, pattern(8192 + 100));
  int ret = PELK_CopyFile(nullptr, big.c_str(), (small + "/dst").c_str());
  umount(small.c_str());
  EXPECT_EQ(ret, -1);
}

TEST_F(PelkFileTest, SetFileAttributes) {
  struct Case {
    const char *name;
    std::string text;
    int expected;
    mode_t mode;  // expected mode after the call
    const char *message;
  };
  const Case cases[] = {
      {"mode, owner and group", "0644:1000:1000", 0, 0644, " stat->st_mode = regular file\n"},
      {"mode only", "0600", 0, 0600, nullptr},
      {"octal without leading zero", "755", 0, 0755, nullptr},
      {"empty fields are skipped", "::0640", 0, 0640, nullptr},
      {"lone separator", ":", -1, 0604, "GetFileAttributes error\n"},
      {"empty text", "", -1, 0604, "GetFileAttributes error\n"},
      {"owner out of range is only reported", "0700:99999999999999999999:1", 0, 0700,
       "strtol errno 34: Numerical result out of range\n\n"},
      {"only the first 29 characters count", "0750:" + std::string(24, '1') + "7", 0, 0750, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("f");
    write_file(file, "x");
    ASSERT_EQ(chmod(file.c_str(), 0604), 0);
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    LogWatch log;
    EXPECT_EQ(PELK_SetFileAttributes(nullptr, file.c_str(), static_cast<uint32_t>(c.text.size() + 1),
                                     c.text.c_str()),
              c.expected);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has("PELK_SetFileAttributes", c.message)) << log.text();
    }
  }
}

TEST_F(PelkFileTest, SetFileAttributesOnLinksFoldersAndBadArguments) {
  std::string target = path("target");
  write_file(target, "t");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, path("link"));
  LogWatch log;
  EXPECT_EQ(PELK_SetFileAttributes(nullptr, path("link").c_str(), 5, "0777"), 0);
  EXPECT_TRUE(log.has("PELK_SetFileAttributes", " stat->st_mode = symbolic link file\n"));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));

  fs::create_directories(path("dir"));
  EXPECT_EQ(PELK_SetFileAttributes(nullptr, path("dir").c_str(), 5, "0711"), 0);
  EXPECT_TRUE(log.has("PELK_SetFileAttributes", " stat->st_mode = directory\n"));
  EXPECT_EQ(fs::status(path("dir")).permissions(), fs::perms(0711));

  struct Case {
    const char *name;
    const char *path;
    uint32_t size;
    const char *text;
    std::string message;
  };
  std::string missing = path("missing");
  const Case cases[] = {
      {"null path", nullptr, 5, "0644", "ui16pFilePath NULL [error]\n"},
      {"null text", target.c_str(), 5, nullptr, "ui8pAttribs NULL [error]\n"},
      {"size zero", target.c_str(), 0, "0644", "ui32AttribSize 0\n"},
      {"missing path", missing.c_str(), 5, "0644", " stat failed with return value: -1\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch case_log;
    EXPECT_EQ(PELK_SetFileAttributes(nullptr, c.path, c.size, c.text), -1);
    EXPECT_TRUE(case_log.has("PELK_SetFileAttributes", c.message)) << case_log.text();
  }
}

}  // namespace

// A file's times can lie past January 2038 (a clock set wrong, times kept from
// elsewhere, or simply the device's age): on the 32-bit device every stat of it
// failed with EOVERFLOW while time_t was 32 bits wide.
TEST_F(PelkFileTest, FilesStampedAfter2038AreHandledLikeAnyOther) {
  const std::string f = path("future"), copy = path("copy");
  write_file(f, "0123456789");
  ASSERT_EQ(std::system(("touch -d '2040-01-01 00:00:00' " + f + " " + dir_.string()).c_str()), 0);
  int32_t fd = open(f, PELK_OPEN_RDONLY);
  EXPECT_EQ(PELK_GetFileSize(nullptr, fd), 10);
  PELK_CloseFile(nullptr, fd);
  EXPECT_EQ(PELK_CheckFileExistence(nullptr, f.c_str()), 0);
  EXPECT_EQ(PELK_CopyFile(nullptr, f.c_str(), copy.c_str()), 0);
  EXPECT_EQ(read_file(copy), "0123456789");
  EXPECT_EQ(PELK_SetFileAttributes(nullptr, f.c_str(), 5, "0600"), 0);
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_GT(static_cast<long long>(st.st_mtime), 2147483647LL) << "the time survives the change";
}
