/*
 * Runs the package tool's dryrun command on a small sample firmware and holds its exit status,
 * report lines and error text against what each case expects. One fixture makes the firmware, a
 * package, a layout file and a simulated device once per suite and shares them through statics, so
 * a case that changes an input works on a copy or undoes the change. A second fixture builds on
 * the first: it makes a fresh device per case, runs the dry run on it and then, where that decides
 * the case, the device's own verification, and the two must agree. The last test needs no sample
 * and feeds the command inputs it cannot use.
 */
#include "hosttools/pkgbuild/dryrun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "hosttools/pkgbuild/layout.h"
#include "hosttools/pkgwriter/package_writer.h"
#include "simdevice/device/device.h"
#include "simdevice/state/device_state.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using pkgcheck::Bytes;
using testsupport::TempDir;

// The sample firmware, its package, its layout as a layout file, and a device
// root holding the old firmware: made once, each case copies what it changes.
class DryRun : public ::testing::Test {
 protected:
  // The order matters: the sample firmware has to exist before its manifest can be edited, and the
  // edit has to come before the package is built from it. The layout file and the device both come
  // from the one loaded layout, so the runs with images and with a device describe the same flash.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto r = testsupport::run({SAMPLEFW, fw()});
    ASSERT_EQ(r.status, 0) << r.err;
    // cpups's patch stored as it is, whatever its deflate would save: a damaged byte
    // of it then reaches the applier, not the zip's CRC.
    nlohmann::json manifest = nlohmann::json::parse(testsupport::read_file(fw() + "/manifest.json"));
    // The loop variable is a reference into the parsed manifest; a copy would leave the written
    // file as it was. The damaged cpups case depends on this: it expects the error of the bsdiff
    // applier.
    for (nlohmann::json &p : manifest["partitions"])
      if (p["name"] == "cpups") p["zipped"] = false;
    testsupport::write_file(fw() + "/manifest.json", manifest.dump());
    r = testsupport::run({FOTA_PKGBUILD, fw() + "/manifest.json", "-o", package(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    flash_ = pkgbuild::load_layout(fw() + "/layout.json");
    testsupport::write_file(layout(), layout_json(flash_));
    ASSERT_TRUE(make_device(device(), flash_));
  }
  // DryRunAndDevice calls this too and shares these statics. The suites run one after the other,
  // so the pointer is cleared here and the next set-up puts a new folder in it.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // These paths are worked out at each call because the folder behind them exists only between the
  // suite's set-up and tear-down. A static initialised with one of them would read the null
  // pointer.
  static std::string fw() { return *dir_ / "fw"; }
  static std::string package() { return *dir_ / "delta.package"; }
  static std::string layout() { return *dir_ / "layout.json"; }
  static std::string device() { return *dir_ / "device"; }

  // The partitions of a layout, without what a device holds (the dry run
  // takes the old firmware from elsewhere).
  static std::string layout_json(const pkgbuild::Layout &flash) {
    // Only name, kind and size go into the file. Image paths, trees, bad blocks and NV settings
    // are left out, so a run with this layout has no bad-block list to go by and keeps a spare
    // block instead.
    nlohmann::json parts = nlohmann::json::array();
    for (const pkgbuild::LayoutPartition &f : flash.partitions)
      parts.push_back({{"name", f.name}, {"kind", pkgbuild::kind_name(f.kind)}, {"size", f.size}});
    return nlohmann::json{{"partitions", parts}}.dump();
  }

  // A device with the flash of the layout (bad blocks as given), the old trees
  // and the NV service with the layout's settings (the version, the room).
  static bool make_device(const std::string &root, const pkgbuild::Layout &flash) {
    // Failures are reported through the return value because the ASSERT macros work only in
    // functions that return void. Callers wrap the call in ASSERT_TRUE, and the exception's text
    // is added as a failure of its own.
    simdevice::DevicePlan plan;
    plan.bin(std::string(BIN_DIR) + "/nvserviced", "/sbin/nvserviced");
    for (const auto &[file, settings] : flash.nv)
      for (const auto &[key, value] : settings) plan.nv(file, key, value);
    for (const pkgbuild::LayoutPartition &f : flash.partitions) {
      simdevice::FlashPartition m(f.name, f.size, f.image);
      m.bad = f.bad;
      plan.mtd(m);
      // Partitions of the fs kind also need their old files as a tree, which is where a file list
      // finds what it patches; the others have only the flash image given above.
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

  // Takes the arguments by value so that the program and the subcommand can be put in front of
  // them without touching the caller's list.
  static testsupport::RunResult dryrun(std::vector<std::string> args) {
    args.insert(args.begin(), {FOTA_PKGBUILD, "dryrun"});
    return testsupport::run(args);
  }

  // The report line of a partition.
  static std::string line_of(const std::string &out, const std::string &name) {
    // Returns the first line that has the name with a space on both sides, so that "kernel" would
    // not be found inside "recovery-kernel". Names of two words, such as "package signature", work
    // as well. With no such line the result is empty, and the caller's search for its text then
    // fails.
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + name + " ") != std::string::npos) return line;
    return "";
  }

  // Null outside the suite's set-up and tear-down.
  static TempDir *dir_;
  // The layout as loaded, with images and settings. Cases that want another flash change a copy of
  // it, since later cases build on this one.
  static pkgbuild::Layout flash_;
};

TempDir *DryRun::dir_ = nullptr;
pkgbuild::Layout DryRun::flash_;

TEST_F(DryRun, SamplePackagePassesFromImagesAndFromADevice) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    // What the cpuap line says about room. The partition has 16 erase blocks and the image needs
    // 12. A layout file names no bad blocks, so one block is kept spare and 15 count; the device
    // has one block marked bad, which also leaves 15. Without either the fit is left open, and the
    // run still passes.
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
    // The count covers both passes, so a partition dropped from the report shows here even if the
    // lines checked below are all in place.
    EXPECT_NE(r.out.find("dry run passed: 5 of 5 partitions would install, package digest holds"),
              std::string::npos)
        << r.out;
    EXPECT_NE(line_of(r.out, "cpuap").find(c.cpuap_fit), std::string::npos) << r.out;
    EXPECT_NE(line_of(r.out, "recovery-kernel").find("recovery"), std::string::npos) << r.out;
    // Every way a changed file travels was applied.
    EXPECT_NE(line_of(r.out, "userfs").find("patched: 5 lzma, 59 bsdiff, 2 in place"), std::string::npos) << r.out;
    // The report alone: the appliers' step lines stay off it.
    for (const char *step : {"ApplyBSDiffPatch", "ApplyImagePatch", "lzma_decode", "lzma_encode"})
      EXPECT_EQ(r.out.find(step), std::string::npos) << step << "\n" << r.out;
  }
}

