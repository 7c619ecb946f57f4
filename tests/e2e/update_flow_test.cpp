// Whole update passes on the simulated device, with packages from the builder.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hosttools/pkgbuild/manifest.h"
#include "hosttools/pkgwriter/package_writer.h"
#include "installer/package/delta_format.h"
#include "installer/package/signature.h"
#include "simdevice/device/device.h"
#include "simdevice/state/device_state.h"
#include "tests/support/test_support.h"

namespace {

using pkgwriter::Bytes;
using testsupport::read_bytes;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::TempDir;

constexpr uint32_t kBlock = 128 * 1024;

Bytes next_version(Bytes b, uint32_t seed) {
  for (size_t at = 777; at < b.size(); at += 40009) b[at] ^= static_cast<uint8_t>(seed);
  b.insert(b.begin() + static_cast<long>(b.size() / 2), 3000, static_cast<uint8_t>(seed));
  return b;
}

struct Part {
  std::string name;
  uint32_t blocks;
  std::string bad;      // physical bad blocks, "3" or ""
  std::string method;   // "image_diff", "overwrite" or "" (not in the package)
  std::string device;   // "mtd" or "kftl"
  size_t size = 0;
  size_t grow = 0;      // bytes the new version adds at its end
  std::string zipped = "auto";
  size_t shrink = 0;    // bytes the new version drops from its end
};

class UpdateFlow : public ::testing::Test {
 protected:
  // Images, package and device for the given partitions and pass lists.
  void make_device(const std::vector<Part> &parts, const std::string &recovery, const std::string &system,
                   void (*tweak)(pkgwriter::PackageDescription &) = nullptr) {
    parts_ = parts;
    std::string partitions_json;
    simdevice::DevicePlan plan;
    plan.bin(std::string(BIN_DIR) + "/fota_ulo").bin(std::string(BIN_DIR) + "/nvserviced", "/sbin/nvserviced");
    plan.fotaflag().nv("cfg", "cr_inner_version", "V1").file(dir_ / "delta.package", "/cache/kovo_fota/delta.package");
    plan.mtd({"updateflag", 512 * 1024});
    uint32_t seed = 7;
    for (const Part &p : parts_) {
      Bytes old_fw = testsupport::firmware_image(p.size, seed++);
      testsupport::write_bytes(dir_ / (p.name + ".old"), old_fw);
      Bytes new_fw = next_version(old_fw, seed++);
      new_fw.resize(new_fw.size() - p.shrink);
      new_fw.insert(new_fw.end(), p.grow, 0x5C);
      testsupport::write_bytes(dir_ / (p.name + ".new"), new_fw);
      simdevice::FlashPartition mtd(p.name, uint64_t{p.blocks} * kBlock, dir_ / (p.name + ".old"));
      if (!p.bad.empty()) mtd.bad = {std::stoull(p.bad)};
      plan.mtd(mtd);
      if (p.method.empty()) continue;
      if (!partitions_json.empty()) partitions_json += ",";
      partitions_json += "{\"name\": \"" + p.name + "\", \"method\": \"" + p.method + "\", \"device\": \"" + p.device +
                         "\", \"old\": \"" + p.name + ".old\", \"new\": \"" + p.name +
                         ".new\", \"zipped\": " + (p.zipped == "auto" ? "\"auto\"" : p.zipped) + "}";
    }
    std::string manifest = "{\"src_version\": \"V1\", \"dst_version\": \"V2\", \"delta_version\": 3, "
                           "\"hash\": \"sha256\", \"recovery\": [" + recovery +
                           "], \"system\": [" + system + "], \"partitions\": [" + partitions_json + "]}";
    pkgbuild::Manifest m = pkgbuild::parse_manifest(manifest, "m.json", dir_.path());
    pkgwriter::PackageDescription d = pkgbuild::build_description(m, nullptr);
    if (tweak != nullptr) tweak(d);
    if (edit_) {
      // Changed after the build, with the package digest made again, as anyone
      // holding the package could.
      Bytes bytes = pkgwriter::build_package(d);
      edit_(bytes);
      Bytes sum = pkgwriter::digest(d.hash_type, std::span(bytes).subspan(kDeltaHeadSize));
      std::copy(sum.begin(), sum.end(), bytes.begin() + offsetof(delta_head_info, hash));
      testsupport::write_bytes(dir_ / "delta.package", bytes);
    } else {
      pkgwriter::write_package(d, dir_ / "delta.package");
    }

    if (extra_) extra_(plan);
    ASSERT_NO_THROW(simdevice::create_device(dev_, plan));
  }

