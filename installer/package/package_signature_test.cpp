// The device's signature check, inside a device root: its key folder, and the
// payloads it vouches for checked again each time they are read.
#include "installer/package/package_signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "installer/package/upgrade_config.h"
#include "hosttools/pkgwriter/zip_payload.h"
#include "installer/package/payload.h"
#include "installer/package/signature.h"
#include "tests/support/package_helpers.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using pkgwriter::Bytes;
using testsupport::bytes_of;
using testsupport::LogWatch;

const char *kPackage = "/cache/kovo_fota/delta.package";

struct Keys {
  pkgsig::PublicKey pub{};
  pkgsig::SecretKey sec{};
};

const Keys &vendor() {
  static const Keys k = [] {
    pkgsig::init();
    Keys k;
    crypto_sign_ed25519_keypair(k.pub.data(), k.sec.data());
    return k;
  }();
  return k;
}

void put_key(const std::string &name) {
  fs::create_directories(kPackageKeyFolder);
  testsupport::write_file(std::string(kPackageKeyFolder) + "/" + name, pkgsig::hex(vendor().pub) + "\n");
}

// One payload of each kind the installer reads: a stored image, a zipped
// image, a file list (read stored), and the upgrade configuration.
pkgwriter::PackageDescription package(int layout) {
  pkgwriter::PackageDescription d = testsupport::minimal_package('3', kHashTypeSha256);
  pkgwriter::PartitionEntry image, zipped, list;
  image.name = "image";
  image.payload = Bytes(5000, 0x11);
  zipped.name = "zipped";
  zipped.payload = pkgwriter::zip_single_file("zipped.img", Bytes(3000, 0x22));
  zipped.zipped = 1;
  list.name = "userfs";
  list.upgrade_type = 8;
  list.payload = pkgwriter::zip_files({{"filelist", bytes_of("D;bin/tool\n")}});
  d.partitions = {image, zipped, list};
  d.extras = {{kPartitionUpgradeInfoSection, bytes_of("0\n2\nimage,1\nzipped,1\n0\n"), 0}};
  d.signing_keys = {vendor().sec};
  d.signature_layout = layout;
  return d;
}

