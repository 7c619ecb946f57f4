#include "hosttools/treediff/treediff.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "tests/support/treediff_helpers.h"
#include "installer/patch/lzma_adapter.h"
#include "tests/support/test_support.h"

namespace {

using namespace treediff_test;
using treediff::Kind;
using treediff::Node;
using treediff::Tree;

// These 11 bytes count towards the path limit: with a slash, 243 bytes remain of the 255 for a
// path in the tree. The refusal cases compute their longest accepted path from this size.
const std::string kMount = "/cache/cpfs";

// The braces follow the field order of Node, so a file's link target stays empty. The defaults
// match what plain lines in the expected lists show: mode 644, owner and group 0.
Node file(Bytes content, uint32_t mode = 0644, uint32_t uid = 0, uint32_t gid = 0) {
  return {Kind::file, mode, uid, gid, std::move(content), {}};
}
Node folder(uint32_t mode = 0755, uint32_t uid = 0, uint32_t gid = 0) { return {Kind::folder, mode, uid, gid, {}, {}}; }
// Node equality compares modes for links too, so the fixed 0777 here must agree with what reading
// an archive or a folder gives for a link.
Node link(const std::string &target) { return {Kind::link, 0777, 0, 0, {}, target}; }

// The payload root stays empty, which turns off the check of unpacked path lengths; the test of
// that check sets it itself. A smaller budget is how tests send large files to the in-place way.
treediff::DiffOptions options(uint64_t budget = 8u << 20) {
  treediff::DiffOptions o;
  o.hash_type = '1';
  o.mount_point = kMount;
  o.ways.memory_budget = budget;
  return o;
}

std::string sha(const Bytes &b) { return treediff::hex_digest('1', b); }

// Reads the archive back with libzip, independently of the code that wrote it. The source borrows
// the caller's bytes, so they must outlive the open archive, which is closed before the return. An
// archive that does not open records a test failure and gives an empty map.
std::map<std::string, Bytes> unzip_all(const Bytes &zip) {
  std::map<std::string, Bytes> files;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *src = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  zip_t *archive = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (archive == nullptr) {
    ADD_FAILURE() << "not a zip archive: " << zip_error_strerror(&error);
    // Once the archive is open it owns the source and frees it on close, so the source is freed
    // here only when opening failed.
    if (src != nullptr) zip_source_free(src);
    return files;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, zip_uint64_t(i), 0, &st);
    // Members with data must be deflated. An empty member, such as the list when nothing changed,
    // has nothing to compress and is exempt.
    if (st.size != 0) {
      EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    }
    Bytes content(st.size);
    zip_file_t *f = zip_fopen_index(archive, zip_uint64_t(i), 0);
    EXPECT_EQ(zip_fread(f, content.data(), content.size()), zip_int64_t(content.size()));
    zip_fclose(f);
    files[st.name] = std::move(content);
  }
  zip_close(archive);
  return files;
}

// Old and new trees with every kind of change, and entries that must give no line.
struct Trees {
  // The names tell the change: each "became-" path has another kind on the two sides, so it gets a
  // deletion and then a new line. A path like "etc/owner" differs in owner alone and must stay out
  // of the list.
  Tree old_tree, new_tree;
  // Both buffers are set up before the constructor body runs, which copies them into the trees.
  // Tests use them later for digests and for checking the patch.
  Bytes app = random_bytes(20000, 1), app2 = edited(app, 2);
  Trees() {
    old_tree = {
        {"became-dir", file(bytes("was a file"))},
        {"became-file", link("bin/app")},
        {"became-link", folder()},
        {"bin", folder()},
        {"bin/app", file(app, 0755)},
        {"bin/old", file(bytes("old"), 0755)},
        {"bin/tool", file(bytes("tool"), 0755)},
        {"etc", folder()},
        {"etc/conf", file(bytes("conf"))},
        {"etc/owner", file(bytes("owner"))},
        {"lib", folder()},
        {"lib/libx.so", file(bytes("x"))},
        {"lib/sub", folder()},
        {"lib/sub/f", file(bytes("f"))},
        {"link", link("bin/app")},
        {"same-link", link("x")},
    };
    new_tree = {
        {"became-dir", folder(0750)},
        {"became-dir/f", file(bytes("f2"), 0600, 7, 8)},
        {"became-file", file(bytes("now a file"))},
        {"became-link", link("etc")},
        {"bin", folder(0755, 1, 1)},  // owner change only
        {"bin/app", file(app2, 0755)},
        {"bin/tool", file(bytes("tool"), 04755)},
        {"etc", folder(0700)},
        {"etc/conf", file(bytes("conf"))},
        {"etc/owner", file(bytes("owner"), 0644, 5, 6)},
        {"link", link("bin/tool")},
        {"newlink", link("../bin")},
        {"same-link", link("x")},
        {"share", folder()},
        {"share/doc", folder(0750)},
        {"share/doc/readme", file(bytes("read me"))},
    };
  }
};

