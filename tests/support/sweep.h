// Sweeps as GoogleTest suites: one test per case (a cut point, a variant),
// registered at start once the cases are known, sampled the same way in CTest
// and in full runs, with a table of outcomes printed at the end.
//
//   FOTA_SWEEP_SAMPLE=K   every K-th case of each kind (default: the binary's own)
//   FOTA_SWEEP_FROM=P     the sample starts at the P-th (taken modulo K; CI moves it)
//   FOTA_SWEEP_JOBS=N     cases run in N processes at once (default 1)
//
// A failing case says the command that reruns it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sweep {

struct Sample {
  uint64_t every = 1, from = 1;
  // From the environment; default_every when FOTA_SWEEP_SAMPLE is unset.
  static Sample from_environment(uint64_t default_every);
  // Whether the nth case of its kind (from 1) is taken.
  bool takes(uint64_t n) const { return every <= 1 || (n - 1) % every == (from - 1) % every; }
};

// The outcome of each case by row (scenario, variant) and column (reached,
// gave up...). Counts made in the job processes are summed by the first.
class Table {
 public:
  Table(std::string title, std::vector<std::string> columns);
  void count(const std::string &row, const std::string &column, uint64_t n = 1);
  uint64_t total(const std::string &column) const;
  std::string text() const;
  const std::map<std::pair<std::string, std::string>, uint64_t> &counts() const { return counts_; }

 private:
  std::string title_;
  std::vector<std::string> columns_, rows_;
  std::map<std::pair<std::string, std::string>, uint64_t> counts_;
};

// Registers suite.name: body runs the case and fails it with GoogleTest's
// assertions; the failure message gains the command that reruns it.
void add_case(const std::string &suite, const std::string &name, std::function<void()> body);

// A fresh work folder under TMPDIR ("fota-NAME.XXXXXX") in *dir, and the
// sweep's templates made there by make; when either fails, the suite gets one
// case, Setup, that fails saying why, and false comes back. The caller owns
// the folder.
bool set_up(const std::string &suite, const std::string &name, std::string *dir, const std::function<void()> &make);

// The tables printed (and merged over job processes) at the end.
void show(Table *table);

// The binary's main: GoogleTest set up, register() called (it builds the
// templates and adds the cases), the cases run in FOTA_SWEEP_JOBS processes,
// the tables printed. Exit status as RUN_ALL_TESTS's, summed over jobs.
int main(int argc, char **argv, const std::function<void()> &register_cases);

}  // namespace sweep
