// powerfs [--capacity BYTES] [--no-tear] [--ready-fd FD] [--debug] LIVE DURABLE MOUNTPOINT
//
// The simulated device's power-loss layer (model in layer.h): serves MOUNTPOINT
// as a pass-through of the folder LIVE, which may be MOUNTPOINT itself (it is
// opened before the mount). DURABLE is made a copy of LIVE first.
//   --capacity BYTES  regular-file data allowed in the folder: writes past it
//                     are short, then fail with ENOSPC; statfs reports it
//   --no-tear         a power cut keeps nothing of the last unsynced write
//   --ready-fd FD     "ready" is written to FD, which is closed, once mounted
// SIGTERM, SIGINT or SIGHUP: a normal end, LIVE is kept. SIGUSR1: a power cut,
// LIVE becomes DURABLE. Either way the folder is unmounted first, and DURABLE,
// the layer's own, is removed at the end. sync() and syncfs() commit nothing:
// the kernel passes them to no FUSE file system but virtiofs.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/unique_fd.h"
#include "simdevice/powerfs/layer.h"
#include "simdevice/powerfs/mirror.h"

namespace {

powerfs::Layer *g_layer;
volatile sig_atomic_t g_stop;  // 1: normal end, 2: power cut

// A file handle: the live descriptor and whether its writes are synchronous.
struct File {
  int fd;
  bool sync;
};

// Handles still open at the end: releases for them never come once unmounted.
std::unordered_set<File *> g_files;
std::unordered_set<DIR *> g_dirs;

File *file_of(const fuse_file_info *fi) { return reinterpret_cast<File *>(static_cast<uintptr_t>(fi->fh)); }
int fd_of(const fuse_file_info *fi) { return fi ? file_of(fi)->fd : -1; }

// FUSE paths begin with '/'; the layer's are relative to the live folder.
class Rel {
 public:
  explicit Rel(const char *path) : null_(path == nullptr), s_(path == nullptr || !path[1] ? "." : path + 1) {}
  const char *c() const { return null_ ? nullptr : s_.c_str(); }

