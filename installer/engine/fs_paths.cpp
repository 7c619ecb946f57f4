/*
 * Walks a relative path one component at a time below a top folder and splices in each link's
 * target where the link stood. Unread components wait in a queue, accepted ones sit on a stack,
 * and the two together replace the kernel's own lookup. The sync half flushes a changed entry, or
 * the folder that holds it. No state survives a call, so a resolved path holds only while the tree
 * stays as it was.
 */
#include "installer/engine/fs_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "installer/util/fota_log.h"

namespace {

// As the kernel's limit of links in one lookup.
constexpr int kMaxLinks = 40;

// Empty parts and "." are dropped, so "/a//./b/" gives "a", "b" and a leading slash does not make
// a path absolute. With front set, the parts go ahead of what is still pending, in their own
// order.
void split_into(std::string_view path, std::deque<std::string> &out, bool front) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  if (front)
    out.insert(out.begin(), parts.begin(), parts.end());
  else
    out.insert(out.end(), parts.begin(), parts.end());
}

std::string joined(const std::string &top, const std::vector<std::string> &parts) {
  std::string path = top;
  for (const std::string &p : parts) {
    if (path.empty() || path.back() != '/') path += '/';
    path += p;
  }
  return path;
}

}  // namespace

int resolve_beneath(const char *top, const char *rel, last_link last, char *out, size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (top == nullptr || rel == nullptr || out == nullptr || size == 0) return -1;
  const std::string root(top);
  std::deque<std::string> pending;
  split_into(rel, pending, false);
  std::vector<std::string> resolved;
  int links = 0;
  while (!pending.empty()) {
    // With top "/mnt", rel "a/b/c" and b a link to "../x": b is popped, the queue becomes "..",
    // "x", "c", then ".." drops a, and the result is "/mnt/x/c".
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (resolved.empty()) {
        fota_log("Path %s leads out of %s\n", rel, top);
        return -1;
      }
      resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(part));
    const bool is_last = pending.empty();
    if (is_last && last == last_link::kept) break;
    const std::string here = joined(root, resolved);
    struct stat st {};
    if (lstat(here.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // created later, or the line fails there
      fota_log("Path %s: lstat %s failed: %s\n", rel, here.c_str(), std::strerror(errno));
      return -1;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    // The count covers the whole walk, not one component: 40 links pass, the 41st fails, which is
    // what ends a loop.
    if (++links > kMaxLinks) {
      fota_log("Path %s: too many symbolic links\n", rel);
      return -1;
    }
    char target[4096];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink(here.c_str(), target, sizeof target - 1);
    if (n < 0) {
      fota_log("Path %s: readlink %s failed: %s\n", rel, here.c_str(), std::strerror(errno));
      return -1;
    }
    target[n] = '\0';
    if (target[0] == '/') {
      // On the device an absolute link names the device's own root, not this tree.
      fota_log("Path %s leads out of %s through the link %s -> %s\n", rel, top, here.c_str(), target);
      return -1;
    }
    // The link's name goes first, because its target is relative to the folder holding the link.
    resolved.pop_back();
    split_into(target, pending, true);
  }
  if (resolved.empty()) {
    fota_log("Path %s names %s itself\n", rel, top);
    return -1;
  }
  const std::string path = joined(root, resolved);
  if (path.size() + 1 > size) {
    fota_log("Path %s is too long: %zu bytes\n", path.c_str(), path.size());
    return -1;
  }
  std::memcpy(out, path.c_str(), path.size() + 1);
  return 0;
}

namespace {

// O_NOFOLLOW makes the open fail on a link instead of syncing whatever it points at. The error is
// logged before close, which could change errno.
int sync_opened(const char *path, int flags) {
  int fd = open(path, flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    fota_log("open %s to sync failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  int ret = fsync(fd);
  if (ret != 0) fota_log("Sync Failed:%s, file path:%s\n", std::strerror(errno), path);
  close(fd);
  return ret == 0 ? 0 : -1;
}

}  // namespace

int sync_path(const char *path) {
  struct stat st {};
  if (lstat(path, &st) != 0) {
    fota_log("stat %s to sync failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  // A link cannot be opened for itself here, so the folder that stores its entry is synced
  // instead.
  if (S_ISLNK(st.st_mode)) return sync_parent_folder(path);
  return sync_opened(path, S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
}

int sync_parent_folder(const char *path) {
  std::string_view whole(path);
  size_t slash = whole.find_last_of('/');
  // "/mnt/a" gives "/mnt", "/a" gives "/", and a bare "a" gives ".".
  std::string parent(slash == std::string_view::npos ? std::string_view(".")
                                                     : whole.substr(0, slash == 0 ? 1 : slash));
  struct stat st {};
  if (lstat(parent.c_str(), &st) != 0 && errno == ENOENT) return 0;  // nothing there to make durable
  return sync_opened(parent.c_str(), O_DIRECTORY);
}
