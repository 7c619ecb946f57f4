// The NAND model against the kernel: the device build's nand_probe runs one
// sequence of flash operations through the flash seam on a device's
// partition, once on the simulated device (the NAND model) and once on the
// kernel (nandsim, the MTD character device), each on a fresh copy of the
// same device. Every answer must be the same.
//
// Needs the device build's bin (DEVROOT_DEVICE_BIN) and the guest's packages
// (FOTA_KERNEL_KIT); scripts/test-kernel.sh sets both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Backend = simdevice::RunOptions::Backend;

struct Answer {
  std::string operation, result;
};

std::vector<Answer> answers(const std::string &output) {
  std::vector<Answer> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    out.push_back(tab == std::string::npos ? Answer{line, ""} : Answer{line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}

// Operation, model, kernel; differing rows marked with '*'.
std::string table(const std::vector<Answer> &model, const std::vector<Answer> &kernel) {
  size_t width = 9;
  for (const auto *side : {&model, &kernel})
    for (const Answer &a : *side) width = std::max(width, a.operation.size());
  std::string out;
  auto row = [&](const std::string &mark, const std::string &op, const std::string &m, const std::string &k) {
    out += mark + " " + op + std::string(width - op.size() + 2, ' ') + m + "  |  " + k + "\n";
  };
  row(" ", "operation", "model", "kernel");
  for (size_t i = 0; i < std::max(model.size(), kernel.size()); ++i) {
    const Answer m = i < model.size() ? model[i] : Answer{"(none)", "(none)"};
    const Answer k = i < kernel.size() ? kernel[i] : Answer{"(none)", "(none)"};
    const std::string op = m.operation == k.operation ? m.operation : m.operation + " / " + k.operation;
    row(m.operation == k.operation && m.result == k.result ? " " : "*", op, m.result, k.result);
  }
  return out;
}

TEST(NandAgreement, ModelAnswersAsTheKernel) {
  const std::string bin = simdevice::host::env_or("DEVROOT_DEVICE_BIN", "");
  if (bin.empty() || simdevice::host::env_or("FOTA_KERNEL_KIT", "").empty())
    GTEST_SKIP() << "needs DEVROOT_DEVICE_BIN (the device build's bin) and FOTA_KERNEL_KIT (scripts/test-kernel.sh)";
  const std::string probe = bin + "/nand_probe";
  ASSERT_TRUE(fs::is_regular_file(probe)) << probe << " is missing: build the device build";

  testsupport::TempDir dir;
  // The probe's partition sits between two others, so its offsets are not the chip's.
  simdevice::FlashPartition boot("boot", 4 * (128u << 10)), probed("probe", 8 * (128u << 10)),
      spare("spare", 4 * (128u << 10));
  probed.bad = {2};
  spare.bad = {1};
  simdevice::DevicePlan plan;
  plan.mtd(boot).mtd(probed).mtd(spare).bin(probe);
  simdevice::create_device(dir / "template", plan);

  std::string output[2];
  const Backend backends[2] = {Backend::simulated, Backend::kernel};
  for (int side = 0; side < 2; ++side) {
    const std::string dev = dir / (side == 0 ? "model" : "kernel");
    simdevice::host::copy_tree(dir / "template", dev);
    simdevice::RunOptions o;
    o.capture = true;
    o.time_limit = 120;
    o.backend = backends[side];
    const simdevice::RunResult r = simdevice::run_in_device(dev, {"/usr/bin/nand_probe", "1"}, o);
    ASSERT_EQ(r.status, 0) << (side == 0 ? "model" : "kernel") << " run:\n" << r.output;
    output[side] = r.output;
  }
  const std::vector<Answer> model = answers(output[0]), kernel = answers(output[1]);
  ASSERT_GT(model.size(), 40u) << output[0];
  bool same = model.size() == kernel.size();
  for (size_t i = 0; same && i < model.size(); ++i)
    same = model[i].operation == kernel[i].operation && model[i].result == kernel[i].result;
  EXPECT_TRUE(same) << "the NAND model and the kernel answer differently (*):\n" << table(model, kernel);
}

}  // namespace
