// The torture sweep's shared parts: its work folder and sample, a case's
// device (a fresh copy of a template) with its passes and their log, the run
// on after a cut as the device would make it, and the flash as it reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "simdevice/device/device.h"
#include "tests/support/sweep.h"

namespace torture {

inline constexpr int kMaxRuns = 8;
inline constexpr int kCutStatus = 137;  // a pass killed by SIGKILL: the power cut

// The folder holding the templates and the cases' devices, and a program of the build.
const std::string &work_dir();
std::string bin(const std::string &program);

// Indices of the n cases of one kind that the sample takes: every K-th from
// the sample's start, which wraps round a kind shorter than K so that every
// kind keeps one case.
std::vector<size_t> picks(size_t n);
// Indices of m cut points spread over n system calls (every ceil(n/m)-th from
// the first): the full run's, of which a sample takes its picks().
std::vector<size_t> spread(size_t n, uint64_t m);
// System-call cut points per pass in a full run: TORTURE_SYSCALLS, default 40.
uint64_t syscall_points();

// Whether --gtest_filter may select a case of suite: the templates of the
// suites it cannot select are not built.
bool suite_wanted(const std::string &suite);

// Runs fn, which builds a suite's templates and registers its cases; a
// failure there becomes the suite's failing case "setup".
void register_suite(const std::string &suite, const std::function<void()> &fn);

// Flips n bytes (XOR 0xa5) of a file from offset on, in place.
void flip_bytes(const std::string &path, uint64_t offset, size_t n);
// A raw NAND partition's logical content (good blocks only), as flashimg dump gives it.
std::string flash_dump(const std::string &root, int index);
// What an image partition holds: the KFTL file, or the NAND partition's logical content.
std::string partition_content(const std::string &root, int index, bool kftl);
// Whether content begins with image.
bool holds(const std::string &content, const std::string &image);

// One case's device: a fresh copy of a template, removed with this object
// (and its aside folder, for what the case keeps beside it).
class CaseDevice {
 public:
  explicit CaseDevice(const std::string &template_dir);
  ~CaseDevice();
  CaseDevice(const CaseDevice &) = delete;
  CaseDevice &operator=(const CaseDevice &) = delete;

  const std::string &root() const { return root_; }
  std::string operator/(const std::string &rel) const { return root_ + "/" + rel; }
  const std::string &aside() const { return aside_; }

  // One boot of the device running argv, its console added to the log.
  int run(const std::vector<std::string> &argv, const std::vector<std::string> &wrap = {});
  // One boot's pass of fota_ulo.
  int pass(const std::string &pass, const std::vector<std::string> &wrap = {});
  int last_status() const { return last_status_; }

  std::optional<int> status() const;
  std::string status_text() const;  // the number, or "none"
  // What the boot loader starts: "main" or "recovery", or why the flag cannot be read.
  std::string boot_target() const;
  // The last pass's first complaint and how it ended, from its log.
  std::string last_pass_summary() const;

  // With TORTURE_KEEP=DIR, the device and its log are copied to DIR/name.
  void keep(const std::string &name) const;

 private:
  std::string root_, aside_, log_;
  int last_status_ = 0;
};

// Runs the device on as it would after a pass: a cut pass again at the next
// boot, the system pass while the boot flag asks for recovery, and the
// recovery pass again from the main system when it ended with status 5 and
// its work folder kept; at most kMaxRuns runs in all. run_pass runs the pass
// named. The runs made, counting those before (runs).
int run_on(CaseDevice &dev, std::string &pass, int runs, const std::function<void(const std::string &)> &run_pass);

// The sweep's two tables: a row per scenario and variant of the cuts, a row
// per device scenario. Rows show in the order they are added.
sweep::Table &cut_table();
sweep::Table &device_table();
void add_row(sweep::Table &table, const std::string &row);
// A case's outcome ("reached", "gave-up", "bricked", "stuck") in its row and in "all".
void count_outcome(sweep::Table &table, const std::string &row, const std::string &outcome);

void register_cut_scenarios();
void register_device_scenarios();

}  // namespace torture
