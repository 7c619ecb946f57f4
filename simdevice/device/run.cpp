// Running a program inside a device root. A first child enters fresh mount,
// IPC, network and PID namespaces; its child, the namespace's init, mounts
// the root's /proc, starts the power-loss layers and the NV service, runs the
// program and settles the layers when it ends.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "devices/nand_model.h"
#include "simdevice/device/device.h"
#include "simdevice/device/host.h"
#include "simdevice/kernel/kernel_backend.h"
#include "simdevice/state/device_state.h"

namespace simdevice {

namespace fs = std::filesystem;

namespace {

constexpr const char *kDevicePath = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
constexpr key_t kNvQueueKey = 0x1026;

std::vector<char *> c_strings(std::vector<std::string> &v) {
  std::vector<char *> out;
  for (std::string &s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void say(const std::string &text) {
  const std::string line = "devroot: " + text + "\n";
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

// The caller's sanitizer and colour settings pass into the device.
std::vector<std::string> passed_env(std::vector<std::string> env, bool colour) {
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "GTEST_COLOR"}) {
    if (!colour && std::strcmp(name, "GTEST_COLOR") == 0) continue;
    if (const char *v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

int status_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The init of the device's namespaces.
class Init {
 public:
  Init(std::string root, const std::vector<std::string> &argv, const RunOptions &o, std::string pids)
      : root_(std::move(root)), argv_(argv), o_(o), pids_(std::move(pids)) {}

  int run() {
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, &saved_mask_);
    // (The unshare made every mount private.) The shared <pid> links over the
    // root's /proc, whose own files stay its own (the upper layer).
    if (!pids_.empty()) {
      const std::string opts = "lowerdir=" + pids_ + ",upperdir=" + root_ + "/proc,workdir=" + root_ + "/.sim/proc.work";
      if (mount("devroot-proc", (root_ + "/proc").c_str(), "overlay", 0, opts.c_str()) != 0)
        host::make_pid_links(root_ + "/proc");
    }
    if (mount("proc", (root_ + "/proc/.kernel").c_str(), "proc", 0, nullptr) != 0)
      return say("cannot mount the kernel's proc in " + root_ + ": " + std::strerror(errno)), 2;
    loopback_up();
    if (!o_.setup.empty()) {
      std::vector<std::string> sh{"/bin/sh", "-c", o_.setup};
      std::vector<std::string> env = environ_with("DEVROOT=" + root_);
      if (int rc = wait_for(spawn(sh, env, false)); rc != 0) return rc;
    }
    // A new run is a reboot: what the stand-ins mounted in earlier runs is gone.
    if (fs::exists(root_ + "/.sim/mounted")) {
      std::vector<std::string> sh{"/bin/busybox", "sh", "-c", ". /.sim/standin.sh && standin_reboot"};
      wait_for(spawn(sh, {kDevicePath}, true));
    }
    if (fs::exists(root_ + "/.sim/powerloss")) {
      std::istringstream words(host::read_file(root_ + "/.sim/powerloss"));
      std::vector<std::string> opts;
      for (std::string w; words >> w;) opts.push_back(w);
      if (!start_layer("cache", opts)) return 2;
      // The file-system partitions are flash file systems of their own.
      if (!start_layer(".sim/fs", {})) return 2;
    }
    // Move past the low process ids: a process whose thread id is 6 would
    // share the NV request message type with the service.
    if (int fd = open((root_ + "/proc/.kernel/sys/kernel/ns_last_pid").c_str(), O_WRONLY | O_CLOEXEC);
        fd < 0 || write(fd, "17", 2) != 2) {
      for (int i = 0; i < 16; ++i) wait_for(fork_exit());
      if (fd >= 0) close(fd);
    } else {
      close(fd);
    }
    const bool service = access((root_ + "/sbin/nvserviced").c_str(), X_OK) == 0;
    if (service) start_nv_service();

    std::vector<std::string> env = passed_env({kDevicePath, "HOME=/root", "TERM=dumb"}, true);
    for (const std::string &e : o_.env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string &have) { return have.starts_with(name); });
      env.push_back(e);
    }
    std::vector<std::string> cmd = argv_;
    if (!o_.wrap.empty()) {
      cmd = o_.wrap;
      cmd.push_back("chroot");
      cmd.push_back(root_);
      cmd.insert(cmd.end(), argv_.begin(), argv_.end());
    }
    child_ = spawn(cmd, env, o_.wrap.empty());
    if (child_ < 0) return say("cannot start " + argv_[0]), 2;
    int rc = supervise(o_.nv_check && !service);
    settle_layers(rc);
    return rc;
  }

 private:
  std::vector<std::string> environ_with(const std::string &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(extra);
    return env;
  }

  // Starts cmd with env: inside the root (chrooted, PATH searched there), or
  // on the host (PATH searched in the device's PATH folders).
  pid_t spawn(std::vector<std::string> cmd, std::vector<std::string> env, bool chrooted, int out_fd = -1) {
    std::string path = cmd[0];
    if (path.find('/') == std::string::npos) {
      const std::string prefix = chrooted ? root_ : "";
      for (const char *d : {"/sbin", "/usr/sbin", "/bin", "/usr/bin"})
        if (access((prefix + d + "/" + path).c_str(), X_OK) == 0) {
          path = std::string(d) + "/" + path;
          break;
        }
    }
    std::vector<char *> args = c_strings(cmd), envp = c_strings(env);
    pid_t pid = fork();
    if (pid != 0) return pid;
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    if (out_fd >= 0) {
      dup2(out_fd, 1);
      dup2(out_fd, 2);
    }
    if (chrooted && (chroot(root_.c_str()) != 0 || chdir("/") != 0)) _exit(126);
    execve(path.c_str(), args.data(), envp.data());
    if (!chrooted || errno != ENOENT) std::fprintf(stderr, "devroot: cannot run %s: %s\n", cmd[0].c_str(), std::strerror(errno));
    else std::fprintf(stderr, "chroot: failed to run command '%s': No such file or directory\n", cmd[0].c_str());
    _exit(errno == ENOENT ? 127 : 126);
  }

  static pid_t fork_exit() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    return pid;
  }

  int wait_for(pid_t pid) {
    if (pid < 0) return 2;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) return 2;
    return status_code(status);
  }

