// A simulated device: a folder laid out as the router's root (busybox, flash
// partitions as files, /proc and /sys as plain files, the stand-in tools), and
// programs run chrooted into it in fresh mount, IPC, network and PID
// namespaces, with the NV service and the power-loss layer where it has them.
//
//   simdevice::DevicePlan plan;
//   plan.layout("fw/layout.json").package("delta.package");
//   simdevice::create_device(dir, plan);
//   simdevice::RunOptions o;
//   o.capture = true;
//   simdevice::RunResult r = simdevice::run_in_device(dir, {"/usr/bin/fota_ulo", "-u", "system"}, o);
//
// devroot is the command over this library.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace simdevice {

// What cannot be built or run, as devroot says it ("--mtd boot: ...").
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What corrupt() writes at the start of a partition's flash. Keep in step with
// standin_corrupt in the stand-in tools. On the real kernel it is garbage
// without a valid node: JFFS2 refuses to mount such a partition.
inline constexpr const char *kCorruptStamp = "SIM-CORRUPT-FS!!";

struct FlashPartition {
  FlashPartition() = default;
  FlashPartition(std::string n, uint64_t bytes, std::string image_file = "")
      : name(std::move(n)), size(bytes), image(std::move(image_file)) {}

  std::string name;
  uint64_t size = 0, erase = 128u << 10, page = 2u << 10, oob = 64;
  std::vector<uint64_t> bad;  // physical blocks
  std::string image;          // written from logical block 0, bad blocks skipped
};

class RootBuilder;

// How to build a device, step by step in the order given. Every step's value
// is checked when the device is created.
class DevicePlan {
 public:
  // A complete device from a layout file: its partitions, trees, mount
  // entries and NV settings, the boot-flag partition (first, when the layout
  // has none), /mnt/imagefs/fotaflag, and fota_ulo and nvserviced from the
  // device programs' folder where no bin() puts a program of its own.
  DevicePlan &layout(const std::string &file);
  // The device programs' folder for layout(); default DEVROOT_DEVICE_BIN,
  // else the folder of the running program.
  DevicePlan &bin_dir(const std::string &dir);
  DevicePlan &package(const std::string &file);  // /cache/kovo_fota/delta.package
  // A program, with the shared libraries it needs; dest defaults to
  // /usr/bin/<name>. An ARM program runs under qemu-user.
  DevicePlan &bin(const std::string &src, const std::string &dest = "");
  DevicePlan &file(const std::string &src, const std::string &dest);
  DevicePlan &remove(const std::string &path);
  DevicePlan &nv(const std::string &file, const std::string &key, const std::string &value);
  DevicePlan &mtd(const FlashPartition &partition);
  DevicePlan &led(const std::string &name);
  DevicePlan &fotaflag();
  // The tree of file system name, from a folder or a tar or cpio archive.
  DevicePlan &fs(const std::string &name, const std::string &source);
  // A stand-in tool misbehaves: "fail" (exit code, doing nothing), "exit" (do
  // the work, exit code), "noop".
  DevicePlan &tool(const std::string &name, const std::string &mode, const std::string &code = "");
  DevicePlan &nvarea();
  // The volume on the partition does not mount: kCorruptStamp at the start of
  // its flash (an erase clears it); always: it never mounts (the simulated
  // device only).
  DevicePlan &corrupt(const std::string &partition, bool always = false);
  DevicePlan &powerloss(const std::string &powerfs_program);
  DevicePlan &cache_size(uint64_t bytes);
  // A folder that holds something (a device made before) is refused unless
  // told to replace all of it.
  DevicePlan &replace();

 private:
  friend void create_device(const std::string &, const DevicePlan &);
  std::vector<std::function<void(RootBuilder &)>> steps_;
  std::set<std::string> bin_dests_;
  std::string bin_dir_;
  uint64_t cache_size_ = 0;
  bool replace_ = false;
};

// Lays out a fresh device in dir (made when missing, else empty or replaced).
// A create that fails leaves nothing behind: a folder it made goes, an empty
// one is emptied again.
void create_device(const std::string &dir, const DevicePlan &plan);

struct RunOptions {
  std::string netns;       // a named network namespace to join instead of a new one
  std::string setup;       // host shell command run in the namespaces before the chroot, $DEVROOT set
  bool nv_check = false;   // stop a program whose NV request nobody answers
  std::vector<std::string> wrap;  // host command words before the program's chroot (strace)
  std::string nv_record;   // path inside the root where the NV service records the queue
  std::vector<std::string> env;  // NAME=VALUE for the program, over those passed on
  bool capture = false;    // standard output and error into RunResult::output
  int time_limit = 0;      // seconds; 0 for none
  // Told the process that stands for the run: signals sent to it reach the program.
  std::function<void(int pid)> on_start;
  // Where the program runs: as FOTA_DEVICE_BACKEND says (unset: simulated;
  // "kernel": a guest on the real kernel, simdevice/kernel), or either of them.
  enum class Backend { from_environment, simulated, kernel } backend = Backend::from_environment;
};

struct RunResult {
  int status = -1;  // exit status, 128 + signal; 124 past the time limit
  std::string output;
  bool timed_out = false;
};

// Runs argv inside the device at root. A program killed by SIGKILL is a power
// cut for the power-loss layer. Throws DeviceError when the run cannot start.
RunResult run_in_device(const std::string &root, const std::vector<std::string> &argv,
                        const RunOptions &options = {});

// Said before a run of a program that reads NV settings in a device without
// the NV service; empty otherwise.
std::string nv_service_note(const std::string &root, const std::string &program);

// Power cuts. The NAND model stops (the operation half done) at the nth
// mutating operation on the partition's flash; flash_cut_left says how many
// operations an armed cut still had to go, or -1 when it fired or was unarmed.
void arm_flash_cut(const std::string &root, int partition, uint64_t n);
int64_t flash_cut_left(const std::string &root, int partition);
// Wrap words that kill the program on entering its kth call of name.
std::vector<std::string> syscall_cut(const std::string &name, uint64_t k);

// Runs pass while the boot loader would start the recovery system, at most
// max_runs times; the number of runs made.
int run_until_main(const std::string &root, const std::function<void()> &pass, int max_runs);

}  // namespace simdevice
