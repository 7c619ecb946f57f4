// The cut scenarios: each update scenario against every cut point, in seven
// variants, and with a work folder too small for the data backup.
//
// A cut point is either the Nth erase or program of a raw NAND partition (the
// NAND model leaves it half done) or the Kth mutating system call of the
// installer (strace kills it on entering the call). After the cut the device
// is run on as its boot flag asks (the same pass again, recovery, then the
// system pass) until it boots the main system, and is then judged:
//   reached   main system, status 2, every partition holds the new firmware
//   gave up   main system, every partition whole (old or new), status 3 or 5
//   bricked   main system with a partition that is neither old nor new, or
//             still asking for recovery after 8 runs (no way forward)
// A cut point the variant's pass never reaches is no case (skipped).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "devices/nand_model.h"
#include "hosttools/pkgbuild/manifest.h"
#include "simdevice/device/host.h"
#include "simdevice/state/device_state.h"
#include "tests/e2e/torture_sweep.h"

namespace torture {

namespace {

namespace fs = std::filesystem;
namespace host = simdevice::host;

// name:blocks:bad:method:device:size; blocks are 128 KiB. Each raw NAND
// partition has one spare good block, so that one block failing for good
// still leaves room for the image.
struct Part {
  const char *name;
  uint64_t blocks;
  std::vector<uint64_t> bad;
  const char *method, *device;
  size_t size;
};

struct Scenario {
  const char *name, *suite, *pass;
  std::vector<std::string> recovery, system;
  std::vector<Part> parts;
};

const std::vector<Scenario> &scenarios() {
  static const std::vector<Scenario> all = {
      {"image-diff", "TortureCutImageDiff", "system", {}, {"kern", "rootfs"},
       {{"kern", 5, {2}, "image_diff", "mtd", 300000}, {"rootfs", 5, {}, "image_diff", "mtd", 450000}}},
      {"overwrite", "TortureCutOverwrite", "system", {}, {"appfs"}, {{"appfs", 5, {3}, "overwrite", "mtd", 330000}}},
      {"kftl", "TortureCutKftl", "system", {}, {"mmi"}, {{"mmi", 2, {}, "overwrite", "kftl", 150000}}},
      {"recovery", "TortureCutRecovery", "recovery", {"rkern"}, {}, {{"rkern", 4, {}, "image_diff", "mtd", 350000}}},
      // Both passes: the recovery pass hands over to the system pass through the boot flag.
      {"chain", "TortureCutChain", "recovery", {"rkern"}, {"kern"},
       {{"rkern", 4, {}, "image_diff", "mtd", 350000}, {"kern", 5, {2}, "image_diff", "mtd", 300000}}},
      {"mixed", "TortureCutMixed", "system", {}, {"kern", "appfs", "mmi"},
       {{"kern", 5, {2}, "image_diff", "mtd", 300000},
        {"appfs", 3, {}, "overwrite", "mtd", 250000},
        {"mmi", 2, {}, "overwrite", "kftl", 150000}}},
  };
  return all;
}

// The cut alone, a second cut during the rerun, a failed run after the cut,
// the failure limit after the cut; faults from the start on the first raw NAND
// partition (a block failing its program for good, going bad during the
// pass, reads with corrected bitflips), only where there is one.
const std::vector<std::string> kVariants = {"plain", "second-cut", "failed-run", "fail-limit",
                                            "program-fail", "wear", "euclean"};
constexpr size_t kVariantsWithoutNand = 4;
// The faults go on a block the first raw NAND partition's image uses.
const std::map<std::string, std::string> kFaults = {
    {"program-fail", "program-fail=1"}, {"wear", "wear=1@6"}, {"euclean", "euclean=0/1"}};
const std::string kCalls = "write,pwrite64,openat,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,"
                           "fsync,fdatasync,ftruncate,ioctl";

// Old and new images: code-like runs with scattered changes and a grown middle.
std::string firmware(uint64_t seed, size_t size, bool newer) {
  static const std::string code = "ldr r0, [pc, #4]; bl func;";
  std::string b;
  uint64_t x = seed;
  while (b.size() < size) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    if ((x >> 8) % 5 != 0) {
      const uint32_t v = static_cast<uint32_t>((x >> 4) & 0x00ff0fff);
      for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    } else {
      b += code.substr((x >> 3) % 20, 8);
    }
  }
  b.resize(size);
  if (newer) {
    for (size_t i = 777; i < size; i += 9001) b[i] = static_cast<char>(b[i] + 1);
    std::string grown;
    for (int i = 0; i < 300; ++i) grown += "new code ";
    b.insert(size / 2, grown);
  }
  return b;
}

std::string underscored(std::string s) {
  for (char &c : s)
    if (c == '-') c = '_';
  return s;
}

struct Point {
  enum Kind { flash, syscall, none } kind = none;
  int partition = 0;  // flash: the partition's index, n its operation
  uint64_t n = 0;
  std::string call;   // call: the name, n its count
  std::string label() const {
    return kind == flash ? "flash:" + std::to_string(partition) + "#" + std::to_string(n)
           : kind == syscall ? "call:" + call + ":" + std::to_string(n)
                          : "none:-";
  }
  std::string name() const {
    return kind == flash ? "flash_mtd" + std::to_string(partition) + "_" + std::to_string(n)
           : kind == syscall ? "call_" + call + "_" + std::to_string(n)
                          : "";
  }
};

struct Prepared {
  const Scenario *scenario = nullptr;
  std::string dir, template_dir;
  uint64_t package_size = 0;
  struct Image {
    std::string name;
    int index = 0;
    bool kftl = false;
    std::string old_image, new_image;
  };
  std::vector<Image> parts;
  int first_mtd = -1;  // the index of the first raw NAND partition, -1 without one
};

std::string json_list(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "\"" : ", \"") + n + "\"";
  return out;
}

