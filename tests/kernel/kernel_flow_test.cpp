// Flows on the real kernel (scripts/test-kernel.sh runs this binary with
// FOTA_DEVICE_BACKEND=kernel): the sample firmware's update with the device
// build's fota_ulo on nandsim's NAND, a real JFFS2 volume for the file list
// and a real UBIFS /cache, the boot flags followed; and power cuts at system
// calls of the system pass with the reruns that follow. The same code runs on
// the simulated device when FOTA_DEVICE_BACKEND is not set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosttools/pkgbuild/layout.h"
#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/kernel/kernel_backend.h"
#include "simdevice/state/device_state.h"
#include "simdevice/treecompare/tree_compare.h"
#include "tests/support/sweep.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using simdevice::host::read_file;

constexpr int kCutStatus = 137;
constexpr int kMaxRuns = 8;

std::string bin(const std::string &program) { return std::string(BIN_DIR) + "/" + program; }

// Passed, failed and skipped cases by suite, summed over the job processes.
sweep::Table &results() {
  static sweep::Table table("kernel suite", {"passed", "failed", "skipped"});
  return table;
}

class CountResults : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo &info) override {
    std::string suite = info.test_suite_name();
    suite = suite.substr(suite.find('/') + 1);
    const ::testing::TestResult &r = *info.result();
    results().count(suite, r.Skipped() ? "skipped" : r.Failed() ? "failed" : "passed");
  }
};

// The sample firmware, its signed package and a device holding the old
// version: made once, copied for each test.
class KernelFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new testsupport::TempDir;
    ASSERT_EQ(simdevice::host::run({bin("fota_pkgbuild"), "keygen", *work_ / "vendor"}), 0);
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }

  // The sample firmware with its file-list partition on fs_type, the signed
  // package and a device holding the old version, in work_/fs_type: made on
  // first use.
  static void make_template(const std::string &fs_type) {
    const std::string top = *work_ / fs_type, fw = top + "/fw", key = *work_ / "vendor";
    if (fs::exists(top + "/template")) return;
    ASSERT_EQ(simdevice::host::run({bin("fota_samplefw"), fw}), 0);
    // A volume on real flash must hold the tree: 12 MB of files, about 6 MB
    // compressed, old and new side by side while the file list runs.
    nlohmann::json layout = nlohmann::json::parse(read_file(fw + "/layout.json"));
    for (auto &p : layout["partitions"])
      if (p["name"] == "userfs") p["size"] = "24M", p["mount_type"] = fs_type;
    std::ofstream(fw + "/layout.json") << layout.dump(2);
    nlohmann::json manifest = nlohmann::json::parse(read_file(fw + "/manifest.json"));
    for (auto &m : manifest["mounts"]) m["mount_type"] = fs_type;
    std::ofstream(fw + "/manifest.json") << manifest.dump(2);
    ASSERT_EQ(simdevice::host::run({bin("fota_pkgbuild"), fw + "/manifest.json", "-o", top + "/delta.package", "--sign",
                                    key + ".key"}),
              0);
    simdevice::DevicePlan plan;
    plan.layout(fw + "/layout.json").package(top + "/delta.package");
    plan.file(key + ".pub", "/etc_ro/fota_keys/vendor.pub");
    simdevice::create_device(top + "/template", plan);
  }

  virtual std::string fs_type() const { return "jffs2"; }

  void SetUp() override {
    ASSERT_NE(work_, nullptr);
    ASSERT_NO_FATAL_FAILURE(make_template(fs_type()));
    fw_ = *work_ / fs_type() + "/fw";
    dev_ = dir_ / "device";
    simdevice::host::copy_tree(*work_ / fs_type() + "/template", dev_);
  }

  int pass(const std::string &name, const std::vector<std::string> &wrap = {}) {
    simdevice::RunOptions o;
    o.capture = true;
    o.wrap = wrap;
    o.time_limit = 600;
    const simdevice::RunResult r = simdevice::run_in_device(dev_, {"/usr/bin/fota_ulo", "-u", name}, o);
    output_ += r.output;
    log_ += "== " + name + " (exit " + std::to_string(r.status) + ")\n" + testsupport::last_lines(r.output, 15);
    return r.status;
  }

  // What partition (not a file system) reads as, as the device reads it.
  std::string content_of(const pkgbuild::LayoutPartition &p) {
    std::string why;
    return simdevice::partition_content(dev_, simdevice::partition_index(dev_, p.name),
                                        p.kind == pkgbuild::PartitionKind::kftl, &why);
  }
  std::string content_of(const std::string &name) {
    for (const pkgbuild::LayoutPartition &p : pkgbuild::load_layout(fw_ + "/layout.json").partitions)
      if (p.name == name) return content_of(p);
    return "";
  }
  // Whether content begins with the image.
  static bool holds(const std::string &content, const std::string &image) {
    return content.size() >= image.size() && content.compare(0, image.size(), image) == 0;
  }

  std::string boot_target() {
    std::string why;
    return simdevice::loader_target(simdevice::read_device_state(dev_, &why));
  }

  // Every partition and the tree against the new firmware; empty when all are new.
  std::string differences_from_new() {
    const std::string &fw = fw_;
    std::string out;
    for (const pkgbuild::LayoutPartition &p : pkgbuild::load_layout(fw + "/layout.json").partitions) {
      if (p.kind == pkgbuild::PartitionKind::fs) {
        const std::string diff = simdevice::tree_differences(dev_ + "/.sim/fs/" + p.name, fw + "/new/" + p.name, 5);
        if (!diff.empty()) out += p.name + ": " + diff + "\n";
        continue;
      }
      const std::string wanted = fw + "/new/" + p.name + ".img";
      if (fs::is_regular_file(wanted) && !holds(content_of(p), read_file(wanted)))
        out += p.name + ": not the new image\n";
    }
    return out;
  }

  // What an update that gave up may not leave: a partition neither wholly old
  // nor wholly new, a tree entry neither old nor new. Empty when there is none.
  std::string partitions_neither_old_nor_new() {
    const std::string &fw = fw_;
    std::string out;
    for (const pkgbuild::LayoutPartition &p : pkgbuild::load_layout(fw + "/layout.json").partitions) {
      if (p.kind == pkgbuild::PartitionKind::fs) {
        const simdevice::TreeState t =
            simdevice::tree_state(fw + "/old/" + p.name, fw + "/new/" + p.name, dev_ + "/.sim/fs/" + p.name);
        for (const std::string &e : t.neither) out += p.name + ": " + e + " is neither old nor new\n";
        continue;
      }
      auto is = [&](const std::string &version) {
        const std::string wanted = fw + "/" + version + "/" + p.name + ".img";
        return !fs::is_regular_file(wanted) || holds(content_of(p), read_file(wanted));
      };
      if (!is("new") && !is("old")) out += p.name + " is neither old nor new\n";
    }
    return out;
  }

  static testsupport::TempDir *work_;
  testsupport::TempDir dir_;
  std::string fw_, dev_, log_, output_;  // output_: every pass's, whole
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