TEST(TreeDiff, EveryKindOfLineInItsPlace) {
  const Trees t;
  treediff::FileList list = treediff::diff_trees(t.old_tree, t.new_tree, options());
  const std::string expected =
      // Deletions, children before parents; kind changes deleted as well.
      "D;lib/sub/f\n"
      "DD;lib/sub\n"
      "D;lib/libx.so\n"
      "DD;lib\n"
      "D;bin/old\n"
      "DD;became-link\n"
      "D;became-file\n"
      "D;became-dir\n"
      // New folders parents first, and folders whose mode changed.
      "AD;became-dir;750;0;0\n"
      "AD;etc;700;0;0\n"
      "AD;share;755;0;0\n"
      "AD;share/doc;750;0;0\n"
      // Whole files: new ones and one whose mode alone changed.
      "A;became-dir/f;" + sha(bytes("f2")) + ";600;7;8\n"
      "A;became-file;" + sha(bytes("now a file")) + ";644;0;0\n"
      "A;bin/tool;" + sha(bytes("tool")) + ";4755;0;0\n"
      "A;share/doc/readme;" + sha(bytes("read me")) + ";644;0;0\n"
      "AL;became-link;etc\n"
      "AL;link;bin/tool\n"
      "AL;newlink;../bin\n"
      "M;bin/app;.fota_patches/bin/app;" + sha(t.app) + ";" + sha(t.app2) + ";755;0;0\n";
  EXPECT_EQ(list.text, expected);
  // Five D, three DD, four AD, four A, three AL and one M: 20 lines in all, indexed by the value
  // of the operation.
  const std::array<size_t, treediff::kOpCount> counts = {5, 3, 4, 4, 3, 1};
  EXPECT_EQ(list.counts, counts);

  std::vector<std::string> names;
  for (const auto &e : list.entries) names.push_back(e.name);
  // After the list itself the members are sorted by name in byte order, and "." comes before the
  // letters. That puts the patch at index 1, which the next check relies on.
  EXPECT_EQ(names, (std::vector<std::string>{"filelist", ".fota_patches/bin/app", "became-dir/f", "became-file",
                                             "bin/tool", "share/doc/readme"}));
  EXPECT_EQ(apply_bsdiff(t.app, list.entries[1].content), t.app2);
}

TEST(TreeDiff, SameInputsSameBytes) {
  const Trees t;
  const Bytes zip = treediff::file_list_zip(treediff::diff_trees(t.old_tree, t.new_tree, options()));
  // The whole diff is run again, not just the zip step, so any dependence on time, thread order or
  // addresses in either step would show as differing bytes.
  EXPECT_EQ(treediff::file_list_zip(treediff::diff_trees(t.old_tree, t.new_tree, options())), zip);
  std::map<std::string, Bytes> files = unzip_all(zip);
  // Six members: the list, one patch and four whole files. Deletions, folders and links travel as
  // lines only.
  EXPECT_EQ(files.size(), 6u);

  // Nothing changed: an empty list, alone in the zip.
  treediff::FileList none = treediff::diff_trees(t.new_tree, t.new_tree, options());
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(unzip_all(treediff::file_list_zip(none)), (std::map<std::string, Bytes>{{"filelist", {}}}));
}

