// A signed package rewritten by another process while a pass runs, after the
// pass has checked its signature: the pass must not act on the new bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hosttools/pkgwriter/package_writer.h"
#include "installer/package/delta_format.h"
#include "hosttools/pkgwriter/zip_payload.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using pkgwriter::Bytes;
using testsupport::read_file;
using testsupport::run;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kBin = BIN_DIR;

RunResult on_device(const std::string &dev, const std::string &pass) {
  return run({DEVROOT, "run", dev, "--", "/usr/bin/fota_ulo", "-u", pass});
}

// A zip archive of exactly len bytes whose file list deletes path: a file
// that only pads it out follows the list. Its data does not compress, so the
// archive grows with it byte for byte and a few tries find the length.
Bytes evil_file_list(const std::string &path, size_t len) {
  std::string line = "D;" + path + "\n";
  Bytes list(line.begin(), line.end()), noise(len);
  uint32_t x = 12345;
  for (uint8_t &b : noise) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 24);
  }
  size_t pad = len / 2;
  for (int tries = 0; tries < 8; ++tries) {
    Bytes zip = pkgwriter::zip_files({{"filelist", list}, {"pad", Bytes(noise.begin(), noise.begin() + pad)}});
    if (zip.size() == len) return zip;
    if (zip.size() > len + pad) break;
    pad = pad + len - zip.size();
  }
  ADD_FAILURE() << "no archive of " << len << " bytes";
  return {};
}

// The file-list payload is swapped for another of the same length (deleting
// a file the update keeps) by a process that runs when the system pass mounts
// the partition: after the signature check, before the payload is read. The
// file-system partition is first in the list, so nothing has been written yet.
TEST(SignedSwap, FileListSwappedDuringThePassIsNotApplied) {
  TempDir dir;
  const std::string fw = dir / "fw", dev = dir / "device", package = dir / "delta.package";
  ASSERT_EQ(run({kBin + "/fota_samplefw", fw}).status, 0);
  ASSERT_EQ(run({kBin + "/fota_pkgbuild", "keygen", dir / "vendor"}).status, 0);
  nlohmann::json manifest = nlohmann::json::parse(read_file(fw + "/manifest.json"));
  nlohmann::json system = nlohmann::json::array({nlohmann::json{{"name", "userfs"}, {"type", "fs"}}});
  for (const auto &e : manifest["system"])
    if (!e.is_object()) system.push_back(e);
  manifest["system"] = system;
  testsupport::write_file(fw + "/manifest.json", manifest.dump());
  RunResult r = run({kBin + "/fota_pkgbuild", "--quiet", fw + "/manifest.json", "-o", package, "--sign",
                     dir / "vendor.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({DEVROOT, "create", dev, "--layout", fw + "/layout.json", "--bin-dir", kBin, "--package", package,
           "--file", (dir / "vendor.pub") + ":/etc_ro/fota_keys/vendor.pub"});
  ASSERT_EQ(r.status, 0) << r.err;

  // The kept file: one the old and the new tree both hold.
  std::string kept;
  for (const auto &e : fs::recursive_directory_iterator(fw + "/new/userfs")) {
    std::string rel = fs::relative(e.path(), fw + "/new/userfs").string();
    if (e.is_regular_file() && !e.is_symlink() && fs::is_regular_file(fw + "/old/userfs/" + rel)) {
      kept = rel;
      break;
    }
  }
  ASSERT_FALSE(kept.empty());

  // The swapped package: the signed one with another file list in place of userfs's.
  Bytes bytes = testsupport::read_bytes(package);
  uint32_t offset = 0, len = 0;
  for (uint32_t i = 0; i < pkgwriter::get_le32(bytes, offsetof(delta_head_info, partition_num)); ++i) {
    size_t at = kDeltaHeadSize + i * kPartitionRecordSizeV3;
    if (std::string(reinterpret_cast<const char *>(&bytes[at])) == "userfs") {
      len = pkgwriter::get_le32(bytes, at + offsetof(partition_head_info, len));
      offset = pkgwriter::get_le32(bytes, at + offsetof(partition_head_info, offset));
    }
  }
  ASSERT_GT(len, 0u);
  Bytes evil = evil_file_list(kept, len);
  ASSERT_EQ(evil.size(), len);
  std::copy(evil.begin(), evil.end(), bytes.begin() + offset);

  ASSERT_EQ(on_device(dev, "verify").status, 0);
  ASSERT_EQ(on_device(dev, "recovery").status, 0);

  // Armed for the system pass only: its first mount writes the swapped bytes
  // over the package in place, as a downloader rewriting it would.
  testsupport::write_bytes(dev + "/swap.package", bytes);
  for (const std::string tool : {"/bin/mount", "/recovery/bin/mount"}) {
    fs::rename(dev + tool, dev + tool + ".real");
    testsupport::write_file(dev + tool,
                            "#!/bin/sh\n"
                            "if [ -e /swap.package ]; then\n"
                            "  dd if=/swap.package of=/cache/kovo_fota/delta.package conv=notrunc 2>/dev/null\n"
                            "  rm /swap.package\n"
                            "fi\n"
                            "exec " + tool + ".real \"$@\"\n");
    fs::permissions(dev + tool, fs::perms::owner_all);
  }
  r = on_device(dev, "system");
  EXPECT_EQ(r.status, 255);
  EXPECT_FALSE(fs::exists(dev + "/swap.package")) << "the swap did not run";
  EXPECT_NE(r.out.find("payload userfs changed since the signature check, not used"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dev + "/cache/kovo_fota/update_status"), "3");
  EXPECT_TRUE(fs::exists(dev + "/.sim/fs/userfs/" + kept)) << kept << " was deleted";
  r = run({TREECMP, dev + "/.sim/fs/userfs", fw + "/old/userfs"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
