// Power-cut sweep of a file-list upgrade: a system pass that turns a mounted
// tree into the new one with every kind of line (folders and files added and
// deleted, links added, changed and removed, a kind change, a mode change, a
// bsdiff file, a ".lzma" file re-encoded, one file grown and one shrunk through
// several segments). The tree and /cache sit on the power-loss layer, so a cut
// also drops what was not synced. Cut points: every mutating system call of
// the installer that is not a write to its log or console (strace kills it on
// entering the call), and every numbered checkpoint of the segmented rewrite
// (the log write of "**N**"). After each cut:
//   - at most one file of the tree is neither its old nor its new version (the
//     line in progress, which its backup or its segment record can finish);
//   - the pass is run again while the boot flag asks for recovery (every fifth
//     cut point takes a second cut in the first rerun); the tree must then be
//     exactly the new tree, status 2, the work folder gone (or holding only the
//     finished record), the boot flag asking for the main system.
//
// One case per cut point, Cut<N>_<call>_<K> (N its place among all points;
// "_Twice" on every fifth). The cuts with one and with two cuts are sampled
// apart, so that a sample holds both. The programs come from the binary's own
// folder (the build's bin); all the cut points:
//   FOTA_SWEEP_SAMPLE=1 FOTA_SWEEP_JOBS=6 build/bin/fs_powercut_sweep
// FS_POWERCUT_KEEP=1 keeps the work folder (templates, trace, case devices).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/state/device_state.h"
#include "simdevice/treecompare/tree_compare.h"
#include "tests/support/sweep.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

constexpr uint64_t kDefaultSample = 80;
constexpr int kReruns = 4;
const std::string kFs = "userfs";
const std::string kCalls =
    "write,pwrite64,openat,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,fsync,fdatasync,"
    "ftruncate,truncate,symlink,symlinkat,chmod,fchmod,fchmodat";

// ---------------------------------------------------------------- the trees

// Perl's rand (the trees were first made by it, and the sweep's cut points
// follow their bytes): its own drand48, srand(S) seeding (S << 16) + 0x330E.
class PerlRand {
 public:
  explicit PerlRand(uint32_t seed) : x_((static_cast<uint64_t>(seed) << 16) + 0x330E) {}
  // int(rand(limit))
  uint64_t below(double limit) {
    x_ = (x_ * 0x5DEECE66DULL + 0xB) & ((1ULL << 48) - 1);
    return static_cast<uint64_t>(std::ldexp(static_cast<double>(x_), -48) * limit);
  }

 private:
  uint64_t x_;
};

// Deterministic bytes: n of them from seed.
std::string bytes(size_t n, uint32_t seed) {
  PerlRand r(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(r.below(256));
  return s;
}

// The same bytes with every every-th byte from position from replaced.
std::string edited(std::string d, size_t every, size_t from) {
  for (size_t i = from; i < d.size(); i += every) d[i] = 'z';
  return d;
}

void put(const std::string &path, const std::string &content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  write_file(path, content);
  fs::permissions(path, mode);
}

void folders(const std::string &top, std::initializer_list<const char *> paths) {
  for (const char *p : paths) fs::create_directories(top + "/" + p);
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(top))
    if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
  fs::permissions(top, fs::perms(0755));
}

std::string run_ok(const std::vector<std::string> &argv) {
  testsupport::RunResult r = testsupport::run(argv);
  if (r.status != 0)
    throw std::runtime_error(fs::path(argv[0]).filename().string() + " failed (" + std::to_string(r.status) +
                             "): " + r.out + r.err);
  return r.out;
}