// Applies a payload to a tree as the device does, with the device's own appliers
// and LZMA coder; fails the test on any line the device would fail.
Tree apply_payload(Tree tree, const Bytes &zip, const std::string &scratch) {
  std::map<std::string, Bytes> files = unzip_all(zip);
  // Looking the list up with at() throws when it is missing, which ends the test instead of
  // replaying nothing and passing.
  const Bytes &text = files.at("filelist");
  // 64 is the number of hex digits in a SHA-256 digest, the hash type that options() sets.
  std::vector<treediff::Line> lines =
      treediff::parse_list(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()), 64);
  // A path without a slash lies at the top of the tree and needs no parent entry. For "lib/sub/f"
  // the entry "lib/sub" must exist and be a folder.
  auto parent_is_folder = [&](const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || (tree.count(path.substr(0, slash)) != 0 &&
                                          tree.at(path.substr(0, slash)).kind == Kind::folder);
  };
  for (const treediff::Line &l : lines) {
    SCOPED_TRACE(std::string(treediff::op_name(l.op)) + " " + l.path);
    // This holds for deletions too, because children are deleted before their parents: when
    // "lib/sub/f" goes, "lib/sub" is still there.
    EXPECT_TRUE(parent_is_folder(l.path));
    auto it = tree.find(l.path);
    switch (l.op) {
      case treediff::Op::D:
        EXPECT_TRUE(it != tree.end() && it->second.kind != Kind::folder);
        tree.erase(l.path);
        break;
      case treediff::Op::DD:
        EXPECT_TRUE(it != tree.end() && it->second.kind == Kind::folder);
        // Removes the folder with whatever is still below it. The slash in the prefix matters:
        // deleting "lib" must not take a sibling such as "lib2" along.
        std::erase_if(tree, [&](const auto &e) { return e.first == l.path || e.first.starts_with(l.path + "/"); });
        break;
      case treediff::Op::AD:
        // An AD line may name a folder that already exists, as "etc" does when its mode changes.
        // Only its own node is replaced; the children are separate entries of the map and stay.
        EXPECT_TRUE(it == tree.end() || it->second.kind == Kind::folder);
        tree[l.path] = folder(l.mode, l.uid, l.gid);
        break;
      case treediff::Op::A:
        // A whole file is found in the zip under its own path. The line may replace an existing
        // file, as for "bin/tool", where the mode alone changed.
        EXPECT_EQ(sha(files.at(l.path)), l.digest);
        tree[l.path] = file(files.at(l.path), l.mode, l.uid, l.gid);
        break;
      case treediff::Op::AL:
        tree[l.path] = link(l.target);
        break;
      case treediff::Op::M: {
        EXPECT_TRUE(it != tree.end() && it->second.kind == Kind::file);
        // This refers into the tree, so the node must not be overwritten until the patch has been
        // applied and its result checked.
        const Bytes &old_data = it->second.content;
        const Bytes &patch = files.at(l.patch_name);
        EXPECT_EQ(sha(old_data), l.old_digest);
        std::optional<Bytes> result;
        // The name is tested before the patch's first bytes, because the patch of an ".lzma" file
        // applies to the decoded data and not to the file as stored.
        if (l.path.ends_with(".lzma")) {
          // The device's coder: decode the old file, patch, encode with its settings.
          const std::string in = scratch + "/old.lzma", out = scratch + "/new.lzma";
          testsupport::write_bytes(in, old_data);
          Quiet quiet;
          size_t plain_size = 0;
          unsigned char *plain = lzma_decode(in.c_str(), &plain_size);
          EXPECT_NE(plain, nullptr);
          Bytes joined;
          // The number at offset 12 of the patch is the count of chunks. Each call gets the whole
          // decoded file and rebuilds one chunk, and the pieces joined in order make the new plain
          // data. After a failed decode the loop does not run at all.
          for (uint32_t k = 0; plain != nullptr && k < le32(patch, 12); ++k) {
            unsigned char *seg = nullptr;
            size_t n = 0;
            EXPECT_EQ(ApplyImagePatch(plain, plain_size, patch.data(), patch.size(), &seg, &n, int(k)), 0);
            joined.insert(joined.end(), seg, seg + n);
            // Each segment is allocated by the applier and belongs to the caller, so it is freed
            // once its bytes have been copied.
            std::free(seg);
          }
          std::free(plain);
          EXPECT_EQ(lzma_encode(joined.data(), joined.size(), out.c_str()), 0);
          result = testsupport::read_bytes(out);
        } else if (std::memcmp(patch.data(), "BSDIFF40", 8) == 0) {
          result = apply_bsdiff(old_data, patch);
        } else {
          EXPECT_GE(le32(patch, 12), 2u) << "a one-chunk image diff is applied whole";
          result = apply_in_place(old_data, patch);
        }
        // An applier that gives no result fails here as well. The replay then goes on with an
        // empty file, so later lines are still checked.
        EXPECT_TRUE(result && sha(*result) == l.digest);
        tree[l.path] = file(result.value_or(Bytes{}), l.mode, l.uid, l.gid);
        break;
      }
    }
  }
  return tree;
}

