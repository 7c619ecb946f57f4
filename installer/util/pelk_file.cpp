/*
 * Carries out file and folder work for the installer on plain POSIX calls and C streams, with
 * failures returned as -1 and mostly logged. PELK_CopyFile and PELK_OpenFile share one way of
 * creating a file in a folder that does not exist yet: they try the open first, then have
 * PELK_CreateFolder build the folder through create_ancestors, and open once more. Deleting a
 * folder runs from PELK_DeleteFolder into the recursive delete_dir. The read, write, size and sync
 * functions work on the caller's descriptor and keep no state beyond its file position.
 */
#include "installer/util/pelk_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "installer/util/fota_log.h"
#include "common/unique_fd.h"

namespace {

// Terminator included, so paths built in these buffers hold at most 255 characters.
constexpr int kPathBytes = 256;
// mkdir takes the process umask out of this, so a folder can end up with fewer permissions.
constexpr mode_t kFolderMode = 0777;
// Mode of files the layer creates; the file list sets final modes itself.
constexpr mode_t kFileMode = 0644;
constexpr size_t kCopyBlock = 8192;

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// mkdir of the path's parent, creating its own ancestors first when needed.
// Paths of 1..255 characters; the cut falls on the last "/" after index 0, so a
// trailing "/" makes the folder itself the "parent".
int create_ancestors(const char *path, mode_t mode) {
  // For "/a/b/c" the cut is 4 and the parent is "/a/b"; if "/a" is missing too, the nested call on
  // "/a/b" creates it first. A bare name, or a path such as "/x", has no parent to create and
  // fails.
  size_t len = std::strlen(path);
  if (len == 0 || len >= static_cast<size_t>(kPathBytes)) return -1;
  size_t cut = len - 1;
  while (cut >= 1 && path[cut] != '/') --cut;
  if (cut < 1) return -1;

  char parent[kPathBytes] = {};
  std::memcpy(parent, path, cut);
  if (mkdir(parent, mode) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return -1;
  if (create_ancestors(parent, mode) != 0) return -1;
  // The ancestors exist now, so the mkdir that failed with ENOENT is repeated. EEXIST can mean
  // that another process made the folder in between.
  if (mkdir(parent, mode) == 0 || errno == EEXIST) return 0;
  return -1;
}

// Read-only wins if both access bits are set; with neither, the file opens for reading and
// writing.
int open_flags(int32_t flags) {
  int oflags;
  if (flags & PELK_OPEN_RDONLY)
    oflags = O_RDONLY;
  else if (flags & PELK_OPEN_WRONLY)
    oflags = O_WRONLY;
  else
    oflags = O_RDWR;
  // The device library's O_SYNC (0x1000) is what Linux calls O_DSYNC.
  if (flags & PELK_OPEN_CREATE) oflags |= O_CREAT | O_DSYNC;
  if (flags & PELK_OPEN_TRUNCATE) oflags |= O_TRUNC;
  // Tools the installer starts must not inherit its files.
  return oflags | O_CLOEXEC;
}

}  // namespace

// access with R_OK asks for a readable file and follows links, so a link whose target is gone
// counts as missing.
int PELK_CheckFileExistence(void *, const char *path) {
  if (path != nullptr && access(path, R_OK) == 0) return 0;
  fota_log("%s not exist\n", path != nullptr ? path : "(null)");
  return -1;
}

// A file that is already gone counts as deleted, so the call can be repeated.
int PELK_DeleteFile(void *, const char *path) {
  if (path == nullptr) return -1;
  if (unlink(path) == 0 || errno == ENOENT) return 0;
  return -1;
}

int PELK_DeleteFolder(void *ctx, const char *path) {
  if (path == nullptr) {
    fota_log("folder path is null\n");
    return -1;
  }
  if (PELK_CheckFileExistence(ctx, path) != 0) {
    fota_log("%s not exist\n", path);
    return 0;
  }
  return delete_dir(path);
}

// Empties the folder depth first, because rmdir removes only an empty one. A failed removal ends
// the whole walk through the -1 that each level passes up; what was removed by then stays removed.
int delete_dir(const char *path) {
  UniqueDir dir(path != nullptr ? opendir(path) : nullptr);
  if (!dir) {
    fota_log("opendir fail, dir is null!\n");
    return -1;
  }
  while (const dirent *entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    char child[kPathBytes];
    // snprintf returns the length it needed, so 256 or more means that child was cut.
    int n = std::snprintf(child, sizeof child, "%s/%s", path, entry->d_name);
    if (n < 0 || n >= kPathBytes) {
      // A cut path could name another file; refuse instead of removing that.
      fota_log("remove file %s error %d\n", child, ENAMETOOLONG);
      return -1;
    }
    struct stat st {};
    // lstat looks at the entry itself: a link to a folder is removed as a link and its target is
    // not entered. An entry that cannot be examined is passed over; if it is still there, the
    // rmdir at the end fails.
    if (lstat(child, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (delete_dir(child) != 0) {
        fota_log("delete_dir fail!\n");
        return -1;
      }
    } else if (std::remove(child) != 0) {
      fota_log("remove file %s error %d\n", child, errno);
      return -1;
    }
  }
  if (rmdir(path) != 0) {
    fota_log("remove empty directory %s error %d\n", path, errno);
    return -1;
  }
  return 0;
}

// Tries the folder itself first and turns to its ancestors only on ENOENT. An empty path also
// gives ENOENT and then fails in create_ancestors.
int PELK_CreateFolder(void *, const char *path) {
  if (path == nullptr) {
    fota_log("Create folder problem value: %d, errno: %d\n", -1, EINVAL);
    return -1;
  }
  int ret = mkdir(path, kFolderMode);
  if (ret == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) {
    fota_log("Create folder problem value: %d, errno: %d\n", ret, errno);
    return -1;
  }
  ret = create_ancestors(path, kFolderMode);
  if (ret != 0) {
    fota_log("Create folder problem value: %d, errno: %d\n", ret, errno);
    return -1;
  }
  ret = mkdir(path, kFolderMode);
  if (ret == 0 || errno == EEXIST) return 0;
  fota_log("Create folder problem value: %d, errno: %d\n", ret, errno);
  return -1;
}

// Copies in blocks of up to 8192 bytes and returns 0 only after the data was flushed, synced and
// closed without error. On a failure during the copy, the partly written destination stays in
// place.
int PELK_CopyFile(void *ctx, const char *src, const char *dst) {
  if (src == nullptr || dst == nullptr) {
    fota_log("NULL file name find. Abort.\n");
    return -1;
  }
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(src, "rbe"));
  if (!in) {
    fota_log(" Open %s errno=%d\n", src, errno);
    return -1;
  }
  // Opening the destination truncates it: copying a file onto itself would
  // lose it.
  struct stat src_st {}, dst_st {};
  // Device and inode together identify a file, so this also catches two names joined by a hard or
  // symbolic link. A destination that does not exist yet fails stat and passes the check.
  if (fstat(fileno(in.get()), &src_st) == 0 && stat(dst, &dst_st) == 0 &&
      src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
    fota_log("%s and %s are the same file. Abort.\n", src, dst);
    return -1;
  }

  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(dst, "wbe"));
  if (!out) {
    const char *slash = std::strrchr(dst, '/');
    // For "/a/b/c.bin" the folder is "/a/b". A name without "/" gives an empty folder, which
    // PELK_CreateFolder refuses, so there is no second open.
    size_t folder_len = slash != nullptr ? static_cast<size_t>(slash - dst) : 0;
    std::unique_ptr<char, FreeDeleter> folder(static_cast<char *>(std::malloc(folder_len + 1)));
    if (!folder) {
      fota_log("malloc failure (folderPath).\n");
      return -1;
    }
    std::memcpy(folder.get(), dst, folder_len);
    folder.get()[folder_len] = '\0';
    if (PELK_CreateFolder(ctx, folder.get()) == 0) out.reset(std::fopen(dst, "wbe"));
    if (!out) {
      fota_log("Open %s failed. Abort.\n", dst);
      return -1;
    }
  }