// The images, the package and the device of a scenario, and the cut points of
// one undisturbed pass.
std::shared_ptr<Prepared> prepare(const Scenario &s, std::vector<Point> *points) {
  auto p = std::make_shared<Prepared>();
  p->scenario = &s;
  p->dir = work_dir() + "/" + s.name;
  fs::create_directories(p->dir + "/old");
  fs::create_directories(p->dir + "/new");
  std::string layout = R"({"name": "updateflag", "kind": "mtd", "size": "512K"})", parts;
  simdevice::FlashPartition flag;
  flag.name = "updateflag";
  flag.size = 512u << 10;
  simdevice::DevicePlan plan;
  plan.bin(bin("fota_ulo"))
      .bin(bin("nvserviced"), "/sbin/nvserviced")
      .fotaflag()
      .nv("cfg", "cr_inner_version", "V1")
      .file(p->dir + "/delta.package", "/cache/kovo_fota/delta.package")
      .powerloss(bin("powerfs"))
      .mtd(flag);
  uint64_t seed = 1;
  int index = 1;
  for (const Part &part : s.parts) {
    Prepared::Image img{part.name, index++, std::string(part.device) == "kftl", firmware(seed, part.size, false),
                        firmware(seed + 1, part.size, true)};
    seed += 2;
    const std::string old_path = p->dir + "/old/" + part.name + ".img";
    host::write_file(old_path, img.old_image);
    host::write_file(p->dir + "/new/" + part.name + ".img", img.new_image);
    if (!img.kftl && p->first_mtd < 0) p->first_mtd = img.index;
    simdevice::FlashPartition m;
    m.name = part.name;
    m.size = part.blocks * (128u << 10);
    m.bad = part.bad;
    m.image = old_path;
    plan.mtd(m);
    std::string bad;
    for (uint64_t b : part.bad) bad += (bad.empty() ? "" : ", ") + std::to_string(b);
    layout += std::string(R"(, {"name": ")") + part.name + R"(", "kind": ")" + part.device + R"(", "size": ")" +
              std::to_string(part.blocks * 128) + "K\"" + (bad.empty() ? "" : ", \"bad\": [" + bad + "]") + "}";
    parts += std::string(parts.empty() ? "" : ", ") + R"({"name": ")" + part.name + R"(", "method": ")" + part.method +
             R"(", "device": ")" + part.device + R"(", "old": "old/)" + part.name + R"(.img", "new": "new/)" +
             part.name + R"(.img"})";
    p->parts.push_back(std::move(img));
  }
  const std::string manifest = p->dir + "/manifest.json";
  host::write_file(manifest, R"({"src_version": "V1", "dst_version": "V2", "delta_version": 3, "hash": "sha256",)"
                             "\n \"layout\": {\"partitions\": [" + layout + "]},\n \"recovery\": [" +
                                 json_list(s.recovery) + "], \"system\": [" + json_list(s.system) +
                                 "], \"partitions\": [" + parts + "]}\n");
  pkgwriter::write_package(pkgbuild::build_description(pkgbuild::load_manifest(manifest), nullptr),
                           p->dir + "/delta.package");
  p->package_size = fs::file_size(p->dir + "/delta.package");
  p->template_dir = p->dir + "/template";
  simdevice::create_device(p->template_dir, plan);

  // How many flash operations and system calls one undisturbed pass makes.
  const std::string count = p->dir + "/count", trace = p->dir + "/count.trace";
  host::copy_tree(p->template_dir, count);
  constexpr uint64_t kNever = 1000000;
  for (const Prepared::Image &img : p->parts)
    if (!img.kftl) simdevice::arm_flash_cut(count, img.index, kNever);
  simdevice::RunOptions o;
  o.capture = true;
  o.nv_check = true;
  o.wrap = {"strace", "-qq", "-o", trace, "-e", "trace=" + kCalls};
  simdevice::run_in_device(count, {"/usr/bin/fota_ulo", "-u", s.pass}, o);
  std::vector<Point> ops;
  for (const Prepared::Image &img : p->parts) {
    if (img.kftl) continue;
    const int64_t left = simdevice::flash_cut_left(count, img.index);
    const uint64_t n = kNever - (left < 0 ? kNever : static_cast<uint64_t>(left));
    for (uint64_t i = 1; i <= n; ++i) ops.push_back({Point::flash, img.index, i, ""});
  }
  for (size_t i : picks(ops.size())) points->push_back(ops[i]);
  // Calls by name (in name order), each name's from 1.
  std::map<std::string, uint64_t> calls;
  std::istringstream wanted(kCalls);
  for (std::string c; std::getline(wanted, c, ',');) calls[c] = 0;
  std::istringstream lines(host::read_file(trace));
  static const std::regex call(R"(^([a-z0-9_]*)\()");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, call) && calls.count(m[1].str()) != 0) ++calls[m[1].str()];
  }
  std::vector<Point> all_calls;
  for (const auto &[name, n] : calls)
    for (uint64_t k = 1; k <= n; ++k) all_calls.push_back({Point::syscall, 0, k, name});
  const std::vector<size_t> spread_calls = spread(all_calls.size(), syscall_points());
  for (size_t i : picks(spread_calls.size())) points->push_back(all_calls[spread_calls[i]]);
  fs::remove_all(count);
  fs::remove(trace);
  return p;
}