// Equal but for owners, which the device does not apply.
void expect_same_tree(const Tree &got, const Tree &want) {
  std::vector<std::string> got_paths, want_paths;
  for (const auto &e : got) got_paths.push_back(e.first);
  for (const auto &e : want) want_paths.push_back(e.first);
  // The assertion stops the function when the paths differ, so the lookup by path in the loop
  // below cannot throw.
  ASSERT_EQ(got_paths, want_paths);
  for (const auto &[path, node] : want) {
    SCOPED_TRACE(path);
    const Node &g = got.at(path);
    EXPECT_EQ(g.kind, node.kind);
    EXPECT_EQ(g.content, node.content);
    EXPECT_EQ(g.target, node.target);
    // Link modes are skipped: an AL line carries no mode, and the replay fills in a fixed one.
    if (node.kind != Kind::link) {
      EXPECT_EQ(g.mode, node.mode);
    }
  }
}

TEST(TreeDiff, PayloadTurnsTheOldTreeIntoTheNewOne) {
  Trees t;
  // One file of each way: bsdiff (bin/app), in place under the budget, ".lzma".
  const Bytes big = random_bytes(300000, 3);
  // With a budget of 600000, this file of 300000 bytes is meant to go the in-place way, while the
  // 20000 bytes of "bin/app" stay with bsdiff.
  t.old_tree["data/big.bin"] = file(big);
  t.new_tree["data/big.bin"] = file(edited(big, 4), 0600);
  // Hand-built trees get no implied folders, so the parent is added to both sides. Being the same
  // on both, it gives no line, yet the replay finds it when it checks parents.
  t.old_tree["data"] = t.new_tree["data"] = folder();
  const Bytes plain = random_bytes(60000, 5);
  const patchgen::LzmaFileSettings s{3, 0, 2, 1u << 16};
  t.old_tree["boot/kernel.lzma"] = file(patchgen::lzma_file_write(plain, s).value());
  t.new_tree["boot/kernel.lzma"] = file(patchgen::lzma_file_write(edited(plain, 6), s).value());
  t.old_tree["boot"] = t.new_tree["boot"] = folder();

  treediff::FileList list = treediff::diff_trees(t.old_tree, t.new_tree, options(600000));
  // Seven changed files: the four that travel whole, which are "became-dir/f", "became-file",
  // "bin/tool" and "share/doc/readme", and one for each of the other three ways.
  EXPECT_EQ(list.ways, (std::array<size_t, 4>{4, 1, 1, 1})) << list.text;
  // Lines read back as written.
  std::vector<treediff::Line> parsed = treediff::parse_list(list.text, 64);
  ASSERT_EQ(parsed.size(), list.lines.size());
  // Lines are compared as formatted text, so every field that a line writes must survive the
  // parse.
  for (size_t i = 0; i < parsed.size(); ++i)
    EXPECT_EQ(treediff::format_line(parsed[i], kMount, 64), treediff::format_line(list.lines[i], kMount, 64));

  testsupport::TempDir scratch;
  const Bytes zip = treediff::file_list_zip(list);
  expect_same_tree(apply_payload(t.old_tree, zip, scratch.path()), t.new_tree);

  // Files diffed one at a time or side by side: the same bytes.
  for (unsigned jobs : {1u, 3u}) {
    // The default of 0 jobs takes between 1 and 4 threads depending on the cores of the host;
    // fixed numbers test one thread and several on any machine.
    treediff::DiffOptions o = options(600000);
    o.jobs = jobs;
    EXPECT_EQ(treediff::file_list_zip(treediff::diff_trees(t.old_tree, t.new_tree, o)), zip) << jobs << " jobs";
  }
}

