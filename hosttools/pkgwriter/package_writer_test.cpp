/*
 * Checks the package writer against literal offsets and a pinned digest, then the zip helper
 * against the system's unzip. The package tests share one small description, which each changes as
 * it needs. What they pin is the byte layout for both record sizes, the refusal of descriptions
 * that do not fit, and output that is the same on each call.
 */
#include "hosttools/pkgwriter/package_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "hosttools/pkgwriter/zip_payload.h"
#include "installer/package/delta_format.h"
#include "tests/support/test_support.h"

namespace {

using pkgwriter::Bytes;

// The payloads have different lengths, 10, 3 and 2 bytes, so a wrong order or a skipped payload
// shows up in the offsets. The second partition has no digests, which covers the empty case.
pkgwriter::PackageDescription two_partitions() {
  pkgwriter::PackageDescription d;
  d.src_version = "A";
  d.dst_version = "B";
  d.partitions = {{"kernel", Bytes(10, 1), 1, 0, 5, 6, 0, Bytes(32, 0xAA), Bytes(32, 0xBB)},
                  {"rootfs", Bytes(3, 2), 4, 0, 7, 8, 1, {}, {}}};
  d.extras = {{"partition_upgrade_info", Bytes{'0', '\n'}, 0}};
  return d;
}

std::string hex(const Bytes &b) {
  std::string out;
  for (uint8_t x : b) {
    // Two digits and the closing zero that snprintf writes.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", x);
    out += two;
  }
  return out;
}

// The offsets are written out on purpose: they pin the layout the writer and the
// format header agree on, so a change to either shows here.
TEST(PackageWriter, LaysOutRecordsAndPayloads) {
  Bytes b = pkgwriter::build_package(two_partitions());
  // A 224-byte header, two records of 192 and one extra record of 48: the payloads start at 656
  // and the package ends at 671.
  const size_t extras_at = 224 + 2 * 192, payload_at = extras_at + 48;
  ASSERT_EQ(b.size(), payload_at + 10 + 3 + 2);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "FOTA");
  EXPECT_EQ(b[4], '3');
  EXPECT_EQ(b[7], '1');
  EXPECT_EQ(pkgwriter::get_le32(b, 8), 2u);
  EXPECT_EQ(pkgwriter::get_le32(b, 12), 1u);
  // Second record: offset follows the first payload.
  EXPECT_EQ(pkgwriter::get_le32(b, 224 + 192 + 36), payload_at + 10);
  EXPECT_EQ(pkgwriter::get_le32(b, 224 + 192 + 56), 1u);
  EXPECT_EQ(b[224 + 64], 0xAA);
  EXPECT_EQ(b[224 + 128], 0xBB);
  // The extra's payload comes after both partitions: 656 + 10 + 3 = 669.
  EXPECT_EQ(pkgwriter::get_le32(b, extras_at + 36), payload_at + 13);
  // SHA-256 of bytes 224 on, as sha256sum gives it: pinned, not the writer's own function.
  EXPECT_EQ(hex(Bytes(b.begin() + offsetof(delta_head_info, hash), b.begin() + offsetof(delta_head_info, hash) + 32)),
            "28ba0e237c2e2b725d40604a0496690c590cc49e5b39e0d427d1beebb5abdf26");
  EXPECT_EQ(pkgwriter::build_package(two_partitions()), b) << "same description, same bytes";
}

TEST(PackageWriter, VersionTwoUsesNinetySixByteRecords) {
  auto d = two_partitions();
  d.delta_version = '2';
  d.hash_type = '0';
  // The shared description's 32-byte digests would be refused here, as an MD5 field holds 16.
  d.partitions[0].src_hash = Bytes(16, 0xCC);
  d.partitions[0].dst_hash = Bytes(16, 0xDD);
  Bytes b = pkgwriter::build_package(d);
  EXPECT_EQ(b[224 + 64], 0xCC);
  EXPECT_EQ(b[224 + 80], 0xDD);
  // The tables are shorter, so the payloads move up: 224 + 192 + 48 = 464, and the second one
  // starts at 474.
  EXPECT_EQ(pkgwriter::get_le32(b, 224 + 96 + 36), 224u + 2 * 96 + 48 + 10);
}

TEST(PackageWriter, RefusesWhatTheFormatCannotHold) {
  struct Case {
    const char *name;
    void (*change)(pkgwriter::PackageDescription &);
  };
  const Case cases[] = {
      {"name of 32 characters", [](auto &d) { d.partitions[0].name = std::string(32, 'n'); }},
      {"version of 64 characters", [](auto &d) { d.src_version = std::string(64, 'v'); }},
      {"digest wider than an MD5 field", [](auto &d) {
         // The version makes the field 16 bytes wide; in the default version's wider field 17
         // bytes would be accepted.
         d.delta_version = '2';
         d.partitions[0].src_hash = Bytes(17, 0);
       }},
      {"50 partitions", [](auto &d) { d.partitions.resize(50); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that no change carries over to the next.
    auto d = two_partitions();
    c.change(d);
    EXPECT_THROW(pkgwriter::build_package(d), std::invalid_argument);
  }
}

TEST(ZipPayload, ReproducibleAndReadableByUnzip) {
  Bytes content(100000);
  // The bytes rise slowly and the pattern repeats every 3328, so deflate can shrink them well; the
  // size check below would fail if the content were merely stored.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 / 13);
  Bytes zip = pkgwriter::zip_single_file("cpuap", content);
  EXPECT_EQ(pkgwriter::zip_single_file("cpuap", content), zip);
  EXPECT_LT(zip.size(), content.size() / 4);

  testsupport::TempDir dir;
  testsupport::write_bytes(dir / "p.zip", zip);
  auto r = testsupport::run({"/usr/bin/unzip", "-p", dir / "p.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(content.begin(), content.end()));
  auto list = testsupport::run({"/usr/bin/unzip", "-l", dir / "p.zip"});
  // The entry carries a fixed time instead of the current one; otherwise the archive's bytes would
  // depend on when it was made.
  EXPECT_NE(list.out.find("2000-01-01 00:00   cpuap"), std::string::npos) << list.out;
}

}  // namespace
