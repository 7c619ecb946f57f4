#include "simdevice/device/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "simdevice/device/device.h"

namespace simdevice::host {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string &what) { throw DeviceError(what + ": " + std::strerror(errno)); }

std::string temp_name(const std::string &path) {
  return path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(std::rand());
}

// The user attributes of a file: the NAND images keep their geometry, bad
// blocks and armed power cut there.
void copy_user_attributes(int in, int out, const std::string &src, const std::string &dest) {
  ssize_t n = flistxattr(in, nullptr, 0);
  if (n < 0 && errno == ENOTSUP) return;
  std::string names(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) n = flistxattr(in, names.data(), names.size());
  if (n < 0) fail("cannot list the attributes of " + src);
  names.resize(static_cast<size_t>(n));
  for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const std::string name = names.c_str() + at;
    if (!name.starts_with("user.")) continue;
    ssize_t len = fgetxattr(in, name.c_str(), nullptr, 0);
    std::string value(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0) len = fgetxattr(in, name.c_str(), value.data(), value.size());
    if (len < 0) fail("cannot read " + name + " of " + src);
    if (fsetxattr(out, name.c_str(), value.data(), static_cast<size_t>(len), 0) != 0)
      fail("cannot write " + name + " of " + dest);
  }
}

void copy_bytes(int in, int out, const std::string &src) {
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return;
    if (n > 0) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) fail("cannot copy " + src);
    char buf[1 << 16];
    for (;;) {
      ssize_t r = read(in, buf, sizeof buf);
      if (r < 0) fail("cannot read " + src);
      if (r == 0) return;
      for (ssize_t done = 0; done < r;) {
        ssize_t w = write(out, buf + done, r - done);
        if (w < 0) fail("cannot copy " + src);
        done += w;
      }
    }
  }
}

}  // namespace

