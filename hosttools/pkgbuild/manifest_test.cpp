#include "hosttools/pkgbuild/manifest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "installer/package/delta_format.h"
#include "hosttools/treediff/treediff.h"
#include "installer/patch/bspatch.h"
#include "tests/support/test_support.h"

namespace {

using pkgwriter::Bytes;
using testsupport::TempDir;

Bytes pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>((i % 97 < 60) ? i / 7 : seed >> 24);
  }
  return b;
}

class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    old_kernel_ = pattern(300000, 1);
    new_kernel_ = old_kernel_;
    for (size_t i = 1000; i < 1100; ++i) new_kernel_[i] ^= 0x5A;
    new_kernel_.insert(new_kernel_.begin() + 5000, 64, 0x42);
    testsupport::write_bytes(dir_ / "kernel.old", old_kernel_);
    testsupport::write_bytes(dir_ / "kernel.new", new_kernel_);
    testsupport::write_bytes(dir_ / "nv.new", Bytes(65536, 0xFF));
  }

  std::string manifest(const std::string &partitions_json, const std::string &top = "\"hash\": \"sha256\",") {
    return "{" + top + R"("src_version": "V1", "dst_version": "V2",
      "recovery": [{"name": "recovery", "type": "fs"}],
      "system": ["kernel", "nv"],
      "mounts": [{"name": "recovery", "mount_point": "/cache/recovery", "mount_type": "jffs2"}],
      "partitions": [)" + partitions_json + "]}";
  }
  pkgbuild::Manifest parse(const std::string &text) { return pkgbuild::parse_manifest(text, "m.json", dir_.path()); }

  TempDir dir_;
  Bytes old_kernel_, new_kernel_;
  const std::string kernel_ = R"({"name": "kernel", "method": "image_diff", "old": "kernel.old", "new": "kernel.new"})";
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
  EXPECT_EQ(kernel.src_hash, pkgwriter::digest('1', old_kernel_));
  EXPECT_EQ(kernel.dst_hash, pkgwriter::digest('1', new_kernel_));
  ASSERT_EQ(kernel.zipped, 0u) << "an LZMA-coded patch does not shrink when zipped";
  unsigned char *target = nullptr;
  size_t target_size = 0;
  testing::internal::CaptureStdout();
  int applied = ApplyBSDiffPatch(old_kernel_.data(), old_kernel_.size(), kernel.payload.data(), kernel.payload.size(),
                                 0, &target, &target_size);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(applied, 0);
  EXPECT_EQ(Bytes(target, target + target_size), new_kernel_);
  std::free(target);
  EXPECT_LT(kernel.payload.size(), 2000u);

  const pkgwriter::PartitionEntry &nv = d.partitions[1];
  EXPECT_EQ(nv.upgrade_type, 4u);
  EXPECT_EQ(nv.partition_type, 1u);
  EXPECT_EQ(nv.zipped, 1u);
  EXPECT_EQ(nv.size_src, 0u);
  EXPECT_EQ(nv.src_hash, pkgwriter::digest('1', Bytes{}));
  EXPECT_EQ(report[1].method, std::string("overwrite"));

  ASSERT_EQ(d.extras.size(), 1u);
  EXPECT_EQ(d.extras[0].name, "partition_upgrade_info");
  EXPECT_EQ(std::string(d.extras[0].payload.begin(), d.extras[0].payload.end()),
            "1\nrecovery,2\n2\nkernel,1\nnv,1\n1\nrecovery,/cache/recovery,jffs2\n");

  // Same inputs, same package.
  EXPECT_EQ(pkgwriter::build_package(d), pkgwriter::build_package(pkgbuild::build_description(parse(manifest(
                                                                       kernel_ + "," + nv_)),
                                                                   nullptr)));
}

TEST_F(Builder, VersionTwoAndHashChoices) {
  pkgbuild::Manifest m = parse(manifest(kernel_, "\"delta_version\": 2, \"hash\": \"md5\","));
  EXPECT_EQ(m.delta_version, '2');
  EXPECT_EQ(m.hash_type, '0');
  EXPECT_EQ(pkgbuild::build_description(m, nullptr).partitions[0].src_hash.size(), 16u);
  EXPECT_EQ(parse(manifest(kernel_, "\"hash\": \"sha512\",")).hash_type, '2');
  EXPECT_EQ(parse(manifest(kernel_, "")).hash_type, '1');
}

