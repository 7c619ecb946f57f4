// Helpers shared by the tests of this folder: a per-test temporary folder, file
// contents as strings, and a view of what the log facility wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "installer/util/fota_log.h"
#include "installer/util/testdata/test_pattern.h"

namespace utiltest {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path &path, const std::string &content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The log file as seen from the moment of construction. Messages are checked
// by operation name and text: "[<op>-<line>]: <text>".
class LogWatch {
 public:
  LogWatch() : start_(size_now()) {}

  std::string text() const {
    std::string all = slurp(kFotaLogPath);
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

  // How often op logged exactly this message text.
  int count(const std::string &op, const std::string &msg) const {
    std::string all = text();
    std::string needle = "]: " + msg;
    std::string lead = "[" + op + "-";
    int n = 0;
    for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) {
      size_t open = all.rfind('[', pos);
      if (open != std::string::npos && all.compare(open, lead.size(), lead) == 0) ++n;
    }
    return n;
  }
  bool has(const std::string &op, const std::string &msg) const { return count(op, msg) > 0; }

 private:
  static size_t size_now() {
    std::error_code ec;
    auto n = fs::file_size(kFotaLogPath, ec);
    return ec ? 0 : static_cast<size_t>(n);
  }
  size_t start_;
};

// A fixture owning a fresh temporary folder named after the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("util_test." + std::to_string(::getpid()) + "." + info->test_suite_name() + "." + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

}  // namespace utiltest
