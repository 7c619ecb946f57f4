// The main job ends with the device holding the new firmware, and says so
// in its summary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace {

TEST(Demo, MainJobLeavesEveryPartitionNew) {
  testsupport::TempDir dir;
  testsupport::RunResult r = testsupport::run({FOTA_DEMO, "--json", dir / "summary.json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const nlohmann::json s = nlohmann::json::parse(testsupport::read_file(dir / "summary.json"));
  EXPECT_TRUE(s["all_equal"].get<bool>());
  EXPECT_EQ(s["update_status_name"], "system_success");
  EXPECT_EQ(s["work_folder"], "removed");
  EXPECT_EQ(s["reboots_requested"], 2);
  ASSERT_EQ(s["partitions"].size(), 5u);
  for (const auto &p : s["partitions"]) EXPECT_TRUE(p["equal"].get<bool>()) << p.dump();
  // The outline of each pass, and the work folder gone with the success.
  EXPECT_NE(r.out.find("package signature good"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reboot 2: boot flag asks for the main system"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("work folder kept"), std::string::npos) << r.out;
}

}  // namespace
