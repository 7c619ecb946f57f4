// fota_demo: the main job. Makes two sample firmware versions, builds the
// delta package with the package builder, signed with a key made for the run,
// creates a simulated device that holds the old firmware (one partition with a
// bad block, a file-system partition's tree) and the public key, and runs the
// installer's passes in the order the boot flags ask, as the device would
// across its reboots. Ends with a per-partition summary (a file system's tree
// compared with the new one) and the time taken.
//
//   fota_demo [--keep] [--json FILE]
//     --keep       keep the work folder (also FOTA_DEMO_KEEP=1)
//     --json FILE  also write the summary to FILE as JSON
// The programs it runs are the ones beside it (the build's bin).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosttools/pkgbuild/layout.h"
#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/state/device_state.h"
#include "simdevice/treecompare/tree_compare.h"

namespace {

namespace fs = std::filesystem;
using simdevice::host::read_file;

void say(const std::string &text) { std::printf("\n== %s\n", text.c_str()), std::fflush(stdout); }

// Runs a host program of the build, its output shown; false when it fails.
bool step(const std::vector<std::string> &argv) {
  std::fflush(stdout);
  return simdevice::host::run(argv) == 0;
}

int usage(FILE *to, int rc) {
  std::fputs("usage: fota_demo [--keep] [--json FILE]\n"
             "  --keep       keep the work folder (also FOTA_DEMO_KEEP=1)\n"
             "  --json FILE  also write the summary to FILE as JSON\n",
             to);
  return rc;
}

class Demo {
 public:
  Demo(std::string work, std::string bin) : work_(std::move(work)), bin_(std::move(bin)), dev_(work_ + "/device") {}

  bool run(nlohmann::json *summary) {
    const std::string fw = work_ + "/fw", package = work_ + "/delta.package";
    say("sample firmware (old and new) in " + fw);
    if (!step({bin_ + "/fota_samplefw", fw})) return false;
    std::printf("%s", read_file(fw + "/manifest.json").c_str());

    say("a signing key for this run (never kept in the repository)");
    if (!step({bin_ + "/fota_pkgbuild", "keygen", work_ + "/vendor"})) return false;

    say("building the delta package, signed");
    if (!step({bin_ + "/fota_pkgbuild", fw + "/manifest.json", "-o", package, "--sign", work_ + "/vendor.key"}) ||
        !step({bin_ + "/fota_pkgbuild", "verify", package, "--key", work_ + "/vendor.pub"}))
      return false;

    say("dry run: every payload applied to the old firmware on the host, as the device would");
    if (!step({bin_ + "/fota_pkgbuild", "dryrun", package, "--images", fw + "/old", "--layout",
               fw + "/layout.json"}))
      return false;

    say("creating a simulated device holding the old firmware, as " + fw +
        "/layout.json lays it out, and the public key");
    std::printf("%s", read_file(fw + "/layout.json").c_str());
    simdevice::DevicePlan plan;
    plan.layout(fw + "/layout.json").bin_dir(bin_).package(package);
    plan.file(work_ + "/vendor.pub", "/etc_ro/fota_keys/vendor.pub");
    simdevice::create_device(dev_, plan);
    std::printf("%s", read_file(dev_ + "/proc/mtd").c_str());
    std::string info;
    simdevice::host::run({bin_ + "/flashimg", "info", dev_ + "/dev/mtd" + std::to_string(index_of("cpuap"))}, &info);
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) std::printf("cpuap: %s\n", line.c_str());

    on_device({"/usr/bin/fota_ulo", "-v"});
    on_device({"/usr/bin/fota_ulo", "-u", "verify"});
    if (read_file(dev_ + "/tmp/check_fota_package") != "1\n") {
      std::printf("verification refused the package\n");
      return false;
    }
    on_device({"/usr/bin/fota_ulo", "-u", "recovery"});
    int boot = 0;
    auto next_boot = [&] {
      std::string why;
      const std::string target = simdevice::loader_target(simdevice::read_device_state(dev_, &why));
      say("reboot " + std::to_string(++boot) + ": boot flag asks for the " + target + " system");
    };
    simdevice::run_until_main(dev_, [&] {
      next_boot();
      on_device({"/usr/bin/fota_ulo", "-u", "system"});
    }, 4);
    next_boot();
    return summarize(fw, summary);
  }

 private:
  int index_of(const std::string &name) const { return simdevice::partition_index(dev_, name); }