  void loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP;
      ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
  }

  // The power-loss layer over a folder of the root. What the folder holds now
  // is durable: the last run either ended normally or was cut and rolled back.
  // Host paths only with no link on the way, as the device may have planted one.
  bool start_layer(const std::string &dir, const std::vector<std::string> &opts) {
    for (const std::string &p : {root_ + "/.sim", root_ + "/" + dir})
      if (host::is_symlink(p)) return say(p + " is a symbolic link"), false;
    const std::string live = root_ + "/" + dir, durable = root_ + "/.sim/" + fs::path(dir).filename().string() + ".durable";
    fs::create_directories(live);
    fs::remove_all(durable);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return say("the power-loss layer did not start"), false;
    std::vector<std::string> cmd{root_ + "/.sim/powerfs"};
    cmd.insert(cmd.end(), opts.begin(), opts.end());
    cmd.insert(cmd.end(), {"--ready-fd", "1", live, durable, live});
    // The leak check of a sanitizer build reads /proc/self, which here is the
    // /proc of the host seen from a new PID namespace: it would fail at exit.
    std::vector<std::string> env = environ_with("");
    env.pop_back();
    bool asan = false;
    for (std::string &e : env)
      if (e.starts_with("ASAN_OPTIONS=")) e += ":detect_leaks=0", asan = true;
    if (!asan) env.push_back("ASAN_OPTIONS=detect_leaks=0");
    pid_t pid = fork();
    if (pid == 0) {
      sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
      dup2(ready[1], 1);
      std::vector<char *> args = c_strings(cmd), envp = c_strings(env);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(ready[1]);
    char line[16] = {};
    ssize_t n = pid > 0 ? read(ready[0], line, sizeof line - 1) : -1;
    close(ready[0]);
    if (n <= 0) return say("the power-loss layer did not start"), false;
    layers_.push_back(pid);
    return true;
  }

  void start_nv_service() {
    fs::create_directories(root_ + "/var/log");
    fs::create_directories(root_ + "/var/run");
    fs::remove(root_ + "/var/run/nvserviced.pid");
    int log = open((root_ + "/var/log/nvserviced.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> cmd{"/sbin/nvserviced"};
    if (!o_.nv_record.empty()) cmd.insert(cmd.end(), {"-r", o_.nv_record});
    spawn(cmd, passed_env({kDevicePath}, false), true, log);
    if (log >= 0) close(log);
    // Until it says it is there.
    const std::string pidfile = root_ + "/var/run/nvserviced.pid";
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (stat(pidfile.c_str(), &st) == 0 && st.st_size > 0) return;
      usleep(10000);
    }
  }

  bool nv_request_waits() {
    int q = msgget(kNvQueueKey, 0);
    struct msqid_ds ds {};
    return q >= 0 && msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum > 0;
  }

  // Every process of the device but its init and the layers.
  void kill_the_rest() {
    for (const fs::directory_entry &e : fs::directory_iterator(root_ + "/proc/.kernel")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::atoi(name.c_str());
      if (pid == 1 || std::find(layers_.begin(), layers_.end(), pid) != layers_.end()) continue;
      kill(pid, SIGKILL);
    }
  }

  int supervise(bool nv_watch) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&mask, s);
    const auto start = std::chrono::steady_clock::now();
    int waiting = 0;
    bool unanswered = false, timed_out = false;
    for (;;) {
      const struct timespec tick = {0, 100 * 1000 * 1000};
      const int sig = sigtimedwait(&mask, nullptr, &tick);
      if (sig == SIGTERM || sig == SIGINT) kill(child_, SIGTERM);
      for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        if (pid == child_) {
          int rc = status_code(status);
          if (unanswered) {
            say("stopped " + argv_[0] + ": it waits for an answer of the NV service, and " + root_ +
                " has none (no /sbin/nvserviced). A complete device: devroot create DIR --layout FILE; or --bin "
                "BINDIR/nvserviced:/sbin/nvserviced with --nv FILE:KEY=VALUE settings.");
            rc = 2;
          }
          if (timed_out) {
            say("stopped " + argv_[0] + ": still running after " + std::to_string(o_.time_limit) + " s");
            rc = 124;
          }
          return rc;
        }
        if (std::find(layers_.begin(), layers_.end(), pid) != layers_.end())
          layers_.erase(std::find(layers_.begin(), layers_.end(), pid));
      }
      if (sig >= 0 || unanswered || timed_out) continue;
      // No NV service: an NV request left in the queue for a second has nobody
      // to answer it, and its sender would wait for ever.
      if (nv_watch) {
        waiting = nv_request_waits() ? waiting + 1 : 0;
        if (waiting >= 10) {
          unanswered = true;
          kill_the_rest();
        }
      }
      if (o_.time_limit > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(o_.time_limit)) {
        timed_out = true;
        kill_the_rest();
      }
    }
  }

  // Nothing else may touch the folders once the layers settle what they keep:
  // the power goes for every process at once, and a normal end stops the rest
  // (the NV service) as the end of the run would. Every power cut of the
  // simulation (the NAND model, strace's fault injection) kills with SIGKILL.
  void settle_layers(int rc) {
    if (layers_.empty()) return;
    kill_the_rest();
    for (pid_t p : layers_) kill(p, rc == 137 ? SIGUSR1 : SIGTERM);
    for (pid_t p : layers_)
      if (wait_for(p) != 0) say("the power-loss layer failed");
    std::error_code ec;
    fs::remove_all(root_ + "/.sim/cache.durable", ec);
    fs::remove_all(root_ + "/.sim/fs.durable", ec);
  }

  std::string root_;
  std::vector<std::string> argv_;
  const RunOptions &o_;
  std::string pids_;
  sigset_t saved_mask_{};
  pid_t child_ = -1;
  std::vector<pid_t> layers_;
};

}  // namespace