TEST_F(Builder, ErrorsNameTheFieldAndFile) {
  struct Case {
    const char *name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"not JSON", "{\"src_version\": ", "m.json: not valid JSON"},
      {"missing version", R"({"dst_version": "x", "recovery": [], "system": [], "partitions": []})",
       "m.json: src_version: missing"},
      {"unknown method", manifest(R"({"name": "kernel", "method": "diff", "new": "kernel.new"})"),
       "m.json: partitions[0].method: expected \"image_diff\", \"overwrite\" or \"file_list\", got \"diff\""},
      {"image diff on KFTL",
       manifest(R"({"name": "k", "method": "image_diff", "device": "kftl", "old": "kernel.old", "new": "kernel.new"})"),
       "m.json: partitions[0].device: an image diff needs a raw NAND partition"},
      {"missing image", manifest(R"({"name": "k", "method": "image_diff", "old": "gone.img", "new": "kernel.new"})"),
       "m.json: partitions[0].old: cannot read image '" + (dir_ / "gone.img") + "'"},
      {"old image required", manifest(R"({"name": "k", "method": "image_diff", "new": "kernel.new"})"),
       "m.json: partitions[0].old: missing"},
      {"version 2 with SHA", manifest(kernel_, "\"delta_version\": 2, \"hash\": \"sha256\","),
       "m.json: hash: delta version 2 carries MD5 digests only"},
      {"twice", manifest(kernel_ + "," + kernel_), "m.json: partitions[1].name: \"kernel\" is listed twice"},
      {"comma in list name", R"({"src_version": "a", "dst_version": "b", "recovery": ["a,b"], "system": [],
         "partitions": []})",
       "m.json: recovery[0]: partition name must be"},
      {"bad hash", manifest(kernel_, "\"hash\": \"crc32\","), "m.json: hash: expected \"md5\", \"sha256\" or \"sha512\""},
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
}

