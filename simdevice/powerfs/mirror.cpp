/*
 * Makes one folder tree equal to another by a depth-first walk over pairs of directory
 * descriptors. In each folder it deletes what the source lacks, clears names held by an entry of
 * another type, then creates or keeps the wanted entries, setting metadata after contents. A
 * failure is printed and remembered while the walk goes on with the next entry, so a false result
 * still leaves the rest copied. The same recursive removal serves to empty a tree, and a separate
 * walk adds up file sizes.
 */
#include "simdevice/powerfs/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace powerfs {
namespace {

constexpr size_t kChunk = 1 << 20;

// The names are gathered before the caller acts on them, so entries can be removed or made without
// disturbing a listing in progress.
std::vector<std::string> list_dir(int dir) {
  std::vector<std::string> names;
  // A descriptor of its own: readdir moves the offset of the one it reads.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR *d = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds; closedir then closes it.
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// True with *got below len means the file ended first, so callers have to look at both.
bool read_full(int fd, char *buf, size_t len, off_t off, size_t *got) {
  *got = 0;
  while (*got < len) {
    ssize_t n = ::pread(fd, buf + *got, len - *got, off + static_cast<off_t>(*got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

bool write_full(int fd, const char *buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, buf + done, len - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing counts as a failure, or the loop could go round forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

class Mirror {
 public:
  Mirror(int src, int dst) : src_root_(src), dst_root_(dst), buf_a_(kChunk), buf_b_(kChunk) {}

  // The top folder's own metadata come after the walk, because filling the folder moves its times.
  bool run() {
    dir(src_root_, dst_root_, "");
    struct stat s;
    if (::fstat(src_root_, &s) == 0) {
      set_meta(dst_root_, ".", s);
    } else {
      fail("stat", ".");
    }
    return ok_;
  }

  bool empty(int dir) {
    for (const std::string &name : list_dir(dir)) remove(dir, name, name);
    return ok_;
  }

 private:
  void fail(const char *what, const std::string &path) {
    std::fprintf(stderr, "powerfs: mirror %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    ok_ = false;
  }

  // A symbolic link is unlinked itself, never followed. A child that stays makes the rmdir of its
  // parents fail too, so one stuck d/e/f is reported for d/e/f, d/e and d.
  void remove(int dir, const std::string &name, const std::string &rel) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return fail("open", rel);
      for (const std::string &child : list_dir(sub.get())) remove(sub.get(), child, rel + "/" + child);
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) fail("rmdir", rel);
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      fail("unlink", rel);
    }
  }

  void set_meta(int dir, const char *name, const struct stat &s) {
    // Owner first: a change of owner clears the set-id bits.
    if (::fchownat(dir, name, s.st_uid, s.st_gid, AT_SYMLINK_NOFOLLOW) != 0) fail("chown", name);
    // fchmodat without flags follows a symbolic link and would change the target's mode, so links
    // are left out.
    if (!S_ISLNK(s.st_mode) && ::fchmodat(dir, name, s.st_mode & 07777, 0) != 0) fail("chmod", name);
    const timespec times[2] = {s.st_atim, s.st_mtim};
    if (::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimes", name);
  }

  // Expects both files to have the given size. A read error or a file that has shrunk counts as
  // different, which makes the caller copy it afresh; two empty files are equal without a read.
  bool same_content(int a, int b, off_t size) {
    for (off_t off = 0; off < size; off += static_cast<off_t>(kChunk)) {
      size_t want = static_cast<size_t>(std::min<off_t>(size - off, kChunk)), ga, gb;
      if (!read_full(a, buf_a_.data(), want, off, &ga) || !read_full(b, buf_b_.data(), want, off, &gb)) return false;
      if (ga != want || gb != want || std::memcmp(buf_a_.data(), buf_b_.data(), want) != 0) return false;
    }
    return true;
  }

  void copy_file(int sdir, int ddir, const std::string &name, const std::string &rel) {
    UniqueFd in(::openat(sdir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return fail("open", rel);
    // O_EXCL: the caller must have cleared the name. Mode 0600 holds only until set_meta gives the
    // real one.
    UniqueFd out(::openat(ddir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return fail("create", rel);
    for (off_t off = 0;; off += static_cast<off_t>(kChunk)) {
      size_t got;
      if (!read_full(in.get(), buf_a_.data(), kChunk, off, &got)) return fail("read", rel);
      if (got == 0) break;
      if (!write_full(out.get(), buf_a_.data(), got, off)) return fail("write", rel);
      // A short chunk is the end of the file. A file of exactly 1 MiB fills the first chunk and
      // ends on the next read, which gets 0.
      if (got < kChunk) break;
    }
  }

  void file(int sdir, int ddir, const std::string &name, const struct stat &s, bool have, const struct stat &d,
            const std::string &rel) {
    std::pair<dev_t, ino_t> key{s.st_dev, s.st_ino};
    // The first name met of a linked inode is copied and recorded; later ones become links to that
    // copy. With a and b on one inode, a is copied and b is linked to "a" from the destination's
    // top.
    if (s.st_nlink > 1) {
      auto it = links_.find(key);
      if (it != links_.end()) {
        if (have && ::unlinkat(ddir, name.c_str(), 0) != 0) return fail("unlink", rel);
        if (::linkat(dst_root_, it->second.c_str(), ddir, name.c_str(), 0) != 0) fail("link", rel);
        return;
      }
    }
    bool keep = false;
    // Only files with a single name on both sides may stay: a linked one could share its inode
    // with the wrong names. Equal sizes are checked first, which spares reading files that must
    // differ.
    if (have && s.st_nlink == 1 && d.st_nlink == 1 && s.st_size == d.st_size) {
      UniqueFd a(::openat(sdir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      UniqueFd b(::openat(ddir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      keep = a.get() >= 0 && b.get() >= 0 && same_content(a.get(), b.get(), s.st_size);
    }
    if (!keep) {
      // A new inode rather than a rewrite: the old one may be linked elsewhere.
      if (have && ::unlinkat(ddir, name.c_str(), 0) != 0) return fail("unlink", rel);
      copy_file(sdir, ddir, name, rel);
    }
    set_meta(ddir, name.c_str(), s);
    if (s.st_nlink > 1) links_.emplace(key, rel);
  }

  void dir(int sdir, int ddir, const std::string &prefix) {
    std::vector<std::string> names = list_dir(sdir);
    std::set<std::string> wanted(names.begin(), names.end());
    // Extra names go first, and each entry is looked up afterwards. If b was a second name of a
    // and is deleted here, a has a link count of 1 again and can be kept.
    for (const std::string &name : list_dir(ddir)) {
      if (!wanted.count(name)) remove(ddir, name, prefix + name);
    }
    for (const std::string &name : names) {
      std::string rel = prefix + name;
      struct stat s, d;
      if (::fstatat(sdir, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("stat", rel);
        continue;
      }
      bool have = ::fstatat(ddir, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0;
      if (have && (d.st_mode & S_IFMT) != (s.st_mode & S_IFMT)) {
        remove(ddir, name, rel);
        have = false;
      }
      if (S_ISREG(s.st_mode)) {
        file(sdir, ddir, name, s, have, d, rel);
      } else if (S_ISDIR(s.st_mode)) {
        // 0700 lets the folder be filled even when the source's mode would forbid it; set_meta
        // puts the real mode on afterwards.
        if (!have && ::mkdirat(ddir, name.c_str(), 0700) != 0) {
          fail("mkdir", rel);
          continue;
        }
        UniqueFd a(::openat(sdir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        UniqueFd b(::openat(ddir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (a.get() < 0 || b.get() < 0) {
          fail("open", rel);
          continue;
        }
        // Each level holds two descriptors open until its subtree is done, so the depth is bounded
        // by the descriptor limit.
        dir(a.get(), b.get(), rel + "/");
        // Times last: filling the folder moved them.
        set_meta(ddir, name.c_str(), s);
      } else if (S_ISLNK(s.st_mode)) {
        std::string target = link_text(sdir, name);
        // A link's text cannot be changed in place, so a different one means a new link.
        if (have && link_text(ddir, name) != target) {
          if (::unlinkat(ddir, name.c_str(), 0) != 0) fail("unlink", rel);
          have = false;
        }
        if (!have && ::symlinkat(target.c_str(), ddir, name.c_str()) != 0) {
          fail("symlink", rel);
          continue;
        }
        set_meta(ddir, name.c_str(), s);
      } else {
        // The type was matched above, so for device nodes, pipes and sockets the device number is
        // all that could still call for a new node.
        if (have && d.st_rdev != s.st_rdev) {
          if (::unlinkat(ddir, name.c_str(), 0) != 0) fail("unlink", rel);
          have = false;
        }
        // The umask may cut the mode given here; set_meta restores it.
        if (!have && ::mknodat(ddir, name.c_str(), s.st_mode, s.st_rdev) != 0) {
          fail("mknod", rel);
          continue;
        }
        set_meta(ddir, name.c_str(), s);
      }
    }
  }

  static std::string link_text(int dir, const std::string &name) {
    char buf[4096];
    ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

  int src_root_, dst_root_;
  std::vector<char> buf_a_, buf_b_;
  // Source inodes of several names, to the first destination path made for them.
  std::map<std::pair<dev_t, ino_t>, std::string> links_;
  bool ok_ = true;
};

void count(int dir, std::set<std::pair<dev_t, ino_t>> &seen, uint64_t &total) {
  for (const std::string &name : list_dir(dir)) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      // Only inodes with several names need remembering: a 100-byte file with two names adds 100
      // once. Sizes are lengths, so holes count as data.
      if (st.st_nlink == 1 || seen.emplace(st.st_dev, st.st_ino).second) total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) count(sub.get(), seen, total);
    }
  }
}

}  // namespace

bool mirror_tree(int src, int dst) { return Mirror(src, dst).run(); }

// Both roots are the same folder, which is harmless as only the removal runs, not the copy.
bool empty_tree(int dir) { return Mirror(dir, dir).empty(dir); }

uint64_t data_bytes(int dir) {
  std::set<std::pair<dev_t, ino_t>> seen;
  uint64_t total = 0;
  count(dir, seen, total);
  return total;
}

}  // namespace powerfs