// The old and new trees of the file system, and the settings text of data.lzma.
void make_trees(const std::string &work, const std::string &bin) {
  const std::string old = work + "/old", neu = work + "/new";
  folders(old, {"bin", "etc", "old/deep", "lib", "share"});
  folders(neu, {"bin", "etc/newdir/inner", "lib", "share", "swap"});
  put(old + "/bin/tool", bytes(60000, 1), fs::perms(0755));
  put(neu + "/bin/tool", edited(bytes(60000, 1), 997, 10), fs::perms(0755));
  put(old + "/bin/keep", bytes(3000, 2));
  put(neu + "/bin/keep", bytes(3000, 2), fs::perms(0755));
  put(neu + "/bin/newtool", bytes(9000, 3), fs::perms(04755));
  put(old + "/etc/conf", "mode=1\nname=router\n");
  put(neu + "/etc/conf", "mode=2\nname=router\nwan=on\n", fs::perms(0600));
  put(old + "/etc/gone", "gone\n");
  put(old + "/old/deep/x", "deep\n");
  put(neu + "/etc/newdir/inner/f", "inner\n");
  fs::permissions(neu + "/etc/newdir", fs::perms(0700));
  put(old + "/swap", "was-a-file\n");
  put(neu + "/swap/f", "now-a-folder\n");

  // Settings text: large enough that the decoded content's patch beats the
  // whole file. Every thousandth value changes (to one value: the first draw
  // after the same seed).
  std::string plain_old, plain_new;
  PerlRand r7(7);
  const uint64_t changed = PerlRand(8).below(1e9);
  char line[64];
  for (int i = 1; i <= 20000; ++i) {
    const uint64_t v = r7.below(1e9);
    std::snprintf(line, sizeof line, "key%05d=%llu\n", i, static_cast<unsigned long long>(v));
    plain_old += line;
    std::snprintf(line, sizeof line, "key%05d=%llu\n", i, static_cast<unsigned long long>(i % 1000 ? v : changed));
    plain_new += line;
  }
  write_file(work + "/plain.old", plain_old);
  write_file(work + "/plain.new", plain_new);
  run_ok({bin + "/patchgen", "lzma", work + "/plain.old", old + "/share/data.lzma", "--dict", "65536"});
  run_ok({bin + "/patchgen", "lzma", work + "/plain.new", neu + "/share/data.lzma", "--dict", "65536"});
  fs::permissions(old + "/share/data.lzma", fs::perms(0644));
  fs::permissions(neu + "/share/data.lzma", fs::perms(0644));

  // Neither fits the memory budget whole (old + new); both fit it in segments
  // (the whole current file, the patch, two segments and the dictionaries).
  // big.bin grows by text: its segments past the old end travel coded, with no source.
  put(old + "/share/big.bin", bytes(300000, 4));
  std::string grown = edited(bytes(300000, 4), 5003, 7);
  PerlRand r5(5);
  for (int i = 1; i <= 6000; ++i) {
    std::snprintf(line, sizeof line, "entry %06d %llu\n", i, static_cast<unsigned long long>(r5.below(1e6)));
    grown += line;
  }
  put(neu + "/share/big.bin", grown);
  put(old + "/share/shrink.bin", bytes(600000, 6));
  put(neu + "/share/shrink.bin", edited(bytes(250000, 6), 3001, 1));

  fs::create_symlink("tool", old + "/bin/link1");
  fs::create_symlink("keep", neu + "/bin/link1");
  fs::create_symlink("../etc/conf", old + "/lib/link2");
  fs::create_symlink("../share/data.lzma", neu + "/lib/link3");
  fs::create_symlink("/tmp/run", neu + "/lib/abs");
}

const char kManifest[] = R"({
  "src_version": "ROUTER_V1.0.0", "dst_version": "ROUTER_V1.0.1",
  "delta_version": 3, "hash": "sha256",
  "layout": {"partitions": [{"name": "updateflag", "kind": "mtd", "size": "256K"},
                            {"name": "userfs", "kind": "fs", "size": "2M"}]},
  "recovery": [],
  "system": [{"name": "userfs", "type": "fs"}],
  "mounts": [{"name": "userfs", "mount_point": "/mnt/userfs", "mount_type": "jffs2"}],
  "partitions": [
    {"name": "userfs", "method": "file_list", "old": "old", "new": "new", "memory_budget": 800000}
  ]
}
)";

// ---------------------------------------------------------------- a device

std::string tree_of(const std::string &dev) { return dev + "/.sim/fs/" + kFs; }

simdevice::RunResult run_ulo(const std::string &dev, const std::vector<std::string> &args,
                             const std::vector<std::string> &wrap = {}) {
  simdevice::RunOptions o;
  o.wrap = wrap;
  o.capture = true;
  std::vector<std::string> argv = {"/usr/bin/fota_ulo"};
  argv.insert(argv.end(), args.begin(), args.end());
  return simdevice::run_in_device(dev, argv, o);
}

simdevice::RunResult pass(const std::string &dev, const std::vector<std::string> &wrap = {}) {
  return run_ulo(dev, {"-u", "system"}, wrap);
}

simdevice::FlashPartition mtd(const std::string &name, uint64_t size) {
  simdevice::FlashPartition m;
  m.name = name;
  m.size = size;
  return m;
}

simdevice::DeviceState state_of(const std::string &dev) {
  std::string why;
  simdevice::DeviceState s = simdevice::read_device_state(dev, &why);
  if (!why.empty()) ADD_FAILURE() << "device state: " << why;
  return s;
}

