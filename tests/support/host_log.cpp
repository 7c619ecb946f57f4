// Linked into the host tests whose code logs through the installer's log
// (fota_host_test INSTALLER_LOG): the run's messages go to a temporary folder,
// never to the device's log file on the host.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "installer/util/fota_log.h"
#include "tests/support/test_support.h"

namespace {

class HostLog : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    path_ = *dir_ / "ulo.log";
    fota_log_to_file(path_.c_str());
  }
  void TearDown() override {
    fota_log_to_file(nullptr);
    dir_.reset();
  }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
  std::string path_;
};

[[maybe_unused]] ::testing::Environment *const g_host_log = ::testing::AddGlobalTestEnvironment(new HostLog);

}  // namespace