  // The installer's output (standard output and error) in out.
  RunResult fota_ulo(const std::string &command, const std::string &arg, const std::string &setup = "",
                     std::vector<std::string> wrap = {}, std::vector<std::string> env = {}) {
    return fota_ulo_on(dev_, command, arg, setup, std::move(wrap), std::move(env));
  }
  static RunResult fota_ulo_on(const std::string &dev, const std::string &command, const std::string &arg,
                               const std::string &setup = "", std::vector<std::string> wrap = {},
                               std::vector<std::string> env = {}) {
    simdevice::RunOptions o;
    o.capture = true;
    o.setup = setup;
    o.wrap = std::move(wrap);
    o.env = std::move(env);
    simdevice::RunResult r = simdevice::run_in_device(dev, {"/usr/bin/fota_ulo", command, arg}, o);
    return {r.status, r.output, ""};
  }
  // strace words that trace only the calls on one file and act on them: a
  // descriptor's file is named by its path outside the root, a path a call
  // names as the device sees it.
  std::vector<std::string> strace_on(const std::string &path, const std::string &out, std::vector<std::string> act) {
    std::vector<std::string> w{"strace", "-qq", "-o", out, "-P", path};
    w.insert(w.end(), act.begin(), act.end());
    return w;
  }
  // The system pass with the power failing at the nth erase or program of partition name.
  RunResult cut_system_pass(const std::string &name, int n) {
    simdevice::arm_flash_cut(dev_, index_of(name), n);
    return fota_ulo("-u", "system");
  }
  std::string device(const std::string &path) const { return dev_ + path; }
  int index_of(const std::string &name) const {
    for (size_t i = 0; i < parts_.size(); ++i)
      if (parts_[i].name == name) return static_cast<int>(i) + 1;
    return -1;
  }
  // The partition's logical content, as long as the given image.
  Bytes flash(const std::string &name, size_t len) {
    std::string why;
    const std::string dump =
        simdevice::partition_content(dev_, index_of(name), parts_[index_of(name) - 1].device == "kftl", &why);
    EXPECT_EQ(why, "");
    Bytes content(dump.begin(), dump.end());
    content.resize(std::min(content.size(), len));
    return content;
  }
  bool holds(const std::string &name, const std::string &version) {
    Bytes image = read_bytes(dir_ / (name + "." + version));
    return flash(name, image.size()) == image;
  }
  std::string status() { return read_file(device("/cache/kovo_fota/update_status")); }
  // The flag's first copy: "recovery", "main" or "other".
  std::string boot_flag() {
    std::string why;
    simdevice::DeviceState s = simdevice::read_device_state(dev_, &why);
    return s.boot_flags.empty() ? why : s.boot_flags.front();
  }
  bool work_folder() { return testsupport::exists(device("/cache/kovo_fota/upgrade_temp")); }

  TempDir dir_;
  std::string dev_ = dir_ / "device";
  std::function<void(simdevice::DevicePlan &)> extra_;  // more of the device
  std::function<void(Bytes &)> edit_;      // changes the built package's bytes
  int cases_run = 0;  // a fresh device for each case of a table
  std::vector<Part> parts_;
};

TEST_F(UpdateFlow, RecoveryThenSystemPassReachTheNewFirmware) {
  make_device({{"recovery-kernel", 4, "", "image_diff", "mtd", 300000},
               {"cpuap", 6, "2", "image_diff", "mtd", 500000},
               {"cpups", 4, "", "image_diff", "mtd", 400000},
               {"mmi", 2, "", "overwrite", "kftl", 150000}},
              "\"recovery-kernel\"", "\"cpuap\", \"cpups\", \"mmi\"");

  RunResult r = fota_ulo("-u", "verify");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(device("/tmp/check_fota_package")), "1\n");

  r = fota_ulo("-u", "recovery");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(status(), "4");
  EXPECT_EQ(boot_flag(), "recovery");
  EXPECT_TRUE(holds("recovery-kernel", "new"));
  EXPECT_TRUE(holds("cpuap", "old"));
  EXPECT_FALSE(work_folder());

  r = fota_ulo("-u", "system");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(status(), "2");
  EXPECT_EQ(boot_flag(), "main");
  for (const char *name : {"recovery-kernel", "cpuap", "cpups", "mmi"}) EXPECT_TRUE(holds(name, "new")) << name;
  EXPECT_FALSE(work_folder());
  EXPECT_EQ(testsupport::count_of(read_file(device("/.sim/calls")), "reboot"), 2u);

  // A rerun finds every partition already upgraded and changes nothing.
  r = fota_ulo("-u", "system");
  EXPECT_EQ(status(), "2");
  EXPECT_NE(r.out.find("partiton (cpuap) already upgraded"), std::string::npos) << r.out;
}