  int ret = 0;
  char block[kCopyBlock];
  for (;;) {
    size_t got = std::fread(block, 1, sizeof block, in.get());
    // fread returns 0 both at the end and on an error; ferror tells them apart after the loop.
    if (got == 0) break;
    size_t put = std::fwrite(block, 1, got, out.get());
    if (put < got) {
      fota_log(" read %d, but write %d, abort.\n", static_cast<int>(got), static_cast<int>(put));
      ret = -1;
      break;
    }
  }
  // A read error also ends the loop; the copy is then incomplete.
  if (ret == 0 && std::ferror(in.get())) {
    fota_log(" read %s failed, abort.\n", src);
    ret = -1;
  }
  in.reset();
  // Buffered data that cannot be written (full disk) shows only here.
  if (std::fflush(out.get()) != 0) ret = -1;
  // fsync covers only what the kernel already has, so it must follow the fflush.
  if (fsync(fileno(out.get())) < 0) ret = -1;
  // release gives up ownership, so the stream is closed once, here, where the result can still be
  // checked.
  if (std::fclose(out.release()) != 0) ret = -1;
  return ret;
}

// On success the caller owns the descriptor in *fd and closes it with PELK_CloseFile.
int PELK_OpenFile(void *ctx, const char *path, int32_t flags, int32_t *fd) {
  if (fd == nullptr) return -1;
  int oflags = open_flags(flags);
  int opened = path != nullptr ? open(path, oflags, kFileMode) : -1;
  if (opened != -1) {
    *fd = opened;
    return 0;
  }
  *fd = -1;
  // Making the folder can help only a create that met ENOENT; other errors are final.
  if (!(flags & PELK_OPEN_CREATE) || errno != ENOENT) return -1;

  char folder[kPathBytes] = {};
  std::strncpy(folder, path, kPathBytes - 1);
  char *slash = std::strrchr(folder, '/');
  if (slash != nullptr)
    *slash = '\0';
  else
    folder[0] = '\0';
  if (PELK_CreateFolder(ctx, folder) != 0) {
    fota_log(" Fail create folder, Leave OpenFile\n");
    return -1;
  }
  opened = open(path, oflags, kFileMode);
  if (opened == -1) {
    fota_log(" After successful creating folder, fail open() with error %d\n", errno);
    return -1;
  }
  *fd = opened;
  return 0;
}

