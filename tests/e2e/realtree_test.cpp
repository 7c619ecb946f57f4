// A file-list upgrade of a real tree that no one here made: the installed files
// of a set of Debian packages (debian_trees.h), from their oldest to their
// newest version on the mirror. The package builder diffs the two archives, a
// simulated device holding the old tree runs the passes its boot flag asks,
// and the mounted tree must then be the new one: every file's bytes, modes and
// link targets, no entry extra or missing, status 2, the work folder gone, the
// boot flag back on the main system.
//
// Then power cuts on a second device, whose /cache and tree sit on the
// power-loss layer: strace kills the pass on entering an fsync of the file an
// "M" line is patching, first half-way through the segments of the largest
// in-place rewrite (its last segment write not durable), then, in the rerun,
// right after the new content of a whole-file patch half-way down the M lines
// (its line still in progress). Each cut must land on its line and leave every
// other file old or new; the runs after the last cut must reach the end state
// above.
//
//   realtree_test [WORK]
//     WORK keeps the downloaded .debs and the two archives across runs
//     (default: the build's realtree folder); each run's devices go in a
//     temporary folder under it, removed at the end unless REALTREE_KEEP is set.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/state/device_state.h"
#include "simdevice/treecompare/tree_compare.h"
#include "tests/e2e/debian_trees.h"
#include "tests/support/sweep.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBin = BIN_DIR;
const std::string kFs = "userfs";
const std::string kMountPoint = "/mnt/" + kFs;

