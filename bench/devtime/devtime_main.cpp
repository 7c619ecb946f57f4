// fota_devtime: the installer's system pass of the 64 MiB benchmark (the
// device and package of bench/update/system_pass.sh) on the real kernel, with
// nandsim's NAND timings of a typical SLC chip, against the same partition's
// flash floor: erase every good block, program every page of the new image,
// read the old image once. The floor is computed from the timings and measured
// in a guest by devtime_floor; both are also run without timings, which leaves
// the emulated CPU's share. Not a test: prints the measurements.
//
//   fota_devtime [--json FILE] [--keep]
// Needs DEVROOT_DEVICE_BIN (the ARM build's bin) and FOTA_KERNEL_KIT; sets
// FOTA_KERNEL_NANDSIM itself. The host programs are the ones beside it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosttools/pkgbuild/layout.h"
#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/kernel/kernel_backend.h"
#include "simdevice/state/device_state.h"

namespace {

namespace fs = std::filesystem;
using simdevice::host::read_file;

// The layout is searched for this name, and the sample's image files are built from it:
// old/system.img and new/system.img.
constexpr const char *kPartition = "system";
// Passed to fota_samplefw as the value of --one, and printed in the report's heading; the real
// image sizes are taken from the files.
constexpr int kImageMib = 64;
constexpr const char *kFloorOnDevice = "/usr/bin/devtime_floor";
// Under /usr: the guest does not copy it back out after the run.
constexpr const char *kImageOnDevice = "/usr/share/devtime/new.img";

// Typical SLC NAND with 2 KiB pages (nandsim's units).
struct Timings {
  unsigned access_delay = 25;    // us, tR
  unsigned programm_delay = 200; // us, tPROG
  unsigned erase_delay = 2;      // ms, tBERS
  unsigned output_cycle = 25;    // ns a byte
  unsigned input_cycle = 25;     // ns a byte

  // One space-separated string of name=value pairs. The names must be nandsim's own module
  // parameters to the letter, the double m of programm_delay included.
  std::string params() const {
    return "access_delay=" + std::to_string(access_delay) + " programm_delay=" + std::to_string(programm_delay) +
           " erase_delay=" + std::to_string(erase_delay) + " output_cycle=" + std::to_string(output_cycle) +
           " input_cycle=" + std::to_string(input_cycle);
  }
  // What nandsim waits for each operation, in whole microseconds as it
  // computes them: a page read costs access_delay plus input_cycle for each
  // data byte, a program programm_delay plus output_cycle a byte (its names
  // for the two cycles are the other way round), an erase erase_delay.
  uint64_t read_us(uint64_t page) const { return access_delay + input_cycle * page / 1000; }
  // The division is on integers, so fractions of a microsecond are dropped. With a page of 2048
  // bytes, 25 * 2048 / 1000 gives 51, so a program costs 251 us and a read 76 us.
  uint64_t program_us(uint64_t page) const { return programm_delay + output_cycle * page / 1000; }
  uint64_t erase_us() const { return erase_delay * 1000ull; }
};

// What the guest's floor program reported, filled by parse_floor. The counts come from the guest;
// main works out its own from the layout and the image sizes for the computed floor.
struct Floor {
  uint64_t read_pages = 0, erase_blocks = 0, program_pages = 0;
  double read = 0, erase = 0, program = 0, total = 0;  // seconds
};

// The floor program's lines, "read pages=N seconds=S" and so on.
bool parse_floor(const std::string &out, Floor *f) {
  // Each pattern is matched from the start of a line, and lines that match none are skipped, so
  // other output around the four is harmless. Three matches or five make the result false.
  std::istringstream in(out);
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long long n = 0;
    double s = 0;
    // sscanf must return 2, the count and the seconds; a line cut off after the count leaves *f
    // untouched.
    if (std::sscanf(line.c_str(), "read pages=%llu seconds=%lf", &n, &s) == 2) f->read_pages = n, f->read = s, ++seen;
    else if (std::sscanf(line.c_str(), "erase blocks=%llu seconds=%lf", &n, &s) == 2) f->erase_blocks = n, f->erase = s, ++seen;
    else if (std::sscanf(line.c_str(), "program pages=%llu seconds=%lf", &n, &s) == 2) f->program_pages = n, f->program = s, ++seen;
    else if (std::sscanf(line.c_str(), "total seconds=%lf", &s) == 1) f->total = s, ++seen;
  }
  return seen == 4;
}