// The same update with the file list on a real UBIFS volume, mounted by the
// router's UBI script.
class KernelUbifsFlow : public KernelFlow {
  std::string fs_type() const override { return "ubifs"; }
};

TEST_F(KernelUbifsFlow, SampleUpdateLeavesEveryPartitionNew) {
  ASSERT_EQ(pass("verify"), 0) << log_;
  pass("recovery");
  EXPECT_EQ(boot_target(), "recovery") << log_;
  EXPECT_EQ(simdevice::run_until_main(dev_, [&] { pass("system"); }, 4), 1) << log_;
  std::string why;
  EXPECT_EQ(simdevice::read_device_state(dev_, &why).status, 2) << log_;
  EXPECT_EQ(differences_from_new(), "") << log_;
}

// fota_ulo -e on raw NAND with a bad block: every good block erased, the bad
// one still marked (the flash is read back as the kernel gives it).
TEST_F(KernelFlow, EraseCommandClearsEveryGoodBlock) {
  simdevice::RunOptions o;
  o.capture = true;
  const simdevice::RunResult r = simdevice::run_in_device(dev_, {"/usr/bin/fota_ulo", "-e", "cpuap"}, o);
  ASSERT_EQ(r.status, 0) << testsupport::last_lines(r.output, 20);
  const std::string content = content_of("cpuap");
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.find_first_not_of('\xff'), std::string::npos) << "cpuap not erased";
  // The other partitions keep the old firmware.
  EXPECT_TRUE(holds(content_of("cpups"), read_file(fw_ + "/old/cpups.img")));
}

// Weak cells in the old image that the image diff reads (a bit of a page
// cleared without its ECC bytes changing): the kernel corrects them, the
// installer says so, and the update ends new.
TEST_F(KernelFlow, CorrectedBitFlipsUnderTheImageDiffEndNew) {
  if (!simdevice::kernel::selected()) GTEST_SKIP() << "weak cells need the kernel's NAND";
  setenv("FOTA_KERNEL_FLIP", "cpuap:70000,cpuap:300000", 1);
  pass("verify");
  pass("recovery");
  simdevice::run_until_main(dev_, [&] { pass("system"); }, 4);
  unsetenv("FOTA_KERNEL_FLIP");
  EXPECT_NE(output_.find("corrected bitflips at 0x"), std::string::npos) << "no corrected read was seen\n" << log_;
  EXPECT_EQ(boot_target(), "main") << log_;
  EXPECT_EQ(differences_from_new(), "") << log_;
}

