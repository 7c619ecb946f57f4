// A device's update state read from the host, through devroot status, at the
// points of an update an operator asks about: before it, between the passes,
// after a cut in the middle of a partition, and at its end.
#include "simdevice/state/device_state.h"

#include "common/partition_kind.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "devices/nand_model.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::run;
using testsupport::RunResult;

const std::string kBin = BIN_DIR;

class DeviceStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({kBin + "/fota_samplefw", fw_}).status, 0);
    ASSERT_EQ(run({kBin + "/fota_pkgbuild", "--quiet", fw_ + "/manifest.json", "-o", package_}).status, 0);
    RunResult r = run({DEVROOT, "create", dev_, "--layout", fw_ + "/layout.json", "--bin-dir", kBin, "--package",
                       package_});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult ulo(const std::string &pass) { return run({DEVROOT, "run", dev_, "--", "/usr/bin/fota_ulo", "-u", pass}); }
  RunResult status(bool json) {
    std::vector<std::string> args = {DEVROOT, "status", dev_};
    if (json) args.push_back("--json");
    return run(args);
  }
  std::string loader_target() {
    std::string why;
    return simdevice::loader_target(simdevice::read_device_state(dev_, &why));
  }
  nlohmann::json state() {
    RunResult r = status(true);
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }

  testsupport::TempDir dir_;
  std::string fw_ = dir_ / "fw", package_ = dir_ / "delta.package", dev_ = dir_ / "device";
};

TEST_F(DeviceStateTest, TellsEachPointOfAnUpdate) {
  nlohmann::json s = state();
  EXPECT_EQ(s["boot_flag"], "main");
  EXPECT_EQ(s["status"], nullptr);
  EXPECT_EQ(s["package"], true);
  EXPECT_EQ(s["work_folder"], nullptr);
  EXPECT_EQ(status(false).out,
            "boot flag    main\nstatus       none\npackage      present\nwork folder  none\n");

  ASSERT_EQ(ulo("verify").status, 0);
  ASSERT_EQ(ulo("recovery").status, 0);
  s = state();
  EXPECT_EQ(s["boot_flag"], "recovery");
  EXPECT_GE(s["boot_flags"].size(), 2u);  // a copy in every good block
  EXPECT_EQ(s["status"], 4);
  EXPECT_EQ(s["status_name"], "recovery_success");

  // Power lost in the middle of cpuap's write: the record says so.
  const int cpuap = simdevice::partition_index(dev_, "cpuap");
  ASSERT_GT(cpuap, 0);
  ASSERT_EQ(run({kBin + "/flashimg", "powercut", dev_ + "/dev/mtd" + std::to_string(cpuap), "16"}).status, 0);
  ASSERT_EQ(ulo("system").status, 137);
  s = state();
  EXPECT_EQ(s["boot_flag"], "recovery");
  ASSERT_EQ(s["records"].size(), 2u);
  for (const auto &r : s["records"]) {
    EXPECT_EQ(r["in_progress"], true) << r;
    EXPECT_EQ(r["upgrade_type"], 1) << r;
    EXPECT_EQ(r["operation"], 1) << r;
  }
  bool backup = false;
  for (const auto &e : s["work_folder"]) backup = backup || (e["name"] == "ulo_fota_data_backup" && e["bytes"] > 0);
  EXPECT_TRUE(backup) << s.dump();
  const std::string text = status(false).out;
  EXPECT_NE(text.find("record       ulo_fota_private_info: partition "), std::string::npos) << text;
  EXPECT_NE(text.find(", in progress\n"), std::string::npos) << text;
  EXPECT_EQ(loader_target(), "recovery");
  // As a device that failed three passes holds it, both copies.
  std::string why;
  ASSERT_GE(simdevice::set_record_fail_count(dev_, 3, &why), 1) << why;
  const nlohmann::json counted = state();
  for (const auto &r : counted["records"]) EXPECT_EQ(r["fail_count"], 3) << r;
  ASSERT_GE(simdevice::set_record_fail_count(dev_, 0, &why), 1) << why;

  ASSERT_EQ(ulo("system").status, 0);
  s = state();
  EXPECT_EQ(s["boot_flag"], "main");
  EXPECT_EQ(s["status"], 2);
  EXPECT_EQ(s["status_name"], "system_success");
  EXPECT_EQ(s["work_folder"], nullptr);
}