  // The full console is in the device's log; the outline here.
  void on_device(const std::vector<std::string> &argv) {
    std::string cmd;
    for (const std::string &a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    say("device# " + cmd);
    simdevice::RunOptions o;
    o.capture = true;
    simdevice::RunResult r = simdevice::run_in_device(dev_, argv, o);
    static const std::regex outline(
        "begin  Upgrade|end  Upgrade|already upgraded|verify delta|package signature|Success  Upgrade|"
        "Fail  Upgrade|update_status|ulo_reboot enter");
    static const std::regex prefix(R"(^\[[0-9:]+\]\[fota_ulo\] )");
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, outline)) std::printf("%s\n", std::regex_replace(line, prefix, "").c_str());
    std::printf("== exit status %d\n", r.status);
  }

  bool summarize(const std::string &fw, nlohmann::json *summary) {
    say("summary");
    std::printf("%-18s %-8s %-10s %s\n", "partition", "device", "bytes", "equal to new firmware");
    bool all = true;
    nlohmann::json rows = nlohmann::json::array();
    const pkgbuild::Layout layout = pkgbuild::load_layout(fw + "/layout.json");
    for (const pkgbuild::LayoutPartition &p : layout.partitions) {
      const std::string kind = pkgbuild::kind_name(p.kind);
      const int index = index_of(p.name);
      if (p.kind == pkgbuild::PartitionKind::fs) {
        // The mounted tree: content, modes, link targets, no extra or missing entry.
        const std::string wanted = fw + "/new/" + p.name;
        const std::string diff = simdevice::tree_differences(dev_ + "/.sim/fs/" + p.name, wanted, 10);
        const bool same = diff.empty();
        size_t entries = 1;
        for (auto it = fs::recursive_directory_iterator(wanted); it != fs::recursive_directory_iterator(); ++it)
          ++entries;
        std::printf("%-18s %-8s %-10s %s\n", p.name.c_str(), "fs", (std::to_string(entries) + " entries").c_str(),
                    same ? "yes" : "no");
        rows.push_back({{"partition", p.name}, {"kind", "fs"}, {"entries", entries}, {"equal", same}});
        std::istringstream lines(diff);
        for (std::string line; std::getline(lines, line);) std::printf("    %s\n", line.c_str());
        all = all && same;
        continue;
      }
      const std::string wanted = fw + "/new/" + p.name + ".img";
      if (!fs::is_regular_file(wanted)) continue;
      const std::string image = read_file(wanted);
      std::string why;
      const std::string content =
          simdevice::partition_content(dev_, index, p.kind == pkgbuild::PartitionKind::kftl, &why);
      const bool same = content.compare(0, image.size(), image) == 0 && content.size() >= image.size();
      std::printf("%-18s %-8s %-10zu %s\n", p.name.c_str(), kind.c_str(), image.size(), same ? "yes" : "no");
      rows.push_back({{"partition", p.name}, {"kind", kind}, {"bytes", image.size()}, {"equal", same}});
      all = all && same;
    }
    std::string why;
    const simdevice::DeviceState s = simdevice::read_device_state(dev_, &why);
    const std::string status = s.status ? std::to_string(*s.status) + (s.status_name.empty() ? "" : " (" + s.status_name + ")") : "none";
    const bool kept = fs::is_directory(dev_ + "/cache/kovo_fota/upgrade_temp");
    size_t reboots = 0;
    std::istringstream calls(read_file(dev_ + "/.sim/calls"));
    for (std::string line; std::getline(calls, line);) reboots += line.starts_with("reboot");
    std::printf("update status %s, work folder %s, reboots requested %zu\n", status.c_str(), kept ? "kept" : "removed",
                reboots);
    *summary = {{"partitions", rows},
                {"update_status", s.status ? nlohmann::json(*s.status) : nlohmann::json()},
                {"update_status_name", s.status_name},
                {"work_folder", kept ? "kept" : "removed"},
                {"reboots_requested", reboots},
                {"all_equal", all}};
    return all;
  }

  std::string work_, bin_, dev_;
};

}  // namespace

int main(int argc, char **argv) {
  const char *keep_env = std::getenv("FOTA_DEMO_KEEP");
  bool keep = keep_env != nullptr && std::string(keep_env) == "1";
  std::string json;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") keep = true;
    else if (a == "--json" && i + 1 < argc) json = fs::absolute(argv[++i]).string();
    else if (a == "-h" || a == "--help") return usage(stdout, 0);
    else if (a == "--json") return std::fprintf(stderr, "fota_demo: --json needs a file\n"), 2;
    else return std::fprintf(stderr, "fota_demo: unknown option '%s' (see --help)\n", a.c_str()), 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string work = simdevice::host::env_or("TMPDIR", "/tmp") + "/fota-demo.XXXXXX";
  if (mkdtemp(work.data()) == nullptr) return std::perror("fota_demo"), 1;
  // The work folder (firmware, package, the device with its log in
  // device/cache/kovo_fota/ulo.log) stays when the demo fails or is asked to.
  bool ok = false;
  nlohmann::json summary;
  try {
    ok = Demo(work, simdevice::host::self_dir()).run(&summary);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fota_demo: %s\n", e.what());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!summary.is_null()) {
    std::printf("done in %lld ms\n", static_cast<long long>(ms.count()));
    summary["milliseconds"] = ms.count();
    if (!json.empty()) std::ofstream(json) << summary.dump() << "\n";
  }
  if (!ok || keep) std::printf("work folder kept: %s\n", work.c_str());
  else fs::remove_all(work);
  return ok ? 0 : 1;
}
