/*
 * Gives the installer its file reads and writes, free-space figures and diagnostic logging. Two
 * routes lead to the disk: plain system calls for work on an open descriptor and for
 * save_data_to_file, and the PELK file layer for read_content_from_file and write_content_to_file.
 * Failed reads and writes come back as -1. A buffer filled by read_content_from_file belongs to
 * the caller until free_data_buffer. The update-system value is shared state: only at 0 are
 * /proc/meminfo read and the release script run.
 */
#include "installer/util/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"
#include "common/unique_fd.h"

namespace {

constexpr const char *kUpgradeTempPath = "/cache/kovo_fota/upgrade_temp/";
// split_file_extension cannot see how large its caller's buffers are, so callers must provide at
// least these sizes, as is_lzma does.
constexpr int kBaseBytes = 256;
constexpr int kExtBytes = 64;
constexpr int kLineBytes = 512;

using Fd = UniqueFd;

}  // namespace

int get_file_length_from_fd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    fota_log("stat  error:%d %s\n", fd, std::strerror(errno));
    return -1;
  }
  if (st.st_size > INT_MAX) {
    // fstat succeeded, so errno says nothing about this case; the text for a file too large for an
    // int is chosen directly.
    fota_log("stat  error:%d %s\n", fd, std::strerror(EFBIG));
    return -1;
  }
  return static_cast<int>(st.st_size);
}

int get_data_from_file_by_fd(int fd, int32_t offset, uint32_t length, data_buffer *buf) {
  if (lseek(fd, offset, SEEK_SET) < 0) {
    fota_log("Seek to file %d fail!\n", offset);
    return -1;
  }
  // A missing buffer is turned into a failed read, so the one check below handles it and a null
  // buf is never written through.
  ssize_t got = (buf != nullptr && buf->data != nullptr) ? read(fd, buf->data, length) : (errno = EINVAL, -1);
  // Fewer bytes than asked count as failure: 64 bytes at offset 280 of a 300-byte file yield 20.
  // The sign is tested first, since -1 as an unsigned number would pass the length test.
  if (got < 0 || static_cast<uint64_t>(got) < length) {
    fota_log("Read file error, len:%d, error:%s\n", static_cast<int>(length), std::strerror(errno));
    return -1;
  }
  buf->len = length;
  return 0;
}

int save_data_to_file(const char *path, const void *bytes, uint32_t length) {
  if (path == nullptr || bytes == nullptr) {
    fota_log("Input para is invalid, null point!\n");
    return -1;
  }
  // The device library's O_SYNC (0x1000) is what Linux calls O_DSYNC.
  Fd fd(open(path, O_RDWR | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0777));
  if (fd.get() < 0) {
    fota_log("Open file fail, error:%s, file path:%s\n", std::strerror(errno), path);
    return -1;
  }
  ssize_t put = write(fd.get(), bytes, length);
  if (put < 0 || static_cast<uint64_t>(put) != length) {
    fota_log("Write data to file fail, error:%s, file path:%s\n", std::strerror(errno), path);
    return -1;
  }
  if (fsync(fd.get()) != 0) {
    fota_log("Sync Failed:%s, file path:%s\n", std::strerror(errno), path);
    return -1;
  }
  return 0;
}

int read_content_from_file(const char *path, data_buffer *buf) {
  if (buf == nullptr) return -1;
  fota_log("file path:%s\n", path != nullptr ? path : "(null)");
  int32_t fd = -1;
  if (PELK_OpenFile(nullptr, path, PELK_OPEN_RDWR | PELK_OPEN_CREATE, &fd) != 0) {
    fota_log("open %s failed\n", path != nullptr ? path : "(null)");
    return -1;
  }

  int32_t size = PELK_GetFileSize(nullptr, fd);
  if (size < 0) {
    fota_log("get %s file size error\n", path);
  } else {
    // At least one byte, so that an empty file still gives a buffer.
    buf->data = static_cast<uint8_t *>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (buf->data == nullptr) {
      fota_log("malloc src_file_data failed\n");
    } else if (PELK_ReadFile(nullptr, fd, -1, buf->data, size) < 0) {
      fota_log("read src_file_data failed\n");
    } else {
      int closed = PELK_CloseFile(nullptr, fd);
      // Forgotten before the result is looked at, so that the cleanup below cannot close the same
      // number twice.
      fd = -1;
      if (closed >= 0) {
        buf->len = static_cast<uint32_t>(size);
        return 0;
      }
      fota_log("close file failed\n");
    }
  }

  // Failures after the open end here. Only the return of 0 above hands the allocation to the
  // caller.
  std::free(buf->data);
  buf->data = nullptr;
  buf->len = 0;
  if (PELK_CloseFile(nullptr, fd) < 0) fota_log("close file failed\n");
  return -1;
}

