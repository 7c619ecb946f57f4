#include "hosttools/pkgbuild/dryrun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "hosttools/pkgbuild/layout.h"
#include "hosttools/pkgwriter/package_writer.h"
#include "simdevice/device/device.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using pkgcheck::Bytes;
using testsupport::TempDir;

// The sample firmware, its package, its layout as a layout file, and a device
// root holding the old firmware: made once, each case copies what it changes.
class DryRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto r = testsupport::run({SAMPLEFW, fw()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = testsupport::run({FOTA_PKGBUILD, fw() + "/manifest.json", "-o", package(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    flash_ = pkgbuild::load_layout(fw() + "/layout.json");
    testsupport::write_file(layout(), layout_json(flash_));
    ASSERT_TRUE(make_device(device(), flash_));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string fw() { return *dir_ / "fw"; }
  static std::string package() { return *dir_ / "delta.package"; }
  static std::string layout() { return *dir_ / "layout.json"; }
  static std::string device() { return *dir_ / "device"; }

  // The partitions of a layout, without what a device holds (the dry run
  // takes the old firmware from elsewhere).
  static std::string layout_json(const pkgbuild::Layout &flash) {
    nlohmann::json parts = nlohmann::json::array();
    for (const pkgbuild::LayoutPartition &f : flash.partitions)
      parts.push_back({{"name", f.name}, {"kind", pkgbuild::kind_name(f.kind)}, {"size", f.size}});
    return nlohmann::json{{"partitions", parts}}.dump();
  }

  // A device with the flash of the layout (bad blocks as given) and the old trees.
  static bool make_device(const std::string &root, const pkgbuild::Layout &flash) {
    simdevice::DevicePlan plan;
    for (const pkgbuild::LayoutPartition &f : flash.partitions) {
      simdevice::FlashPartition m(f.name, f.size, f.image);
      m.bad = f.bad;
      plan.mtd(m);
      if (f.kind == pkgbuild::PartitionKind::fs) plan.fs(f.name, fw() + "/old/" + f.name);
    }
    try {
      simdevice::create_device(root, plan);
      return true;
    } catch (const std::exception &e) {
      ADD_FAILURE() << e.what();
      return false;
    }
  }

  static testsupport::RunResult dryrun(std::vector<std::string> args) {
    args.insert(args.begin(), {FOTA_PKGBUILD, "dryrun"});
    return testsupport::run(args);
  }

  // The report line of a partition.
  static std::string line_of(const std::string &out, const std::string &name) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + name + " ") != std::string::npos) return line;
    return "";
  }

  static TempDir *dir_;
  static pkgbuild::Layout flash_;
};

TempDir *DryRun::dir_ = nullptr;
pkgbuild::Layout DryRun::flash_;

TEST_F(DryRun, SamplePackagePassesFromImagesAndFromADevice) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *cpuap_fit;
  } cases[] = {
      {"images and layout", {package(), "--images", fw() + "/old", "--layout", layout()},
       "fits 12 of 15 good blocks of 128 KiB (1 kept spare)"},
      {"images alone", {package(), "--images", fw() + "/old"}, "fit not checked (no layout)"},
      {"device", {package(), "--device", device()}, "fits 12 of 15 good blocks of 128 KiB (1 bad)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dryrun(c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("dry run passed: 5 of 5 partitions would install, package digest holds"),
              std::string::npos)
        << r.out;
    EXPECT_NE(line_of(r.out, "cpuap").find(c.cpuap_fit), std::string::npos) << r.out;
    EXPECT_NE(line_of(r.out, "recovery-kernel").find("recovery"), std::string::npos) << r.out;
    // Every way a changed file travels was applied.
    EXPECT_NE(line_of(r.out, "userfs").find("patched: 5 lzma, 59 bsdiff, 2 in place"), std::string::npos) << r.out;
  }
}