void set_faults(const std::string &image, const std::string &text) {
  NandFaults faults;
  std::string why;
  if (!nand_faults_parse(text, &faults, &why) || nand_set_faults(image.c_str(), faults, &why) != 0)
    throw std::runtime_error("cannot set the faults " + text + " of " + image + ": " + why);
}

// A flipped bit in the data backup: its digest no longer holds.
void flip_backup(const CaseDevice &dev) {
  const std::string f = dev / "cache/kovo_fota/upgrade_temp/ulo_fota_data_backup";
  std::error_code ec;
  if (fs::file_size(f, ec) <= 100 || ec) return;
  std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
  char b = 0;
  io.seekg(100);
  io.get(b);
  io.seekp(100);
  io.put(static_cast<char>(b ^ 64));
}

void run_case(const Prepared &p, const std::string &variant, const Point &point, const std::string &row,
              const std::string &name) {
  const Scenario &s = *p.scenario;
  const std::string label = std::string(s.name) + " " + variant + " " + point.label();
  CaseDevice dev(p.template_dir);
  // A work folder too small for the data backup.
  if (variant == "full-cache")
    host::write_file(dev / ".sim/powerloss", "--capacity " + std::to_string(p.package_size + 200 * 1024) + "\n");
  const std::string first_mtd = p.first_mtd < 0 ? "" : dev / ("dev/mtd" + std::to_string(p.first_mtd));
  if (auto f = kFaults.find(variant); f != kFaults.end()) set_faults(first_mtd, f->second);

  // The cut.
  std::string pass = s.pass;
  switch (point.kind) {
    case Point::flash:
      simdevice::arm_flash_cut(dev.root(), point.partition, point.n);
      dev.pass(pass);
      if (simdevice::flash_cut_left(dev.root(), point.partition) >= 0) GTEST_SKIP() << label << " unreached";
      break;
    case Point::syscall: dev.pass(pass, simdevice::syscall_cut(point.call, point.n)); break;
    case Point::none: dev.pass(pass); break;
  }

  // What happens after the cut.
  std::function<void()> after_first;
  if (variant == "second-cut" && p.first_mtd >= 0) {
    simdevice::arm_flash_cut(dev.root(), p.first_mtd, 3);
  } else if (variant == "failed-run") {
    fs::remove(dev / "mnt/imagefs/fotaflag");
    after_first = [&] { host::write_file(dev / "mnt/imagefs/fotaflag", ""); };
  } else if (variant == "fail-limit") {
    std::string why;
    ASSERT_GE(simdevice::set_record_fail_count(dev.root(), 2, &why), 0) << label << ": " << why;
    flip_backup(dev);
    after_first = [&] { flip_backup(dev); };
  }
  const int runs = run_on(dev, pass, 0, [&](const std::string &next) {
    dev.pass(next);
    if (after_first) std::exchange(after_first, nullptr)();
  });

  // Judge.
  const std::optional<int> st = dev.status();
  const std::string st_text = dev.status_text();
  std::string outcome = "reached", why;
  if (dev.boot_target() != "main" || dev.last_status() == kCutStatus) {
    outcome = "bricked", why = "no way forward after " + std::to_string(runs) + " runs (status " + st_text + ")";
  } else {
    for (const Prepared::Image &img : p.parts) {
      const std::string content = partition_content(dev.root(), img.index, img.kftl);
      if (holds(content, img.new_image)) continue;
      if (holds(content, img.old_image)) {
        if (outcome == "reached") outcome = "gave-up", why = img.name + " old";
        continue;
      }
      outcome = "bricked", why = img.name + " neither old nor new";
      break;
    }
    // New firmware everywhere after a failed run (e.g. a cut after the last
    // partition, then a failed preparation) is whole: the pass gave up on a
    // device that holds the new version.
    if (outcome == "reached" && st != 2) outcome = "gave-up", why = "new firmware, status " + st_text;
    if (outcome == "gave-up" && st != 3 && st != 5) outcome = "bricked", why = "mixed firmware with status " + st_text;
  }
  count_outcome(cut_table(), row, outcome);
  if (outcome == "bricked") {
    dev.keep(std::string(s.suite) + "." + name);
    const std::string said = dev.last_pass_summary();
    ADD_FAILURE() << label << " bricked (" << why << ")" << (said.empty() ? "" : "; last pass: " + said);
  }
}

}  // namespace

void register_cut_scenarios() {
  for (const Scenario &s : scenarios()) {
    register_suite(s.suite, [&s] {
      std::vector<Point> points;
      std::shared_ptr<const Prepared> p = prepare(s, &points);
      // Flash faults need a raw NAND partition.
      const size_t variants = p->first_mtd < 0 ? kVariantsWithoutNand : kVariants.size();
      char row[64];
      for (size_t v = 0; v < variants; ++v) {
        const std::string variant = kVariants[v];
        std::snprintf(row, sizeof row, "%-12s %-13s", s.name, variant.c_str());
        add_row(cut_table(), row);
        for (const Point &point : points) {
          const std::string name = underscored(variant) + "_" + point.name();
          sweep::add_case(s.suite, name, [p, variant, point, row = std::string(row), name] {
            run_case(*p, variant, point, row, name);
          });
        }
      }
      // A work folder too small for the data backup: the short run it makes.
      std::snprintf(row, sizeof row, "%-12s %-13s", s.name, "full-cache");
      add_row(cut_table(), row);
      sweep::add_case(s.suite, "full_cache", [p, row = std::string(row)] {
        run_case(*p, "full-cache", Point{}, row, "full_cache");
      });
    });
  }
}

}  // namespace torture
