// The sample firmware: the same bytes on every run, and a file-system partition
// whose two trees differ in every way a release can change a tree.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::run;
using testsupport::RunResult;

const std::string kSampleFw = SAMPLEFW, kTreeCmp = TREECMP, kLzmaAlone = LZMA_ALONE;

class SampleFw : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, and generates the firmware twice with the same
  // arguments. The tests share both outputs, so one that needs other files puts them beside "a"
  // and "b".
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    for (const char *out : {"a", "b"}) {
      RunResult r = run({kSampleFw, *dir_ / out});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path(const std::string &rel) { return *dir_ / rel; }
  static testsupport::TempDir *dir_;
};

testsupport::TempDir *SampleFw::dir_;

TEST_F(SampleFw, SameBytesEveryRun) {
  for (const char *tree : {"old/userfs", "new/userfs"}) {
    RunResult r = run({kTreeCmp, path(std::string("a/") + tree), path(std::string("b/") + tree)});
    EXPECT_EQ(r.status, 0) << tree << "\n" << r.out << r.err;
  }
  // EXPECT_TRUE on a plain comparison keeps the failure message to the file name; EXPECT_EQ would
  // print the contents of whole images.
  for (const char *file : {"manifest.json", "layout.json", "old/cpuap.img", "new/mmi.img"})
    EXPECT_TRUE(read_file(path(std::string("a/") + file)) == read_file(path(std::string("b/") + file))) << file;
}

// The same bytes from every build: CI makes them with GCC and with clang, and
// the benchmarks and the tests' figures take them as given. The digest is of
// sha256sum's listing of every file, in name order.
TEST_F(SampleFw, SameBytesFromEveryCompiler) {
  // The cd keeps the temporary path out of the listed names, and so out of the digest. Null
  // separators keep odd names whole. The pipeline's status is that of the last sha256sum, so
  // trouble in find or sort shows up as another digest.
  RunResult r = run({"/bin/sh", "-c",
                     "cd '" + path("a") + "' && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum"});
  ASSERT_EQ(r.status, 0) << r.err;
  // sha256sum prints 64 hex digits and then a name, which is cut off here. Only regular files are
  // listed, so modes, links and empty folders do not affect the digest.
  EXPECT_EQ(r.out.substr(0, 64), "b9e5030096d6016bb6f442752d6b0d352fe6efcf5bb15c3a441526f09273c68e");
}

// Help and mistakes on the command line: the right exit status, a reason, and
// no folder made from an option.
TEST_F(SampleFw, CommandLineMistakesMakeNoFolder) {
  testsupport::TempDir cwd;
  // Cases with "out" first check that a mistake later on the line is found before the folder is
  // made.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;  // in standard error, or standard output for help
  } cases[] = {
      {{"--help"}, 0, "usage: fota_samplefw OUTDIR"},
      {{"-h"}, 0, "--no-fs"},
      {{}, 2, "no output folder given"},
      {{"--nofs"}, 2, "unknown option '--nofs'"},
      {{"out", "--one"}, 2, "--one needs a size"},
      {{"out", "--one", "12x"}, 2, "not '12x'"},
      {{"out", "--one", "0"}, 2, "from 1 to 1024"},
      {{"out", "other"}, 2, "more than one output folder"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::string cmd = "cd " + cwd.path() + " && " + kSampleFw;
    for (const std::string &a : c.args) cmd += " '" + a + "'";
    RunResult r = run({"/bin/sh", "-c", cmd});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
    // ls -A shows hidden entries too. The cases share one folder, so something left by one fails
    // the later ones as well.
    RunResult left = run({"/bin/sh", "-c", "ls -A " + cwd.path()});
    EXPECT_EQ(left.out, "") << "made a folder";
  }
}

