// Updates that cannot finish on the sample firmware's device: the device must
// end booting a firmware whose every partition and file is whole, never in
// recovery for ever, and a refusal found before the first write leaves every
// partition and the file tree old.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "simdevice/state/device_state.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::read_file;
using testsupport::run;
using testsupport::RunResult;
using testsupport::TempDir;

const std::string kBin = BIN_DIR;

struct Image {
  const char *name, *kind;
};
constexpr Image kImages[] = {{"recovery-kernel", "mtd"}, {"cpuap", "mtd"}, {"cpups", "mtd"}, {"mmi", "kftl"}};

// The same firmware pair and package for every test: built once.
class NeverStuck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new TempDir();
    fw_ = *shared_ / "fw";
    package_ = *shared_ / "delta.package";
    RunResult r = run({kBin + "/fota_samplefw", fw_});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({kBin + "/fota_pkgbuild", "--quiet", fw_ + "/manifest.json", "-o", package_});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void make_device(std::vector<std::string> extra = {}) {
    dev_ = dir_ / ("device-" + std::to_string(++devices_));
    std::vector<std::string> args = {DEVROOT,   "create", dev_, "--layout", fw_ + "/layout.json", "--bin-dir", kBin,
                                     "--package", package_};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult ulo(const std::string &pass) { return run({DEVROOT, "run", dev_, "--", "/usr/bin/fota_ulo", "-u", pass}); }

  int index_of(const std::string &name) const { return simdevice::partition_index(dev_, name); }
  std::string flash_path(const Image &p) const {
    return dev_ + (std::string(p.kind) == "kftl" ? "/dev/kftl" : "/dev/mtd") + std::to_string(index_of(p.name));
  }
  // "old", "new" or "neither" for an image partition.
  std::string image_state(const Image &p) const {
    std::string content = std::string(p.kind) == "kftl" ? read_file(flash_path(p))
                                                        : run({kBin + "/flashimg", "dump", flash_path(p)}).out;
    for (const char *version : {"old", "new"}) {
      std::string image = read_file(fw_ + "/" + version + "/" + p.name + ".img");
      if (content.compare(0, image.size(), image) == 0) return version;
    }
    return "neither";
  }
  std::string tree() const { return dev_ + "/.sim/fs/userfs"; }
  bool tree_is(const std::string &version) const {
    return run({TREECMP, tree(), fw_ + "/" + version + "/userfs"}).status == 0;
  }
  // Files of the device's tree that are neither their old nor their new version.
  std::vector<std::string> files_of_neither() const {
    RunResult r = run({"/usr/bin/find", tree(), "-type", "f"});
    std::istringstream files(r.out);
    std::vector<std::string> neither;
    for (std::string path; std::getline(files, path);) {
      std::string rel = path.substr(tree().size() + 1), now = read_file(path);
      bool old_one = testsupport::exists(fw_ + "/old/userfs/" + rel) && read_file(fw_ + "/old/userfs/" + rel) == now;
      bool new_one = testsupport::exists(fw_ + "/new/userfs/" + rel) && read_file(fw_ + "/new/userfs/" + rel) == now;
      if (!old_one && !new_one) neither.push_back(rel);
    }
    return neither;
  }
  std::string status() const { return read_file(dev_ + "/cache/kovo_fota/update_status"); }
  std::string boot_flag() const {
    std::string flag = read_file(dev_ + "/dev/mtd0").substr(0, 13);
    return flag == "FOTA-RECOVERY" ? "recovery" : "main";
  }
  // The update as a device runs it: verify, the recovery pass, then system
  // passes while the boot flag asks for recovery. The number of system passes.
  int normal_flow(bool despite_verify = false) {
    RunResult r = ulo("verify");
    if (r.status != 0 && !despite_verify) return 0;
    r = ulo("recovery");
    int passes = 0;
    while (boot_flag() == "recovery" && passes < kPassLimit) {
      ulo("system");
      ++passes;
    }
    return passes;
  }

  static constexpr int kPassLimit = 8;
  static inline TempDir *shared_ = nullptr;
  static inline std::string fw_, package_;
  TempDir dir_;
  std::string dev_;
  int devices_ = 0;
};

