// The power-loss layer over a device root's /cache, met as the device's programs
// meet it: shell commands run through devroot, a power cut being the program
// killed with SIGKILL.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::run;
using testsupport::RunResult;

const std::string kBin = BIN_DIR;
// The shell is the program: killing it is the power cut.
const std::string kCut = "\nkill -KILL $$\n";
// 32 KiB of 'o' and of 'n', outside /cache.
const std::string kPatterns =
    "head -c 32768 /dev/zero | tr '\\0' o > /tmp/o\n"
    "head -c 32768 /dev/zero | tr '\\0' n > /tmp/n\n";

// Long contents as runs of one byte ("32768*o"), so failures stay readable.
std::string runs(const std::string &s) {
  // Up to 64 bytes come back unchanged, so short texts compare and print as written.
  if (s.size() <= 64) return s;
  std::string out;
  for (size_t i = 0, j; i < s.size(); i = j) {
    // Leaves j one past the run that starts at i; the outer loop goes on from there, so no byte is
    // counted twice.
    for (j = i; j < s.size() && s[j] == s[i]; ++j) {
    }
    // A space, control or non-ASCII byte is shown as '#' and its decimal value: three zero bytes
    // in a long string become "3*#0".
    out += (out.empty() ? "" : " ") + std::to_string(j - i) + "*" +
           (s[i] > ' ' && s[i] < 0x7f ? std::string(1, s[i]) : "#" + std::to_string(static_cast<uint8_t>(s[i])));
  }
  return out;
}

// One path's expected state after a run. An empty string means a file that exists with no data,
// which differs from nullopt.
struct Expect {
  std::string path;                    // under /cache
  std::optional<std::string> content;  // nullopt: absent
  mode_t mode = 0;                     // permission bits, if not 0
};

