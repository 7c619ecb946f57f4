// devroot: the simulated device from the command line (see kUsage).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/state/device_state.h"

namespace {

namespace fs = std::filesystem;
using simdevice::DeviceError;

constexpr const char *kUsage = R"(devroot: builds a simulated device root and runs programs in it.

  devroot create DIR [options]      lay out a fresh device root in DIR, new or
                                    empty (a create that fails leaves nothing behind)
  devroot run DIR [run options] -- CMD [ARG...]
                                    run CMD chrooted into DIR, in new mount, IPC,
                                    network and PID namespaces
  devroot exec [options] -- CMD ... create a root in a temporary folder, run, remove
  devroot test [options] BINARY ... like exec, for a test binary: it is copied to
                                    /test/ and run there (a CTest launcher)
  devroot status DIR [--json]       what the device holds of an update: boot flag
                                    per copy, update status and its name, package,
                                    work folder, resume record

create options (also taken by exec and test), applied in the order given:
  --layout FILE      a complete device from a layout file (JSON; see README,
                     "The simulated device", read as the package builder reads
                     it): its partitions in index order with geometry, bad
                     blocks and images, file-system trees with a mount entry
                     (/etc/fstab, the mount point made), its NV settings, the
                     updateflag partition (added first when the layout has
                     none), /mnt/imagefs/fotaflag, and the device programs
                     /usr/bin/fota_ulo and /sbin/nvserviced (where no --bin
                     names their place). Errors name the field.
  --bin-dir DIR      (with --layout) folder of the device programs; default
                     $DEVROOT_DEVICE_BIN, else devroot's own folder
  --package FILE     the delta package, /cache/kovo_fota/delta.package
  --bin SRC[:DEST]   install a program (default DEST /usr/bin/<name>); shared
                     libraries it needs are copied along
  --file SRC:DEST    copy a file into the root
  --remove PATH      delete PATH from the root (e.g. a digest tool)
  --nv FILE:KEY=VALUE  seed an NV setting (settings file FILE, e.g. cfg) for the
                     NV service; a root holding /sbin/nvserviced gets the service
                     started in its IPC namespace before the program runs
  --mtd NAME:SIZE[:OPT,...]
                     add a flash partition (index = order of partitions): a
                     /proc/mtd line, /dev/mtdN as a NAND image, /dev/kftlN and
                     /dev/mtdblockN as plain files of the partition's size; SIZE
                     takes K/M. OPTs: erase=N page=N oob=N (default 128K, 2K,
                     64), bad=B/B/... (physical blocks), image=FILE (written from
                     logical block 0 with bad blocks skipped; also copied into
                     kftl/mtdblock)
  --led NAME         add /sys/class/leds/NAME with brightness, trigger,
                     delay_on and delay_off
  --fotaflag         create /mnt/imagefs/fotaflag
  --fs NAME:DIR      copy DIR (a folder, or a tar or cpio archive) as the tree
                     of file system NAME, with modes, owners and links, which
                     the mount stand-ins show at the mount point (kept in
                     /.sim/fs/NAME; each run is a reboot: what earlier runs
                     mounted has left /proc/mounts)
  --tool NAME:MODE[:CODE]
                     make a stand-in tool misbehave: fail (exit CODE, default 1,
                     doing nothing), exit (do the work, exit CODE), noop
  --nvarea           lay out a sound settings area as the boot-time volume
                     check finds it
  --corrupt NAME[:always]
                     the volume on partition NAME does not mount: its flash
                     begins with a corruption stamp that an erase clears; with
                     :always it never mounts
  --powerloss PROGRAM
                     every run puts the power-loss layer (PROGRAM, the powerfs
                     host program) over /cache and over the file systems'
                     trees: names and data reach the durable state only by
                     fsync, fdatasync or O_SYNC/O_DSYNC writes, and a run whose
                     program ends killed by SIGKILL (status 137) is a power cut
                     that drops the rest, keeping a torn prefix of the last
                     unsynced write; any other end keeps everything
  --cache-size SIZE  (with --powerloss) bytes of file data /cache holds, K/M
                     suffixes: writes past it fail with ENOSPC
  --replace          (create) DIR may hold something, a device made before:
                     all of it is replaced (without, such a DIR is refused)
  --keep             (exec/test) keep the temporary root and print its path
run options (--no-nv-check also for exec):
  --netns NAME       join the named network namespace instead of a new one
  --setup CMD        host shell command run inside the namespaces before the
                     chroot, with $DEVROOT set (e.g. to mount a small tmpfs)
  --time-limit S     stop the program after S seconds (exit status 124)
  --no-nv-check      no NV-service check: in a root without /sbin/nvserviced,
                     devroot says so before starting a program that reads NV
                     settings, and stops one whose NV request stays unanswered
                     (exit status 2) instead of letting it wait for ever
environment:
  DEVROOT_WRAP       host command words put before the program's chroot, e.g.
                     strace with fault injection for power-cut sweeps
  DEVROOT_DEVICE_BIN folder of the device build (e.g. build-arm/bin): a --bin
                     program of the same name is taken from there (32-bit ARM
                     programs run under qemu-user)
  DEVROOT_NV_RECORD  path inside the root where the NV service records every
                     message of the queue
  DEVROOT_BASE_CACHE folder of cached base roots (default $TMPDIR/devroot-base);
                     empty: build each root from scratch
)";

