// The init of a guest that runs one program of a device on a real kernel
// (Debian's armhf kernel under qemu-system-arm). The host packs the device
// into the initramfs: /job/plan says what to do, /job/root is the device's
// root, /job/flash its partitions' raw contents. This init loads the kernel
// modules, makes the NAND flash (nandsim) of the layout, writes the
// partitions, gives the file-system partitions and /cache real JFFS2 or UBIFS
// volumes, runs the program chrooted into the root with the real mount and UBI
// tools, and writes what the device holds afterwards (raw flash, trees, the
// root's changed folders, status and output) as a tar onto the virtio disk.
// Then it powers the guest off.
//
// A program killed by SIGKILL is a power cut: the flash is read back as the
// kernel left it, before any file system is synced.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const kKitPath = "PATH=/kit/bin:/kit/sbin";
const char *const kDevicePath = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";

// Seconds since boot, for the phases' times on the console.
std::string uptime() {
  struct timespec t {};
  clock_gettime(CLOCK_BOOTTIME, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9);
  return text;
}

void say(const std::string &text) {
  const std::string line = "guest: [" + uptime() + "] " + text + "\n";
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

[[noreturn]] void power_off() {
  sync();
  reboot(RB_POWER_OFF);
  for (;;) pause();
}

std::vector<std::string> split(const std::string &line, char sep) {
  std::vector<std::string> out;
  std::string word;
  std::istringstream in(line);
  while (std::getline(in, word, sep)) out.push_back(word);
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

int status_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &root,
            int out_fd) {
  std::vector<std::string> a = argv, e = env;
  std::vector<char *> args, envp;
  for (std::string &s : a) args.push_back(s.data());
  for (std::string &s : e) envp.push_back(s.data());
  args.push_back(nullptr), envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  if (out_fd >= 0) dup2(out_fd, 1), dup2(out_fd, 2);
  if (!root.empty() && (chroot(root.c_str()) != 0 || chdir("/") != 0)) _exit(126);
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    const std::string dirs = root.empty() ? "/kit/bin:/kit/sbin" : "/sbin:/usr/sbin:/bin:/usr/bin";
    for (const std::string &d : split(dirs, ':'))
      if (access((d + "/" + path).c_str(), X_OK) == 0) {
        path = d + "/" + path;
        break;
      }
  }
  execve(path.c_str(), args.data(), envp.data());
  std::fprintf(stderr, "guest: cannot run %s: %s\n", argv[0].c_str(), std::strerror(errno));
  _exit(errno == ENOENT ? 127 : 126);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 2;
  return status_code(status);
}

// A set-up command with the kit's tools; its output goes to the console.
int sh(const std::string &cmd) {
  const int rc = wait_for(spawn({"/kit/bin/busybox", "sh", "-c", cmd}, {kKitPath}, "", -1));
  if (rc != 0) say("'" + cmd + "' exited " + std::to_string(rc));
  return rc;
}

bool load_module(const std::string &file, const std::string &params) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return say("no module " + file), false;
  const long rc = syscall(SYS_finit_module, fd, params.c_str(), 0);
  const int err = errno;
  close(fd);
  if (rc != 0 && err != EEXIST) return say("cannot load " + file + ": " + std::strerror(err)), false;
  return true;
}

struct Partition {
  int index = 0;
  std::string name, kind;  // raw (mtd or KFTL), fs, cache
  std::string fs_type, mount_point, options, source;  // source: "tree" (make it) or "flash"
};

class Guest {
 public:
  int run() {
    if (!read_plan()) return 2;
    say("start");
    if (!start_flash()) return 2;
    if (!set_up_root()) return 2;
    if (!cache_cut_.empty() && !arm_cache_cut()) return 2;
    say("flash and volumes ready; running " + argv_[0]);
    const int rc = run_program();
    say("the program ended with " + std::to_string(rc));
    // Killed: at a system call, or when UBI's emulated power cut fired (or,
    // going on, the flash of /cache stopped there all the same).
    const bool cache_cut = !cache_cut_.empty() && note_cache_cut();
    const bool cut = rc == 128 + SIGKILL || cache_cut;
    stop_device();
    if (cut) {
      // The flash as the power left it; the trees as the next boot finds them.
      if (!dump_flash(true)) return 2;
      unmount_volumes();
      if (!restart_flash(true)) return 2;
      unmount_volumes();
    } else {
      unmount_volumes();
      if (!dump_flash(false)) return 2;
    }
    if (!export_trees()) return 2;
    export_root(rc);
    say("exported");
    return 0;
  }

