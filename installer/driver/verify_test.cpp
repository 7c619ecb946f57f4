// fota_ulo -u verify on the simulated device: packages from the host writer,
// flash laid out per case, NV settings through the device's NV service. The
// same cases run on a device with every digest tool (version 3 packages, all
// three hash types) and on one with md5sum only (version 2 packages).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devices/mtd_partition.h"
#include "hosttools/pkgwriter/package_writer.h"
#include "hosttools/pkgwriter/zip_payload.h"
#include "installer/package/delta_format.h"
#include "nvclient/nv_client.h"
#include "simdevice/flash/sim_flash.h"
#include "tests/support/test_support.h"

namespace {

using pkgwriter::Bytes;
using testsupport::LogWatch;
using testsupport::exists;
using testsupport::read_file;
using testsupport::RunResult;

// Written out here instead of taken from the program's headers, so a changed path in the program
// makes these tests fail.
constexpr const char *kPackage = "/cache/kovo_fota/delta.package";
constexpr const char *kResult = "/tmp/check_fota_package";
constexpr const char *kStatus = "/cache/kovo_fota/update_status";
constexpr const char *kVersion = "KOVO_ROUTER_V1.2.3";
// 5000 = 2 * 2048 + 904, so the digest must stop inside the third block.
constexpr uint32_t kImageSize = 5000;  // size_src: not a whole block

// Either tool is enough to count as a full device; version 2 packages are used when both are
// absent.
bool md5_device() { return access("/usr/bin/sha256sum", F_OK) != 0 && access("/usr/bin/sha512sum", F_OK) != 0; }

// Pairs of package version and hash type. Tests that need a single form take the first.
std::vector<std::pair<char, char>> forms() {
  if (md5_device()) return {{'2', '0'}};
  return {{'3', '0'}, {'3', '1'}, {'3', '2'}};
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(size_t n, unsigned seed) {
  Bytes v(n);
  // i * 13 alone repeats every 256 bytes; adding i >> 8 shifts each repeat, so swapped or repeated
  // blocks change the digest. With seed 7, byte 0 is 7 and byte 256 is 8.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 8));
  return v;
}

// Flash: "cpuap" (image partition on raw NAND, block 1 bad), "nvro" (KFTL),
// "cpfs" (file system). Only cpuap's installed content is checked.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four blocks with one bad leave three good ones, exactly the 3 * 2048 bytes of installed_.
    simflash::Partition cpuap{"cpuap", 4, 2048, 512, {1}};
    simflash::Partition nvro{"nvro", 2, 2048, 512, {}};
    simflash::Partition cpfs{"cpfs", 2, 2048, 512, {}};
    ASSERT_TRUE(simflash::install({cpuap, nvro, cpfs}));
    installed_ = pattern(3 * 2048, 7);
    write_cpuap(installed_);
    ASSERT_EQ(cfg_set("cr_inner_version", kVersion), 0);
  }
  // The size-limited mount would otherwise still cover /cache in the next test.
  void TearDown() override {
    if (mounted_) umount("/cache");
  }

  // Offsets 0, 2048 and 4096 count image bytes. Nothing here allows for bad block 1; stepping over
  // it is left to PELK_WriteBlock.
  static void write_cpuap(const Bytes &image) {
    partition_update_info info{};
    info.fd = -1;
    // Leaves info.fd open for the caller, hence the close at the end.
    ASSERT_EQ(get_mtd_partition_update_info("cpuap", &info), 0);
    for (uint32_t block = 0; block < 3; ++block)
      ASSERT_EQ(PELK_WriteBlock(&info, block * 2048, image.data() + block * 2048), 0);
    close(info.fd);
  }