TEST_F(Builder, CommandWritesThePackage) {
  testsupport::write_file(dir_ / "m.json", manifest(kernel_ + "," + nv_));
  auto r = testsupport::run({FOTA_PKGBUILD, dir_ / "m.json", "-o", dir_ / "delta.package"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kernel"), std::string::npos);
  Bytes package = testsupport::read_bytes(dir_ / "delta.package");
  ASSERT_GT(package.size(), kDeltaHeadSize);
  EXPECT_EQ(std::string(package.begin(), package.begin() + 4), "FOTA");
  EXPECT_EQ(pkgwriter::get_le32(package, 8), 2u);

  testsupport::write_file(dir_ / "bad.json", "[]");
  r = testsupport::run({FOTA_PKGBUILD, dir_ / "bad.json", "-o", dir_ / "bad.package"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.json: expected a JSON object at the top"), std::string::npos) << r.err;
  EXPECT_FALSE(testsupport::exists(dir_ / "bad.package"));
}

// A file-system partition next to the image ones: its trees as folders on disk.
class FileListBuilder : public Builder {
 protected:
  void SetUp() override {
    Builder::SetUp();
    for (const char *side : {"old", "new"}) {
      ASSERT_EQ(mkdir((dir_ / side).c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir_ / side + "/etc").c_str(), 0755), 0);
      testsupport::write_bytes(dir_ / side + "/etc/app.bin", std::string(side) == "old" ? old_kernel_ : new_kernel_);
    }
    testsupport::write_file(dir_ / "old/etc/gone", "gone");
    testsupport::write_file(dir_ / "new/etc/added", "added");
  }

  std::string fs_manifest(const std::string &partition, const std::string &list = "\"cpfs\"") {
    return R"({"src_version": "V1", "dst_version": "V2", "recovery": [],
      "system": ["kernel", {"name": )" + list + R"(, "type": "fs"}],
      "mounts": [{"name": "cpfs", "mount_point": "/cache/cpfs", "mount_type": "jffs2"}],
      "partitions": [)" + kernel_ + "," + partition + "]}";
  }
  const std::string cpfs_ = R"({"name": "cpfs", "method": "file_list", "old": "old", "new": "new"})";
};

TEST_F(FileListBuilder, RecordCarriesTheZippedList) {
  std::vector<pkgbuild::PartitionReport> report;
  pkgwriter::PackageDescription d = pkgbuild::build_description(parse(fs_manifest(cpfs_)), &report);
  ASSERT_EQ(d.partitions.size(), 2u);
  const pkgwriter::PartitionEntry &cpfs = d.partitions[1];
  EXPECT_EQ(cpfs.upgrade_type, pkgbuild::kUpgradeTypeFileList);
  EXPECT_EQ(cpfs.zipped, 1u);
  EXPECT_EQ(cpfs.partition_type, 0u);
  EXPECT_EQ(cpfs.size_src, 0u);
  EXPECT_EQ(cpfs.size_dst, cpfs.payload.size());
  EXPECT_EQ(cpfs.dst_hash, pkgwriter::digest('1', cpfs.payload));
  EXPECT_TRUE(cpfs.src_hash.empty()) << "written as zeros";

  testsupport::write_bytes(dir_ / "cpfs.zip", cpfs.payload);
  auto list = testsupport::run({"/usr/bin/unzip", "-p", dir_ / "cpfs.zip", "filelist"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string digest = treediff::hex_digest('1', new_kernel_);
  EXPECT_EQ(list.out, "D;etc/gone\nA;etc/added;" + treediff::hex_digest('1', testsupport::read_bytes(dir_ / "new/etc/added")) +
                          ";644;" + std::to_string(getuid()) + ";" + std::to_string(getgid()) + "\nM;etc/app.bin;" +
                          ".fota_patches/etc/app.bin;" + treediff::hex_digest('1', old_kernel_) + ";" + digest + ";644;" +
                          std::to_string(getuid()) + ";" + std::to_string(getgid()) + "\n");
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[1].method, std::string("file_list"));
  EXPECT_EQ(report[1].lines, (std::array<size_t, 6>{1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(report[1].new_size, new_kernel_.size() + 5);
  EXPECT_EQ(pkgwriter::build_package(d), pkgwriter::build_package(pkgbuild::build_description(
                                             parse(fs_manifest(cpfs_)), nullptr)));
}

TEST_F(FileListBuilder, RecoveryPassFindsTheMountWithoutItsSuffix) {
  std::string partition = cpfs_;
  partition.replace(partition.find("\"cpfs\""), 6, "\"cpfs--rec--\"");
  pkgbuild::Manifest m = parse(fs_manifest(partition, "\"cpfs--rec--\""));
  EXPECT_EQ(m.partitions[1].mount_point, "/cache/cpfs");
  EXPECT_EQ(m.partitions[1].memory_budget, pkgbuild::kDefaultMemoryBudget);
  partition.insert(partition.size() - 1, R"(, "memory_budget": 1048576)");
  EXPECT_EQ(parse(fs_manifest(partition, "\"cpfs--rec--\"")).partitions[1].memory_budget, 1048576u);
}

TEST_F(FileListBuilder, ErrorsNameTheFieldAndTree) {
  struct Case {
    const char *name;
    std::string text;
    std::string message;
  };
  const std::string fields = R"("name": "cpfs", "method": "file_list", "old": "old", "new": "new")";
  const Case cases[] = {
      {"not listed as a file system", fs_manifest(cpfs_, "\"other\""),
       "m.json: partitions[1].method: \"file_list\" needs \"cpfs\" listed in \"recovery\" or \"system\""},
      {"no mount", fs_manifest(R"({"name": "cpfs2", "method": "file_list", "old": "old", "new": "new"})",
                               "\"cpfs2\""),
       "m.json: partitions[1].name: \"file_list\" needs a \"mounts\" entry named \"cpfs2\""},
      {"zipped", fs_manifest("{" + fields + R"(, "zipped": false})"), "m.json: partitions[1].zipped: does not apply"},
      {"device", fs_manifest("{" + fields + R"(, "device": "kftl"})"), "m.json: partitions[1].device: does not apply"},
      {"small budget", fs_manifest("{" + fields + R"(, "memory_budget": 1000})"),
       "m.json: partitions[1].memory_budget: expected a number of bytes"},
      {"budget of an image", fs_manifest(cpfs_).replace(fs_manifest(cpfs_).find("\"kernel.new\""), 12,
                                                         "\"kernel.new\", \"memory_budget\": 65536"),
       "m.json: partitions[0].memory_budget: applies to the \"file_list\" method only"},
      {"missing tree", fs_manifest(R"({"name": "cpfs", "method": "file_list", "old": "gone", "new": "new"})"),
       "m.json: partitions[1].old: cannot read tree '" + (dir_ / "gone") + "'"},
      {"image method for a file system",
       fs_manifest(R"({"name": "cpfs", "method": "overwrite", "new": "kernel.new"})"),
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
  EXPECT_NE(r.out.find("lines: D 1, DD 0, AD 0, A 1, AL 0, M 1; changed files: 1 whole, 0 lzma, 1 bsdiff, 0 in place"),
            std::string::npos)
      << r.out;
}

}  // namespace