 private:
  bool read_plan() {
    std::istringstream plan(read_file("/job/plan"));
    for (std::string line; std::getline(plan, line);) {
      std::vector<std::string> w = split(line, '\t');
      if (w.empty()) continue;
      const std::string key = w[0];
      w.erase(w.begin());
      if (key == "module") modules_.push_back(w);
      else if (key == "nandsim") nandsim_ = w.at(0);
      else if (key == "part") {
        Partition p;
        p.index = std::stoi(w.at(0)), p.name = w.at(1), p.kind = w.at(2), p.fs_type = w.at(3);
        p.mount_point = w.at(4), p.options = w.at(5), p.source = w.at(6);
        parts_.push_back(p);
      } else if (key == "env") env_.push_back(w.at(0));
      else if (key == "wrap") wrap_ = w;
      else if (key == "argv") argv_ = w;
      else if (key == "time_limit") time_limit_ = std::stoi(w.at(0));
      else if (key == "cache_cut") cache_cut_ = w;
      else if (key == "flip") flips_.push_back(w);
    }
    if (argv_.empty() || nandsim_.empty()) return say("the plan names no program or no flash"), false;
    return true;
  }

  // The modules in order; nandsim with the layout's geometry.
  bool start_flash() {
    for (const std::vector<std::string> &m : modules_) {
      const std::string &file = m.at(0);
      std::string params = m.size() > 1 ? m[1] : "";
      if (file.ends_with("/nandsim.ko")) params = nandsim_;
      if (!load_module(file, params)) return false;
    }
    return restart_flash(false);
  }

  // Writes each partition's raw content (good blocks only; erased pages left
  // erased), from the plan's files or, after a cut, from the dumps just taken.
  bool restart_flash(bool from_dumps) {
    if (from_dumps) {
      sh("rmmod ubifs jffs2 ubi mtdblock nandsim");
      for (const std::vector<std::string> &m : modules_)
        if (!load_module(m.at(0), m.at(0).ends_with("/nandsim.ko") ? nandsim_ : (m.size() > 1 ? m[1] : ""))) return false;
    }
    for (const Partition &p : parts_) {
      const std::string src = from_dumps ? dump_path(p) : "/job/flash/mtd" + std::to_string(p.index);
      if (access(src.c_str(), R_OK) != 0) continue;
      if (!write_partition(p.index, src)) return false;
      if (!from_dumps && !weaken_bits(p.index)) return false;
    }
    if (!from_dumps) {
      for (Partition &p : parts_)
        if (p.source == "tree" && !make_volume(p)) return false;
    }
    return mount_volumes();
  }