 private:
  bool null_;
  std::string s_;
};

uid_t caller_uid() { return fuse_get_context()->uid; }
gid_t caller_gid() { return fuse_get_context()->gid; }

void *pf_init(fuse_conn_info *conn, fuse_config *cfg) {
  // The kernel must never answer from its own cache what the live folder does
  // not hold, and must pass every write through at once.
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->direct_io = 0;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  conn->max_write = 1 << 20;
  conn->max_readahead = 1 << 20;
  return nullptr;
}

int pf_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
  int rc = fi ? ::fstat(fd_of(fi), st) : ::fstatat(g_layer->live(), Rel(path).c(), st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : -errno;
}

int pf_readlink(const char *path, char *buf, size_t size) {
  ssize_t n = ::readlinkat(g_layer->live(), Rel(path).c(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int pf_mknod(const char *path, mode_t mode, dev_t rdev) {
  return g_layer->mknod(Rel(path).c(), mode, rdev, caller_uid(), caller_gid());
}

int pf_mkdir(const char *path, mode_t mode) {
  return g_layer->mkdir(Rel(path).c(), mode, caller_uid(), caller_gid());
}

int pf_unlink(const char *path) { return g_layer->unlink(Rel(path).c()); }
int pf_rmdir(const char *path) { return g_layer->rmdir(Rel(path).c()); }

int pf_symlink(const char *target, const char *path) {
  return g_layer->symlink(target, Rel(path).c(), caller_uid(), caller_gid());
}

int pf_rename(const char *from, const char *to, unsigned flags) {
  return g_layer->rename(Rel(from).c(), Rel(to).c(), flags);
}

int pf_link(const char *from, const char *to) { return g_layer->link(Rel(from).c(), Rel(to).c()); }

int pf_chmod(const char *path, mode_t mode, fuse_file_info *fi) {
  return g_layer->chmod(Rel(path).c(), fd_of(fi), mode);
}

int pf_chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi) {
  return g_layer->chown(Rel(path).c(), fd_of(fi), uid, gid);
}

int pf_truncate(const char *path, off_t size, fuse_file_info *fi) {
  return g_layer->truncate(Rel(path).c(), fd_of(fi), size);
}

int pf_utimens(const char *path, const timespec times[2], fuse_file_info *fi) {
  return g_layer->utimens(Rel(path).c(), fd_of(fi), times);
}

int keep_handle(int fd, fuse_file_info *fi) {
  File *f = new File{fd, (fi->flags & O_DSYNC) != 0};
  g_files.insert(f);
  fi->fh = reinterpret_cast<uintptr_t>(f);
  fi->direct_io = 0;
  fi->keep_cache = 0;
  return 0;
}

int pf_open(const char *path, fuse_file_info *fi) {
  int fd;
  int rc = g_layer->open(Rel(path).c(), fi->flags, &fd);
  return rc != 0 ? rc : keep_handle(fd, fi);
}

int pf_create(const char *path, mode_t mode, fuse_file_info *fi) {
  int fd;
  int rc = g_layer->create(Rel(path).c(), fi->flags, mode, caller_uid(), caller_gid(), &fd);
  return rc != 0 ? rc : keep_handle(fd, fi);
}

int pf_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_of(fi), buf + done, size - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? static_cast<int>(done) : -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int pf_write(const char *path, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  File *f = file_of(fi);
  return static_cast<int>(g_layer->write(Rel(path).c(), f->fd, buf, size, off, f->sync));
}

int pf_statfs(const char *, struct statvfs *st) { return g_layer->statfs(st); }

// A close makes nothing durable.
int pf_flush(const char *, fuse_file_info *) { return 0; }

int pf_release(const char *, fuse_file_info *fi) {
  File *f = file_of(fi);
  g_files.erase(f);
  ::close(f->fd);
  delete f;
  return 0;
}

int pf_fsync(const char *path, int, fuse_file_info *fi) { return g_layer->fsync(Rel(path).c(), fd_of(fi)); }

int pf_opendir(const char *path, fuse_file_info *fi) {
  int fd = ::openat(g_layer->live(), Rel(path).c(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR *d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = -errno;
    ::close(fd);
    return err;
  }
  g_dirs.insert(d);
  fi->fh = reinterpret_cast<uintptr_t>(d);
  return 0;
}

int pf_readdir(const char *, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *fi, fuse_readdir_flags) {
  DIR *d = reinterpret_cast<DIR *>(static_cast<uintptr_t>(fi->fh));
  // Whole listings (offset 0): the library keeps them per handle.
  ::rewinddir(d);
  while (dirent *e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int pf_releasedir(const char *, fuse_file_info *fi) {
  DIR *d = reinterpret_cast<DIR *>(static_cast<uintptr_t>(fi->fh));
  g_dirs.erase(d);
  ::closedir(d);
  return 0;
}

int pf_fsyncdir(const char *, int, fuse_file_info *) { return g_layer->fsyncdir(); }

fuse_operations make_ops() {
  fuse_operations ops{};
  ops.init = pf_init;
  ops.getattr = pf_getattr;
  ops.readlink = pf_readlink;
  ops.mknod = pf_mknod;
  ops.mkdir = pf_mkdir;
  ops.unlink = pf_unlink;
  ops.rmdir = pf_rmdir;
  ops.symlink = pf_symlink;
  ops.rename = pf_rename;
  ops.link = pf_link;
  ops.chmod = pf_chmod;
  ops.chown = pf_chown;
  ops.truncate = pf_truncate;
  ops.utimens = pf_utimens;
  ops.open = pf_open;
  ops.create = pf_create;
  ops.read = pf_read;
  ops.write = pf_write;
  ops.statfs = pf_statfs;
  ops.flush = pf_flush;
  ops.release = pf_release;
  ops.fsync = pf_fsync;
  ops.opendir = pf_opendir;
  ops.readdir = pf_readdir;
  ops.releasedir = pf_releasedir;
  ops.fsyncdir = pf_fsyncdir;
  return ops;
}

void on_signal(int sig) { g_stop = sig == SIGUSR1 ? 2 : 1; }

// fuse_loop without its race: the stop signals are let in only while waiting
// for a request, so one sent at any time ends the loop.
void serve(fuse_session *se, const sigset_t &waiting) {
  fuse_buf buf{};
  while (!g_stop && !fuse_session_exited(se)) {
    pollfd p{fuse_session_fd(se), POLLIN, 0};
    if (::ppoll(&p, 1, nullptr, &waiting) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    int rc = fuse_session_receive_buf(se, &buf);
    if (rc == -EINTR || rc == -EAGAIN) continue;
    if (rc <= 0) break;  // unmounted from outside
    fuse_session_process_buf(se, &buf);
  }
  std::free(buf.mem);
}

int usage() {
  std::fprintf(stderr,
               "usage: powerfs [--capacity BYTES] [--no-tear] [--ready-fd FD] [--debug] LIVE DURABLE MOUNTPOINT\n");
  return 2;
}

bool parse_number(const char *text, unsigned long long *out) {
  char *end;
  errno = 0;
  *out = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

}  // namespace

int main(int argc, char **argv) {
  powerfs::Options opts;
  int ready_fd = -1;
  bool debug = false;
  std::vector<const char *> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    unsigned long long n;
    if (a == "--capacity" && i + 1 < argc && parse_number(argv[i + 1], &n) && n > 0) {
      opts.capacity = n;
      ++i;
    } else if (a == "--ready-fd" && i + 1 < argc && parse_number(argv[i + 1], &n) && n < 1024) {
      ready_fd = static_cast<int>(n);
      ++i;
    } else if (a == "--no-tear") {
      opts.tear = false;
    } else if (a == "--debug") {
      debug = true;
    } else if (a.starts_with("-")) {
      return usage();
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.size() != 3) return usage();

  UniqueFd live(::open(paths[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (live.get() < 0) {
    std::fprintf(stderr, "powerfs: %s: %s\n", paths[0], std::strerror(errno));
    return 1;
  }
  if (::mkdir(paths[1], 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "powerfs: %s: %s\n", paths[1], std::strerror(errno));
    return 1;
  }
  UniqueFd durable(::open(paths[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (durable.get() < 0) {
    std::fprintf(stderr, "powerfs: %s: %s\n", paths[1], std::strerror(errno));
    return 1;
  }
  powerfs::Layer layer(live.get(), durable.get(), opts);
  if (layer.start() != 0) return 1;
  g_layer = &layer;

  // Stop signals are held back except while waiting for a request (see serve).
  sigset_t stops, waiting;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(sig, &sa, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<const char *> fargs = {argv[0], "-o", "allow_other,default_permissions,fsname=powerfs,subtype=powerfs"};
  if (debug) fargs.push_back("-d");
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fargs.size()), const_cast<char **>(fargs.data()));
  fuse_operations ops = make_ops();
  fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (f == nullptr || fuse_mount(f, paths[2]) != 0) {
    if (f != nullptr) fuse_destroy(f);
    fuse_opt_free_args(&args);
    return 1;
  }
  if (ready_fd >= 0) {
    if (::write(ready_fd, "ready\n", 6) != 6) std::perror("powerfs: ready");
    ::close(ready_fd);
  }
  serve(fuse_get_session(f), waiting);
  fuse_unmount(f);
  int rc = 0;
  if (g_stop == 2 && layer.cut() != 0) rc = 1;
  fuse_destroy(f);
  fuse_opt_free_args(&args);
  for (File *file : g_files) {
    ::close(file->fd);
    delete file;
  }
  for (DIR *d : g_dirs) ::closedir(d);
  if (!powerfs::empty_tree(durable.get()) || ::rmdir(paths[1]) != 0) {
    std::fprintf(stderr, "powerfs: cannot remove %s\n", paths[1]);
    rc = 1;
  }
  return rc;
}