// The last lines of a text, for error messages. The search steps back over lines + 1 newlines,
// since the text's final newline takes the first step: for "a\nb\nc\n" and 2 it stops at the
// newline after a and returns "b\nc\n". A text with too few newlines comes back whole.
std::string tail(const std::string &text, int lines) {
  size_t at = text.size();
  for (int i = 0; i <= lines && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

// One row of settings: a pass and a floor run with the same nandsim parameters.
struct Case {
  // The key names the run's device folder and log (pass-slc, pass-slc.log) and its entry in the
  // JSON, so it must be unique among the cases; main also compares it with "slc".
  std::string key, label, delays;  // delays: nandsim parameters beyond the layout's
  bool pass = true;                // the pass is run too, not only the floor
  // Seconds in the guest, set only when run_pass succeeds. It stays empty for a case whose pass is
  // not run.
  std::optional<double> pass_s;
  Floor floor;
};

// Runs the floor program and the installer, each on its own copy of a template device. prepare()
// must succeed first, as it makes the templates and finds the partition's index. dev_ and elapsed_
// describe the latest run only, so a caller of run() takes what it needs from them before the next
// one.
class Bench {
 public:
  Bench(std::string work, std::string bin) : work_(std::move(work)), bin_(std::move(bin)) {}

  // The firmware, package and the two device templates; false when a step fails.
  bool prepare() {
    // Everything lies below the work folder: fw with the sample firmware, delta.package, and the
    // templates pass and floor, which run() copies and does not run in.
    const std::string fw = work_ + "/fw", package = work_ + "/delta.package";
    std::string ignored;
    if (simdevice::host::run({bin_ + "/fota_samplefw", fw, "--one", std::to_string(kImageMib)}, &ignored) != 0 ||
        simdevice::host::run({bin_ + "/fota_pkgbuild", "--quiet", fw + "/manifest.json", "-o", package}) != 0) {
      std::fprintf(stderr, "fota_devtime: cannot make the sample firmware or its package\n");
      return false;
    }
    layout_ = pkgbuild::load_layout(fw + "/layout.json");
    const pkgbuild::LayoutPartition *p = layout_.find(kPartition);
    if (p == nullptr) return std::fprintf(stderr, "fota_devtime: no %s partition in the layout\n", kPartition), false;
    // The caller gets at this through partition(); main takes the sizes and the bad blocks of its
    // computed floor from it.
    part_ = *p;
    old_image_ = fw + "/old/" + kPartition + ".img";
    new_image_ = fw + "/new/" + kPartition + ".img";
    old_bytes_ = fs::file_size(old_image_), new_bytes_ = fs::file_size(new_image_);
    simdevice::DevicePlan plan;
    plan.layout(fw + "/layout.json").package(package);
    simdevice::create_device(work_ + "/pass", plan);
    // The plan is extended only after the pass device has been made from it, so the floor program
    // and the 64 MiB image are in the floor template alone and the pass runs on a device without
    // them.
    plan.bin(DEVTIME_FLOOR, kFloorOnDevice).file(new_image_, kImageOnDevice);
    simdevice::create_device(work_ + "/floor", plan);
    // Read from the pass device but used for both, which holds because both templates are made
    // from the same layout.
    index_ = simdevice::partition_index(work_ + "/pass", kPartition);
    return true;
  }

  bool run_floor(Case &c) {
    std::string out;
    // The arguments follow devtime_floor's own order: MTD, OLD_BYTES, NEW_IMAGE. The old size is
    // passed as a number because the program reads the old image from the partition, not from a
    // file.
    if (!run(c, "floor", {kFloorOnDevice, "/dev/mtd" + std::to_string(index_), std::to_string(old_bytes_), kImageOnDevice},
             &out))
      return false;
    if (!parse_floor(out, &c.floor)) {
      std::fprintf(stderr, "fota_devtime: the floor program said:\n%s\n", tail(out, 20).c_str());
      return false;
    }
    finished();
    return true;
  }

  // Three things must hold for a pass to count: run() saw exit status 0, the partition holds the
  // new image, and the device's saved update status is 2.
  bool run_pass(Case &c) {
    std::string out;
    if (!run(c, "pass", {"/usr/bin/fota_ulo", "-u", "system"}, &out)) return false;
    std::string why;
    // Reads the folder of the run just made, so it has to come before finished(), which may delete
    // it.
    const simdevice::DeviceState s = simdevice::read_device_state(dev_, &why);
    if (!s.status || *s.status != 2) {
      std::fprintf(stderr, "fota_devtime: the pass did not succeed (update status %s); its output ends:\n%s\n",
                   s.status ? std::to_string(*s.status).c_str() : "none", tail(out, 30).c_str());
      return false;
    }
    // The guest's own time, not the host's wall time, is the figure the report compares with the
    // floor.
    c.pass_s = elapsed_;
    finished();
    return true;
  }

  const pkgbuild::LayoutPartition &partition() const { return part_; }
  uint64_t old_bytes() const { return old_bytes_; }
  uint64_t new_bytes() const { return new_bytes_; }
  int index() const { return index_; }
  // The layout's nandsim geometry and partitions, /cache the chip's rest.
  std::string nandsim_parameters() const { return simdevice::kernel::nandsim_parameters(work_ + "/pass"); }
  // Set by main before the first run; finished() looks at it after each successful one.
  bool keep = false;

 private:
  // Runs argv in a fresh copy of the template on the kernel, with the case's
  // nandsim parameters; checks that the partition holds the new image after.
  bool run(const Case &c, const std::string &what, const std::vector<std::string> &argv, std::string *out) {
    // For the pass of the slc case this is work/pass-slc, copied from work/pass. A fresh copy each
    // time means that no run starts from a partition an earlier run has already written.
    dev_ = work_ + "/" + what + "-" + c.key;
    fs::remove_all(dev_);
    simdevice::host::copy_tree(work_ + "/" + what, dev_);
    const std::string nandsim = c.delays;
    // The environment belongs to the whole process, so every run sets the variable anew,
    // overwriting the previous case's value, and does it before the device is started.
    setenv("FOTA_KERNEL_NANDSIM", nandsim.c_str(), 1);
    std::fprintf(stderr, "fota_devtime: %s, %s (nandsim %s) ...", what.c_str(), c.label.c_str(), nandsim.c_str());
    std::fflush(stderr);
    simdevice::RunOptions o;
    o.capture = true;
    o.time_limit = 600;
    o.backend = simdevice::RunOptions::Backend::kernel;
    // Host time around the whole call, shown as progress only. It is kept apart from elapsed_, the
    // guest's figure, which is what goes into the results.
    const auto start = std::chrono::steady_clock::now();
    const simdevice::RunResult r = simdevice::run_in_device(dev_, argv, o);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    *out = r.output;
    // Written before any check, so that a run that fails below still leaves its full output; the
    // messages show only the end of it.
    simdevice::host::write_file(work_ + "/" + what + "-" + c.key + ".log", r.output);
    // std::stod throws when the text holds no number; main catches that and reports the benchmark
    // as failed.
    elapsed_ = std::stod(read_file(dev_ + "/.sim/kernel/elapsed"));
    std::fprintf(stderr, " %.1f s in the guest, %.0f s in all\n", elapsed_, took.count());
    if (r.status != 0) {
      std::fprintf(stderr, "fota_devtime: %s exited %d; its output ends:\n%s\n", argv[0].c_str(), r.status,
                   tail(r.output, 30).c_str());
      return false;
    }
    std::string why;
    // Checked after the floor as well as after the pass, so both times stand for work that ended
    // in the same flash content.
    const std::string content = simdevice::partition_content(dev_, index_, false, &why);
    const std::string image = read_file(new_image_);
    // Only the first image.size() bytes are compared, since the partition may be larger than the
    // image; what follows the image is not looked at.
    if (content.size() < image.size() || content.compare(0, image.size(), image) != 0) {
      std::fprintf(stderr, "fota_devtime: after the %s, partition %s is not the new image %s\n", what.c_str(),
                   kPartition, why.c_str());
      return false;
    }
    return true;
  }

  // Called on success only, so the device of a failed run stays for inspection. The log lies
  // beside the folder, not in it, and outlives this.
  void finished() {
    if (!keep) fs::remove_all(dev_);
  }

  std::string work_, bin_, dev_, old_image_, new_image_;
  pkgbuild::Layout layout_;
  pkgbuild::LayoutPartition part_;
  uint64_t old_bytes_ = 0, new_bytes_ = 0;
  // -1 until prepare() has looked it up; it is the N of /dev/mtdN in the guest.
  int index_ = -1;
  double elapsed_ = 0;
};

std::string seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f s", s);
  return b;
}

// A divisor of zero or less gives "-", so a time too short to show up does not print as infinity.
std::string ratio(double a, double b) {
  if (b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", a / b);
  return buf;
}

// The share of b that a makes up: 5 of 20 gives "25.0 %".
std::string percent(double a, double b) {
  if (b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %%", 100 * a / b);
  return buf;
}

// The headings go through here too, so the column widths are set in this one place. Rows without a
// difference leave the last column blank.
void row(const std::string &label, const std::string &none, const std::string &timed, const std::string &added = "") {
  std::printf("  %-44s %12s %12s %12s\n", label.c_str(), none.c_str(), timed.c_str(), added.c_str());
}

// Returns rc unchanged so that main can print and return in one statement: 0 on stdout for --help,
// 2 on stderr for wrong use.
int usage(FILE *to, int rc) {
  std::fputs("usage: fota_devtime [--json FILE] [--keep]\n"
             "  The system pass of the 64 MiB benchmark on the kernel backend, with and without\n"
             "  nandsim's SLC NAND timings, against the partition's flash floor.\n"
             "  DEVROOT_DEVICE_BIN: the ARM build's bin; FOTA_KERNEL_KIT: the guest's packages.\n"
             "  --json FILE  also write the figures to FILE\n"
             "  --keep       keep the work folder (devices after their runs, the runs' output)\n",
             to);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  std::string json;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Without a value after it, --json fails this test and falls through to the usage error.
    if (a == "--json" && i + 1 < argc) json = fs::absolute(argv[++i]).string();
    else if (a == "--keep") keep = true;
    else if (a == "-h" || a == "--help") return usage(stdout, 0);
    else return usage(stderr, 2);
  }
  for (const char *name : {"DEVROOT_DEVICE_BIN", "FOTA_KERNEL_KIT"})
    if (simdevice::host::env_or(name, "").empty()) {
      std::fprintf(stderr, "fota_devtime: %s is not set\n", name);
      return usage(stderr, 2);
    }
  std::string work = simdevice::host::env_or("TMPDIR", "/tmp") + "/fota-devtime.XXXXXX";
  // mkdtemp replaces the six X's inside the string itself, so from here on work holds the real
  // folder name.
  if (mkdtemp(work.data()) == nullptr) return std::perror("fota_devtime"), 1;
  const auto start = std::chrono::steady_clock::now();

  const Timings t;
  // The order is fixed: the report below takes cases[0], [1] and [2] as no timings, SLC timings,
  // and timings without do_delays.
  std::vector<Case> cases = {
      {"none", "no timings", "", true, {}, {}},
      {"slc", "SLC timings", "do_delays=1 " + t.params(), true, {}, {}},
      // The timings without do_delays: nandsim waits for none of them.
      {"slc_no_do_delays", "SLC timings, do_delays unset", t.params(), false, {}, {}},
  };
  Bench bench(work, simdevice::host::self_dir());
  bench.keep = keep;
  bool ok = false;
  try {
    ok = bench.prepare();
    // After the first failure ok stays false and the remaining runs are skipped. All floors are
    // measured before the first pass.
    for (Case &c : cases) ok = ok && bench.run_floor(c);
    // A case with pass unset counts as done here, without a run.
    for (Case &c : cases) ok = ok && (!c.pass || bench.run_pass(c));
  } catch (const std::exception &e) {
    // The leading newline ends the progress line, which run() leaves open while the device is
    // running.
    std::fprintf(stderr, "\nfota_devtime: %s\n", e.what());
    ok = false;
  }
  // The work folder stays after a failure whether or not --keep was given.
  if (!ok) {
    std::fprintf(stderr, "fota_devtime: failed; the work folder %s is kept\n", work.c_str());
    return 1;
  }

  const pkgbuild::LayoutPartition &p = bench.partition();
  // Bad blocks are left out because the floor program skips them. It erases all good blocks, not
  // just those the image needs, so the count comes from the partition's size and not from the
  // image's.
  const uint64_t blocks = p.size / p.erase, erase_blocks = blocks - p.bad.size();
  // Rounded up to whole pages: 5000 bytes on 2048-byte pages are (5000 + 2047) / 2048 = 3 pages.
  const uint64_t program_pages = (bench.new_bytes() + p.page - 1) / p.page;
  const uint64_t read_pages = (bench.old_bytes() + p.page - 1) / p.page;
  // Operations times microseconds each, then seconds. For example, 32768 pages of 2048 bytes take
  // 32768 * 76 us = 2.49 s to read and 32768 * 251 us = 8.22 s to program.
  const double read_s = read_pages * t.read_us(p.page) / 1e6, erase_s = erase_blocks * t.erase_us() / 1e6;
  const double program_s = program_pages * t.program_us(p.page) / 1e6, computed = read_s + erase_s + program_s;
  const Case &none = cases[0], &slc = cases[1], &unset = cases[2];

  std::printf("System pass of the %d MiB benchmark on the kernel backend (nandsim), against its flash floor\n",
              kImageMib);
  std::printf("  partition %s (/dev/mtd%d): %llu MiB, %llu blocks of %llu KiB, %zu bad, %llu B pages\n", kPartition,
              bench.index(), static_cast<unsigned long long>(p.size >> 20), static_cast<unsigned long long>(blocks),
              static_cast<unsigned long long>(p.erase >> 10), p.bad.size(), static_cast<unsigned long long>(p.page));
  std::printf("  old image %llu B, new image %llu B; nandsim %s\n", static_cast<unsigned long long>(bench.old_bytes()),
              static_cast<unsigned long long>(bench.new_bytes()), bench.nandsim_parameters().c_str());
  std::printf("  SLC timings: %s\n", slc.delays.c_str());
  std::printf("  nandsim's cost: page read %llu us, page program %llu us, block erase %llu us\n",
              static_cast<unsigned long long>(t.read_us(p.page)), static_cast<unsigned long long>(t.program_us(p.page)),
              static_cast<unsigned long long>(t.erase_us()));
  std::printf("  floor: erase %llu blocks + program %llu pages (new image) + read %llu pages (old image)\n\n",
              static_cast<unsigned long long>(erase_blocks), static_cast<unsigned long long>(program_pages),
              static_cast<unsigned long long>(read_pages));
  row("", "no timings", "SLC timings", "difference");
  // Both optionals are set here: with ok true, the passes of cases 0 and 1 have succeeded. The
  // third case has no pass time, so unset.pass_s must not be dereferenced.
  row("pass in the guest", seconds(*none.pass_s), seconds(*slc.pass_s), seconds(*slc.pass_s - *none.pass_s));
  // The model counts nothing but nandsim's waits, so without timings it is zero, and the rows set
  // against it show "-" in that column.
  row("flash floor, computed", seconds(0), seconds(computed), seconds(computed));
  // Both runs do the same flash work, so the difference is what the timings added, with the
  // emulated CPU's share taken out.
  row("flash floor, measured", seconds(none.floor.total), seconds(slc.floor.total),
      seconds(slc.floor.total - none.floor.total));
  row("  read old image", seconds(none.floor.read), seconds(slc.floor.read), seconds(slc.floor.read - none.floor.read));
  row("  erase", seconds(none.floor.erase), seconds(slc.floor.erase), seconds(slc.floor.erase - none.floor.erase));
  row("  program new image", seconds(none.floor.program), seconds(slc.floor.program),
      seconds(slc.floor.program - none.floor.program));
  row("pass / floor computed", "-", ratio(*slc.pass_s, computed));
  row("pass / floor measured", ratio(*none.pass_s, none.floor.total), ratio(*slc.pass_s, slc.floor.total));
  row("flash share (floor / pass), computed", "-", percent(computed, *slc.pass_s));
  row("flash share (floor / pass), measured", percent(none.floor.total, *none.pass_s),
      percent(slc.floor.total, *slc.pass_s));
  // Microseconds the timings added to one operation: 3 s against 1 s over 8000 operations is 250
  // us. With no operations it gives 0 instead of dividing by zero.
  auto per_op = [](double timed, double plain, uint64_t n) { return n ? (timed - plain) * 1e6 / n : 0.0; };
  std::printf("\n  timings' cost an operation, measured (model): read %.0f us (%llu), erase %.0f us (%llu), "
              "program %.0f us (%llu)\n",
              per_op(slc.floor.read, none.floor.read, read_pages), static_cast<unsigned long long>(t.read_us(p.page)),
              per_op(slc.floor.erase, none.floor.erase, erase_blocks), static_cast<unsigned long long>(t.erase_us()),
              per_op(slc.floor.program, none.floor.program, program_pages),
              static_cast<unsigned long long>(t.program_us(p.page)));
  std::printf("  the same timings without do_delays=1: floor measured %s (no timings: %s)\n",
              seconds(unset.floor.total).c_str(), seconds(none.floor.total).c_str());
  // Covers the preparation and all the runs, but not the writing of the JSON or the clean-up that
  // follow.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("  benchmark's run: %.0f s\n", took.count());

  if (!json.empty()) {
    auto floor_json = [](const Floor &f) {
      return nlohmann::json{{"read_pages", f.read_pages}, {"erase_blocks", f.erase_blocks},
                            {"program_pages", f.program_pages}, {"read_s", f.read},
                            {"erase_s", f.erase}, {"program_s", f.program}, {"total_s", f.total}};
    };
    // The JSON library makes an object of a braced list only if every element is a pair that
    // starts with a string; one entry of another shape would turn the whole level into an array.
    nlohmann::json out = {
        {"partition", {{"name", kPartition}, {"mtd", bench.index()}, {"bytes", p.size}, {"erase", p.erase},
                       {"page", p.page}, {"bad_blocks", p.bad}, {"old_image_bytes", bench.old_bytes()},
                       {"new_image_bytes", bench.new_bytes()}}},
        {"nandsim", bench.nandsim_parameters()},
        {"timings", {{"access_delay_us", t.access_delay}, {"programm_delay_us", t.programm_delay},
                     {"erase_delay_ms", t.erase_delay}, {"output_cycle_ns", t.output_cycle},
                     {"input_cycle_ns", t.input_cycle}}},
        {"model_us", {{"read_page", t.read_us(p.page)}, {"program_page", t.program_us(p.page)},
                      {"erase_block", t.erase_us()}}},
        {"floor_computed_s", {{"none", 0.0}, {"slc", computed}, {"read", read_s}, {"erase", erase_s},
                              {"program", program_s}}},
        {"wall_s", took.count()}};
    for (const Case &c : cases) {
      const std::string nandsim = c.delays;
      nlohmann::json j = {{"label", c.label}, {"nandsim", nandsim}, {"floor_measured", floor_json(c.floor)}};
      // The three keys are absent, not null, for a case without a pass, so a reader of the file
      // has to test for them.
      if (c.pass_s) {
        j["pass_s"] = *c.pass_s;
        j["pass_over_floor_measured"] = *c.pass_s / c.floor.total;
        j["flash_share_measured"] = c.floor.total / *c.pass_s;
      }
      // The computed floor is built from the SLC timings with their waits in force, so it is a
      // fair measure for this case alone.
      if (c.key == "slc") {
        j["pass_over_floor_computed"] = *c.pass_s / computed;
        j["flash_share_computed"] = computed / *c.pass_s;
      }
      // The first assignment creates the "cases" object; each case is then found by its key, not
      // by its position.
      out["cases"][c.key] = j;
    }
    std::ofstream(json) << out.dump(2) << "\n";
  }
  if (keep) std::printf("  kept %s\n", work.c_str());
  else fs::remove_all(work);
  return 0;
}