// Refuses the -1 that a failed PELK_OpenFile leaves in *fd.
int PELK_CloseFile(void *, int32_t fd) {
  if (fd < 0) return -1;
  return close(fd) == 0 ? 0 : -1;
}

// fstat leaves the file position alone, so the size can be asked for between reads and writes.
int32_t PELK_GetFileSize(void *, int32_t fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  // Sizes are 32-bit here; a larger file has no valid answer.
  if (st.st_size > INT32_MAX) return -1;
  return static_cast<int32_t>(st.st_size);
}

// A negative offset writes at the current position; otherwise the data goes to that offset, and a
// gap past the end is filled first. With len 0 the filling and seeking still happen, but no data
// is written.
int PELK_WriteFile(void *, int32_t fd, int32_t offset, const void *buf, int32_t len) {
  if (len < 0) {
    fota_log("Failed with return value: %d, errno:%d\n", -1, EINVAL);
    return -1;
  }
  if (offset >= 0) {
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
      fota_log("lseek failed with return value: %d\n", static_cast<int>(end));
      return -1;
    }
    // Without the fill, writing past the end would leave a hole that reads as zeros. For a file of
    // 100 bytes and offset 150, 50 bytes of 0xFF go to positions 100 through 149.
    if (offset > end) {
      size_t gap = static_cast<size_t>(offset - end);
      std::unique_ptr<unsigned char, FreeDeleter> fill(static_cast<unsigned char *>(std::malloc(gap)));
      if (!fill) {
        fota_log("malloc failure (p_heap).\n");
        return -1;
      }
      std::memset(fill.get(), 0xFF, gap);
      ssize_t w = write(fd, fill.get(), gap);
      if (w < 0) {
        fota_log("write failed with return value: %d, errno:%d\n", static_cast<int>(w), errno);
        return -1;
      }
    }
    // Finding the end moved the position, so this seek is needed even when there was no gap.
    off_t pos = lseek(fd, offset, SEEK_SET);
    if (pos < 0) {
      fota_log("lseek failed with return value: %d\n", static_cast<int>(pos));
      return -1;
    }
  }
  // A short write (a full work folder) is a failure: callers take 0 to mean
  // every byte is in the file.
  auto *p = static_cast<const unsigned char *>(buf);
  size_t left = static_cast<size_t>(len);
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    // An interrupted call that returns -1 wrote nothing, so the same bytes are tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for the log line.
      if (w == 0) errno = ENOSPC;
      fota_log("Failed with return value: %d, errno:%d\n", static_cast<int>(w), errno);
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return 0;
}

