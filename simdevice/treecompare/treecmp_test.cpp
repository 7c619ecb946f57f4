// The tree comparison of the simulated device's checks: each kind of difference
// found and named, nothing found in equal trees, links never followed; the
// command line and the archives as the scripts use them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simdevice/treecompare/tree_compare.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::run;
using testsupport::RunResult;

// The wrapper test cuts this path at its last slash, so it needs a folder part.
const std::string kTreeCmp = TREECMP;
// Must match the program's text byte for byte, because CommandLineForms compares the whole of
// stderr.
const std::string kUsage = "usage: treecmp [--owners] [--max N] [--quiet] TREE WANTED\n";

// Runs the real program on folders made by shell commands. googletest builds a new fixture for
// each test, so changes to have and want do not carry over.
class TreeCmp : public ::testing::Test {
 protected:
  // Two copies of one tree of every kind of entry; "have" is then changed.
  void SetUp() override {
    // mknod for a device, and chown in later tests, need root. The expected modes 0755 and 0644
    // rest on a umask of 022, and the owner 0:0 on root making the files. cp -a keeps modes,
    // owners, links and special files, so the two trees start out equal.
    RunResult r = sh("mkdir -p want/etc/ssl want/bin want/empty && cd want\n"
                     "echo tool > bin/tool; chmod 4755 bin/tool\n"
                     "printf 'a=1\\n' > etc/cfg; chmod 600 etc/cfg; echo cert > etc/ssl/ca.pem\n"
                     "ln -s tool bin/link; ln -s / etc/root; mkfifo pipe; mknod null c 1 3\n"
                     "echo spaced > 'a name'; printf x > 'new\nline'\n"
                     "cd .. && cp -a want have");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The cd stands on a line of its own before the script, so relative names in every script start
  // from the temporary folder. The status is that of the script's last command.
  RunResult sh(const std::string &script) { return run({"/bin/sh", "-c", "cd " + dir_.path() + "\n" + script}); }
  // have comes first and want second, so "extra" means in have only and the value after "want" is
  // the one from want.
  RunResult cmp(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {kTreeCmp};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir_ / "have");
    argv.push_back(dir_ / "want");
    return run(argv);
  }
  testsupport::TempDir dir_;
};

