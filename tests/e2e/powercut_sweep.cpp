// Power-cut sweep of the system pass: for every erase and program the pass
// makes on each raw NAND partition, a fresh simulated device loses power
// exactly there (the operation left half done, the installer killed), then the
// pass is run again until it ends, as the device would after its reboot. Every
// cut point must end with every partition equal to the new firmware, status 2
// (system_success), the work folder gone (or holding only the finished record)
// and the boot flag asking for the main system. Every fifth point takes a
// second cut on the same partition early in the first rerun. Then the same for
// cuts at mutating system calls of the installer (strace kills it on entering
// the call), 200 points spread evenly over all of them.
//
// Cases: FlashCut.<partition>_op<N> (N counted on that partition; "_twice" on
// the points with a second cut) and SyscallCut.<call>_<K>. A sample takes every
// K-th flash point and every 2K-th system-call point (K from FOTA_SWEEP_SAMPLE,
// default 9), the one-cut and two-cut points apart. Run from the build's bin
// folder; the full sweep:
//   FOTA_SWEEP_SAMPLE=1 FOTA_SWEEP_JOBS=6 build/bin/powercut_sweep
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/nand_model.h"
#include "hosttools/pkgbuild/layout.h"
#include "installer/driver/update_status.h"
#include "installer/resume/backup_info.h"
#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/state/device_state.h"
#include "tests/support/sweep.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;

constexpr uint64_t kDefaultSample = 9;
constexpr uint64_t kSyscallPoints = 200;
constexpr int kReruns = 4;
// A pass that hangs fails its case instead of the whole sweep's time limit.
constexpr int kRunLimit = 600;
// More flash operations than any pass makes: what is left of it counts them.
constexpr uint64_t kCountingCut = 1000000;
// The installer's own mutating calls (its tools run untraced).
const std::string kCalls =
    "write,pwrite64,openat,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,fsync,fdatasync,"
    "ftruncate,ioctl";

struct Partition {
  std::string name;
  pkgbuild::PartitionKind kind = pkgbuild::PartitionKind::mtd;
  int index = -1;
  std::string new_image;  // empty when the package leaves it alone
  uint64_t ops = 0;       // mutating flash operations of one pass
};

struct Sweep {
  std::string work, bin;
  std::vector<Partition> parts;
  sweep::Table table{"power-cut sweep of the system pass: cut points by where the cut falls",
                     {"tried", "second cut", "reached", "failed"}};
  ~Sweep() {
    std::error_code ec;
    if (!work.empty()) fs::remove_all(work, ec);
  }
};

Sweep &the_sweep() {
  static Sweep s;
  return s;
}

