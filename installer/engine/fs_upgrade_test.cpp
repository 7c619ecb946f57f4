// File-list upgrades of a mounted tree: parsing, the line handlers, resumption
// per line and per segment, the modify ways, and lines that try to leave the tree.
#include "installer/engine/fs_upgrade.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosttools/patchgen/patchgen.h"
#include "installer/engine/fs_paths.h"
#include "installer/resume/backup_info.h"
#include "installer/resume/hash_helpers.h"
#include "tests/support/package_helpers.h"
#include "tests/support/test_support.h"
#include "installer/util/pelk_file.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::LogWatch;
using testsupport::read_bytes;
using testsupport::write_bytes;

// SetUp clears these paths by their literal names in one shell command, so a path changed here has
// to change there too, or files of an earlier test stay behind.
constexpr const char *kMount = "/mnt/fs";
constexpr const char *kUnzip = "/tmp/userfs";
constexpr const char *kOutside = "/outside";
constexpr const char *kDataBackup = "/cache/kovo_fota/upgrade_temp/ulo_fota_data_backup";

// Repeatable test bytes: the same seed gives the same sequence, and a longer n extends a shorter
// result. Bits 16 to 23 of the generator state are taken because the low bits of such a generator
// repeat after a short period.
Bytes pattern(size_t n, unsigned seed) {
  Bytes v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// ASSERT returns only from this helper, so after a failed command the test is marked as failed but
// its caller carries on.
void sh(const std::string &cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The split size decides how many chunks the patch has. With 1 << 20 a 26000-byte target stays in
// one chunk, with 16384 a 61234-byte target needs four.
patchgen::ImgdiffOptions imgdiff(uint32_t split, bool in_place = false) {
  patchgen::ImgdiffOptions o;
  o.split_size = split;
  o.in_place = in_place;
  return o;
}

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The buffer starts zeroed and the digest is returned as text, in the form the digest fields of a
// list line take.
std::string digest_of(const Bytes &b) {
  char text[kHashTextBytes] = {};
  EXPECT_EQ(get_data_hash_2n(b.data(), static_cast<uint32_t>(b.size()), text), 0);
  return text;
}

std::string under(const char *top, const std::string &rel) { return std::string(top) + "/" + rel; }

// lstat looks at the link itself, so a link whose target is missing still counts.
bool is_link(const std::string &p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// readlink adds no terminating NUL, so the length comes from its return value. A path that is no
// link gives an empty text.
std::string link_text(const std::string &p) {
  char buf[512] = {};
  ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions, so 04755 can be
// compared in full. A missing path gives 0, and a link reports its own mode instead of its
// target's.
mode_t mode_of(const std::string &p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class FileList : public ::testing::Test {
 protected:
  void SetUp() override {
    sh("rm -rf /mnt/fs /tmp/userfs /outside /cache/kovo_fota/upgrade_temp");
    ASSERT_EQ(mkdir("/mnt", 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkdir(kMount, 0755), 0);
    ASSERT_EQ(mkdir(kUnzip, 0755), 0);
    ASSERT_EQ(mkdir(kOutside, 0755), 0);
    write_bytes(under(kOutside, "secret"), text_bytes("keep me"));
    open_package('1');
    std::memset(&d_, 0, sizeof d_);
    std::snprintf(d_.name, sizeof d_.name, "userfs");
    std::snprintf(d_.mount_point, sizeof d_.mount_point, "%s", kMount);
    d_.partition_num = 0;
  }
  void TearDown() override {
    deinit_backup_info();
    deinit_delta_info();
  }
  void open_package(char hash_type) {
    deinit_backup_info();
    ASSERT_TRUE(testsupport::open_package(testsupport::minimal_package('3', hash_type), dir_ / "delta.package"));
    if (hash_type_length(hash_type) == 0) return;  // no record for an unknown digest
    ASSERT_EQ(init_backup_info(), 0);
    ASSERT_EQ(PELK_CreateFolder(nullptr, "/cache/kovo_fota/upgrade_temp"), 0);
  }
  void file(const std::string &rel, const Bytes &content, mode_t mode = 0644) {
    write_bytes(under(kMount, rel), content);
    chmod(under(kMount, rel).c_str(), mode);
  }
  void payload(const std::string &rel, const Bytes &content) {
    std::string p = under(kUnzip, rel);
    sh("mkdir -p \"$(dirname '" + p + "')\"");
    write_bytes(p, content);
  }
  void list(const std::string &text) { payload("filelist", text_bytes(text)); }
  int run() { return upgrade_fs_update_from_filelist(&d_, d_.partition_num); }
  int run_line(const std::string &text, int line_num = 1) {
    line_para p{};
    if (parse_filelist_line(text.c_str(), &p) != 0) return -2;
    p.line_num = line_num;
    return upgrade_fs_handle_single_file_updating(&p, kMount, &d_, d_.partition_num);
  }
  Bytes content(const std::string &rel) { return read_bytes(under(kMount, rel)); }
  bool outside_intact() {
    return read_bytes(under(kOutside, "secret")) == text_bytes("keep me") && mode_of(under(kOutside, "secret")) == 0644;
  }

  testsupport::TempDir dir_;
  partition_device_data d_{};
};

// ---- parsing ----

TEST_F(FileList, ParsesFieldsAsTheOperationTableSays) {
  const std::string d64(64, 'a'), e64(64, 'b');
  // The fields after ok have defaults, so a line that must fail needs just its name, text and
  // false.
  struct Case {
    const char *name;
    std::string line;
    bool ok;
    std::string path = {}, second = {}, digest1 = {}, digest2 = {}, mode = {}, owner = {}, group = {};
  };
  const std::string g16(16, '7');
  // The newline counts towards the length of the last field before it is dropped: a 16-character
  // group fits alone, but with its newline it is 17 and fails. Runs of separators count as one, so
  // "AD;;a;;;755;0" gives path a, mode 755, owner 0 and an empty group. A ".." is refused only as
  // a whole path component, in the path and the patch name, while a link target may contain it.
  const std::vector<Case> cases = {
      {"add file", "A;bin/ls;" + d64 + ";755;0;0\n", true, "bin/ls", "", d64, "", "755", "0", "0"},
      {"modify file", "M;lib/x.so;p/x;" + d64 + ";" + e64 + ";644;1;2\n", true, "lib/x.so", "p/x", d64, e64, "644",
       "1", "2"},
      {"ninth field of M is ignored", "M;a;p;" + d64 + ";" + e64 + ";644;1;2;extra\n", true, "a", "p", d64, e64,
       "644", "1", "2"},
      {"seventh field of A fails", "A;a;" + d64 + ";755;0;0;extra\n", false},
      {"sixth field of AD fails", "AD;a;755;0;0;extra\n", false},
      {"link", "AL;lib/libc.so;../lib/x\n", true, "lib/libc.so", "../lib/x"},
      {"delete", "D;etc/old\n", true, "etc/old"},
      {"delete folder", "DD;var/cache\n", true, "var/cache"},
      {"add folder", "AD;var/new;700;0;0\n", true, "var/new", "", "", "", "700", "0", "0"},
      {"line that stops early", "A;bin/x\n", true, "bin/x"},
      {"blank line", "\n", false},
      {"unknown keyword", "X;a\n", false},
      {"last field at its length and the newline", "AD;a;755;0;" + g16 + "\n", false},
      {"last field at its length without newline", "AD;a;755;0;" + g16, true, "a", "", "", "", "755", "0", g16},
      {"digest one too long", "A;a;" + d64 + "a;755;0;0\n", false},
      {"mode one too long", "AD;a;12345;0;0\n", true, "a", "", "", "", "12345", "0", "0"},
      {"mode two too long", "AD;a;123456;0;0\n", false},
      {"run of separators moves fields up", "AD;;a;;;755;0\n", true, "a", "", "", "", "755", "0"},
      {"path with ..", "D;a/../../x\n", false},
      {"path that is ..", "D;..\n", false},
      {"patch name with ..", "M;a;../../etc/shadow;" + d64 + ";" + e64 + ";644;0;0\n", false},
      {"dots that are not ..", "D;a/..b/c..\n", true, "a/..b/c.."},
      {"path of 513 characters", "D;" + std::string(513, 'p') + "\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    line_para p{};
    ASSERT_EQ(parse_filelist_line(c.line.c_str(), &p), c.ok ? 0 : -1);
    if (!c.ok) continue;
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.second_path, c.second);
    // Both digests share one field. The first reads as a text of its own, and the second has to be
    // fetched through line_second_digest.
    EXPECT_EQ(p.digests, c.digest1);
    EXPECT_EQ(line_second_digest(&p), c.digest2);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.owner, c.owner);
    EXPECT_EQ(p.group, c.group);
  }
}

TEST_F(FileList, BlankLineFailsTheUpgradeWithItsMessages) {
  list("AD;a;755;0;0\n\nAD;b;755;0;0\n");
  LogWatch log;
  EXPECT_EQ(run(), -1);
  EXPECT_TRUE(log.has("init_line_para", "Find line_para fail!\n\n")) << log.text();
  EXPECT_TRUE(log.has("upgrade_fs_update_from_filelist", "Parse filelist fail, line num:2\n"));
  struct stat st {};
  EXPECT_EQ(stat(under(kMount, "a").c_str(), &st), 0);
  EXPECT_NE(stat(under(kMount, "b").c_str(), &st), 0);
}

// ---- the line handlers and the whole list ----

TEST_F(FileList, EveryKindOfLineBuildsTheNewTree) {
  const Bytes old_tool = pattern(40000, 1);
  // The new tool has 200 changed bytes and is 3000 bytes longer, 43000 against 40000, so the patch
  // must both alter old bytes and add new ones.
  Bytes new_tool = old_tool;
  for (size_t i = 1000; i < 1200; ++i) new_tool[i] ^= 0x5a;
  new_tool.insert(new_tool.end(), 3000, 7);
  auto patch = patchgen::bsdiff_generate(old_tool, new_tool);
  ASSERT_TRUE(patch);
  mkdir(under(kMount, "bin").c_str(), 0755);
  mkdir(under(kMount, "old").c_str(), 0755);
  mkdir(under(kMount, "old/deep").c_str(), 0755);
  file("old/deep/x", text_bytes("x"));
  file("bin/tool", old_tool, 0755);
  file("etc.conf", text_bytes("gone"));
  symlink("nowhere", under(kMount, "dangling").c_str());
  symlink("old-target", under(kMount, "relink").c_str());
  const Bytes added = text_bytes("#!/bin/sh\necho new\n");
  payload("new/dir/run.sh", added);
  payload(".p/bin/tool", *patch);
  // The order matters: new must exist before new/dir, and that before the file in it. Deleting
  // not-there must count as success, since a line can be repeated after an interruption that came
  // between the deletion and its record.
  list("D;etc.conf\n"
       "D;dangling\n"
       "D;not-there\n"
       "DD;old\n"
       "AD;new;750;0;0\n"
       "AD;new/dir;700;0;0\n"
       "A;new/dir/run.sh;" + digest_of(added) + ";4755;0;0\n"
       "AL;lib;new/dir\n"
       "AL;relink;../abs/target\n"
       "M;bin/tool;.p/bin/tool;" + digest_of(old_tool) + ";" + digest_of(new_tool) + ";711;0;0\n");
  ASSERT_EQ(run(), 0);
  struct stat st {};
  // lstat is used here so that a leftover link would be found even if its target does not exist.
  EXPECT_NE(lstat(under(kMount, "etc.conf").c_str(), &st), 0);
  EXPECT_NE(lstat(under(kMount, "dangling").c_str(), &st), 0) << "a dangling link is deleted too";
  EXPECT_NE(lstat(under(kMount, "old").c_str(), &st), 0);
  EXPECT_EQ(mode_of(under(kMount, "new")), 0750u);
  EXPECT_EQ(mode_of(under(kMount, "new/dir")), 0700u);
  EXPECT_EQ(content("new/dir/run.sh"), added);
  // On Linux a chown of an executable clears its setuid bit, so this also shows that the full mode
  // is in place after the owner and group have been dealt with.
  EXPECT_EQ(mode_of(under(kMount, "new/dir/run.sh")), 04755u);
  EXPECT_EQ(link_text(under(kMount, "lib")), "new/dir");
  // The earlier link to old-target is replaced, and the new text is stored unresolved, with its
  // "..".
  EXPECT_EQ(link_text(under(kMount, "relink")), "../abs/target");
  EXPECT_EQ(content("bin/tool"), new_tool);
  EXPECT_EQ(mode_of(under(kMount, "bin/tool")), 0711u);
  // The partition is finished and its unpacked folder gone.
  ASSERT_NE(get_upgrade_private_info_sha(), nullptr);
  EXPECT_EQ(get_upgrade_private_info_sha()->operation, 2);
  EXPECT_EQ(get_upgrade_private_info_sha()->file_num, -1);
  EXPECT_EQ(lstat(kUnzip, &st), -1);
}

TEST_F(FileList, RerunSkipsTheLinesTheRecordHasFinished) {
  // Lines 1 to 10 would fail if they ran: their content does not match.
  std::string text;
  for (int i = 1; i <= 9; ++i) text += "A;f" + std::to_string(i) + ";" + std::string(64, '0') + ";644;0;0\n";
  text += "D;gone\n";
  text += "AD;eleven;755;0;0\n";
  text += "D;twelve\n";
  list(text);
  file("gone", text_bytes("still here"));
  file("twelve", text_bytes("12"));
  ASSERT_EQ(set_private_info_finished_and_backup(nullptr, 0, 2, 10), 0);
  LogWatch log;
  ASSERT_EQ(run(), 0) << log.text();
  EXPECT_EQ(content("gone"), text_bytes("still here")) << "line 10 was finished before";
  struct stat st {};
  EXPECT_EQ(stat(under(kMount, "eleven").c_str(), &st), 0);
  EXPECT_NE(stat(under(kMount, "twelve").c_str(), &st), 0);
}

TEST_F(FileList, AddedFileWhoseContentDoesNotMatchFailsBeforeTheTargetIsTouched) {
  file("a", text_bytes("old"));
  payload("a", text_bytes("new"));
  LogWatch log;
  // The digest belongs to a third content, neither the old file nor the payload. The handler must
  // compare the payload before it removes or writes the target, or a bad payload would cost the
  // old file.
  EXPECT_EQ(run_line("A;a;" + digest_of(text_bytes("other")) + ";600;0;0\n"), -1);
  EXPECT_TRUE(log.has("upgrade_fs_handle_add_file", "check file_patch_data hash failed\n")) << log.text();
  EXPECT_EQ(content("a"), text_bytes("old"));
  EXPECT_EQ(mode_of(under(kMount, "a")), 0644u);
}

// ---- lines that try to leave the tree ----

TEST_F(FileList, NoLineReachesOutsideTheMountPoint) {
  const Bytes evil = text_bytes("owned");
  payload("etc/passwd", evil);
  payload("up/secret", evil);
  symlink("/outside", under(kMount, "abs").c_str());
  symlink("../../outside", under(kMount, "up").c_str());
  mkdir(under(kMount, "in").c_str(), 0755);
  mkdir(under(kMount, "sub").c_str(), 0755);
  symlink("../in", under(kMount, "sub/inner").c_str());
  const std::string d = digest_of(evil);
  struct Case {
    const char *name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"file through a planted absolute link", "A;etc/passwd;" + d + ";644;0;0\n"},
      {"file through a relative link leading up", "A;up/secret;" + d + ";644;0;0\n"},
      {"delete through a link", "D;abs/secret\n"},
      {"folder through a link", "AD;abs/new;777;0;0\n"},
      {"modify through a link", "M;abs/secret;p;" + d + ";" + d + ";777;0;0\n"},
      {"link through a link", "AL;abs/l;x\n"},
      {"path with ..", "D;in/../../outside/secret\n"},
      {"patch name with ..", "M;in/x;../../outside/secret;" + d + ";" + d + ";644;0;0\n"},
      {"overlong path", "A;" + std::string(600, 'a') + ";" + d + ";644;0;0\n"},
  };
  ASSERT_EQ(run_line("AL;etc;/\n"), 0) << "the link itself is stored as it stands";
  EXPECT_EQ(link_text(under(kMount, "etc")), "/");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(run_line(c.line), 0);
    EXPECT_TRUE(outside_intact());
    EXPECT_EQ(mode_of(kOutside), 0755u);
  }
  // The same escapes where the parser lets the line through and only the
  // resolution of its path stops it (-1 from the handler, not the parser's -2).
  symlink("../../outside", under(kMount, "in/dots").c_str());
  symlink((std::string(200, 'b') + "/" + std::string(100, 'c')).c_str(), under(kMount, "long").c_str());
  file("in/x", evil);
  payload(".fota_patches/keep", evil);
  symlink(kOutside, under(kUnzip, ".fota_patches/lnk").c_str());
  const std::string other = digest_of(text_bytes("other"));
  const std::vector<Case> resolved = {
      {"'..' in a link target below a folder", "D;in/dots/secret\n"},
      {"patch name through a link of the payload", "M;in/x;.fota_patches/lnk/secret;" + d + ";" + other + ";644;0;0\n"},
      {"path that a link makes overlong", "D;long/x\n"},
  };
  for (const Case &c : resolved) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    EXPECT_EQ(run_line(c.line), -1);
    EXPECT_NE(log.text().find("[resolve_beneath-"), std::string::npos) << log.text();
    EXPECT_TRUE(outside_intact());
  }
  // A folder line on a link removes the link, not what it points to.
  EXPECT_EQ(run_line("DD;up\n"), 0);
  EXPECT_FALSE(is_link(under(kMount, "up")));
  EXPECT_TRUE(outside_intact());
  // A relative link inside the tree still works.
  payload("sub/inner/x", evil);
  EXPECT_EQ(run_line("A;sub/inner/x;" + d + ";600;0;0\n"), 0);
  EXPECT_EQ(content("in/x"), evil);
}

TEST_F(FileList, LinkAtTheLastComponentIsReplacedNeverFollowed) {
  const Bytes data = text_bytes("file now");
  payload("a", data);
  symlink("/outside/secret", under(kMount, "a").c_str());
  symlink("/outside", under(kMount, "d").c_str());
  // If the handler opened the target through the link, the new content would land in
  // /outside/secret. The later outside_intact() check covers this line and the folder line.
  EXPECT_EQ(run_line("A;a;" + digest_of(data) + ";600;0;0\n"), 0);
  EXPECT_FALSE(is_link(under(kMount, "a")));
  EXPECT_EQ(content("a"), data);
  EXPECT_EQ(run_line("DD;d\n"), 0);
  EXPECT_FALSE(is_link(under(kMount, "d")));
  EXPECT_TRUE(outside_intact());
}

// ---- the modify ways ----

class ModifyFile : public FileList {
 protected:
  // Builds an M line whose patch name is .p/ plus the path, so the test must store its payload
  // under that name. The digest of the old content comes first and that of the new content second.
  std::string m_line(const std::string &path, const Bytes &from, const Bytes &to, const std::string &mode = "644") {
    return "M;" + path + ";.p/" + path + ";" + digest_of(from) + ";" + digest_of(to) + ";" + mode + ";0;0\n";
  }
};

TEST_F(ModifyFile, WholeFileWaysAndTheirStates) {
  const Bytes from = pattern(30000, 2);
  Bytes to = from;
  // The target is shorter than the source, so a correct result also needs the file cut to its new
  // length. The 500 flipped bytes lie 40 apart, the last at offset 19960, inside the 26000 that
  // remain.
  to.resize(26000);
  for (size_t i = 0; i < 500; ++i) to[i * 40] ^= 1;
  auto bsdiff = patchgen::bsdiff_generate(from, to);
  auto one_chunk = patchgen::imgdiff_generate(from, to, imgdiff(1u << 20));
  ASSERT_TRUE(bsdiff && one_chunk);
  struct Case {
    const char *name;
    Bytes patch;
    Bytes file;               // what the file holds before the line
    std::optional<Bytes> backup;  // what the data backup holds
    int result;
    Bytes after;
  };
  // The first 9000 bytes of the new file, as a cut during writing would leave them. Their digest
  // matches neither the old nor the new content, so the file alone cannot tell how to go on.
  Bytes torn = to;
  torn.resize(9000);
  // The file's digest picks the way: new content ends the line, old content is patched, and
  // anything else needs a backup whose digest is that of the old file. Both patch formats begin
  // with an 8-byte magic, so a 7-byte patch cannot be recognised. The refused lines leave the file
  // as it was.
  const std::vector<Case> cases = {
      {"bsdiff from the old file", *bsdiff, from, std::nullopt, 0, to},
      {"one-chunk image diff takes the whole-file way", *one_chunk, from, std::nullopt, 0, to},
      {"already new: untouched", *bsdiff, to, std::nullopt, 0, to},
      {"half-written with a good backup", *bsdiff, torn, from, 0, to},
      {"half-written without a good backup", *bsdiff, torn, torn, -1, torn},
      {"patch of 7 bytes", Bytes(7, 'B'), from, std::nullopt, -1, from},
      {"patch of neither kind", text_bytes("NOTAPATCHATALL"), from, std::nullopt, -1, from},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A backup from the previous case could rescue a torn file and hide a failure, so each case
    // starts without one.
    unlink(kDataBackup);
    file("f", c.file, 0600);
    payload(".p/f", c.patch);
    if (c.backup) write_bytes(kDataBackup, *c.backup);
    EXPECT_EQ(run_line(m_line("f", from, to, "640")), c.result);
    EXPECT_EQ(content("f"), c.after);
    // The mode is checked only where the line had to write the file. For a file that was already
    // new the test leaves it open.
    if (c.result == 0 && c.file != to) {
      EXPECT_EQ(mode_of(under(kMount, "f")), 0640u);
    }
  }
}

TEST_F(ModifyFile, FileIsClassifiedByItsDigestAndTheBackup) {
  const Bytes from = text_bytes("old content"), to = text_bytes("new content"), torn = text_bytes("new cont");
  struct Case {
    const char *name;
    std::optional<Bytes> file, backup;
    int state;
  };
  // The states are 2 for new content, 0 for old content, 1 for a file to be rebuilt from the
  // backup and -1 when neither file nor backup helps. The file comes first: an old file gives 0
  // even beside a torn backup.
  const std::vector<Case> cases = {
      {"new", to, std::nullopt, 2},
      {"old", from, torn, 0},
      {"torn, backup good", torn, from, 1},
      {"missing, backup good", std::nullopt, from, 1},
      {"torn, backup wrong", torn, torn, -1},
      {"torn, no backup", torn, std::nullopt, -1},
  };
  line_para p{};
  ASSERT_EQ(parse_filelist_line(m_line("f", from, to).c_str(), &p), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(under(kMount, "f").c_str());
    unlink(kDataBackup);
    if (c.file) file("f", *c.file);
    if (c.backup) write_bytes(kDataBackup, *c.backup);
    EXPECT_EQ(get_file_upgrade_state(&p, under(kMount, "f").c_str()), c.state);
  }
  // The last case left a torn file and no backup, which gives -1 anyway. The log message is what
  // shows that the unknown digest type was the reason.
  open_package('7');
  LogWatch log;
  EXPECT_EQ(get_file_upgrade_state(&p, under(kMount, "f").c_str()), -1);
  EXPECT_TRUE(log.has("get_file_upgrade_state", "Wrong hash type:7\n")) << log.text();
}

TEST_F(ModifyFile, ShortDataBackupFailsTheLineBeforeAnythingIsWritten) {
  // The record is closed before the mount and opened after it, so that it is set up on the small
  // file system and not in the folder the mount covers.
  deinit_backup_info();
  ASSERT_EQ(PELK_CreateFolder(nullptr, "/cache/kovo_fota/upgrade_temp"), 0);
  // 64k is 65536 bytes, so the backup of the 200000-byte file cannot fit. Mounting needs root
  // rights.
  ASSERT_EQ(mount("tmpfs", "/cache/kovo_fota/upgrade_temp", "tmpfs", 0, "size=64k"), 0);
  ASSERT_EQ(init_backup_info(), 0);
  const Bytes from = pattern(200000, 3);
  Bytes to = from;
  to[5] ^= 1;
  file("big", from);
  payload(".p/big", *patchgen::bsdiff_generate(from, to));
  LogWatch log;
  EXPECT_EQ(run_line(m_line("big", from, to)), -1);
  EXPECT_TRUE(log.has("backup_fs_src_file", "Backup /mnt/fs/big to " + std::string(kDataBackup) + " fail!\n"))
      << log.text();
  // The old content is intact because the backup must be complete before the file is opened for
  // writing.
  EXPECT_EQ(content("big"), from);
  // Closed before the unmount, so that nothing of the record keeps the file system busy. TearDown
  // closes it once more, so a second call has to do no harm.
  deinit_backup_info();
  umount("/cache/kovo_fota/upgrade_temp");
}

TEST_F(ModifyFile, CompressedFileIsReencodedByteForByte) {
  const Bytes plain_old = pattern(50000, 4);
  Bytes plain_new = plain_old;
  for (size_t i = 0; i < plain_new.size(); i += 97) plain_new[i] = 'z';
  plain_new.resize(61234, 'q');  // not a whole number of segments
  // Old and new file use the same encoder settings. The M line carries none, yet the digest covers
  // the compressed bytes, so the handler must encode with exactly these settings or the result
  // will not match.
  patchgen::LzmaFileSettings settings{.lc = 3, .lp = 0, .pb = 2, .dict_field = 1u << 16};
  auto old_file = patchgen::lzma_file_write(plain_old, settings);
  auto new_file = patchgen::lzma_file_write(plain_new, settings);
  // The patch is made between the plain contents, not the compressed files, so the handler has to
  // decode, patch and encode again. With segments of 16384 the 61234 bytes make three full ones
  // and a last one of 12082.
  auto patch = patchgen::imgdiff_generate(plain_old, plain_new, imgdiff(16384));
  ASSERT_TRUE(old_file && new_file && patch);
  payload(".p/a.lzma", *patch);
  struct Case {
    const char *name;
    Bytes file;
    std::optional<Bytes> backup;
  };
  // The first 100 bytes of the new compressed file match neither digest, so the old content can
  // come only from the backup.
  Bytes torn(new_file->begin(), new_file->begin() + 100);
  for (const Case &c : std::vector<Case>{{"from the old file", *old_file, std::nullopt},
                                         {"from the backup after a cut", torn, *old_file}}) {
    SCOPED_TRACE(c.name);
    unlink(kDataBackup);
    file("a.lzma", c.file, 0600);
    if (c.backup) write_bytes(kDataBackup, *c.backup);
    ASSERT_EQ(run_line(m_line("a.lzma", *old_file, *new_file, "444")), 0);
    EXPECT_EQ(content("a.lzma"), *new_file);
    EXPECT_EQ(mode_of(under(kMount, "a.lzma")), 0444u);
  }
  // A bsdiff patch cannot serve a compressed file.
  file("b.lzma", *old_file);
  payload(".p/b.lzma", *patchgen::bsdiff_generate(plain_old, plain_new));
  LogWatch log;
  EXPECT_EQ(run_line(m_line("b.lzma", *old_file, *new_file)), -1);
  EXPECT_TRUE(log.has("upgrade_fs_handle_modify_file_compressed", "corrupt patch file header (magic number)\n"));
  EXPECT_EQ(content("b.lzma"), *old_file);
}

TEST_F(ModifyFile, CompressedFileThatComesOutWrongIsRestoredFromTheBackup) {
  const Bytes plain_old = pattern(20000, 5);
  Bytes plain_new = plain_old;
  plain_new[100] ^= 1;
  auto old_file = patchgen::lzma_file_write(plain_old, {});
  auto new_file = patchgen::lzma_file_write(plain_new, {});
  ASSERT_TRUE(old_file && new_file);
  payload(".p/a.lzma", *patchgen::imgdiff_generate(plain_old, plain_new, imgdiff(8192)));
  file("a.lzma", *old_file);
  // The patch yields new_file, but the line announces the digest of a file that differs in its
  // last byte. The mismatch shows only once the result exists, so the handler must put the old
  // file back and still report failure.
  Bytes wrong = *new_file;
  wrong.back() ^= 1;
  EXPECT_EQ(run_line(m_line("a.lzma", *old_file, wrong)), -1);
  EXPECT_EQ(content("a.lzma"), *old_file);
}

// ---- the check before the first write ----

// Each list against the tree as it stands (and as its earlier lines will leave
// it): refused lines name the entry, and the check itself changes nothing.
TEST_F(ModifyFile, CheckBeforeTheFirstWriteFindsWhatEachLineExpects) {
  const Bytes from = pattern(3000, 1), to = pattern(3100, 2), other = pattern(3000, 9);
  payload(".p/f", *patchgen::bsdiff_generate(from, to));
  payload("new", text_bytes("added"));
  struct Case {
    const char *name;
    std::string list;
    Bytes f;  // content of "f", or empty for none
    bool ok;
    const char *message;
  } cases[] = {
      {"old file", m_line("f", from, to), from, true, ""},
      {"new file", m_line("f", from, to), to, true, ""},
      {"changed here", m_line("f", from, to), other, false, "is neither the old nor the new file"},
      {"file missing", m_line("f", from, to), {}, false, "f is missing, the line expects a file"},
      {"folder to patch", m_line("dir", from, to), from, false, "dir is a folder, the line expects a file"},
      {"DD on a file", "DD;f\n", from, false, "f is a file, the line expects a folder"},
      {"AD on a file", "AD;f;755;0;0\n", from, false, "f is a file, the line expects a folder"},
      {"A on a folder", "A;dir;" + digest_of(text_bytes("added")) + ";644;0;0\n", from, false,
       "dir is a folder, the line expects no folder"},
      {"file turned folder", "D;f\nAD;f;755;0;0\n", from, true, ""},
      {"patch below a removed folder", "DD;dir\n" + m_line("dir/g", from, to), from, false,
       "dir/g is missing, the line expects a file"},
      {"content missing", "A;absent;" + digest_of(from) + ";644;0;0\n", from, false,
       "the content of absent is missing from the payload"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -rf /mnt/fs/* && mkdir -p /mnt/fs/dir && touch /mnt/fs/dir/g");
    if (!c.f.empty()) file("f", c.f);
    list(c.list);
    LogWatch log;
    uint64_t backup = 0;
    EXPECT_EQ(check_unpacked_filelist(&d_, 0, true, &backup), c.ok ? 0 : -1) << log.text();
    if (!c.ok) {
      EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
    if (!c.f.empty()) {
      EXPECT_EQ(content("f"), c.f);
    }
    EXPECT_TRUE(testsupport::exists(under(kMount, "dir/g")));
    EXPECT_EQ(is_upgrade_in_progress(), 0);
  }
}

// The file system must have room for the list at its fullest: a deletion
// before an addition makes room for it, after it does not.
TEST_F(ModifyFile, CheckRefusesAListThatDoesNotFitItsFileSystem) {
  ASSERT_EQ(mount("tmpfs", kMount, "tmpfs", 0, "size=256k"), 0);
  const Bytes old_one = pattern(150000, 1), new_one = pattern(150000, 2);
  const std::string add = "A;new;" + digest_of(new_one) + ";644;0;0\n";
  payload("new", new_one);
  struct Case {
    const char *name;
    std::string list;
    bool ok;
  } cases[] = {{"deletion first", "D;old\n" + add, true}, {"addition first", add + "D;old\n", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    file("old", old_one);
    list(c.list);
    LogWatch log;
    uint64_t backup = 0;
    EXPECT_EQ(check_unpacked_filelist(&d_, 0, true, &backup), c.ok ? 0 : -1) << log.text();
    const bool refused = log.text().find("Partition userfs needs 148 KB for its file list") != std::string::npos;
    EXPECT_EQ(refused, !c.ok) << log.text();
  }
  umount(kMount);
}

// The check counts the largest data backup the list will make: a whole file,
// or one segment of a file rewritten in place.
TEST_F(ModifyFile, CheckCountsTheLargestBackup) {
  const Bytes small_from = pattern(3000, 1), small_to = pattern(3100, 2);
  const Bytes big_from = pattern(40000, 3), big_to = pattern(40000, 4);
  file("small", small_from);
  file("big", big_from);
  payload(".p/small", *patchgen::bsdiff_generate(small_from, small_to));
  payload(".p/big", *patchgen::imgdiff_generate(big_from, big_to, imgdiff(8192, true)));
  list(m_line("small", small_from, small_to) + m_line("big", big_from, big_to));
  uint64_t backup = 0;
  ASSERT_EQ(check_unpacked_filelist(&d_, 0, true, &backup), 0);
  EXPECT_EQ(backup, 8192u);
  list(m_line("small", small_from, small_to));
  backup = 0;
  ASSERT_EQ(check_unpacked_filelist(&d_, 0, true, &backup), 0);
  EXPECT_EQ(backup, 3000u);
}

TEST_F(ModifyFile, DeleteFolderLineNamingAFileFails) {
  file("f", text_bytes("a file"));
  LogWatch log;
  EXPECT_EQ(run_line("DD;f\n"), -1);
  EXPECT_TRUE(log.has("upgrade_fs_handle_delete_directory", "Line 1: /mnt/fs/f is a file, not a folder\n"))
      << log.text();
  EXPECT_EQ(content("f"), text_bytes("a file"));
}

// A line that fails before its file changes leaves nothing in progress, and
// neither do deletions and new folders done before it: the failure limit can
// then give up with every file whole.
TEST_F(ModifyFile, FailureBeforeTheFileChangesLeavesNothingInProgress) {
  const Bytes from = pattern(3000, 1), to = pattern(3100, 2);
  file("f", from);
  file("gone", from);
  Bytes patch = *patchgen::bsdiff_generate(from, to);
  patch.resize(patch.size() - 20);  // damaged, with the line's digests as built
  payload(".p/f", patch);
  list("D;gone\nAD;newdir;755;0;0\n" + m_line("f", from, to));
  EXPECT_EQ(run(), -1);
  EXPECT_FALSE(testsupport::exists(under(kMount, "gone")));
  EXPECT_EQ(content("f"), from);
  EXPECT_EQ(is_upgrade_in_progress(), 0);
}

// A rewrite that fails once the file is being written (its file system is
// full) puts the old file back from the backup and takes the line back.
TEST_F(ModifyFile, RewriteThatFailsForGoodPutsTheOldFileBack) {
  ASSERT_EQ(mount("tmpfs", kMount, "tmpfs", 0, "size=32k"), 0);
  const Bytes from = pattern(3000, 1), to = pattern(60000, 2);
  file("f", from);
  payload(".p/f", *patchgen::bsdiff_generate(from, to));
  list(m_line("f", from, to));
  LogWatch log;
  EXPECT_EQ(run(), -1);
  EXPECT_TRUE(log.has("put_back_old_file", "file (f) put back from the backup\n")) << log.text();
  EXPECT_EQ(content("f"), from);
  EXPECT_EQ(is_upgrade_in_progress(), 0);
  EXPECT_EQ(check_file_upgrade_already(0, 1), 0);
  umount(kMount);
}

// ---- the segmented way ----

class Segments : public ModifyFile {
 protected:
  static constexpr size_t kSplit = 8192;
  void make(const Bytes &from, const Bytes &to) {
    from_ = from;
    to_ = to;
    // In-place patches are needed because earlier segments already hold new bytes when segment k
    // is patched. A chunk must therefore not depend on old bytes that lie before its own segment.
    auto patch = patchgen::imgdiff_generate(from, to, imgdiff(kSplit, true));
    ASSERT_TRUE(patch);
    // Rounds up, so a partial last segment counts: 16389 bytes give (16389 + 8191) / 8192 = 3.
    chunks_ = static_cast<int>((to.size() + kSplit - 1) / kSplit);
    payload(".p/f", *patch);
  }
  // Both ends are held within the content, so a segment past the end is empty. For 32868 bytes,
  // segment 4 has 100 bytes and segment 5 none.
  Bytes seg_of(const Bytes &b, int k) {
    size_t at = std::min(b.size(), k * kSplit);
    return Bytes(b.begin() + at, b.begin() + std::min(b.size(), at + kSplit));
  }
  // The file as a cut left it: target before segment k, then what; the record
  // and the backup as they were at that moment.
  void interrupted(int k, const Bytes &seg_now, bool backup_written, int seg_op, bool dst_known) {
    Bytes f(to_.begin(), to_.begin() + std::min(to_.size(), k * kSplit));
    f.insert(f.end(), seg_now.begin(), seg_now.end());
    // The old rest is added only if segment k + 1 begins within the old file. Past the old end the
    // file simply stops after seg_now.
    if (k * kSplit + kSplit < from_.size() && seg_now.size() <= kSplit)
      f.insert(f.end(), from_.begin() + (k + 1) * kSplit, from_.end());
    file("f", f);
    Bytes src = seg_of(from_, k);
    // In the segmented way the backup holds just the old bytes of the current segment, where the
    // whole-file ways keep the entire old file.
    if (backup_written) write_bytes(kDataBackup, src);
    line_para p{};
    ASSERT_EQ(parse_filelist_line(m_line("f", from_, to_).c_str(), &p), 0);
    p.line_num = 1;
    // A segment with no old bytes has nothing to digest, so 64 times 'f' marks it in the record.
    // The search for the current segment recognises this mark and writes the segment without
    // looking for a backup.
    std::string s = src.empty() ? std::string(64, 'f') : digest_of(src);
    std::string dd = dst_known ? digest_of(seg_of(to_, k)) : std::string(64, '0');
    ASSERT_EQ(set_private_info_partition_upgrading_and_backup_hash(nullptr, 0, 2, 1, nullptr), 0);
    ASSERT_EQ(set_private_info_seg_hash_and_backup(nullptr, k, s.c_str(), dd.c_str(), seg_op), 0);
  }
  Bytes from_, to_;
  int chunks_ = 0;
};

// A patch that does not make the new file is found before the first segment
// is written: the one-segment backup could not undo it.
TEST_F(Segments, DamagedPatchIsFoundBeforeTheFirstSegment) {
  make(pattern(40000, 1), pattern(40000, 2));
  Bytes wrong = to_;
  wrong[35000] ^= 1;  // the digest of another new file: the patch does not make it
  file("f", from_);
  LogWatch log;
  line_para p{};
  ASSERT_EQ(parse_filelist_line(m_line("f", from_, wrong).c_str(), &p), 0);
  p.line_num = 1;
  EXPECT_EQ(upgrade_fs_handle_single_file_updating(&p, kMount, &d_, d_.partition_num), -1);
  EXPECT_NE(log.text().find("the patch of f does not make the new file, nothing is written"), std::string::npos)
      << log.text();
  EXPECT_EQ(content("f"), from_);
  EXPECT_EQ(is_upgrade_in_progress(), 0);
}

TEST_F(Segments, GrowingAndShrinkingFilesAreRewrittenInPlace) {
  const Bytes base = pattern(5 * kSplit + 300, 6);
  Bytes grown = base;
  for (size_t i = 0; i < grown.size(); i += 1000) grown[i] ^= 0xff;
  Bytes tail = pattern(3 * kSplit + 17, 7);
  grown.insert(grown.end(), tail.begin(), tail.end());
  // The old file has 41260 bytes. The grown one has 65853 and needs nine segments, of which 6 to 8
  // have no old bytes at all, hence the "only dst" message for segment 8. The shrunk one has
  // 16389, so the rest of the file must be cut off after the third segment.
  Bytes shrunk(base.begin(), base.begin() + 2 * kSplit + 5);
  shrunk[3] ^= 1;
  for (const auto &[name, from, to] : std::vector<std::tuple<const char *, Bytes, Bytes>>{
           {"grows", base, grown}, {"shrinks", base, shrunk}, {"from below one segment", Bytes(100, 1), grown}}) {
    SCOPED_TRACE(name);
    make(from, to);
    file("f", from);
    LogWatch log;
    ASSERT_EQ(run_line(m_line("f", from, to, "700")), 0) << log.text();
    EXPECT_EQ(content("f"), to);
    EXPECT_EQ(mode_of(under(kMount, "f")), 0700u);
    if (to.size() > from.size())
      EXPECT_TRUE(log.has("upgrade_fs_handle_modify_file_uncompressed_multi", "Current seg:" +
                                                                                  std::to_string(chunks_ - 1) +
                                                                                  ", only dst!\n"));
    else
      EXPECT_TRUE(log.has("upgrade_fs_handle_modify_file_uncompressed_multi", "new_size is less than old_size\n"));
    EXPECT_TRUE(log.has("power_down_test", "**27**\n\n"));
  }
}

TEST_F(Segments, InterruptedRunsResumeWhereTheyStopped) {
  const Bytes base = pattern(4 * kSplit + 100, 8);
  Bytes to = base;
  for (size_t i = 0; i < to.size(); i += 700) to[i] = 0;
  Bytes more = pattern(2 * kSplit, 9);
  to.insert(to.end(), more.begin(), more.end());  // segments 5 and 6 lie past the old end
  make(base, to);
  ASSERT_EQ(chunks_, 7);
  // The first 4096 bytes are new and the other 4096 old, so the segment matches neither recorded
  // digest and has to be restored from the backup before it is patched again.
  Bytes half = seg_of(to, 2);
  half.resize(kSplit / 2);
  const Bytes old2 = seg_of(base, 2);
  Bytes half_rest(old2.begin() + kSplit / 2, old2.end());
  half.insert(half.end(), half_rest.begin(), half_rest.end());
  struct Case {
    const char *name;
    int k;
    Bytes seg_now;
    bool backup;
    int seg_op;
    bool dst_known;
    std::string expect_log;
  };
  // A segment that matches the recorded target digest is passed over, and one that matches the
  // source digest is patched again. If it matches neither, the backup must match the source
  // digest. Segment 5 begins at 40960, past the old end at 32868, so it needs no backup and is
  // written afresh.
  const std::vector<Case> cases = {
      {"segment written, state not yet set", 2, seg_of(to, 2), true, 1, true, "2 Seg is already upgraded!\n"},
      {"backup and source digest kept, segment untouched", 2, seg_of(base, 2), true, 1, false,
       "2 Seg is not update!\n"},
      {"cut in the middle of the segment", 2, half, true, 1, true,
       "2 Seg is not update! src_hash:" + digest_of(seg_of(base, 2)) + ", bak src hash:" +
           digest_of(seg_of(base, 2)) + "\n"},
      {"cut while writing past the old end", 5, Bytes(kSplit / 3, 0xee), false, 1, true,
       "Back source hash is all f, so the seg is all dst! Back seg is:5\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kDataBackup);
    interrupted(c.k, c.seg_now, c.backup, c.seg_op, c.dst_known);
    LogWatch log;
    ASSERT_EQ(run_line(m_line("f", from_, to_)), 0) << log.text();
    EXPECT_EQ(content("f"), to_);
    EXPECT_TRUE(log.has("get_current_update_seg", c.expect_log)) << log.text();
  }
}

TEST_F(Segments, CurrentSegmentCannotBeFoundWithoutAMatchingBackup) {
  const Bytes base = pattern(3 * kSplit, 10);
  Bytes to = base;
  to[kSplit + 1] ^= 1;
  make(base, to);
  // Matches neither the old nor the new segment, so without a backup nothing says what the segment
  // held.
  Bytes garbage(kSplit, 0x42);
  struct Case {
    const char *name;
    int k;
    bool backup;
  };
  for (const Case &c : std::vector<Case>{{"no backup", 1, false}, {"recorded segment out of range", 9, true}}) {
    SCOPED_TRACE(c.name);
    unlink(kDataBackup);
    if (c.k < chunks_) {
      interrupted(c.k, garbage, c.backup, 1, true);
    } else {
      // The new file has three segments, so a recorded segment 9 cannot belong to it. The 100
      // bytes match neither the old nor the new file, so the line cannot be settled by the
      // whole-file digest.
      file("f", Bytes(100, 3));
      ASSERT_EQ(set_private_info_seg_hash_and_backup(nullptr, c.k, std::string(64, 'a').c_str(),
                                                     std::string(64, 'b').c_str(), 1),
                0);
    }
    line_para p{};
    ASSERT_EQ(parse_filelist_line(m_line("f", from_, to_).c_str(), &p), 0);
    int start = -7;
    // The search is asked directly first. The line run after it returns the same -1, and only its
    // message tells that it stopped for this reason.
    EXPECT_EQ(get_current_update_seg(&p, "/mnt/fs/f", kSplit, chunks_, &start), -1);
    LogWatch log;
    EXPECT_EQ(run_line(m_line("f", from_, to_)), -1);
    EXPECT_TRUE(log.has("upgrade_fs_handle_modify_file_uncompressed_multi",
                        "Get private info fail, update fail, current_seg(0) invalid!\n"))
        << log.text();
  }
}

TEST_F(Segments, SegmentContentAtAndPastTheEnd) {
  file("f", Bytes(2 * kSplit, 1));
  struct Case {
    int k;
    uint32_t len;
  };
  // Segment 2 would begin at 16384, exactly the size of the file. That and anything beyond gives
  // success with length 0, not an error, as a growing file has segments with no old bytes.
  for (const Case &c : std::vector<Case>{{0, kSplit}, {1, kSplit}, {2, 0}, {5, 0}}) {
    SCOPED_TRACE(c.k);
    data_buffer b{nullptr, 0};
    ASSERT_EQ(get_seg_content_from_file("/mnt/fs/f", 4, c.k, kSplit, &b), 0);
    EXPECT_EQ(b.len, c.len);
    free_data_buffer(&b);
  }
  file("small", Bytes(100, 2));
  data_buffer b{nullptr, 0};
  ASSERT_EQ(get_seg_content_from_file("/mnt/fs/small", 4, 1, kSplit, &b), 0);
  EXPECT_EQ(b.len, 0u) << "a file smaller than a segment has bytes only in segment 0";
  ASSERT_EQ(get_seg_content_from_file("/mnt/fs/small", 4, 0, kSplit, &b), 0);
  EXPECT_EQ(b.len, 100u);
  free_data_buffer(&b);
}

}  // namespace
