// Helpers for tests: running programs with their output captured, files as bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int status = -1;      // exit status, or 128 + signal number
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs argv[0] (a path, no PATH search) with the given arguments, standard
// input from /dev/null, and waits for it.
RunResult run(const std::vector<std::string> &argv);

std::string read_file(const std::string &path);
std::vector<uint8_t> read_bytes(const std::string &path);
void write_file(const std::string &path, const std::string &content);
void write_bytes(const std::string &path, const std::vector<uint8_t> &content);
// Image-like bytes: runs that repeat with the offset, broken by pseudo-random
// ones, so that patches between two versions stay small but not trivial.
std::vector<uint8_t> firmware_image(size_t size, uint32_t seed);
// n bytes of std::mt19937(seed), a byte a draw: incompressible, the same for a seed.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed);
bool exists(const std::string &path);

// A fresh empty folder under the host's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fixture owning a fresh temporary folder.
class TempDirTest : public ::testing::Test {
 protected:
  std::string path(const std::string &name) const { return tmp_ / name; }

  TempDir tmp_;
  std::filesystem::path dir_{tmp_.path()};
};

// True when text is a log time stamp: decimal seconds, a colon, six digits.
bool is_time_stamp(const std::string &text);

// Position of the first log prefix "[<stamp>][fota_ulo] [<op>-<line>]: " in
// text, or npos.
size_t find_log_prefix(const std::string &text, const std::string &op);

// A log from the moment of construction on: the installer's log file, or the
// device layer's messages (common/device_log.h), caught while the watch lives
// for the tests of devices/, which have no installer log. Messages are matched
// by operation name and text: "[<op>-<line>]: <text>".
class LogWatch {
 public:
  explicit LogWatch(std::string path = "/cache/kovo_fota/ulo.log");
  struct DeviceLayer {};
  explicit LogWatch(DeviceLayer);
  ~LogWatch();
  LogWatch(const LogWatch &) = delete;
  LogWatch &operator=(const LogWatch &) = delete;

  // Forgets what was logged so far.
  void restart();
  std::string text() const;
  // How often op logged exactly this message text.
  int count(const std::string &op, const std::string &msg) const;
  bool has(const std::string &op, const std::string &msg) const { return count(op, msg) > 0; }

 private:
  std::string path_;
  bool device_layer_ = false;
  size_t start_;
};

// Number of non-overlapping occurrences of needle in haystack.
size_t count_of(const std::string &haystack, const std::string &needle);

// The last n lines of text (a console's end, for a failure message).
std::string last_lines(const std::string &text, size_t n);

}  // namespace testsupport
