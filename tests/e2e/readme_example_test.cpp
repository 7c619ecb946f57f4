// The example manifest and layout of README.md ("Host tools") are complete and
// valid: built with generated images and trees, the package installs on a
// simulated device made from the layout (devroot create --layout), and every
// partition the manifest names ends up holding its new version.
// docs/manifest.md's example builds too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hosttools/pkgbuild/layout.h"
#include "tests/support/test_support.h"

namespace {

using json = nlohmann::json;
using testsupport::read_bytes;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::TempDir;
using Bytes = std::vector<uint8_t>;

// The indented block between "<!-- example NAME begin -->" and its end marker,
// without the // comments (outside strings) that explain it.
std::string example(const std::string &doc, const std::string &name) {
  // Returns an empty string when a marker is missing or the two are in the wrong order; the tests
  // turn that into a failure of their own.
  const std::string begin = "<!-- example " + name + " begin -->", end = "<!-- example " + name + " end -->";
  size_t from = doc.find(begin), to = doc.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return {};
  std::string block = doc.substr(from + begin.size(), to - from - begin.size()), out;
  bool in_string = false;
  for (size_t i = 0; i < block.size(); ++i) {
    char c = block[i];
    if (in_string) {
      // Copies the backslash and moves on to the character it escapes, so an escaped quote does
      // not end the string. Slashes inside a string, as in "a//b", are kept for the same reason:
      // comments are looked for only outside strings.
      if (c == '\\' && i + 1 < block.size()) out += block[i++], c = block[i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/' && i + 1 < block.size() && block[i + 1] == '/') {
      while (i < block.size() && block[i] != '\n') ++i;
      // The skipped comment leaves its newline behind, so the lines keep their numbers in a
      // parser's error message.
      c = '\n';
    }
    // False only when a comment ran to the end of the block without a newline; then there is
    // nothing left to copy.
    if (i < block.size()) out += c;
  }
  return out;
}

// Derives a new version that still resembles the old one: single bytes changed 40009 apart, then a
// run of grow equal bytes put in the middle. For 200000 bytes, seed 9 and grow 500, the bytes at
// 777, 40786, 80795, 120804 and 160813 change, and the result has 200500 bytes. The "| 1" keeps
// the XOR mask from being zero, so each byte visited really changes.
Bytes next_version(Bytes b, uint32_t seed, size_t grow) {
  for (size_t at = 777; at < b.size(); at += 40009) b[at] ^= static_cast<uint8_t>(seed | 1);
  b.insert(b.begin() + static_cast<long>(b.size() / 2), grow, static_cast<uint8_t>(seed));
  return b;
}

class ReadmeExample : public ::testing::Test {
 protected:
  std::string path(const std::string &relative) const { return dir_ / relative; }

  // Takes a path relative to the temporary folder and makes its parent folders first, since the
  // manifest may name files in subfolders.
  void write_image(const std::string &relative, const Bytes &data) {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    testsupport::write_bytes(path(relative), data);
  }

  // Old and new file trees: a file patched, one removed, one added, a link retargeted.
  void write_trees(const std::string &old_rel, const std::string &new_rel) {
    // Both sides start from this one image, which makes bin/app a changed file rather than an
    // unrelated one.
    Bytes app = testsupport::firmware_image(200000, 3);
    for (const auto &[side, rel] : {std::pair{0, old_rel}, std::pair{1, new_rel}}) {
      std::filesystem::create_directories(path(rel) + "/etc");
      std::filesystem::create_directories(path(rel) + "/bin");
      testsupport::write_bytes(path(rel) + "/bin/app", side == 0 ? app : next_version(app, 9, 500));
      testsupport::write_file(path(rel) + (side == 0 ? "/etc/gone" : "/etc/added"), side == 0 ? "gone\n" : "added\n");
      // The link's target is relative to bin, and each side points at the file that only that side
      // has.
      ASSERT_EQ(symlink(side == 0 ? "../etc/gone" : "../etc/added", (path(rel) + "/bin/conf").c_str()), 0);
    }
  }

  // Images and trees for every partition the manifest names, sized to fit the layout.
  void make_inputs(const json &manifest, const pkgbuild::Layout &layout) {
    // Goes up with each image made, so no two partitions get the same content and a payload
    // written to the wrong one shows up.
    uint32_t seed = 11;
    for (const json &p : manifest["partitions"]) {
      const std::string name = p["name"];
      if (p["method"] == "file_list") {
        write_trees(p["old"], p["new"]);
        continue;
      }
      const pkgbuild::LayoutPartition *lp = layout.find(name);
      // Must come before lp is used: a partition the layout lacks gives a null pointer here.
      ASSERT_NE(lp, nullptr) << name;
      // Half the room for the old image, a little more for the new one.
      const size_t room = pkgbuild::image_capacity(*lp) - lp->bad.size() * lp->erase;
      Bytes old_fw = testsupport::firmware_image(room / 2, seed++);
      Bytes new_fw = next_version(old_fw, seed++, room / 8);
      write_image(p["new"], new_fw);
      // A partition without an "old" entry still gets its old image written, under a default name.
      write_image(p.contains("old") ? p["old"].get<std::string>() : "old/" + name + ".img", old_fw);
      // The layout may name its own file for what the device holds at first. If that is not one
      // already written, it gets the same old image. The substr cuts off the temporary folder and
      // its slash, as write_image wants a relative path, so the image's path must start with that
      // folder.
      if (!lp->image.empty() && !testsupport::exists(lp->image))
        write_image(lp->image.substr(dir_.path().size() + 1), old_fw);
    }
  }

  // Writes both texts as they stand in the document, side by side, and leaves judging the exit
  // status to the caller.
  RunResult build(const std::string &manifest_text, const std::string &layout_text) {
    testsupport::write_file(path("manifest.json"), manifest_text);
    testsupport::write_file(path("layout.json"), layout_text);
    return testsupport::run(
        {std::string(BIN_DIR) + "/fota_pkgbuild", path("manifest.json"), "-o", path("delta.package")});
  }

  RunResult fota_ulo(const std::string &pass) {
    return testsupport::run({DEVROOT, "run", dev_, "--", "/usr/bin/fota_ulo", "-u", pass});
  }

  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string dev_ = dir_ / "device";
};

// Takes the README's example from text to installed device. The inputs have to exist before the
// build reads them, and the package before the device is created with it.
TEST_F(ReadmeExample, InstallsOnTheDeviceOfItsLayout) {
  const std::string readme = read_file(std::string(SOURCE_DIR) + "/README.md");
  const std::string manifest_text = example(readme, "manifest"), layout_text = example(readme, "layout");
  ASSERT_FALSE(manifest_text.empty()) << "README.md has no example manifest between its markers";
  ASSERT_FALSE(layout_text.empty()) << "README.md has no example layout between its markers";
  const json manifest = json::parse(manifest_text);
  // build() writes the layout under this fixed name, so a manifest pointing elsewhere would not
  // find it.
  ASSERT_EQ(manifest["layout"], "layout.json");
  const pkgbuild::Layout layout = pkgbuild::parse_layout(layout_text, "layout.json", dir_.path());
  make_inputs(manifest, layout);

  RunResult r = build(manifest_text, layout_text);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << "a complete example gives no warning\n" << r.err;

  r = testsupport::run({DEVROOT, "create", dev_, "--layout", path("layout.json"), "--bin-dir", BIN_DIR, "--package",
                         path("delta.package")});
  ASSERT_EQ(r.status, 0) << r.err;

  // The order matters, as each pass continues from the device state the one before left; a failed
  // pass ends the test.
  for (const char *pass : {"verify", "recovery", "system"}) {
    SCOPED_TRACE(pass);
    r = fota_ulo(pass);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Compared whole, so even a trailing newline in the status file would fail.
  EXPECT_EQ(read_file(dev_ + "/cache/kovo_fota/update_status"), "2");

  for (const json &p : manifest["partitions"]) {
    const std::string name = p["name"];
    SCOPED_TRACE(name);
    // The position in the layout serves as the device number: the third partition is read from
    // mtd2. That holds only while the device puts no partition of its own ahead of the listed
    // ones.
    size_t index = layout.find(name) - layout.partitions.data();
    if (p["method"] == "file_list") {
      r = testsupport::run({TREECMP, dev_ + "/.sim/fs/" + name, path(p["new"])});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      continue;
    }
    const Bytes want = read_bytes(path(p["new"]));
    Bytes held;
    if (p["device"] == "mtd") {
      const std::string mtd = dev_ + "/dev/mtd" + std::to_string(index);
      // An mtd partition is read through flashimg's dump, the other kinds straight from their
      // device file.
      std::string dump = testsupport::run({std::string(BIN_DIR) + "/flashimg", "dump", mtd}).out;
      held.assign(dump.begin(), dump.end());
    } else {
      held = read_bytes(dev_ + "/dev/" + p["device"].get<std::string>() + std::to_string(index));
    }
    // A partition is larger than its image, so only the leading bytes count. If fewer were read,
    // as after a dump without output, the sizes differ and the comparison below fails.
    held.resize(std::min(held.size(), want.size()));
    EXPECT_TRUE(held == want) << "does not hold its new version";
  }
}

// Stops at the build: this example is never installed, but it too must give no warning.
TEST_F(ReadmeExample, ReferenceExampleBuilds) {
  const std::string doc = read_file(std::string(SOURCE_DIR) + "/docs/manifest.md");
  const std::string manifest_text = example(doc, "manifest"), layout_text = example(doc, "layout");
  ASSERT_FALSE(manifest_text.empty());
  ASSERT_FALSE(layout_text.empty());
  make_inputs(json::parse(manifest_text), pkgbuild::parse_layout(layout_text, "layout.json", dir_.path()));
  RunResult r = build(manifest_text, layout_text);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

}  // namespace