// Regular files of tree whose content is neither that of old nor that of new.
std::vector<std::string> files_between(const std::string &old, const std::string &neu, const std::string &tree) {
  std::vector<std::string> odd;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(tree)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    const std::string rel = e.path().string().substr(tree.size() + 1), now = read_file(e.path());
    bool known = false;
    for (const std::string &side : {old, neu}) {
      const fs::path p = side + "/" + rel;
      known = known || (!fs::is_symlink(p) && fs::is_regular_file(p) && read_file(p) == now);
    }
    if (!known) odd.push_back(rel);
  }
  return odd;
}

// ---------------------------------------------------------------- the sweep

struct Point {
  uint64_t number;  // among all cut points, from 1
  std::string call;
  uint64_t k;       // the call's kth entry
  bool checkpoint;
  bool twice() const { return number % 5 == 0; }
  std::string row() const { return checkpoint ? "checkpoint" : call; }
};

// NAME:K for every call of the trace but writes to the log and the console;
// the log writes of the checkpoints too.
std::vector<Point> points_of(const std::string &trace) {
  std::vector<Point> points;
  std::map<std::string, uint64_t> seen;
  static const std::regex call_re(R"(^(\w+)\((.*))"), log_re(R"(^\d+<[^>]*ulo\.log>)"),
      checkpoint_re(R"(\*\*\d+\*\*)"), console_re(R"(^[12]<)");
  std::istringstream in(trace);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, m, call_re)) continue;
    const std::string name = m[1], args = m[2];
    const uint64_t k = ++seen[name];
    const bool is_write = name == "write";
    if (is_write && std::regex_search(args, log_re)) {
      if (std::regex_search(args, checkpoint_re)) points.push_back({points.size() + 1, name, k, true});
      continue;
    }
    if (is_write && std::regex_search(args, console_re)) continue;
    points.push_back({points.size() + 1, name, k, false});
  }
  return points;
}

struct Sweep {
  std::string work, bin;
  bool keep = false;
  sweep::Table table{"fs power-cut sweep: cut points by the call cut",
                     {"tried", "two cuts", "reached", "torn", "failed"}};
  ~Sweep() {
    std::error_code ec;
    if (!keep && !work.empty()) fs::remove_all(work, ec);
  }
};

Sweep &the_sweep() {
  static Sweep s;
  return s;
}

// The template device (the package, the old tree, the boot flag as the
// recovery pass leaves it) and the cut points of a pass without cuts.
std::vector<Point> prepare(Sweep &s) {
  const std::string &work = s.work, &bin = s.bin;
  make_trees(work, bin);
  write_file(work + "/manifest.json", kManifest);
  const std::string report = run_ok({bin + "/fota_pkgbuild", work + "/manifest.json", "-o", work + "/delta.package"});
  std::fputs(report.c_str(), stdout);
  // The sweep covers every way a changed file travels, or it proves less than it says.
  if (!std::regex_search(report, std::regex(R"(changed files: [0-9]+ whole, [1-9][0-9]* lzma, [1-9][0-9]* bsdiff, 2 in place)")))
    throw std::runtime_error("the package does not hold every way of changing a file");

  const std::string tmpl = work + "/template";
  simdevice::DevicePlan plan;
  plan.bin(bin + "/fota_ulo")
      .bin(bin + "/nvserviced", "/sbin/nvserviced")
      .fotaflag()
      .file(work + "/delta.package", "/cache/kovo_fota/delta.package")
      .mtd(mtd("updateflag", 256u << 10))
      .mtd(mtd(kFs, 2u << 20))
      .fs(kFs, work + "/old")
      .powerloss(bin + "/powerfs");
  simdevice::create_device(tmpl, plan);
  // The boot flag as the recovery pass leaves it: the system pass runs from recovery.
  simdevice::RunResult r = run_ulo(tmpl, {"-b", "0"});
  std::string why;
  if (simdevice::loader_target(simdevice::read_device_state(tmpl, &why)) != "recovery")
    throw std::runtime_error("cannot set the boot flag: " + why + r.output);

  // One pass without cuts, traced: it must reach the new tree, and its trace
  // gives the cut points.
  const std::string count = work + "/count", trace = work + "/count.trace";
  simdevice::host::copy_tree(tmpl, count);
  r = pass(count, {"strace", "-qq", "-y", "-s", "256", "-o", trace, "-e", "trace=" + kCalls});
  const simdevice::DeviceState st = simdevice::read_device_state(count, &why);
  const std::string diff = simdevice::tree_differences(tree_of(count), work + "/new", 10);
  if (st.status != 2 || !diff.empty())
    throw std::runtime_error("the pass without power cuts does not reach the new tree\n" + diff + testsupport::last_lines(r.output, 30));
  std::vector<Point> points = points_of(read_file(trace));
  if (std::none_of(points.begin(), points.end(), [](const Point &p) { return p.checkpoint; }))
    throw std::runtime_error("no checkpoint of the segmented rewrite was traced");
  return points;
}

