/*
 * Tests the way from a manifest's JSON text through parse_manifest() and build_description() to a
 * package, first by calling the library and then by running the finished command. Three fixtures
 * build on one another: one writes small images into a temporary folder, the next adds an old and
 * a new file tree, and the last holds a complete valid manifest as a JSON value. Each SetUp()
 * needs the files of the one below it, so it calls that one first. Library errors are compared by
 * their beginning, those of the command in full. The last test compares the parsers' field tables
 * with the tables in docs/manifest.md.
 */
#include "hosttools/pkgbuild/manifest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "installer/package/delta_format.h"
#include "hosttools/patchgen/patchgen.h"
#include "hosttools/toolcli/tool_cli.h"
#include "hosttools/treediff/treediff.h"
#include "installer/patch/bspatch.h"
#include "tests/support/test_support.h"

namespace {

using pkgwriter::Bytes;
using testsupport::TempDir;

// Gives the same bytes for the same seed, on every machine. Of each 97 bytes the first 60 come
// from a slowly rising counter and the other 37 from the top byte of a linear congruential
// generator, so the data is partly compressible and partly noise. The unsigned multiplication
// wraps at 32 bits, which is well defined.
Bytes pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>((i % 97 < 60) ? i / 7 : seed >> 24);
  }
  return b;
}

// The images differ in ways whose size is known, so the tests can say how large a patch or a
// report entry should be. Paths in the manifests are relative to dir_, which parse() hands over as
// the base folder.
class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    old_kernel_ = pattern(300000, 1);
    new_kernel_ = old_kernel_;
    // XOR with a nonzero value changes each of these 100 bytes for certain, which writing a
    // constant would not.
    for (size_t i = 1000; i < 1100; ++i) new_kernel_[i] ^= 0x5A;
    // An insertion shifts everything after byte 5000, so the diff has to find moved data and not
    // just compare byte by byte. The new image is 300064 bytes long against 300000 of the old one,
    // which also keeps size_src and size_dst apart in the checks.
    new_kernel_.insert(new_kernel_.begin() + 5000, 64, 0x42);
    testsupport::write_bytes(dir_ / "kernel.old", old_kernel_);
    testsupport::write_bytes(dir_ / "kernel.new", new_kernel_);
    testsupport::write_bytes(dir_ / "nv.new", Bytes(65536, 0xFF));
  }

  // A manifest of the given partitions, each in the system pass.
  std::string manifest(const std::string &partitions_json,
                       const std::string &top = "\"delta_version\": 3, \"hash\": \"sha256\",") {
    // The text in top goes directly before "src_version", so it has to end with a comma. The list
    // and the partitions come from the same string, so a partition given here is always found in a
    // pass.
    return "{" + top + R"("src_version": "V1", "dst_version": "V2",
      "recovery": [],
      "system": [)" + names_of(partitions_json) + R"(],
      "mounts": [{"name": "recovery", "mount_point": "/cache/recovery", "mount_type": "jffs2"}],
      "partitions": [)" + partitions_json + "]}";
  }
  // Collects the names in order of first appearance, quotes included, and drops repeats. That is
  // why the "twice" case is refused at partitions[1].name: for two kernel partitions the system
  // list still holds "kernel" once.
  static std::string names_of(const std::string &partitions_json) {
    std::string names;
    // Matches exactly one space after the colon, so partition texts in these tests have to be
    // written as "name": "x".
    static const std::regex name("\"name\": (\"[^\"]*\")");
    // The search compares names with their quotes on, so "k" is not taken for a part of "kernel".
    for (std::sregex_iterator it(partitions_json.begin(), partitions_json.end(), name), end; it != end; ++it)
      if (names.find((*it)[1].str()) == std::string::npos) names += (names.empty() ? "" : ", ") + (*it)[1].str();
    return names;
  }
  // The path given here serves as the prefix of the error messages, so expected messages start
  // with "m.json: " and not with the temporary folder.
  pkgbuild::Manifest parse(const std::string &text) { return pkgbuild::parse_manifest(text, "m.json", dir_.path()); }

  TempDir dir_;
  Bytes old_kernel_, new_kernel_;
  // Has no "zipped" field, so the default of zipping only when that makes the payload smaller
  // applies.
  const std::string kernel_ =
      R"({"name": "kernel", "method": "image_diff", "device": "mtd", "old": "kernel.old", "new": "kernel.new"})";
  const std::string nv_ = R"({"name": "nv", "method": "overwrite", "device": "kftl", "zipped": true, "new": "nv.new"})";
};

TEST_F(Builder, ImageDiffAndOverwriteRecords) {
  pkgbuild::Manifest m = parse(manifest(kernel_ + "," + nv_));
  std::vector<pkgbuild::PartitionReport> report;
  pkgwriter::PackageDescription d = pkgbuild::build_description(m, &report);

  ASSERT_EQ(d.partitions.size(), 2u);
  const pkgwriter::PartitionEntry &kernel = d.partitions[0];
  EXPECT_EQ(kernel.upgrade_type, 1u);
  EXPECT_EQ(kernel.partition_type, 0u);
  EXPECT_EQ(kernel.size_src, old_kernel_.size());
  EXPECT_EQ(kernel.size_dst, new_kernel_.size());
  // '1' is the hash type that "sha256" parses to; '0' stands for MD5 and '2' for SHA-512.
  EXPECT_EQ(kernel.src_hash, pkgwriter::digest('1', old_kernel_));
  EXPECT_EQ(kernel.dst_hash, pkgwriter::digest('1', new_kernel_));
  // Has to stop the test on failure: the payload is handed to the patcher below as it stands, and
  // a zipped one would not be a patch.
  ASSERT_EQ(kernel.zipped, 0u) << "an LZMA-coded patch does not shrink when zipped";
  unsigned char *target = nullptr;
  size_t target_size = 0;
  // Whatever the patcher prints is kept out of the test's own output. The capture is ended before
  // the next ASSERT, because a return in between would leave it running and the next capture in
  // this process would abort.
  testing::internal::CaptureStdout();
  // Runs the installer's own patch code on the payload, so the test shows that the device can
  // rebuild the new image and not just that a patch was made.
  int applied = ApplyBSDiffPatch(old_kernel_.data(), old_kernel_.size(), kernel.payload.data(), kernel.payload.size(),
                                 0, &target, &target_size);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(applied, 0);
  EXPECT_EQ(Bytes(target, target + target_size), new_kernel_);
  // The patcher hands back a malloc'ed buffer that the caller owns; the comparison above worked on
  // a copy of it.
  std::free(target);
  // The images differ in 100 changed and 64 inserted bytes out of 300000. A payload near the
  // image's size would still apply correctly, so only this bound notices a diff that lost track of
  // the shifted part.
  EXPECT_LT(kernel.payload.size(), 2000u);

  const pkgwriter::PartitionEntry &nv = d.partitions[1];
  EXPECT_EQ(nv.upgrade_type, 4u);
  EXPECT_EQ(nv.partition_type, 1u);
  EXPECT_EQ(nv.zipped, 1u);
  // The manifest gives nv no old image, so the record has source size 0 and the digest of no
  // bytes. That is a full 32-byte digest, unlike the empty src_hash of a file_list record.
  EXPECT_EQ(nv.size_src, 0u);
  EXPECT_EQ(nv.src_hash, pkgwriter::digest('1', Bytes{}));
  EXPECT_EQ(report[1].method, std::string("overwrite"));

  ASSERT_EQ(d.extras.size(), 1u);
  EXPECT_EQ(d.extras[0].name, "partition_upgrade_info");
  // The section in order: 0 recovery entries; 2 system entries as name and upgrade type, where 1
  // is a whole partition; then 1 mount as name, mount point and type. Each count stands on its own
  // line before its entries.
  EXPECT_EQ(std::string(d.extras[0].payload.begin(), d.extras[0].payload.end()),
            "0\n2\nkernel,1\nnv,1\n1\nrecovery,/cache/recovery,jffs2\n");

  // Same inputs, same package.
  EXPECT_EQ(pkgwriter::build_package(d), pkgwriter::build_package(pkgbuild::build_description(parse(manifest(
                                                                       kernel_ + "," + nv_)),
                                                                   nullptr)));
}