  // Weak cells: bits cleared in programmed pages without their ECC bytes
  // changing (the page programmed again raw: NAND only clears bits). Normal
  // reads then come back corrected (one bit in a 256-byte ECC step) or
  // uncorrectable (two), at every read until the block is erased.
  bool weaken_bits(int index) {
    for (const std::vector<std::string> &f : flips_) {
      if (std::stoi(f.at(0)) != index) continue;
      const std::string dev = "/dev/mtd" + std::to_string(index);
      const int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
      mtd_info_t info{};
      if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0) return say("cannot open " + dev), false;
      const uint64_t at = std::stoull(f.at(1)), page = at / info.writesize * info.writesize;
      std::vector<unsigned char> data(info.writesize);
      bool ok = pread(fd, data.data(), data.size(), static_cast<off_t>(page)) == static_cast<ssize_t>(data.size());
      // A bit that is 1, from the offset on, for each bit wanted; the second
      // in the same ECC step.
      int left = std::stoi(f.at(2));
      for (size_t i = at - page; ok && left > 0 && i < data.size(); ++i)
        for (int b = 0; b < 8 && left > 0; ++b)
          if (data[i] & (1u << b)) data[i] &= static_cast<unsigned char>(~(1u << b)), --left;
      // The page's OOB as it stands (its ECC bytes) goes with it: the chip
      // takes a raw page whole.
      std::vector<unsigned char> oob(info.oobsize);
      struct mtd_oob_buf old_oob {};
      old_oob.start = static_cast<uint32_t>(page), old_oob.length = info.oobsize, old_oob.ptr = oob.data();
      ok = ok && ioctl(fd, MEMREADOOB, &old_oob) == 0;
      struct mtd_write_req req {};
      req.start = page, req.len = info.writesize, req.usr_data = reinterpret_cast<uintptr_t>(data.data());
      req.ooblen = info.oobsize, req.usr_oob = reinterpret_cast<uintptr_t>(oob.data());
      req.mode = MTD_OPS_RAW;
      if (!ok || left > 0) return close(fd), say("no bit to weaken in " + dev + " at " + f.at(1)), false;
      if (ioctl(fd, MEMWRITE, &req) != 0)
        return close(fd), say("cannot weaken a bit of " + dev + " at " + f.at(1) + ": " + std::strerror(errno)), false;
      close(fd);
    }
    return true;
  }

  bool write_partition(int index, const std::string &src) {
    const std::string dev = "/dev/mtd" + std::to_string(index);
    const int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC), in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || in < 0) return say("cannot open " + dev + " or " + src), false;
    mtd_info_t info{};
    ioctl(fd, MEMGETINFO, &info);
    std::vector<char> block(info.erasesize);
    const std::vector<char> erased(info.writesize, '\xff');
    bool ok = true;
    for (uint32_t off = 0; ok && off < info.size; off += info.erasesize) {
      loff_t at = off;
      if (ioctl(fd, MEMGETBADBLOCK, &at) > 0) continue;
      if (pread(in, block.data(), block.size(), off) != static_cast<ssize_t>(block.size())) break;
      erase_info_t e{off, info.erasesize};
      if (ioctl(fd, MEMERASE, &e) != 0) {
        say(dev + ": erase at " + std::to_string(off) + " failed: " + std::strerror(errno));
        ok = false;
      }
      for (uint32_t p = 0; ok && p < info.erasesize; p += info.writesize) {
        if (std::memcmp(block.data() + p, erased.data(), info.writesize) == 0) continue;
        if (pwrite(fd, block.data() + p, info.writesize, off + p) != static_cast<ssize_t>(info.writesize)) {
          say(dev + ": write at " + std::to_string(off + p) + " failed: " + std::strerror(errno));
          ok = false;
        }
      }
    }
    close(fd), close(in);
    return ok;
  }

  // /cache's UBI device number keeps clear of those the device's own tools choose.
  static std::string ubi_device(const Partition &p) { return std::to_string(p.kind == "cache" ? 15 : p.index); }

  // A volume made for the first time, holding the tree the host gave.
  bool make_volume(Partition &p) {
    const std::string n = std::to_string(p.index), mtd = "/dev/mtd" + n, tree = "/job/tree/" + p.name;
    const std::string at = "/mnt/make-" + n;
    sh("mkdir -p " + at);
    if (p.fs_type == "jffs2") {
      // A count of blocks: 0 would ask for a chip erase.
      const int fd = open(mtd.c_str(), O_RDONLY | O_CLOEXEC);
      mtd_info_t info{};
      if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0) return say("cannot read " + mtd), false;
      close(fd);
      if (sh("flash_erase -q -j " + mtd + " 0 " + std::to_string(info.size / info.erasesize)) != 0 ||
          sh("mount -t jffs2 /dev/mtdblock" + n + " " + at) != 0)
        return false;
    } else {
      const std::string d = ubi_device(p);
      if (sh("ubiformat -q -y " + mtd) != 0 || sh("ubiattach -m " + n + " -d " + d) != 0 ||
          sh("ubimkvol /dev/ubi" + d + " -N " + p.name + " -m") != 0 ||
          sh("mount -t ubifs ubi" + d + "_0 " + at) != 0)
        return false;
    }
    const int rc = sh("tar -C " + tree + " -cf - . | tar -C " + at + " -xf -");
    sh("umount " + at);
    if (p.fs_type != "jffs2") sh("ubidetach -d " + ubi_device(p));
    p.source = "flash";
    return rc == 0;
  }

  // Volume p mounted at dir (UBI attached first); the boot's mounts, and
  // read-only ones for the export.
  bool mount_volume(const Partition &p, const std::string &dir, std::string opts) {
    const std::string n = std::to_string(p.index);
    sh("mkdir -p " + dir);
    if (!opts.empty()) opts = " -o " + opts;
    if (p.fs_type == "jffs2") return sh("mount -t jffs2" + opts + " /dev/mtdblock" + n + " " + dir) == 0;
    const std::string d = ubi_device(p);
    if (access(("/sys/class/ubi/ubi" + d).c_str(), F_OK) != 0 && sh("ubiattach -m " + n + " -d " + d) != 0) return false;
    return sh("mount -t ubifs" + opts + " ubi" + d + "_0 " + dir) == 0;
  }

  // As the router's boot does: /cache, and what is mounted before the program
  // runs (a volume that does not mount is left for the program to find).
  bool mount_volumes() {
    for (const Partition &p : parts_)
      if (!p.mount_point.empty() && !mount_volume(p, "/device" + p.mount_point, p.options) && p.kind == "cache")
        return false;
    return true;
  }

  void unmount_volumes() {
    sh("sync");
    // Mounts the program made, then the boot's, innermost first.
    std::istringstream mounts(read_file("/proc/mounts"));
    std::vector<std::string> points;
    for (std::string line; std::getline(mounts, line);) {
      const std::vector<std::string> w = split(line, ' ');
      if (w.size() > 2 && (w[1].starts_with("/device/") || w[1].starts_with("/mnt/")) && (w[2] == "jffs2" || w[2] == "ubifs"))
        points.push_back(w[1]);
    }
    for (auto it = points.rbegin(); it != points.rend(); ++it) sh("umount " + *it);
    for (int d = 0; d < 32; ++d)
      if (access(("/sys/class/ubi/ubi" + std::to_string(d)).c_str(), F_OK) == 0)
        sh("ubidetach -d " + std::to_string(d));
  }

  // The device's root with the kernel's /dev, /proc (the router's partition
  // names over /proc/mtd) and /sys (the device's power and LED files over it).
  bool set_up_root() {
    const std::string r = "/device";
    if (mount("/dev", (r + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return say(std::string("cannot bind /dev: ") + std::strerror(errno)), false;
    // KFTL is the vendor's block device over a partition: mtdblock stands in.
    for (const Partition &p : parts_)
      if (p.kind != "cache") {
        const std::string node = "/dev/kftl" + std::to_string(p.index);
        unlink(node.c_str());
        mknod(node.c_str(), S_IFBLK | 0600, makedev(31, p.index));
      }
    if (mount("proc", (r + "/proc").c_str(), "proc", 0, nullptr) != 0 ||
        mount("/job/mtd-names", (r + "/proc/mtd").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return say(std::string("cannot set up /proc: ") + std::strerror(errno)), false;
    if (mount("sysfs", (r + "/sys").c_str(), "sysfs", 0, nullptr) != 0)
      return say(std::string("cannot mount sysfs: ") + std::strerror(errno)), false;
    for (const char *dir : {"power", "class/leds"}) {
      const std::string at = r + "/sys/" + dir;
      sh("mkdir -p " + at);
      if (mount(("/job/sys/" + std::string(dir)).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return say("cannot lay the device's " + std::string(dir) + " files over /sys"), false;
    }
    return true;
  }

  // UBI's own power-cut emulation on /cache's device: after a number of
  // header writes in [min, max] it writes nothing more, as if the power went.
  bool arm_cache_cut() {
    const std::string d = "/sys/kernel/debug/ubi/ubi15/";
    if (sh("mkdir -p /sys/kernel/debug && mount -t debugfs none /sys/kernel/debug") != 0) return false;
    return sh("echo " + cache_cut_.at(0) + " > " + d + "tst_emulate_power_cut_min && echo " + cache_cut_.at(1) + " > " + d +
              "tst_emulate_power_cut_max && echo 3 > " + d + "tst_emulate_power_cut") == 0;
  }

  bool note_cache_cut() {
    if (sh("dmesg | grep -q 'emulating a power cut'") != 0) return false;
    write_file("/out/cache_cut", "1\n");
    return true;
  }

  int run_program() {
    std::vector<std::string> env{kDevicePath, "HOME=/root", "TERM=dumb"};
    for (const std::string &e : env_) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string &have) { return have.starts_with(name); });
      env.push_back(e);
    }
    if (access("/device/sbin/nvserviced", X_OK) == 0) start_nv_service(env);
    sh("mkdir -p /out");
    const int out = open("/out/output", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t child;
    if (wrap_.empty()) {
      child = spawn(argv_, env, "/device", out);
    } else {
      // The wrapper (strace) is the kit's; the program keeps the device's PATH.
      std::vector<std::string> cmd = wrap_;
      cmd.insert(cmd.end(), {"/kit/bin/chroot", "/device"});
      cmd.insert(cmd.end(), argv_.begin(), argv_.end());
      child = spawn(cmd, env, "", out);
    }
    close(out);
    const auto start = std::chrono::steady_clock::now();
    // The kernel's messages as they come: UBI's emulated power cut stops the
    // program the moment UBI says so, as a real one stops everything.
    const int kmsg = cache_cut_.empty() ? -1 : open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (kmsg >= 0) lseek(kmsg, 0, SEEK_END);
    bool cut = false;
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid == child) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        write_file("/out/elapsed", std::to_string(took.count()) + "\n");
        if (kmsg >= 0) close(kmsg);
        return timed_out_ ? 124 : cut ? 128 + SIGKILL : status_code(status);
      }
      if (pid > 0) continue;
      if (time_limit_ > 0 && !timed_out_ &&
          std::chrono::steady_clock::now() - start >= std::chrono::seconds(time_limit_)) {
        timed_out_ = true;
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
      }
      if (kmsg < 0) {
        usleep(20000);
        continue;
      }
      struct pollfd p {kmsg, POLLIN, 0};
      poll(&p, 1, 20);
      char record[4096];
      for (ssize_t n; (n = read(kmsg, record, sizeof record - 1)) > 0;) {
        record[n] = '\0';
        if (!cut && cache_cut_.at(2) == "stop" && std::strstr(record, "emulating a power cut") != nullptr) {
          cut = true;
          kill(-child, SIGKILL);
          kill(child, SIGKILL);
          kill(-1, SIGKILL);  // the NV service and whatever the program started
        }
      }
    }
  }

  void start_nv_service(const std::vector<std::string> &env) {
    sh("mkdir -p /device/var/log /device/var/run; rm -f /device/var/run/nvserviced.pid");
    const int log = open("/device/var/log/nvserviced.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    spawn({"/sbin/nvserviced"}, env, "/device", log);
    close(log);
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (stat("/device/var/run/nvserviced.pid", &st) == 0 && st.st_size > 0) return;
      usleep(10000);
    }
  }

  // Every process but this init: the program's and the NV service's.
  void stop_device() {
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
  }

  static bool same_files(const std::string &a, const std::string &b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> p(1 << 16), q(1 << 16);
    for (;;) {
      x.read(p.data(), static_cast<std::streamsize>(p.size()));
      y.read(q.data(), static_cast<std::streamsize>(q.size()));
      if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
      if (x.gcount() == 0) return true;
    }
  }

  // Where a partition's raw content goes: /cache's only for the remount after
  // a cut (the host gets its tree), the others' back to the host.
  static std::string dump_path(const Partition &p) {
    return p.kind == "cache" ? "/tmp/cache.flash" : "/out/flash/mtd" + std::to_string(p.index);
  }

  bool dump_flash(bool with_cache) {
    sh("mkdir -p /out/flash");
    for (const Partition &p : parts_) {
      if (p.kind == "cache" && !with_cache) continue;
      const std::string dev = "/dev/mtd" + std::to_string(p.index);
      const int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
      const int out = open(dump_path(p).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || out < 0) return say("cannot dump " + dev), false;
      mtd_info_t info{};
      ioctl(fd, MEMGETINFO, &info);
      std::vector<char> block(info.erasesize);
      for (uint32_t off = 0; off < info.size; off += info.erasesize) {
        loff_t at = off;
        if (ioctl(fd, MEMGETBADBLOCK, &at) > 0) std::memset(block.data(), 0xff, block.size());
        else if (pread(fd, block.data(), block.size(), off) != static_cast<ssize_t>(block.size()))
          return say("cannot read " + dev), false;
        if (write(out, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return say("/out is full"), false;
      }
      close(fd), close(out);
    }
    return true;
  }

  // Each volume's tree, mounted read-only: what the next boot finds. A volume
  // loaded from the host's flash and left as it was says so instead.
  bool export_trees() {
    sh("mkdir -p /out/tree");
    for (const Partition &p : parts_) {
      if (p.fs_type.empty() || p.fs_type == "-") continue;
      if (p.kind == "fs" && p.source == "flash" && same_files("/job/flash/mtd" + std::to_string(p.index), dump_path(p))) {
        write_file("/out/tree/" + p.name + ".same", "");
        continue;
      }
      const std::string at = "/mnt/export-" + std::to_string(p.index);
      // One that does not mount has no tree to give.
      if (!mount_volume(p, at, "ro")) {
        say("volume " + p.name + " does not mount");
        continue;
      }
      const int rc = sh("tar -C " + at + " -cf /out/tree/" + p.name + ".tar .");
      sh("umount " + at);
      if (rc != 0) return false;
    }
    unmount_volumes();
    return true;
  }

  // The folders a run may change, /cache apart (a volume, exported as a tree).
  // The programs' folders (the system's and the recovery system's) stay out:
  // the guest put its own builds and the real tools there.
  void export_root(int rc) {
    sh("tar -C /device -cf /out/root.tar $(cd /device && ls -A | grep -vxE 'bin|sbin|usr|lib|recovery|dev|proc|sys|linuxrc|\\.sim') "
       "$(cd /device && ls -d .sim/calls .sim/reboots .sim/app_monitor 2>/dev/null)");
    sh("tar -C /device/sys -cf /out/sys.tar power class/leds");
    sh("dmesg > /out/dmesg");
    write_file("/out/status", std::to_string(rc) + "\n");
  }

  std::vector<std::vector<std::string>> modules_;
  std::string nandsim_;
  std::vector<Partition> parts_;
  std::vector<std::string> env_, wrap_, argv_;
  std::vector<std::vector<std::string>> flips_;  // partition, offset, bits
  std::vector<std::string> cache_cut_;  // min, max, stop or go-on: UBI's emulated power cut on /cache
  int time_limit_ = 0;
  bool timed_out_ = false;
};

}  // namespace

int main() {
  mount("proc", "/proc", "proc", 0, nullptr);
  mount("sysfs", "/sys", "sysfs", 0, nullptr);
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  int rc = 2;
  try {
    rc = Guest().run();
  } catch (const std::exception &e) {
    say(e.what());
  }
  if (rc == 0) rc = sh("tar -C /out -cf /dev/vda .");
  else sh("dmesg | tail -n 30");  // the kernel's view of what went wrong
  std::printf("guest: [%s] done %d\n", uptime().c_str(), rc);
  std::fflush(stdout);
  power_off();
}