// Fixture for roots whose /cache lies on the power-loss layer. A test creates a root, runs scripts
// in it with sh, and then checks the result from the host, after the device run has ended.
class PowerLoss : public ::testing::Test {
 protected:
  // opts go after the fixed arguments, so a test can add options such as a cache size or seeded
  // files.
  RunResult create(const std::string &dir, std::vector<std::string> opts = {}) {
    std::vector<std::string> args = {DEVROOT, "create", dir, "--powerloss", kBin + "/powerfs",
                                     "--bin", kBin + "/writeprobe"};
    args.insert(args.end(), opts.begin(), opts.end());
    return run(args);
  }
  // Runs a script in /cache of the root; the layer must have reported nothing.
  RunResult sh(const std::string &script, const std::string &dir = "") {
    // The script follows "cd /cache" on a new line, so its relative paths are on the layer. The
    // layer's own messages start with "powerfs", which is why that word in stderr fails the test.
    // The exit status is left to the caller, since a cut is meant to end with 137.
    RunResult r = run({DEVROOT, "run", dir.empty() ? root_ : dir, "--", "/bin/sh", "-c", "cd /cache\n" + script});
    EXPECT_EQ(r.err.find("powerfs"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("power-loss layer"), std::string::npos) << r.err;
    return r;
  }
  // top: the folder of the root the paths are in.
  void check(const std::vector<Expect> &expect, const std::string &dir = "", const std::string &top = "cache") {
    // Looks at the root's folder directly, not through the device. lstat makes a symbolic link
    // count as present even when its target is missing, while the content is read through the
    // link.
    for (const Expect &e : expect) {
      SCOPED_TRACE(e.path);
      std::string path = (dir.empty() ? root_ : dir) + "/" + top + "/" + e.path;
      struct stat st;
      bool there = lstat(path.c_str(), &st) == 0;
      // A fatal assertion leaves only this function: the remaining paths go unchecked, but the
      // calling test continues.
      ASSERT_EQ(there, e.content.has_value());
      if (!there) continue;
      EXPECT_EQ(runs(read_file(path)), runs(*e.content));
      if (e.mode != 0) {
        // The mask takes in the setuid, setgid and sticky bits, so an expected 04755 fails if a
        // run dropped the setuid bit.
        EXPECT_EQ(st.st_mode & 07777, e.mode);
      }
    }
  }

  // Must stay ahead of root_, whose initializer uses it: members are initialized in the order they
  // are declared.
  testsupport::TempDir dir_;
  std::string root_ = dir_ / "root";
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Each case runs a script on a fresh root, kills the shell and compares /cache with what the
// journal model says is durable.
TEST_F(PowerLoss, CutKeepsWhatWasSyncedInJournalOrder) {
  struct Case {
    const char *name;
    std::string script;  // run in /cache, then the cut
    std::vector<Expect> expect;
  };
  // Leaves v1 durable as final and v2 durable as tmp, with the rename only in the journal. The
  // cases using it differ in whether a later sync commits that rename.
  const std::string v1_then_synced_tmp = "echo v1 > final; sync final; echo v2 > tmp; sync tmp; mv tmp final\n";
  // A short unsynced write spans one page, and half of one page rounds down to none, so "echo new
  // > f" leaves no torn data. The tear cases use dd with conv=notrunc: without it the truncation
  // would enter the journal too, and the later "sync ." of the rename case would commit it.
  const Case cases[] = {
      {"unsynced new file", "echo new > fresh", {{"fresh", std::nullopt}}},
      {"unsynced rewrite", "echo old > f; sync f; echo new > f", {{"f", "old\n"}}},
      {"fsync", "echo data > f; sync f", {{"f", "data\n"}}},
      {"fdatasync", "echo data > f; sync -d f", {{"f", "data\n"}}},
      {"O_DSYNC writes", "writeprobe -s f 3 2", {{"f", "aaabb"}}},
      // The journal is one sequence: a sync of g commits f's truncation, not its data.
      {"later sync of another file", "echo old > f; sync f; echo new > f; echo g > g; sync g",
       {{"f", ""}, {"g", "g\n"}}},
      {"rename after the last sync", v1_then_synced_tmp, {{"final", "v1\n"}, {"tmp", "v2\n"}}},
      {"rename, then the folder synced", v1_then_synced_tmp + "sync .", {{"final", "v2\n"}, {"tmp", std::nullopt}}},
      {"rename, then another file synced", v1_then_synced_tmp + "echo z > z; sync z",
       {{"final", "v2\n"}, {"tmp", std::nullopt}}},
      {"unsynced removal", "echo a > f; sync f; rm f", {{"f", "a\n"}}},
      {"new folders with a synced file", "mkdir -p d/e; echo in > d/e/f; sync d/e/f", {{"d/e/f", "in\n"}}},
      {"unsynced mode change", "echo a > f; chmod 600 f; sync f; chmod 644 f", {{"f", "a\n", 0600}}},
      // Eight pages written at 0: the first four reached the flash.
      {"torn write", kPatterns + "cp /tmp/o f; sync f; dd if=/tmp/n of=f bs=32768 conv=notrunc",
       {{"f", repeat('n', 16384) + repeat('o', 16384)}}},
      // Pages 1-3 written: one of three kept.
      {"torn write of three pages",
       kPatterns + "cp /tmp/o f; sync f; dd if=/tmp/n of=f bs=12288 count=1 seek=4096 oflag=seek_bytes conv=notrunc",
       {{"f", repeat('o', 4096) + repeat('n', 4096) + repeat('o', 24576)}}},
      // The durable g is another file than the one written.
      {"write under a name not yet synced",
       kPatterns + "cp /tmp/o f; cp /tmp/o g; sync f; sync g; mv f g; dd if=/tmp/n of=g bs=32768 conv=notrunc",
       {{"f", repeat('o', 32768)}, {"g", repeat('o', 32768)}}},
      // The rename is committed after the write: the tear follows the file.
      {"write, then a synced rename",
       kPatterns + "cp /tmp/o f; sync f; dd if=/tmp/n of=f bs=32768 conv=notrunc; mv f g; sync .",
       {{"f", std::nullopt}, {"g", repeat('n', 16384) + repeat('o', 16384)}}},
      {"synced after the write", kPatterns + "cp /tmp/o f; sync f; dd if=/tmp/n of=f bs=32768 conv=notrunc; sync f",
       {{"f", repeat('n', 32768)}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A root per case keeps files made durable by one script out of the next one's result.
    testsupport::TempDir dir;
    std::string root = dir / "root";
    ASSERT_EQ(create(root).status, 0);
    RunResult r = sh(c.script + kCut, root);
    // 137 is 128 + 9, the shell's death by SIGKILL. Any other status means that the script ended
    // before the cut.
    EXPECT_EQ(r.status, 137) << r.err;
    check(c.expect, root);
    // The layer empties and removes its durable folder at its end, after a cut as well, so a
    // leftover here means it did not finish cleaning up.
    EXPECT_FALSE(testsupport::exists(root + "/.sim/cache.durable"));
  }
}

// Nothing is synced in the first run, yet all of it stays because the shell exits normally.
TEST_F(PowerLoss, NormalEndKeepsEverythingAndTheNextRunStartsFromIt) {
  ASSERT_EQ(create(root_).status, 0);
  RunResult r = sh("echo x > f; mkdir d; mv f d/f; echo y > g");
  ASSERT_EQ(r.status, 0) << r.err;
  check({{"d/f", "x\n"}, {"g", "y\n"}, {"f", std::nullopt}});
  // A copied root keeps working, and each copy goes its own way.
  std::string copy = dir_ / "copy";
  ASSERT_EQ(run({"/bin/cp", "-a", root_, copy}).status, 0);
  // At its start the layer takes the live folder as durable. The first run's unsynced files are
  // therefore the baseline here, and the cut undoes only this script's removal, rewrite and new
  // file.
  r = sh("rm g; echo z > d/f; echo new > h" + kCut, copy);
  EXPECT_EQ(r.status, 137) << r.err;
  check({{"d/f", "x\n"}, {"g", "y\n"}, {"h", std::nullopt}}, copy);
  // Runs in the original root again, where h can be created and kept although the copy lost its
  // own.
  r = sh("echo z > h");
  EXPECT_EQ(r.status, 0) << r.err;
  check({{"h", "z\n"}});
}

// The limit is 65536 bytes of file data, shared by all files in /cache.
TEST_F(PowerLoss, CacheSizeBoundsFileDataAndShowsInStatfs) {
  ASSERT_EQ(create(root_, {"--cache-size", "64K"}).status, 0);
  RunResult r = sh(
      "writeprobe f 40000 40000 40000\n"
      "stat -f -c '%S %b %a' /cache\n"
      "truncate -s 70000 g 2>/dev/null; echo truncate=$?\n"
      "rm f; writeprobe h 1000\n"
      "stat -f -c '%a' /cache\n");
  // The second write gets the 65536 - 40000 = 25536 bytes left and the third fails. statfs then
  // shows 16 blocks of 4096 with none free, and growing g to 70000 is refused. With f removed and
  // 1000 bytes in h, 64536 bytes are free, which is 15 whole blocks.
  EXPECT_EQ(r.out, "40000\n25536\n-1 ENOSPC\n4096 16 0\ntruncate=1\n1000\n15\n") << r.err;
  EXPECT_EQ(r.status, 0);
}

// Takes ordinary tools through the layer, then cuts the power to see whether links, modes and
// times came through along with the contents.
TEST_F(PowerLoss, BusyboxToolsAndAttributesSurviveACut) {
  std::string zip_dir = dir_ / "zip";
  ASSERT_EQ(run({"/bin/mkdir", "-p", zip_dir + "/pkg"}).status, 0);
  testsupport::write_file(zip_dir + "/pkg/one.txt", "one\n");
  testsupport::write_file(zip_dir + "/pkg/two.bin", repeat('\x5a', 100000));
  ASSERT_EQ(run({"/bin/sh", "-c", "cd " + zip_dir + " && /usr/bin/zip -qr p.zip pkg"}).status, 0);
  ASSERT_EQ(create(root_, {"--file", zip_dir + "/p.zip:/cache/p.zip"}).status, 0);
  // Any one sync commits the whole journal but only its own file's data, so each file whose
  // content is checked needs its own sync. p.zip needs none: it was there when the layer started.
  RunResult r = sh(
      "unzip -q p.zip -d out && md5sum out/pkg/one.txt | cut -d' ' -f1\n"
      "cp /bin/busybox bb && cmp /bin/busybox bb && echo copied\n"
      "ln -s pkg/one.txt out/link; ln bb bb2; chmod 751 out/pkg; touch -d '2020-01-02 03:04:05' out/pkg/one.txt\n"
      "readlink out/link; stat -c '%h %a' bb out/pkg\n"
      "sync out/pkg/one.txt; sync out/pkg/two.bin; sync bb; sync ." +
      kCut);
  EXPECT_EQ(r.status, 137) << r.err;
  // After the checksum, copy and link lines come link counts and modes: bb has 2 links because of
  // bb2, and out/pkg shows the 751 just set.
  EXPECT_EQ(r.out, "5bbf5a52328e7439ae6e719dfe712200\ncopied\npkg/one.txt\n2 755\n2 751\n") << r.err;
  check({{"out/pkg/one.txt", "one\n"}, {"out/pkg/two.bin", repeat('\x5a', 100000)}, {"p.zip", read_file(zip_dir + "/p.zip")}});
  std::string cache = root_ + "/cache/";
  struct stat st, st2;
  ASSERT_EQ(lstat((cache + "out/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat((cache + "out/pkg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  ASSERT_EQ(stat((cache + "out/pkg/one.txt").c_str(), &st), 0);
  // 2020-01-02 03:04:05 in UTC, the time given to touch.
  EXPECT_EQ(st.st_mtime, 1577934245);
  ASSERT_EQ(stat((cache + "bb").c_str(), &st), 0);
  ASSERT_EQ(stat((cache + "bb2").c_str(), &st2), 0);
  // Equal inodes show that the hard link survived as a link and did not become two separate
  // copies.
  EXPECT_EQ(st.st_ino, st2.st_ino);
  // Compared as a plain truth value, so a failure does not print the whole binary.
  EXPECT_TRUE(read_file(cache + "bb") == read_file(root_ + "/bin/busybox"));
}

// The control for the other tests: killing a process does not discard data it has already written,
// so the losses seen elsewhere come from the layer.
TEST_F(PowerLoss, WithoutTheLayerACutLosesNothing) {
  ASSERT_EQ(run({DEVROOT, "create", root_}).status, 0);
  EXPECT_EQ(sh("echo x > f" + kCut).status, 137);
  check({{"f", "x\n"}});
  // A cache size without the layer is refused at creation.
  EXPECT_NE(run({DEVROOT, "create", dir_ / "other", "--cache-size", "1M"}).status, 0);
}

// The file-system partitions' trees (/.sim/fs) under a layer of their own,
// met through the stand-in mount at the mount point.
class FsPowerLoss : public PowerLoss {
 protected:
  const std::string kTreeCmp = TREECMP;
  // Mounts the tree at /mnt/userfs, then runs the script there.
  static std::string mounted(const std::string &script) {
    // Exit status 9 marks a failed mkdir or mount, distinct from the 0 and 137 the tests expect.
    // The cd replaces the /cache working folder that sh sets first.
    return "mkdir -p /mnt/userfs && /bin/mount -t jffs2 /dev/mtdblock0 /mnt/userfs || exit 9\n"
           "cd /mnt/userfs\n" + script;
  }
  // Adds a 256K userfs partition seeded from source, which may be a folder, a tar or a cpio
  // archive, and the probe for path resolution.
  RunResult create_with(const std::string &root, const std::string &source) {
    return create(root, {"--bin", kBin + "/pathprobe", "--mtd", "userfs:256K", "--fs", "userfs:" + source});
  }
  // A tree of every kind of entry, with owners and modes of all sorts.
  std::string make_tree() {
    std::string tree = dir_ / "tree";
    // Ownership is set before the mode on bin/tool because chown clears the setuid bit of a
    // regular file. chown -h changes the link abs itself, not the busybox it points to.
    RunResult r = run({"/bin/sh", "-c",
                       "set -e; mkdir -p " + tree + " && cd " + tree +
                           "\nmkdir bin etc lib empty sub sub/deeper"
                           "\necho tool > bin/tool; chown 1000:1000 bin/tool; chmod 4755 bin/tool"
                           "\necho secret > etc/secret; chmod 600 etc/secret; chown 2:3 etc etc/secret; chmod 700 etc"
                           "\necho lib > lib/libx.so.1.0; chmod 755 lib/libx.so.1.0; ln -s libx.so.1.0 lib/libx.so.1"
                           "\nln -s /bin/busybox abs; ln -s ../lib/libx.so.1 sub/rel; chown -h 5:6 abs"
                           "\nchmod 750 empty; echo deep > sub/deeper/file; chmod 1777 sub"
                           "\nhead -c 40000 /dev/zero | tr '\\0' o > big"});
    EXPECT_EQ(r.status, 0) << r.err;
    return tree;
  }
  // The root's tree equals the source tree, owners included.
  void same_tree(const std::string &root, const std::string &source) {
    // Compares on the host, with no mount involved, so it sees what is stored in the root after
    // the run.
    RunResult r = run({kTreeCmp, "--owners", root + "/.sim/fs/userfs", source});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
};

TEST_F(FsPowerLoss, SeededTreesKeepModesOwnersAndLinksThroughRunsAndCuts) {
  const std::string tree = make_tree();
  // The archives are written beside the tree, not in it, so they do not become entries of what
  // they pack.
  ASSERT_EQ(run({"/bin/sh", "-c",
                 "cd " + tree + " && tar -cf ../tree.tar . && find . | /bin/busybox cpio -o -H newc > ../tree.cpio"})
                .status, 0);
  // stat without -L describes the links themselves, so abs shows its own owner 5:6.
  const std::string looks =
      "stat -c '%a %u:%g %F' . bin/tool etc etc/secret empty sub abs lib/libx.so.1; readlink abs; readlink sub/rel\n";
  const std::string expected =
      "755 0:0 directory\n4755 1000:1000 regular file\n700 2:3 directory\n600 2:3 regular file\n"
      "750 0:0 directory\n1777 0:0 directory\n777 5:6 symbolic link\n777 0:0 symbolic link\n"
      "/bin/busybox\n../lib/libx.so.1\n";
  // All three forms of the source must give the same tree: after seeding, after a run that only
  // reads, and after a cut.
  for (const std::string &source : {tree, dir_ / "tree.tar", dir_ / "tree.cpio"}) {
    SCOPED_TRACE(source);
    testsupport::TempDir dir;
    std::string root = dir / "root";
    ASSERT_EQ(create_with(root, source).status, 0);
    same_tree(root, tree);
    RunResult r = sh(mounted(looks), root);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    same_tree(root, tree);
    // Every change unsynced, then the cut: the tree is as it was.
    r = sh(mounted("chmod 644 bin/tool; chown 7:7 etc; rm etc/secret abs; ln -s x new; mkdir newdir;"
                   " echo more >> big; mv sub moved; rmdir empty" + kCut),
           root);
    EXPECT_EQ(r.status, 137) << r.err;
    same_tree(root, tree);
    // A second run on the same root shows that the tree left by the cut can be mounted again and
    // looks unchanged.
    r = sh(mounted(looks), root);
    EXPECT_EQ(r.out, expected) << r.err;
  }
}

TEST_F(FsPowerLoss, CutInAMountedTreeKeepsWhatWasSynced) {
  struct Case {
    const char *name;
    std::string script;  // run at the mount point, then the cut
    std::vector<Expect> expect;
  };
  // The patterns go to /tmp, outside the mounted tree, so making them adds no operations to the
  // journal under test.
  const std::string o_and_n = "head -c 32768 /dev/zero | tr '\\0' o > /tmp/o\n"
                              "head -c 32768 /dev/zero | tr '\\0' n > /tmp/n\n";
  // toollink has a relative target, so the host-side check follows it inside the stored tree. The
  // numeric chmod 700 also drops the setuid bit: 0700 is expected once synced, 04755 when not.
  const Case cases[] = {
      {"unsynced new file", "echo new > fresh", {{"fresh", std::nullopt}}},
      {"synced new file", "echo new > fresh; sync fresh", {{"fresh", "new\n"}}},
      {"unsynced rewrite", "echo new > etc/secret", {{"etc/secret", "secret\n"}}},
      {"torn rewrite", o_and_n + "cp /tmp/o big; sync big; dd if=/tmp/n of=big bs=32768 conv=notrunc",
       {{"big", repeat('n', 16384) + repeat('o', 16384)}}},
      {"mode change synced with the file", "chmod 700 bin/tool; sync bin/tool", {{"bin/tool", "tool\n", 0700}}},
      {"unsynced mode change", "chmod 700 bin/tool", {{"bin/tool", "tool\n", 04755}}},
      {"link made, folder synced", "ln -s bin/tool toollink; rm -r sub; sync .",
       {{"toollink", "tool\n"}, {"sub", std::nullopt}}},
      {"rename, then the folder synced", "echo v2 > tmpfile; sync tmpfile; mv tmpfile etc/secret; sync etc",
       {{"etc/secret", "v2\n"}, {"tmpfile", std::nullopt}}},
      // Two file systems, two journals: a sync of /cache commits nothing here.
      {"a sync of /cache", "echo a > f; echo c > /cache/c; sync /cache/c", {{"f", std::nullopt}}},
  };
  const std::string tree = make_tree();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::string root = dir / "root";
    ASSERT_EQ(create_with(root, tree).status, 0);
    RunResult r = sh(mounted(c.script + kCut), root);
    EXPECT_EQ(r.status, 137) << r.err;
    // These paths are in the stored partition tree, not in the default cache folder.
    check(c.expect, root, ".sim/fs/userfs");
    EXPECT_FALSE(testsupport::exists(root + "/.sim/fs.durable"));
  }
}

TEST_F(FsPowerLoss, LinkToTheRootInsideTheTreeLeadsToTheDeviceOnly) {
  const std::string tree = make_tree();
  // One link is absolute and the other climbs more levels than the mount point is deep. Followed
  // inside the device, both must end at the device's root and not at the host's.
  ASSERT_EQ(run({"/bin/sh", "-c", "ln -s / " + tree + "/etc/root && ln -s ../../../../.. " + tree + "/up"}).status,
            0);
  ASSERT_EQ(create_with(root_, tree).status, 0);
  RunResult r = sh(mounted(
      "head -n 1 etc/root/etc/passwd; test -d etc/root/.sim && echo device root\n"
      "pathprobe beneath /mnt/userfs etc/root/etc/passwd\n"
      "pathprobe beneath /mnt/userfs up/etc/passwd\n"
      "pathprobe beneath /mnt/userfs sub/rel\n"
      "pathprobe beneath /mnt/userfs sub/deeper/file\n"
      "pathprobe nofollow /mnt/userfs/etc/root\n"
      "echo probe > etc/root/fs-escape-probe; sync etc/root/fs-escape-probe" + kCut));
  EXPECT_EQ(r.status, 137) << r.err;
  // RESOLVE_BENEATH refuses both escaping links with EXDEV but allows sub/rel, whose ".." stays in
  // the tree: it reaches "lib\n", 4 bytes. The plain file holds "deep\n", 5 bytes. O_NOFOLLOW on a
  // link gives ELOOP.
  EXPECT_EQ(r.out,
            "root:x:0:0:root:/root:/bin/sh\ndevice root\nEXDEV\nEXDEV\nok 4\nok 5\nELOOP\n");
  // The write through etc/root has to land at the top of the simulated root; the next check makes
  // sure that the host's own top folder did not get the file.
  EXPECT_EQ(read_file(root_ + "/fs-escape-probe"), "probe\n");
  EXPECT_FALSE(testsupport::exists("/fs-escape-probe"));
  // The tree must still equal its source, with both links kept as links.
  same_tree(root_, tree);
}

}  // namespace