// Power lost once the boot flag has turned, before the restart: the next step
// must find the work folder as the finished pass meant to leave it. Otherwise
// the system pass would take the recovery pass's record for its own progress
// and skip its partitions; or a finished pass would run again with no record.
TEST_F(UpdateFlow, CutAfterTheBootFlagTurnsLeavesTheNextStepItsOwnStart) {
  extra_ = [](simdevice::DevicePlan &plan) { plan.powerloss(std::string(BIN_DIR) + "/powerfs"); };
  make_device({{"recovery-kernel", 4, "", "image_diff", "mtd", 300000},
               {"cpuap", 6, "2", "image_diff", "mtd", 400000}},
              "\"recovery-kernel\"", "\"cpuap\"");
  // The power goes when the flag partition is closed after the flag is
  // written, before the pass's clean-up: the work folder is still there.
  auto pass_cut_after_flag = [&](const std::string &pass) {
    // strace names the partition's descriptor by its path outside the root.
    return fota_ulo("-u", pass, "",
                    strace_on(device("/dev/mtd0"), "/dev/null", {"-e", "trace=close", "-e", "inject=close:signal=KILL"}));
  };
  RunResult r = pass_cut_after_flag("recovery");
  EXPECT_EQ(r.status, 137) << r.out;
  EXPECT_EQ(status(), "4");
  EXPECT_EQ(boot_flag(), "recovery");
  EXPECT_TRUE(work_folder()) << "cut after the clean-up, not between the flag and it";

  r = pass_cut_after_flag("system");
  EXPECT_EQ(r.status, 137) << r.out;
  EXPECT_EQ(status(), "2");
  EXPECT_EQ(boot_flag(), "main");
  EXPECT_TRUE(holds("recovery-kernel", "new"));
  EXPECT_TRUE(holds("cpuap", "new")) << r.out;
  EXPECT_TRUE(work_folder()) << "cut after the clean-up, not between the flag and it";
}

// Power lost after a recovery pass has turned the boot flag, while it removes
// its record: the system pass must see the record as the recovery pass's (by
// its marker) and start afresh, not skip partitions by the record's progress.
TEST_F(UpdateFlow, RecoveryRecordLeftBesideItsMarkerIsNotTheSystemPassProgress) {
  extra_ = [](simdevice::DevicePlan &plan) { plan.powerloss(std::string(BIN_DIR) + "/powerfs"); };
  make_device({{"recovery-kernel", 4, "", "image_diff", "mtd", 300000},
               {"cpuap", 6, "", "image_diff", "mtd", 400000}},
              "\"recovery-kernel\"", "\"cpuap\"");
  // The last removal of the record file is the clean-up's, after the flag:
  // counted on a copy of the device, then the power goes there.
  const std::string record = "/cache/kovo_fota/upgrade_temp/ulo_fota_private_info";
  const std::string copy = dir_ / "count";
  ASSERT_EQ(testsupport::run({"/bin/cp", "-a", dev_, copy}).status, 0);
  const std::string trace = dir_ / "unlinks";
  // (A path the call names is matched as the device sees it.)
  fota_ulo_on(copy, "-u", "recovery", "", strace_on(record, trace, {"-e", "trace=unlink"}));
  size_t unlinks = testsupport::count_of(read_file(trace), "unlink(");
  ASSERT_GT(unlinks, 0u);
  RunResult r = fota_ulo("-u", "recovery", "",
                         strace_on(record, "/dev/null",
                                   {"-e", "trace=unlink", "-e",
                                    "inject=unlink:signal=KILL:when=" + std::to_string(unlinks)}));
  ASSERT_EQ(r.status, 137) << r.out;
  ASSERT_EQ(boot_flag(), "recovery");
  ASSERT_TRUE(testsupport::exists(device("/cache/kovo_fota/upgrade_temp/ulo_fota_recovery_done")));
  ASSERT_TRUE(testsupport::exists(device("/cache/kovo_fota/upgrade_temp/ulo_fota_private_info")));

  r = fota_ulo("-u", "system");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("record of the finished recovery pass cleared"), std::string::npos) << r.out;
  EXPECT_EQ(status(), "2");
  EXPECT_TRUE(holds("recovery-kernel", "new"));
  EXPECT_TRUE(holds("cpuap", "new"));
  EXPECT_FALSE(work_folder());
}

TEST_F(UpdateFlow, ChangedPackageFailsBeforeAnyPartition) {
  make_device({{"cpuap", 4, "", "image_diff", "mtd", 300000}}, "", "\"cpuap\"");
  std::fstream package(device("/cache/kovo_fota/delta.package"), std::ios::in | std::ios::out | std::ios::binary);
  package.seekp(-1, std::ios::end);
  package.put('\x5a');
  package.close();

  RunResult r = fota_ulo("-u", "system");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Delta.package file hash is changed, delta.package is illegal !"), std::string::npos);
  EXPECT_EQ(status(), "3");
  EXPECT_EQ(boot_flag(), "main");
  EXPECT_FALSE(work_folder());
  EXPECT_TRUE(holds("cpuap", "old"));
}