  // A matching package with one partition for each outcome of is_need_verify: cpuap is compared,
  // nvro is skipped as KFTL, cpfs as a file system, and "unlisted" because the configuration does
  // not name it.
  pkgwriter::PackageDescription package(char version, char hash_type) const {
    pkgwriter::PackageDescription d;
    d.delta_version = version;
    d.hash_type = hash_type;
    d.src_version = kVersion;
    d.dst_version = "KOVO_ROUTER_V1.2.4";
    // Version 2 records carry MD5 digests whatever hash type the head names.
    const char digest_type = version == kDeltaVersionMd5 ? kHashTypeMd5 : hash_type;
    const size_t n = static_cast<size_t>(hash_type_length(digest_type));

    pkgwriter::PartitionEntry cpuap;
    cpuap.name = "cpuap";
    cpuap.payload = pkgwriter::zip_single_file("cpuap", pattern(3000, 1));
    cpuap.zipped = 1;
    cpuap.upgrade_type = 1;
    cpuap.size_src = kImageSize;
    cpuap.size_dst = kImageSize;
    // Covers the first 5000 of the 6144 installed bytes, matching size_src.
    cpuap.src_hash = pkgwriter::digest(digest_type, Bytes(installed_.begin(), installed_.begin() + kImageSize));
    // Filler of the right length: the package is accepted with it, so verification does not depend
    // on the target digest.
    cpuap.dst_hash = Bytes(n, 0x5A);
    // Digests that match nothing: these partitions must not be read.
    pkgwriter::PartitionEntry nvro = cpuap;
    nvro.name = "nvro";
    // The configuration below lists nvro with the same type as cpuap, so this field alone keeps it
    // from being compared.
    nvro.partition_type = PARTITION_TYPE_KFTL;
    nvro.src_hash = Bytes(n, 0x11);
    pkgwriter::PartitionEntry cpfs = cpuap;
    cpfs.name = "cpfs";
    cpfs.upgrade_type = 8;
    cpfs.src_hash = Bytes(n, 0x22);
    // Its file list is checked as the pass would, so it must be one.
    cpfs.payload = pkgwriter::zip_files({{"filelist", bytes_of("AD;added;755;0;0\n")}});
    pkgwriter::PartitionEntry unlisted = cpuap;
    unlisted.name = "unlisted";
    unlisted.src_hash = Bytes(n, 0x33);
    d.partitions = {cpuap, nvro, cpfs, unlisted};
    // The 3 stands before three "name,type" lines and the 1 before the single mount line. Leaving
    // out "unlisted" is what gives it type 0.
    d.extras = {{"partition_upgrade_info",
                 bytes_of("0\n3\ncpuap,1\nnvro,1\ncpfs,2\n1\ncpfs,/cache/cpfs,jffs2\n"), 0}};
    return d;
  }

  static void put_package(const Bytes &bytes) {
    // Needed after small_cache, whose fresh mount has no work folder.
    std::filesystem::create_directories("/cache/kovo_fota");
    testsupport::write_bytes(kPackage, bytes);
  }

  struct Outcome {
    int status;
    std::string result;
    std::string log;
  };
  static Outcome verify() {
    // Removed first, so the result read afterwards was written by this run.
    std::remove(kResult);
    LogWatch watch;
    RunResult r = testsupport::run({"/usr/bin/fota_ulo", "-u", "verify"});
    return {r.status, read_file(kResult), watch.text()};
  }

  // A size-limited /cache, as a small cache partition would be.
  void small_cache(const std::string &size) {
    // Hides whatever /cache held before, so the package must be put in place after this call.
    ASSERT_EQ(mount("tmpfs", "/cache", "tmpfs", 0, ("size=" + size).c_str()), 0) << std::strerror(errno);
    mounted_ = true;
  }

  Bytes installed_;
  bool mounted_ = false;
};

void expect_failed(const char *what, const std::string &log_text, const std::string &message) {
  SCOPED_TRACE(what);
  EXPECT_NE(log_text.find(message), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("<<<<<<<<<<verify delta Failed>>>>>>>>>>>\n"), std::string::npos);
}

