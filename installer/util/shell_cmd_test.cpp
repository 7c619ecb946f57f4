#include "installer/util/shell_cmd.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "installer/util/file_helpers.h"
#include "tests/support/test_support.h"
#include "tests/support/zip_samples.h"

namespace {

using testsupport::LogWatch;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

// Spelled out here instead of being read from the code under test, so a changed path shows up as a
// failed comparison.
constexpr const char *kScript = "/cache/kovo_fota/tmp.sh";
constexpr const char *kOutput = "/cache/kovo_fota/tmp.txt";
constexpr const char *kOneZip = "/test/zips/one.zip";

class ShellCmdTest : public testsupport::TempDirTest {
 protected:
  // The update-system setting is not tied to the fixture object, so a value of 1 left by a test
  // would put the /recovery prefix on the commands of the next one. The base call still has to
  // follow, because it deletes the temporary folder.
  void TearDown() override {
    set_update_system(-1);
    TempDirTest::TearDown();
  }
};

TEST_F(ShellCmdTest, FixedPathsAndScriptFile) {
  char buf[256];
  LogWatch log;
  get_tmp_sh_path(buf);
  EXPECT_STREQ(buf, kScript);
  get_tmp_sh_out_path(buf);
  EXPECT_STREQ(buf, kOutput);
  EXPECT_TRUE(log.has("get_tmp_sh_path", "sh file:/cache/kovo_fota/tmp.sh\n"));
  EXPECT_TRUE(log.has("get_tmp_sh_out_path", "sh out file:/cache/kovo_fota/tmp.txt\n"));

  fs::remove(kScript);
  EXPECT_EQ(write_sh_file("#!/bin/sh\necho one"), 0);
  EXPECT_EQ(read_file(kScript), "#!/bin/sh\necho one");
  EXPECT_EQ(fs::status(kScript).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(log.has("write_sh_file", "write counts: 18\n\n")) << log.text();
  // Rewritten whole, not appended to.
  EXPECT_EQ(write_sh_file("x"), 0);
  EXPECT_EQ(read_file(kScript), "x");
}

// A full /cache: a script written in part is not run, and the output of the
// command before never answers for the next one.
TEST_F(ShellCmdTest, ShortScriptWriteFailsAndOldOutputIsNeverRead) {
  fs::create_directories(kShellScriptDir);
  ASSERT_EQ(mount("tmpfs", kShellScriptDir, "tmpfs", 0, "size=4k"), 0) << std::strerror(errno);
  // (The log is in the full folder too: only the outcome is checked here.)
  EXPECT_EQ(write_sh_file(std::string(6000, '#').c_str()), -1);
  ASSERT_EQ(umount2(kShellScriptDir, MNT_DETACH), 0);  // the log keeps a file open there

  // A script that ends before its redirection, as a cut one would: the old
  // output is gone, not read back.
  write_file(kOutput, "stale output");
  char out[64] = {};
  EXPECT_LT(exec_and_get_out("exit 0;", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(fs::exists(kOutput));
  EXPECT_EQ(exec_and_get_out("echo fresh", out, sizeof out), 0);
  EXPECT_STREQ(out, "fresh\n");
}

TEST_F(ShellCmdTest, ScriptThatCannotBeWrittenIsNotRun) {
  fs::remove(kScript);
  // A folder at the script's path makes opening it for writing fail even for root, which
  // permission bits would not.
  fs::create_directory(kScript);
  LogWatch log;
  EXPECT_EQ(write_sh_file("x"), -1);
  EXPECT_TRUE(log.has("write_sh_file", "open file fail [/cache/kovo_fota/tmp.sh]\n\n")) << log.text();
  // The command's only effect is to create "ran", so the missing file further down proves that no
  // shell got it.
  EXPECT_EQ(exec_cmd_through_sh(("touch " + path("ran")).c_str()), -1);
  EXPECT_TRUE(log.has("exec_cmd_through_sh", "write command to file fail\n")) << log.text();
  EXPECT_FALSE(fs::exists(path("ran")));
}

TEST_F(ShellCmdTest, ExecCmdThroughShIgnoresExitCodesButNotRunnerFailures) {
  std::string cmd = "touch " + path("ran") + "; exit 3";
  LogWatch log;
  EXPECT_EQ(exec_cmd_through_sh(cmd.c_str()), 0);
  EXPECT_TRUE(fs::exists(path("ran")));
  EXPECT_EQ(read_file(kScript), "#!/bin/sh\n" + cmd) << "the shell line, a newline and the command";
  EXPECT_TRUE(log.has("exec_cmd_through_sh", "cmd is://bin/sh /cache/kovo_fota/tmp.sh \n")) << log.text();
  EXPECT_TRUE(log.has("exec_cmd_through_sh", "execute cmd ://bin/sh /cache/kovo_fota/tmp.sh \n"));

  // A shell killed by a signal did not run its command to the end.
  EXPECT_EQ(exec_cmd_through_sh("kill -KILL $$"), -1);
  EXPECT_TRUE(log.has("exec_cmd_through_sh", "execute cmd fail://bin/sh /cache/kovo_fota/tmp.sh \n"))
      << log.text();
}

TEST_F(ShellCmdTest, SystemPassRunsTheRecoveryShell) {
  set_update_system(1);
  char out[64] = {};
  LogWatch log;
  EXPECT_EQ(exec_and_get_out("echo from recovery", out, sizeof out), 0);
  EXPECT_STREQ(out, "from recovery\n");
  // Any shell would echo the same text; the /recovery prefix in the logged command is what tells
  // the two modes apart.
  EXPECT_TRUE(log.has("exec_and_get_out", "cmd is:/recovery//bin/sh /cache/kovo_fota/tmp.sh \n")) << log.text();
}

TEST_F(ShellCmdTest, ExecAndGetOut) {
  struct Case {
    const char *name;
    std::string cmd;
    uint32_t size;  // given to exec_and_get_out; the buffer is one byte larger
    int status;
    std::string out;  // the first size bytes of the buffer afterwards
  };
  const Case cases[] = {
      {"output", "echo hello", 16, 0, std::string("hello\n") + std::string(10, '\0')},
      {"cut at the caller's size", "echo hello", 4, 0, "hell"},
      {"only 511 bytes are captured", "printf '%0600d' 0", 512, 0, std::string(511, '0') + '\0'},
      {"non-zero exit leaves zero bytes", "sh -c 'echo partial; exit 1'", 16, 1, std::string(16, '\0')},
      {"no output", "true", 16, -1, std::string(16, 'x')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.size + 1, 'x');
    LogWatch log;
    EXPECT_EQ(exec_and_get_out(c.cmd.c_str(), buf.data(), c.size), c.status);
    EXPECT_EQ(buf.substr(0, c.size), c.out);
    EXPECT_EQ(buf[c.size], 'x') << "wrote past the caller's size";
    EXPECT_EQ(read_file(kScript), "#!/bin/sh\n" + c.cmd + " >" + kOutput);
    EXPECT_EQ(log.has("exec_and_get_out", "pelk_system_outdata fail, cmd://bin/sh /cache/kovo_fota/tmp.sh ; "
                                          "out_path:/cache/kovo_fota/tmp.txt!\n\n"),
              c.status < 0)
        << log.text();
  }
}

TEST_F(ShellCmdTest, CommandTooLongForTheScriptIsRefusedNotCut) {
  // "#!/bin/sh\n" + command + " >/cache/kovo_fota/tmp.txt" must fit in 1023 characters.
  const size_t room = 1023 - 10 - std::strlen(" >/cache/kovo_fota/tmp.txt");
  std::string fitting = "echo " + std::string(room - 5, 'y');
  char out[512];
  EXPECT_EQ(exec_and_get_out(fitting.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::string(511, 'y'));

  // Cut, the script would lose its redirection and the previous output would
  // be read back as this command's.
  write_file(kOutput, "stale output\n");
  std::string too_long = fitting + "z";
  std::memset(out, 'x', sizeof out);
  LogWatch log;
  EXPECT_EQ(exec_and_get_out(too_long.c_str(), out, sizeof out), -1);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'x'));
  EXPECT_TRUE(log.has("exec_and_get_out", "command too long (1024 bytes), not run\n")) << log.text();

  std::string plain_too_long = "touch " + path("ran") + " " + std::string(1013 - path("ran").size(), 'q');
  EXPECT_EQ(exec_cmd_through_sh(plain_too_long.c_str()), -1);
  EXPECT_FALSE(fs::exists(path("ran")));
}

TEST_F(ShellCmdTest, ShellFindsTheDeviceToolsWithAnEmptyEnvironment) {
  ::setenv("SHELL_CMD_PROBE", "leak", 1);
  char out[512] = {};
  // The braces send the output of the whole list to the file; without them only env would be
  // captured. The last byte of out is held back and stays zero as terminator.
  int status = exec_and_get_out("{ unzip 2>&1 | head -n 1; ls /cache/kovo_fota; free | head -n 1; env; }", out,
                                sizeof out - 1);
  ::unsetenv("SHELL_CMD_PROBE");
  EXPECT_EQ(status, 0);
  std::string text(out);
  EXPECT_NE(text.find("BusyBox"), std::string::npos) << text;
  EXPECT_NE(text.find("tmp.sh\n"), std::string::npos) << text;
  EXPECT_NE(text.find("total"), std::string::npos) << text;
  // env prints what the shell inherited, so the variable set in this process must not show up.
  EXPECT_EQ(text.find("SHELL_CMD_PROBE"), std::string::npos) << text;
}

TEST_F(ShellCmdTest, UnzipCreatesTheFolderChain) {
  const testsupport::ZipEntry one = testsupport::one_zip_entry();
  fs::create_directories(path("l1"));
  std::string dest = path("l1/l2/l3");
  LogWatch log;
  EXPECT_EQ(unzip_file_to_directory(kCompressZipFs, kOneZip, dest.c_str()), 0);
  EXPECT_EQ(read_file(dest + "/" + one.name), one.data);
  for (const char *level : {"l1/l2", "l1/l2/l3"})
    EXPECT_EQ(fs::status(path(level)).permissions() & fs::perms::all, fs::perms(0755)) << level;
  EXPECT_EQ(log.text().find("create "), std::string::npos) << log.text();

  // A trailing slash, and a second extraction over the first one.
  EXPECT_EQ(unzip_file_to_directory(kCompressZipFile, kOneZip, (dest + "/").c_str()), 0);
  EXPECT_EQ(read_file(dest + "/" + one.name), one.data);
}

TEST_F(ShellCmdTest, UnzipTypeAndMissingArchive) {
  std::string dest = path("a/b");
  LogWatch log;
  EXPECT_EQ(unzip_file_to_directory(2, kOneZip, dest.c_str()), -1);
  EXPECT_TRUE(log.has("unzip_file_to_directory", "undefine compress file type:2\n")) << log.text();
  EXPECT_TRUE(fs::is_directory(dest)) << "folders are made before the type is checked";
  EXPECT_TRUE(fs::is_empty(dest));

  // unzip runs and fails, which is not examined here.
  std::string missing = path("missing.zip");
  EXPECT_EQ(unzip_file_to_directory(kCompressZipFile, missing.c_str(), dest.c_str()), 0);
  EXPECT_TRUE(log.has("unzip_file_to_directory", "zip file is not exist! " + missing + "\n")) << log.text();
  EXPECT_TRUE(log.has("exec_cmd_through_sh", "execute cmd ://bin/sh /cache/kovo_fota/tmp.sh \n"));
  EXPECT_TRUE(fs::is_empty(dest));

  // A folder where the chain needs one.
  write_file(path("file"), "x");
  std::string blocked = path("file/sub");
  EXPECT_EQ(unzip_file_to_directory(kCompressZipFile, kOneZip, blocked.c_str()), -1);
  EXPECT_TRUE(log.has("unzip_file_to_directory", "mkdir error:" + blocked + "\n")) << log.text();
}

// Each name would run a command or split a word if it reached the shell
// unquoted; the canaries it would create must never appear.
TEST_F(ShellCmdTest, HostileNamesStayOneLiteralWord) {
  const char *names[] = {
      "sp ace",
      "quo'te",
      "dq\"uote",
      "dol$(touch injected_dollar)lar",
      "$HOME${PATH}",
      "back`touch injected_back`quote",
      "semi;touch injected_semi;colon",
      "new\nline",
      "nl\ntouch injected_newline\n",
      "amp&&touch injected_amp|pipe>redir",
      "glob*?[a] back\\slash ~tilde #hash",
      "'; touch injected_quote; '",
  };
  // Canaries (names hold no "/") would land in the working folder.
  char *old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const testsupport::ZipEntry one = testsupport::one_zip_entry();
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::string zip = path(std::string(name) + ".zip");
    fs::copy_file(kOneZip, zip);
    std::string folder = path(name);
    std::string dest = folder + "/out";

    EXPECT_EQ(unzip_file_to_directory(kCompressZipFile, zip.c_str(), dest.c_str()), 0);
    EXPECT_EQ(read_file(dest + "/" + one.name), one.data);

    char listing[256] = {};
    EXPECT_EQ(get_directory_file_name(dest.c_str(), listing, sizeof listing - 1), 0);
    EXPECT_EQ(std::string(listing), std::string(one.name) + "\n");
    EXPECT_EQ(get_directory_file_name(folder.c_str(), listing, sizeof listing - 1), 0);
    EXPECT_EQ(std::string(listing), "out\n");
  }
  ASSERT_EQ(chdir(old), 0);
  std::free(old);
  // Nothing was extracted anywhere else, and nothing ran: the folder holds
  // exactly one archive and one folder per name.
  size_t entries = 0;
  for (const auto &entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("injected")) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2 * std::size(names));
  for (const char *elsewhere : {"/", "/tmp", "/cache/kovo_fota"}) {
    for (const auto &entry : fs::directory_iterator(elsewhere))
      EXPECT_FALSE(entry.path().filename().string().starts_with("injected")) << entry.path();
    EXPECT_FALSE(fs::exists(fs::path(elsewhere) / one.name));
  }
}

TEST_F(ShellCmdTest, RelativePathsStartingWithDashAreNotOptions) {
  const testsupport::ZipEntry one = testsupport::one_zip_entry();
  fs::copy_file(kOneZip, path("-l.zip"));
  char *old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  int unzipped = unzip_file_to_directory(kCompressZipFile, "-l.zip", "-out");
  char listing[256] = {};
  int listed = get_directory_file_name("-out", listing, sizeof listing - 1);
  ASSERT_EQ(chdir(old), 0);
  std::free(old);
  EXPECT_EQ(unzipped, 0);
  EXPECT_EQ(read_file(path("-out/") + one.name), one.data);
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(std::string(listing), std::string(one.name) + "\n");
}

TEST_F(ShellCmdTest, DirectoryListing) {
  fs::create_directories(path("one"));
  write_file(path("one/only.txt"), "x");
  fs::create_directories(path("two"));
  write_file(path("two/b"), "x");
  write_file(path("two/a"), "x");
  fs::create_directories(path("empty"));
  struct Case {
    const char *folder;
    int status;  // 1: any exit status of ls above 0
    std::string listing;
  };
  const Case cases[] = {
      {"one", 0, std::string("only.txt\n") + std::string(7, '\0')},
      {"two", 0, std::string("a\nb\n") + std::string(12, '\0')},
      {"empty", -1, std::string(16, 'x')},
      {"missing", 1, std::string(16, '\0')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder);
    char out[17];
    std::memset(out, 'x', sizeof out);
    LogWatch log;
    int status = get_directory_file_name(path(c.folder).c_str(), out, 16);
    if (c.status == 1) {
      EXPECT_GT(status, 0);
    } else {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(std::string(out, 16), c.listing);
    EXPECT_EQ(out[16], 'x');
    EXPECT_EQ(read_file(kScript), "#!/bin/sh\nls '" + path(c.folder) + "' >" + kOutput);
    EXPECT_EQ(log.has("get_directory_file_name", "pelk_system_outdata fail!\n\n"), c.status < 0) << log.text();
  }
}

}  // namespace
