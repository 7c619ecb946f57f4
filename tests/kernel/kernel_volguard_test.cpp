// volguard on the real kernel: the boot-time check of the JFFS2 volumes with
// the device build's volguard, the real mount, and rebuilds from the factory
// image (an image mkfs.jffs2 made) on nandsim's NAND with a bad block.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/kernel/kernel_backend.h"
#include "simdevice/treecompare/tree_compare.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using simdevice::host::read_file;
using simdevice::host::write_file;

class KernelVolguard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!simdevice::kernel::selected()) GTEST_SKIP() << "volumes that mount or not on real flash need the kernel";
    // The factory tree and its image; the volume holds other files before.
    for (const auto &[tree, files] : {std::pair{"factory", 3}, std::pair{"used", 5}}) {
      const std::string conf = dir_ / tree + "/conf";
      fs::create_directories(conf);
      for (int i = 0; i < files; ++i)
        write_file(conf + "/setting" + std::to_string(i), std::string(3000 + i, static_cast<char>('a' + i)));
    }
    fs::create_directories(dir_ / "ro");
    write_file(dir_ / "ro/nv.ro", "read-only settings\n");
    ASSERT_EQ(simdevice::host::run({"mkfs.jffs2", "-l", "-n", "-p", "-e", "0x20000", "-r", dir_ / "factory", "-o",
                                    dir_ / "factory.img"}),
              0);
    // JFFS2 on NAND needs five erase blocks at least.
    write_file(dir_ / "layout.json", R"({"partitions": [
      {"name": "updateflag", "kind": "mtd", "size": "512K"},
      {"name": "userdata", "kind": "fs", "size": "1M", "bad": [2], "tree": "used", "mount_point": "/mnt/userdata", "mount_type": "jffs2"},
      {"name": "nvrofs", "kind": "fs", "size": "1M", "tree": "ro", "mount_point": "/mnt/nvrofs", "mount_type": "jffs2"}
    ]})");
    plan_.layout(dir_ / "layout.json").bin(std::string(BIN_DIR) + "/volguard").nvarea();
    plan_.file(dir_ / "factory.img", "/etc_ro/ap_userdata.img");
  }

  simdevice::RunResult volguard() {
    simdevice::RunOptions o;
    o.capture = true;
    return simdevice::run_in_device(dev_, {"/usr/bin/volguard"}, o);
  }

  testsupport::TempDir dir_;
  std::string dev_ = dir_ / "device";
  simdevice::DevicePlan plan_;
};

// The user-data volume's flash holds garbage without a JFFS2 node: the real
// mount refuses it, volguard rebuilds it from the factory image, and the
// read-only volume keeps its files.
TEST_F(KernelVolguard, VolumeThatDoesNotMountIsRebuiltFromItsFactoryImage) {
  plan_.corrupt("userdata");
  simdevice::create_device(dev_, plan_);
  const simdevice::RunResult r = volguard();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("mount"), std::string::npos) << r.output;
  EXPECT_EQ(simdevice::tree_differences(dev_ + "/.sim/fs/userdata", dir_ / "factory", 5), "") << r.output;
  EXPECT_EQ(simdevice::tree_differences(dev_ + "/.sim/fs/nvrofs", dir_ / "ro", 5), "") << r.output;
  EXPECT_FALSE(fs::exists(dev_ + "/cache/volguard_rebuild_userdata")) << r.output;
}

// A sound volume with a damaged settings area (its working and backup copies
// shorter than the factory settings): the volume is rebuilt all the same.
TEST_F(KernelVolguard, DamagedSettingsAreaRebuildsASoundVolume) {
  simdevice::create_device(dev_, plan_);
  write_file(dev_ + "/etc_rw/psnv/rw_work", "factory_setting_001=7\n");
  write_file(dev_ + "/etc_rw/psnv/rw_backup", "factory_setting_001=7\n");
  const simdevice::RunResult r = volguard();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("corrupted"), std::string::npos) << r.output;
  EXPECT_EQ(simdevice::tree_differences(dev_ + "/.sim/fs/userdata", dir_ / "factory", 5), "") << r.output;
}

// A sound volume and settings area: nothing is rebuilt.
TEST_F(KernelVolguard, SoundVolumesAreLeftAsTheyAre) {
  simdevice::create_device(dev_, plan_);
  const simdevice::RunResult r = volguard();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(simdevice::tree_differences(dev_ + "/.sim/fs/userdata", dir_ / "used", 5), "") << r.output;
}

}  // namespace