TEST_F(SampleFw, ManifestAndLayoutNameTheFileSystem) {
  const std::string manifest = read_file(path("a/manifest.json"));
  for (const char *part : {"{\"name\": \"userfs\", \"type\": \"fs\"}",
                           "\"mounts\": [{\"name\": \"userfs\", \"mount_point\": \"/mnt/userfs\", \"mount_type\": \"jffs2\"}]",
                           "{\"name\": \"userfs\", \"method\": \"file_list\", \"old\": \"old/userfs\", \"new\": \"new/userfs\"}"})
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  // The text runs on through the closing bracket, so userfs has to be the last entry of its array.
  EXPECT_NE(read_file(path("a/layout.json"))
                .find("\n    {\"name\": \"userfs\", \"kind\": \"fs\", \"size\": \"12M\", \"tree\": \"old/userfs\", "
                      "\"mount_point\": \"/mnt/userfs\", \"mount_type\": \"jffs2\"}\n  ],"),
            std::string::npos);
  RunResult r = run({kSampleFw, path("nofs"), "--no-fs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("nofs/manifest.json")).find("userfs"), std::string::npos);
  EXPECT_EQ(read_file(path("nofs/layout.json")).find("userfs"), std::string::npos);
  EXPECT_FALSE(testsupport::exists(path("nofs/old/userfs")));
}

TEST_F(SampleFw, TreesDifferInEveryKindOfChange) {
  RunResult r = run({kTreeCmp, path("a/old/userfs"), path("a/new/userfs")});
  EXPECT_EQ(r.status, 1) << r.err;
  std::map<std::string, int> kinds;
  // Counts the first word of each line: "extra www/legacy" adds one to "extra". The step past the
  // newline relies on the last line ending in one too.
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    kinds[r.out.substr(at, r.out.find(' ', at) - at)]++;
    at = end + 1;
  }
  // extra: gone in the new tree, missing: new in it.
  for (const char *kind : {"extra", "missing", "mode", "content", "target"}) EXPECT_GE(kinds[kind], 4) << kind;
  // The first tree is measured against the second, so the first value is the old one and "want"
  // gives the new. The newline pins the end: "extra www/legacy/x" would not match.
  for (const char *line : {"extra www/legacy\n", "missing www/lang\n", "extra lib/modules/4.14.98\n",
                           "mode bin/at_cmd: 0755, want 4755\n", "mode www/cgi-bin: 0755, want 0750\n",
                           "target etc/mtab: -> /proc/mounts, want -> /proc/self/mounts\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  // find prints the top folder too, so it is part of the count.
  RunResult count = run({"/bin/sh", "-c", "find " + path("a/old/userfs") + " | wc -l"});
  EXPECT_GE(std::stoi(count.out), 300);
  EXPECT_LE(std::stoi(count.out), 600);
}

TEST_F(SampleFw, LargeFilesGrowAndShrink) {
  struct Case {
    const char *file;
    off_t old_min, new_min, new_max;
  };
  // 4608 << 10 is 4.5 MiB, so the new big.bin must lie between 4.5 and 5 MiB. shrink.bin goes from
  // at least 5 MiB to at most 4, losing 1 MiB or more.
  const Case cases[] = {{"data/big.bin", 4 << 20, 4608 << 10, 5 << 20}, {"data/shrink.bin", 5 << 20, 3 << 20, 4 << 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    struct stat o, n;
    ASSERT_EQ(stat(path(std::string("a/old/userfs/") + c.file).c_str(), &o), 0);
    ASSERT_EQ(stat(path(std::string("a/new/userfs/") + c.file).c_str(), &n), 0);
    EXPECT_GE(o.st_size, c.old_min);
    EXPECT_GE(n.st_size, c.new_min);
    EXPECT_LE(n.st_size, c.new_max);
  }
}

// Every .lzma file decodes, and its new version is a small change of the old.
TEST_F(SampleFw, LzmaFilesDecodeToNearlyEqualContent) {
  RunResult r = run({"/bin/sh", "-c", "cd " + path("a/new/userfs") + " && find . -name '*.lzma' | sort"});
  ASSERT_EQ(r.status, 0);
  int changed = 0, files = 0;
  for (size_t at = 0; at < r.out.size(); at = r.out.find('\n', at) + 1) {
    // find prints "./" before each name, and the 2 skips it: in "./www/a.lzma" the newline is at
    // 12, so 10 characters from 2 give "www/a.lzma".
    std::string rel = r.out.substr(at + 2, r.out.find('\n', at) - at - 2);
    SCOPED_TRACE(rel);
    ++files;
    std::string plain[2];
    const char *trees[] = {"a/old/userfs/", "a/new/userfs/"};
    for (int i = 0; i < 2; ++i) {
      // A file that only the new tree has leaves plain[0] empty; it counts in files but, by the
      // check after this loop, not in changed.
      if (!testsupport::exists(path(trees[i] + rel))) continue;
      std::string out = path("plain" + std::to_string(i));
      RunResult d = run({kLzmaAlone, "d", path(trees[i] + rel), out});
      ASSERT_EQ(d.status, 0) << d.err;
      plain[i] = read_file(out);
      EXPECT_GT(plain[i].size(), 1000u);
    }
    if (plain[0].empty() || plain[0] == plain[1]) continue;
    ++changed;
    // The sizes are made signed before subtracting, since an unsigned difference would wrap when
    // the new content is longer. An old size of 20000 allows a difference of up to 1999.
    EXPECT_LT(std::abs(static_cast<long>(plain[0].size()) - static_cast<long>(plain[1].size())),
              static_cast<long>(plain[0].size() / 10));
  }
  EXPECT_GE(files, 6);
  EXPECT_GE(changed, 4);
}

}  // namespace
