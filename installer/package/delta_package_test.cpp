// The package reader against packages from the host-side writer. Runs inside a
// device root, whose digest tools decide the supported package version.
#include "installer/package/delta_package.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "hosttools/pkgwriter/package_writer.h"
#include "tests/support/test_support.h"

namespace {

using pkgwriter::Bytes;
using testsupport::TempDir;

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Describes a package with two partitions and one extra section, which the tests adjust before
// building. Source digests are filled with 0xA1 and target digests with 0xB2, so a reader that
// mixes up the two fields shows the wrong byte.
pkgwriter::PackageDescription sample(char version, char hash_type) {
  pkgwriter::PackageDescription d;
  d.delta_version = version;
  d.hash_type = hash_type;
  d.src_version = "ROUTER_V1.0.0";
  d.dst_version = "ROUTER_V1.0.1";
  // Version 2 records carry 16-byte MD5 digests whatever the hash type; otherwise the width
  // follows the hash type.
  const size_t width = version == kDeltaVersionMd5 ? 16 : static_cast<size_t>(hash_type_length(hash_type));
  pkgwriter::PartitionEntry boot;
  boot.name = "boot";
  boot.payload = bytes_of("boot patch bytes");
  boot.upgrade_type = 1;
  boot.size_src = 4096;
  boot.size_dst = 8192;
  boot.src_hash = Bytes(width, 0xA1);
  boot.dst_hash = Bytes(width, 0xB2);
  // Copied from boot, so sizes and digests are equal in both records; only the fields set below
  // can tell them apart.
  pkgwriter::PartitionEntry rootfs = boot;
  rootfs.name = "rootfs";
  rootfs.payload = bytes_of("rootfs image");
  rootfs.upgrade_type = 4;
  rootfs.partition_type = 1;
  rootfs.zipped = 1;
  d.partitions = {boot, rootfs};
  d.extras = {{"partition_upgrade_info", bytes_of("1\nboot,1\n"), 0}};
  return d;
}

class PackageReader : public ::testing::Test {
 protected:
  // The open package is global state, so it is closed here even when a failed ASSERT leaves a test
  // early. Tests that have already closed it get a second call.
  void TearDown() override { deinit_delta_info(); }

  // Writes the bytes as a package file and opens it, capturing the log.
  int open_bytes(const Bytes &bytes) {
    testsupport::write_bytes(path_, bytes);
    return open_path(path_);
  }
  int open_path(const std::string &path) {
    // The capture ends before the caller asserts anything, and out_ is replaced on each call, so
    // logged() searches the messages of the latest open only.
    testing::internal::CaptureStdout();
    int ret = init_delta_info(path.c_str());
    out_ = testing::internal::GetCapturedStdout();
    return ret;
  }
  bool logged(const std::string &text) const { return out_.find(text) != std::string::npos; }

