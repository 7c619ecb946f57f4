/*
 * Models storage that can lose power, with two folders: live_ takes operations at once, durable_
 * holds what would survive. Name, size and attribute changes wait in journal_, and written byte
 * ranges in dirty_ by inode, until a sync replays the whole journal on the durable folder and
 * copies that one file's bytes. A cut drops both, may leave part of the last unsynced write
 * behind, and mirrors the durable folder back over the live one. start must run first, because
 * replay needs both folders to begin alike. Failures come back as negative errno values.
 */
#include "simdevice/powerfs/layer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.h"
#include "simdevice/powerfs/mirror.h"

namespace powerfs {
namespace {

constexpr off_t kPage = 4096;
constexpr size_t kChunk = 1 << 20;

// Take the value before any cleanup, since close or unlinkat may overwrite errno.
int neg_errno() { return -errno; }

// path is top or lies below it.
bool within(const std::string &path, const std::string &top) {
  // The character after the prefix must be a slash: a/b lies within a, but ab does not.
  return path.size() >= top.size() && path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '/');
}

// The operation gives or takes away the name path or one of its folders.
bool renames(const Op &op, const std::string &path) {
  switch (op.kind) {
    case Op::kCreate: case Op::kMknod: case Op::kMkdir: case Op::kSymlink:
    case Op::kUnlink: case Op::kRmdir:
      return within(path, op.path);
    case Op::kRename:
      return within(path, op.path) || within(path, op.other);
    case Op::kLink:
      return within(path, op.other);
    default:
      return false;
  }
}

// Flags for the live descriptor: durability is ours to model, and the offsets
// come from the kernel, so no O_SYNC, O_DSYNC or O_APPEND there. Write-only
// opens are read-write: a sync copies the file's bytes through the descriptor.
int live_flags(int flags) {
  // O_TRUNC is not removed, so the open itself empties the live file and the callers account for
  // that. O_CREAT is removed here and added back by create alone.
  flags &= ~(O_SYNC | O_DSYNC | O_APPEND | O_DIRECT | O_NOCTTY | O_CREAT);
  if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
  return flags | O_NOFOLLOW | O_CLOEXEC;
}

void warn(const char *what, const std::string &path) {
  std::fprintf(stderr, "powerfs: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
}

}  // namespace

int Layer::start() {
  if (!mirror_tree(live_, durable_)) return -EIO;
  // Counted in full here and after a cut; in between, operations adjust the total by differences.
  used_ = static_cast<int64_t>(data_bytes(live_));
  return 0;
}

// Callers test opts_.capacity first: zero there means no limit, yet this returns 0 for it. A
// negative total is taken as nothing used.
uint64_t Layer::free_bytes() const {
  uint64_t used = static_cast<uint64_t>(std::max<int64_t>(used_, 0));
  return used >= opts_.capacity ? 0 : opts_.capacity - used;
}

void Layer::account(off_t before, off_t after) { used_ += after - before; }

void Layer::journal(Op op) { journal_.push_back(std::move(op)); }

int Layer::open(const char *path, int flags, int *fd) {
  // The old size has to be read before the open, which may already empty the file. A file that was
  // empty before needs no journal entry.
  struct stat old {};
  bool trunc = (flags & O_TRUNC) != 0 && ::fstatat(live_, path, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(old.st_mode) && old.st_size > 0;
  *fd = ::openat(live_, path, live_flags(flags));
  if (*fd < 0) return neg_errno();
  if (trunc) {
    account(old.st_size, 0);
    journal({.kind = Op::kTruncate, .path = path, .size = 0});
  }
  return 0;
}

int Layer::create(const char *path, int flags, mode_t mode, uid_t uid, gid_t gid, int *fd) {
  struct stat old {};
  // Must be known before the open, which makes a missing file. One that existed keeps its owner
  // and mode and is journaled as a truncation at most.
  bool existed = ::fstatat(live_, path, &old, AT_SYMLINK_NOFOLLOW) == 0;
  *fd = ::openat(live_, path, live_flags(flags) | O_CREAT, mode);
  if (*fd < 0) return neg_errno();
  if (existed) {
    if ((flags & O_TRUNC) && S_ISREG(old.st_mode) && old.st_size > 0) {
      account(old.st_size, 0);
      journal({.kind = Op::kTruncate, .path = path, .size = 0});
    }
    return 0;
  }
  struct stat st;
  // If this fails the new file is removed again, so the live folder keeps no name that the journal
  // lacks. The status is read after the change of owner, so the journal gets the mode that
  // resulted, umask included.
  if (::fchown(*fd, uid, gid) != 0 || ::fstat(*fd, &st) != 0) {
    int err = neg_errno();
    ::close(*fd);
    ::unlinkat(live_, path, 0);
    return err;
  }
  journal({.kind = Op::kCreate, .path = path, .mode = st.st_mode & 07777, .uid = st.st_uid, .gid = st.st_gid});
  return 0;
}

int Layer::mknod(const char *path, mode_t mode, dev_t rdev, uid_t uid, gid_t gid) {
  struct stat st;
  if (::mknodat(live_, path, mode, rdev) != 0) return neg_errno();
  if (::fchownat(live_, path, uid, gid, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(live_, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = neg_errno();
    ::unlinkat(live_, path, 0);
    return err;
  }
  // The mode keeps its file type bits here, because mknodat needs them at replay; create and mkdir
  // store permission bits only.
  journal({.kind = Op::kMknod, .path = path, .mode = st.st_mode, .uid = st.st_uid, .gid = st.st_gid,
           .rdev = st.st_rdev});
  return 0;
}

int Layer::mkdir(const char *path, mode_t mode, uid_t uid, gid_t gid) {
  struct stat st;
  if (::mkdirat(live_, path, mode) != 0) return neg_errno();
  if (::fchownat(live_, path, uid, gid, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(live_, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = neg_errno();
    ::unlinkat(live_, path, AT_REMOVEDIR);
    return err;
  }
  journal({.kind = Op::kMkdir, .path = path, .mode = st.st_mode & 07777, .uid = st.st_uid, .gid = st.st_gid});
  return 0;
}

int Layer::symlink(const char *target, const char *path, uid_t uid, gid_t gid) {
  if (::symlinkat(target, live_, path) != 0) return neg_errno();
  if (::fchownat(live_, path, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = neg_errno();
    ::unlinkat(live_, path, 0);
    return err;
  }
  // For a symlink, other is the target text and not a name in the layer, which is why renames
  // looks only at path for this kind.
  journal({.kind = Op::kSymlink, .path = path, .other = target, .uid = uid, .gid = gid});
  return 0;
}

int Layer::link(const char *from, const char *to) {
  if (::linkat(live_, from, live_, to, 0) != 0) return neg_errno();
  // Here path is the existing name and other the new one, so only other counts as a name given.
  journal({.kind = Op::kLink, .path = from, .other = to});
  return 0;
}

int Layer::unlink(const char *path) {
  struct stat st;
  // Size and link count are read while the name still leads to the file.
  if (::fstatat(live_, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return neg_errno();
  if (::unlinkat(live_, path, 0) != 0) return neg_errno();
  // Space comes back with the last name, as open files are not counted.
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) account(st.st_size, 0);
  journal({.kind = Op::kUnlink, .path = path});
  return 0;
}

int Layer::rmdir(const char *path) {
  if (::unlinkat(live_, path, AT_REMOVEDIR) != 0) return neg_errno();
  journal({.kind = Op::kRmdir, .path = path});
  return 0;
}

int Layer::rename(const char *from, const char *to, unsigned flags) {
  struct stat src, dst;
  // Replacing a file frees its space only when this was its last name. An exchange keeps both
  // files, and equal inodes mean a file renamed onto itself. All of this is read before the
  // rename, as the old target cannot be reached by name afterwards.
  bool replaces = !(flags & RENAME_EXCHANGE) && ::fstatat(live_, to, &dst, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(dst.st_mode) && dst.st_nlink == 1 &&
                  ::fstatat(live_, from, &src, AT_SYMLINK_NOFOLLOW) == 0 && src.st_ino != dst.st_ino;
  if (::renameat2(live_, from, live_, to, flags) != 0) return neg_errno();
  if (replaces) account(dst.st_size, 0);
  journal({.kind = Op::kRename, .path = from, .other = to, .flags = flags});
  return 0;
}

int Layer::truncate(const char *path, int fd, off_t size) {
  // Without a descriptor the file is opened here and own closes it on return. With one, own stays
  // empty and the caller keeps its descriptor.
  UniqueFd own(fd < 0 ? ::openat(live_, path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (fd < 0) {
    if (own.get() < 0) return neg_errno();
    fd = own.get();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return neg_errno();
  // A file without a name was credited by unlink when the last name went, so its size changes are
  // not counted again.
  bool counted = S_ISREG(st.st_mode) && st.st_nlink > 0;
  // Unlike a write, growth is all or nothing: with 500 bytes free, going from 1000 to 1600 fails
  // and leaves the size alone.
  if (opts_.capacity && counted && size > st.st_size && static_cast<uint64_t>(size - st.st_size) > free_bytes())
    return -ENOSPC;
  if (::ftruncate(fd, size) != 0) return neg_errno();
  if (counted) account(st.st_size, size);
  // Without a path there is no name in the durable folder to replay the change on.
  if (path) journal({.kind = Op::kTruncate, .path = path, .size = size});
  return 0;
}

int Layer::chmod(const char *path, int fd, mode_t mode) {
  int rc = fd >= 0 ? ::fchmod(fd, mode) : ::fchmodat(live_, path, mode, 0);
  if (rc != 0) return neg_errno();
  if (path) journal({.kind = Op::kChmod, .path = path, .mode = mode & 07777});
  return 0;
}

int Layer::chown(const char *path, int fd, uid_t uid, gid_t gid) {
  struct stat st;
  int rc = fd >= 0 ? ::fchown(fd, uid, gid) : ::fchownat(live_, path, uid, gid, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return neg_errno();
  // Read back because an id of -1 leaves that owner or group as it was; the journal stores the ids
  // that resulted.
  rc = fd >= 0 ? ::fstat(fd, &st) : ::fstatat(live_, path, &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return neg_errno();
  // The bits a change of owner clears go with it on replay.
  if (path) journal({.kind = Op::kChown, .path = path, .uid = st.st_uid, .gid = st.st_gid});
  return 0;
}

int Layer::utimens(const char *path, int fd, const timespec times[2]) {
  struct stat st;
  int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(live_, path, times, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return neg_errno();
  rc = fd >= 0 ? ::fstat(fd, &st) : ::fstatat(live_, path, &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return neg_errno();
  // The times that resulted, not UTIME_NOW read again at replay.
  if (path) journal({.kind = Op::kUtimens, .path = path, .times = {st.st_atim, st.st_mtim}});
  return 0;
}

ssize_t Layer::write(const char *path, int fd, const char *buf, size_t size, off_t off, bool sync) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return neg_errno();
  bool counted = S_ISREG(st.st_mode) && st.st_nlink > 0;
  size_t n = size;
  if (opts_.capacity && counted && off + static_cast<off_t>(size) > st.st_size) {
    // What fits is written, as a full file system does; the next write fails.
    uint64_t room = free_bytes();
    // Only bytes past the present end cost space, so overwriting works even when nothing is free.
    // For a file of 1000 bytes with 500 free the limit is 1500: a write of 1000 at offset 800 is
    // cut to 700, and one at 1500 gets ENOSPC. The cap keeps a huge amount of room from
    // overflowing off_t.
    off_t limit = st.st_size + static_cast<off_t>(std::min<uint64_t>(room, INT64_MAX / 2));
    if (off + static_cast<off_t>(size) > limit) {
      if (limit <= off) return -ENOSPC;
      n = static_cast<size_t>(limit - off);
    }
  }
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, buf + done, n - done, off + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && done == 0) return neg_errno();
    // Once some bytes are written, an error ends the loop without being returned. Accounting and
    // ranges below follow done, not the size asked for.
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  off_t end = off + static_cast<off_t>(done);
  if (counted && end > st.st_size) account(st.st_size, end);
  if (done > 0) {
    // Ranges of a file stay sorted and disjoint, and touching ones are joined. With 0-4096 and
    // 8192-12288 present, a write of 4096-8192 first takes in the range before it, giving 0-8192,
    // then the one after it, leaving the single range 0-12288.
    auto &ranges = dirty_[st.st_ino];
    off_t begin = off;
    auto it = ranges.upper_bound(begin);
    if (it != ranges.begin() && std::prev(it)->second >= begin) {
      --it;
      begin = it->first;
      end = std::max(end, it->second);
      it = ranges.erase(it);
    }
    while (it != ranges.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges.erase(it);
    }
    ranges.emplace(begin, end);
  }
  // A synced write is not noted as torn. An earlier pending write to another file stays pending,
  // as the sync clears only its own inode's.
  if (sync) {
    int rc = fsync(path, fd);
    if (rc != 0) return rc;
  } else if (done > 0) {
    note_write(path, st.st_ino, buf, done, off);
  }
  return static_cast<ssize_t>(done);
}

void Layer::note_write(const char *path, ino_t ino, const char *buf, size_t size, off_t off) {
  if (!opts_.tear) return;
  // Half of the pages the write spans reached the flash, from its start.
  off_t first = off / kPage, last = (off + static_cast<off_t>(size) - 1) / kPage;
  // Page counts round down. A write of 10000 bytes at offset 1000 spans pages 0 to 2; half of
  // three pages is one, so keep_end is 4096 and 3096 bytes are kept. A write inside one page keeps
  // nothing.
  off_t keep_end = (first + (last - first + 1) / 2) * kPage;
  size_t keep = keep_end > off ? std::min(size, static_cast<size_t>(keep_end - off)) : 0;
  tear_.pending = true;
  tear_.ino = ino;
  tear_.off = off;
  tear_.kept.assign(buf, buf + keep);
  tear_.path = path ? path : "";
  // The durable folder has the same file under this name unless an uncommitted
  // operation gave or took the name (or a folder of it).
  tear_.named = path != nullptr &&
                std::none_of(journal_.begin(), journal_.end(), [&](const Op &op) { return renames(op, tear_.path); });
  // Entries before this index were already weighed when the name was checked, so only later ones
  // may move or remove it.
  tear_since_ = journal_.size();
}

// Runs as each operation is replayed, so the path follows the durable folder. A rename that is not
// yet committed leaves it alone, because at a cut the durable file still has the old name.
void Layer::follow_tear(const Op &op) {
  if (!tear_.pending || !tear_.named) return;
  std::string &path = tear_.path;
  auto move = [&](const std::string &from, const std::string &to) {
    // Moving a folder carries the file along: renaming a to b turns a/f into b/f.
    if (!within(path, from)) return false;
    path = to + path.substr(from.size());
    return true;
  };
  if (op.kind == Op::kRename && (op.flags & RENAME_EXCHANGE)) {
    // An exchange can move the file in either direction. The second move runs only when the first
    // did not apply, or it would undo it.
    if (!move(op.path, op.other)) move(op.other, op.path);
  } else if (op.kind == Op::kRename) {
    // A file at the target is replaced by the rename, which leaves the torn write no name to go
    // to.
    if (!move(op.path, op.other) && within(path, op.other)) tear_.named = false;
  } else if (renames(op, path)) {
    tear_.named = false;
  }
}

void Layer::replay(const Op &op) {
  const char *p = op.path.c_str();
  int rc = 0;
  switch (op.kind) {
    case Op::kCreate: {
      UniqueFd fd(::openat(durable_, p, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, op.mode));
      // The mode is set last: the open applies the umask, and a change of owner can clear the
      // set-id bits.
      rc = fd.get() < 0 || ::fchown(fd.get(), op.uid, op.gid) != 0 || ::fchmod(fd.get(), op.mode) != 0 ? -1 : 0;
      break;
    }
    case Op::kMknod:
    case Op::kMkdir:
    case Op::kSymlink:
      if (op.kind == Op::kMknod) {
        rc = ::mknodat(durable_, p, op.mode, op.rdev);
      } else if (op.kind == Op::kMkdir) {
        rc = ::mkdirat(durable_, p, op.mode);
      } else {
        rc = ::symlinkat(op.other.c_str(), durable_, p);
      }
      if (rc == 0) rc = ::fchownat(durable_, p, op.uid, op.gid, AT_SYMLINK_NOFOLLOW);
      // Symlinks are left out because fchmodat without flags would follow the link and change its
      // target.
      if (rc == 0 && op.kind != Op::kSymlink) rc = ::fchmodat(durable_, p, op.mode & 07777, 0);
      break;
    case Op::kLink:
      rc = ::linkat(durable_, p, durable_, op.other.c_str(), 0);
      break;
    case Op::kUnlink:
      rc = ::unlinkat(durable_, p, 0);
      break;
    case Op::kRmdir:
      rc = ::unlinkat(durable_, p, AT_REMOVEDIR);
      break;
    case Op::kRename:
      rc = ::renameat2(durable_, p, durable_, op.other.c_str(), op.flags);
      break;
    case Op::kTruncate: {
      UniqueFd fd(::openat(durable_, p, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      rc = fd.get() < 0 ? -1 : ::ftruncate(fd.get(), op.size);
      break;
    }
    case Op::kChmod:
      rc = ::fchmodat(durable_, p, op.mode, 0);
      break;
    case Op::kChown:
      rc = ::fchownat(durable_, p, op.uid, op.gid, AT_SYMLINK_NOFOLLOW);
      break;
    case Op::kUtimens:
      rc = ::utimensat(durable_, p, op.times, AT_SYMLINK_NOFOLLOW);
      break;
  }
  // The two folders agree on every name the journal touches, so this is a bug.
  if (rc != 0) warn("replay", op.path);
}

void Layer::commit() {
  // Order matters, as an entry may need a folder made or a name freed by an earlier one. A failed
  // entry is reported and the rest still run.
  for (size_t i = 0; i < journal_.size(); ++i) {
    replay(journal_[i]);
    if (i >= tear_since_) follow_tear(journal_[i]);
  }
  journal_.clear();
  // With the journal empty, everything queued from now on comes after the noted write.
  tear_since_ = 0;
}

// Commits every queued change, whichever file it belongs to, but copies the data of this file
// alone. So creating and writing a file, renaming it and syncing only the folder leaves an empty
// file under the new name after a cut, unless a torn part is added.
int Layer::fsync(const char *path, int fd) {
  commit();
  struct stat st;
  if (::fstat(fd, &st) != 0) return neg_errno();
  auto it = dirty_.find(st.st_ino);
  // No ranges means no bytes written since the last sync, so the commit was all there was to do.
  if (it == dirty_.end()) return 0;
  if (tear_.pending && tear_.ino == st.st_ino) tear_.pending = false;
  auto ranges = std::move(it->second);
  dirty_.erase(it);
  if (path == nullptr) return 0;  // no name left: nothing of it survives anyway
  // After the replay the file has this name in the durable folder too.
  UniqueFd out(::openat(durable_, path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0) {
    warn("sync", path);
    return -EIO;
  }
  std::vector<char> buf(kChunk);
  for (auto [begin, end] : ranges) {
    // The file may have shrunk since the write: a range 0-8192 of a file now 5000 bytes long is
    // copied up to 5000, and one that begins past the end is skipped.
    end = std::min(end, st.st_size);
    for (off_t at = begin; at < end;) {
      ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<off_t>(end - at, kChunk)), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || ::pwrite(out.get(), buf.data(), static_cast<size_t>(n), at) != n) {
        warn("sync", path);
        return -EIO;
      }
      at += n;
    }
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // Times are set last, since the copying and the change of size alter them on the durable file.
  if (::ftruncate(out.get(), st.st_size) != 0 || ::futimens(out.get(), times) != 0) {
    warn("sync", path);
    return -EIO;
  }
  return 0;
}

// A folder has no byte ranges of its own, so committing the journal covers it. Which folder was
// asked for makes no difference.
int Layer::fsyncdir() {
  commit();
  return 0;
}

int Layer::statfs(struct statvfs *st) {
  if (::fstatvfs(live_, st) != 0) return neg_errno();
  if (opts_.capacity) {
    // df and free-space checks see the folder's own size.
    st->f_bsize = st->f_frsize = static_cast<unsigned long>(kPage);
    // Partial pages are not shown: a capacity of 10000 bytes gives 2 blocks.
    st->f_blocks = opts_.capacity / kPage;
    st->f_bfree = st->f_bavail = free_bytes() / kPage;
  }
  return 0;
}

int Layer::cut() {
  // Has to happen before the mirroring below, so that the torn bytes reach the live folder as
  // well. When nothing was kept, the unsynced write vanishes whole.
  if (tear_.pending && tear_.named && !tear_.kept.empty()) {
    UniqueFd fd(::openat(durable_, tear_.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::pwrite(fd.get(), tear_.kept.data(), tear_.kept.size(), tear_.off) < 0) warn("tear", tear_.path);
    }
  }
  journal_.clear();
  dirty_.clear();
  tear_ = Tear();
  bool ok = mirror_tree(durable_, live_);
  // Counted afresh, because the running total still includes changes that the cut has just
  // discarded.
  used_ = static_cast<int64_t>(data_bytes(live_));
  return ok ? 0 : -EIO;
}

}  // namespace powerfs