[[noreturn]] void die(const std::string &why) {
  std::fprintf(stderr, "devroot: %s\n", why.c_str());
  std::exit(2);
}

// N[K|M], decimal or 0x hex.
uint64_t to_bytes(std::string v) {
  uint64_t mult = 1;
  if (!v.empty() && (v.back() == 'K' || v.back() == 'k')) mult = 1024, v.pop_back();
  else if (!v.empty() && (v.back() == 'M' || v.back() == 'm')) mult = 1 << 20, v.pop_back();
  const bool hex = v.starts_with("0x") && v.size() > 2;
  const std::string digits = hex ? v.substr(2) : v;
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos ||
      digits.size() > 12)
    throw DeviceError("not a size: " + v);
  return std::stoull(digits, nullptr, hex ? 16 : 10) * mult;
}

std::pair<std::string, std::string> split(const std::string &s, char sep) {
  const size_t p = s.find(sep);
  if (p == std::string::npos) return {s, ""};
  return {s.substr(0, p), s.substr(p + 1)};
}

simdevice::FlashPartition parse_mtd(const std::string &arg) {
  auto [name, rest] = split(arg, ':');
  if (name.empty() || rest.empty() || name.find('"') != std::string::npos)
    throw DeviceError("--mtd wants NAME:SIZE[:OPTIONS]");
  auto [size, opts] = split(rest, ':');
  simdevice::FlashPartition p;
  p.name = name;
  p.size = to_bytes(size);
  std::istringstream list(opts);
  for (std::string o; std::getline(list, o, ',');) {
    auto [key, value] = split(o, '=');
    if (key == "erase") p.erase = to_bytes(value);
    else if (key == "page") p.page = to_bytes(value);
    else if (key == "oob") p.oob = to_bytes(value);
    else if (key == "image") p.image = value;
    else if (key == "bad") {
      std::istringstream blocks(value);
      for (std::string b; std::getline(blocks, b, '/');) {
        if (b.empty() || b.find_first_not_of("0123456789") != std::string::npos || b.size() > 12)
          throw DeviceError("bad blocks: " + o);
        p.bad.push_back(std::stoull(b));
      }
      if (p.bad.empty()) throw DeviceError("bad blocks: " + o);
    } else {
      throw DeviceError("unknown --mtd option " + o);
    }
  }
  return p;
}

// One create option at args[i]; the words it took, 0 when it is none.
size_t create_option(simdevice::DevicePlan &plan, const std::vector<std::string> &args, size_t i) {
  const std::string &opt = args[i];
  if (opt == "--fotaflag") return plan.fotaflag(), 1;
  if (opt == "--nvarea") return plan.nvarea(), 1;
  if (opt == "--replace") return plan.replace(), 1;
  static const char *const kWithValue[] = {"--bin", "--file", "--remove", "--nv", "--mtd", "--led", "--fs", "--tool",
                                           "--powerloss", "--cache-size", "--layout", "--bin-dir", "--package",
                                           "--corrupt"};
  if (std::find_if(std::begin(kWithValue), std::end(kWithValue), [&](const char *o) { return opt == o; }) ==
      std::end(kWithValue))
    return 0;
  if (i + 1 >= args.size()) throw DeviceError(opt + " needs a value");
  const std::string &v = args[i + 1];
  auto [a, b] = split(v, ':');
  if (opt == "--bin") plan.bin(a, b);
  else if (opt == "--file") {
    if (v.find(':') == std::string::npos) throw DeviceError("--file wants SRC:DEST");
    plan.file(a, b);
  } else if (opt == "--remove") plan.remove(v);
  else if (opt == "--nv") {
    auto [key, value] = split(b, '=');
    if (b.find('=') == std::string::npos) throw DeviceError("--nv wants FILE:KEY=VALUE");
    plan.nv(a, key, value);
  } else if (opt == "--mtd") plan.mtd(parse_mtd(v));
  else if (opt == "--led") plan.led(v);
  else if (opt == "--fs") {
    if (v.find(':') == std::string::npos) throw DeviceError("--fs wants NAME:DIR");
    plan.fs(a, b);
  } else if (opt == "--tool") {
    auto [mode, code] = split(b, ':');
    if (v.find(':') == std::string::npos) throw DeviceError("--tool wants NAME:MODE[:CODE]");
    plan.tool(a, mode, code);
  } else if (opt == "--powerloss") plan.powerloss(v);
  else if (opt == "--cache-size") plan.cache_size(to_bytes(v));
  else if (opt == "--layout") plan.layout(v);
  else if (opt == "--bin-dir") plan.bin_dir(v);
  else if (opt == "--package") plan.package(v);
  else if (opt == "--corrupt") {
    if (!b.empty() && b != "always") throw DeviceError("--corrupt wants NAME[:always]");
    plan.corrupt(a, b == "always");
  }
  return 2;
}

