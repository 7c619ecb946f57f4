// The device scenarios: the whole update of the sample firmware (fota_samplefw:
// raw NAND image diffs, a KFTL overwrite, a file-list tree) as the device
// would run it: -u verify, the recovery pass, then system passes while the
// boot flag asks for recovery (at most 8 passes), in situations that are not
// power cuts:
//   local-file     one file of the tree edited before the update (grown, or
//                  bytes changed), for each way the package changes a file
//   local-image    a few bytes of one image partition changed before the update
//   verify-failed  the same, with the passes run although -u verify failed
//   cache-size     /cache from smaller than the package to roomy
//   damaged        one payload damaged (a whole file, a file patch of each
//                  kind, an image patch, an overwrite image), every digest
//                  of the package made to hold again (package_repack.h)
//   package-gone   a cut in the system pass while it works through its file
//                  list (M of its system calls, each numbered checkpoint of its
//                  segmented rewrite, the boot flag's flash operations right
//                  after it), then delta.package deleted before the next boot
//   volguard-cut   a volume that does not mount, volguard cut at each flash
//                  operation of its rebuild, then run again (the next boot)
// Each is judged against the content the device held before the update
// ("old": the old firmware, or the locally changed file or partition) and the
// new one:
//   reached   main system, status 2, every partition and every file new
//   gave up   main system, every partition old or new, every entry of the tree
//             (kind, mode, content, link target) old or new; not status 2
//   stuck     still asking for recovery after 8 passes (counts as bricked)
//   bricked   anything else
// volguard-cut: reached when the second run ends with status 0, the volume
// mounts, holds the factory image (erased past it), is no longer marked for a
// rebuild and the other volume is untouched; bricked otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "devices/nand_model.h"
#include "hosttools/pkgbuild/dryrun.h"
#include "hosttools/pkgbuild/inspect.h"
#include "hosttools/pkgbuild/manifest.h"
#include "hosttools/pkgwriter/zip_payload.h"
#include "simdevice/device/host.h"
#include "simdevice/state/device_state.h"
#include "simdevice/treecompare/tree_compare.h"
#include "tests/e2e/package_repack.h"
#include "tests/e2e/torture_sweep.h"
#include "tests/support/test_support.h"