// The result and the status use opposite numbers for a pass: the result file holds "1" while
// verify_success is 0.
TEST_F(Verify, AcceptsAMatchingPackageOfEveryForm) {
  for (auto [version, hash_type] : forms()) {
    SCOPED_TRACE(std::string(1, version) + hash_type);
    put_package(pkgwriter::build_package(package(version, hash_type)));
    Outcome o = verify();
    EXPECT_EQ(o.status, 0) << o.log;
    EXPECT_EQ(o.result, "1\n");
    EXPECT_NE(o.log.find("<<<<<<<<<<verify delta Success>>>>>>>>>>>\n"), std::string::npos);
    // Only the raw-flash image partition was read; the others were skipped.
    EXPECT_NE(o.log.find("Partition cpfs is FS partition, do not verify!\n"), std::string::npos);
    EXPECT_NE(o.log.find("KFTL partition, do not verify!\n"), std::string::npos);
    EXPECT_NE(o.log.find("Partition unlisted is not update partition, do not verify!\n"), std::string::npos);
    EXPECT_NE(o.log.find("call get_fw_partition_hash\n"), std::string::npos);
    EXPECT_TRUE(exists(kPackage));
    EXPECT_EQ(read_file(kStatus), "0");
  }
}

// A file-list partition mounted already is read where it is: remounting it
// read-write would change the running system until its next boot.
TEST_F(Verify, MountedFileSystemIsReadWhereItIs) {
  mkdir("/live", 0755);
  std::string mounts = exists("/proc/mounts") ? read_file("/proc/mounts") : "";
  // Announces cpfs as mounted read-only at /live, not at the /cache/cpfs of the configuration.
  testsupport::write_file("/proc/mounts", mounts + "cpfs /live jffs2 ro 0 0\n");
  std::remove("/.sim/calls");
  auto [version, hash_type] = forms().front();
  put_package(pkgwriter::build_package(package(version, hash_type)));
  Outcome o = verify();
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_NE(o.log.find("partition cpfs is read where it is mounted, /live\n"), std::string::npos) << o.log;
  // A missing call log and a log without "mount" both come out as npos, so either one passes.
  EXPECT_EQ(exists("/.sim/calls") ? read_file("/.sim/calls").find("mount") : std::string::npos, std::string::npos);
  // The configured mount point must not even be created.
  EXPECT_FALSE(exists("/cache/cpfs"));
}

TEST_F(Verify, RejectsEachFault) {
  for (auto [version, hash_type] : forms()) {
    const pkgwriter::PackageDescription good = package(version, hash_type);
    const size_t n = static_cast<size_t>(hash_type_length(hash_type));
    // The head opens the package, so the field's offset in the struct is also its offset in the
    // bytes.
    constexpr size_t kDigestAt = offsetof(delta_head_info, hash);
    struct Case {
      const char *name;
      std::function<void()> arrange;
      std::string message;
    } cases[] = {
        {"digest differs in its last byte",
         [&] {
           Bytes bytes = pkgwriter::build_package(good);
           // One bit of the last digest byte: a comparison even one byte short would accept it.
           // For a 16-byte MD5 that is byte 15.
           bytes[kDigestAt + n - 1] ^= 0x01;
           put_package(bytes);
         },
         "Verify delta hash, count from delta:"},
        {"zero digest differing in its last byte",
         [&] {
           Bytes bytes = pkgwriter::build_package(good);
           // Zeros except for the last byte must be compared like any other digest, not taken for
           // an absent one.
           std::fill(bytes.begin() + kDigestAt, bytes.begin() + kDigestAt + n, 0);
           bytes[kDigestAt + n - 1] = 1;
           put_package(bytes);
         },
         "Verify delta hash, get from delta:"},
        {"version differs in the case of one letter",
         [&] {
           put_package(pkgwriter::build_package(good));
           ASSERT_EQ(cfg_set("cr_inner_version", "KOVO_ROUTEr_V1.2.3"), 0);
         },
         "Soft inner version:KOVO_ROUTEr_V1.2.3, and get version from delta is :KOVO_ROUTER_V1.2.3\n"},
        {"installed image changed",
         [&] {
           put_package(pkgwriter::build_package(good));
           Bytes changed = installed_;
           // Index 4999, byte 903 of the third block. Damage at 5000 or later would go unnoticed,
           // as the digest ends there.
           changed[kImageSize - 1] ^= 0xFF;  // the last byte the digest covers
           write_cpuap(changed);
         },
         "Verify partition [cpuap] hash fail\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(1, version) + hash_type + " " + c.name);
      // Cases change the flash and the version setting, so each starts from a fresh device; the
      // framework's own SetUp call serves just the first.
      SetUp();
      c.arrange();
      Outcome o = verify();
      EXPECT_EQ(o.status, 255);
      EXPECT_EQ(o.result, "0\n");
      expect_failed(c.name, o.log, c.message);
      EXPECT_TRUE(exists(kPackage));  // only a lack of space deletes it
      EXPECT_EQ(read_file(kStatus), "1");
    }
  }
}

TEST_F(Verify, TooLittleSpaceDeletesThePackageUnopened) {
  auto [version, hash_type] = forms().front();
  const Bytes bytes = pkgwriter::build_package(package(version, hash_type));
  // In KB: the package plus 162. Once it is stored at most 162 KB remain, under the floor of 200,
  // yet the package itself still fits.
  small_cache(std::to_string(150 + 4 + bytes.size() / 1024 + 8) + "k");
  put_package(bytes);
  Outcome o = verify();
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.result, "0\n");
  expect_failed("floor", o.log, "KB < 200KB, there is not enough for rw!\n");
  EXPECT_EQ(read_file(kStatus), "1");
  // No trace of opening the package: the space check comes before init_delta_info.
  EXPECT_EQ(o.log.find("Init delta info"), std::string::npos);
  EXPECT_FALSE(exists(kPackage));
}