TEST_F(Builder, VersionTwoAndHashChoices) {
  pkgbuild::Manifest m = parse(manifest(kernel_, "\"delta_version\": 2, \"hash\": \"md5\","));
  EXPECT_EQ(m.delta_version, '2');
  EXPECT_EQ(m.hash_type, '0');
  // An MD5 digest is 16 bytes long, so the size shows that the manifest's hash reached the record
  // and was not replaced by the default SHA-256.
  EXPECT_EQ(pkgbuild::build_description(m, nullptr).partitions[0].src_hash.size(), 16u);
  EXPECT_EQ(parse(manifest(kernel_, "\"delta_version\": 3, \"hash\": \"sha512\",")).hash_type, '2');
  // MD5 goes with both delta versions, while version 2 takes nothing else; the refusal of version
  // 2 with SHA-256 is among the error cases below.
  EXPECT_EQ(parse(manifest(kernel_, "\"delta_version\": 3, \"hash\": \"md5\",")).hash_type, '0');
}

// A compressed image, as a zImage or squashfs holds: a few changed bytes of
// the content change the LZMA stream almost everywhere.
void write_packed_pair(const TempDir &dir) {
  Bytes content = testsupport::random_bytes(400000, 7);
  // Keeps 4 random bits per byte, the letters 'a' to 'p'. LZMA can then pack the content to
  // roughly half, about 200000 bytes, but finds no repeats to shrink it further.
  for (uint8_t &b : content) b = static_cast<uint8_t>('a' + (b & 15));
  Bytes changed = content;
  // Touches 20 bytes, at 100, 20100 and so on up to 380100. The mask works on the character code:
  // 'a' is 97, 98 & 15 is 2, which gives 'c'. Each letter thus moves on by two, wrapping after
  // 'p', and never stays the same.
  for (size_t i = 100; i < changed.size(); i += 20000) changed[i] = static_cast<uint8_t>('a' + ((changed[i] + 1) & 15));
  testsupport::write_bytes(dir / "packed.old", *patchgen::lzma_file_write(content, {}));
  testsupport::write_bytes(dir / "packed.new", *patchgen::lzma_file_write(changed, {}));
}

