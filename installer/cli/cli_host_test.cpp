// fota_ulo's command line on the host, through its seam: the log and the wake
// lock live in a temporary folder, so a request that should leave them alone
// can be seen not to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/cli/commands.h"
#include "installer/util/fota_log.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::exists;
using testsupport::read_file;

class UloPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock files exist as /sys/power's do; the log folder as /cache/kovo_fota does.
    testsupport::write_file(lock_, "");
    testsupport::write_file(unlock_, "");
  }
  // The run points the log at this fixture's folder; nothing may write there after it.
  void TearDown() override { fota_log_to_file(nullptr); }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "fota_ulo");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = fota_ulo_run(static_cast<int>(args.size()), argv.data(), {log_.c_str(), lock_.c_str(), unlock_.c_str()});
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return status;
  }

  testsupport::TempDir dir_;
  const std::string log_ = dir_ / "ulo.log", lock_ = dir_ / "wake_lock", unlock_ = dir_ / "wake_unlock";
  std::string out_, err_;
};

TEST_F(UloPaths, HelpAndVersionOpenNoLogAndTakeNoLock) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *shown;
  } cases[] = {
      {"long help", {"--help"}, "-h , --help"},
      {"short help", {"-h", "x"}, "-h , --help"},
      {"version", {"--version"}, "Current fota_version is Version3!"},
      {"both", {"-v", "--help"}, "Current fota_version is Version3!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.args), 0);
    EXPECT_NE(out_.find(c.shown), std::string::npos) << out_;
    EXPECT_EQ(out_.find("fopen"), std::string::npos) << out_;
    // The console still gets what the device always printed first.
    EXPECT_NE(out_.find("build date: "), std::string::npos) << out_;
    EXPECT_EQ(err_, "");
    EXPECT_FALSE(exists(log_));
    EXPECT_EQ(read_file(lock_), "");
    EXPECT_EQ(read_file(unlock_), "");
  }
}

// The device's behaviour is kept: a device action (here -c, which only reads
// a folder's free space) logs and holds the lock around its work, and so does
// a command line with nothing valid in it.
TEST_F(UloPaths, DeviceActionsLogAndHoldTheLock) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-c", dir_.path()},
                                               std::vector<std::string>{"--version", "-c", dir_.path()},
                                               std::vector<std::string>{}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    SetUp();
    // The process keeps its log open: each run's records follow the last's.
    const size_t logged = exists(log_) ? read_file(log_).size() : 0;
    run(args);
    EXPECT_NE(read_file(log_).find("build date: ", logged), std::string::npos);
    EXPECT_EQ(read_file(lock_), "fota_upgrade_lock");
    EXPECT_EQ(read_file(unlock_), "fota_upgrade_lock");
  }
}

}  // namespace