namespace torture {

namespace {

namespace fs = std::filesystem;
namespace host = simdevice::host;
using Bytes = std::vector<uint8_t>;

void fail(const std::string &why) { throw std::runtime_error(why); }

std::string underscored(std::string s) {
  for (char &c : s)
    if (c == '-' || c == '.' || c == '/' || c == '#' || c == ':' || c == '@') c = '_';
  return s;
}

std::string as_text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// ---------------------------------------------------------------- the sample firmware

struct ImagePartition {
  std::string name;
  int index = 0;
  bool kftl = false;
};

// A way the package changes a file: its first changed file of that way, and
// the payload member that carries it ("" for none).
struct Way {
  std::string way, path, member;
};

struct SampleFirmware {
  std::string dir, fw, package, template_dir, fs_name;
  std::vector<ImagePartition> images;
  std::vector<Way> ways;
  std::vector<pkgwriter::ZipEntry> payload;  // the file list's archive, in its order
  std::vector<std::pair<std::string, std::string>> image_methods;  // manifest order, file list left out
  const ImagePartition &image(const std::string &name) const {
    for (const ImagePartition &p : images)
      if (p.name == name) return p;
    fail("no image partition " + name);
    return images.front();
  }
};

bool plain_name(const std::string &s) {
  static const std::regex plain("^[A-Za-z0-9._/+-]+$");
  return std::regex_match(s, plain);
}

// A plain file of the tree (not a link), by a plain name.
bool plain_file(const std::string &tree, const std::string &rel) {
  struct stat st {};
  return plain_name(rel) && lstat((tree + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<Way> ways_of(const SampleFirmware &s) {
  std::map<std::string, Bytes> members;
  for (const pkgwriter::ZipEntry &e : s.payload) members[e.name] = e.content;
  if (members.count("filelist") == 0) fail("the file list's payload has no filelist");
  const std::string old_tree = s.fw + "/old/" + s.fs_name, new_tree = s.fw + "/new/" + s.fs_name;
  std::vector<Way> ways;
  std::set<std::string> seen;
  auto say = [&](const std::string &way, const std::string &path, const std::string &member) {
    if (seen.insert(way).second) ways.push_back({way, path, member});
  };
  std::istringstream lines(as_text(members["filelist"]));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> l;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ';');) l.push_back(f);
    if (l.size() < 2 || !plain_name(l[1])) continue;
    if (l[0] == "A") {
      // A whole file: changed, its mode alone changed, or added.
      const bool same = plain_file(old_tree, l[1]) &&
                        host::read_file(old_tree + "/" + l[1]) == host::read_file(new_tree + "/" + l[1]);
      say(!plain_file(old_tree, l[1]) ? "added" : same ? "mode" : "whole", l[1], l[1]);
    } else if (l[0] == "M" && l.size() > 2) {
      const Bytes &m = members[l[2]];
      const std::string magic = as_text(Bytes(m.begin(), m.begin() + std::min<size_t>(8, m.size())));
      say(l[1].ends_with(".lzma")   ? "lzma"
          : magic == "BSDIFF40" ? "bsdiff"
          : magic == "IMGDIFF2" ? "inplace"
                                : "patch",
          l[1], l[2]);
    } else if (l[0] == "D" && plain_file(old_tree, l[1])) {
      say("deleted", l[1], "");
    }
  }
  for (const char *w : {"whole", "bsdiff", "inplace", "deleted"})
    if (!seen.count(w)) fail(std::string("the sample package changes no file the ") + w + " way");
  return ways;
}

std::shared_ptr<const SampleFirmware> make_sample() {
  auto s = std::make_shared<SampleFirmware>();
  s->dir = work_dir() + "/sample";
  s->fw = s->dir + "/fw";
  fs::create_directories(s->dir);
  const testsupport::RunResult r = testsupport::run({bin("fota_samplefw"), s->fw});
  if (r.status != 0) fail("fota_samplefw: " + r.err);
  // Unsigned: a damaged payload then needs only its digests made again.
  s->package = s->dir + "/delta.package";
  const pkgbuild::Manifest manifest = pkgbuild::load_manifest(s->fw + "/manifest.json");
  pkgwriter::write_package(pkgbuild::build_description(manifest, nullptr), s->package);
  s->template_dir = s->dir + "/template";
  simdevice::DevicePlan plan;
  plan.layout(s->fw + "/layout.json").bin_dir(BIN_DIR).package(s->package).powerloss(bin("powerfs"));
  simdevice::create_device(s->template_dir, plan);

  const pkgbuild::Layout layout = pkgbuild::load_layout(s->fw + "/layout.json");
  if (layout.partitions.empty() || layout.partitions[0].name != "updateflag")
    fail("the sample layout does not start with the boot flag");
  for (const pkgbuild::LayoutPartition &p : layout.partitions) {
    if (p.kind == pkgbuild::PartitionKind::fs) s->fs_name = p.name;
    if ((p.kind == pkgbuild::PartitionKind::mtd || p.kind == pkgbuild::PartitionKind::kftl) &&
        fs::is_regular_file(s->fw + "/old/" + p.name + ".img"))
      s->images.push_back({p.name, simdevice::partition_index(s->template_dir, p.name),
                           p.kind == pkgbuild::PartitionKind::kftl});
  }
  if (s->images.empty() || s->fs_name.empty()) fail("the sample firmware has no image or no file-list partition");
  for (const pkgbuild::PartitionSpec &p : manifest.partitions)
    if (p.method != pkgbuild::Method::file_list)
      s->image_methods.push_back({p.name, p.method == pkgbuild::Method::image_diff ? "image_diff" : "overwrite"});
  // The package's file list, its payload unpacked.
  const Bytes zip = repack::get_payload(testsupport::read_bytes(s->package), s->fs_name);
  for (auto &[name, content] : pkgcheck::unzip_all(zip, "the file list's payload"))
    s->payload.push_back({name, std::move(content)});
  s->ways = ways_of(*s);
  return s;
}

// Made once for every scenario that needs it; a failure fails each of them.
std::shared_ptr<const SampleFirmware> sample_firmware() {
  static std::shared_ptr<const SampleFirmware> made;
  static std::exception_ptr failed;
  if (!made && !failed) {
    try {
      made = make_sample();
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
  return made;
}

// ---------------------------------------------------------------- the tree against old and new

// ---------------------------------------------------------------- the cases

struct DeviceCase {
  std::string variant, kind, arg;  // kind: file, image, size, payload, call, flash
  std::string name;                // the case's name in its suite
  std::string package;             // damaged: the damaged package
};

struct DeviceScenario {
  const char *name, *suite;
  std::string first;  // "verify", or "system" (package-gone)
  bool force = false;  // the passes run although -u verify failed
  std::string template_dir;
  std::shared_ptr<const SampleFirmware> fw;
};

std::string case_label(const DeviceScenario &s, const DeviceCase &c) {
  return std::string(s.name) + " " + c.variant + " " + c.kind + ":" + c.arg;
}

// Writes bytes into an image partition at a logical offset (bad blocks skipped).
void write_partition(const std::string &root, const ImagePartition &p, uint64_t at, const std::string &bytes) {
  const std::string path = root + (p.kftl ? "/dev/kftl" : "/dev/mtd") + std::to_string(p.index);
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + path);
  NandGeometry g;
  if (!p.kftl && nand_geometry_load(fd, &g) != 0) {
    close(fd);
    fail("cannot read the geometry of " + path);
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint64_t offset = at + i;
    if (!p.kftl) {
      uint64_t logical = offset / g.erase_size, physical = 0;
      for (;; ++physical)
        if (!g.is_bad(static_cast<uint32_t>(physical)) && logical-- == 0) break;
      offset = physical * g.erase_size + offset % g.erase_size;
    }
    if (pwrite(fd, &bytes[i], 1, static_cast<off_t>(offset)) != 1) {
      close(fd);
      fail("cannot write " + path);
    }
  }
  close(fd);
}

void append(const std::string &path, const std::string &text) { host::write_file(path, text, true); }

void run_update_case(const DeviceScenario &s, const DeviceCase &c) {
  const SampleFirmware &fw = *s.fw;
  const std::string label = case_label(s, c);
  CaseDevice dev(s.template_dir);
  // What the device holds before the update where it is not the old firmware.
  const std::string ref = dev.aside() + "/ref";
  fs::create_directories(ref);
  const std::string fs_name = fw.fs_name;
  if (c.kind == "file") {
    // The file as the old firmware has it, then grown or with bytes changed.
    host::copy_tree(fw.fw + "/old/" + fs_name, ref + "/" + fs_name);
    const std::string f = dev / (".sim/fs/" + fs_name + "/" + c.arg);
    if (c.variant.ends_with("-append")) {
      append(f, "changed on the device\n");
    } else {
      if (fs::file_size(f) == 0) append(f, "x");
      flip_bytes(f, fs::file_size(f) / 2, 1);
    }
    const std::string now = host::read_file(f);
    testsupport::write_file(ref + "/" + fs_name + "/" + c.arg, now);
    for (const char *version : {"old", "new"}) {
      const std::string other = fw.fw + "/" + version + "/" + fs_name + "/" + c.arg;
      ASSERT_FALSE(fs::is_regular_file(other) && host::read_file(other) == now)
          << label << ": the edit left the " << version << " file";
    }
  } else if (c.kind == "image") {
    const std::string name = c.arg.substr(0, c.arg.find('@')), pos = c.arg.substr(c.arg.find('@') + 1);
    const ImagePartition &p = fw.image(name);
    const std::string changed = ref + "/" + name + ".img";
    host::copy_file(fw.fw + "/old/" + name + ".img", changed);
    const uint64_t size = fs::file_size(changed);
    const uint64_t at = pos == "first" ? 0 : pos == "middle" ? size / 2 : size - 4;
    flip_bytes(changed, at, 4);
    write_partition(dev.root(), p, at, host::read_file(changed).substr(at, 4));
  } else if (c.kind == "size") {
    host::write_file(dev / ".sim/powerloss", "--capacity " + c.arg + "\n");
  } else if (c.kind == "payload") {
    host::copy_file(c.package, dev / "cache/kovo_fota/delta.package");
  }

  // The update as the device runs it.
  std::string pass = s.first;
  int runs = 0;
  bool go = true;
  std::vector<std::string> cut;
  if (s.first == "verify") {
    dev.pass("verify");
    std::string checked;
    if (fs::exists(dev / "tmp/check_fota_package")) checked = host::read_file(dev / "tmp/check_fota_package");
    while (!checked.empty() && checked.back() == '\n') checked.pop_back();
    if (dev.status() != 0 || checked != "1") go = s.force;
    pass = "recovery";
  }
  int flash_partition = -1;
  if (c.kind == "call") {
    const size_t colon = c.arg.find(':');
    cut = simdevice::syscall_cut(c.arg.substr(0, colon), std::stoull(c.arg.substr(colon + 1)));
  } else if (c.kind == "flash") {
    flash_partition = std::stoi(c.arg.substr(0, c.arg.find('#')));
    simdevice::arm_flash_cut(dev.root(), flash_partition, std::stoull(c.arg.substr(c.arg.find('#') + 1)));
  }
  if (go) {
    dev.pass(pass, cut);
    runs = 1;
    if (std::string(s.name) == "package-gone") {
      if (flash_partition >= 0 && simdevice::flash_cut_left(dev.root(), flash_partition) >= 0)
        GTEST_SKIP() << label << " unreached";
      if (dev.last_status() != kCutStatus) GTEST_SKIP() << label << " unreached";
      fs::remove(dev / "cache/kovo_fota/delta.package");
    }
    runs = run_on(dev, pass, runs, [&](const std::string &next) { dev.pass(next); });
  }

  // Judge.
  const std::optional<int> st = dev.status();
  const std::string st_text = dev.status_text();
  std::string outcome, why;
  if (dev.boot_target() != "main" || dev.last_status() == kCutStatus) {
    outcome = "stuck", why = "boots recovery after " + std::to_string(runs) + " passes, status " + st_text;
  } else {
    std::vector<std::string> not_new;
    for (const ImagePartition &p : fw.images) {
      const std::string content = partition_content(dev.root(), p.index, p.kftl);
      const std::string changed = ref + "/" + p.name + ".img";
      const std::string before = host::read_file(fs::exists(changed) ? changed : fw.fw + "/old/" + p.name + ".img");
      if (holds(content, host::read_file(fw.fw + "/new/" + p.name + ".img"))) continue;
      if (holds(content, before)) {
        not_new.push_back(p.name);
        continue;
      }
      outcome = "bricked", why = p.name + " neither old nor new";
      break;
    }
    if (outcome.empty()) {
      const std::string before =
          fs::is_directory(ref + "/" + fs_name) ? ref + "/" + fs_name : fw.fw + "/old/" + fs_name;
      const simdevice::TreeState t = simdevice::tree_state(before, fw.fw + "/new/" + fs_name, dev / (".sim/fs/" + fs_name));
      if (t.old_ones != 0) not_new.push_back(fs_name + " (" + std::to_string(t.old_ones) + " entries)");
      std::string olds;
      for (const std::string &n : not_new) olds += (olds.empty() ? "" : " ") + n;
      if (!t.neither.empty()) {
        outcome = "bricked", why = fs_name + ": " + std::to_string(t.neither.size()) + " neither old nor new:";
        for (size_t i = 0; i < t.neither.size() && i < 3; ++i) why += " " + t.neither[i];
      } else if (not_new.empty()) {
        if (st == 2) outcome = "reached";
        else outcome = "gave-up", why = "new firmware, status " + st_text;
      } else if (st == 2) {
        outcome = "bricked", why = "status 2 (success) with old " + olds;
      } else {
        outcome = "gave-up", why = "old " + olds + ", status " + st_text;
      }
    }
  }
  count_outcome(device_table(), s.name, outcome);
  if (outcome == "bricked" || outcome == "stuck") {
    dev.keep(std::string(s.suite) + "." + c.name);
    const std::string said = dev.last_pass_summary();
    ADD_FAILURE() << label << " " << outcome << " (" << why << (said.empty() ? "" : "; last pass: " + said) << ")";
  }
}

void add_cases(const DeviceScenario &scenario, const std::vector<DeviceCase> &cases, bool sampled = true) {
  auto s = std::make_shared<const DeviceScenario>(scenario);
  add_row(device_table(), s->name);
  std::vector<size_t> taken;
  if (sampled) taken = picks(cases.size());
  else
    for (size_t i = 0; i < cases.size(); ++i) taken.push_back(i);
  for (size_t i : taken)
    sweep::add_case(s->suite, cases[i].name, [s, c = cases[i]] { run_update_case(*s, c); });
}

// ---------------------------------------------------------------- the scenarios

// A file of the tree edited on the device: each way the package changes a file
// that the old firmware has.
void local_file() {
  DeviceScenario s{"local-file", "TortureDeviceLocalFile", "verify", false, "", sample_firmware()};
  s.template_dir = s.fw->template_dir;
  std::vector<DeviceCase> cases;
  for (const Way &w : s.fw->ways) {
    if (w.way == "added") continue;
    for (const char *edit : {"append", "flip"})
      cases.push_back({w.way + "-" + edit, "file", w.path, w.way + "_" + edit, ""});
  }
  add_cases(s, cases);
}

// A few bytes of an image partition changed: at its first, middle and last bytes.
void local_image(const char *name, const char *suite, bool force) {
  DeviceScenario s{name, suite, "verify", force, "", sample_firmware()};
  s.template_dir = s.fw->template_dir;
  std::vector<DeviceCase> cases;
  for (const ImagePartition &p : s.fw->images)
    for (const char *pos : {"first", "middle", "last"})
      cases.push_back({p.name + "-" + pos, "image", p.name + "@" + pos, underscored(p.name) + "_" + pos, ""});
  add_cases(s, cases);
}

// /cache from too small for the package to roomy. The sizes that matter: the
// package, the 200 KiB floor and the layout's free-space threshold (1 MiB) of
// -u verify, then room for the largest data backup (an image of 1.4 MiB), the
// file list's unpacked payload and the log.
void cache_size() {
  DeviceScenario s{"cache-size", "TortureDeviceCacheSize", "verify", false, "", sample_firmware()};
  s.template_dir = s.fw->template_dir;
  const int64_t package = static_cast<int64_t>(fs::file_size(s.fw->package));
  std::vector<DeviceCase> cases;
  for (int64_t k : {-64, 128, 512, 1088, 1280, 1536, 1792, 2048, 3072, 4096, 8192, 32768}) {
    const std::string kib = std::to_string(k < 0 ? -k : k) + "K";
    cases.push_back({std::string("package") + (k < 0 ? "-" : "+") + kib, "size", std::to_string(package + k * 1024),
                     std::string("package_") + (k < 0 ? "minus_" : "plus_") + kib, ""});
  }
  add_cases(s, cases);
}

// Its middle 8 bytes flipped (all of a short one).
void damage(Bytes &member, const std::string &what) {
  if (member.empty()) fail("empty payload member " + what);
  const size_t at = member.size() >= 8 ? member.size() / 2 - 4 : 0;
  for (size_t i = at; i < at + std::min<size_t>(8, member.size()); ++i) member[i] ^= 0xa5;
}

// One payload damaged in its middle, every digest of the package made to hold.
void damaged() {
  DeviceScenario s{"damaged", "TortureDeviceDamaged", "verify", false, "", sample_firmware()};
  s.template_dir = s.fw->template_dir;
  const SampleFirmware &fw = *s.fw;
  // A member of the file list's archive, or a partition's payload.
  struct Damage {
    DeviceCase c;
    bool member;
  };
  std::vector<Damage> cases;
  for (const Way &w : fw.ways)
    if (w.way == "whole" || w.way == "added" || w.way == "bsdiff" || w.way == "lzma" || w.way == "inplace")
      cases.push_back({{w.way, "payload", w.member, w.way, ""}, true});
  // Image patches of both passes and an overwrite image (in its zip).
  for (const auto &[name, method] : fw.image_methods)
    cases.push_back({{name + "-" + method, "payload", name, underscored(name + "-" + method), ""}, false});

  const std::string dir = work_dir() + "/damaged";
  fs::create_directories(dir);
  const Bytes package = testsupport::read_bytes(fw.package);
  const pkgcheck::Package original = pkgcheck::read_package(fw.package);
  std::vector<DeviceCase> taken;
  // Only the cases the sample takes get their package.
  for (size_t i : picks(cases.size())) {
    DeviceCase c = cases[i].c;
    Bytes repacked;
    if (cases[i].member) {
      std::vector<pkgwriter::ZipEntry> payload = fw.payload;
      auto m = std::find_if(payload.begin(), payload.end(), [&](const auto &e) { return e.name == c.arg; });
      if (m == payload.end()) fail("no payload member " + c.arg);
      damage(m->content, c.arg);
      repacked = repack::put_payload(package, fw.fs_name, pkgwriter::zip_files(payload));
    } else {
      const pkgcheck::PartitionRecord *r = original.partition(c.arg);
      if (r == nullptr) fail("no partition " + c.arg + " in the sample package");
      Bytes payload = repack::get_payload(package, c.arg);
      if (r->zipped != 0) {
        std::vector<pkgwriter::ZipEntry> members;
        for (auto &[name, content] : pkgcheck::unzip_all(payload, c.arg)) members.push_back({name, std::move(content)});
        if (members.empty()) fail("the zipped payload of " + c.arg + " is empty");
        damage(members.front().content, c.arg);
        payload = pkgwriter::zip_files(members);
      } else {
        damage(payload, c.arg);
      }
      repacked = repack::put_payload(package, c.arg, payload);
    }
    c.package = dir + "/" + c.name + ".package";
    testsupport::write_bytes(c.package, repacked);
    // The digests hold, and the damage is real: the host's dry run finds it.
    if (!pkgcheck::read_package(c.package).digest_holds()) fail("damaged package " + c.variant + ": its digest does not hold");
    bool found = true;
    try {
      found = !pkgcheck::dry_run({c.package, fw.fw + "/old", "", fw.fw + "/layout.json", {}, {}}).ok();
    } catch (const pkgcheck::PackageError &) {
    }
    if (!found) fail("damaged package " + c.variant + ": the dry run finds nothing wrong");
    taken.push_back(c);
  }
  add_cases(s, taken, false);
}

const std::string kFileCalls = "write,pwrite64,openat,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,"
                               "fsync,fdatasync,ftruncate,truncate,symlink,symlinkat,chmod,fchmod,fchmodat";

std::string regex_quoted(const std::string &s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// A cut while the system pass works through its file list, then the package deleted.
void package_gone() {
  DeviceScenario s{"package-gone", "TortureDevicePackageGone", "system", false, "", sample_firmware()};
  const std::string g = work_dir() + "/package-gone";
  fs::create_directories(g);
  s.template_dir = g + "/template";
  host::copy_tree(s.fw->template_dir, s.template_dir);
  simdevice::RunOptions o;
  o.capture = true;
  o.nv_check = true;
  for (const char *pass : {"verify", "recovery"})
    simdevice::run_in_device(s.template_dir, {"/usr/bin/fota_ulo", "-u", pass}, o);
  std::string why;
  if (simdevice::loader_target(simdevice::read_device_state(s.template_dir, &why)) != "recovery")
    fail("the recovery pass did not hand over to the system pass " + why);

  const std::string count = g + "/count", trace = g + "/count.trace";
  host::copy_tree(s.template_dir, count);
  constexpr uint64_t kNever = 1000000;
  simdevice::arm_flash_cut(count, 0, kNever);
  o.wrap = {"strace", "-qq", "-y", "-s", "200", "-o", trace, "-e", "trace=" + kFileCalls};
  simdevice::run_in_device(count, {"/usr/bin/fota_ulo", "-u", "system"}, o);
  if (simdevice::read_device_state(count, &why).status != 2) fail("the system pass without cuts fails");
  // NAME:K of each call between the file list's begin and end lines, but for
  // the writes to the console and the log, and of the log writes of the
  // segmented rewrite's numbered checkpoints.
  const std::string fs_name = regex_quoted(s.fw->fs_name);
  static const std::regex call(R"(^(\w+)\((.*))");
  static const std::regex console(R"(^[12]<|^\d+<[^>]*ulo\.log>)");
  static const std::regex checkpoint(R"(ulo\.log>.*\*\*\d+\*\*)");
  static const std::regex mtd0("/dev/mtd0>");
  const std::regex begin("begin  Upgrade " + fs_name + ">"), end("end  Upgrade " + fs_name + ",");
  std::map<std::string, uint64_t> seen;
  bool in = false, done = false;
  std::vector<std::string> calls, checkpoints;
  std::istringstream lines(host::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    const std::string name = m[1].str(), args = m[2].str(), point = name + ":" + std::to_string(++seen[name]);
    if (name == "pwrite64" && !done && std::regex_search(args, mtd0))
      fail("the pass writes the boot flag before its file list");
    if (name == "write" && std::regex_search(args, console)) {
      if (std::regex_search(args, begin)) in = true;
      if (std::regex_search(args, end)) in = false, done = true;
      if (in && std::regex_search(args, checkpoint)) checkpoints.push_back(point);
      continue;
    }
    if (in) calls.push_back(point);
  }
  if (calls.empty()) fail("no system call traced during the file list");
  if (checkpoints.empty()) fail("no checkpoint of the segmented rewrite traced");
  std::vector<DeviceCase> cases;
  auto add = [&](const char *variant, const char *kind, const std::string &arg) {
    std::string name = std::string(variant) + "_" + kind + "_" + (std::string(kind) == "flash" ? "mtd" : "") + arg;
    cases.push_back({variant, kind, arg, underscored(name), ""});
  };
  const std::vector<size_t> spread_calls = spread(calls.size(), syscall_points());
  for (size_t i : picks(spread_calls.size())) add("cut", "call", calls[spread_calls[i]]);
  for (size_t i : picks(checkpoints.size())) add("checkpoint", "call", checkpoints[i]);
  // The boot flag's flash operations, the pass's only ones after its file list.
  const int64_t left = simdevice::flash_cut_left(count, 0);
  const uint64_t ops = kNever - (left < 0 ? kNever : static_cast<uint64_t>(left));
  std::vector<size_t> flag_ops;
  for (uint64_t i = 1; i <= ops; ++i) flag_ops.push_back(i);
  for (size_t i : picks(flag_ops.size())) add("flag", "flash", "0#" + std::to_string(flag_ops[i]));
  add_cases(s, cases, false);
  fs::remove_all(count);
  fs::remove(trace);
}

// ---------------------------------------------------------------- volguard's rebuild

struct Volume {
  std::string name, template_dir, want;
  int index = 0, other = 0;
};

void run_volguard_case(const Volume &v, uint64_t n, const std::string &name) {
  const std::string label = "volguard-cut " + v.name + " flash:" + std::to_string(n);
  CaseDevice dev(v.template_dir);
  simdevice::arm_flash_cut(dev.root(), v.index, n);
  dev.run({"/usr/bin/volguard"});
  if (simdevice::flash_cut_left(dev.root(), v.index) >= 0) GTEST_SKIP() << label << " unreached";
  std::string outcome = "reached", why;
  if (dev.last_status() != kCutStatus) {
    outcome = "bricked", why = "the cut did not stop volguard: status " + std::to_string(dev.last_status());
  } else {
    const int rc = dev.run({"/usr/bin/volguard"});
    const std::string image = flash_dump(dev.root(), v.index);
    if (rc != 0) {
      outcome = "bricked", why = "the next boot's volguard ended with status " + std::to_string(rc);
    } else if (dev.run({"/bin/mount", "-t", "jffs2", "/dev/mtdblock" + std::to_string(v.index), "/mnt/" + v.name}) != 0) {
      outcome = "bricked", why = v.name + " does not mount";
    } else if (image != v.want) {
      size_t at = 0;
      while (at < image.size() && at < v.want.size() && image[at] == v.want[at]) ++at;
      outcome = "bricked",
      why = v.name + " holds neither its factory image nor an erased rest (first difference at byte " +
            std::to_string(at + 1) + ")";
    } else if (fs::exists(dev / ("cache/volguard_rebuild_" + v.name))) {
      outcome = "bricked", why = "still marked for a rebuild: the next boot erases it again";
    } else if (host::read_file(dev / ("dev/mtd" + std::to_string(v.other))) !=
               host::read_file(v.template_dir + "/dev/mtd" + std::to_string(v.other))) {
      outcome = "bricked", why = "the other volume changed";
    }
  }
  count_outcome(device_table(), "volguard-cut", outcome);
  if (outcome != "reached") {
    dev.keep("TortureDeviceVolguardCut." + name);
    ADD_FAILURE() << label << " " << outcome << " (" << why << ")";
  }
}

// volguard's rebuild of a volume that does not mount (the user-data volume with
// its factory image, the read-only one erased only), cut at each flash operation.
void volguard_cut() {
  struct Case {
    std::shared_ptr<const Volume> volume;
    uint64_t n;
  };
  std::vector<Case> cases;
  for (const char *name : {"userdata", "nvrofs"}) {
    auto v = std::make_shared<Volume>();
    v->name = name;
    const std::string dir = work_dir() + "/volguard-cut/" + name;
    fs::create_directories(dir);
    v->template_dir = dir + "/template";
    simdevice::FlashPartition flag, userdata, nvrofs;
    flag.name = "updateflag", flag.size = 256u << 10;
    userdata.name = "userdata", userdata.size = 1u << 20, userdata.bad = {2};
    nvrofs.name = "nvrofs", nvrofs.size = 512u << 10, nvrofs.bad = {1};
    simdevice::DevicePlan plan;
    plan.bin(bin("volguard")).mtd(flag).mtd(userdata).mtd(nvrofs).nvarea().corrupt(name).powerloss(bin("powerfs"));
    simdevice::create_device(v->template_dir, plan);
    // A factory image of several blocks, so that the rebuild programs several.
    std::mt19937 random(11);
    std::string factory(3 * 131072 + 65536, '\0');
    for (char &c : factory) c = static_cast<char>(random() & 0xff);
    host::write_file(v->template_dir + "/etc_ro/ap_userdata.img", factory);
    v->index = simdevice::partition_index(v->template_dir, name);
    v->other = simdevice::partition_index(v->template_dir, v->name == "userdata" ? "nvrofs" : "userdata");
    if (v->index < 0 || v->other < 0) fail("volguard-cut: the volumes are not in /proc/mtd");
    // The good blocks once rebuilt: the image (none for the read-only volume), then erased bytes.
    const size_t size = flash_dump(v->template_dir, v->index).size();
    v->want = v->name == "userdata" ? factory : "";
    v->want.resize(size, '\xff');

    const std::string count = dir + "/count";
    host::copy_tree(v->template_dir, count);
    constexpr uint64_t kNever = 1000000;
    simdevice::arm_flash_cut(count, v->index, kNever);
    simdevice::RunOptions o;
    o.capture = true;
    o.nv_check = true;
    const simdevice::RunResult r = simdevice::run_in_device(count, {"/usr/bin/volguard"}, o);
    if (r.status != 0) fail("volguard fails without cuts: " + r.output);
    if (flash_dump(count, v->index) != v->want) fail("the rebuild of " + v->name + " without cuts is not the factory image");
    const int64_t left = simdevice::flash_cut_left(count, v->index);
    const uint64_t ops = kNever - (left < 0 ? kNever : static_cast<uint64_t>(left));
    for (uint64_t i = 1; i <= ops; ++i) cases.push_back({v, i});
    fs::remove_all(count);
  }
  add_row(device_table(), "volguard-cut");
  for (size_t i : picks(cases.size())) {
    const Case c = cases[i];
    const std::string name = c.volume->name + "_flash_" + std::to_string(c.n);
    sweep::add_case("TortureDeviceVolguardCut", name, [c, name] { run_volguard_case(*c.volume, c.n, name); });
  }
}

}  // namespace

void register_device_scenarios() {
  register_suite("TortureDeviceLocalFile", local_file);
  register_suite("TortureDeviceLocalImage", [] { local_image("local-image", "TortureDeviceLocalImage", false); });
  register_suite("TortureDeviceVerifyFailed", [] { local_image("verify-failed", "TortureDeviceVerifyFailed", true); });
  register_suite("TortureDeviceCacheSize", cache_size);
  register_suite("TortureDeviceDamaged", damaged);
  register_suite("TortureDevicePackageGone", package_gone);
  register_suite("TortureDeviceVolguardCut", volguard_cut);
}

}  // namespace torture
