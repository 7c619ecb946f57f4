// Torture: every update scenario against every cut point, on devices whose
// work folder loses what a power loss loses (the power-loss layer over
// /cache), and the whole update of the sample firmware in situations that are
// not power cuts (torture_cuts.cpp and torture_device.cpp say which and how
// each device is judged). One GoogleTest case per cut point or situation; a
// table per kind at the end.
//
//   FOTA_SWEEP_SAMPLE=K  every K-th cut point of each kind (flash operations,
//                        the system-call points), every K-th case of a device
//                        scenario (default 40; 1 for all of them)
//   FOTA_SWEEP_FROM=P    the sample's start (see tests/support/sweep.h)
//   FOTA_SWEEP_JOBS=N    cases run in N processes at once
//   TORTURE_SYSCALLS=M   cut points over the installer's system calls per
//                        pass in a full run (default 40)
//   TORTURE_KEEP=DIR     bricked and stuck devices are kept there
//   --gtest_filter       scenarios and variants by name: the suites
//                        TortureCut<Scenario> and TortureDevice<Scenario>,
//                        cases <variant>_<cut point>
#include "tests/e2e/torture_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "devices/nand_model.h"
#include "simdevice/device/host.h"
#include "simdevice/state/device_state.h"

namespace torture {

namespace fs = std::filesystem;

namespace {

std::string g_work;

const sweep::Sample &sample() {
  static const sweep::Sample s = sweep::Sample::from_environment(40);
  return s;
}

void fail(const std::string &why) { throw std::runtime_error(why); }

}  // namespace

const std::string &work_dir() { return g_work; }

std::string bin(const std::string &program) { return std::string(BIN_DIR) + "/" + program; }

std::vector<size_t> picks(size_t n) {
  std::vector<size_t> out;
  if (n == 0) return out;
  const uint64_t every = sample().every;
  for (size_t i = (sample().from - 1) % every % n; i < n; i += every) out.push_back(i);
  return out;
}

std::vector<size_t> spread(size_t n, uint64_t m) {
  std::vector<size_t> out;
  if (n == 0 || m == 0) return out;
  const size_t step = (n + m - 1) / m;
  for (size_t i = 0; i < n; i += step) out.push_back(i);
  return out;
}

uint64_t syscall_points() {
  uint64_t m = 40;
  if (const char *v = std::getenv("TORTURE_SYSCALLS"); v != nullptr && *v != '\0') {
    char *end = nullptr;
    m = std::strtoull(v, &end, 10);
    if (*end != '\0') {
      std::fprintf(stderr, "torture: TORTURE_SYSCALLS takes a number, not '%s'\n", v);
      std::exit(2);
    }
  }
  return m;
}

bool suite_wanted(const std::string &suite) {
  const std::string filter = testing::GTEST_FLAG(filter);
  // Negative patterns only leave cases out; an empty positive part is "*".
  const std::string positive = filter.substr(0, filter.find('-'));
  if (positive.empty()) return true;
  std::istringstream patterns(positive);
  for (std::string p; std::getline(patterns, p, ':');) {
    const std::string fixed = p.substr(0, p.find_first_of("*?"));
    const size_t dot = fixed.find('.');
    if (dot != std::string::npos ? fixed.substr(0, dot) == suite : (suite + ".").starts_with(fixed)) return true;
  }
  return false;
}

void register_suite(const std::string &suite, const std::function<void()> &fn) {
  if (!suite_wanted(suite)) return;
  try {
    fn();
  } catch (const std::exception &e) {
    const std::string why = e.what();
    sweep::add_case(suite, "setup", [why] { FAIL() << "the scenario cannot be set up: " << why; });
  }
}

void flip_bytes(const std::string &path, uint64_t offset, size_t n) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string b(n, '\0');
  if (!f.seekg(static_cast<std::streamoff>(offset)) || !f.read(b.data(), static_cast<std::streamsize>(n)))
    fail(path + ": cannot read " + std::to_string(n) + " bytes at " + std::to_string(offset));
  for (char &c : b) c = static_cast<char>(c ^ 0xa5);
  if (!f.seekp(static_cast<std::streamoff>(offset)) || !f.write(b.data(), static_cast<std::streamsize>(n)) || !f.flush())
    fail(path + ": cannot write");
}

std::string flash_dump(const std::string &root, int index) { return partition_content(root, index, false); }

std::string partition_content(const std::string &root, int index, bool kftl) {
  std::string why;
  std::string content = simdevice::partition_content(root, index, kftl, &why);
  if (!why.empty()) fail(why);
  return content;
}

bool holds(const std::string &content, const std::string &image) {
  return content.size() >= image.size() && content.compare(0, image.size(), image) == 0;
}

// ---------------------------------------------------------------- a case's device

CaseDevice::CaseDevice(const std::string &template_dir) {
  root_ = work_dir() + "/case.XXXXXX";
  if (mkdtemp(root_.data()) == nullptr) fail("cannot make a folder in " + work_dir());
  aside_ = root_ + ".aside";
  fs::create_directory(aside_);
  simdevice::host::copy_tree(template_dir, root_);
}

CaseDevice::~CaseDevice() {
  std::error_code ec;
  fs::remove_all(root_, ec);
  fs::remove_all(aside_, ec);
}