  // Must stay declared before path_, whose initialiser uses it: members are initialised in
  // declaration order.
  TempDir dir_;
  std::string path_ = dir_ / "delta.package";
  std::string out_;
};

TEST_F(PackageReader, LoadsEveryHashTypeOfVersionThree) {
  for (char hash_type : {'0', '1', '2'}) {
    SCOPED_TRACE(hash_type);
    ASSERT_EQ(open_bytes(pkgwriter::build_package(sample('3', hash_type))), 0) << out_;
    EXPECT_TRUE(logged("<<<<<<<<<<<Init delta info success>>>>>>>>>>>>\n"));
    EXPECT_EQ(get_delta_version(), '3');
    EXPECT_EQ(get_hash_type(), hash_type);
    ASSERT_NE(get_delta_info(), nullptr);
    EXPECT_EQ(get_delta_info()->file_size, static_cast<long>(testsupport::read_bytes(path_).size()));

    partition_head_info *rootfs = get_partition_head_info_by_name("rootfs");
    ASSERT_NE(rootfs, nullptr);
    EXPECT_EQ(rootfs->upgrade_type, 4u);
    EXPECT_EQ(rootfs->zipped, 1u);
    EXPECT_EQ(rootfs->partition_type, 1u);
    EXPECT_EQ(rootfs->size_dst, 8192u);
    EXPECT_EQ(partition_dst_hash(rootfs)[0], 0xB2);
    Bytes file = testsupport::read_bytes(path_);
    // The record's offset counts from the start of the file, not from the end of the tables, so it
    // indexes the file bytes directly.
    EXPECT_EQ(std::string(file.begin() + rootfs->offset, file.begin() + rootfs->offset + rootfs->len),
              "rootfs image");
    // "root" is a prefix of "rootfs", so this fails if the lookup compares only the length of the
    // name asked for.
    EXPECT_EQ(get_partition_head_info_by_name("root"), nullptr);
    EXPECT_EQ(std::string(get_delta_info()->extras[0].name), "partition_upgrade_info");

    // The header's digest covers everything after the 224-byte header, tables as well as payloads.
    // The header itself is left out, which lets other tests patch its bytes without changing the
    // digest.
    const Bytes expected = pkgwriter::digest(hash_type, std::span(file).subspan(kDeltaHeadSize));
    EXPECT_EQ(Bytes(get_delta_hash(), get_delta_hash() + expected.size()), expected);

    // The listing shows the records and their digests.
    EXPECT_TRUE(logged("partition name:rootfs\n"));
    EXPECT_TRUE(logged("src version:ROUTER_V1.0.0\n"));
    EXPECT_TRUE(logged("src_hash:a1 a1 "));
    EXPECT_TRUE(logged("partition name:partition_upgrade_info\n"));
    deinit_delta_info();
    EXPECT_EQ(get_delta_info(), nullptr);
  }
}

TEST_F(PackageReader, RejectsMalformedPackages) {
  const Bytes good = pkgwriter::build_package(sample('3', '1'));
  // Each case changes its own copy of the good package, so it has a single fault and the expected
  // message can come from that fault alone.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char *name;
    Bytes bytes;
    std::string message;
  };
  // The cuts leave the header's counts as they were. 224 + 100 bytes end inside the partition
  // table, while the last case keeps both partition records and stops 20 bytes into the extra
  // record. A zero at magic index 2 ends the printed word after "FO".
  const Case cases[] = {
      {"223 bytes", Bytes(good.begin(), good.begin() + 223),
       "Delta file is too short[223], less than delta head info [224]!\n"},
      {"magic case", with([](Bytes &b) { b[1] = 'o'; }), "Delta magic word invalid:FoTA\n"},
      {"zero in magic", with([](Bytes &b) { b[2] = 0; }), "Delta magic word invalid:FO\n"},
      {"version not a digit", with([](Bytes &b) { b[4] = 'x'; }), "Value of delta_type_info is wrong!\n"},
      {"cut in partition table", Bytes(good.begin(), good.begin() + kDeltaHeadSize + 100),
       "Read delta file partition info error:"},
      {"cut in extra table", Bytes(good.begin(), good.begin() + kDeltaHeadSize + 2 * kPartitionRecordSizeV3 + 20),
       "Read delta file head info error:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_bytes(c.bytes), -1);
    EXPECT_TRUE(logged(c.message)) << out_;
    // A failed open must leave no half-loaded package for later callers to find.
    EXPECT_EQ(get_delta_info(), nullptr);
  }
  EXPECT_EQ(open_path(dir_ / "absent.package"), -1);
  EXPECT_TRUE(logged("Open delta file error:" + (dir_ / "absent.package") + " No such file or directory\n"));
  EXPECT_EQ(init_delta_info(nullptr), -1);
}

TEST_F(PackageReader, NumericVersionAndHashBytesReadAsDigits) {
  Bytes b = pkgwriter::build_package(sample('3', '2'));
  // Offset 4 holds the version and offset 7 the hash type. The writer stores the characters '3'
  // and '2'; here they become the plain values 3 and 2, and the getters must still return
  // characters.
  b[4] = 3;
  b[7] = 2;
  ASSERT_EQ(open_bytes(b), 0) << out_;
  EXPECT_EQ(get_delta_version(), '3');
  EXPECT_EQ(get_hash_type(), '2');
  EXPECT_NE(get_partition_head_info_by_name("boot"), nullptr);
}

TEST_F(PackageReader, UnreadableHashTypeLoadsButHasNoDigest) {
  // The type reads as 0, whose tool is sha512sum's; every digest use then fails.
  Bytes b = pkgwriter::build_package(sample('3', '1'));
  b[7] = 'A';
  ASSERT_EQ(open_bytes(b), 0) << out_;
  EXPECT_TRUE(logged("Value of delta_type_info is wrong!\n"));
  EXPECT_TRUE(logged("Wrong hash type:"));
  // Captured only to keep the expected error out of the test output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_delta_hash(), nullptr);
  testing::internal::GetCapturedStdout();
}

TEST_F(PackageReader, CountsOutsideOneToFortyNineMeanNoTable) {
  // A bare header with no records loads.
  Bytes bare = pkgwriter::build_package(sample('3', '1'));
  // Exactly 224 bytes is the shortest length accepted; 223 is refused in RejectsMalformedPackages.
  // Both counts, at offsets 8 and 12, must be zeroed too, or the reader would look for records
  // past the end.
  bare.resize(kDeltaHeadSize);
  pkgwriter::put_le32(bare, 8, 0);
  pkgwriter::put_le32(bare, 12, 0);
  ASSERT_EQ(open_bytes(bare), 0) << out_;
  EXPECT_TRUE(logged("There is no partition info in delta file!\n"));
  EXPECT_TRUE(logged("There is no extra info in delta file!\n"));
  EXPECT_EQ(get_delta_info()->partitions, nullptr);
  deinit_delta_info();

  // 50 partitions: no partition table, the extras are read from offset 224.
  pkgwriter::PackageDescription d = sample('3', '1');
  // With no partition written, the extra record directly follows the header. The count is patched
  // to 50 only after the build, so the file holds no bytes for those records.
  d.partitions.clear();
  Bytes fifty = pkgwriter::build_package(d);
  pkgwriter::put_le32(fifty, 8, 50);
  ASSERT_EQ(open_bytes(fifty), 0) << out_;
  // The header keeps the count of 50 although no table was loaded, so code that walks the records
  // must test the partitions pointer and not rely on the count.
  EXPECT_EQ(get_delta_info()->head->partition_num, 50u);
  ASSERT_NE(get_delta_info()->extras, nullptr);
  EXPECT_EQ(std::string(get_delta_info()->extras[0].name), "partition_upgrade_info");
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_partition_head_info_by_name("boot"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid delta partition info!\n"), std::string::npos);
}

TEST_F(PackageReader, SupportedVersionFollowsDigestTools) {
  // Both packages use hash type '0', MD5, so the refusals below come from the package version and
  // not from a missing digest tool of their own.
  const Bytes v2 = pkgwriter::build_package(sample('2', '0'));
  const Bytes v3 = pkgwriter::build_package(sample('3', '0'));
  EXPECT_EQ(open_bytes(v2), -1);
  EXPECT_TRUE(logged("Current fota_version doesn't match delta_version, fota_version is 3, while delta_version is 2!\n"));

  // Without sha256sum, sha512sum still makes "3" the supported version.
  ASSERT_EQ(std::remove("/usr/bin/sha256sum"), 0);
  EXPECT_EQ(open_bytes(v2), -1);
  EXPECT_TRUE(logged("fota_version is 3, while delta_version is 2!\n"));

  ASSERT_EQ(std::remove("/usr/bin/sha512sum"), 0);
  EXPECT_EQ(open_bytes(v3), -1);
  EXPECT_TRUE(logged("fota_version is 2, while delta_version is 3!\n"));
  ASSERT_EQ(open_bytes(v2), 0) << out_;
  partition_head_info *boot = get_partition_head_info_by_name("boot");
  ASSERT_NE(boot, nullptr);
  // Index 15 is the last byte of a 16-byte digest, so this also checks where the version 2 source
  // field ends.
  EXPECT_EQ(partition_src_hash(boot)[15], 0xA1);
  EXPECT_EQ(partition_dst_hash(boot)[0], 0xB2);
  EXPECT_TRUE(logged("src_md5:a1 a1 "));
  deinit_delta_info();

  // The package's own hash type needs its tool.
  ASSERT_EQ(std::remove("/usr/bin/md5sum"), 0);
  // The supported version is still 2, so the version check passes and the refusal comes from the
  // missing md5sum.
  EXPECT_EQ(open_bytes(v2), -1);
  EXPECT_TRUE(logged("fota doesn't support md5, please make sure busybox's relative hash configuration is already "
                     "done!\n"));
}

TEST_F(PackageReader, LookupReturnsFirstOfEqualNames) {
  pkgwriter::PackageDescription d = sample('3', '1');
  // Both records are now called "boot"; upgrade type 1 marks the first and 4 the second.
  d.partitions[1].name = "boot";
  ASSERT_EQ(open_bytes(pkgwriter::build_package(d)), 0);
  partition_head_info *boot = get_partition_head_info_by_name("boot");
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->upgrade_type, 1u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_partition_head_info_by_name(nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Input para invalid, null point!\n"), std::string::npos);
}

TEST_F(PackageReader, UnterminatedTextFieldsStayInsideTheHeader) {
  // SHA-512: the digest fills every byte between the text fields and the
  // reserved ones, so no zero byte in the header ends a text early.
  Bytes b = pkgwriter::build_package(sample('3', '2'));
  constexpr size_t kDigestAt = offsetof(delta_head_info, hash);
  constexpr size_t kDigestEnd = kDigestAt + sizeof(delta_head_info::hash);
  // Fills both version fields, 64 bytes each, leaving no terminator. The source text therefore
  // runs through the target field, which gives 128 'v' in its expected line and 64 in the other.
  for (size_t i = offsetof(delta_head_info, src_version); i < kDigestAt; ++i) b[i] = 'v';
  for (size_t i = kDigestEnd; i < kDeltaHeadSize; ++i) b[i] = 'r';
  const std::string digest(b.begin() + kDigestAt, b.begin() + kDigestEnd);
  // A zero byte in the digest would end the printed text early and make the expected lines wrong.
  // The digest depends on the sample's content, so a change to sample() can trigger this.
  ASSERT_EQ(digest.find('\0'), std::string::npos) << "pick other sample content";
  // A text runs on to the header's end and stops there.
  const std::string rest = digest + std::string(16, 'r') + "\n";
  const std::string src_line = "src version:" + std::string(128, 'v') + rest;
  const std::string dst_line = "dst version:" + std::string(64, 'v') + rest;
  ASSERT_EQ(open_bytes(b), 0) << out_;
  EXPECT_TRUE(logged(src_line)) << out_;
  EXPECT_TRUE(logged(dst_line)) << out_;

  // The loaded header lies in a buffer whose next bytes may be zero; listed
  // again from a copy followed by text, a reader that ran past its end
  // would show that text.
  struct {
    delta_head_info head;
    char after[16];
  } guarded;
  // Padding between the two members would hide a short overrun, so the text must start right at
  // byte 224.
  static_assert(offsetof(decltype(guarded), after) == kDeltaHeadSize);
  std::memcpy(&guarded.head, b.data(), kDeltaHeadSize);
  // The final zero stops an overrunning reader inside the struct. Any 'X' printed before the
  // newline breaks the match with the expected lines.
  std::memset(guarded.after, 'X', sizeof guarded.after - 1);
  guarded.after[sizeof guarded.after - 1] = '\0';
  delta_head_info *loaded = get_delta_info()->head;
  get_delta_info()->head = &guarded.head;
  testing::internal::CaptureStdout();
  show_delta_head_info();
  out_ = testing::internal::GetCapturedStdout();
  // Put back before the test ends, so that deinit_delta_info in TearDown meets the reader's own
  // header and not this stack copy.
  get_delta_info()->head = loaded;
  EXPECT_TRUE(logged(src_line)) << out_;
  EXPECT_TRUE(logged(dst_line)) << out_;
}

}  // namespace