std::string g_keep = kBin + "/../realtree";

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void say(const std::string &text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// This run's folder under WORK.
class RunFolder {
 public:
  explicit RunFolder(const std::string &keep) {
    std::string t = keep + "/run.XXXXXX";
    if (mkdtemp(t.data()) != nullptr) path_ = t;
  }
  ~RunFolder() {
    if (path_.empty()) return;
    if (std::getenv("REALTREE_KEEP") != nullptr) {
      std::printf("kept %s\n", path_.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RunFolder(const RunFolder &) = delete;
  RunFolder &operator=(const RunFolder &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A run is a boot: its status is the device's business. The console is kept
// beside the device for a kept run.
std::string on_device(const std::string &dev, const std::string &console, const std::vector<std::string> &argv,
                      const std::vector<std::string> &wrap = {}) {
  simdevice::RunOptions o;
  o.capture = true;
  o.nv_check = true;
  o.wrap = wrap;
  const simdevice::RunResult r = simdevice::run_in_device(dev, argv, o);
  simdevice::host::write_file(console, r.output);
  return r.output;
}

simdevice::FlashPartition partition(const std::string &name, uint64_t size) {
  simdevice::FlashPartition p;
  p.name = name;
  p.size = size;
  return p;
}

std::string tree_of(const std::string &dev) { return dev + "/.sim/fs/" + kFs; }

simdevice::DeviceState state_of(const std::string &dev, std::string *why) {
  return simdevice::read_device_state(dev, why);
}

std::string status_text(const simdevice::DeviceState &s) { return s.status ? std::to_string(*s.status) : "none"; }

// The end state: "" or why not.
std::string end_state(const std::string &dev, const std::string &new_tree) {
  std::string why;
  const simdevice::DeviceState s = state_of(dev, &why);
  if (!why.empty()) return "device state: " + why;
  if (s.status != 2) return "status " + status_text(s);
  if (s.work_folder) return "work folder left";
  if (fs::exists(fs::symlink_status(dev + "/tmp/" + kFs)) || fs::exists(fs::symlink_status(dev + "/tmp/" + kFs + ".zip")))
    return "unpacked payload left in /tmp";
  if (simdevice::loader_target(s) != "main") return "boot flag not on the main system";
  if (std::string diff = simdevice::tree_differences(tree_of(dev), new_tree, 10); !diff.empty()) return "tree: " + diff;
  return "";
}

// The paths of the M lines a console shows the installer starting, in order.
std::vector<std::string> m_paths(const std::string &console) {
  static const std::string kTag = "file_list:M;";
  std::vector<std::string> paths;
  for (size_t at = console.find(kTag); at != std::string::npos; at = console.find(kTag, at)) {
    at += kTag.size();
    const size_t end = console.find_first_of(";\n", at);
    paths.push_back(console.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return paths;
}

// The last file-list line a console shows the installer starting.
std::string last_line(const std::string &console) {
  static const std::string kTag = "file_list:";
  std::string last;
  size_t line = 0;
  while (line < console.size()) {
    size_t end = console.find('\n', line);
    if (end == std::string::npos) end = console.size();
    const size_t at = console.find(kTag, line);
    if (at != std::string::npos && at < end) last = console.substr(at + kTag.size(), end - at - kTag.size());
    line = end + 1;
  }
  return last;
}

// How often each file under top was synced, from an "strace -y" trace.
std::map<std::string, int> fsyncs_by_file(const std::string &trace, const std::string &top) {
  std::map<std::string, int> n;
  const std::string text = simdevice::host::read_file(trace);
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(line, end - line);
    line = end + 1;
    // fsync(FD<TOP/PATH>) ...
    if (!l.starts_with("fsync(")) continue;
    size_t p = 6;
    const size_t digits = p;
    while (p < l.size() && l[p] >= '0' && l[p] <= '9') ++p;
    if (p == digits || l.compare(p, top.size() + 2, "<" + top + "/") != 0) continue;
    p += top.size() + 2;
    const size_t close = l.rfind(">)");
    if (close == std::string::npos || close < p) continue;
    ++n[l.substr(p, close - p)];
  }
  return n;
}

struct CutPoint {
  std::string path;
  int k = 0;  // the kth fsync of path
};

// In list order: the file with the most synced segments, half-way through
// them; the middle one of the files synced once, right after its write.
std::vector<CutPoint> cut_points(const std::map<std::string, int> &synced, const std::vector<std::string> &m) {
  auto count = [&](const std::string &p) {
    auto it = synced.find(p);
    return it == synced.end() ? 0 : it->second;
  };
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < m.size(); ++i) at[m[i]] = i;
  std::vector<CutPoint> cuts;
  if (!m.empty()) {
    std::string big = m.front();
    for (const std::string &p : m)
      if (count(p) > count(big) || (count(p) == count(big) && p < big)) big = p;
    if (count(big) >= 3) cuts.push_back({big, (count(big) + 1) / 2});
  }
  std::vector<std::string> once;
  for (const std::string &p : m)
    if (count(p) == 1) once.push_back(p);
  if (!once.empty()) cuts.push_back({once[once.size() / 2], 1});
  std::stable_sort(cuts.begin(), cuts.end(), [&](const CutPoint &a, const CutPoint &b) { return at[a.path] < at[b.path]; });
  return cuts;
}

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Regular files of tree whose bytes are neither those of old nor those of
// new, in path order; *seen counts the regular files looked at.
std::vector<std::string> files_between(const std::string &old_tree, const std::string &new_tree,
                                       const std::string &tree, size_t *seen) {
  std::vector<std::string> between;
  *seen = 0;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    ++*seen;
    const std::string rel = it->path().string().substr(tree.size() + 1);
    const uintmax_t size = it->file_size();
    std::string bytes;
    bool read = false, matches = false;
    for (const std::string &side : {old_tree, new_tree}) {
      const fs::path p = side + "/" + rel;
      const fs::file_status st = fs::symlink_status(p);
      if (!fs::is_regular_file(st) || fs::file_size(p) != size) continue;
      if (!read) bytes = simdevice::host::read_file(it->path().string()), read = true;
      if (simdevice::host::read_file(p.string()) == bytes) {
        matches = true;
        break;
      }
    }
    if (!matches) between.push_back(rel);
  }
  std::sort(between.begin(), between.end());
  return between;
}

// The value after "key: " up to the last ";" of its line, or to its end.
std::string report_field(const std::string &report, const std::string &key, bool to_semicolon) {
  const size_t at = report.find(key + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  const std::string line = report.substr(from, report.find('\n', from) - from);
  if (!to_semicolon) return line;
  const size_t semi = line.rfind(';');
  return semi == std::string::npos ? "" : line.substr(0, semi);
}

class RealTree {
 public:
  void run() {
    const Clock::time_point start = Clock::now();
    std::string version;
    ASSERT_EQ(simdevice::host::run({"strace", "-V"}, &version), 0) << "strace is not on PATH";
    std::error_code ec;
    fs::create_directories(g_keep, ec);
    keep_ = fs::canonical(g_keep, ec).string();
    ASSERT_FALSE(ec) << g_keep << ": " << ec.message();
    RunFolder folder(keep_);
    ASSERT_FALSE(folder.path().empty()) << "cannot make a folder in " << keep_;
    work_ = folder.path();

    ASSERT_NO_FATAL_FAILURE(trees());
    ASSERT_NO_FATAL_FAILURE(package());
    ASSERT_NO_FATAL_FAILURE(upgrade());
    ASSERT_NO_FATAL_FAILURE(power_cuts());

    say("== summary");
    std::string indented;
    for (size_t at = 0; at < trees_report_.size();) {
      const size_t end = trees_report_.find('\n', at);
      indented += "  " + trees_report_.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
      at = end == std::string::npos ? trees_report_.size() : end + 1;
    }
    std::printf("%s", indented.c_str());
    say("  package " + std::to_string(fs::file_size(package_)) + " bytes, built in " + std::to_string(build_ms_) + " ms");
    say("  lines: " + kinds_);
    say("  changed files: " + ways_);
    say("  system pass: " + std::to_string(pass_ms_) + " ms (traced for fsyncs)");
    say("  power cuts: " + std::to_string(cuts_done_) + ", end state reached in " + std::to_string(cut_ms_) + " ms");
    say("  whole test: " + std::to_string(ms_since(start) / 1000) + " s");
  }

 private:
  void trees() {
    say("== Debian package trees");
    try {
      const debiantrees::Trees t = debiantrees::make_trees(keep_ + "/trees", debiantrees::Options::from_environment());
      old_tar_ = t.old_tar;
      new_tar_ = t.new_tar;
      trees_report_ = t.report;
    } catch (const std::exception &e) {
      FAIL() << "debian_trees: " << e.what();
    }
    std::printf("%s", trees_report_.c_str());
    // The trees as folders, for the checks of every file.
    old_ = work_ + "/old";
    new_ = work_ + "/new";
    for (const auto &[tar, dir] : {std::pair{old_tar_, old_}, std::pair{new_tar_, new_}}) {
      fs::create_directories(dir);
      ASSERT_EQ(simdevice::host::run({"tar", "-xpf", tar, "--numeric-owner", "-C", dir}), 0) << "cannot unpack " << tar;
    }
  }

  void package() {
    const std::string manifest = work_ + "/manifest.json";
    simdevice::host::write_file(manifest, R"({
  "src_version": "ROUTER_V1.0.0", "dst_version": "ROUTER_V1.0.1",
  "delta_version": 3, "hash": "sha256",
  "layout": {"partitions": [{"name": "updateflag", "kind": "mtd", "size": "256K"},
                            {"name": ")" + kFs + R"(", "kind": "fs", "size": "64M"}]},
  "recovery": [],
  "system": [{"name": ")" + kFs + R"(", "type": "fs"}],
  "mounts": [{"name": ")" + kFs + R"(", "mount_point": ")" + kMountPoint + R"(", "mount_type": "jffs2"}],
  "partitions": [
    {"name": ")" + kFs + R"(", "method": "file_list", "old": ")" + old_tar_ + R"(", "new": ")" + new_tar_ +
                                                    R"(", "memory_budget": 8388608}
  ]
}
)");
    say("== package");
    package_ = work_ + "/delta.package";
    const Clock::time_point t = Clock::now();
    const testsupport::RunResult r = testsupport::run({kBin + "/fota_pkgbuild", manifest, "-o", package_});
    build_ms_ = ms_since(t);
    std::printf("%s", r.out.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    kinds_ = report_field(r.out, "lines", true);
    ways_ = report_field(r.out, "changed files", false);
    ASSERT_FALSE(kinds_.empty()) << "the builder's report has no line counts";
  }

  // A device holding the old tree, the package in /cache, the checks of the
  // verify pass satisfied; the recovery pass leaves the boot flag on recovery.
  void make_device(const std::string &dev, bool powerloss) {
    simdevice::DevicePlan plan;
    plan.bin(kBin + "/fota_ulo")
        .bin(kBin + "/nvserviced", "/sbin/nvserviced")
        .fotaflag()
        .nv("cfg", "cr_inner_version", "ROUTER_V1.0.0")
        .nv("cfg", "fota_update_space_threshold", "1024")
        .file(package_, "/cache/kovo_fota/delta.package")
        .mtd(partition("updateflag", 256u << 10))
        .mtd(partition(kFs, 64u << 20))
        .fs(kFs, old_tar_);
    if (powerloss) plan.powerloss(kBin + "/powerfs");
    try {
      simdevice::create_device(dev, plan);
    } catch (const std::exception &e) {
      FAIL() << "cannot make the device " << dev << ": " << e.what();
    }
    const std::string diff = simdevice::tree_differences(tree_of(dev), old_, 5);
    ASSERT_TRUE(diff.empty()) << "the new device does not hold the old tree:\n" << diff;
    const std::string verify = on_device(dev, dev + ".verify", {"/usr/bin/fota_ulo", "-u", "verify"});
    std::string verdict = simdevice::host::read_file(dev + "/tmp/check_fota_package");
    while (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
    ASSERT_EQ(verdict, "1") << "verification refused the package\n" << testsupport::last_lines(verify, 20);
    on_device(dev, dev + ".recovery", {"/usr/bin/fota_ulo", "-u", "recovery"});
  }

  void upgrade() {
    say("== upgrade on the device");
    const std::string dev = work_ + "/device";
    ASSERT_NO_FATAL_FAILURE(make_device(dev, false));
    // Every fsync the pass makes, with its file: the cut points come from it.
    int passes = 0;
    std::string console;
    const int runs = simdevice::run_until_main(
        dev,
        [&] {
          ++passes;
          const Clock::time_point t = Clock::now();
          console = on_device(dev, work_ + "/system." + std::to_string(passes), {"/usr/bin/fota_ulo", "-u", "system"},
                              {"strace", "-qq", "-y", "-o", work_ + "/fsync." + std::to_string(passes), "-e", "trace=fsync"});
          pass_ms_ += ms_since(t);
          if (passes == 1) first_console_ = console;
        },
        4);
    const std::string why = end_state(dev, new_);
    ASSERT_TRUE(why.empty()) << "the upgrade does not reach the new tree: " << why << "\n" << testsupport::last_lines(console, 30);
    say("upgrade: " + std::to_string(runs) + " system pass(es), " + std::to_string(pass_ms_) +
        " ms, tree equal to the new one");
    first_trace_ = work_ + "/fsync.1";
    first_mount_ = dev + kMountPoint;
  }

  void power_cuts() {
    const std::vector<CutPoint> points =
        cut_points(fsyncs_by_file(first_trace_, first_mount_), m_paths(first_console_));
    if (points.size() < 2) {
      std::string have;
      for (const CutPoint &c : points) have += c.path + " " + std::to_string(c.k) + "\n";
      FAIL() << "no cut points in the middle of the M lines (have: " << have << ")";
    }

    say("== power cuts");
    const std::string cut = work_ + "/cut";
    ASSERT_NO_FATAL_FAILURE(make_device(cut, true));
    const Clock::time_point t = Clock::now();
    int run = 0;
    for (const CutPoint &point : points) {
      ++run;
      const std::string k = std::to_string(point.k);
      const std::string console =
          on_device(cut, cut + ".run." + std::to_string(run), {"/usr/bin/fota_ulo", "-u", "system"},
                    {"strace", "-qq", "-o", cut + ".strace." + std::to_string(run), "-P", cut + kMountPoint + "/" + point.path,
                     "-e", "trace=fsync", "-e", "inject=fsync:signal=KILL:when=" + k});
      const std::string stopped_at = last_line(console);
      std::string why;
      const simdevice::DeviceState s = state_of(cut, &why);
      ASSERT_TRUE(why.empty()) << why;
      ASSERT_TRUE(s.status != 2 && stopped_at.starts_with("M;" + point.path + ";"))
          << "run " << run << " was not cut at fsync " << k << " of " << point.path << " (status " << status_text(s)
          << ", last line " << stopped_at.substr(0, 100) << ")";
      // Every file but the one of the line cut (and its hard links) is old or new.
      size_t seen = 0;
      const std::vector<std::string> between = files_between(old_, new_, tree_of(cut), &seen);
      ASSERT_GT(seen, 0u) << "no files in " << tree_of(cut);
      std::string stray;
      for (const std::string &f : between)
        if (!same_file(tree_of(cut) + "/" + f, tree_of(cut) + "/" + point.path)) stray += " " + f;
      ASSERT_TRUE(stray.empty()) << "after the cut at fsync " << k << " of " << point.path
                                 << ", files neither old nor new:" << stray;
      say("run " + std::to_string(run) + ": cut at fsync " + k + " of " + point.path +
          "; files neither old nor new: " + std::to_string(between.size()));
      ++cuts_done_;
    }
    std::string console;
    simdevice::run_until_main(
        cut, [&] { console = on_device(cut, cut + ".run." + std::to_string(++run), {"/usr/bin/fota_ulo", "-u", "system"}); },
        3);
    const std::string why = end_state(cut, new_);
    ASSERT_TRUE(why.empty()) << "after " << cuts_done_ << " cuts and " << run - cuts_done_ << " more run(s): " << why
                             << "\n" << testsupport::last_lines(console, 30);
    cut_ms_ = ms_since(t);
    say("power cuts: " + std::to_string(cuts_done_) + " cuts, then " + std::to_string(run - cuts_done_) +
        " run(s) to the end; tree equal to the new one (" + std::to_string(cut_ms_) + " ms)");
  }

  std::string keep_, work_, old_tar_, new_tar_, old_, new_, trees_report_, package_, kinds_, ways_;
  std::string first_console_, first_trace_, first_mount_;
  long long build_ms_ = 0, pass_ms_ = 0, cut_ms_ = 0;
  int cuts_done_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  // WORK: the first word that is not an option (GoogleTest's start with "-").
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') {
      g_keep = argv[i];
      break;
    }
  return sweep::main(argc, argv, [] {
    sweep::add_case("RealTree", "DebianPackagesUpgradeByFileList", [] { RealTree().run(); });
  });
}
