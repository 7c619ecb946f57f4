// The boot-time pass over the volume table.
#include "volguard/volguard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace volguard {
namespace {

constexpr size_t kPathBytes = 256;

const char *g_root_path = "";

bool is_userdata(const volume_entry &v) { return std::strcmp(v.partition_name, "userdata") == 0; }

bool mark_path(const volume_entry &v, char (&path)[kPathBytes]) {
  int n = std::snprintf(path, sizeof path, kRebuildMarkFormat, v.partition_name);
  return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

// An entry made or removed in a folder survives a power cut only once the
// folder itself is synced.
int sync_dir(const char *dir) {
  UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || fsync(fd.get()) != 0) return -1;
  return fd.close();
}

bool rebuild_marked(const volume_entry &v) {
  char path[kPathBytes];
  struct stat st;
  return mark_path(v, path) && lstat(path, &st) == 0;
}

int mark_failed(const char *what, const char *path) {
  std::printf("volguard %s %s failed, error:%s\n", what, path, strerror(errno));
  return -1;
}

// Only the mark's name counts: a torn or empty mark still marks.
int mark_rebuild(const volume_entry &v) {
  char path[kPathBytes];
  if (!mark_path(v, path)) {
    errno = ENAMETOOLONG;
    return mark_failed("mark", v.partition_name);
  }
  UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return mark_failed("mark", path);
  char text[kPathBytes];
  const int len = std::snprintf(text, sizeof text, "%s\n", v.partition_name);
  const ssize_t n = write(fd.get(), text, static_cast<size_t>(len));
  if (n != len) {
    if (n >= 0) errno = ENOSPC;
    return mark_failed("mark", path);
  }
  if (fsync(fd.get()) != 0 || fd.close() != 0 || sync_dir(kRebuildMarkDir) != 0) return mark_failed("mark", path);
  return 0;
}

// A removal the next boot does not see would rebuild the volume again then,
// wiping what was written to it in between.
int unmark_rebuild(const volume_entry &v) {
  char path[kPathBytes];
  if (!mark_path(v, path)) return -1;
  if ((unlink(path) != 0 && errno != ENOENT) || sync_dir(kRebuildMarkDir) != 0) return mark_failed("unmark", path);
  return 0;
}

}  // namespace

const char *root_path() { return g_root_path; }
void set_root_path(const char *prefix) { g_root_path = prefix ? prefix : ""; }

int run_recovery(const volume_entry *volumes, size_t count) {
  set_root_path("/recovery");
  for (size_t i = 0; i < count; ++i) {
    std::printf("volguard mount_fs_partition begin\n");
    int result = mount_fs_partition(volumes[i]);
    std::printf("volguard mount_fs_partition mount result %d\n", result);
  }
  return 0;
}

int run_normal(const volume_entry *volumes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const volume_entry &v = volumes[i];
    std::printf("volguard mount_fs_partition begin\n");
    const int mounted = mount_fs_partition(v);
    // A cut rebuild may well mount (its erase took away what made the volume
    // fail) but holds neither the old data nor the image: its mount proves
    // nothing, and neither does a settings area read from it.
    const bool interrupted = rebuild_marked(v);
    if (interrupted) {
      std::printf("volguard %s rebuild was interrupted, rebuilding it\n", v.partition_name);
    } else if (mounted == kMountUnverified) {
      // Erasing on a guess could destroy sound data; a later boot can tell.
      std::printf("volguard %s not repaired this boot: mount table unreadable\n", v.partition_name);
      continue;
    }
    bool rebuild = interrupted || mounted != 0 || (is_userdata(v) && check_nv_area() != 0);
    if (rebuild) {
      // Each step reports its own errors; the second mount decides whether the
      // run goes on.
      umount_fs_partition(v);
      // Durable before the first flash change, so that a cut at any erase or
      // write is finished at the next boot. A mark that cannot be made does
      // not stop the rebuild: a volume left unmountable is worse than one
      // rebuilt unguarded. An existing mark is kept as it is: rewriting it
      // would open a window in which a cut loses it.
      const bool guarded = interrupted || mark_rebuild(v) == 0;
      mtd_erase(v.partition_name);
      std::printf("volguard mtd_erase %s\n", v.partition_name);
      int ret = mtd_write(v.partition_name, v.image_file);
      std::printf("volguard mtd_write %s ret = %d\n", v.partition_name, ret);
      if (mount_fs_partition(v) != 0) {
        std::printf("volguard mount %s failed after rebuild, stop\n", v.partition_name);
        return kExitVolumeLost;
      }
      // Only a whole image is trusted: a write that failed part-way is done
      // again at the next boot. A volume without an image is whole once erased.
      if (ret == 0 || !v.image_file) {
        if (guarded) unmark_rebuild(v);
      } else {
        std::printf("volguard %s image incomplete, rebuilding it at the next boot\n", v.partition_name);
      }
    }
    std::printf("volguard mount %s succsee!\n", v.partition_name);
  }
  return 0;
}

int volguard_main(int argc, char **argv) {
  // Tools started on the way write to the same output: keep the lines in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  constexpr size_t count = sizeof kVolumes / sizeof kVolumes[0];
  if (argc > 1 && std::strcmp(argv[1], "recovery") == 0) return run_recovery(kVolumes, count);
  return run_normal(kVolumes, count);
}

}  // namespace volguard