int write_content_to_file(const char *path, const void *bytes, const uint32_t *len) {
  int32_t fd = -1;
  if (PELK_OpenFile(nullptr, path, PELK_OPEN_RDWR | PELK_OPEN_CREATE | PELK_OPEN_TRUNCATE, &fd) != 0) {
    fota_log("open %s failed\n", path != nullptr ? path : "(null)");
    return -1;
  }
  // The file layer takes a signed 32-bit length, so anything larger is refused instead of turning
  // negative.
  if (len == nullptr || *len > INT32_MAX ||
      PELK_WriteFile(nullptr, fd, -1, bytes, static_cast<int32_t>(*len)) < 0) {
    fota_log("write dst_file_data failed\n");
  } else if (PELK_SyncFile(nullptr, fd) < 0) {
    fota_log("PELK_SyncFile failed\n");
  } else {
    int closed = PELK_CloseFile(nullptr, fd);
    fd = -1;
    if (closed >= 0) return 0;
    fota_log("close file failed\n");
  }
  if (PELK_CloseFile(nullptr, fd) < 0) fota_log("close file failed\n");
  return -1;
}

void free_data_buffer(data_buffer *buf) {
  if (buf == nullptr) return;
  std::free(buf->data);
  buf->data = nullptr;
  buf->len = 0;
}

void split_file_extension(const char *name, char *base, char *ext) {
  base[0] = '\0';
  ext[0] = '\0';
  if (name == nullptr) return;
  // The last dot of the whole text counts, folders included, so is_lzma passes a bare file name.
  // "file.tar.gz" gives "file.tar" and ".gz"; ".hidden" gives an empty base.
  const char *dot = std::strrchr(name, '.');
  if (dot == nullptr) {
    std::snprintf(base, kBaseBytes, "%s", name);
    return;
  }
  std::snprintf(ext, kExtBytes, "%s", dot);
  int base_len = static_cast<int>(dot - name);
  // The precision ends the copy at the dot, and the buffer size cuts it again: a 300-character
  // base keeps 255 characters and the terminator.
  std::snprintf(base, kBaseBytes, "%.*s", base_len, name);
}

int is_lzma(const char *path) {
  const char *name = "";
  if (path != nullptr) {
    const char *slash = std::strrchr(path, '/');
    // The folders go first, so "/d/x.lzma/file" is judged by "file" alone and a path ending in a
    // slash by an empty name.
    name = slash != nullptr ? slash + 1 : path;
  }
  char base[kBaseBytes] = {};
  char ext[kExtBytes] = {};
  split_file_extension(name, base, ext);
  const char *shown = path != nullptr ? path : "(null)";
  // Six bytes: the terminator takes part, so ".lzmax" does not match.
  if (std::memcmp(ext, ".lzma", 6) == 0) {
    fota_log("path:%s is lzma file! \n\n", shown);
    return 0;
  }
  fota_log("path:%s is not lzma file! \n\n", shown);
  return -1;
}

const char *get_upgrade_temp_path() { return kUpgradeTempPath; }

int sync_folder(const char *path) {
  Fd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return 0;
    fota_log("open %s to sync failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  if (fsync(fd.get()) != 0) {
    fota_log("sync %s failed: %s\n", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

int get_system_free_space(const char *path, int unit, uint64_t *free_space) {
  struct statfs fs {};
  // Left zeroed when statfs fails: no space rather than leftover memory.
  if (path == nullptr || statfs(path, &fs) != 0) fs = {};
  uint64_t blocks = static_cast<uint64_t>(fs.f_bfree);
  uint64_t block_size = static_cast<uint64_t>(fs.f_bsize);
  // f_bfree also counts blocks reserved for root. As an example, 2048 free blocks of 4096 bytes
  // give 8388608 B, 8192 KB and 8 MB.
  uint64_t bytes = blocks * block_size;
  if (free_space != nullptr) {
    switch (unit) {
      case 0: *free_space = bytes; break;
      case 1: *free_space = bytes >> 10; break;
      case 2: *free_space = bytes >> 20; break;
      default: break;
    }
  }
  const char *shown = path != nullptr ? path : "(null)";
  fota_log("Current %s free block:%llu B, block size:%llu B\n", shown, static_cast<unsigned long long>(blocks),
           static_cast<unsigned long long>(block_size));
  fota_log("Current %s has free space:%llu B = %llu KB = %llu MB\n", shown,
           static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(bytes >> 10),
           static_cast<unsigned long long>(bytes >> 20));
  return 0;
}

int check_command_status(int status) { return status == -1 ? -1 : 0; }

void show_mem_info() {
  fota_log("---------------------------\n");
  fota_log("meminfo\n");
  fota_log("---------------------------\n");
  // Buffered output of this process goes first, or the child's lines could appear ahead of it.
  std::fflush(stdout);
  // Diagnostics only: the result of free does not matter.
  [[maybe_unused]] int ignored = std::system("/usr/bin/free");
  if (get_update_system() != 0) return;

  std::unique_ptr<std::FILE, FileCloser> meminfo(std::fopen("/proc/meminfo", "re"));
  if (!meminfo) {
    fota_log("Open meminfo file error\n");
    return;
  }
  char line[kLineBytes];
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, sizeof line, meminfo.get()) == nullptr) break;
    fota_log("%s\n", line);
  }
}

void fota_release_space() {
  show_mem_info();
  if (get_update_system() == 0) {
    std::fflush(stdout);
    // There is no slash in the name, so the shell looks the script up in the search path; its
    // result is not used.
    [[maybe_unused]] int ignored = std::system("fota_release_space.sh");
  }
  show_mem_info();
}

void dump_mem_info() { fota_log("FOTA_MEM_DEBUG NOT ENABLED\n"); }

void ulo_show_current_time() {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  fota_log("current time:%s! \n\n", text);
}
