#include "tests/support/sweep.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace sweep {

namespace {

std::vector<Table *> &tables() {
  static std::vector<Table *> all;
  return all;
}

uint64_t env_number(const char *name, uint64_t fallback) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char *end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n == 0) {
    std::fprintf(stderr, "sweep: %s takes a number from 1, not '%s'\n", name, v);
    std::exit(2);
  }
  return n;
}

std::string self() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "the test binary" : exe.string();
}

class Case : public testing::Test {
 public:
  Case(std::string id, std::function<void()> body) : id_(std::move(id)), body_(std::move(body)) {}
  void TestBody() override {
    body_();
    if (HasFailure()) ADD_FAILURE() << "rerun alone: FOTA_SWEEP_SAMPLE=1 " << self() << " --gtest_filter=" << id_;
  }

 private:
  std::string id_;
  std::function<void()> body_;
};

// The counts of every table as lines "TABLE\tROW\tCOLUMN\tN".
void save_counts(const std::string &file) {
  std::ofstream out(file);
  for (size_t t = 0; t < tables().size(); ++t)
    for (const auto &[key, n] : tables()[t]->counts()) out << t << '\t' << key.first << '\t' << key.second << '\t' << n << '\n';
}

void add_counts(const std::string &file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string t, row, column, n;
    if (std::getline(fields, t, '\t') && std::getline(fields, row, '\t') && std::getline(fields, column, '\t') &&
        std::getline(fields, n) && std::stoul(t) < tables().size())
      tables()[std::stoul(t)]->count(row, column, std::stoull(n));
  }
}

}  // namespace

Sample Sample::from_environment(uint64_t default_every) {
  Sample s;
  s.every = env_number("FOTA_SWEEP_SAMPLE", default_every);
  s.from = s.every > 1 ? env_number("FOTA_SWEEP_FROM", 1) : 1;
  return s;
}

Table::Table(std::string title, std::vector<std::string> columns)
    : title_(std::move(title)), columns_(std::move(columns)) {}

void Table::count(const std::string &row, const std::string &column, uint64_t n) {
  if (std::find(rows_.begin(), rows_.end(), row) == rows_.end()) rows_.push_back(row);
  counts_[{row, column}] += n;
}

uint64_t Table::total(const std::string &column) const {
  uint64_t n = 0;
  for (const auto &[key, v] : counts_)
    if (key.second == column) n += v;
  return n;
}

std::string Table::text() const {
  size_t width = 8;
  for (const std::string &r : rows_) width = std::max(width, r.size());
  std::ostringstream out;
  out << title_ << "\n";
  char cell[64];
  std::snprintf(cell, sizeof cell, "  %-*s", static_cast<int>(width), "");
  out << cell;
  for (const std::string &c : columns_) out << "  " << c;
  out << "\n";
  for (const std::string &r : rows_) {
    std::snprintf(cell, sizeof cell, "  %-*s", static_cast<int>(width), r.c_str());
    out << cell;
    for (const std::string &c : columns_) {
      auto it = counts_.find({r, c});
      std::snprintf(cell, sizeof cell, "  %*llu", static_cast<int>(c.size()),
                    static_cast<unsigned long long>(it == counts_.end() ? 0 : it->second));
      out << cell;
    }
    out << "\n";
  }
  return out.str();
}

void add_case(const std::string &suite, const std::string &name, std::function<void()> body) {
  const std::string id = suite + "." + name;
  testing::RegisterTest(suite.c_str(), name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                        [id, body]() -> testing::Test * { return new Case(id, body); });
}

bool set_up(const std::string &suite, const std::string &name, std::string *dir, const std::function<void()> &make) {
  const char *tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fota-" + name + ".XXXXXX";
  try {
    if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("cannot make " + folder);
    *dir = folder;
    make();
    return true;
  } catch (const std::exception &e) {
    add_case(suite, "Setup", [why = std::string(e.what())] { FAIL() << why; });
    return false;
  }
}

void show(Table *table) { tables().push_back(table); }

int main(int argc, char **argv, const std::function<void()> &register_cases) {
  testing::InitGoogleTest(&argc, argv);
  register_cases();
  const uint64_t jobs = env_number("FOTA_SWEEP_JOBS", 1);
  int rc = 0;
  if (jobs <= 1 || testing::GTEST_FLAG(list_tests)) {
    rc = RUN_ALL_TESTS();
  } else {
    // Shards of one registration: the templates made above are shared, and
    // each job's output is shown whole when it ends.
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fota-sweep.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return std::perror("sweep"), 2;
    std::vector<pid_t> pids;
    for (uint64_t i = 0; i < jobs; ++i) {
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        const std::string log = dir + "/job" + std::to_string(i);
        if (!std::freopen((log + ".log").c_str(), "w", stdout)) _exit(2);
        dup2(fileno(stdout), 2);
        setenv("GTEST_TOTAL_SHARDS", std::to_string(jobs).c_str(), 1);
        setenv("GTEST_SHARD_INDEX", std::to_string(i).c_str(), 1);
        const int job_rc = RUN_ALL_TESTS();
        save_counts(log + ".counts");
        std::fflush(nullptr);
        _exit(job_rc);
      }
      pids.push_back(pid);
    }
    for (size_t done = 0; done < pids.size(); ++done) {
      int status = 0;
      const pid_t pid = wait(&status);
      const size_t i = std::find(pids.begin(), pids.end(), pid) - pids.begin();
      if (i == pids.size()) continue;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
      const std::string log = dir + "/job" + std::to_string(i);
      std::ostringstream text;
      text << std::ifstream(log + ".log").rdbuf();
      std::printf("== job %zu of %llu\n%s", i + 1, static_cast<unsigned long long>(jobs), text.str().c_str());
      add_counts(log + ".counts");
    }
    std::filesystem::remove_all(dir);
  }
  if (!testing::GTEST_FLAG(list_tests))
    for (const Table *t : tables()) std::printf("%s", t->text().c_str());
  return rc;
}

}  // namespace sweep