TEST_F(TreeCmp, NamesEachDifference) {
  struct Case {
    const char *name;
    std::string change;  // shell commands run in "have"
    std::string out;     // the difference lines and the count
  };
  // Sizes count the line end that echo writes: "cert" is 5 bytes and "more" adds 5, hence 10
  // against 5; "other" is 6 against 7 for "spaced". An empty out stands for equal trees, with no
  // count line.
  const Case cases[] = {
      {"equal trees", "true", ""},
      {"times and hard links do not count", "touch -d 2001-01-01 bin/tool; ln etc/cfg hard; rm hard", ""},
      {"content of the same size", "printf 'a=2\\n' > etc/cfg", "content etc/cfg: same size\n1 difference\n"},
      {"content of another size", "echo more >> etc/ssl/ca.pem",
       "content etc/ssl/ca.pem: 10 bytes, want 5 bytes\n1 difference\n"},
      {"mode", "chmod 755 bin/tool", "mode bin/tool: 0755, want 4755\n1 difference\n"},
      {"mode of the top folder", "chmod 700 .", "mode .: 0700, want 0755\n1 difference\n"},
      {"link target", "ln -sfn /bin/tool bin/link", "target bin/link: -> /bin/tool, want -> tool\n1 difference\n"},
      {"type", "rm bin/link; echo tool > bin/link", "type bin/link: file, want link\n1 difference\n"},
      {"device numbers", "rm null; mknod null c 1 5", "device null: 1:5, want 1:3\n1 difference\n"},
      {"device numbers past a byte", "rm null; mknod null c 300 70000",
       "device null: 300:70000, want 1:3\n1 difference\n"},
      {"extra and missing, a folder once", "rm -r etc; mkdir -p more/deep; echo x > more/deep/f",
       "missing etc\nextra more\n2 differences\n"},
      {"names with spaces and line breaks", "echo other > 'a name'; rm 'new\nline'",
       "content a name: 6 bytes, want 7 bytes\nmissing new\nline\n2 differences\n"},
      {"owners only when asked", "chown 1:2 etc/cfg; chown -h 3:4 bin/link", ""},
      // A folder before its longer-named neighbours, bytes in byte order.
      {"path order", "echo more >> etc/ssl/ca.pem; touch etc/ssl-old etc/Zed etc/\xc3\xa9",
       "extra etc/Zed\ncontent etc/ssl/ca.pem: 10 bytes, want 5 bytes\nextra etc/ssl-old\nextra etc/\xc3\xa9\n"
       "4 differences\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for every case, so that one change cannot show up in the next case's output.
    ASSERT_EQ(sh("rm -rf have && cp -a want have && cd have && " + c.change).status, 0);
    RunResult r = cmp();
    EXPECT_EQ(r.out, c.out) << r.err;
    // The status follows from the expected text: no output goes with 0, any difference with 1.
    EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TreeCmp, OwnersCountWhenAsked) {
  // With -h the link's own owner changes, not that of bin/tool, which would otherwise be named in
  // the output.
  ASSERT_EQ(sh("chown 1:2 have/etc/cfg; chown -h 3:4 have/bin/link").status, 0);
  RunResult r = cmp({"--owners"});
  EXPECT_EQ(r.out, "owner bin/link: 3:4, want 0:0\nowner etc/cfg: 1:2, want 0:0\n2 differences\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(TreeCmp, MaxAndQuietShortenTheListButNotTheStatus) {
  // Three files whose modes were 4755, 0600 and 0644 all become 0700, which gives exactly three
  // mode lines.
  ASSERT_EQ(sh("cd have && chmod 700 bin/tool etc/cfg etc/ssl/ca.pem").status, 0);
  RunResult r = cmp({"--max", "1"});
  // Only the first line in path order is shown, but the count still says 3.
  EXPECT_EQ(r.out, "mode bin/tool: 0700, want 4755\n3 differences\n");
  EXPECT_EQ(r.status, 1);
  r = cmp({"--quiet"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(TreeCmp, ArchivesAreTreesToo) {
  // cpio takes names by lines.
  ASSERT_EQ(sh("rm want/new* have/new* && cd want && tar -cf ../want.tar . &&"
               " find . | /bin/busybox cpio -o -H newc > ../want.cpio 2>/dev/null")
                .status, 0);
  // Each archive is tried on both sides, since either operand may be one. Status 0 also shows that
  // the links, the fifo and the device come through the archive unchanged.
  for (const char *archive : {"want.tar", "want.cpio"}) {
    SCOPED_TRACE(archive);
    RunResult r = run({kTreeCmp, dir_ / "have", dir_ / archive});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = run({kTreeCmp, dir_ / archive, dir_ / "have"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  // Shows that an archive is really compared and not just accepted: "changed" and its line end are
  // 8 bytes, "cert" and its line end 5.
  ASSERT_EQ(sh("echo changed > have/etc/ssl/ca.pem").status, 0);
  RunResult r = run({kTreeCmp, dir_ / "have", dir_ / "want.tar"});
  EXPECT_EQ(r.out, "content etc/ssl/ca.pem: 8 bytes, want 5 bytes\n1 difference\n");
}

TEST_F(TreeCmp, TroubleIsStatusTwo) {
  // The link points to a good folder, yet it must be refused as an operand: TreeSource looks at
  // the link itself.
  ASSERT_EQ(sh("ln -s want link").status, 0);
  // In order: a missing operand, a regular file that is no archive, a link, too few operands, and
  // an unknown option. The first three fail in TreeSource::open, the last two before any tree is
  // opened.
  const std::vector<std::string> bad[] = {
      {kTreeCmp, dir_ / "have", dir_ / "nothing"},
      {kTreeCmp, dir_ / "have/etc/cfg", dir_ / "want"},
      {kTreeCmp, dir_ / "link", dir_ / "want"},
      {kTreeCmp, dir_ / "have"},
      {kTreeCmp, "--colour", dir_ / "have", dir_ / "want"},
  };
  for (const auto &argv : bad) {
    SCOPED_TRACE(argv[1] + " " + argv.back());
    RunResult r = run(argv);
    EXPECT_EQ(r.status, 2);
    // Only asks for some message; the exact texts of command line errors are checked in
    // CommandLineForms.
    EXPECT_NE(r.err, "");
  }
}

// A socket, which no shell command makes.
void make_socket(const std::string &path) {
  // Zeroed, because the memcpy below does not copy the null that ends the path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, which leaves room for that null. A failed ASSERT here returns from this helper
  // only, and the test that called it goes on.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
  // Closing the descriptor leaves the socket's entry in the folder, which is all the comparison
  // needs.
  close(fd);
}

// A type difference names both kinds, and nothing else of the entry counts.
TEST_F(TreeCmp, TypeNamesBothKinds) {
  struct Case {
    std::string change;  // shell commands run in "have"
    std::string socket;  // then a socket made there, unless ""
    std::string out;
  };
  // The first case also changes the mode and puts a file inside the new folder, to show that
  // neither adds a line once the type differs.
  const Case cases[] = {
      {"rm bin/tool; mkdir -m 700 bin/tool; touch bin/tool/x", "", "type bin/tool: folder, want file\n"},
      {"rmdir empty; mkfifo empty", "", "type empty: fifo, want folder\n"},
      {"rm pipe; mknod pipe b 7 0", "", "type pipe: block device, want fifo\n"},
      {"rm null; ln -s /dev/null null", "", "type null: link, want character device\n"},
      {"rm bin/link; mknod bin/link c 1 3", "", "type bin/link: character device, want link\n"},
      {"rm 'a name'", "a name", "type a name: socket, want file\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_EQ(sh("rm -rf have && cp -a want have && cd have && " + c.change).status, 0);
    // The name must be free, as bind does not replace an existing entry; the case's change has
    // removed the file first.
    if (!c.socket.empty()) make_socket(dir_ / "have/" + c.socket);
    // Owners are asked for too, so that an owner line after a type line would be noticed.
    RunResult r = cmp({"--owners"});
    EXPECT_EQ(r.out, c.out + "1 difference\n") << r.err;
    EXPECT_EQ(r.status, 1);
  }
}

// Files are read in pieces of a megabyte: a change on either side of a
// piece's end is found.
TEST_F(TreeCmp, ContentOfTheSameSizeIsComparedToTheLastByte) {
  std::vector<uint8_t> big = testsupport::firmware_image((5u << 20) / 2, 7);
  testsupport::write_bytes(dir_ / "want/big", big);
  testsupport::write_bytes(dir_ / "have/big", big);
  // Equal big files first, so that the differences below can come only from the changed byte.
  EXPECT_EQ(cmp().status, 0);
  // The first byte, the last of the first piece (1048575), the first of the second piece (1048576)
  // and the very last byte, which lies in a piece that is not full.
  for (size_t at : {size_t{0}, (size_t{1} << 20) - 1, size_t{1} << 20, big.size() - 1}) {
    SCOPED_TRACE(at);
    // Starts from the unchanged bytes each time, so exactly one byte differs.
    std::vector<uint8_t> changed = big;
    // Flipping one bit changes the byte whatever its value was.
    changed[at] ^= 0x01;
    testsupport::write_bytes(dir_ / "have/big", changed);
    RunResult r = cmp();
    EXPECT_EQ(r.out, "content big: same size\n1 difference\n");
    EXPECT_EQ(r.status, 1);
  }
}

// The command line as scripts have always written it.
TEST_F(TreeCmp, CommandLineForms) {
  ASSERT_EQ(sh("cd have && chmod 700 bin/tool etc/cfg etc/ssl/ca.pem").status, 0);
  const std::string all = "mode bin/tool: 0700, want 4755\nmode etc/cfg: 0700, want 0600\n"
                          "mode etc/ssl/ca.pem: 0700, want 0644\n3 differences\n";
  // The output for a limit of 2: two of the three lines, with the count still whole.
  const std::string two = "mode bin/tool: 0700, want 4755\nmode etc/cfg: 0700, want 0600\n3 differences\n";
  struct Case {
    std::vector<std::string> args;  // HAVE and WANT stand for the trees
    int status;
    std::string out, err;
  };
  // Cut-short names and options after the operands need POSIXLY_CORRECT to be unset where the
  // program runs. In "-qx" the q is accepted and the x is then refused. After "--" the "-q" is an
  // operand, which makes three, so the usage text comes without a warning before it.
  const Case cases[] = {
      {{"HAVE", "WANT"}, 1, all, ""},
      {{"--max=2", "HAVE", "WANT"}, 1, two, ""},
      {{"--ma", "2", "HAVE", "WANT"}, 1, two, ""},
      {{"HAVE", "WANT", "--max", "2"}, 1, two, ""},
      {{"HAVE", "--max", "2", "WANT"}, 1, two, ""},
      {{"--max", "0", "HAVE", "WANT"}, 1, "3 differences\n", ""},
      {{"--max", "-1", "HAVE", "WANT"}, 1, all, ""},
      {{"--max", "7", "HAVE", "WANT"}, 1, all, ""},
      {{"--max", "1", "--max", "2", "HAVE", "WANT"}, 1, two, ""},
      {{"-q", "HAVE", "WANT"}, 1, "", ""},
      {{"--qu", "HAVE", "WANT"}, 1, "", ""},
      {{"--", "HAVE", "WANT"}, 1, all, ""},
      {{"--max", "two", "HAVE", "WANT"}, 2, "", "Value \"two\" invalid for option max (number expected)\n" + kUsage},
      {{"--max=", "HAVE", "WANT"}, 2, "", "Option max requires an argument\n" + kUsage},
      {{"HAVE", "WANT", "--max"}, 2, "", "Option max requires an argument\n" + kUsage},
      {{"--owners=yes", "HAVE", "WANT"}, 2, "", "Option owners does not take an argument\n" + kUsage},
      {{"-o", "HAVE", "WANT"}, 2, "", "Unknown option: o\n" + kUsage},
      {{"-qx", "HAVE", "WANT"}, 2, "", "Unknown option: x\n" + kUsage},
      {{"--Quiet", "HAVE", "WANT"}, 2, "", "Unknown option: Quiet\n" + kUsage},
      {{"--", "-q", "HAVE", "WANT"}, 2, "", kUsage},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {kTreeCmp};
    std::string shown;
    for (const std::string &a : c.args) {
      // The paths are known only at run time, so the table holds placeholders, swapped only where
      // the whole argument matches.
      argv.push_back(a == "HAVE" ? dir_ / "have" : a == "WANT" ? dir_ / "want" : a);
      shown += " " + a;
    }
    SCOPED_TRACE(shown);
    RunResult r = run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Unpacked archives keep the top folder's mode and the owners, and their
// temporary folders go, whatever the outcome.
TEST_F(TreeCmp, ArchivesKeepModesAndOwnersAndLeaveNothingBehind) {
  // Only want changes: have keeps 0755 for the top folder and etc/ssl and 0:0 for etc/cfg. Both
  // archives are made from ".", so they hold an entry for the top folder, whose mode can then be
  // restored.
  ASSERT_EQ(sh("rm want/new* have/new* && chmod 750 want && chown 1:2 want/etc/cfg && chmod 555 want/etc/ssl &&"
               " cd want && tar -cf ../want.tar . && find . | /bin/busybox cpio -o -H newc > ../want.cpio 2>/dev/null"
               " && cd .. && mkdir tmp")
                .status, 0);
  // temp_parent tries TMPDIR first, so whatever the program leaves behind would appear in this
  // folder.
  const std::string env = "TMPDIR=" + dir_ / "tmp";
  for (const char *archive : {"want.tar", "want.cpio"}) {
    SCOPED_TRACE(archive);
    RunResult r = run({"/usr/bin/env", env, kTreeCmp, "--owners", dir_ / "have", dir_ / archive});
    EXPECT_EQ(r.out, "mode .: 0755, want 0750\nowner etc/cfg: 0:0, want 1:2\nmode etc/ssl: 0755, want 0555\n"
                     "3 differences\n")
        << r.err;
    // Both operands are unpacked in one run, each into its own temporary folder.
    EXPECT_EQ(run({"/usr/bin/env", env, kTreeCmp, dir_ / archive, dir_ / archive}).status, 0);
    // The second operand fails after the first was unpacked, so cleaning up on the way out with
    // status 2 is covered as well.
    EXPECT_EQ(run({"/usr/bin/env", env, kTreeCmp, dir_ / archive, dir_ / "have/etc/cfg"}).status, 2);
  }
  // ls -A also lists hidden names, so an empty output means that nothing at all is left.
  EXPECT_EQ(sh("ls -A tmp").out, "");
}

// Scripts run the program through simdevice/treecmp.
TEST_F(TreeCmp, TheScriptWrapperRunsTheProgram) {
  ASSERT_EQ(sh("echo changed > have/etc/cfg").status, 0);
  // DEVROOT_HOST_BIN gets the folder part of the program's path, without the last slash.
  RunResult r = run({"/usr/bin/env", "DEVROOT_HOST_BIN=" + kTreeCmp.substr(0, kTreeCmp.rfind('/')), TREECMP_SCRIPT,
                     "--max", "1", dir_ / "have", dir_ / "want"});
  // "changed" with its line end is 8 bytes, "a=1" with its own 4. Text and status must reach the
  // caller through the wrapper unaltered.
  EXPECT_EQ(r.out, "content etc/cfg: 8 bytes, want 4 bytes\n1 difference\n") << r.err;
  EXPECT_EQ(r.status, 1);
}

// After an update that gave up, each entry must be the old one or the new
// one: a file list half applied is fine entry by entry, a file half written is not.
TEST_F(TreeCmp, StateNamesEntriesNeitherOldNorNew) {
  // new differs from old in three entries: etc/cfg changed, bin/link gone, added put in. dev takes
  // the first and third from new and keeps the link from old; the last line then spoils four
  // entries.
  RunResult r = sh("cp -a want old && cp -a want new && echo v2 > new/etc/cfg && rm new/bin/link && echo add > new/added\n"
                   "cp -a old dev && echo v2 > dev/etc/cfg && echo add > dev/added\n"  // two lines done, the link kept
                   "echo torn > dev/etc/ssl/ca.pem && rm dev/bin/tool && chmod 700 dev/empty && echo x > dev/stray");
  ASSERT_EQ(r.status, 0) << r.err;
  const simdevice::TreeState t = simdevice::tree_state(dir_ / "old", dir_ / "new", dir_ / "dev");
  // In order of the whole path. bin/tool is listed although it is gone from dev, because it exists
  // in both other trees; stray because it exists in neither.
  EXPECT_EQ(t.neither, (std::vector<std::string>{"bin/tool", "empty", "etc/ssl/ca.pem", "stray"}));
  EXPECT_EQ(t.old_ones, 1u);  // bin/link, kept as it was
  EXPECT_TRUE(simdevice::tree_state(dir_ / "old", dir_ / "new", dir_ / "new").neither.empty());
  // The three entries in which old and new differ; added counts because its absence is the old
  // state.
  EXPECT_EQ(simdevice::tree_state(dir_ / "old", dir_ / "new", dir_ / "old").old_ones, 3u);
}

}  // namespace
