// The device build against the host build: the same update on two simulated
// devices made alike, one running the host's programs and one the ARM
// programs under the emulator. Whatever the programs write must be the same
// bytes on both: the verification result, the resume record and data backup
// left by a power cut in the middle of a partition write, the flash and the
// file-system trees at the end, the update status, the NV requests and replies
// on the queue (each side's own NV service records them), and every line of
// the installer's console and log apart from their time stamps.
//
// Needs the device build: FOTA_ARM_BIN=build-arm/bin (scripts/test-arm.sh sets it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hosttools/pkgbuild/layout.h"
#include "simdevice/device/device.h"
#include "simdevice/state/device_state.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;

const std::string kBin = BIN_DIR;

// Only what the programs read from the machine may differ: time stamps, the
// build date, the clock, and the memory and free space of the host (free's
// table, the /cache file system's statfs).
std::string normal(const std::string &text) {
  static const std::regex stamp(R"(^( *)\[[0-9]+:[0-9]+\])");
  static const std::regex dropped(R"(build date:|current time:|^ *(total +used|Mem:|-/\+ buffers|Swap:)|free block:|free space)");
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, dropped)) continue;
    out += std::regex_replace(line, stamp, "$1", std::regex_constants::format_first_only) + "\n";
  }
  return out;
}

// The NV queue as the device's 32-bit records (requests 2324 bytes, replies
// 1036), thread ids blanked: they are the kernel's.
std::string nv_records(std::string queue, int *count) {
  std::string out;
  *count = 0;
  while (!queue.empty()) {
    uint32_t type = 0;
    std::memcpy(&type, queue.data(), std::min<size_t>(4, queue.size()));
    const bool request = type == 6;
    std::string m = queue.substr(0, request ? 2324 : 1036);
    queue.erase(0, m.size());
    const size_t id = request ? 4 : 0;
    if (m.size() > id) m.replace(id, std::min<size_t>(4, m.size() - id), std::min<size_t>(4, m.size() - id), '\0');
    out += m;
    ++*count;
  }
  return out;
}

struct Side {
  std::map<std::string, std::string> files;  // what the programs wrote, by name
  int nv_messages = 0;
};

class ArmCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *arm = std::getenv("FOTA_ARM_BIN");
    if (arm == nullptr || *arm == '\0') GTEST_SKIP() << "needs FOTA_ARM_BIN, the device build's bin (scripts/test-arm.sh)";
    arm_bin_ = fs::absolute(arm).string();
    ASSERT_EQ(testsupport::run({kBin + "/fota_samplefw", fw()}).status, 0);
    testsupport::RunResult r = testsupport::run({kBin + "/fota_pkgbuild", "--quiet", fw() + "/manifest.json", "-o",
                                                 dir_ / "delta.package"});
    ASSERT_EQ(r.status, 0) << r.err;
    layout_ = pkgbuild::load_layout(fw() + "/layout.json");
  }

  std::string fw() const { return dir_ / "fw"; }

  Side run_side(const std::string &name, const std::string &device_bin) {
    const std::string dev = dir_ / name;
    simdevice::DevicePlan plan;
    plan.bin(kBin + "/fota_ulo").bin(kBin + "/nvserviced", "/sbin/nvserviced").fotaflag();
    plan.nv("cfg", "cr_inner_version", "ROUTER_V1.0.0").nv("cfg", "fota_update_space_threshold", "1024");
    plan.file(dir_ / "delta.package", "/cache/kovo_fota/delta.package").layout(fw() + "/layout.json");
    // The device build stands in for the host's programs of the same name.
    if (device_bin.empty()) unsetenv("DEVROOT_DEVICE_BIN");
    else setenv("DEVROOT_DEVICE_BIN", device_bin.c_str(), 1);
    simdevice::create_device(dev, plan);
    unsetenv("DEVROOT_DEVICE_BIN");

    Side side;
    std::string steps;
    int step = 0;
    simdevice::RunOptions o;
    o.capture = true;
    o.nv_record = "/var/log/nvqueue";
    auto fota = [&](const std::string &pass) {
      simdevice::RunResult r = simdevice::run_in_device(dev, {"/usr/bin/fota_ulo", "-u", pass}, o);
      side.files["console." + std::to_string(++step)] = normal(r.output);
      steps += "-u " + pass + " -> " + std::to_string(r.status) + "\n";
    };
    fota("verify");
    side.files["check_fota_package"] = read_file(dev + "/tmp/check_fota_package");
    fota("recovery");
    // A power cut at the 12th flash operation on cpuap: in the middle of its write.
    simdevice::arm_flash_cut(dev, simdevice::partition_index(dev, "cpuap"), 12);
    fota("system");
    for (const fs::directory_entry &e : fs::directory_iterator(dev + "/cache/kovo_fota/upgrade_temp"))
      side.files["after-cut/" + e.path().filename().string()] = read_file(e.path());
    simdevice::run_until_main(dev, [&] { fota("system"); }, 4);
    std::string why;
    steps += "boot flag asks for " + simdevice::loader_target(simdevice::read_device_state(dev, &why)) + "\n";
    side.files["steps"] = steps;
    side.files["update_status"] = read_file(dev + "/cache/kovo_fota/update_status");
    for (const pkgbuild::LayoutPartition &p : layout_.partitions) {
      const int index = simdevice::partition_index(dev, p.name);
      if (p.kind == pkgbuild::PartitionKind::fs) continue;
      const bool kftl = p.kind == pkgbuild::PartitionKind::kftl;
      std::string why;
      side.files[(kftl ? "kftl" : "mtd") + std::to_string(index)] = simdevice::partition_content(dev, index, kftl, &why);
      EXPECT_EQ(why, "");
    }
    side.files["ulo.log"] = normal(read_file(dev + "/cache/kovo_fota/ulo.log"));
    side.files["nvqueue"] = nv_records(read_file(dev + "/var/log/nvqueue"), &side.nv_messages);
    return side;
  }

  testsupport::TempDir dir_;
  std::string arm_bin_;
  pkgbuild::Layout layout_;
};

TEST_F(ArmCompare, BothBuildsWriteTheSameBytes) {
  const Side host = run_side("host", ""), arm = run_side("arm", arm_bin_);
  EXPECT_NE(host.files.at("steps").find("-u system -> 137"), std::string::npos)
      << "the power cut did not stop the host's pass:\n" << host.files.at("steps");
  // The first request reads "fota_update_space_threshold" from "cfg": fields at their offsets.
  const std::string &q = host.files.at("nvqueue");
  ASSERT_GE(q.size(), 303u);
  EXPECT_EQ(q.substr(20, 4), std::string("cfg\0", 4));
  EXPECT_EQ(q.substr(276, 27), "fota_update_space_threshold");

  size_t bytes = 0;
  for (const auto &[name, content] : host.files) {
    bytes += content.size();
    auto it = arm.files.find(name);
    if (it == arm.files.end()) {
      ADD_FAILURE() << name << ": written by the host build only";
      continue;
    }
    if (it->second == content) continue;
    size_t at = 0;
    while (at < content.size() && at < it->second.size() && content[at] == it->second[at]) ++at;
    ADD_FAILURE() << name << ": the ARM build wrote other bytes, first at offset " << at << " (" << content.size()
                  << " bytes against " << it->second.size() << ")";
  }
  EXPECT_EQ(host.files.size(), arm.files.size()) << "the ARM build wrote files the host build did not";
  for (const pkgbuild::LayoutPartition &p : layout_.partitions) {
    if (p.kind != pkgbuild::PartitionKind::fs) continue;
    testsupport::RunResult r = testsupport::run({TREECMP, "--max", "10", dir_ / ("host/.sim/fs/" + p.name),
                                                 dir_ / ("arm/.sim/fs/" + p.name)});
    EXPECT_EQ(r.status, 0) << "file system " << p.name << " differs:\n" << r.out << r.err;
  }
  std::printf("steps (both builds):\n%scompared: %zu files, %zu bytes, %d NV queue messages\n",
              host.files.at("steps").c_str(), host.files.size(), bytes, host.nv_messages);
}

}  // namespace
