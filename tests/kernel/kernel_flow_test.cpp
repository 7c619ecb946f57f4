// Flows on the real kernel (scripts/test-kernel.sh runs this binary with
// FOTA_DEVICE_BACKEND=kernel): the sample firmware's update with the device
// build's fota_ulo on nandsim's NAND, a real JFFS2 volume for the file list
// and a real UBIFS /cache, the boot flags followed; and power cuts at system
// calls of the system pass with the reruns that follow. The same code runs on
// the simulated device when FOTA_DEVICE_BACKEND is not set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosttools/pkgbuild/layout.h"
#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/state/device_state.h"
#include "simdevice/treecompare/tree_compare.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using simdevice::host::read_file;

constexpr int kCutStatus = 137;
constexpr int kMaxRuns = 8;

std::string bin(const std::string &program) { return std::string(BIN_DIR) + "/" + program; }

// The sample firmware, its signed package and a device holding the old
// version: made once, copied for each test.
class KernelFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new testsupport::TempDir;
    const std::string fw = *work_ / "fw";
    ASSERT_EQ(simdevice::host::run({bin("fota_samplefw"), fw}), 0);
    // A JFFS2 volume on real flash must hold the tree: 12 MB of files, about
    // 6 MB compressed, old and new side by side while the file list runs.
    nlohmann::json layout = nlohmann::json::parse(read_file(fw + "/layout.json"));
    for (auto &p : layout["partitions"])
      if (p["name"] == "userfs") p["size"] = "24M";
    std::ofstream(fw + "/layout.json") << layout.dump(2);
    const std::string key = *work_ / "vendor";
    ASSERT_EQ(simdevice::host::run({bin("fota_pkgbuild"), "keygen", key}), 0);
    ASSERT_EQ(simdevice::host::run({bin("fota_pkgbuild"), fw + "/manifest.json", "-o", *work_ / "delta.package",
                                    "--sign", key + ".key"}),
              0);
    simdevice::DevicePlan plan;
    plan.layout(fw + "/layout.json").package(*work_ / "delta.package");
    plan.file(key + ".pub", "/etc_ro/fota_keys/vendor.pub");
    simdevice::create_device(*work_ / "template", plan);
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(work_, nullptr);
    dev_ = dir_ / "device";
    simdevice::host::copy_tree(*work_ / "template", dev_);
  }

  int pass(const std::string &name, const std::vector<std::string> &wrap = {}) {
    simdevice::RunOptions o;
    o.capture = true;
    o.wrap = wrap;
    o.time_limit = 600;
    const simdevice::RunResult r = simdevice::run_in_device(dev_, {"/usr/bin/fota_ulo", "-u", name}, o);
    log_ += "== " + name + " (exit " + std::to_string(r.status) + ")\n" + testsupport::last_lines(r.output, 15);
    return r.status;
  }

  std::string boot_target() {
    std::string why;
    return simdevice::loader_target(simdevice::read_device_state(dev_, &why));
  }

  // Every partition and the tree against the new firmware; empty when all are new.
  std::string differences_from_new() {
    const std::string fw = *work_ / "fw";
    std::string out;
    for (const pkgbuild::LayoutPartition &p : pkgbuild::load_layout(fw + "/layout.json").partitions) {
      const int index = simdevice::partition_index(dev_, p.name);
      if (p.kind == pkgbuild::PartitionKind::fs) {
        const std::string diff = simdevice::tree_differences(dev_ + "/.sim/fs/" + p.name, fw + "/new/" + p.name, 5);
        if (!diff.empty()) out += p.name + ": " + diff + "\n";
        continue;
      }
      const std::string wanted = fw + "/new/" + p.name + ".img";
      if (!fs::is_regular_file(wanted)) continue;
      std::string why;
      const std::string content =
          simdevice::partition_content(dev_, index, p.kind == pkgbuild::PartitionKind::kftl, &why);
      const std::string image = read_file(wanted);
      if (content.size() < image.size() || content.compare(0, image.size(), image) != 0)
        out += p.name + ": not the new image " + why + "\n";
    }
    return out;
  }

  static testsupport::TempDir *work_;
  testsupport::TempDir dir_;
  std::string dev_, log_;
};

testsupport::TempDir *KernelFlow::work_ = nullptr;

TEST_F(KernelFlow, SampleUpdateLeavesEveryPartitionNew) {
  ASSERT_EQ(pass("verify"), 0) << log_;
  ASSERT_EQ(read_file(dev_ + "/tmp/check_fota_package"), "1\n") << log_;
  pass("recovery");
  EXPECT_EQ(boot_target(), "recovery") << log_;
  const int runs = simdevice::run_until_main(dev_, [&] { pass("system"); }, 4);
  EXPECT_EQ(runs, 1) << log_;
  std::string why;
  EXPECT_EQ(simdevice::read_device_state(dev_, &why).status, 2) << log_;
  EXPECT_EQ(differences_from_new(), "") << log_;
  EXPECT_FALSE(fs::exists(dev_ + "/cache/kovo_fota/upgrade_temp")) << log_;
}

// A power cut at the kth write or rename of the system pass, then the boots
// that follow: the device ends on the new firmware (the cut passes are
// counted in the failure count, which allows them).
class KernelCut : public KernelFlow, public ::testing::WithParamInterface<std::pair<std::string, int>> {};

TEST_P(KernelCut, SystemPassCutEndsNew) {
  const auto &[call, k] = GetParam();
  ASSERT_EQ(pass("verify"), 0) << log_;
  pass("recovery");
  ASSERT_EQ(boot_target(), "recovery") << log_;
  const int first = pass("system", simdevice::syscall_cut(call, k));
  EXPECT_EQ(first, kCutStatus) << "the cut point was never reached\n" << log_;
  const int runs = simdevice::run_until_main(dev_, [&] { pass("system"); }, kMaxRuns);
  EXPECT_LT(runs, kMaxRuns) << "still asking for recovery\n" << log_;
  EXPECT_EQ(boot_target(), "main") << log_;
  EXPECT_EQ(differences_from_new(), "") << log_;
}

// Points spread over the pass: its early records, the partitions' writes,
// the file list's renames, the last status.
INSTANTIATE_TEST_SUITE_P(Points, KernelCut,
                         ::testing::Values(std::pair<std::string, int>{"write", 40},
                                           std::pair<std::string, int>{"write", 400},
                                           std::pair<std::string, int>{"ioctl", 30},
                                           std::pair<std::string, int>{"rename", 60}),
                         [](const auto &info) { return info.param.first + std::to_string(info.param.second); });

}  // namespace