// Two weak bits in one ECC step of the old image: reads of that page are
// uncorrectable, and the update is refused before anything is written.
TEST_F(KernelFlow, UncorrectableOldImageIsRefusedBeforeAnyWrite) {
  if (!simdevice::kernel::selected()) GTEST_SKIP() << "weak cells need the kernel's NAND";
  constexpr size_t kWeak = 70000;
  setenv("FOTA_KERNEL_FLIP", ("cpuap:" + std::to_string(kWeak) + ":2").c_str(), 1);
  pass("verify");
  EXPECT_NE(read_file(dev_ + "/tmp/check_fota_package"), "1\n") << log_;
  pass("recovery");
  simdevice::run_until_main(dev_, [&] { pass("system"); }, kMaxRuns);
  unsetenv("FOTA_KERNEL_FLIP");
  EXPECT_EQ(boot_target(), "main") << log_;
  // cpuap reads back old but for the two weak bits (its bad block is the
  // fourth, after them); the other partitions old.
  std::string cpuap = content_of("cpuap");
  const std::string old_cpuap = read_file(fw_ + "/old/cpuap.img");
  constexpr size_t kSpan = 16;  // the weak bits: the first two 1 bits from kWeak on
  ASSERT_GT(cpuap.size(), kWeak + kSpan);
  EXPECT_NE(cpuap.substr(kWeak, kSpan), old_cpuap.substr(kWeak, kSpan)) << "the weak bits read back corrected";
  cpuap.replace(kWeak, kSpan, old_cpuap.substr(kWeak, kSpan));
  EXPECT_TRUE(holds(cpuap, old_cpuap)) << "cpuap was written\n" << log_;
  for (const std::string other : {"recovery-kernel", "cpups"})
    EXPECT_TRUE(holds(content_of(other), read_file(fw_ + "/old/" + other + ".img"))) << other << " was written\n" << log_;
}

// One device folder, both backends: a pass on the kernel leaves the root's
// programs and stand-ins as they were (the host's), and the next pass runs on
// the simulated device from where the kernel left it.
TEST_F(KernelFlow, FolderGoesOnOnTheSimulatedDevice) {
  if (!simdevice::kernel::selected()) GTEST_SKIP() << "needs the kernel";
  const std::string busybox = read_file(dev_ + "/recovery/bin/busybox"), mount = read_file(dev_ + "/bin/mount");
  ASSERT_EQ(pass("verify"), 0) << log_;
  EXPECT_TRUE(read_file(dev_ + "/recovery/bin/busybox") == busybox) << "the guest's busybox came back";
  EXPECT_TRUE(read_file(dev_ + "/bin/mount") == mount) << "the stand-in mount was replaced";
  simdevice::RunOptions o;
  o.capture = true;
  o.backend = simdevice::RunOptions::Backend::simulated;
  const simdevice::RunResult r = simdevice::run_in_device(dev_, {"/usr/bin/fota_ulo", "-u", "recovery"}, o);
  EXPECT_EQ(r.status, 0) << testsupport::last_lines(r.output, 20);
  EXPECT_EQ(boot_target(), "recovery") << testsupport::last_lines(r.output, 20);
}

// With FOTA_KERNEL_PROGRAMS (scripts/test-kernel.sh gives the device build's
// release/), the guest runs the router's fota_ulo: no NAND model in it.
TEST_F(KernelFlow, GuestRunsTheRoutersBuild) {
  if (!simdevice::kernel::selected() || simdevice::host::env_or("FOTA_KERNEL_PROGRAMS", "").empty())
    GTEST_SKIP() << "needs the kernel and FOTA_KERNEL_PROGRAMS";
  simdevice::RunOptions o;
  o.capture = true;
  const simdevice::RunResult in_guest =
      simdevice::run_in_device(dev_, {"/bin/sh", "-c", "grep -c user.nand /usr/bin/fota_ulo; md5sum /usr/bin/fota_ulo"}, o);
  std::string sum;
  ASSERT_EQ(simdevice::host::run({"md5sum", simdevice::host::env_or("FOTA_KERNEL_PROGRAMS", "") + "/fota_ulo"}, &sum), 0);
  EXPECT_TRUE(in_guest.output.starts_with("0\n")) << in_guest.output;
  EXPECT_NE(in_guest.output.find(sum.substr(0, 32)), std::string::npos) << in_guest.output;
}