TEST_F(UpdateFlow, FailedSystemPassRetriesTwiceThenGivesUp) {
  make_device({{"cpuap", 4, "", "image_diff", "mtd", 300000}, {"cpups", 4, "", "image_diff", "mtd", 300000}}, "",
              "\"cpuap\", \"cpups\"");
  // cpups holds neither version and no backup exists: it cannot be upgraded.
  // That is found before anything is written, so cpuap, first in the list,
  // keeps its old image and the device gives up whole on its old firmware.
  {
    std::fstream mtd(device("/dev/mtd2"), std::ios::in | std::ios::out | std::ios::binary);
    mtd.seekp(100);
    mtd.write("\0\0\0\0", 4);
  }
  // The verification says so; a pass run anyway must not write either.
  EXPECT_NE(fota_ulo("-u", "verify").status, 0);
  EXPECT_EQ(status(), "1");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    RunResult r = fota_ulo("-u", "system");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("partition (cpups) holds neither the image the patch was made against nor the new one, "
                         "nothing is written"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("erased, writing"), std::string::npos) << r.out;
    EXPECT_EQ(status(), "3");
    EXPECT_EQ(boot_flag(), "recovery");
    EXPECT_TRUE(work_folder());
    EXPECT_TRUE(holds("cpuap", "old"));
  }

  RunResult r = fota_ulo("-u", "system");
  EXPECT_NE(r.out.find("Fail  Upgrade  System, reboot to main"), std::string::npos) << r.out;
  EXPECT_EQ(boot_flag(), "main");
  EXPECT_FALSE(work_folder());
  EXPECT_TRUE(holds("cpuap", "old"));
}

// A partition left half written when delta.package is then deleted: the pass
// finishes it from the link to the package it keeps in the work folder.
TEST_F(UpdateFlow, PackageDeletedDuringAStepIsFinishedFromItsKeptLink) {
  make_device({{"cpuap", 6, "", "image_diff", "mtd", 400000}}, "", "\"cpuap\"");
  RunResult r = cut_system_pass("cpuap", 9);  // in the write, after the erase
  ASSERT_EQ(r.status, 137) << r.out;
  ASSERT_FALSE(holds("cpuap", "old"));
  std::remove(device("/cache/kovo_fota/delta.package").c_str());
  r = fota_ulo("-u", "system");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("delta.package is gone, the step in progress goes on from"), std::string::npos) << r.out;
  EXPECT_EQ(status(), "2");
  EXPECT_EQ(boot_flag(), "main");
  EXPECT_TRUE(holds("cpuap", "new"));
  EXPECT_FALSE(work_folder());
}

// A step that can be neither finished nor undone (the package and its kept
// link both gone): the device boots recovery for a bounded number of passes,
// then gives up into the main system with the backup kept.
TEST_F(UpdateFlow, UnfinishableStepGivesUpAfterBoundedPasses) {
  make_device({{"cpuap", 6, "", "image_diff", "mtd", 400000}}, "", "\"cpuap\"");
  RunResult r = cut_system_pass("cpuap", 9);
  ASSERT_EQ(r.status, 137) << r.out;
  std::remove(device("/cache/kovo_fota/delta.package").c_str());
  std::remove(device("/cache/kovo_fota/upgrade_temp/ulo_fota_package").c_str());
  int passes = 0;
  do {
    r = fota_ulo("-u", "system");
    ++passes;
  } while (boot_flag() == "recovery" && passes < 10);
  // A pass that cannot open its package has counted itself before it decides:
  // the fifth reaches the bound.
  EXPECT_EQ(passes, 5) << r.out;
  EXPECT_EQ(boot_flag(), "main");
  EXPECT_NE(r.out.find("a step stayed unfinished through 5 failed passes, giving up on it"), std::string::npos)
      << r.out;
  EXPECT_EQ(status(), "3");
  EXPECT_TRUE(testsupport::exists(device("/cache/kovo_fota/upgrade_temp/ulo_fota_data_backup")));
}

TEST_F(UpdateFlow, AbsentPartitionSkippedAndWrongTargetLeavesFlashAlone) {
  // The builder refuses a pass entry that names no partition of the package;
  // the installer must still skip one.
  make_device({{"cpuap", 4, "", "image_diff", "mtd", 300000}}, "", "\"cpuap\"",
              [](pkgwriter::PackageDescription &d) {
                const std::string config = "1\nghost,1\n1\ncpuap,1\n0\n";
                d.extras[0].payload.assign(config.begin(), config.end());
                d.partitions[0].dst_hash.back() ^= 1;
              });
  RunResult r = fota_ulo("-u", "recovery");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("There is no [ghost] partition in delta do not need update!"), std::string::npos);
  EXPECT_EQ(status(), "4");

  r = fota_ulo("-u", "system");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("imgdiff check partition_data_dst hash failed"), std::string::npos) << r.out;
  EXPECT_EQ(status(), "3");
  EXPECT_TRUE(holds("cpuap", "old"));
}

