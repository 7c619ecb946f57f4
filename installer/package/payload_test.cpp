// Payloads and sections of the open package, stored and zipped, inside a
// device root (unzipping goes through the device's unzip and /tmp).
#include "installer/package/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "hosttools/pkgwriter/zip_payload.h"
#include "tests/support/package_helpers.h"
#include "tests/support/test_support.h"

namespace {

using pkgwriter::Bytes;
using testsupport::bytes_of;
using testsupport::LogWatch;
using testsupport::exists;
using testsupport::TempDir;

// Multiplying by 131 alone would repeat every 256 bytes; the shifted term changes the later
// rounds. Index 0 gives 0, while index 256 gives 0 ^ 2 = 2, so data taken from 256 bytes too far
// on does not compare equal.
Bytes pattern(size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131) ^ (i >> 7));
  return v;
}

// Each test gets a freshly opened package with the same four partitions and two extras, so a test
// may alter the records in memory or close the package without affecting the next one.
class Payload : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = pattern(70000);
    pkgwriter::PackageDescription d = testsupport::minimal_package('3', '1');
    pkgwriter::PartitionEntry plain;
    plain.name = "plain";
    plain.payload = image_;
    pkgwriter::PartitionEntry zipped;
    zipped.name = "zipped";
    zipped.payload = pkgwriter::zip_single_file("zipped.img", image_);
    zipped.zipped = 1;
    // No payload is set, which gives a zero-length record and exercises the one-byte allocation in
    // both partition reads.
    pkgwriter::PartitionEntry empty;
    empty.name = "empty";
    pkgwriter::PartitionEntry broken;
    broken.name = "broken";
    // Starts with the zip local header magic but has no archive behind it; with zipped set to 1
    // the bytes are read as stored and the failure comes only at unpacking.
    broken.payload = bytes_of("PK\x03\x04 not really a zip archive");
    broken.zipped = 1;
    d.partitions = {plain, zipped, empty, broken};
    d.extras = {{"section", bytes_of("plain text"), 0},
                {"zsection", pkgwriter::zip_single_file("z", bytes_of("zipped text")), 1}};
    ASSERT_TRUE(testsupport::open_package(d, dir_ / "delta.package"));
  }
  // Also runs after Failures has closed the package itself, so deinit_delta_info has to accept a
  // second call.
  void TearDown() override { deinit_delta_info(); }

  static std::string text(const data_buffer &b) { return std::string(b.data, b.data + b.len); }

  TempDir dir_;
  Bytes image_;
};

// The plain and zipped records carry the same image, so both must give identical bytes although
// only one passes through the unpacker.
TEST_F(Payload, StoredAndZippedPayloads) {
  data_buffer buf{};
  ASSERT_EQ(get_decompressed_partition_data_by_name("plain", &buf), 0);
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.len), image_);
  free_data_buffer(&buf);

  ASSERT_EQ(get_decompressed_partition_data_by_name("zipped", &buf), 0);
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.len), image_);
  free_data_buffer(&buf);
  EXPECT_FALSE(exists("/tmp/zipped.zip"));  // the temporary archive is removed

  // The stored form is never unpacked.
  ASSERT_EQ(get_partition_delta_data_by_name("zipped", &buf), 0);
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.len), pkgwriter::zip_single_file("zipped.img", image_));
  free_data_buffer(&buf);

  // The two reads share one signature, so a single loop covers both; success with length 0 must
  // stay distinct from failure.
  for (auto read : {get_decompressed_partition_data_by_name, get_partition_delta_data_by_name}) {
    ASSERT_EQ(read("empty", &buf), 0);
    EXPECT_EQ(buf.len, 0u);
    free_data_buffer(&buf);
  }
}

TEST_F(Payload, Sections) {
  data_buffer buf{};
  ASSERT_EQ(get_decompressed_extra_data_by_name("section", &buf), 0);
  EXPECT_EQ(text(buf), "plain text");
  free_data_buffer(&buf);
  ASSERT_EQ(get_decompressed_extra_data_by_name("zsection", &buf), 0);
  EXPECT_EQ(text(buf), "zipped text");
  free_data_buffer(&buf);

  // A mere prefix of "section" must not match, as names are compared whole.
  EXPECT_EQ(get_extra_head_info_by_name("sect"), nullptr);
  LogWatch log;
  EXPECT_EQ(get_decompressed_extra_data_by_name("partition_upgrade_info", &buf), -1);
  // The buffer was freed above, so this shows that the failed read itself leaves the pointer null.
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_TRUE(log.has("get_decompressed_extra_data_by_name",
                      "Could not find partition partition_upgrade_info info in delta info!\n"));
}

// Each block starts its own LogWatch and reuses buf, which stays empty because the reads here all
// fail.
TEST_F(Payload, Failures) {
  data_buffer buf{};
  {
    LogWatch log;
    EXPECT_EQ(get_decompressed_partition_data_by_name("broken", &buf), -1);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_TRUE(log.has("get_decompressed_delta_data",
                        "Decompress zipped data from file fail, file path:/tmp/broken.zip\n"))
        << log.text();
    EXPECT_TRUE(exists("/tmp/broken.zip"));  // left behind on this path
  }
  {
    LogWatch log;
    EXPECT_EQ(get_decompressed_partition_data_by_name("nosuch", &buf), -1);
    EXPECT_EQ(get_partition_delta_data_by_name("nosuch", &buf), -1);
    // Both reads log the same text, so the function name tells the two messages apart; each must
    // appear exactly once.
    EXPECT_EQ(log.count("get_decompressed_partition_data_by_name",
                        "Could not find partition nosuch info in delta info!\n"), 1);
    EXPECT_EQ(log.count("get_partition_delta_data_by_name", "Could not find partition nosuch info in delta info!\n"), 1);
  }
  {
    // A record reaching past the end of the package.
    partition_head_info *plain = get_partition_head_info_by_name("plain");
    ASSERT_NE(plain, nullptr);
    // Edits the loaded record, not the file: the length becomes 70000 + 1000000 = 1070000 bytes,
    // more than the package holds. The change lasts until the package is closed, so later blocks
    // must not expect a readable "plain".
    plain->len += 1000000;
    LogWatch log;
    EXPECT_EQ(get_decompressed_partition_data_by_name("plain", &buf), -1);
    EXPECT_EQ(get_partition_delta_data_by_name("plain", &buf), -1);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_TRUE(log.has("get_decompressed_delta_data", "Get partition data from delta fail!\n"));
    EXPECT_TRUE(log.has("get_partition_delta_data_by_name", "Get data from delta fail, partition name : plain\n"));
  }
  {
    // No open package.
    deinit_delta_info();
    // With g_delta_info gone, the lookups must fail before they touch any record.
    EXPECT_EQ(get_decompressed_partition_data_by_name("plain", &buf), -1);
    EXPECT_EQ(get_partition_delta_data_by_name("plain", &buf), -1);
    EXPECT_EQ(get_extra_head_info_by_name("section"), nullptr);
  }
}

}  // namespace
