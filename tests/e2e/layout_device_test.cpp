// Devices made from a layout file (devroot create --layout), and what devroot
// says of a device without its NV service.
#include <gtest/gtest.h>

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

RunResult on_device(const std::string &dev, std::vector<std::string> args) {
  args.insert(args.begin(), {DEVROOT, "run", dev, "--"});
  return run(args);
}

int index_of(const std::string &dev, const std::string &name) { return simdevice::partition_index(dev, name); }

// The sample firmware's own layout makes a device on which the installer's
// passes take the package from the old firmware to the new, as the boot flags
// ask: verify, recovery, then the system pass.
TEST(LayoutDevice, SampleFirmwareDeviceReachesTheNewFirmware) {
  TempDir dir;
  const std::string fw = dir / "fw", dev = dir / "device", package = dir / "delta.package";
  RunResult r = run({kBin + "/fota_samplefw", fw});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({kBin + "/fota_pkgbuild", "--quiet", fw + "/manifest.json", "-o", package});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({DEVROOT, "create", dev, "--layout", fw + "/layout.json", "--bin-dir", kBin, "--package", package});
  ASSERT_EQ(r.status, 0) << r.err;

  r = on_device(dev, {"/usr/bin/fota_ulo", "-u", "verify"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("NV service"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dev + "/tmp/check_fota_package"), "1\n");
  r = on_device(dev, {"/usr/bin/fota_ulo", "-u", "recovery"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dev + "/cache/kovo_fota/update_status"), "4");
  EXPECT_EQ(read_file(dev + "/dev/mtd0").substr(0, 13), "FOTA-RECOVERY");
  r = on_device(dev, {"/usr/bin/fota_ulo", "-u", "system"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dev + "/cache/kovo_fota/update_status"), "2");
  EXPECT_NE(read_file(dev + "/dev/mtd0").substr(0, 13), "FOTA-RECOVERY");

  struct Part {
    const char *name, *kind;
  } parts[] = {{"recovery-kernel", "mtd"}, {"cpuap", "mtd"}, {"cpups", "mtd"}, {"mmi", "kftl"}, {"userfs", "fs"}};
  for (const Part &p : parts) {
    SCOPED_TRACE(p.name);
    int index = index_of(dev, p.name);
    ASSERT_GE(index, 0);
    if (std::string(p.kind) == "fs") {
      r = run({TREECMP, dev + "/.sim/fs/" + p.name, fw + "/new/" + p.name});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      continue;
    }
    std::string image = read_file(fw + "/new/" + p.name + ".img");
    std::string content = std::string(p.kind) == "kftl"
                              ? read_file(dev + "/dev/kftl" + std::to_string(index))
                              : run({kBin + "/flashimg", "dump", dev + "/dev/mtd" + std::to_string(index)}).out;
    EXPECT_EQ(content.substr(0, image.size()), image);
  }
}

// Without the NV service the installer would wait for ever for its settings:
// devroot says so before it starts the program, and stops a run whose NV
// request finds nobody to answer, with exit status 2.
TEST(LayoutDevice, RootWithoutNvServiceSaysSoAndDoesNotHang) {
  TempDir dir;
  const std::string dev = dir / "device";
  RunResult r = run({DEVROOT, "create", dev, "--bin", kBin + "/fota_ulo", "--fotaflag", "--mtd", "updateflag:512K"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string note = "has no NV service (/sbin/nvserviced), so fota_ulo would wait for ever";
  const std::string stopped = "devroot: stopped /usr/bin/fota_ulo: it waits for an answer of the NV service";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool noted, stopped;
  } cases[] = {
      {{"--", "/usr/bin/fota_ulo", "-u", "verify"}, 2, true, true},
      {{"--", "/usr/bin/fota_ulo", "-v"}, 0, true, false},
      {{"--no-nv-check", "--", "/usr/bin/fota_ulo", "-v"}, 0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    std::vector<std::string> args = {DEVROOT, "run", dev};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find(note) != std::string::npos, c.noted) << r.err;
    EXPECT_EQ(r.err.find(stopped) != std::string::npos, c.stopped) << r.err;
    if (c.noted) {
      // What a complete device needs.
      EXPECT_NE(r.err.find("devroot create DIR --layout FILE"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("--nv cfg:cr_inner_version="), std::string::npos) << r.err;
    }
  }
}

}  // namespace