int run(const std::vector<std::string> &argv, std::string *out, int stdin_fd) {
  int pipefd[2] = {-1, -1};
  if (out != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (stdin_fd >= 0) dup2(stdin_fd, 0);
    if (out != nullptr) {
      // Asked for an answer, not a report: ldd's complaint about a static program is none.
      dup2(pipefd[1], 1);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  if (out != nullptr) {
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out->append(buf, n);
    close(pipefd[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string env_or(const char *name, const std::string &fallback) {
  const char *v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string &path, const std::string &text, bool append) {
  std::ofstream o(path, append ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
  o << text;
  o.close();
  if (!o) throw DeviceError("cannot write " + path);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool rename_reboot_applet(std::string &busybox) {
  static const std::string applet("realpath\0reboot\0renice\0", 23), renamed("realpath\0rebooz\0renice\0", 23);
  const size_t p = busybox.find(applet);
  if (p == std::string::npos) return false;
  busybox.replace(p, applet.size(), renamed);
  return true;
}

bool is_symlink(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void copy_file(const std::string &src, const std::string &dest) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot read " + src);
  struct stat st {};
  fstat(in, &st);
  // A link at dest (busybox's applets) would lead the copy into its target.
  struct stat dst {};
  if (lstat(dest.c_str(), &dst) == 0 && !S_ISDIR(dst.st_mode)) unlink(dest.c_str());
  int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    close(in);
    errno = e;
    fail("cannot write " + dest);
  }
  copy_bytes(in, out, src);
  close(in);
  if (close(out) != 0) fail("cannot write " + dest);
}

void copy_tree(const std::string &src, const std::string &dest) {
  std::map<std::pair<dev_t, ino_t>, std::string> linked;
  struct Dir {
    std::string path;
    struct stat st;
  };
  std::vector<Dir> dirs;  // their modes and times are set last, deepest first
  auto copy_entry = [&](auto &self, const std::string &from, const std::string &to) -> void {
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) fail("cannot read " + from);
    if (S_ISDIR(st.st_mode)) {
      if (mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make " + to);
      for (const fs::directory_entry &e : fs::directory_iterator(from))
        self(self, e.path().string(), to + "/" + e.path().filename().string());
      dirs.push_back({to, st});
      return;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      auto [it, fresh] = linked.emplace(std::make_pair(st.st_dev, st.st_ino), to);
      if (!fresh) {
        if (link(it->second.c_str(), to.c_str()) != 0) fail("cannot link " + to);
        return;
      }
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = readlink(from.c_str(), target.data(), target.size());
      if (n < 0) fail("cannot read " + from);
      target.resize(n);
      if (symlink(target.c_str(), to.c_str()) != 0) fail("cannot make " + to);
    } else if (S_ISREG(st.st_mode)) {
      int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) fail("cannot read " + from);
      int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (out < 0) fail("cannot write " + to);
      copy_bytes(in, out, from);
      copy_user_attributes(in, out, from, to);
      close(in);
      if (close(out) != 0) fail("cannot write " + to);
    } else if (mknod(to.c_str(), st.st_mode, st.st_rdev) != 0) {
      // Outside a root with the right to make device nodes, an empty file.
      if (!S_ISCHR(st.st_mode) || errno != EPERM) fail("cannot make " + to);
      close(open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    }
    if (lchown(to.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) fail("cannot own " + to);
    if (!S_ISLNK(st.st_mode)) chmod(to.c_str(), st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  copy_entry(copy_entry, src, dest);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (lchown(it->path.c_str(), it->st.st_uid, it->st.st_gid) != 0 && errno != EPERM) fail("cannot own " + it->path);
    chmod(it->path.c_str(), it->st.st_mode & 07777);
    const struct timespec times[2] = {it->st.st_atim, it->st.st_mtim};
    utimensat(AT_FDCWD, it->path.c_str(), times, 0);
  }
}

std::string cache_dir() {
  if (const char *v = std::getenv("DEVROOT_BASE_CACHE")) return v;
  return env_or("TMPDIR", "/tmp") + "/devroot-base";
}

std::string self_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

std::string cached_output(const std::string &kind, const std::string &program, const std::vector<std::string> &argv,
                          bool may_fail) {
  const std::string cache = cache_dir();
  auto ask = [&] {
    std::string out;
    if (run(argv, &out) != 0 && !may_fail) throw DeviceError("cannot read " + program + " (" + argv[0] + " failed)");
    return out;
  };
  if (cache.empty()) return ask();
  std::string key = fs::absolute(program).lexically_normal().string();
  for (char &c : key)
    if (c == '/') c = '%';
  const std::string file = cache + "/deps/" + kind + key;
  struct stat answer {}, prog {};
  if (stat(program.c_str(), &prog) != 0) fail("cannot read " + program);
  // Only a strictly newer answer: a program rebuilt within the same tick is asked again.
  if (stat(file.c_str(), &answer) == 0 &&
      (answer.st_mtim.tv_sec > prog.st_mtim.tv_sec ||
       (answer.st_mtim.tv_sec == prog.st_mtim.tv_sec && answer.st_mtim.tv_nsec > prog.st_mtim.tv_nsec)))
    return read_file(file);
  std::string out = ask();
  fs::create_directories(cache + "/deps");
  const std::string tmp = temp_name(file);
  write_file(tmp, out);
  fs::rename(tmp, file);
  return out;
}

int pid_link_count() {
  const std::string v = env_or("DEVROOT_PID_LINKS", "4096");
  int n = std::atoi(v.c_str());
  return n > 0 ? n : 4096;
}

void make_pid_links(const std::string &dir) {
  for (int pid = 1, n = pid_link_count(); pid <= n; ++pid) {
    const std::string link = dir + "/" + std::to_string(pid);
    if (symlink((".kernel/" + std::to_string(pid)).c_str(), link.c_str()) != 0 && errno != EEXIST)
      fail("cannot make " + link);
  }
}

std::string pid_links_dir() {
  const std::string cache = cache_dir();
  if (cache.empty()) return "";
  const std::string dir = cache + "/pids-" + std::to_string(pid_link_count());
  if (!fs::is_directory(dir)) {
    fs::create_directories(cache);
    std::string part = cache + "/.part.XXXXXX";
    if (mkdtemp(part.data()) == nullptr) fail("cannot make a folder in " + cache);
    make_pid_links(part);
    // Another run may have made it first; either is the same.
    if (rename(part.c_str(), dir.c_str()) != 0) fs::remove_all(part);
  }
  return dir;
}

}  // namespace simdevice::host
