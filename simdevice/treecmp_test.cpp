// The tree comparison of the simulated device's checks: each kind of difference
// found and named, nothing found in equal trees, links never followed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using testsupport::run;
using testsupport::RunResult;

// TREECMP is a string literal that the build defines: the path of the program under test.
const std::string kTreeCmp = TREECMP;

// Each test starts from its own temporary folder with "want", the expected tree, and "have", its
// exact copy. A test spoils "have" through sh() and then looks at what cmp() reports.
class TreeCmp : public ::testing::Test {
 protected:
  // Two copies of one tree of every kind of entry; "have" is then changed.
  void SetUp() override {
    // Mode 4755 puts a bit beyond the nine permission bits under test. The link etc/root points at
    // /, so a comparison that followed links would walk the whole file system. Making the device
    // node needs root. cp -a keeps modes, links, nodes and owners; a plain copy would already
    // differ.
    RunResult r = sh("mkdir -p want/etc/ssl want/bin want/empty && cd want\n"
                     "echo tool > bin/tool; chmod 4755 bin/tool\n"
                     "printf 'a=1\\n' > etc/cfg; chmod 600 etc/cfg; echo cert > etc/ssl/ca.pem\n"
                     "ln -s tool bin/link; ln -s / etc/root; mkfifo pipe; mknod null c 1 3\n"
                     "echo spaced > 'a name'; printf x > 'new\nline'\n"
                     "cd .. && cp -a want have");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult sh(const std::string &script) { return run({"/bin/sh", "-c", "cd " + dir_.path() + "\n" + script}); }
  // Options go before the two folders, and "have" before "want": the order decides which side a
  // message calls wanted, and what is "missing" or "extra".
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
  // Sizes count the line break of echo: ca.pem goes from "cert" (5 bytes) to "cert" and "more"
  // (10), and 'a name' from 7 to 6. Lines come in name order, so etc stands before more, and a
  // missing or extra folder gives one line whatever it holds. Equal trees print nothing, not even
  // a count.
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
      {"extra and missing, a folder once", "rm -r etc; mkdir -p more/deep; echo x > more/deep/f",
       "missing etc\nextra more\n2 differences\n"},
      {"names with spaces and line breaks", "echo other > 'a name'; rm 'new\nline'",
       "content a name: 6 bytes, want 7 bytes\nmissing new\nline\n2 differences\n"},
      {"owners only when asked", "chown 1:2 etc/cfg; chown -h 3:4 bin/link", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // "have" is made anew from "want" for each case, so that changes do not add up and each
    // expected text stands alone.
    ASSERT_EQ(sh("rm -rf have && cp -a want have && cd have && " + c.change).status, 0);
    RunResult r = cmp();
    EXPECT_EQ(r.out, c.out) << r.err;
    // The expected status follows from the expected text: 0 with no difference, 1 with at least
    // one.
    EXPECT_EQ(r.status, c.out.empty() ? 0 : 1);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TreeCmp, OwnersCountWhenAsked) {
  ASSERT_EQ(sh("chown 1:2 have/etc/cfg; chown -h 3:4 have/bin/link").status, 0);
  RunResult r = cmp({"--owners"});
  // chown -h changes the link itself; without it the owner of bin/tool would change and the report
  // would name that file. The wanted 0:0 holds because root made the trees.
  EXPECT_EQ(r.out, "owner bin/link: 3:4, want 0:0\nowner etc/cfg: 1:2, want 0:0\n2 differences\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(TreeCmp, MaxAndQuietShortenTheListButNotTheStatus) {
  ASSERT_EQ(sh("cd have && chmod 700 bin/tool etc/cfg etc/ssl/ca.pem").status, 0);
  RunResult r = cmp({"--max", "1"});
  // All three modes change, yet one line is printed: the limit cuts the list, while the count
  // still covers every difference.
  EXPECT_EQ(r.out, "mode bin/tool: 0700, want 4755\n3 differences\n");
  EXPECT_EQ(r.status, 1);
  r = cmp({"--quiet"});
  // Quiet drops the count line as well, which leaves the status as the only answer.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(TreeCmp, ArchivesAreTreesToo) {
  // cpio takes names by lines.
  ASSERT_EQ(sh("rm want/new* have/new* && cd want && tar -cf ../want.tar . &&"
               " find . | /bin/busybox cpio -o -H newc > ../want.cpio 2>/dev/null")
                .status, 0);
  // Each archive is compared from both sides, since either argument may be one. Neither direction
  // may report anything.
  for (const char *archive : {"want.tar", "want.cpio"}) {
    SCOPED_TRACE(archive);
    RunResult r = run({kTreeCmp, dir_ / "have", dir_ / archive});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = run({kTreeCmp, dir_ / archive, dir_ / "have"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  ASSERT_EQ(sh("echo changed > have/etc/ssl/ca.pem").status, 0);
  RunResult r = run({kTreeCmp, dir_ / "have", dir_ / "want.tar"});
  // The archive was packed before the change, so it still holds the 5 bytes of "cert" against the
  // 8 of "changed".
  EXPECT_EQ(r.out, "content etc/ssl/ca.pem: 8 bytes, want 5 bytes\n1 difference\n");
}

TEST_F(TreeCmp, TroubleIsStatusTwo) {
  // In order: a tree that does not exist, a plain file that is neither folder nor archive, a
  // missing second tree, and an unknown option. Status 2 keeps these apart from 1, which means
  // that the trees differ.
  const std::vector<std::string> bad[] = {
      {kTreeCmp, dir_ / "have", dir_ / "nothing"},
      {kTreeCmp, dir_ / "have/etc/cfg", dir_ / "want"},
      {kTreeCmp, dir_ / "have"},
      {kTreeCmp, "--colour", dir_ / "have", dir_ / "want"},
  };
  for (const auto &argv : bad) {
    SCOPED_TRACE(argv.back());
    RunResult r = run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err, "");
  }
}

}  // namespace
