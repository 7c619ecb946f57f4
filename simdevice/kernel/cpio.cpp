/*
 * Builds the archive by appending entries to one string. The public calls write missing parent
 * folders first, then pass through entry(), which adds header, name, data and padding. The set of
 * written folders and the inode counter are shared by all calls, so one archive can mix single
 * files and whole trees. finish() comes last, as it moves the string out.
 */
#include "simdevice/kernel/cpio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "simdevice/device/host.h"

namespace simdevice::kernel {

namespace fs = std::filesystem;

void Cpio::entry(const std::string &path, uint32_t mode, uint32_t uid, uint32_t gid, uint32_t nlink, uint32_t ino,
                 uint32_t mtime, const std::string &data) {
  // Paths must start with a slash, since the first character is dropped unchecked.
  const std::string name = path.substr(1);  // no leading slash
  char header[111];
  std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, mode, uid, gid,
                nlink, mtime, static_cast<uint32_t>(data.size()), 0u, 0u, 0u, 0u,
                static_cast<uint32_t>(name.size() + 1), 0u);
  // 6 magic characters and 13 fields of 8 digits make 110; snprintf's terminating NUL stays out.
  out_.append(header, 110);
  out_ += name;
  out_ += '\0';
  // Header and name are padded together: "a/b" with its NUL ends at 114, so 2 bytes follow. This
  // counts from the archive's start, which works because each entry ends on a multiple of 4.
  out_.append((4 - out_.size() % 4) % 4, '\0');
  out_ += data;
  out_.append((4 - out_.size() % 4) % 4, '\0');
}

void Cpio::parents(const std::string &path) {
  // For "/a/b/c" this writes "/a", then "/a/b"; the search starts at 1 to pass the leading slash.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) dir(path.substr(0, at));
}

void Cpio::dir(const std::string &path, unsigned mode) {
  // The first write of a folder wins: a later call with another mode changes nothing.
  if (made_.count(path)) return;
  parents(path);
  made_.insert(path);
  entry(path, S_IFDIR | mode, 0, 0, 2, next_ino_++, 0, "");
}

void Cpio::file(const std::string &path, const std::string &data, unsigned mode) {
  parents(path);
  entry(path, S_IFREG | mode, 0, 0, 1, next_ino_++, 0, data);
}

void Cpio::file_from(const std::string &path, const std::string &src, unsigned mode) {
  if (!fs::is_regular_file(src)) throw std::runtime_error("kernel: no file " + src);
  file(path, host::read_file(src), mode);
}

void Cpio::symlink(const std::string &path, const std::string &target) {
  parents(path);
  entry(path, S_IFLNK | 0777, 0, 0, 1, next_ino_++, 0, target);
}

void Cpio::tree(const std::string &src, const std::string &dest, const std::function<bool(const std::string &)> &skip) {
  struct stat top {};
  if (lstat(src.c_str(), &top) != 0) return;
  dir(dest, top.st_mode & 07777);
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(src).string();
    if (skip && skip(rel)) {
      // is_directory() follows links, hence the second test: only a real folder has a subtree to
      // leave out.
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    const std::string path = dest + "/" + rel;
    const uint32_t mtime = static_cast<uint32_t>(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      // Recorded so that a later file() below this folder does not write it again with default
      // mode and owner.
      made_.insert(path);
      entry(path, st.st_mode, st.st_uid, st.st_gid, 2, next_ino_++, mtime, "");
    } else if (S_ISLNK(st.st_mode)) {
      entry(path, st.st_mode, st.st_uid, st.st_gid, 1, next_ino_++, mtime, fs::read_symlink(it->path()).string());
    } else if (S_ISREG(st.st_mode)) {
      // The first of a file's names carries its bytes; the kernel links the others to it.
      if (st.st_nlink > 1) {
        const auto key = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
        if (auto found = links_.find(key); found != links_.end()) {
          entry(path, st.st_mode, st.st_uid, st.st_gid, 2, found->second, mtime, "");
          continue;
        }
        // Stored before entry() advances the counter, so later names reuse this same number.
        links_[key] = next_ino_;
        entry(path, st.st_mode, st.st_uid, st.st_gid, 2, next_ino_++, mtime, host::read_file(it->path().string()));
        continue;
      }
      entry(path, st.st_mode, st.st_uid, st.st_gid, 1, next_ino_++, mtime, host::read_file(it->path().string()));
    }
    // Device nodes and fifos stay out: the guest's kernel has its own.
  }
}

std::string Cpio::finish() {
  entry("/TRAILER!!!", 0, 0, 0, 1, 0, 0, "");
  return std::move(out_);
}

}  // namespace simdevice::kernel