// The image of the new version is larger than the partition's good blocks:
// refused before anything is erased, the partition keeps its old image.
//   cpuap: | good | BAD | good | good |  3 good blocks, 393216 bytes
TEST_F(UpdateFlow, ImageThatDoesNotFitTheGoodBlocksIsRefusedBeforeTheErase) {
  for (const char *method : {"image_diff", "overwrite"}) {
    SCOPED_TRACE(method);
    dev_ = dir_ / (std::string("device-") + std::to_string(++cases_run));
    make_device({{"cpuap", 4, "1", method, "mtd", 300000, 120000}}, "", "\"cpuap\"");
    RunResult r = fota_ulo("-u", "system");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("does not fit partition cpuap"), std::string::npos) << r.out;
    EXPECT_EQ(status(), "3");
    EXPECT_TRUE(holds("cpuap", "old"));
  }
}

// A KFTL device is as large as its partition: an image one byte larger is
// refused before anything is written, one that fills it exactly is written.
//   mmi: 2 blocks, 262144 bytes; the new image is 200000 + 3000 + grow bytes
TEST_F(UpdateFlow, KftlOverwriteMustFitThePartition) {
  struct Case {
    const char *name;
    size_t grow;
    bool fits;
  } cases[] = {
      {"one byte too large", 59145, false},
      {"exactly the partition", 59144, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev_ = dir_ / (std::string("device-") + std::to_string(++cases_run));
    make_device({{"mmi", 2, "", "overwrite", "kftl", 200000, c.grow}}, "", "\"mmi\"");
    const Bytes before = read_bytes(device("/dev/kftl1"));
    ASSERT_EQ(read_bytes(dir_ / "mmi.new").size(), 2 * kBlock + (c.fits ? 0 : 1));
    RunResult r = fota_ulo("-u", "system");
    EXPECT_EQ(read_bytes(device("/dev/kftl1")).size(), 2 * kBlock);
    if (c.fits) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(status(), "2");
      EXPECT_TRUE(holds("mmi", "new"));
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.out.find("image of 262145 bytes does not fit partition mmi (262144 bytes"), std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("before fsync"), std::string::npos) << r.out;
      EXPECT_EQ(status(), "3");
      EXPECT_EQ(read_bytes(device("/dev/kftl1")), before);
    }
  }
}