std::string run_ok(const std::vector<std::string> &argv) {
  testsupport::RunResult r = testsupport::run(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed (" + std::to_string(r.status) + "): " + r.err);
  return r.out;
}

simdevice::RunResult pass(const std::string &dev, std::vector<std::string> wrap = {}) {
  simdevice::RunOptions o;
  o.capture = true;
  o.nv_check = true;
  o.time_limit = kRunLimit;
  o.wrap = std::move(wrap);
  return simdevice::run_in_device(dev, {"/usr/bin/fota_ulo", "-u", "system"}, o);
}

// Where the device is not as a successful system pass leaves it, one line each.
std::vector<std::string> faults_of(const Sweep &s, const std::string &dev) {
  std::vector<std::string> faults;
  std::string why;
  const simdevice::DeviceState st = simdevice::read_device_state(dev, &why);
  if (!why.empty()) return {why};
  if (st.status != system_success)
    faults.push_back("status " + (st.status ? std::to_string(*st.status) + " " + st.status_name : "none") +
                     ", not 2 (system_success)");
  // A cut after the boot flag turned, before the folder went, may leave the
  // finished record (the next update clears it); any other file is a fault.
  std::string left;
  for (const simdevice::WorkEntry &e : st.work)
    if (e.name != kPrivateInfoName && e.name != kPrivateInfoBakName) left += " " + e.name;
  if (!left.empty()) faults.push_back("work folder left:" + left);
  if (simdevice::loader_target(st) != "main") faults.push_back("boot flag not main");
  for (const Partition &p : s.parts) {
    if (p.new_image.empty()) continue;
    const std::string image = read_file(p.new_image);
    std::string why;
    const std::string content =
        simdevice::partition_content(dev, p.index, p.kind == pkgbuild::PartitionKind::kftl, &why);
    if (!why.empty()) throw std::runtime_error(why);
    if (content.compare(0, image.size(), image) != 0) faults.push_back(p.name + " differs from the new image");
  }
  return faults;
}

// The template device (old firmware, the package, the boot flag as the
// recovery pass leaves it), the flash operations of one pass on each
// partition, and the system-call cut points.
std::vector<std::pair<std::string, uint64_t>> prepare(Sweep &s) {
  const std::string &work = s.work, &bin = s.bin, fw = work + "/fw";
  // Sample firmware without its file system (it has a sweep of its own), every
  // image-diff partition in the system pass.
  run_ok({bin + "/fota_samplefw", fw, "--no-fs"});
  nlohmann::json manifest = nlohmann::json::parse(read_file(fw + "/manifest.json"));
  for (const auto &name : manifest["recovery"]) manifest["system"].insert(manifest["system"].begin(), name);
  manifest["recovery"] = nlohmann::json::array();
  testsupport::write_file(fw + "/manifest.json", manifest.dump(2));
  run_ok({bin + "/fota_pkgbuild", "--quiet", fw + "/manifest.json", "-o", work + "/delta.package"});

  const std::string tmpl = work + "/template";
  simdevice::DevicePlan plan;
  plan.bin(bin + "/fota_ulo")
      .bin(bin + "/nvserviced", "/sbin/nvserviced")
      .fotaflag()
      .file(work + "/delta.package", "/cache/kovo_fota/delta.package")
      .layout(fw + "/layout.json");
  simdevice::create_device(tmpl, plan);
  // The boot flag as the recovery pass leaves it: the system pass runs from recovery.
  simdevice::RunOptions o;
  o.capture = true;
  simdevice::RunResult r = simdevice::run_in_device(tmpl, {"/usr/bin/fota_ulo", "-b", "0"}, o);
  std::string why;
  if (simdevice::loader_target(simdevice::read_device_state(tmpl, &why)) != "recovery")
    throw std::runtime_error("cannot set the boot flag: " + why + "\n" + r.output);

  // The partitions by flash index; the device adds the boot flag's when the layout has none.
  const pkgbuild::Layout layout = pkgbuild::load_layout(fw + "/layout.json");
  std::vector<pkgbuild::LayoutPartition> listed = layout.partitions;
  if (layout.find(kBootFlagPartition) == nullptr) {
    pkgbuild::LayoutPartition flag;
    flag.name = kBootFlagPartition;
    listed.insert(listed.begin(), flag);
  }
  for (const pkgbuild::LayoutPartition &lp : listed) {
    Partition p{lp.name, lp.kind, simdevice::partition_index(tmpl, lp.name), fw + "/new/" + lp.name + ".img"};
    if (p.index < 0) throw std::runtime_error("no partition " + p.name + " on the device");
    if (!fs::is_regular_file(p.new_image)) p.new_image.clear();
    s.parts.push_back(p);
  }
  std::sort(s.parts.begin(), s.parts.end(), [](const Partition &a, const Partition &b) { return a.index < b.index; });

  // How many mutating flash operations the pass makes on each partition.
  const std::string count = work + "/count";
  simdevice::host::copy_tree(tmpl, count);
  for (const Partition &p : s.parts) simdevice::arm_flash_cut(count, p.index, kCountingCut);
  r = pass(count);
  if (std::vector<std::string> faults = faults_of(s, count); !faults.empty())
    throw std::runtime_error("the pass without power cuts does not reach the target: " + faults[0] + "\n" +
                             testsupport::last_lines(r.output, 20));
  for (Partition &p : s.parts) {
    const int64_t left = simdevice::flash_cut_left(count, p.index);
    if (left < 0) throw std::runtime_error("the counting cut on " + p.name + " fired");
    p.ops = kCountingCut - static_cast<uint64_t>(left);
    std::printf("%s: %llu flash operations\n", p.name.c_str(), static_cast<unsigned long long>(p.ops));
  }

  // Every mutating system call of one pass, by name then number. (strace -c
  // would crash on the device's private system call; the trace lines count.)
  const std::string scount = work + "/scount", trace = work + "/scount.trace";
  simdevice::host::copy_tree(tmpl, scount);
  r = pass(scount, {"strace", "-qq", "-o", trace, "-e", "trace=" + kCalls});
  if (std::vector<std::string> faults = faults_of(s, scount); !faults.empty())
    throw std::runtime_error("the traced pass does not reach the target: " + faults[0] + "\n" + testsupport::last_lines(r.output, 20));
  std::map<std::string, uint64_t> calls;
  const std::regex line(R"(^([a-z0-9_]*)\(.*)");
  std::istringstream lines(read_file(trace));
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line) && ("," + kCalls + ",").find("," + m[1].str() + ",") != std::string::npos)
      ++calls[m[1].str()];
  }
  std::vector<std::pair<std::string, uint64_t>> all, points;
  for (const auto &[name, n] : calls)
    for (uint64_t k = 1; k <= n; ++k) all.emplace_back(name, k);
  std::printf("%zu mutating system calls in one pass\n", all.size());
  const size_t step = (all.size() + kSyscallPoints - 1) / kSyscallPoints;
  for (size_t i = 0; i < all.size(); i += step) points.push_back(all[i]);
  return points;
}