pid_t g_run = -1;

void forward(int sig) {
  if (g_run > 0) kill(g_run, sig);
}

int run(const std::string &root, const std::vector<std::string> &cmd, simdevice::RunOptions o) {
  if (const char *wrap = std::getenv("DEVROOT_WRAP")) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) o.wrap.push_back(w);
  }
  o.nv_record = simdevice::host::env_or("DEVROOT_NV_RECORD", "");
  if (o.nv_check)
    if (std::string note = simdevice::nv_service_note(root, cmd[0]); !note.empty())
      std::fprintf(stderr, "devroot: %s\n", note.c_str());
  o.on_start = [](pid_t pid) { g_run = pid; };
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return simdevice::run_in_device(root, cmd, o).status;
}

// Run options at args[i]; the words taken.
size_t run_option(simdevice::RunOptions &o, const std::vector<std::string> &args, size_t i) {
  const std::string &opt = args[i];
  if (opt == "--no-nv-check") return o.nv_check = false, 1;
  if (opt != "--netns" && opt != "--setup" && opt != "--time-limit") return 0;
  if (i + 1 >= args.size()) throw DeviceError(opt + " needs a value");
  if (opt == "--netns") o.netns = args[i + 1];
  else if (opt == "--setup") o.setup = args[i + 1];
  else o.time_limit = static_cast<int>(to_bytes(args[i + 1]));
  return 2;
}

int status(const std::vector<std::string> &args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--json"))
    die("status DIR [--json]");
  std::string why;
  simdevice::DeviceState s = simdevice::read_device_state(args[0], &why);
  if (!why.empty()) die(why);
  std::fputs((args.size() == 2 ? simdevice::format_json(s) : simdevice::format_text(s)).c_str(), stdout);
  return 0;
}

int main_of(const std::string &cmd, std::vector<std::string> args) {
  if (cmd == "create") {
    if (args.empty()) die("create DIR [options]");
    simdevice::DevicePlan plan;
    for (size_t i = 1; i < args.size();) {
      size_t n = create_option(plan, args, i);
      if (n == 0) die("unknown option " + args[i]);
      i += n;
    }
    simdevice::create_device(args[0], plan);
    return 0;
  }
  if (cmd == "run") {
    if (args.empty()) die("run DIR [--netns NAME] [--setup CMD] [--time-limit S] [--no-nv-check] -- CMD...");
    simdevice::RunOptions o;
    o.nv_check = true;
    size_t i = 1;
    while (i < args.size() && args[i] != "--") {
      size_t n = run_option(o, args, i);
      if (n == 0) break;
      i += n;
    }
    if (i < args.size() && args[i] == "--") ++i;
    if (i >= args.size()) die("nothing to run");
    return run(args[0], {args.begin() + static_cast<long>(i), args.end()}, o);
  }
  if (cmd == "status") return status(args);
  if (cmd == "exec" || cmd == "test") {
    // A test program brings its own NV fakes.
    simdevice::RunOptions o;
    o.nv_check = cmd == "exec";
    simdevice::DevicePlan plan;
    bool keep = false;
    size_t i = 0;
    while (i < args.size() && args[i].starts_with("--")) {
      if (args[i] == "--") {
        ++i;
        break;
      }
      if (args[i] == "--keep") {
        keep = true, ++i;
        continue;
      }
      size_t n = run_option(o, args, i);
      if (n == 0) n = create_option(plan, args, i);
      if (n == 0) die("unknown option " + args[i]);
      i += n;
    }
    if (i >= args.size()) die("nothing to run");
    std::vector<std::string> command(args.begin() + static_cast<long>(i), args.end());
    std::string tmp = simdevice::host::env_or("TMPDIR", "/tmp") + "/devroot.XXXXXX";
    if (mkdtemp(tmp.data()) == nullptr) die("cannot make a folder in " + tmp);
    if (keep) std::fprintf(stderr, "devroot: kept %s\n", tmp.c_str());
    int rc = 2;
    try {
      if (cmd == "test") {
        const std::string dest = "/test/" + fs::path(command[0]).filename().string();
        plan.bin(command[0], dest);
        command[0] = dest;
      }
      simdevice::create_device(tmp, plan);
      rc = run(tmp, command, o);
    } catch (...) {
      if (!keep) fs::remove_all(tmp);
      throw;
    }
    if (!keep) fs::remove_all(tmp);
    return rc;
  }
  std::fputs(kUsage, cmd == "help" || cmd == "--help" ? stdout : stderr);
  return cmd == "help" || cmd == "--help" ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  try {
    return main_of(cmd, std::vector<std::string>(argv + std::min(argc, 2), argv + argc));
  } catch (const std::exception &e) {
    die(e.what());
  }
}