// A method this installer does not know, and a patch whose coder properties are
// damaged, fail the partition through the pass's own failure path: status,
// failure count, reboot, and the partition left whole.
TEST_F(UpdateFlow, UnknownMethodAndDamagedPatchFailThePass) {
  struct Case {
    const char *name;
    void (*tweak)(pkgwriter::PackageDescription &);
    const char *message;
  } cases[] = {
      {"unknown method", [](pkgwriter::PackageDescription &d) { d.partitions[0].upgrade_type = 16; },
       "Unknown upgrade type:16!"},
      {"damaged coder properties", [](pkgwriter::PackageDescription &d) { d.partitions[0].payload[32] = 225; },
       "Get dst data failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev_ = dir_ / (std::string("device-") + std::to_string(++cases_run));
    make_device({{"cpuap", 4, "", "image_diff", "mtd", 300000, 0, "false"}}, "", "\"cpuap\"", c.tweak);
    RunResult r = fota_ulo("-u", "system");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(status(), "3");
    EXPECT_EQ(boot_flag(), "recovery");
    EXPECT_TRUE(holds("cpuap", "old"));
    EXPECT_EQ(testsupport::count_of(read_file(device("/.sim/calls")), "reboot"), 1u);
  }
}

// A work folder too small for the data backup: the backup comes out short,
// which is a failed backup, and the partition is never erased.
TEST_F(UpdateFlow, TooSmallWorkFolderFailsBeforeTheErase) {
  make_device({{"cpuap", 4, "", "image_diff", "mtd", 300000}}, "", "\"cpuap\"");
  const std::string small_work_folder =
      "mkdir -p \"$DEVROOT/cache/kovo_fota/upgrade_temp\" && "
      "mount -t tmpfs -o size=256k tmpfs \"$DEVROOT/cache/kovo_fota/upgrade_temp\"";
  RunResult r = fota_ulo("-u", "system", small_work_folder);
  EXPECT_EQ(r.status, 255);
  // Refused by the room check before anything is written, the backup is never tried.
  EXPECT_NE(r.out.find("has 256 KB free, the update needs 309 KB, nothing is written!"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("data backuped successfully"), std::string::npos) << r.out;
  EXPECT_EQ(status(), "3");
  EXPECT_TRUE(holds("cpuap", "old"));
}

// The pass reads the partition once and tells from it, by both digests,
// whichever image is the longer: the source on a first run, neither after a
// cut in the write (the source then comes from the backup), the target once
// written.
TEST_F(UpdateFlow, OneReadTellsWhatThePartitionHoldsWhicheverImageIsLonger) {
  struct Case {
    const char *name;
    size_t grow, shrink;
  } cases[] = {{"longer target", 70000, 0}, {"shorter target", 0, 90000}, {"same length", 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev_ = dir_ / (std::string("device-") + std::to_string(++cases_run));
    Part cpuap{"cpuap", 6, "2", "image_diff", "mtd", 400000};
    cpuap.grow = c.grow;
    cpuap.shrink = c.shrink;
    make_device({cpuap}, "", "\"cpuap\"");
    RunResult r = cut_system_pass("cpuap", 9);  // 5 erases, then block 0, then the program of block 1
    ASSERT_EQ(r.status, 137) << r.out;
    EXPECT_NE(r.out.find("Partiton (cpuap) not corrupt,load from src partition"), std::string::npos) << r.out;
    ASSERT_FALSE(holds("cpuap", "old"));
    ASSERT_FALSE(holds("cpuap", "new"));

    r = fota_ulo("-u", "system");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("partiton (cpuap) corrupt,load data from backup file"), std::string::npos) << r.out;
    EXPECT_EQ(status(), "2");
    EXPECT_TRUE(holds("cpuap", "new"));

    testsupport::write_file(device("/mnt/imagefs/fotaflag"), "");
    r = fota_ulo("-u", "system");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("partiton (cpuap) already upgraded"), std::string::npos) << r.out;
    EXPECT_EQ(status(), "2");
    EXPECT_TRUE(holds("cpuap", "new"));
  }
}

// Power fails while cpuap is being written; the next run fails for another
// reason. Whatever the failure count says, the backup and the record of the
// half-written partition stay and the device boots into recovery, where a
// later run finishes the update.
//   cpuap: | good | good | BAD | good | good | good |
TEST_F(UpdateFlow, HalfWrittenPartitionKeepsItsBackupThroughFailedRuns) {
  const std::string data = "/cache/kovo_fota/upgrade_temp/ulo_fota_data_backup";
  auto flip_backup_byte = [this, &data] {
    std::fstream f(device(data), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c = static_cast<char>(f.get());
    f.seekp(1000);
    f.put(static_cast<char>(c ^ 0x40));
  };
  struct Case {
    const char *name;
    std::function<void()> fail;     // makes the next run fail
    std::function<void()> recover;  // takes the cause away
  } cases[] = {
      {"preparation fails", [this] { std::remove(device("/mnt/imagefs/fotaflag").c_str()); },
       [this] { testsupport::write_file(device("/mnt/imagefs/fotaflag"), ""); }},
      {"failure limit reached",
       [this, &flip_backup_byte] {
         for (const char *copy : {"ulo_fota_private_info", "ulo_fota_private_info_bak"}) {
           std::fstream f(device(std::string("/cache/kovo_fota/upgrade_temp/") + copy),
                          std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(412);  // update_system_fail_count of the sha form
           f.write("\2\0\0\0", 4);
         }
         flip_backup_byte();
       },
       flip_backup_byte},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev_ = dir_ / (std::string("device-") + std::to_string(++cases_run));
    make_device({{"cpuap", 6, "2", "image_diff", "mtd", 500000}}, "", "\"cpuap\"");
    RunResult r = cut_system_pass("cpuap", 9);  // 5 erases, then block 0, then the program of block 1
    ASSERT_EQ(r.status, 137) << r.out;
    ASSERT_FALSE(holds("cpuap", "old"));
    ASSERT_FALSE(holds("cpuap", "new"));

    c.fail();
    r = fota_ulo("-u", "system");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(status(), "3");
    EXPECT_EQ(boot_flag(), "recovery") << r.out;
    EXPECT_TRUE(testsupport::exists(device(data))) << r.out;

    c.recover();
    r = fota_ulo("-u", "system");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(status(), "2");
    EXPECT_EQ(boot_flag(), "main");
    EXPECT_TRUE(holds("cpuap", "new"));
  }
}

// A block that fails for good during the write is marked bad and the write goes
// on past it while the image fits; when it no longer fits, the old image is put
// back and the partition is left whole.
//   cpuap, 5 blocks: | good | good | good(*) | good | good |   * fails its program
TEST_F(UpdateFlow, BlockFailingDuringTheWriteIsMarkedBad) {
  struct Case {
    const char *name;
    const char *bad;   // bad from the start
    size_t grow;       // the new version needs this much more room
    bool reached;
  } cases[] = {
      {"room to spare", "", 0, true},
      {"no room left after marking", "4", 100000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev_ = dir_ / (std::string("device-") + std::to_string(++cases_run));
    make_device({{"cpuap", 5, c.bad, "image_diff", "mtd", 380000, c.grow}}, "", "\"cpuap\"");
    std::string mtd = device("/dev/mtd1");
    ASSERT_EQ(testsupport::run({std::string(BIN_DIR) + "/flashimg", "fault", mtd, "program-fail=2"}).status, 0);
    RunResult r = fota_ulo("-u", "system");
    std::string info = testsupport::run({std::string(BIN_DIR) + "/flashimg", "info", mtd}).out;
    EXPECT_NE(info.find("bad blocks: 2"), std::string::npos) << info;
    if (c.reached) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(status(), "2");
      EXPECT_TRUE(holds("cpuap", "new"));
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.out.find("partition (cpuap) restored from the backup"), std::string::npos) << r.out;
      EXPECT_TRUE(holds("cpuap", "old"));
      // Nothing is in progress any more: the failure limit may give up on a whole device.
      for (int run = 0; run < 2; ++run) r = fota_ulo("-u", "system");
      EXPECT_EQ(boot_flag(), "main") << r.out;
      EXPECT_TRUE(holds("cpuap", "old"));
    }
  }
}

// Signed packages. Keys are made for each run: private keys never enter the
// repository.
struct KeyPair {
  pkgsig::PublicKey pub{};
  pkgsig::SecretKey sec{};
};

KeyPair make_keys() {
  pkgsig::init();
  KeyPair k;
  crypto_sign_ed25519_keypair(k.pub.data(), k.sec.data());
  return k;
}

const KeyPair &vendor_key() {
  static const KeyPair k = make_keys();
  return k;
}

const KeyPair &other_key() {
  static const KeyPair k = make_keys();
  return k;
}

void sign_vendor(pkgwriter::PackageDescription &d) { d.signing_keys = {vendor_key().sec}; }

class SignedUpdateFlow : public UpdateFlow {
 protected:
  // A device whose firmware holds the vendor's public key.
  void make_keyed_device(void (*tweak)(pkgwriter::PackageDescription &)) {
    std::string key_file = dir_ / "vendor.pub";
    testsupport::write_file(key_file, pkgsig::hex(vendor_key().pub) + "\n");
    extra_ = [key_file](simdevice::DevicePlan &plan) { plan.file(key_file, "/etc_ro/fota_keys/vendor.pub"); };
    make_device({{"recovery-kernel", 4, "", "image_diff", "mtd", 300000},
                 {"cpuap", 4, "", "image_diff", "mtd", 300000}},
                "\"recovery-kernel\"", "\"cpuap\"", tweak);
  }
  // Where the signature section's first signature lies in the built package.
  static size_t first_signature(const Bytes &b) {
    uint32_t parts = pkgwriter::get_le32(b, offsetof(delta_head_info, partition_num));
    uint32_t extras = pkgwriter::get_le32(b, offsetof(delta_head_info, extra_num));
    for (uint32_t i = 0; i < extras; ++i) {
      size_t at = kDeltaHeadSize + parts * kPartitionRecordSizeV3 + i * kExtraRecordSize;
      if (std::string(reinterpret_cast<const char *>(&b[at])) == pkgsig::kRecordName) {
        size_t section = pkgwriter::get_le32(b, at + offsetof(extra_info, offset));
        return section + pkgsig::kHeaderBytesV2 + pkgwriter::get_le32(b, section + 8) * pkgsig::kRegionBytes +
               pkgsig::kKeyIdBytes;
      }
    }
    ADD_FAILURE() << "no signature section";
    return 0;
  }
  static size_t signature_record(const Bytes &b) {
    return kDeltaHeadSize + pkgwriter::get_le32(b, offsetof(delta_head_info, partition_num)) * kPartitionRecordSizeV3 +
           (pkgwriter::get_le32(b, offsetof(delta_head_info, extra_num)) - 1) * kExtraRecordSize;
  }
};

TEST_F(SignedUpdateFlow, SignedPackageInstallsOnADeviceWithTheKey) {
  // Two signatures, as during a key rotation: one known key is enough.
  make_keyed_device([](pkgwriter::PackageDescription &d) { d.signing_keys = {other_key().sec, vendor_key().sec}; });
  RunResult r = fota_ulo("-u", "verify");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("package signature good"), std::string::npos) << r.out;
  EXPECT_EQ(fota_ulo("-u", "recovery").status, 0);
  r = fota_ulo("-u", "system");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(status(), "2");
  EXPECT_TRUE(holds("recovery-kernel", "new"));
  EXPECT_TRUE(holds("cpuap", "new"));
}

// Packages signed with the first layout (the whole file as one stream) still
// install on a device holding their key.
TEST_F(SignedUpdateFlow, WholeFileSignatureLayoutStillInstalls) {
  make_keyed_device([](pkgwriter::PackageDescription &d) {
    sign_vendor(d);
    d.signature_layout = 1;
  });
  EXPECT_EQ(fota_ulo("-u", "recovery").status, 0);
  RunResult r = fota_ulo("-u", "system");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("package signature good"), std::string::npos) << r.out;
  EXPECT_TRUE(holds("recovery-kernel", "new"));
  EXPECT_TRUE(holds("cpuap", "new"));
}