// Overwrites len bytes at offset in the package file, in place: the open
// descriptor sees them, as it would see another process's write.
void overwrite(uint32_t offset, const Bytes &bytes) {
  FILE *f = std::fopen(kPackage, "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

class PackageSignature : public ::testing::Test {
 protected:
  void TearDown() override {
    deinit_partition_config_info(nullptr);
    deinit_delta_info();
    fs::remove_all(kPackageKeyFolder);
  }
};

struct Read {
  const char *payload;
  std::function<int()> read;  // 0 when the installer got the payload
};

const Read kReads[] = {
    {"image",
     [] {
       data_buffer b{};
       int r = get_decompressed_partition_data_by_name("image", &b);
       free_data_buffer(&b);
       return r;
     }},
    {"zipped",
     [] {
       data_buffer b{};
       int r = get_decompressed_partition_data_by_name("zipped", &b);
       free_data_buffer(&b);
       return r;
     }},
    {"userfs",
     [] {
       data_buffer b{};
       int r = get_partition_delta_data_by_name("userfs", &b);
       free_data_buffer(&b);
       return r;
     }},
    {kPartitionUpgradeInfoSection,
     [] {
       int r = init_partition_config_info();
       deinit_partition_config_info(nullptr);
       return r;
     }},
};

uint32_t offset_of(const char *payload) {
  if (partition_head_info *p = get_partition_head_info_by_name(payload)) return p->offset;
  return get_extra_head_info_by_name(payload)->offset;
}

// A payload rewritten after the check, with bytes of the same length, is
// refused when it is read; unchanged, it is read as before. Both layouts.
TEST_F(PackageSignature, PayloadChangedAfterTheCheckIsRefusedWhenRead) {
  put_key("vendor.pub");
  for (int layout : {1, 2}) {
    for (const Read &r : kReads) {
      SCOPED_TRACE(std::string(r.payload) + " in layout " + std::to_string(layout));
      ASSERT_TRUE(testsupport::open_package(package(layout), kPackage));
      ASSERT_EQ(check_package_signature(), 0);
      ASSERT_EQ(r.read(), 0);
      overwrite(offset_of(r.payload), bytes_of("0\n3"));
      LogWatch log;
      EXPECT_EQ(r.read(), -1);
      EXPECT_NE(log.text().find(std::string("payload ") + r.payload + " changed since the signature check, not used"),
                std::string::npos)
          << log.text();
      // Closing the package ends the checks of its signature.
      deinit_delta_info();
    }
  }
}

// Without keys nothing is checked: what is read is what the file holds.
TEST_F(PackageSignature, DeviceWithoutKeysReadsWhatTheFileHolds) {
  ASSERT_TRUE(testsupport::open_package(package(2), kPackage));
  ASSERT_EQ(check_package_signature(), 0);
  overwrite(offset_of("image"), bytes_of("xyz"));
  data_buffer b{};
  ASSERT_EQ(get_decompressed_partition_data_by_name("image", &b), 0);
  EXPECT_EQ(std::string(b.data, b.data + 3), "xyz");
  free_data_buffer(&b);
}

// The records the installer acts on are those it read when it opened the
// package: changed in the file before the check, they are refused.
TEST_F(PackageSignature, TablesChangedAfterTheOpenAreRefused) {
  put_key("vendor.pub");
  ASSERT_TRUE(testsupport::open_package(package(2), kPackage));
  const uint32_t at = kDeltaHeadSize + offsetof(partition_head_info, upgrade_type);
  overwrite(at, {4, 0, 0, 0});
  LogWatch log;
  EXPECT_EQ(check_package_signature(), -1);
  EXPECT_TRUE(log.has("check_package_signature",
                      "package signature check failed: package changed: header or record tables differ at offset " +
                          std::to_string(at) + "\n"))
      << log.text();
}

// Packages the signature does not wholly vouch for, changed before the check.
TEST_F(PackageSignature, UnsignedBytesAreRefused) {
  put_key("vendor.pub");
  struct Case {
    const char *name;
    std::function<void(Bytes &)> edit;
    const char *message;
  } cases[] = {
      {"digest field padding", [](Bytes &b) { b[offsetof(delta_head_info, hash) + 40] = 1; },
       "unsigned bytes in the header: the digest field's 32 bytes past the 32-byte digest are not zero"},
      {"bytes after the last payload", [](Bytes &b) { b.insert(b.end(), 10, 0); },
       "malformed signature section: bytes from offset "},
      {"payload changed", [](Bytes &b) { b[kDeltaHeadSize + 3 * kPartitionRecordSizeV3 + 2 * kExtraRecordSize + 4] ^= 1; },
       "payload not as signed: image\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = testsupport::package_bytes(package(2));
    c.edit(bytes);
    testsupport::write_bytes(kPackage, bytes);
    ASSERT_EQ(init_delta_info(kPackage), 0);
    LogWatch log;
    EXPECT_EQ(check_package_signature(), -1);
    EXPECT_NE(log.text().find(std::string("package signature check failed: ") + c.message), std::string::npos)
        << log.text();
    deinit_delta_info();
  }
}

// Only a key folder that does not exist asks for nothing. One that cannot be
// read, or an entry that is no readable key, is a key that matches nothing:
// an unsigned package is refused, a good signature by another key holds.
TEST_F(PackageSignature, KeyFolderThatCannotBeReadFailsClosed) {
  const std::string folder = kPackageKeyFolder;
  struct Case {
    const char *name;
    std::function<void()> make;
    const char *logged;
  } cases[] = {
      {"dangling link", [&] { fs::create_directories(folder); fs::create_symlink("gone", folder + "/k1.pub"); },
       "package key /etc_ro/fota_keys/k1.pub: cannot open: No such file or directory, not used"},
      {"folder named as a key", [&] { fs::create_directories(folder + "/k1.pub"); },
       "package key /etc_ro/fota_keys/k1.pub: not a regular file, not used"},
      {"not a key", [&] { fs::create_directories(folder); testsupport::write_file(folder + "/k1.pub", "hello\n"); },
       "package key /etc_ro/fota_keys/k1.pub: not a public key, not used"},
      {"folder is a file", [&] { fs::create_directories("/etc_ro"); testsupport::write_file(folder, "x"); },
       "package key /etc_ro/fota_keys: cannot read the folder: Not a directory, not used"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    c.make();
    pkgwriter::PackageDescription unsigned_package = package(2);
    unsigned_package.signing_keys.clear();
    ASSERT_TRUE(testsupport::open_package(unsigned_package, kPackage));
    LogWatch log;
    EXPECT_EQ(check_package_signature(), -1);
    EXPECT_EQ(log.count("check_package_signature", std::string(c.logged) + "\n"), 1) << log.text();
    EXPECT_TRUE(log.has("check_package_signature", "package signature check failed: no signature\n"));

    if (fs::is_directory(folder)) {
      put_key("vendor.pub");
      ASSERT_TRUE(testsupport::open_package(package(2), kPackage));
      EXPECT_EQ(check_package_signature(), 0);
    }
  }

  // An empty folder asks for nothing, and says so; no folder says nothing.
  fs::remove_all(folder);
  fs::create_directories(folder);
  pkgwriter::PackageDescription unsigned_package = package(2);
  unsigned_package.signing_keys.clear();
  ASSERT_TRUE(testsupport::open_package(unsigned_package, kPackage));
  {
    LogWatch log;
    EXPECT_EQ(check_package_signature(), 0);
    EXPECT_TRUE(log.has("check_package_signature",
                        "package key folder /etc_ro/fota_keys holds no key file, signatures are not checked\n"))
        << log.text();
  }
  fs::remove_all(folder);
  LogWatch log;
  EXPECT_EQ(check_package_signature(), 0);
  EXPECT_EQ(log.text().find("package"), std::string::npos) << log.text();
}

}  // namespace