TEST_F(DryRun, FailuresNameThePartition) {
  // Each case changes one thing in a copy of the inputs; the named partition
  // fails with the reason, the others still pass.
  struct Inputs {
    // An empty images, layout or device leaves its option off the command line. A setup can
    // therefore switch a case from images to a device by filling one and clearing the others.
    std::string package, images, layout, device;
  };
  // The exclusive or turns one bit over, so the byte changes whatever it held. Writing a fixed
  // value could match what was there and damage nothing. An offset past the end throws instead of
  // growing the file.
  auto flip_byte = [](const std::string &path, size_t at) {
    Bytes b = testsupport::read_bytes(path);
    b.at(at) ^= 0x40;
    testsupport::write_bytes(path, b);
  };
  // Gives the offset in the package file of the middle of a partition's payload. For cpups, which
  // is stored unzipped, that hits the patch itself; for userfs the case asks only that the reason
  // names the payload.
  auto payload_at = [](const std::string &package, const std::string &name) {
    pkgcheck::Package p = pkgcheck::read_package(package);
    const pkgcheck::PartitionRecord *r = p.partition(name);
    return r->offset + r->len / 2;
  };
  // The change is called for every partition of the copy, so it has to test the name itself or it
  // alters them all.
  auto with_flash = [](std::function<void(pkgbuild::LayoutPartition &)> change) {
    pkgbuild::Layout flash = flash_;
    for (pkgbuild::LayoutPartition &f : flash.partitions) change(f);
    return flash;
  };
  struct Case {
    const char *name;
    // Changes the copies in place. It runs after they are made and before the command line is put
    // together, so it may also change which inputs are used.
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
       [&](Inputs &in, const TempDir &) { flip_byte(in.package, payload_at(in.package, "cpups")); },
       "cpups", "the bsdiff patch does not apply: lz_read extra_state error", 2},
      {"damaged file-list payload",
       [&](Inputs &in, const TempDir &) { flip_byte(in.package, payload_at(in.package, "userfs")); }, "userfs",
       "payload", 2},
      {"image does not fit the layout",
       [&](Inputs &in, const TempDir &) {
         // 1536 KiB is 12 erase blocks of 128 KiB, and keeping one spare leaves 11. The image has
         // 1458176 bytes, which divided by 131072 is 11.125 and so takes 12 blocks: one too many.
         testsupport::write_file(in.layout, layout_json(with_flash([](pkgbuild::LayoutPartition &f) {
                                   if (f.name == "cpuap") f.size = 1536 * 1024;
                                 })));
       },
       "cpuap", "does not fit: 1458176 bytes need 12 erase blocks, the partition has 11 good blocks", 1},
      {"KFTL image does not fit the layout",
       [&](Inputs &in, const TempDir &) {
         // The size of a kftl partition is compared in bytes, not in erase blocks: 256 KiB is
         // 262144 bytes, less than the image's 311296.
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
         // The device goes into the case's own folder, so the suite's shared one keeps its single
         // bad block. Images and layout are cleared to let the device root alone supply the old
         // firmware and the flash.
         in.device = dir / "device";
         in.images.clear();
         in.layout.clear();
         ASSERT_TRUE(make_device(in.device, with_flash([](pkgbuild::LayoutPartition &f) {
           // Five bad blocks out of 16 leave 11, one fewer than the image needs. No spare is taken
           // off here, because the device's bad blocks are known.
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
    // Links in the old tree are copied as links. Following them would put files where the old
    // firmware has links, and the tree would no longer be the one the package was made from.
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
  // The key folder belongs to the suite's shared device, not to this test's folder, so what is put
  // there has to be taken away again.
  const std::string keys = device() + "/etc_ro/fota_keys", signed_package = dir / "signed.package";
  ASSERT_EQ(testsupport::run({FOTA_PKGBUILD, "keygen", dir / "vendor"}).status, 0);
  auto r = testsupport::run({FOTA_PKGBUILD, fw() + "/manifest.json", "-o", signed_package, "--quiet", "--sign",
                             dir / "vendor.key"});
  ASSERT_EQ(r.status, 0) << r.err;
  // An absent folder and a folder without a usable key are different cases. In the first the
  // signature is only noted as not checked and the run passes. In the second, where the one key is
  // a dangling link, even a signed package is refused as signed by an unknown key.
  struct Case {
    const char *name;
    std::function<void()> keys;
    std::string package;
    int status;
    // Searched in the whole report, since what is said about an unchecked signature or an unused
    // key stands in a note and not on the signature's own line.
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
    // Starts each case from no keys, or a good key left by an earlier case would decide a later
    // one.
    fs::remove_all(keys);
    // The case is picked by its name, so renaming it here or in the table alone would give it an
    // empty folder instead of none.
    if (std::string(c.name) != "no key folder") fs::create_directories(keys);
    c.keys();
    r = dryrun({c.package, "--device", device()});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  // The unsigned package has to pass on this device in the first test, and it would be refused if
  // a key stayed behind and that test ran later.
  fs::remove_all(keys);
}

// The dry run and the device's verification on the same cases: a complete
// device from the sample layout (its programs, NV service and settings, the
// package in /cache), changed one way per case. Where the device refuses, the
// dry run refuses and names why; where it accepts, so does the dry run.
class DryRunAndDevice : public DryRun {
 protected:
  // What a case may change before its device is made. The package path is used both for the
  // device's plan and for the dry run, so the two judge the same file.
  struct Setup {
    std::string package;
    nlohmann::json layout;  // the sample layout, paths made absolute
    std::vector<std::pair<std::string, std::string>> nv;
    uint64_t cache_room = 0;  // bytes /cache holds beside the package; 0: no limit
  };
  struct Case {
    const char *name;
    // Either function may be null when the case has nothing to change at that point. Sizes, bad
    // blocks, settings and the package belong in the first; key files and changes to flash or tree
    // contents need the finished root and belong in the second.
    std::function<void(Setup &)> before;              // the device's plan
    std::function<void(const std::string &)> after;   // the device root, once made
    const char *line;  // the report line of the check or partition
    const char *says;
    // What the device's verification says, when it decides the case: the
    // simulated file systems have no size, and a flash too small for an image
    // shows when the pass writes it.
    std::optional<bool> device_refuses;
  };

  // This hides the base class's function of the same name, so the base's has to be called by hand,
  // and first: signing needs the manifest it makes.
  static void SetUpTestSuite() {
    DryRun::SetUpTestSuite();
    keys_ = new TempDir;
    for (const char *k : {"vendor", "other"})
      ASSERT_EQ(testsupport::run({FOTA_PKGBUILD, "keygen", *keys_ / k}).status, 0);
    auto r = testsupport::run(
        {FOTA_PKGBUILD, fw() + "/manifest.json", "-o", signed_package(), "--quiet", "--sign", *keys_ / "vendor.key"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
    DryRun::TearDownTestSuite();
  }
  static std::string signed_package() { return *dir_ / "signed.package"; }
  static std::string key(const char *name) { return *keys_ / (std::string(name) + ".pub"); }

  // Each key keeps its own name in the folder, so several can be held side by side.
  static void hold_keys(const std::string &root, std::vector<std::string> names) {
    fs::create_directories(root + "/etc_ro/fota_keys");
    for (const std::string &n : names) fs::copy_file(key(n.c_str()), root + "/etc_ro/fota_keys/" + n + ".pub");
  }
  // Returns a reference into the case's layout, so an assignment through it reaches the device's
  // plan. An unknown name throws, because a change that silently went nowhere would leave the case
  // testing the plain sample.
  static nlohmann::json &partition(Setup &s, const std::string &name) {
    for (nlohmann::json &p : s.layout["partitions"])
      if (p["name"] == name) return p;
    throw std::runtime_error("no partition " + name);
  }
  // Bytes written over the start of a raw NAND partition's first good block.
  static void overwrite_flash(const std::string &root, const std::string &name, const Bytes &bytes, size_t at) {
    // Opened for reading and writing together, because opening for output alone would empty the
    // file and lose the rest of the partition. The node's number comes from the partition's index
    // on this root, not from a fixed table.
    std::fstream f(root + "/dev/mtd" + std::to_string(simdevice::partition_index(root, name)),
                   std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good());
  }

  // Makes the device, runs the dry run on it, then the device's verification, and compares both
  // with what is expected. The dry run comes first so that it sees the root before the device's
  // programs have run in it.
  void check(const Case &c, bool refused) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Setup s{package(), nlohmann::json::parse(testsupport::read_file(fw() + "/layout.json")), {}, 0};
    // The layout names images and trees relative to the firmware folder, but the changed copy is
    // written to the case's folder, where such paths would lead nowhere.
    for (nlohmann::json &p : s.layout["partitions"])
      for (const char *k : {"image", "tree"})
        if (p.contains(k)) p[k] = fw() + "/" + p[k].get<std::string>();
    if (c.before) c.before(s);
    testsupport::write_file(dir / "layout.json", s.layout.dump());
    simdevice::DevicePlan plan;
    plan.layout(dir / "layout.json").bin_dir(BIN_DIR).package(s.package);
    for (const auto &[k, v] : s.nv) plan.nv("cfg", k, v);
    // The package already lies in /cache, so its size is added to the room the case asks for. With
    // no limit asked for, neither the size nor powerfs is set up.
    if (s.cache_room > 0)
      plan.powerloss(std::string(BIN_DIR) + "/powerfs").cache_size(fs::file_size(s.package) + s.cache_room);
    const std::string root = dir / "device";
    simdevice::create_device(root, plan);
    if (c.after) c.after(root);

    auto r = dryrun({s.package, "--device", root});
    EXPECT_EQ(r.status, refused ? 1 : 0) << r.out << r.err;
    const std::string line = line_of(r.out, c.line);
    EXPECT_NE(line.find(refused ? "FAILED: " : "ok: "), std::string::npos) << r.out;
    EXPECT_NE(line.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(testsupport::count_of(r.out, "FAILED: "), refused ? 2u : 0u) << r.out;  // its line and the summary

    // An empty value means that verification does not settle the case, so only the dry run is
    // judged.
    if (!c.device_refuses) return;
    simdevice::RunOptions o;
    o.capture = true;
    simdevice::RunResult v = simdevice::run_in_device(root, {"/usr/bin/fota_ulo", "-u", "verify"}, o);
    // The outcome is checked twice: by the exit status and by the file the verification leaves
    // behind, which holds 0 for a refusal and 1 for an acceptance.
    EXPECT_EQ(v.status != 0, *c.device_refuses) << v.output;
    EXPECT_EQ(testsupport::read_file(root + "/tmp/check_fota_package"), *c.device_refuses ? "0\n" : "1\n");
  }

  static TempDir *keys_;
};

TempDir *DryRunAndDevice::keys_ = nullptr;

TEST_F(DryRunAndDevice, RefusesWhatTheDeviceRefuses) {
  // Each limit is missed on purpose: a room of 1400 KiB is below the 1672 KiB the system pass
  // needs, and five bad blocks of 16 leave 11 where the new cpuap image takes 12.
  const Case cases[] = {
      {"unsigned package, the device holds a key", nullptr, [](const std::string &root) { hold_keys(root, {"vendor"}); },
       "package signature", "no signature", true},
      {"signed by another key", [](Setup &s) { s.package = signed_package(); },
       [](const std::string &root) { hold_keys(root, {"other"}); }, "package signature", "unknown key", true},
      {"the device runs another version", [](Setup &s) { s.nv = {{"cr_inner_version", "ROUTER_V0.9.9"}}; }, nullptr,
       "source version", "is \"ROUTER_V0.9.9\", the package is made from \"ROUTER_V1.0.0\"", true},
      {"new tree too big for its partition", [](Setup &s) { partition(s, "userfs")["size"] = "4M"; }, nullptr,
       "userfs", "the new tree does not fit: about ", std::nullopt},
      {"new image too big for the good blocks", [](Setup &s) { partition(s, "cpuap")["bad"] = {3, 4, 5, 6, 7}; },
       nullptr, "cpuap", "the partition has 11 good blocks of 128 KiB (5 bad)", std::nullopt},
      {"a file of the old tree changed", nullptr,
       [](const std::string &root) {
         // The tree's folder is asked for by partition name, as its place under the device root is
         // the simulator's affair.
         const std::string file = simdevice::fs_tree_folder(root, "userfs") + "/bin/diag_logger";
         testsupport::write_file(file, testsupport::read_file(file) + "x");
       },
       "userfs", "bin/diag_logger is neither the old file", true},
      {"an old image changed", nullptr, [](const std::string &root) { overwrite_flash(root, "cpuap", {0x5a}, 1000); },
       "cpuap", "source digest: the old image is not the one the patch was made against", true},
      {"an image already the new one",
       nullptr, [](const std::string &root) { overwrite_flash(root, "cpups", testsupport::read_bytes(fw() + "/new/cpups.img"), 0); },
       "cpups", "holds the new image already", true},
      {"too little room in /cache for the system pass's backup", [](Setup &s) { s.cache_room = 1400 << 10; }, nullptr,
       "work folder room", "the system pass needs 1672 KiB (cpuap's source image", true},
  };
  for (const Case &c : cases) check(c, true);
}

TEST_F(DryRunAndDevice, AcceptsWhatTheDeviceAccepts) {
  // These are the near neighbours of the refused cases. Two bad blocks leave 14 of 16 for an image
  // of 12, and a room of 4096 KiB covers the 1672 KiB needed.
  const Case cases[] = {
      {"the sample device as made", nullptr, nullptr, "source version",
       "the device's NV cr_inner_version is \"ROUTER_V1.0.0\"", false},
      {"signed package, the device holds its key", [](Setup &s) { s.package = signed_package(); },
       [](const std::string &root) { hold_keys(root, {"vendor"}); }, "package signature", "signature good", false},
      {"the device holds another key beside it", [](Setup &s) { s.package = signed_package(); },
       [](const std::string &root) { hold_keys(root, {"other", "vendor"}); }, "package signature", "signature good",
       false},
      {"new tree on a partition that holds it", [](Setup &s) { partition(s, "userfs")["size"] = "8M"; }, nullptr,
       "userfs", "the new tree fits", std::nullopt},
      {"a second bad block leaves room for the new image", [](Setup &s) { partition(s, "cpuap")["bad"] = {3, 9}; },
       nullptr, "cpuap", "fits 12 of 14 good blocks of 128 KiB (2 bad)", false},
      {"a file of the old tree already new", nullptr,
       [](const std::string &root) {
         // A tree file that is already the new one is accepted, while a whole image that is
         // already the new one is refused in the test above.
         const std::string file = simdevice::fs_tree_folder(root, "userfs") + "/bin/diag_logger";
         fs::copy_file(fw() + "/new/userfs/bin/diag_logger", file, fs::copy_options::overwrite_existing);
       },
       "userfs", "lines applied", false},
      {"room in /cache for the backups", [](Setup &s) { s.cache_room = 4 << 20; }, nullptr, "work folder room",
       "the system pass needs 1672 KiB", false},
  };
  for (const Case &c : cases) check(c, false);
}

// Keys and the version given on the command line stand for the device's,
// with --images or over a device root's own.
TEST_F(DryRunAndDevice, KeysAndVersionFromTheCommandLine) {
  const std::string images = fw() + "/old";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    // The expected exit status, 0 or 1; the usage error, 2, is tried on its own at the end.
    int status;
    const char *line, *says;
  } cases[] = {
      {"unsigned, a key given", {package(), "--images", images, "--key", key("vendor")}, 1, "package signature",
       "FAILED: no signature"},
      {"signed, its key among two", {signed_package(), "--images", images, "--key", key("other"), "--key", key("vendor")},
       0, "package signature", "ok: signature good"},
      {"signed, another key", {signed_package(), "--images", images, "--key", key("other")}, 1, "package signature",
       "FAILED: unknown key"},
      {"--key over a device without keys", {package(), "--device", device(), "--key", key("vendor")}, 1,
       "package signature", "FAILED: no signature"},
      {"another version", {package(), "--images", images, "--version", "ROUTER_V0.9.9"}, 1, "source version",
       "FAILED: --version is \"ROUTER_V0.9.9\", the package is made from \"ROUTER_V1.0.0\""},
      {"the source version", {package(), "--images", images, "--version", "ROUTER_V1.0.0"}, 0, "source version",
       "ok: --version is \"ROUTER_V1.0.0\""},
      {"--version over the device's setting", {package(), "--device", device(), "--version", "V2"}, 1,
       "source version", "FAILED: --version is \"V2\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dryrun(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(line_of(r.out, c.line).find(c.says), std::string::npos) << r.out;
  }
  // What --images leaves unchecked is said.
  auto r = dryrun({package(), "--images", images});
  // Checks that could not be made are noted but do not fail the run, so the status stays 0.
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char *note : {"note: signature: not checked", "note: source version: not checked",
                           "note: work folder room: not checked"})
    EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
  // A key file that cannot be read stops the run; an option without its value is a usage error.
  r = dryrun({package(), "--images", images, "--key", *keys_ / "none.pub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("none.pub"), std::string::npos) << r.err;
  // The option stands last, so no value follows it.
  EXPECT_EQ(dryrun({package(), "--images", images, "--version"}).status, 2);
}

TEST(DryRunInputs, UnusableInputsStopWithTheReason) {
  TempDir dir;
  // A small well-formed package, so that in the cases using it the only unusable input is the one
  // the case names.
  pkgwriter::PackageDescription d;
  d.src_version = "V1";
  d.dst_version = "V2";
  pkgwriter::PartitionEntry mmi;
  mmi.name = "mmi";
  mmi.upgrade_type = 4;
  mmi.payload = Bytes(100, 1);
  // The digest is computed from the payload itself, so changing the payload above needs no other
  // edit.
  mmi.dst_hash = pkgwriter::digest('1', mmi.payload);
  d.partitions = {mmi};
  const std::string package = dir / "p.package";
  pkgwriter::write_package(d, package);
  // The size is the one bad value here: Q is not among the suffixes, and the error has to give the
  // file and the place in it.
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
    // Builds the command line itself, because the fixture's helper is a protected member that a
    // plain TEST cannot reach.
    std::vector<std::string> argv = {FOTA_PKGBUILD, "dryrun"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::run(argv);
    EXPECT_EQ(r.status, 1);
    // The reason is looked for on the error stream, since these runs stop instead of reporting on
    // partitions.
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

}  // namespace
