// The power-loss layer's model of the device's journaling flash file system
// (UBIFS/JFFS2 with one write buffer), over two folders:
//   live     every operation applied at once; what programs read
//   durable  what survives a power cut
// Metadata operations (create, mknod, mkdir, symlink, link, unlink, rmdir,
// rename, size changes, chmod, chown, utimens) are appended in order to a
// journal. An fsync or fdatasync of any file or folder, and every write
// through a descriptor opened with O_SYNC or O_DSYNC, replays the whole
// journal on the durable folder by path and then copies that one file's
// unsynced bytes there. Data written without a sync lives in the live folder
// only, like a page cache. A power cut makes the live folder a copy of the
// durable one; with tearing (the default) the most recent data write, unless
// its file was synced since, first lands in the durable copy cut to the first
// half of the 4 KiB pages it spans, if that file already had its name there.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace powerfs {

struct Options {
  uint64_t capacity = 0;  // bytes of regular-file data allowed; 0: no limit of ours
  bool tear = true;
};

// One journaled operation; paths are relative to the folders' tops ("." is the top).
struct Op {
  enum Kind { kCreate, kMknod, kMkdir, kSymlink, kLink, kUnlink, kRmdir, kRename,
              kTruncate, kChmod, kChown, kUtimens };
  Kind kind = kCreate;
  std::string path = {};
  std::string other = {};  // rename and link: the new name; symlink: the link text
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t rdev = 0;
  off_t size = 0;
  unsigned flags = 0;  // rename flags
  timespec times[2] = {};
};

// Operations take paths relative to the live folder (nullptr: the file has no
// name any more) and return 0, a count, or -errno. A descriptor argument of -1
// means "by path".
class Layer {
 public:
  Layer(int live, int durable, Options opts) : live_(live), durable_(durable), opts_(opts) {}

  // What the live folder holds now is durable: the durable folder becomes its copy.
  int start();
  int live() const { return live_; }

  // Open descriptors are on the live file; O_SYNC and O_DSYNC are the caller's to
  // keep (see write), the live descriptor never has them.
  int open(const char *path, int flags, int *fd);
  int create(const char *path, int flags, mode_t mode, uid_t uid, gid_t gid, int *fd);
  int mknod(const char *path, mode_t mode, dev_t rdev, uid_t uid, gid_t gid);
  int mkdir(const char *path, mode_t mode, uid_t uid, gid_t gid);
  int symlink(const char *target, const char *path, uid_t uid, gid_t gid);
  int link(const char *from, const char *to);
  int unlink(const char *path);
  int rmdir(const char *path);
  int rename(const char *from, const char *to, unsigned flags);
  int truncate(const char *path, int fd, off_t size);
  int chmod(const char *path, int fd, mode_t mode);
  int chown(const char *path, int fd, uid_t uid, gid_t gid);
  int utimens(const char *path, int fd, const timespec times[2]);

  // sync: the descriptor was opened with O_SYNC or O_DSYNC.
  ssize_t write(const char *path, int fd, const char *buf, size_t size, off_t off, bool sync);
  // fsync or fdatasync of a file: the journal, then the file's data.
  int fsync(const char *path, int fd);
  // fsync of a folder: the journal.
  int fsyncdir();
  int statfs(struct statvfs *st);

  // The power goes: the live folder becomes the durable one (torn as above).
  int cut();

 private:
  void journal(Op op);
  void commit();
  void replay(const Op &op);
  void follow_tear(const Op &op);
  void note_write(const char *path, ino_t ino, const char *buf, size_t size, off_t off);
  void account(off_t before, off_t after);
  uint64_t free_bytes() const;

  struct Tear {
    bool pending = false;
    bool named = false;  // the file has the same name in the durable folder
    ino_t ino = 0;
    std::string path;
    off_t off = 0;
    std::vector<char> kept;
  };

  int live_, durable_;
  Options opts_;
  std::vector<Op> journal_;
  // Live inodes to their byte ranges [begin, end) written since their last sync.
  std::unordered_map<ino_t, std::map<off_t, off_t>> dirty_;
  Tear tear_;
  size_t tear_since_ = 0;  // journal entries from here on came after the torn write
  int64_t used_ = 0;
};

}  // namespace powerfs