// A key folder that cannot be read counts as a key that matches nothing, even
// beside a good key: here its listing fails (EIO) and the package is refused.
TEST_F(SignedUpdateFlow, KeyFolderReadErrorRefusesThePackage) {
  make_keyed_device(sign_vendor);
  // Only the folder's own listing fails; a leak check cannot run under strace.
  RunResult r = fota_ulo("-u", "system", "",
                         strace_on(device("/etc_ro/fota_keys"), "/dev/null",
                                   {"-e", "trace=getdents64", "-e", "inject=getdents64:error=EIO"}),
                         {"ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("package key /etc_ro/fota_keys: cannot read the folder: Input/output error, not used"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("package signature check failed: unknown key"), std::string::npos) << r.out;
  EXPECT_EQ(status(), "3");
  EXPECT_TRUE(holds("recovery-kernel", "old"));
  EXPECT_TRUE(holds("cpuap", "old"));
}

// Without a key the signature section is one more section to skip.
TEST_F(SignedUpdateFlow, DeviceWithoutKeysInstallsSignedAndUnsignedAlike) {
  make_device({{"cpuap", 4, "", "image_diff", "mtd", 300000}}, "", "\"cpuap\"", sign_vendor);
  RunResult r = fota_ulo("-u", "system");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(holds("cpuap", "new"));
  EXPECT_EQ(r.out.find("package signature"), std::string::npos) << r.out;
}

// Every package the key does not vouch for is refused by the verification and
// by the pass before anything is written, with the failure flow of a package
// whose digest is wrong.
TEST_F(SignedUpdateFlow, PackagesTheKeyDoesNotVouchForAreRefusedBeforeAnyWrite) {
  using Edit = std::function<void(Bytes &)>;
  struct Case {
    const char *name;
    void (*tweak)(pkgwriter::PackageDescription &);
    Edit edit;
    const char *message;
  } cases[] = {
      {"unsigned", nullptr, nullptr, "failed: no signature"},
      {"signed by another key", [](pkgwriter::PackageDescription &d) { d.signing_keys = {other_key().sec}; }, nullptr,
       "failed: unknown key"},
      {"destination version changed", sign_vendor, [](Bytes &b) { b[92] ^= 1; }, "failed: bad signature"},
      {"partition table changed", sign_vendor, [](Bytes &b) { b[kDeltaHeadSize + 52] ^= 1; }, "failed: bad signature"},
      {"payload byte changed", sign_vendor, [](Bytes &b) { b[b.size() / 2] ^= 1; },
       "failed: payload not as signed: recovery-kernel"},
      {"payload digest changed", sign_vendor, [](Bytes &b) { b[first_signature(b) - 30] ^= 1; },
       "failed: bad signature"},
      {"digest field padding set", sign_vendor, [](Bytes &b) { b[offsetof(delta_head_info, hash) + 32] = 1; },
       "failed: unsigned bytes in the header"},
      {"bytes appended", sign_vendor, [](Bytes &b) { b.insert(b.end(), 64, 0); },
       "malformed signature section: bytes from offset"},
      {"signature changed", sign_vendor, [](Bytes &b) { b[first_signature(b) + 5] ^= 1; }, "failed: bad signature"},
      {"section truncated", sign_vendor,
       [](Bytes &b) {
         size_t at = signature_record(b) + 32;
         pkgwriter::put_le32(b, at, pkgwriter::get_le32(b, at) - 1);
       },
       "malformed signature section: section of 203 bytes does not hold 3 payload digests and 1 signatures"},
      {"section twice",
       [](pkgwriter::PackageDescription &d) {
         sign_vendor(d);
         d.extras.push_back({pkgsig::kRecordName, Bytes(80, 0), 0});
       },
       nullptr, "malformed signature section: more than one signature section"},
      {"section too large",
       [](pkgwriter::PackageDescription &d) { d.extras.push_back({pkgsig::kRecordName, Bytes(5000, 0), 0}); },
       nullptr, "malformed signature section: section of 5000 bytes, at most 4508"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dev_ = dir_ / (std::string("device-") + std::to_string(++cases_run));
    edit_ = c.edit;
    make_keyed_device(c.tweak);
    RunResult r = fota_ulo("-u", "verify");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(read_file(device("/tmp/check_fota_package")), "0\n");

    r = fota_ulo("-u", "system");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Delta.package signature is not accepted"), std::string::npos) << r.out;
    EXPECT_EQ(status(), "3");
    EXPECT_EQ(boot_flag(), "main");
    EXPECT_FALSE(work_folder());
    EXPECT_TRUE(holds("recovery-kernel", "old"));
    EXPECT_TRUE(holds("cpuap", "old"));
  }
}

}  // namespace