// Copies of the flag that disagree (a cut while it was rewritten) are told
// apart; a root that is not one is an error, with status 2.
TEST_F(DeviceStateTest, DisagreeingFlagCopiesAndNoRoot) {
  {
    std::fstream flag(dev_ + "/dev/mtd0", std::ios::in | std::ios::out | std::ios::binary);
    flag.write("FOTA-RECOVERY", 13);
  }
  nlohmann::json s = state();
  EXPECT_EQ(s["boot_flag"], "mixed");
  EXPECT_EQ(s["boot_flags"][0], "recovery");
  EXPECT_EQ(s["boot_flags"][1], "main");
  EXPECT_NE(status(false).out.find("boot flag    mixed (recovery main"), std::string::npos);
  EXPECT_EQ(loader_target(), "recovery");  // the loader reads the first

  RunResult r = run({DEVROOT, "status", dir_ / "absent"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is no device root"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A partition's content as the device reads it: a raw NAND image's good
// blocks in order (the bad one skipped), a KFTL device's bytes as they are.
TEST(PartitionContent, GoodBlocksInOrderAndKftlAsItIs) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "dev");
  NandGeometry g;
  g.erase_size = 2048;
  g.page_size = 512;
  g.bad_blocks = {1};
  ASSERT_EQ(nand_image_create((dir / "dev/mtd0").c_str(), 3 * 2048, g), 0);
  std::string raw(3 * 2048, 'a');
  std::fill(raw.begin() + 2048, raw.begin() + 4096, 'B');
  std::fill(raw.begin() + 4096, raw.end(), 'c');
  {
    std::fstream o(dir / "dev/mtd0", std::ios::binary | std::ios::in | std::ios::out);
    o.write(raw.data(), static_cast<std::streamsize>(raw.size()));
  }
  testsupport::write_file(dir / "dev/kftl0", "kftl bytes");

  std::string why;
  EXPECT_EQ(simdevice::partition_content(dir.path(), 0, false, &why), std::string(2048, 'a') + std::string(2048, 'c'));
  EXPECT_EQ(why, "");
  EXPECT_EQ(simdevice::partition_content(dir.path(), 0, true, &why), "kftl bytes");
  EXPECT_EQ(simdevice::partition_content(dir.path(), 3, false, &why), "");
  EXPECT_NE(why.find("cannot read"), std::string::npos);
  testsupport::write_file(dir / "dev/mtdblock0", "block bytes");
  EXPECT_EQ(simdevice::partition_device_content(dir.path(), 0, PARTITION_TYPE_MTD_BLOCK, &why), "block bytes");
}

// A raw NAND partition's geometry by name from the table, with its bad blocks;
// an image without one is refused, not taken for the default.
TEST(PartitionGeometry, ByNameWithItsBadBlocks) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "dev");
  std::filesystem::create_directories(dir / "proc");
  NandGeometry g;
  g.erase_size = 2048;
  g.page_size = 512;
  g.bad_blocks = {1};
  ASSERT_EQ(nand_image_create((dir / "dev/mtd0").c_str(), 3 * 2048, g), 0);
  std::string why;
  testsupport::write_file(dir / "proc/mtd", "dev:    size   erasesize  name\nmtd0: 00001800 00000800 \"boot\"\n"
                                             "mtd1: 00001800 00000800 \"plain\"\n");
  testsupport::write_file(dir / "dev/mtd1", std::string(3 * 2048, 'x'));
  simdevice::FlashGeometry geometry;
  ASSERT_TRUE(simdevice::partition_geometry(dir.path(), "boot", &geometry, &why)) << why;
  EXPECT_EQ(geometry.size, 3u * 2048);
  EXPECT_EQ(geometry.page, 512u);
  EXPECT_EQ(geometry.bad, std::vector<uint32_t>{1});
  EXPECT_FALSE(simdevice::partition_geometry(dir.path(), "plain", &geometry, &why));
  EXPECT_EQ(geometry.index, 1);
  EXPECT_NE(why.find("no readable geometry"), std::string::npos) << why;
  EXPECT_FALSE(simdevice::partition_geometry(dir.path(), "none", &geometry, &why));
  EXPECT_EQ(geometry.index, -1);
}

// What the dry run asks of a device besides its flash: the NV settings as the
// service answers them (none without it), and /cache's free bytes, the
// power-loss layer's capacity less its file data when the device has one.
TEST_F(DeviceStateTest, SettingsAndRoomAsTheDeviceSeesThem) {
  EXPECT_EQ(simdevice::nv_setting(dev_, "cfg", "cr_inner_version"), "ROUTER_V1.0.0");
  EXPECT_EQ(simdevice::nv_setting(dev_, "cfg", "no_such_setting"), std::nullopt);
  EXPECT_NE(simdevice::fs_tree_folder(dev_, "userfs"), "");
  EXPECT_EQ(simdevice::fs_tree_folder(dev_, "cpuap"), "");
  std::string why;
  EXPECT_GT(simdevice::cache_free_bytes(dev_, &why).value_or(0), 0u) << why;

  const std::string limited = dev_ + "2";
  RunResult r = run({DEVROOT, "create", limited, "--layout", fw_ + "/layout.json", "--bin-dir", kBin, "--package",
                     package_, "--powerloss", kBin + "/powerfs", "--cache-size", "8M"});
  ASSERT_EQ(r.status, 0) << r.err;
  const uint64_t package = std::filesystem::file_size(package_);
  EXPECT_EQ(simdevice::cache_free_bytes(limited, &why), ((8u << 20) - package) / 4096 * 4096) << why;
  std::filesystem::remove(limited + "/sbin/nvserviced");
  EXPECT_EQ(simdevice::nv_setting(limited, "cfg", "cr_inner_version"), std::nullopt);
}

}  // namespace