// A power cut at a system call of the system pass, then the boots that
// follow: the device ends on the new firmware (the cut passes are counted in
// the failure count, which allows them). The points: the file calls of the
// pass as the simulated device traces them (the same program makes the same
// calls on the kernel, and more writes: its flash), spread over the pass, and
// a flash operation (the kernel's MTD ioctls).
constexpr size_t kCutPoints = 4;

class KernelCut : public KernelFlow, public ::testing::WithParamInterface<size_t> {
 protected:
  static std::pair<std::string, int> point(size_t i) {
    static std::vector<std::pair<std::string, int>> points;
    if (points.empty()) points = traced_points();
    return points.at(i);
  }

 private:
  static std::vector<std::pair<std::string, int>> traced_points() {
    testsupport::TempDir dir;
    const std::string dev = dir / "device", trace = dir / "trace";
    simdevice::host::copy_tree(*work_ / "jffs2/template", dev);
    simdevice::RunOptions o;
    o.capture = true;
    o.backend = simdevice::RunOptions::Backend::simulated;
    for (const char *p : {"verify", "recovery"}) simdevice::run_in_device(dev, {"/usr/bin/fota_ulo", "-u", p}, o);
    o.wrap = {"strace", "-qq", "-o", trace, "-e", "trace=write,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat"};
    simdevice::run_in_device(dev, {"/usr/bin/fota_ulo", "-u", "system"}, o);
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);)
      if (const size_t paren = line.find('('); paren != std::string::npos && paren > 0 && line.find(" = -1") == std::string::npos) {
        const std::string name = line.substr(0, paren);
        calls.emplace_back(name, ++seen[name]);
      }
    std::vector<std::pair<std::string, int>> out;
    for (size_t i = 1; i < kCutPoints && !calls.empty(); ++i) out.push_back(calls[calls.size() * i / kCutPoints]);
    out.emplace_back("ioctl", 30);
    return out;
  }
};

TEST_P(KernelCut, SystemPassCutEndsNew) {
  const auto [call, k] = point(GetParam());
  SCOPED_TRACE("cut at " + call + " " + std::to_string(k));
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

INSTANTIATE_TEST_SUITE_P(Points, KernelCut, ::testing::Range<size_t>(0, kCutPoints));

// UBI's own emulated power cut on /cache (its device stops writing after
// the nth header write) during the system pass, then the boots that follow:
// the work folder's records and backups are what the flash kept, and the
// device ends new, or in the main system with every partition whole. The
// program is stopped as the cut fires, or (go-on) runs on with /cache
// read-only, as after UBIFS turned read-only on an error.
class KernelCacheCut : public KernelFlow, public ::testing::WithParamInterface<std::pair<int, bool>> {};

TEST_P(KernelCacheCut, CutWorkFolderEndsNewOrWhole) {
  if (!simdevice::kernel::selected()) GTEST_SKIP() << "UBI's power-cut emulation needs the kernel";
  const auto [n, go_on] = GetParam();
  ASSERT_EQ(pass("verify"), 0) << log_;
  pass("recovery");
  ASSERT_EQ(boot_target(), "recovery") << log_;
  setenv("FOTA_KERNEL_CACHE_CUT", (std::to_string(n) + (go_on ? ":go-on" : "")).c_str(), 1);
  pass("system");
  unsetenv("FOTA_KERNEL_CACHE_CUT");
  EXPECT_TRUE(fs::exists(dev_ + "/.sim/kernel/cache_cut")) << "the cut never fired\n" << log_;
  const int runs = simdevice::run_until_main(dev_, [&] { pass("system"); }, kMaxRuns);
  EXPECT_LT(runs, kMaxRuns) << "still asking for recovery\n" << log_;
  EXPECT_EQ(boot_target(), "main") << log_;
  EXPECT_EQ(partitions_neither_old_nor_new(), "") << log_;
}

INSTANTIATE_TEST_SUITE_P(HeaderWrites, KernelCacheCut,
                         ::testing::Values(std::pair{2, false}, std::pair{6, false}, std::pair{14, false},
                                           std::pair{6, true}, std::pair{14, true}),
                         [](const auto &info) {
                           return std::to_string(info.param.first) + (info.param.second ? "_go_on" : "");
                         });

}  // namespace

// FOTA_SWEEP_JOBS=N runs the cases in N processes (a guest each).
int main(int argc, char **argv) {
  return sweep::main(argc, argv, [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CountResults);
    sweep::show(&results());
  });
}