void run_case(Sweep &s, const Point &p, const std::string &id) {
  const std::string dev = s.work + "/cases/" + id;
  struct Cleanup {
    const std::string &dev;
    bool keep;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(dev, ec);
    }
  } cleanup{dev, s.keep};
  s.table.count(p.row(), "tried");
  if (p.twice()) s.table.count(p.row(), "two cuts");
  fs::create_directories(s.work + "/cases");
  simdevice::host::copy_tree(s.work + "/template", dev);

  simdevice::RunResult last = pass(dev, simdevice::syscall_cut(p.call, p.k));
  // Right after the cut: every file is old or new, but for the line in progress.
  const std::vector<std::string> odd = files_between(s.work + "/old", s.work + "/new", tree_of(dev));
  if (odd.size() > 1) {
    s.table.count(p.row(), "torn");
    std::string names;
    for (const std::string &f : odd) names += " " + f;
    FAIL() << odd.size() << " files neither old nor new after the cut:" << names << "\n" << testsupport::last_lines(last.output, 15);
  }
  // The device reboots into recovery, and so runs the pass again, for as long
  // as the boot flag asks for it; a second cut early in the first rerun, at
  // the same kind of call.
  int runs = 0;
  simdevice::run_until_main(dev, [&] {
    last = pass(dev, ++runs == 1 && p.twice() ? simdevice::syscall_cut(p.call, (p.k + 1) / 2)
                                              : std::vector<std::string>{});
  }, kReruns);

  const simdevice::DeviceState st = state_of(dev);
  std::vector<std::string> left;
  for (const simdevice::WorkEntry &e : st.work)
    if (e.name != "ulo_fota_private_info" && e.name != "ulo_fota_private_info_bak") left.push_back(e.name);
  const std::string diff = simdevice::tree_differences(tree_of(dev), s.work + "/new", 5);
  const bool reached = st.status == 2 && left.empty() && simdevice::loader_target(st) == "main" && diff.empty();
  s.table.count(p.row(), reached ? "reached" : "failed");
  EXPECT_EQ(st.status, 2) << "status " << st.status_name;
  EXPECT_TRUE(left.empty()) << "work folder left: " << testing::PrintToString(left);
  EXPECT_EQ(simdevice::loader_target(st), "main") << "boot flag";
  EXPECT_TRUE(diff.empty()) << "the tree is not the new one:\n" << diff;
  if (!reached) ADD_FAILURE() << "the last pass (after " << runs << " reruns) ends:\n" << testsupport::last_lines(last.output, 15);
}

void register_cases() {
  Sweep &s = the_sweep();
  s.bin = simdevice::host::self_dir();
  s.keep = std::getenv("FS_POWERCUT_KEEP") != nullptr && *std::getenv("FS_POWERCUT_KEEP") != '\0';
  std::vector<Point> points;
  if (!sweep::set_up("FsPowerCut", "fspowercut", &s.work, [&] { points = prepare(s); })) return;
  const sweep::Sample sample = sweep::Sample::from_environment(kDefaultSample);
  // The two kinds of cases are sampled apart: with every K-th point of one
  // count, a K that five divides would take only the one kind.
  uint64_t once = 0, twice = 0, taken = 0, checkpoints = 0;
  for (const Point &p : points) {
    checkpoints += p.checkpoint;
    s.table.count(p.row(), "tried", 0);
    if (!sample.takes(p.twice() ? ++twice : ++once)) continue;
    ++taken;
    char name[160];
    std::snprintf(name, sizeof name, "Cut%04llu_%s_%llu%s", static_cast<unsigned long long>(p.number),
                  p.call.c_str(), static_cast<unsigned long long>(p.k), p.twice() ? "_Twice" : "");
    sweep::add_case("FsPowerCut", name, [&s, p, id = std::string(name)] {
      try {
        run_case(s, p, id);
      } catch (const std::exception &e) {
        s.table.count(p.row(), "failed");
        FAIL() << e.what();
      }
    });
  }
  std::printf("fs power-cut sweep: %zu cut points (%llu checkpoints), running %llu (every %llu from %llu)\n",
              points.size(), static_cast<unsigned long long>(checkpoints), static_cast<unsigned long long>(taken),
              static_cast<unsigned long long>(sample.every), static_cast<unsigned long long>(sample.from));
  if (s.keep) std::printf("fs power-cut sweep: work folder %s kept\n", s.work.c_str());
  sweep::show(&s.table);
}

}  // namespace

int main(int argc, char **argv) { return sweep::main(argc, argv, register_cases); }
