// Helpers shared by the tests of this folder, on tests/support: a per-test
// temporary folder, file contents as strings, what the log facility wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "installer/util/fota_log.h"
#include "tests/support/test_support.h"
#include "installer/util/testdata/test_pattern.h"

namespace utiltest {

namespace fs = std::filesystem;

// The tests' own names for testsupport's whole-file helpers.
inline constexpr auto slurp = &testsupport::read_file;
inline constexpr auto spit = &testsupport::write_file;

using testsupport::LogWatch;

// A fixture owning a fresh temporary folder.
class TempDirTest : public ::testing::Test {
 protected:
  void TearDown() override {}
  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

}  // namespace utiltest