int CaseDevice::run(const std::vector<std::string> &argv, const std::vector<std::string> &wrap) {
  simdevice::RunOptions o;
  o.capture = true;
  o.nv_check = true;
  o.wrap = wrap;
  // A pass that hangs fails its case instead of the sweep's time limit.
  o.time_limit = 600;
  std::string head = "==";
  for (const std::string &a : argv) head += " " + a;
  if (!wrap.empty()) head += " (" + wrap.back() + ")";
  simdevice::RunResult r = simdevice::run_in_device(root_, argv, o);
  last_status_ = r.status;
  log_ += head + "\n" + r.output;
  return r.status;
}

int CaseDevice::pass(const std::string &pass, const std::vector<std::string> &wrap) {
  const int rc = run({"/usr/bin/fota_ulo", "-u", pass}, wrap);
  log_ += "== exit status " + std::to_string(rc) + ", update status " + status_text() + ", boot flag " + boot_target() +
          "\n";
  return rc;
}

std::optional<int> CaseDevice::status() const {
  std::string why;
  return simdevice::read_device_state(root_, &why).status;
}

std::string CaseDevice::status_text() const {
  const std::optional<int> s = status();
  return s ? std::to_string(*s) : "none";
}

std::string CaseDevice::boot_target() const {
  std::string why;
  simdevice::DeviceState s = simdevice::read_device_state(root_, &why);
  return why.empty() ? simdevice::loader_target(s) : "unreadable (" + why + ")";
}

std::string CaseDevice::last_pass_summary() const {
  const size_t last = log_.rfind("== /usr/bin/fota_ulo");
  std::istringstream lines(last == std::string::npos ? log_ : log_.substr(last));
  static const std::regex prefix(R"(^\[[0-9:]+\]\[fota_ulo\] \[[^\]]*\]: )");
  static const std::regex complaint("fail|neither|refused|error|illegal|mismatch|not match|No such");
  static const std::regex noise("^==|[Ll][Ee][Dd]|fail count|upgrade_private_info_sha|<<<<");
  static const std::regex end("<<<<.*(Fail|Success)");
  std::string said, ended;
  for (std::string line; std::getline(lines, line);) {
    line = std::regex_replace(line, prefix, "", std::regex_constants::format_first_only);
    if (said.empty() && std::regex_search(line, complaint) && !std::regex_search(line, noise)) said = line.substr(0, 120);
    if (std::regex_search(line, end)) {
      ended.clear();
      for (char c : line)
        if (c != '<' && c != '>') ended += c;
      ended = ended.substr(0, 100);
    }
  }
  if (said.empty() || ended.empty()) return said + ended;
  return said + " / " + ended;
}

void CaseDevice::keep(const std::string &name) const {
  const char *dir = std::getenv("TORTURE_KEEP");
  if (dir == nullptr || *dir == '\0') return;
  const std::string to = std::string(dir) + "/" + name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::remove_all(to, ec);
  simdevice::host::copy_tree(root_, to);
  simdevice::host::write_file(to + ".log", log_);
}

int run_on(CaseDevice &dev, std::string &pass, int runs, const std::function<void(const std::string &)> &run_pass) {
  const auto one = [&] { run_pass(pass); };
  while (runs < kMaxRuns) {
    if (dev.last_status() != kCutStatus) {
      if (dev.boot_target() == "recovery") {
        pass = "system";
        const int n = simdevice::run_until_main(dev.root(), one, kMaxRuns - runs);
        runs += n;
        if (n > 0) continue;
        break;
      }
      // The main system tries its recovery pass again.
      if (!(pass == "recovery" && dev.status() == 5 && fs::is_directory(dev / "cache/kovo_fota/upgrade_temp"))) break;
    }
    one();
    ++runs;
  }
  return runs;
}

sweep::Table &cut_table() {
  static sweep::Table t("cut scenarios", {"cuts", "reached", "gave-up", "bricked"});
  return t;
}

sweep::Table &device_table() {
  static sweep::Table t("device scenarios", {"cases", "reached", "gave-up", "bricked", "stuck"});
  return t;
}

void count_outcome(sweep::Table &table, const std::string &row, const std::string &outcome) {
  const std::string tried = &table == &cut_table() ? "cuts" : "cases";
  for (const std::string &r : {row, std::string("all")}) {
    table.count(r, tried);
    table.count(r, outcome);
  }
}

void add_row(sweep::Table &table, const std::string &row) { table.count(row, &table == &cut_table() ? "cuts" : "cases", 0); }

}  // namespace torture

int main(int argc, char **argv) {
  std::string work = simdevice::host::env_or("TMPDIR", "/tmp") + "/fota-torture.XXXXXX";
  if (mkdtemp(work.data()) == nullptr) return std::perror("torture"), 2;
  torture::g_work = work;
  const int rc = sweep::main(argc, argv, [] {
    torture::register_cut_scenarios();
    torture::register_device_scenarios();
    // The totals last: the job processes' counts join rows already in order.
    for (sweep::Table *t : {&torture::cut_table(), &torture::device_table()}) {
      if (t->counts().empty()) continue;
      torture::add_row(*t, "all");
      sweep::show(t);
    }
  });
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return rc;
}