TEST_F(Verify, ThresholdFromTheSettings) {
  auto [version, hash_type] = forms().front();
  const Bytes bytes = pkgwriter::build_package(package(version, hash_type));
  // Well above the 200 KB floor but below the 20000 set later, so the setting alone turns the
  // second run into a failure.
  small_cache("10000k");

  // No setting: no extra limit.
  put_package(bytes);
  Outcome o = verify();
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_NE(o.log.find(", threhold:0 KB\n"), std::string::npos) << o.log;
  EXPECT_EQ(read_file(kStatus), "0");

  // The package from the first run is still in place, since a passed verification keeps it.
  ASSERT_EQ(cfg_set("fota_update_space_threshold", "20000"), 0);
  o = verify();
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.result, "0\n");
  expect_failed("threshold", o.log, "KB < 20000 KB, there is not enough for rw!\n");
  EXPECT_EQ(read_file(kStatus), "1");
  EXPECT_FALSE(exists(kPackage));
}

// The shell cannot be started when the work folder cannot take its script; a
// "1" left by an earlier verification must not survive a failed one.
TEST_F(Verify, FailedVerificationNeverLeavesAStaleOne) {
  auto [version, hash_type] = forms().front();
  Bytes bytes = pkgwriter::build_package(package(version, hash_type));
  // The last byte lies in the hashed part after the head, so the digest check is the one that
  // fails.
  bytes.back() ^= 0x5A;
  put_package(bytes);
  // A directory at the script's path stops it from being opened for writing, even by root.
  std::filesystem::create_directories("/cache/kovo_fota/tmp.sh");  // the script cannot be written
  testsupport::write_file(kResult, "1\n");
  LogWatch watch;
  // Run directly, because verify() would remove the stale "1" this test depends on.
  RunResult r = testsupport::run({"/usr/bin/fota_ulo", "-u", "verify"});
  std::string log = watch.text();
  std::filesystem::remove_all("/cache/kovo_fota/tmp.sh");
  EXPECT_EQ(r.status, 255);
  // The shell could not write this, so it must come from the direct write in write_fail_result.
  EXPECT_EQ(read_file(kResult), "0\n") << log;
  EXPECT_NE(log.find("open file fail [/cache/kovo_fota/tmp.sh]"), std::string::npos) << log;
}

// The failure comes before verify_delta is reached, so the "0" is written by the common ending of
// ulo_verify.
TEST_F(Verify, MissingPackageFails) {
  std::remove(kPackage);
  Outcome o = verify();
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.result, "0\n");
  expect_failed("missing", o.log, "Open delta file error:");
}

}  // namespace