// "auto" against both methods built explicitly: never more bytes than the
// smaller, the record kind of the one it sends, and no diff where the device
// cannot patch.
TEST_F(Builder, AutoSendsTheSmallerOfDiffAndWholeImage) {
  write_packed_pair(dir_);

  // Builds a package of one partition "k" from the given fields. The record is returned by value
  // because the description it belongs to is a temporary that is gone when the call returns.
  auto entry = [&](const std::string &fields, std::vector<pkgbuild::PartitionReport> *report = nullptr) {
    return pkgbuild::build_description(parse(manifest(R"({"name": "k", )" + fields + "}")), report).partitions[0];
  };
  struct Case {
    const char *name;
    std::string images;  // "old" and "new" fields
    const char *device;
    uint32_t upgrade_type;  // what auto sends
  };
  // The first two cases have both images on raw NAND and differ only in which payload is smaller.
  // The last two leave no choice: without an old image, or on KFTL, a diff is impossible and auto
  // has to fall back to the whole image without an error.
  const Case cases[] = {
      {"small change", R"("old": "kernel.old", "new": "kernel.new")", "mtd", PARTITION_UPGRADE_DIFF},
      {"compressed image", R"("old": "packed.old", "new": "packed.new")", "mtd", PARTITION_UPGRADE_OVERRIDE},
      {"no old image", R"("new": "kernel.new")", "mtd", PARTITION_UPGRADE_OVERRIDE},
      {"KFTL is never patched", R"("old": "kernel.old", "new": "kernel.new")", "kftl", PARTITION_UPGRADE_OVERRIDE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = std::string(R"("device": ")") + c.device + "\", ";
    std::vector<pkgbuild::PartitionReport> report;
    const pkgwriter::PartitionEntry chosen = entry(device + c.images, &report);  // "method" left out
    // The reference for the comparison gets the same images and device as the automatic build, so
    // the two records may differ in nothing but the chosen method.
    const pkgwriter::PartitionEntry whole = entry(R"("method": "overwrite", )" + device + c.images);
    EXPECT_EQ(chosen.upgrade_type, c.upgrade_type);
    EXPECT_EQ(chosen.partition_type, whole.partition_type);
    EXPECT_TRUE(report[0].automatic);
    // The report names the method that was really used; that auto chose it is told by the separate
    // flag checked above.
    EXPECT_EQ(report[0].method, std::string(c.upgrade_type == PARTITION_UPGRADE_DIFF ? "image_diff" : "overwrite"));
    EXPECT_LE(chosen.payload.size(), whole.payload.size());
    // An explicit image_diff is refused on KFTL or without an old image, so the third payload can
    // be built for the first two cases only. The search for "old" finds the field name in the
    // images text.
    if (std::string(c.device) == "mtd" && c.images.find("old") != std::string::npos) {
      const pkgwriter::PartitionEntry diff = entry(R"("method": "image_diff", )" + device + c.images);
      // Sizes are compared as they are sent, after any zipping, since that is what auto has to
      // minimise.
      EXPECT_EQ(chosen.payload.size(), std::min(diff.payload.size(), whole.payload.size()));
      EXPECT_EQ(chosen.payload, c.upgrade_type == PARTITION_UPGRADE_DIFF ? diff.payload : whole.payload);
    } else {
      EXPECT_EQ(chosen.payload, whole.payload);
    }
    // The digests describe the images and not the payload. An overwrite that is given an old image
    // therefore records that image's digest, just as a diff does.
    EXPECT_EQ(chosen.src_hash, whole.src_hash);
    EXPECT_EQ(chosen.dst_hash, whole.dst_hash);
  }
}

TEST_F(Builder, ImageDiffNoSmallerThanTheImageIsWarnedOf) {
  write_packed_pair(dir_);
  std::vector<pkgbuild::PartitionReport> report;
  // Copies the record out of the temporary description; a reference would dangle after this
  // statement. The good kernel diff comes first to show that the warning goes to the one partition
  // it concerns.
  const pkgwriter::PartitionEntry e = pkgbuild::build_description(
      parse(manifest(kernel_ + "," +
                     R"({"name": "packed", "method": "image_diff", "device": "mtd", "old": "packed.old", )"
                     R"("new": "packed.new"})")),
      &report).partitions[1];
  EXPECT_EQ(e.upgrade_type, PARTITION_UPGRADE_DIFF) << "an explicit method is kept";
  EXPECT_EQ(report[0].warning, "");
  // The first number is the payload as sent, the second the size of packed.new on disk. The
  // message carries the partition's index and its name, so it can be found in a long manifest.
  EXPECT_EQ(report[1].warning, "partitions[1] (\"packed\"): the image diff of " + std::to_string(e.payload.size()) +
                                   " bytes is not smaller than the whole image of " +
                                   std::to_string(testsupport::read_bytes(dir_ / "packed.new").size()) +
                                   " bytes; method \"auto\" would send the whole image");
}

TEST_F(Builder, ErrorsNameTheFieldAndFile) {
  struct Case {
    const char *name;
    std::string text;
    std::string message;
  };
  // Each text has one mistake and is otherwise acceptable, so the expected message does not depend
  // on which check runs first. Keep that when adding a case.
  const Case cases[] = {
      {"not JSON", "{\"src_version\": ", "m.json: not valid JSON"},
      {"missing version",
       R"({"dst_version": "x", "delta_version": 3, "hash": "md5", "recovery": [], "system": [], "partitions": []})",
       "m.json: src_version: missing"},
      {"unknown method", manifest(R"({"name": "kernel", "method": "diff", "new": "kernel.new"})"),
       "m.json: partitions[0].method: expected \"auto\", \"image_diff\", \"overwrite\" or \"file_list\", got the "
       "string \"diff\""},
      {"auto on an MTD block device",
       manifest(R"({"name": "k", "device": "mtdblock", "old": "kernel.old", "new": "kernel.new"})"),
       "m.json: partitions[0].device: the installer writes neither an image diff nor a whole image to an MTD block "
       "partition (\"mtdblock\"): no method can upgrade it"},
      {"overwrite on an MTD block device",
       manifest(R"({"name": "k", "method": "overwrite", "device": "mtdblock", "new": "kernel.new"})"),
       "m.json: partitions[0].device: the installer writes neither an image diff nor a whole image to an MTD block "
       "partition (\"mtdblock\"): no method can upgrade it"},
      {"auto needs the device", manifest(R"({"name": "k", "old": "kernel.old", "new": "kernel.new"})"),
       "m.json: partitions[0].device: missing (\"auto\" needs it)"},
      {"image diff on KFTL",
       manifest(R"({"name": "k", "method": "image_diff", "device": "kftl", "old": "kernel.old", "new": "kernel.new"})"),
       "m.json: partitions[0].device: an image diff needs a raw NAND partition"},
      {"missing image",
       manifest(R"({"name": "k", "method": "image_diff", "device": "mtd", "old": "gone.img", "new": "kernel.new"})"),
       "m.json: partitions[0].old: cannot read image '" + (dir_ / "gone.img") + "'"},
      {"old image required", manifest(R"({"name": "k", "method": "image_diff", "device": "mtd", "new": "kernel.new"})"),
       "m.json: partitions[0].old: missing"},
      {"version 2 with SHA", manifest(kernel_, "\"delta_version\": 2, \"hash\": \"sha256\","),
       "m.json: hash: delta version 2 carries MD5 digests only"},
      {"twice", manifest(kernel_ + "," + kernel_), "m.json: partitions[1].name: \"kernel\" is listed twice"},
      {"comma in list name", R"({"src_version": "a", "dst_version": "b", "delta_version": 3, "hash": "md5",
         "recovery": ["a,b"], "system": [], "partitions": []})",
       "m.json: recovery[0]: expected 1 to 31 characters without comma or line break, got the string \"a,b\""},
      {"bad hash", manifest(kernel_, "\"delta_version\": 3, \"hash\": \"crc32\","),
       "m.json: hash: expected \"md5\", \"sha256\" or \"sha512\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.text);
      // Reached only when parse() did not throw. An exception of another type is not caught here
      // and fails the test through GoogleTest.
      ADD_FAILURE() << "accepted";
    } catch (const pkgbuild::ManifestError &e) {
      // rfind() with start position 0 can match at the very beginning only, so this is a "starts
      // with" test. It lets a case leave out the tail of a message, such as the JSON library's own
      // description after "not valid JSON".
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST_F(Builder, CommandWritesThePackage) {
  testsupport::write_file(dir_ / "m.json", manifest(kernel_ + "," + nv_));
  auto r = testsupport::run({FOTA_PKGBUILD, dir_ / "m.json", "-o", dir_ / "delta.package"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kernel"), std::string::npos);
  Bytes package = testsupport::read_bytes(dir_ / "delta.package");
  // Guards the reads of the header below, which would run past the end of a shorter file.
  ASSERT_GT(package.size(), kDeltaHeadSize);
  EXPECT_EQ(std::string(package.begin(), package.begin() + 4), "FOTA");
  // The little-endian 32-bit word at byte 8 is 2 here, as many as the manifest has partitions.
  EXPECT_EQ(pkgwriter::get_le32(package, 8), 2u);

  // An empty array is valid JSON, so this gets past the JSON parser and is refused by the check on
  // the top-level type. The status is 1, for a bad manifest; 2 is kept for mistakes on the command
  // line.
  testsupport::write_file(dir_ / "bad.json", "[]");
  r = testsupport::run({FOTA_PKGBUILD, dir_ / "bad.json", "-o", dir_ / "bad.package"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.json: expected a JSON object at the top"), std::string::npos) << r.err;
  // A refused manifest must not leave a package, not even an empty one, that a later step could
  // pick up.
  EXPECT_FALSE(testsupport::exists(dir_ / "bad.package"));
}

// A file-system partition next to the image ones: its trees as folders on disk.
class FileListBuilder : public Builder {
 protected:
  void SetUp() override {
    // Has to come first: it fills old_kernel_ and new_kernel_, which are written into the trees
    // below.
    Builder::SetUp();
    for (const char *side : {"old", "new"}) {
      ASSERT_EQ(mkdir((dir_ / side).c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir_ / side + "/etc").c_str(), 0755), 0);
      // The same path with different contents in both trees gives a changed file, which is sent as
      // a patch.
      testsupport::write_bytes(dir_ / side + "/etc/app.bin", std::string(side) == "old" ? old_kernel_ : new_kernel_);
    }
    // A file in the old tree alone and one in the new tree alone give a deletion and an addition.
    // Together with app.bin each tree pair yields exactly one line of kinds D, A and M.
    testsupport::write_file(dir_ / "old/etc/gone", "gone");
    testsupport::write_file(dir_ / "new/etc/added", "added");
  }

  // The kernel is always partitions[0] and the partition under test partitions[1], which the
  // expected messages rely on. The list argument is JSON text and brings its own quotes. The only
  // mount is "cpfs", so another name fails the mount check.
  std::string fs_manifest(const std::string &partition, const std::string &list = "\"cpfs\"") {
    return R"({"src_version": "V1", "dst_version": "V2", "delta_version": 3, "hash": "sha256", "recovery": [],
      "system": ["kernel", {"name": )" + list + R"(, "type": "fs"}],
      "mounts": [{"name": "cpfs", "mount_point": "/cache/cpfs", "mount_type": "jffs2"}],
      "partitions": [)" + kernel_ + "," + partition + "]}";
  }
  // Gives neither "device" nor "zipped": both are refused for file_list, as the error cases below
  // show.
  const std::string cpfs_ = R"({"name": "cpfs", "method": "file_list", "old": "old", "new": "new"})";
};

TEST_F(FileListBuilder, RecordCarriesTheZippedList) {
  std::vector<pkgbuild::PartitionReport> report;
  pkgwriter::PackageDescription d = pkgbuild::build_description(parse(fs_manifest(cpfs_)), &report);
  ASSERT_EQ(d.partitions.size(), 2u);
  const pkgwriter::PartitionEntry &cpfs = d.partitions[1];
  EXPECT_EQ(cpfs.upgrade_type, PARTITION_UPGRADE_FS);
  EXPECT_EQ(cpfs.zipped, 1u);
  EXPECT_EQ(cpfs.partition_type, 0u);
  EXPECT_EQ(cpfs.size_src, 0u);
  // For a file system the target size and digest describe the payload itself, since there is no
  // single image to describe. The report, in contrast, counts the bytes of the files in the trees.
  EXPECT_EQ(cpfs.size_dst, cpfs.payload.size());
  EXPECT_EQ(cpfs.dst_hash, pkgwriter::digest('1', cpfs.payload));
  EXPECT_TRUE(cpfs.src_hash.empty()) << "written as zeros";

  testsupport::write_bytes(dir_ / "cpfs.zip", cpfs.payload);
  // Reads the list with the system's unzip and not with the project's own code, so the archive is
  // shown to be an ordinary zip file. The host needs /usr/bin/unzip for this.
  auto list = testsupport::run({"/usr/bin/unzip", "-p", dir_ / "cpfs.zip", "filelist"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string digest = treediff::hex_digest('1', new_kernel_);
  // Lines come as deletions, additions, then changes, with fields separated by ';'. An addition
  // carries digest, mode, owner and group; a change has the patch's path and the old digest before
  // the new one. Owner and group are those of the process that runs the test, as it made the
  // files.
  EXPECT_EQ(list.out, "D;etc/gone\nA;etc/added;" + treediff::hex_digest('1', testsupport::read_bytes(dir_ / "new/etc/added")) +
                          ";644;" + std::to_string(getuid()) + ";" + std::to_string(getgid()) + "\nM;etc/app.bin;" +
                          ".fota_patches/etc/app.bin;" + treediff::hex_digest('1', old_kernel_) + ";" + digest + ";644;" +
                          std::to_string(getuid()) + ";" + std::to_string(getgid()) + "\n");
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[1].method, std::string("file_list"));
  // The positions stand for D, DD, AD, A, AL and M, so this reads one deletion, one addition and
  // one change. The folder etc exists on both sides and gives no line.
  EXPECT_EQ(report[1].lines, (std::array<size_t, 6>{1, 0, 0, 1, 0, 1}));
  // The 5 bytes are the content of etc/added: 300064 + 5 = 300069.
  EXPECT_EQ(report[1].new_size, new_kernel_.size() + 5);
  EXPECT_EQ(pkgwriter::build_package(d), pkgwriter::build_package(pkgbuild::build_description(
                                             parse(fs_manifest(cpfs_)), nullptr)));
}

TEST_F(FileListBuilder, RecoveryPassFindsTheMountWithoutItsSuffix) {
  std::string partition = cpfs_;
  // Replaces the first "cpfs", which is the value of "name"; the 6 characters include both quotes.
  partition.replace(partition.find("\"cpfs\""), 6, "\"cpfs--rec--\"");
  pkgbuild::Manifest m = parse(fs_manifest(partition, "\"cpfs--rec--\""));
  // The mounts still name plain "cpfs", so the lookup has to drop the "--rec--" ending. The
  // manifest here lists the partition under "system", which shows that the name's ending decides
  // and not the pass.
  EXPECT_EQ(m.partitions[1].mount_point, "/cache/cpfs");
  EXPECT_EQ(m.partitions[1].memory_budget, pkgbuild::kDefaultMemoryBudget);
  // Inserts before the closing brace, the last character of the partition's text.
  partition.insert(partition.size() - 1, R"(, "memory_budget": 1048576)");
  EXPECT_EQ(parse(fs_manifest(partition, "\"cpfs--rec--\"")).partitions[1].memory_budget, 1048576u);
}

TEST_F(FileListBuilder, ErrorsNameTheFieldAndTree) {
  struct Case {
    const char *name;
    std::string text;
    std::string message;
  };
  // The partition's fields without braces, so that a case can append one more field.
  const std::string fields = R"("name": "cpfs", "method": "file_list", "old": "old", "new": "new")";
  // The budget case builds the same text twice: the position found in one copy is used to replace
  // 12 characters, "kernel.new" with its quotes, in the other. This puts a memory_budget into the
  // kernel partition, which is partitions[0].
  const Case cases[] = {
      {"not listed as a file system", fs_manifest(cpfs_, "\"other\""),
       "m.json: partitions[1].method: \"file_list\" needs \"cpfs\" listed in \"recovery\" or \"system\""},
      {"no mount", fs_manifest(R"({"name": "cpfs2", "method": "file_list", "old": "old", "new": "new"})",
                               "\"cpfs2\""),
       "m.json: partitions[1].name: \"file_list\" needs a \"mounts\" entry named \"cpfs2\""},
      {"zipped", fs_manifest("{" + fields + R"(, "zipped": false})"), "m.json: partitions[1].zipped: does not apply"},
      {"device", fs_manifest("{" + fields + R"(, "device": "kftl"})"), "m.json: partitions[1].device: does not apply"},
      {"small budget", fs_manifest("{" + fields + R"(, "memory_budget": 1000})"),
       "m.json: partitions[1].memory_budget: expected 65536 to 4294967296 bytes; file_list only, got 1000"},
      {"budget of an image", fs_manifest(cpfs_).replace(fs_manifest(cpfs_).find("\"kernel.new\""), 12,
                                                         "\"kernel.new\", \"memory_budget\": 65536"),
       "m.json: partitions[0].memory_budget: applies to the \"file_list\" method only"},
      {"missing tree", fs_manifest(R"({"name": "cpfs", "method": "file_list", "old": "gone", "new": "new"})"),
       "m.json: partitions[1].old: cannot read tree '" + (dir_ / "gone") + "'"},
      {"image method for a file system",
       fs_manifest(R"({"name": "cpfs", "method": "overwrite", "device": "mtd", "new": "kernel.new"})"),
       "m.json: partitions[1].method: \"cpfs\" is listed as a file-system partition"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const pkgbuild::ManifestError &e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }

  // A tree the list cannot express fails the build, naming the path.
  testsupport::write_file(dir_ / "new/etc/bad;name", "x");
  // A ';' separates the fields of a list line, so a path that contains one cannot be written down.
  // The file is added after the loop, so the cases above still saw a tree without it.
  try {
    pkgbuild::build_description(parse(fs_manifest(cpfs_)), nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const pkgbuild::ManifestError &e) {
    EXPECT_EQ(std::string(e.what()).rfind("m.json: partitions[1]: " + (dir_ / "new") + ": path 'etc/bad;name'", 0), 0u)
        << e.what();
  }
}

TEST_F(FileListBuilder, CommandReportsLinesByKind) {
  testsupport::write_file(dir_ / "m.json", fs_manifest(cpfs_));
  auto r = testsupport::run({FOTA_PKGBUILD, dir_ / "m.json", "-o", dir_ / "delta.package"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("cpfs                 file_list"), std::string::npos) << r.out;
  // Two files have contents to send: the added one goes whole and app.bin as a bsdiff. The deleted
  // file counts as a line but not as a way of sending.
  EXPECT_NE(r.out.find("lines: D 1, DD 0, AD 0, A 1, AL 0, M 1; changed files: 1 whole, 0 lzma, 1 bsdiff, 0 in place"),
            std::string::npos)
      << r.out;
}

// ---- strictness, through the command line

// A valid manifest as JSON, for the cases to spoil one field each: kernel
// (image diff, raw NAND) in the recovery pass, nv (overwrite, KFTL) and the
// file system cpfs in the system pass, and a layout they fit.
class Strict : public FileListBuilder {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    FileListBuilder::SetUp();
    // Exists in every test of this fixture, but is used by the case of an image without any bytes.
    testsupport::write_bytes(dir_ / "empty.img", {});
    // The sizes leave known room. The kernel image of 300064 bytes takes 3 blocks of 131072, all
    // that 512K offers after a margin of one block, and nv.new fills its 64K exactly. "updateflag"
    // is in the layout alone, which is allowed: a layout may hold partitions that the manifest
    // does not upgrade.
    valid_ = json::parse(R"({
      "src_version": "V1", "dst_version": "V2", "delta_version": 3, "hash": "sha256",
      "layout": {"partitions": [
        {"name": "updateflag", "kind": "mtd", "size": "512K"},
        {"name": "kernel", "kind": "mtd", "size": "512K", "bad": [1]},
        {"name": "nv", "kind": "kftl", "size": "64K"},
        {"name": "cpfs", "kind": "fs", "size": "1M"}]},
      "recovery": ["kernel"],
      "system": ["nv", {"name": "cpfs", "type": "fs"}],
      "mounts": [{"name": "cpfs", "mount_point": "/cache/cpfs", "mount_type": "jffs2"}],
      "partitions": [
        {"name": "kernel", "method": "image_diff", "device": "mtd", "old": "kernel.old", "new": "kernel.new"},
        {"name": "nv", "method": "overwrite", "device": "kftl", "new": "nv.new", "zipped": true},
        {"name": "cpfs", "method": "file_list", "old": "old", "new": "new"}]})");
  }

  // Builds the manifest into a package: status, standard output and error.
  testsupport::RunResult build(const json &manifest, std::vector<std::string> extra = {}) {
    testsupport::write_file(dir_ / "m.json", manifest.dump(2));
    // Removes the result of an earlier build in the same test; otherwise a check that no package
    // was written would find the old one.
    std::remove((dir_ / "delta.package").c_str());
    std::vector<std::string> args = {FOTA_PKGBUILD, dir_ / "m.json", "-o", dir_ / "delta.package"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::run(args);
  }

  json valid_;
};

TEST_F(Strict, TheValidManifestBuildsWithoutWarning) {
  // The baseline for the cases below: as this manifest builds, a refusal after one change is
  // caused by that change.
  auto r = build(valid_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
}

// Not only on a terminal: a CI log shows each partition as it is done.
TEST_F(Strict, OneProgressLinePerPartitionWithItsTime) {
  // Without "method" the partition falls back to "auto", which shows in the line as "auto:
  // overwrite".
  valid_["partitions"][1].erase("method");
  auto r = build(valid_);
  ASSERT_EQ(r.status, 0) << r.err;
  // regex_match() has to cover all of standard error, so an extra line, a missing one or another
  // order fails too. The 180 bytes are the 65536 bytes of 0xFF after zipping.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("fota_pkgbuild: \\[1/3\\] kernel: image_diff, [0-9]+ bytes, [0-9]+\\.[0-9] s\n"
                                                 "fota_pkgbuild: \\[2/3\\] nv: auto: overwrite, 180 bytes, [0-9.]+ s\n"
                                                 "fota_pkgbuild: \\[3/3\\] cpfs: file_list, [0-9]+ bytes, [0-9.]+ s\n")))
      << r.err;
  EXPECT_NE(r.out.find("\nnv                   auto: overwrite "), std::string::npos) << r.out;
  // Progress goes to standard error and the table of partitions to standard output; --quiet has to
  // leave standard error empty.
  EXPECT_EQ(build(valid_, {"--quiet"}).err, "");
}

TEST_F(Strict, ImageDiffLargerThanTheImageIsWarnedOfUnlessQuiet) {
  write_packed_pair(dir_);
  // Eight blocks in place of four, so that the packed image is nowhere near the size limit and the
  // build reaches the warning.
  valid_["layout"]["partitions"][1]["size"] = "1M";
  valid_["partitions"][0]["old"] = "packed.old";
  valid_["partitions"][0]["new"] = "packed.new";
  auto r = build(valid_);
  ASSERT_EQ(r.status, 0) << r.err;
  // The leading newline requires that a line, the progress line, comes before the warning.
  EXPECT_NE(r.err.find("\nfota_pkgbuild: warning: partitions[0] (\"kernel\"): the image diff of "), std::string::npos)
      << r.err;
  r = build(valid_, {"--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Mistakes of the command line: one line saying which, and where help is.
TEST_F(Strict, CommandLineMistakes) {
  // The manifest is valid, so only the arguments can be the cause of each error.
  testsupport::write_file(dir_ / "m.json", valid_.dump(2));
  const std::string m = dir_ / "m.json", out = dir_ / "delta.package";
  const std::string see = "\nsee 'fota_pkgbuild --help'\n";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 and the pointer to --help belong to a malformed command line. The two unusable output
  // paths are well-formed arguments, so they give status 1 and no such pointer.
  const Case cases[] = {
      {"unknown command near one", {"info", "pkg"}, 2,
       "fota_pkgbuild: unknown command 'info'; did you mean 'inspect'?" + see},
      {"mistyped command", {"verfy", "pkg"}, 2, "fota_pkgbuild: unknown command 'verfy'; did you mean 'verify'?" + see},
      {"unknown command near none", {"bogus"}, 2,
       "fota_pkgbuild: unknown command 'bogus' (known: inspect, dryrun, keygen, verify)" + see},
      {"unknown option", {m, "-o", out, "--fast"}, 2, "fota_pkgbuild: unexpected argument '--fast'" + see},
      {"no output", {m}, 2, "fota_pkgbuild: no output package given (-o)" + see},
      {"nothing", {}, 2, "fota_pkgbuild: no manifest given" + see},
      // Before any partition is diffed: no progress line comes first.
      {"output folder missing", {m, "-o", dir_ / "gone/x.package"}, 1,
       "fota_pkgbuild: -o " + (dir_ / "gone/x.package") + ": the folder '" + (dir_ / "gone") + "' does not exist\n"},
      {"output is a folder", {m, "-o", dir_.path()}, 1,
       "fota_pkgbuild: -o " + dir_.path() + ": is a folder; name the package file\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {FOTA_PKGBUILD};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testsupport::run(args);
    EXPECT_EQ(r.status, c.status);
    // An exact comparison: it also proves that no progress line came first, so the output path is
    // checked before the slow work starts.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(testsupport::exists(out));
  }
  auto r = testsupport::run({FOTA_PKGBUILD, "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(std::string("fota_pkgbuild ") + toolcli::kToolsVersion + "\nwrites delta packages of delta "
                        "version 2 (MD5 digests) and 3 ", 0), 0u) << r.out;
}

TEST_F(Strict, ErrorsNameTheFieldAndTheRule) {
  using Change = std::function<void(json &)>;
  struct Case {
    const char *name;
    Change change;
    std::string message;  // standard error after "fota_pkgbuild: <manifest>: "
  };
  // 393217 bytes are one more than 3 blocks of 131072 and so need a fourth, but the margin leaves
  // 3 of the 4 blocks.
  const std::string kernel_limit =
      ": it needs 4 blocks of 131072 bytes; the partition's 4 less a margin of 1 hold 393216 bytes";
  // Indexes differ between the two lists because the layout starts with "updateflag": nv is
  // partitions[1] in the manifest but layout.partitions[2]. Messages about an inline layout name
  // m.json as its file.
  const Case cases[] = {
      // Fields nobody reads are refused, with those that exist.
      {"unknown top field", [](json &m) { m["delta_verison"] = 3; },
       "delta_verison: unknown field (known: src_version, dst_version, delta_version, hash, dictionary_cap, layout, "
       "recovery, system, mounts, partitions); did you mean \"delta_version\"?"},
      {"unknown partition field", [](json &m) { m["partitions"][1]["zip"] = true; },
       "partitions[1].zip: unknown field (known: name, method, device, old, new, zipped, memory_budget); did you mean "
       "\"zipped\"?"},
      {"unknown pass entry field", [](json &m) { m["system"][1]["kind"] = "fs"; },
       "system[1].kind: unknown field (known: name, type)"},
      {"unknown mount field", [](json &m) { m["mounts"][0]["mountpoint"] = "/x"; },
       "mounts[0].mountpoint: unknown field (known: name, mount_point, mount_type); did you mean \"mount_point\"?"},
      {"unknown layout field", [](json &m) { m["layout"]["partitions"][2]["erse"] = "128K"; },
       "layout.partitions[2].erse: unknown field (known: name, kind, size, erase, page, bad, margin, image, tree, "
       "mount_point, mount_type); did you mean \"erase\"?"},
      // Wrong types.
      {"version as a string", [](json &m) { m["delta_version"] = "3"; },
       "delta_version: expected a number (2 or 3; 2 only with \"hash\": \"md5\"), got the string \"3\""},
      {"version out of range", [](json &m) { m["delta_version"] = 4; },
       "delta_version: expected 2 or 3; 2 only with \"hash\": \"md5\", got 4"},
      {"hash as a number", [](json &m) { m["hash"] = 1; },
       "hash: expected a string (\"md5\", \"sha256\" or \"sha512\"), got 1"},
      {"hash digit", [](json &m) { m["hash"] = "1"; },
       "hash: expected \"md5\", \"sha256\" or \"sha512\", got the string \"1\""},
      {"version 2 with SHA-256", [](json &m) { m["delta_version"] = 2; },
       "hash: delta version 2 carries MD5 digests only: use \"md5\""},
      {"list as a string", [](json &m) { m["system"] = "nv"; },
       "system: expected an array (at most 50 pass entries), got the string \"nv\""},
      {"zipped as yes", [](json &m) { m["partitions"][1]["zipped"] = "yes"; },
       "partitions[1].zipped: expected true, false or \"auto\"; not with file_list, got the string \"yes\""},
      {"budget as a string", [](json &m) { m["partitions"][2]["memory_budget"] = "8M"; },
       "partitions[2].memory_budget: expected a number (65536 to 4294967296 bytes; file_list only), got the string "
       "\"8M\""},
      {"negative cap", [](json &m) { m["dictionary_cap"] = -1; },
       "dictionary_cap: expected 4096 to 1073741824 bytes, got -1"},
      {"partition as a name", [](json &m) { m["partitions"][1] = "nv"; },
       "partitions[1]: expected an object, got the string \"nv\""},
      {"layout as a number", [](json &m) { m["layout"] = 1; },
       "layout: expected a file name or an object (a layout file, relative to the manifest, or a layout object; "
       "without it sizes are not checked), got 1"},
      // No more defaults.
      {"no src_version", [](json &m) { m.erase("src_version"); }, "src_version: missing"},
      {"no dst_version", [](json &m) { m.erase("dst_version"); }, "dst_version: missing"},
      {"no delta_version", [](json &m) { m.erase("delta_version"); }, "delta_version: missing"},
      {"no hash", [](json &m) { m.erase("hash"); }, "hash: missing"},
      {"no recovery", [](json &m) { m.erase("recovery"); }, "recovery: missing"},
      {"no system", [](json &m) { m.erase("system"); }, "system: missing"},
      {"no partitions", [](json &m) { m.erase("partitions"); }, "partitions: missing"},
      {"no name", [](json &m) { m["partitions"][1].erase("name"); }, "partitions[1].name: missing"},
      {"no device", [](json &m) { m["partitions"][1].erase("device"); },
       "partitions[1].device: missing (\"overwrite\" needs it)"},
      {"no new", [](json &m) { m["partitions"][1].erase("new"); }, "partitions[1].new: missing"},
      {"no old for a diff", [](json &m) { m["partitions"][0].erase("old"); },
       "partitions[0].old: missing (\"image_diff\" needs it)"},
      {"no old tree", [](json &m) { m["partitions"][2].erase("old"); },
       "partitions[2].old: missing (\"file_list\" needs it)"},
      {"empty version", [](json &m) { m["src_version"] = ""; },
       "src_version: expected 1 to 63 characters, got the string \"\""},
      // Passes and partitions agree.
      {"empty package", [](json &m) { m["partitions"] = json::array(); },
       "partitions: empty: a package needs at least one partition"},
      {"partition in no pass", [](json &m) { m["system"].erase(0); },
       "partitions[1].name: \"nv\" is in neither \"recovery\" nor \"system\": list it in the pass that upgrades it"},
      {"partition in both passes", [](json &m) { m["system"].push_back("kernel"); },
       "partitions[0].name: \"kernel\" is in both recovery[0] and system[2]: a partition is upgraded by one pass"},
      {"pass entry without partition", [](json &m) { m["recovery"].push_back("ghost"); },
       "recovery[1]: \"ghost\" names no partition of \"partitions\""},
      {"pass entry twice", [](json &m) { m["system"].push_back("nv"); }, "system[2]: \"nv\" is already system[0]"},
      {"empty image", [](json &m) { m["partitions"][1]["new"] = "empty.img"; },
       "partitions[1].new: '" + (dir_ / "empty.img") + "' is empty: partition \"nv\" needs an image of 1 byte or more"},
      // The layout.
      {"partition missing from the layout", [](json &m) { m["layout"]["partitions"].erase(2); },
       "partitions[1].name: \"nv\" is not in the layout (" + (dir_ / "m.json") + ")"},
      {"kind mismatch", [](json &m) { m["layout"]["partitions"][2]["kind"] = "mtdblock"; },
       "partitions[1].device: device \"kftl\" needs a partition of kind \"kftl\", the layout's \"nv\" is "
       "\"mtdblock\" (" +
           (dir_ / "m.json") + ")"},
      {"file system on an image partition", [](json &m) { m["layout"]["partitions"][3]["kind"] = "mtd"; },
       "partitions[2].method: method \"file_list\" needs a partition of kind \"fs\", the layout's \"cpfs\" is "
       "\"mtd\" (" +
           (dir_ / "m.json") + ")"},
      {"raw NAND image 1 byte too large",
       [this](json &m) {
         // One byte past the 393216 that fit, the smallest size that has to be refused. It is the
         // new image that is measured, not the patch, because the device has to store the whole
         // image.
         testsupport::write_bytes(dir_ / "kernel.big", Bytes(393217, 1));
         m["partitions"][0]["new"] = "kernel.big";
       },
       "partitions[0].new: '" + (dir_ / "kernel.big") +
           "' does not fit: the image of 393217 bytes is 1 byte too large for partition \"kernel\"" + kernel_limit},
      {"no margin is no excuse for a smaller partition",
       [this](json &m) {
         // With margin 0 all 4 blocks count and hold 524288 bytes, so one byte more needs a fifth
         // block.
         testsupport::write_bytes(dir_ / "kernel.big", Bytes(524289, 1));
         m["partitions"][0]["new"] = "kernel.big";
         m["layout"]["partitions"][1]["margin"] = 0;
       },
       "partitions[0].new: '" + (dir_ / "kernel.big") +
           "' does not fit: the image of 524289 bytes is 1 byte too large for partition \"kernel\": it needs 5 blocks "
           "of 131072 bytes; the partition's 4 less a margin of 0 hold 524288 bytes"},
      {"KFTL image larger than its partition",
       [this](json &m) {
         // A KFTL partition is compared in bytes, without blocks or margin: 65836 - 65536 = 300
         // too many.
         testsupport::write_bytes(dir_ / "nv.big", Bytes(65536 + 300, 0xFF));
         m["partitions"][1]["new"] = "nv.big";
       },
       "partitions[1].new: '" + (dir_ / "nv.big") +
           "' does not fit: the image of 65836 bytes is 300 bytes too large for partition \"nv\" of 65536 bytes"},
      // A file system's tree on its flash: 1M of JFFS2 keeps 3 of its 8 blocks.
      {"new tree too large for its JFFS2 partition",
       [this](json &m) {
         // Random data does not compress, so the 716800 bytes stay that large on JFFS2 and grow by
         // the node headers. The partition offers (8 - 3) * 131072 = 655360 bytes. The 2 entries
         // are the folder etc and the file.
         std::filesystem::create_directories(dir_ / "big/etc");
         testsupport::write_bytes(dir_ / "big/etc/noise.bin", testsupport::random_bytes(700 << 10, 9));
         m["partitions"][2]["new"] = "big";
       },
       "partitions[2].new: tree '" + (dir_ / "big") +
           "' does not fit partition \"cpfs\": about 738640 bytes (0.7 MiB) of JFFS2 nodes for 2 entries; the "
           "partition's 8 erase blocks of 131072 bytes less 3 kept by JFFS2 hold 655360 (0.6 MiB) (" +
           (dir_ / "m.json") + ")"},
      // The layout's type over the mount entry's: 1M of UBIFS holds nothing.
      {"any tree on a UBIFS partition of 8 blocks",
       [](json &m) { m["layout"]["partitions"][3]["mount_type"] = "ubifs"; },
       "partitions[2].new: tree '" + (dir_ / "new") +
           "' does not fit partition \"cpfs\": about 213024 bytes (0.2 MiB) of UBIFS nodes for 3 entries; the "
           "partition's 8 erase blocks of 131072 bytes less 16 kept by UBIFS and UBI hold 0 (0.0 MiB) (" +
           (dir_ / "m.json") + ")"},
      {"layout field of the wrong kind", [](json &m) { m["layout"]["partitions"][2]["erase"] = "128K"; },
       "layout.partitions[2].erase: applies to kinds \"mtd\" and \"fs\" only, not \"kftl\""},
      {"layout file missing", [](json &m) { m["layout"] = "nope.json"; },
       "layout: cannot read '" + (dir_ / "nope.json") + "': No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up.
    json m = valid_;
    c.change(m);
    auto r = build(m);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error has to be this one line, so the refusal comes before any
    // partition's progress is reported.
    EXPECT_EQ(r.err, "fota_pkgbuild: " + (dir_ / "m.json") + ": " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(testsupport::exists(dir_ / "delta.package"));
  }
}

// The largest images that fit build; the layout's bad blocks are the simulated
// device's, not the builder's business.
//   kernel: | 0 | 1 | 2 | 3 |  4 blocks, 1 kept as margin: 393216 bytes
TEST_F(Strict, ImagesThatJustFitBuild) {
  // Exactly 3 blocks, the limit that the case with 393217 bytes exceeds by one; together they pin
  // the comparison to "greater than".
  testsupport::write_bytes(dir_ / "kernel.big", Bytes(393216, 1));
  testsupport::write_bytes(dir_ / "nv.big", Bytes(65536, 2));
  valid_["partitions"][0]["new"] = "kernel.big";
  valid_["partitions"][1]["new"] = "nv.big";
  auto r = build(valid_);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Strict, LayoutFileRelativeToTheManifest) {
  ASSERT_EQ(mkdir((dir_ / "dev").c_str(), 0755), 0);
  // A copy, taken before "layout" is replaced by a file name, because it is changed and written
  // again below.
  json layout = valid_["layout"];
  testsupport::write_file(dir_ / "dev/layout.json", layout.dump());
  // The path is resolved against the manifest's folder and not the working directory, which the
  // test leaves as it is.
  valid_["layout"] = "dev/layout.json";
  auto r = build(valid_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

  // Its own errors name it.
  layout["partitions"][1]["size"] = "500K";
  // 500K is 512000 bytes, which is 3 blocks of 131072 and a remainder. The message starts with the
  // layout file and its own field path, without the "layout." prefix that an inline layout gets.
  testsupport::write_file(dir_ / "dev/layout.json", layout.dump());
  r = build(valid_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fota_pkgbuild: " + (dir_ / "dev/layout.json") +
                       ": partitions[1].size: 512000 bytes is not a whole number of erase blocks of 131072\n");
}

TEST_F(Strict, WithoutLayoutAWarningAndVersionTwoANote) {
  valid_.erase("layout");
  auto r = build(valid_);
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning has to be the very first line, ahead of the progress lines, and the count below
  // makes sure it is not repeated for each partition.
  EXPECT_EQ(r.err.rfind(std::string("fota_pkgbuild: warning: ") + pkgbuild::kNoLayoutWarning + "\n", 0), 0u) << r.err;
  EXPECT_EQ(testsupport::count_of(r.err, "warning"), 1u) << r.err;

  // Both fields change together, since version 2 is refused with any digest but MD5.
  valid_["delta_version"] = 2;
  valid_["hash"] = "md5";
  r = build(valid_);
  ASSERT_EQ(r.status, 0) << r.err;
  // The note goes to standard output, unlike the warning about the layout, which is on standard
  // error.
  EXPECT_EQ(r.out.rfind(std::string("note: ") + pkgbuild::kDeltaVersion2Note + "\n", 0), 0u) << r.out;
  EXPECT_NE(std::string(pkgbuild::kDeltaVersion2Note).find("sha256sum"), std::string::npos);

  // This manifest has cause for both the warning and the note, so the empty streams show that
  // --quiet drops each of them.
  r = build(valid_, {"--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// ---- the reference

// The rows of docs/manifest.md's field tables: each table follows a line
// "<!-- fields: OBJECT -->"; cells are compared without their backquotes.
std::map<std::string, std::vector<std::vector<std::string>>> reference_tables(const std::string &path) {
  std::ifstream in(path);
  std::map<std::string, std::vector<std::vector<std::string>>> tables;
  std::string line, object;
  bool in_table = false;
  static const std::regex marker("<!-- fields: (.+) -->");
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_match(line, match, marker)) {
      object = match[1];
      // Creates the entry even if no rows follow, so that an empty table is reported by its
      // missing fields and not as a missing table.
      tables[object];
      continue;
    }
    if (object.empty()) continue;
    if (line.empty() || line[0] != '|') {
      // Text between the marker and its table is skipped; only after the first row does a line
      // without '|' end the table. Tables further down without a marker of their own are therefore
      // not read.
      if (in_table) object.clear(), in_table = false;  // the table has ended
      continue;
    }
    in_table = true;
    std::vector<std::string> cells;
    // Skips the leading '|', which would otherwise give an empty first cell. The closing '|' adds
    // none, since getline() finds nothing after it. The split takes every '|', so a cell cannot
    // contain one.
    std::stringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) {
      std::string text;
      for (char ch : cell)
        if (ch != '`') text += ch;
      // A blank cell is handled by these two lines as well: the first erases everything, and in
      // the second npos + 1 wraps to 0, which is a valid position in an empty string.
      text.erase(0, text.find_first_not_of(' '));
      text.erase(text.find_last_not_of(' ') + 1);
      cells.push_back(text);
    }
    // Drops the heading row and the row of dashes below it, and also a row whose first cell is
    // blank.
    if (cells.empty() || cells[0] == "field" || cells[0].find_first_not_of("-: ") == std::string::npos) continue;
    tables[object].push_back(cells);
  }
  return tables;
}

TEST(Reference, DocumentsEveryFieldTheParsersKnowAndNoOther) {
  auto doc = reference_tables(std::string(FOTA_SOURCE_DIR) + "/docs/manifest.md");
  std::map<std::string, std::vector<std::vector<std::string>>> code;
  // Joins the tables of the manifest and of the layout by object name. The five values of a row
  // are in the order of the reference's first five columns.
  for (auto tables : {pkgbuild::manifest_field_tables(), pkgbuild::layout_field_tables()})
    for (const pkgbuild::FieldTable &t : tables)
      for (const pkgbuild::FieldRule &f : t.fields)
        code[t.object].push_back({f.name, pkgbuild::type_name(f.type), f.required, f.fallback, f.limits});
  ASSERT_GE(doc.size(), 1u) << "no \"<!-- fields: ... -->\" tables";
  for (const auto &[object, rows] : code) {
    SCOPED_TRACE(object);
    ASSERT_TRUE(doc.count(object)) << "no table in the reference";
    std::map<std::string, std::vector<std::string>> documented;
    for (const auto &cells : doc[object]) {
      ASSERT_GE(cells.size(), 6u) << "field | type | required | default | limits | meaning";
      // emplace() does not replace an existing key, so a field documented twice is noticed here.
      EXPECT_TRUE(documented.emplace(cells[0], cells).second) << cells[0] << " twice";
    }
    for (const auto &row : rows) {
      SCOPED_TRACE(row[0]);
      auto it = documented.find(row[0]);
      if (it == documented.end()) {
        ADD_FAILURE() << "not in the reference";
        continue;
      }
      // Column 0 was the key of the lookup. The sixth, the meaning, is prose that the code has no
      // counterpart for, so it is required to exist but not compared.
      for (size_t i = 1; i < 5; ++i) EXPECT_EQ(it->second[i], row[i]) << "column " << i + 1;
      // Rows that match are taken out, so what is left after the loop is documented but unknown to
      // the parsers.
      documented.erase(it);
    }
    for (const auto &[name, cells] : documented) ADD_FAILURE() << "the reference has " << name << ", the code has not";
  }
  // The loop above goes through the code's objects only; this one finds tables in the reference
  // for objects that the code does not have.
  for (const auto &[object, rows] : doc)
    EXPECT_TRUE(code.count(object)) << "the reference has a table of " << object << ", the code has not";
}

}  // namespace