// Files diffed side by side: of two that fail, the one first in path order is
// reported, whichever thread fails first.
TEST(TreeDiff, FirstFailureInPathOrderIsReported) {
  Tree old_tree = {{"data", folder()}}, new_tree = old_tree;
  // The size also serves as the seed, so the two files differ in content as well as in length.
  for (auto [name, size] : {std::pair{"a.bin", 300000}, std::pair{"b.bin", 280000}}) {
    const Bytes data = random_bytes(size_t(size), unsigned(size));
    old_tree[std::string("data/") + name] = file(data);
    new_tree[std::string("data/") + name] = file(edited(data, 7));
  }
  for (unsigned jobs : {1u, 2u}) {
    // Over the budget, both go to the in-place way, whose generator fails.
    treediff::DiffOptions o = options(500000);
    o.jobs = jobs;
    // a.bin fails later than b.bin, so that side by side b.bin's thread fails first.
    o.ways.imgdiff = [](ByteView old_data, ByteView, const patchgen::ImgdiffOptions &) -> std::optional<Bytes> {
      // The generator sees no names, so the size tells the files apart: 280000 bytes is b.bin and
      // 300000 is a.bin.
      if (old_data.size() < 290000) throw std::runtime_error("b.bin failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      throw std::runtime_error("a.bin failed");
    };
    try {
      treediff::diff_trees(old_tree, new_tree, o);
      ADD_FAILURE() << jobs << " jobs: no error";
    } catch (const std::runtime_error &e) {
      // With one job, a.bin fails and b.bin never starts. With two, both errors are stored with
      // their jobs, and diff_trees rethrows the first it meets in path order, which is again
      // a.bin's.
      EXPECT_STREQ(e.what(), "a.bin failed") << jobs << " jobs";
    }
  }
}

// Hard links and copies changed alike share one patch; the payload still
// turns the old tree into the new one.
TEST(TreeDiff, IdenticalPatchesTravelOnce) {
  const Bytes app = random_bytes(20000, 9), app2 = edited(app, 10);
  // The two perl files change from app to app2 and so have equal patches. "bin/other" goes the
  // opposite way, so its patch differs and must not be shared.
  Tree old_tree = {{"bin", folder()}, {"bin/perl", file(app)}, {"bin/perl5", file(app)}, {"bin/other", file(app2)}};
  Tree new_tree = {{"bin", folder()}, {"bin/perl", file(app2)}, {"bin/perl5", file(app2)}, {"bin/other", file(app)}};
  treediff::FileList list = treediff::diff_trees(old_tree, new_tree, options());
  EXPECT_NE(list.text.find("M;bin/perl;.fota_patches/bin/perl;"), std::string::npos) << list.text;
  // The shared patch bears the name of the first path that needs it. In byte order "bin/perl"
  // comes before "bin/perl5", so both lines name the former.
  EXPECT_NE(list.text.find("M;bin/perl5;.fota_patches/bin/perl;"), std::string::npos) << list.text;
  EXPECT_NE(list.text.find("M;bin/other;.fota_patches/bin/other;"), std::string::npos) << list.text;
  std::map<std::string, Bytes> zip = unzip_all(treediff::file_list_zip(list));
  EXPECT_EQ(zip.size(), 3u);  // the list and two patches
  EXPECT_EQ(zip.count(".fota_patches/bin/perl5"), 0u);
  testsupport::TempDir scratch;
  expect_same_tree(apply_payload(old_tree, treediff::file_list_zip(list), scratch.path()), new_tree);
}

TEST(TreeDiff, PatchFolderTakesAFreeName) {
  const Bytes app = random_bytes(20000, 7);
  Tree old_tree = {{"app", file(app)}, {".fota_patches", folder()}};
  // The patch folder must avoid names in the new tree, since a whole file ".fota_patches" and a
  // folder of that name would clash in the zip. The first free name is the same with 1 appended.
  Tree new_tree = {{"app", file(edited(app, 8))}, {".fota_patches", file(bytes("a file of the tree"))}};
  treediff::FileList list = treediff::diff_trees(old_tree, new_tree, options());
  EXPECT_NE(list.text.find("M;app;.fota_patches1/app;"), std::string::npos) << list.text;
  EXPECT_NE(list.text.find("A;.fota_patches;"), std::string::npos) << list.text;
}

TEST(TreeDiff, PayloadNamesFitTheDeviceBuffers) {
  // The device unpacks to /tmp/cpfs and holds every path there in 255 bytes.
  treediff::DiffOptions o = options();
  o.mount_point = "/c";
  o.payload_root = "/tmp/cpfs";
  const std::string deep = "d/" + std::string(238, 'p');  // whole: 250 bytes; as a patch: 264
  const Bytes a = random_bytes(20000, 10), b = random_bytes(20000, 11);
  // The file "0" is named to collide with the first number that a patch with too long a name would
  // get.
  Tree old_tree = {{"d", folder()}, {deep, file(a)}, {"0", file(b)}};
  Tree new_tree = {{"d", folder()}, {deep, file(edited(a, 12))}, {"0", file(edited(b, 13))}};
  treediff::FileList list = treediff::diff_trees(old_tree, new_tree, o);
  ASSERT_EQ(list.lines.size(), 2u) << list.text;
  // Patches whose path fits are named first, so "0" takes ".fota_patches/0". Numbering for the
  // deep path then starts at 0, finds that taken and moves on to 1.
  EXPECT_EQ(list.lines[0].patch_name, ".fota_patches/0");
  EXPECT_EQ(list.lines[1].path, deep);
  EXPECT_EQ(list.lines[1].patch_name, ".fota_patches/1") << "numbered, past the name the file \"0\" has";

  // New, it could only travel whole, and that does not fit.
  o.payload_root = "/tmp/cpfs-longer";
  try {
    // With no old file there is nothing to patch, and the root of 16 bytes, a slash and the path
    // of 240 make 257 bytes, over the limit of 255.
    treediff::diff_trees({}, {{"d", folder()}, {deep, file(a)}}, o);
    ADD_FAILURE() << "accepted";
  } catch (const treediff::FileListError &e) {
    EXPECT_NE(std::string(e.what()).find("path '" + deep + "': no patch applies, and its whole content would unpack"),
              std::string::npos)
        << e.what();
  }
}

TEST(TreeDiff, RefusesWhatTheListCannotExpress) {
  struct Case {
    const char *name;
    Tree old_tree, new_tree;
    std::string error;  // empty: accepted
  };
  const std::string long_name = "d/" + std::string(511, 'x');
  // 243 bytes, which with the mount point and a slash make exactly 255. One more "y" in the next
  // case makes 256 and must be refused.
  const std::string near_limit(255 - kMount.size() - 1, 'y');
  const Bytes content = bytes("c");
  // The same semicolon path is refused when deleted but accepted when unchanged, since paths are
  // checked as their lines are written and an unchanged file has no line.
  const Case cases[] = {
      {"semicolon in a new path", {}, {{"a;b", file(content)}}, "path 'a;b'"},
      {"line break in a new folder", {}, {{"a\nb", folder()}}, "path 'a\nb'"},
      {"semicolon in a deleted path", {{"x;y", file(content)}}, {}, "path 'x;y'"},
      {"semicolon in an unchanged path", {{"x;y", file(content)}}, {{"x;y", file(content)}}, ""},
      {"path of 513 bytes", {}, {{"d", folder()}, {long_name, file(content)}}, "longer than 512 bytes"},
      {"path at the limit with the mount point", {}, {{near_limit, file(content)}}, ""},
      {"one byte beyond it", {}, {{near_limit + "y", file(content)}}, "with the mount point /cache/cpfs"},
      {"dot-dot component", {}, {{"a/../b", file(content)}}, "path 'a/../b'"},
      {"dot component", {}, {{"./b", file(content)}}, "path './b'"},
      {"semicolon in a link target", {}, {{"l", link("a;b")}}, "link 'l': target 'a;b'"},
      {"link target of 256 bytes", {}, {{"l", link(std::string(256, 't'))}}, "link 'l'"},
      {"empty link target", {}, {{"l", link("")}}, "link 'l'"},
      {"whole file named like the list", {}, {{"filelist", file(content)}}, "path 'filelist'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      treediff::diff_trees(c.old_tree, c.new_tree, options());
      EXPECT_EQ(c.error, "") << "accepted";
    } catch (const treediff::FileListError &e) {
      // Needed beside the search below: an empty expected text is found in any message, so only
      // this check catches a refusal of a case that should be accepted.
      EXPECT_NE(c.error, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// An archive written with libarchive, so owners and modes need not be the host's.
struct Member {
  std::string name;
  mode_t type;
  uint32_t mode, uid, gid;
  std::string data;  // file content, link target, or hard link's first name
  // When set, the entry is written without content and refers to an earlier member by the name in
  // data.
  bool hard = false;
};

void write_archive(const std::string &path, const std::vector<Member> &members, bool cpio_xz) {
  archive *a = archive_write_new();
  if (cpio_xz) {
    archive_write_set_format_cpio_newc(a);
    archive_write_add_filter_xz(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  // Each member gets its own inode number, because cpio recognises hard links by equal inodes and
  // would otherwise join unrelated files.
  int ino = 1;
  for (const Member &m : members) {
    archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    archive_entry_set_uid(e, m.uid);
    archive_entry_set_gid(e, m.gid);
    archive_entry_set_ino(e, ino++);
    archive_entry_set_size(e, 0);
    if (m.hard) {
      archive_entry_set_hardlink(e, m.data.c_str());
      archive_entry_set_size(e, 0);
    } else if (m.type == AE_IFLNK) {
      archive_entry_set_symlink(e, m.data.c_str());
    } else if (m.type == AE_IFREG) {
      archive_entry_set_size(e, la_int64_t(m.data.size()));
    }
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    // The data follows the header and must match the size declared there. Hard links declare 0
    // bytes, so nothing is written for them.
    if (m.type == AE_IFREG && !m.hard) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(TreeRead, ArchivesGiveTheirOwnOwnersModesAndLinks) {
  testsupport::TempDir dir;
  // The names are spelled in different ways on purpose: with a leading "./", a leading slash or a
  // trailing one. All must come out as plain relative paths, and the entry for the top itself must
  // not appear in the tree.
  std::vector<Member> members = {
      {"./", AE_IFDIR, 0700, 0, 0, ""},
      {"./usr/bin/sh", AE_IFREG, 04755, 1000, 2000, "#!shell"},
      {"lib", AE_IFLNK, 0777, 0, 0, "usr/lib"},
      {"etc/", AE_IFDIR, 0700, 3, 4, ""},
      {"/etc/empty", AE_IFREG, 0600, 3, 4, ""},
  };
  write_archive(dir / "t.cpio.xz", members, true);
  // Added after the cpio archive was written, so only the tar file holds it. Its target keeps the
  // "./" and must still be matched to the member read as "usr/bin/sh".
  members.push_back({"./usr/bin/ash", AE_IFREG, 04755, 1000, 2000, "./usr/bin/sh", true});
  write_archive(dir / "t.tar", members, false);

  const Tree want = {
      {"etc", folder(0700, 3, 4)},
      {"etc/empty", file({}, 0600, 3, 4)},
      {"lib", link("usr/lib")},
      {"usr", folder(0755)},  // implied
      {"usr/bin", folder(0755)},
      {"usr/bin/ash", file(bytes("#!shell"), 04755, 1000, 2000)},
      {"usr/bin/sh", file(bytes("#!shell"), 04755, 1000, 2000)},
  };
  EXPECT_EQ(treediff::read_tree(dir / "t.tar"), want);
  Tree without_hard_link = want;
  without_hard_link.erase("usr/bin/ash");
  EXPECT_EQ(treediff::read_tree(dir / "t.cpio.xz"), without_hard_link);
}

TEST(TreeRead, RefusesEntriesATreeCannotHold) {
  struct Case {
    const char *name;
    std::vector<Member> members;
    std::string error;
  };
  const Case cases[] = {
      {"parent component", {{"../evil", AE_IFREG, 0644, 0, 0, "x"}}, "entry '../evil'"},
      {"inner parent component", {{"a/../b", AE_IFREG, 0644, 0, 0, "x"}}, "entry 'a/../b'"},
      {"device node", {{"dev/null", AE_IFCHR, 0666, 0, 0, ""}}, "entry 'dev/null' is neither"},
      {"entry below a file", {{"f", AE_IFREG, 0644, 0, 0, "x"}, {"f/g", AE_IFREG, 0644, 0, 0, "y"}},
       "'f/g' lies below 'f'"},
      {"hard link to nothing", {{"h", AE_IFREG, 0644, 0, 0, "gone", true}}, "hard link 'h'"},
  };
  testsupport::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_archive(dir / "t.tar", c.members, false);
    try {
      treediff::read_tree(dir / "t.tar");
      ADD_FAILURE() << "accepted";
    } catch (const treediff::TreeError &e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // Random bytes in no known archive format must give the same error type as a bad entry.
  testsupport::write_bytes(dir / "noise", random_bytes(3000, 9));
  EXPECT_THROW(treediff::read_tree(dir / "noise"), treediff::TreeError);
}

// Lays out a tree on disk with the host's owner.
void make_folder(const std::string &top, const Tree &tree) {
  // Byte order puts a folder before its contents, so each parent exists when a child is created,
  // provided the tree lists every parent.
  for (const auto &[path, node] : tree) {
    const std::string full = top + "/" + path;
    switch (node.kind) {
      case Kind::folder:
        // Created with full access for the owner whatever the node's mode, so that children can be
        // added; the final mode is set at the end.
        ASSERT_EQ(mkdir(full.c_str(), 0700), 0) << full;
        break;
      case Kind::file:
        testsupport::write_bytes(full, node.content);
        break;
      case Kind::link:
        ASSERT_EQ(symlink(node.target.c_str(), full.c_str()), 0) << full;
        break;
    }
  }
  // Modes last: a folder without write permission still gets its children.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it)
    if (it->second.kind != Kind::link) {
      // Going backwards sets children before their parents, so a folder that loses search
      // permission cannot block the paths below it. Links are left out because chmod follows them
      // to their target.
      ASSERT_EQ(chmod((top + "/" + it->first).c_str(), it->second.mode), 0);
    }
}

TEST(TreeRead, FolderAndArchiveInputsGiveTheSameList) {
  const Trees t;
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir((dir / "old").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "new").c_str(), 0755), 0);
  make_folder(dir / "old", t.old_tree);
  make_folder(dir / "new", t.new_tree);
  // The global qualifier reaches the system call, as the helper link() in this namespace hides it.
  // The second name must read back with the full content, both from the folder and from tar, which
  // stores one of the two names as a hard link.
  ASSERT_EQ(::link((dir / "new/bin/app").c_str(), (dir / "new/bin/app-again").c_str()), 0);
  for (const char *side : {"old", "new"}) {
    // The flag is also the end of the archive's name, giving "old-cf", "new-czf" and so on: plain,
    // gzip and xz.
    for (const char *flag : {"-cf", "-czf", "-cJf"}) {
      const std::string name = std::string(side) + flag;
      auto r = testsupport::run({"/usr/bin/tar", "-C", dir / side, flag, dir / name, "."});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  const Tree from_folder = treediff::read_tree(dir / "new");
  EXPECT_EQ(from_folder.at("bin/app-again").content, t.app2);
  // Compares owners and modes as well: tar recorded the ones of the host, and reading the folder
  // takes them from lstat.
  EXPECT_EQ(treediff::read_tree(dir / "new-cJf"), from_folder);

  const Bytes want = treediff::file_list_zip(treediff::diff_trees(treediff::read_tree(dir / "old"), from_folder, options()));
  // Mixed pairs, so an archive on one side and a folder or another compression on the other must
  // still give the same payload byte for byte.
  const std::pair<const char *, const char *> pairs[] = {{"old-cf", "new-czf"}, {"old-cJf", "new"}, {"old", "new-cf"}};
  for (const auto &[o, n] : pairs) {
    SCOPED_TRACE(std::string(o) + " to " + n);
    EXPECT_EQ(treediff::file_list_zip(treediff::diff_trees(treediff::read_tree(dir / o), treediff::read_tree(dir / n),
                                                           options())),
              want);
  }
}

}  // namespace