// A fresh copy of the template, gone when the case ends.
struct CaseDevice {
  std::string dir;
  CaseDevice(const Sweep &s, const std::string &id) : dir(s.work + "/cases/" + id) {
    fs::create_directories(s.work + "/cases");
    simdevice::host::copy_tree(s.work + "/template", dir);
  }
  ~CaseDevice() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// After the cut: the device reboots into recovery, and so runs the pass again,
// for as long as the boot flag asks for it; then where it ends.
void finish_and_check(Sweep &s, const std::string &row, const std::string &dev, simdevice::RunResult last) {
  int runs = 1;
  simdevice::run_until_main(dev, [&] {
    last = pass(dev);
    ++runs;
  }, kReruns);
  const std::vector<std::string> faults = faults_of(s, dev);
  s.table.count(row, faults.empty() ? "reached" : "failed");
  if (faults.empty()) return;
  std::string text;
  for (const std::string &f : faults) text += "\n  " + f;
  ADD_FAILURE() << "not where the pass should leave it after " << runs << " runs:" << text
                << (last.timed_out ? "\nthe last run was stopped after its time limit" : "")
                << "\nthe last run's console ends:\n"
                << testsupport::last_lines(last.output, 20);
}

void flash_case(Sweep &s, const std::string &row, const Partition &p, uint64_t n, bool second_cut,
                const std::string &id) {
  CaseDevice dev(s, id);
  simdevice::arm_flash_cut(dev.dir, p.index, n);
  simdevice::RunResult first = pass(dev.dir);
  const int64_t left = simdevice::flash_cut_left(dev.dir, p.index);
  if (left >= 0) {
    s.table.count(row, "failed");
    FAIL() << "the cut never came: the pass made " << n - static_cast<uint64_t>(left) << " flash operations on "
           << p.name << ", the pass without cuts " << p.ops << "\n"
           << testsupport::last_lines(first.output, 20);
  }
  if (second_cut) {
    s.table.count(row, "second cut");
    simdevice::arm_flash_cut(dev.dir, p.index, 2);
  }
  finish_and_check(s, row, dev.dir, first);
}

void syscall_case(Sweep &s, const std::string &row, const std::string &call, uint64_t k, const std::string &id) {
  CaseDevice dev(s, id);
  simdevice::RunResult first = pass(dev.dir, simdevice::syscall_cut(call, k));
  if (first.status != 128 + SIGKILL) {
    s.table.count(row, "failed");
    FAIL() << "the cut never came: the pass ended with status " << first.status << ", not killed at " << call << " #"
           << k << "\n"
           << testsupport::last_lines(first.output, 20);
  }
  finish_and_check(s, row, dev.dir, first);
}

std::string case_name(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return text;
}

// A case of the table's row; what throws fails it (and so prints its rerun line).
std::function<void()> counted(const std::string &row, std::function<void(const std::string &)> body) {
  return [row, body] {
    Sweep &s = the_sweep();
    s.table.count(row, "tried");
    try {
      body(row);
    } catch (const std::exception &e) {
      s.table.count(row, "failed");
      ADD_FAILURE() << e.what();
    }
  };
}

void register_cases() {
  Sweep &s = the_sweep();
  s.bin = simdevice::host::self_dir();
  std::vector<std::pair<std::string, uint64_t>> syscall_points;
  if (!sweep::set_up("PowerCut", "powercut", &s.work, [&] { syscall_points = prepare(s); })) return;
  const sweep::Sample flash = sweep::Sample::from_environment(kDefaultSample);
  // System-call points are taken half as often: the sweep's 200 of them
  // against one a flash operation, a sample of each about the same size.
  const sweep::Sample syscalls{flash.every > 1 ? 2 * flash.every : 1, flash.from};

  // The points with and without a second cut are sampled apart: with every
  // K-th point of one count, a K that five divides would take only one kind.
  uint64_t point = 0, once = 0, twice = 0, flash_taken = 0;
  for (const Partition &p : s.parts) {
    s.table.count("flash " + p.name, "tried", 0);
    for (uint64_t n = 1; n <= p.ops; ++n) {
      const bool second_cut = ++point % 5 == 0;
      if (!flash.takes(second_cut ? ++twice : ++once)) continue;
      ++flash_taken;
      const std::string name = case_name(p.name) + "_op" + std::to_string(n) + (second_cut ? "_twice" : "");
      auto body = [&s, &p, n, second_cut, id = "FlashCut." + name](const std::string &row) {
        flash_case(s, row, p, n, second_cut, id);
      };
      sweep::add_case("FlashCut", name, counted("flash " + p.name, body));
    }
  }
  s.table.count("system calls", "tried", 0);
  uint64_t number = 0, syscall_taken = 0;
  for (const auto &cut : syscall_points) {
    if (!syscalls.takes(++number)) continue;
    ++syscall_taken;
    const std::string name = case_name(cut.first) + "_" + std::to_string(cut.second);
    auto body = [&s, cut, id = "SyscallCut." + name](const std::string &row) {
      syscall_case(s, row, cut.first, cut.second, id);
    };
    sweep::add_case("SyscallCut", name, counted("system calls", body));
  }
  std::printf("power-cut sweep: %llu flash and %zu system-call cut points, running %llu and %llu"
              " (every %llu and %llu from %llu)\n",
              static_cast<unsigned long long>(point), syscall_points.size(),
              static_cast<unsigned long long>(flash_taken), static_cast<unsigned long long>(syscall_taken),
              static_cast<unsigned long long>(flash.every), static_cast<unsigned long long>(syscalls.every),
              static_cast<unsigned long long>(flash.from));
  sweep::show(&s.table);
}

}  // namespace

int main(int argc, char **argv) { return sweep::main(argc, argv, register_cases); }