TEST_F(DryRun, FailuresNameThePartition) {
  // Each case changes one thing in a copy of the inputs; the named partition
  // fails with the reason, the others still pass.
  struct Inputs {
    std::string package, images, layout, device;
  };
  auto flip_byte = [](const std::string &path, size_t at) {
    Bytes b = testsupport::read_bytes(path);
    b.at(at) ^= 0x40;
    testsupport::write_bytes(path, b);
  };
  auto payload_at = [](const std::string &package, const std::string &name) {
    pkgcheck::Package p = pkgcheck::read_package(package);
    const pkgcheck::PartitionRecord *r = p.partition(name);
    return r->offset + r->len / 2;
  };
  auto with_flash = [](std::function<void(pkgbuild::LayoutPartition &)> change) {
    pkgbuild::Layout flash = flash_;
    for (pkgbuild::LayoutPartition &f : flash.partitions) change(f);
    return flash;
  };
  struct Case {
    const char *name;
    std::function<void(Inputs &, const TempDir &)> setup;
    const char *partition;
    const char *reason;
    int failed;  // report lines that fail (the package digest counts)
  } cases[] = {
      {"wrong old image",
       [&](Inputs &in, const TempDir &) { flip_byte(in.images + "/cpuap.img", 1000); }, "cpuap",
       "source digest: the old image is not the one the patch was made against", 1},
      {"old file of the tree changed",
       [&](Inputs &in, const TempDir &) {
         // A file the list patches: an "M" line finds neither its old nor its new content.
         const std::string file = in.images + "/userfs/bin/diag_logger";
         testsupport::write_file(file, testsupport::read_file(file) + "x");
       },
       "userfs", "is neither the old file the patch was made against nor the new one", 1},
      {"damaged image-diff payload",
       [&](Inputs &in, const TempDir &) { flip_byte(in.package, payload_at(in.package, "cpups")); }, "cpups", "", 2},
      {"damaged file-list payload",
       [&](Inputs &in, const TempDir &) { flip_byte(in.package, payload_at(in.package, "userfs")); }, "userfs",
       "payload", 2},
      {"image does not fit the layout",
       [&](Inputs &in, const TempDir &) {
         testsupport::write_file(in.layout, layout_json(with_flash([](pkgbuild::LayoutPartition &f) {
                                   if (f.name == "cpuap") f.size = 1536 * 1024;
                                 })));
       },
       "cpuap", "does not fit: 1458176 bytes need 12 erase blocks, the partition has 11 good blocks", 1},
      {"KFTL image does not fit the layout",
       [&](Inputs &in, const TempDir &) {
         testsupport::write_file(in.layout, layout_json(with_flash([](pkgbuild::LayoutPartition &f) {
                                   if (f.name == "mmi") f.size = 256 * 1024;
                                 })));
       },
       "mmi", "does not fit: 311296 bytes, the partition holds 262144", 1},
      {"layout has another kind",
       [&](Inputs &in, const TempDir &) {
         testsupport::write_file(in.layout, layout_json(with_flash([](pkgbuild::LayoutPartition &f) {
                                   if (f.name == "mmi") f.kind = pkgbuild::PartitionKind::mtd;
                                 })));
       },
       "mmi", "the package writes \"mmi\" as kftl, the layout has it as mtd", 1},
      {"image does not fit the device's good blocks",
       [&](Inputs &in, const TempDir &dir) {
         in.device = dir / "device";
         in.images.clear();
         in.layout.clear();
         ASSERT_TRUE(make_device(in.device, with_flash([](pkgbuild::LayoutPartition &f) {
           if (f.name == "cpuap") f.bad = {3, 4, 5, 6, 7};
         })));
       },
       "cpuap", "the partition has 11 good blocks of 128 KiB (5 bad)", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Inputs in{dir / "delta.package", dir / "old", dir / "layout.json", ""};
    fs::copy_file(package(), in.package);
    fs::copy(fw() + "/old", in.images, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(layout(), in.layout);
    c.setup(in, dir);
    std::vector<std::string> args = {in.package};
    if (!in.device.empty()) args.insert(args.end(), {"--device", in.device});
    if (!in.images.empty()) args.insert(args.end(), {"--images", in.images});
    if (!in.layout.empty()) args.insert(args.end(), {"--layout", in.layout});
    auto r = dryrun(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string line = line_of(r.out, c.partition);
    EXPECT_NE(line.find("FAILED: "), std::string::npos) << r.out;
    EXPECT_NE(line.find(c.reason), std::string::npos) << r.out;
    // The summary line says FAILED too.
    EXPECT_EQ(static_cast<int>(testsupport::count_of(r.out, "FAILED: ")), c.failed + 1) << r.out;
    EXPECT_NE(r.out.find("dry run FAILED: "), std::string::npos) << r.out;
  }
}

// The dry run on a device root asks for a signature as the device would: by
// the keys in its key folder, read by the device's rules.
TEST_F(DryRun, DeviceKeysDecideAsOnTheDevice) {
  TempDir dir;
  const std::string keys = device() + "/etc_ro/fota_keys", signed_package = dir / "signed.package";
  ASSERT_EQ(testsupport::run({FOTA_PKGBUILD, "keygen", dir / "vendor"}).status, 0);
  auto r = testsupport::run({FOTA_PKGBUILD, fw() + "/manifest.json", "-o", signed_package, "--quiet", "--sign",
                             dir / "vendor.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    const char *name;
    std::function<void()> keys;
    std::string package;
    int status;
    const char *says;
  } cases[] = {
      {"no key folder", [] {}, package(), 0, "note: signature: not checked, the device holds no key"},
      {"unsigned package", [&] { fs::copy_file(dir / "vendor.pub", keys + "/vendor.pub"); }, package(), 1,
       "package signature    -          FAILED: no signature: the installer refuses the package"},
      {"signed package", [&] { fs::copy_file(dir / "vendor.pub", keys + "/vendor.pub"); }, signed_package, 0,
       "package signature    -          ok: signature good"},
      {"a dangling key beside the good one",
       [&] {
         fs::copy_file(dir / "vendor.pub", keys + "/vendor.pub");
         fs::create_symlink("gone", keys + "/old.pub");
       },
       signed_package, 0, "/old.pub: cannot open: No such file or directory, not used"},
      {"only a dangling key", [&] { fs::create_symlink("gone", keys + "/old.pub"); }, signed_package, 1,
       "FAILED: unknown key"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(keys);
    if (std::string(c.name) != "no key folder") fs::create_directories(keys);
    c.keys();
    r = dryrun({c.package, "--device", device()});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  fs::remove_all(keys);
}

TEST(DryRunInputs, UnusableInputsStopWithTheReason) {
  TempDir dir;
  pkgwriter::PackageDescription d;
  d.src_version = "V1";
  d.dst_version = "V2";
  pkgwriter::PartitionEntry mmi;
  mmi.name = "mmi";
  mmi.upgrade_type = 4;
  mmi.payload = Bytes(100, 1);
  mmi.dst_hash = pkgwriter::digest('1', mmi.payload);
  d.partitions = {mmi};
  const std::string package = dir / "p.package";
  pkgwriter::write_package(d, package);
  testsupport::write_file(dir / "bad.json", R"({"partitions": [{"name": "mmi", "kind": "kftl", "size": "8Q"}]})");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      {"no package", {dir / "none.package", "--images", dir.path()}, "none.package: cannot read"},
      {"not a device root", {package, "--device", dir.path()}, "no proc/mtd: not a device root"},
      {"no images folder", {package, "--images", dir / "none"}, "not a folder"},
      {"bad layout size", {package, "--images", dir.path(), "--layout", dir / "bad.json"},
       "bad.json: partitions[0].size: expected a number of bytes or digits with a K, M or G suffix"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {FOTA_PKGBUILD, "dryrun"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

}  // namespace