// A file of the tree edited on the device (neither version): verification
// says so, and passes run anyway write nothing.
TEST_F(NeverStuck, LocallyChangedFileIsRefusedBeforeAnythingIsWritten) {
  make_device();
  const std::string edited = tree() + "/www/js/module8.js";  // the file list's last patched file
  const std::string local = read_file(edited) + "// changed here\n";
  testsupport::write_file(edited, local);

  RunResult r = ulo("verify");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(status(), "1");
  EXPECT_NE(r.out.find("www/js/module8.js is neither the old nor the new file"), std::string::npos) << r.out;

  r = ulo("recovery");  // run anyway
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(status(), "5");
  EXPECT_EQ(boot_flag(), "main");
  int passes = 0;
  do {
    r = ulo("system");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(status(), "3");
    EXPECT_EQ(r.out.find("set upgrading"), std::string::npos) << "a step began: " << r.out;
  } while (boot_flag() == "recovery" && ++passes < kPassLimit);
  EXPECT_EQ(boot_flag(), "main");
  EXPECT_LE(passes, 3);
  for (const Image &p : kImages) EXPECT_EQ(image_state(p), "old") << p.name;
  EXPECT_EQ(read_file(edited), local);
  testsupport::write_file(edited, read_file(fw_ + "/old/userfs/www/js/module8.js"));
  EXPECT_TRUE(tree_is("old"));
}

// A system image partition that holds neither image: the recovery pass run
// after the failed verification must not write the recovery partition, and
// no pass writes anything.
TEST_F(NeverStuck, PassAfterAFailedVerificationWritesNothing) {
  make_device();
  Image cpups = kImages[2];
  {
    std::fstream mtd(flash_path(cpups), std::ios::in | std::ios::out | std::ios::binary);
    mtd.seekp(300);
    mtd.write("\x01\x02\x03\x04", 4);
  }
  EXPECT_NE(ulo("verify").status, 0);
  EXPECT_EQ(status(), "1");
  int passes = normal_flow(true);
  EXPECT_EQ(boot_flag(), "main") << passes << " system passes";
  EXPECT_LE(passes, 3);
  EXPECT_EQ(status(), passes > 0 ? "3" : "5");
  for (const Image &p : kImages) {
    if (std::string(p.name) != "cpups") {
      EXPECT_EQ(image_state(p), "old") << p.name;
    }
  }
  EXPECT_EQ(image_state(cpups), "neither");
  EXPECT_TRUE(tree_is("old"));
}

// /cache from too small for the package's largest backup to roomy (with the
// sample firmware, 1500 and 1550 KB above the package kept the landed device
// in recovery for ever): the update ends booting the main system with
// everything new, or with every partition and the tree old.
TEST_F(NeverStuck, EveryWorkFolderSizeEndsNewOrWhollyOld) {
  const size_t package = read_file(package_).size();
  for (size_t extra_kb : {0, 400, 1000, 1450, 1500, 1550, 1600, 1700, 1800, 1900, 2000, 4000}) {
    const size_t size = package + extra_kb * 1024;
    SCOPED_TRACE("/cache of " + std::to_string(size) + " bytes");
    make_device({"--powerloss", kBin + "/powerfs", "--cache-size", std::to_string(size)});
    int passes = normal_flow();
    EXPECT_EQ(boot_flag(), "main") << passes << " system passes";
    const std::string end = status() == "2" ? "new" : "old";
    for (const Image &p : kImages) EXPECT_EQ(image_state(p), end) << p.name << ", status " << status();
    EXPECT_TRUE(tree_is(end)) << "status " << status();
  }
}

}  // namespace