// Makes one read call and accepts fewer bytes than asked only when the file's size explains it. A
// negative offset reads from the current position.
int32_t PELK_ReadFile(void *, int32_t fd, int32_t offset, void *buf, int32_t len) {
  if (len < 0) {
    fota_log(" read failed with return value: %d\n", -1);
    return -1;
  }
  if (offset >= 0) {
    off_t pos = lseek(fd, offset, SEEK_SET);
    if (pos < 0) {
      fota_log(" lseek failed with return value: %d\n", static_cast<int>(pos));
      return -1;
    }
  }
  ssize_t got = read(fd, buf, static_cast<size_t>(len));
  if (got < 0) {
    fota_log(" read failed with return value: %d\n", static_cast<int>(got));
    return -1;
  }
  if (got == len) return len;

  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0) {
    fota_log("PELK_ReadFile get file size failed\n");
    return -1;
  }
  // Reading 100 bytes from position 40 of a 100-byte file gets 60, which is not the whole file, so
  // it fails.
  if (offset < 0) {
    // Only a read of a whole file smaller than asked may come up short.
    if (got == st.st_size) return static_cast<int32_t>(got);
    fota_log("PELK_ReadFile not all data read error 1\n");
    return -1;
  }
  // With 100 bytes in the file, offset 40 and len 100 give 60 bytes, and 40 + 60 matches the size.
  // Offset 100 returns 0, while offset 150 reads nothing, does not match and fails.
  if (static_cast<off_t>(offset) + got == st.st_size) {
    fota_log("PELK_ReadFile not enough data to read, need read:%d, only read:%d\n", len,
             static_cast<int>(got));
    return static_cast<int32_t>(got);
  }
  fota_log("PELK_ReadFile not all data read error 2\n");
  return -1;
}

int PELK_SyncFile(void *, int32_t fd) {
  int ret = fsync(fd);
  if (ret != 0) {
    fota_log("fsync Failed with return value: %d\n", ret);
    return -1;
  }
  return 0;
}

// attribs reads as mode:owner:group, for example "0644:0:0"; the last two may be missing. Only the
// mode is applied.
int PELK_SetFileAttributes(void *, const char *path, uint32_t attr_size, const char *attribs) {
  if (path == nullptr) {
    fota_log("ui16pFilePath NULL [error]\n");
    return -1;
  }
  if (attribs == nullptr) {
    fota_log("ui8pAttribs NULL [error]\n");
    return -1;
  }
  if (attr_size == 0) {
    fota_log("ui32AttribSize 0\n");
    return -1;
  }

  struct stat st {};
  int ret = lstat(path, &st);
  if (ret < 0) {
    fota_log(" stat failed with return value: %d\n", ret);
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    // chmod would change the link's target instead.
    fota_log(" stat->st_mode = symbolic link file\n");
    return 0;
  }
  if (S_ISREG(st.st_mode))
    fota_log(" stat->st_mode = regular file\n");
  else if (S_ISDIR(st.st_mode))
    fota_log(" stat->st_mode = directory\n");

  // strtok_r writes into its input, so it works on a copy, cut to 29 characters.
  char text[30] = {};
  std::strncpy(text, attribs, sizeof text - 1);
  char *save = nullptr;
  const char *fields[3] = {};
  fields[0] = strtok_r(text, ":", &save);
  if (fields[0] == nullptr) {
    fota_log("GetFileAttributes error\n");
    return -1;
  }
  fields[1] = strtok_r(nullptr, ":", &save);
  if (fields[1] != nullptr) fields[2] = strtok_r(nullptr, ":", &save);

  // Owner and group are only range-checked: ownership stays as it is.
  long values[3] = {};
  // The mode is octal: "0644" becomes 420 decimal, the number chmod expects for those permissions.
  const int bases[3] = {8, 10, 10};
  for (int i = 0; i < 3 && fields[i] != nullptr; ++i) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // reported again.
    errno = 0;
    values[i] = std::strtol(fields[i], nullptr, bases[i]);
    if (errno == ERANGE) fota_log("strtol errno %d: %s\n\n", errno, std::strerror(errno));
  }

  if (chmod(path, static_cast<mode_t>(values[0])) != 0) {
    fota_log("SetFileAttributes chmod error\n");
    return -1;
  }
  return 0;
}