RunResult run_in_device(const std::string &root_in, const std::vector<std::string> &argv, const RunOptions &o) {
  if (argv.empty()) throw DeviceError("nothing to run");
  if (o.backend == RunOptions::Backend::kernel || (o.backend == RunOptions::Backend::from_environment && kernel::selected()))
    return kernel::run(root_in, argv, o);
  std::error_code ec;
  const std::string root = fs::canonical(root_in, ec).string();
  if (ec || !fs::is_directory(root + "/proc/.kernel") || host::is_symlink(root + "/proc"))
    throw DeviceError(root_in + " is not a device root");
  // A root copied from the cache has no <pid> links of its own. (Option
  // syntax: no commas, colons or backslashes in the overlay's paths.)
  std::string pids;
  if (!host::is_symlink(root + "/proc/1")) {
    pids = host::pid_links_dir();
    if (!pids.empty() && (pids + root).find_first_of(",:\\") == std::string::npos) {
      fs::create_directories(root + "/.sim/proc.work");
    } else {
      host::make_pid_links(root + "/proc");
      pids.clear();
    }
  }
  int netns = -1;
  if (!o.netns.empty()) {
    netns = open(("/run/netns/" + o.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) throw DeviceError("no network namespace " + o.netns);
  }
  int out[2] = {-1, -1};
  if (o.capture && pipe2(out, O_CLOEXEC) != 0) throw DeviceError("cannot make a pipe");

  const pid_t first = fork();
  if (first < 0) throw DeviceError("cannot fork");
  if (first == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (o.capture) {
      dup2(out[1], 1);
      dup2(out[1], 2);
    }
    int flags = CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID;
    if (netns >= 0) {
      if (setns(netns, CLONE_NEWNET) != 0) say("cannot join network namespace " + o.netns), _exit(2);
    } else {
      flags |= CLONE_NEWNET;
    }
    if (unshare(flags) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      say(std::string("cannot make the device's namespaces: ") + std::strerror(errno)), _exit(2);
    // Signals meant for the run reach the program through the init; its end
    // is waited for (blocked before the fork, so that it cannot be missed).
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const pid_t init = fork();
    if (init == 0) {
      sigprocmask(SIG_UNBLOCK, &mask, nullptr);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int rc = 2;
      try {
        rc = Init(root, argv, o, pids).run();
      } catch (const std::exception &e) {
        say(e.what());
      }
      _exit(rc);
    }
    for (;;) {
      int status = 0;
      struct timespec tick = {1, 0};
      int sig = sigtimedwait(&mask, nullptr, &tick);
      if (sig == SIGTERM || sig == SIGINT) kill(init, SIGTERM);
      pid_t done = waitpid(init, &status, WNOHANG);
      if (done == init) _exit(status_code(status));
      if (done < 0) _exit(2);
    }
  }
  if (netns >= 0) close(netns);
  if (o.on_start) o.on_start(first);
  RunResult r;
  if (o.capture) {
    close(out[1]);
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      r.output.append(buf, n);
    }
    close(out[0]);
  }
  int status = 0;
  while (waitpid(first, &status, 0) < 0)
    if (errno != EINTR) throw DeviceError("lost the run");
  r.status = status_code(status);
  r.timed_out = o.time_limit > 0 && r.status == 124;
  return r;
}

std::string nv_service_note(const std::string &root, const std::string &program) {
  if (access((root + "/sbin/nvserviced").c_str(), X_OK) == 0) return "";
  std::string file;
  if (program.find('/') != std::string::npos) {
    file = root + program;
  } else {
    for (const char *d : {"/sbin", "/usr/sbin", "/bin", "/usr/bin"})
      if (fs::exists(fs::symlink_status(root + d + "/" + program))) {
        file = root + d + "/" + program;
        break;
      }
  }
  // Links lead to busybox, which has no NV client.
  if (file.empty() || host::is_symlink(file) || !fs::is_regular_file(file)) return "";
  if (const std::string arm = root + "/.sim/arm" + file.substr(root.size()); fs::is_regular_file(arm)) file = arm;
  const std::string name = fs::path(program).filename().string();
  if (fs::path(file).filename() != "fota_ulo") {
    const std::string bytes = host::read_file(file);
    if (bytes.find("nv error: msgsnd fail") == std::string::npos && bytes.find("libsetkeep.so") == std::string::npos)
      return "";
  }
  return root + " has no NV service (/sbin/nvserviced), so " + name +
         " would wait for ever for any NV setting it reads (as fota_ulo -u verify does); devroot stops it then, "
         "with exit status 2. A complete device: devroot create DIR --layout FILE; or --bin "
         "BINDIR/nvserviced:/sbin/nvserviced with --nv cfg:cr_inner_version=VERSION --nv "
         "cfg:fota_update_space_threshold=KIB. --no-nv-check: no check.";
}

void arm_flash_cut(const std::string &root, int partition, uint64_t n) {
  const std::string image = root + "/dev/mtd" + std::to_string(partition);
  if (n > UINT32_MAX || nand_set_power_cut(image.c_str(), static_cast<unsigned>(n)) != 0)
    throw DeviceError("cannot arm a power cut on " + image);
}

int64_t flash_cut_left(const std::string &root, int partition) {
  const std::string image = root + "/dev/mtd" + std::to_string(partition);
  char text[32] = {};
  ssize_t n = getxattr(image.c_str(), kNandPowerCutAttr, text, sizeof text - 1);
  return n > 0 ? std::strtoll(text, nullptr, 10) : -1;
}

std::vector<std::string> syscall_cut(const std::string &name, uint64_t k) {
  return {"strace", "-qq", "-o", "/dev/null", "-e", "inject=" + name + ":signal=KILL:when=" + std::to_string(k)};
}

int run_until_main(const std::string &root, const std::function<void()> &pass, int max_runs) {
  int runs = 0;
  for (; runs < max_runs; ++runs) {
    std::string why;
    if (loader_target(read_device_state(root, &why)) != "recovery") break;
    pass();
  }
  return runs;
}

}  // namespace simdevice
