// A cpio archive in the kernel's initramfs format ("newc"), built in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace simdevice::kernel {

class Cpio {
 public:
  void dir(const std::string &path, unsigned mode = 0755);
  void file(const std::string &path, const std::string &data, unsigned mode);
  void file_from(const std::string &path, const std::string &src, unsigned mode);
  void symlink(const std::string &path, const std::string &target);
  // src's tree under dest with modes, owners, links and hard links; skip says
  // which paths (relative to src) stay out, their subtrees with them.
  void tree(const std::string &src, const std::string &dest,
            const std::function<bool(const std::string &)> &skip = nullptr);
  // The archive, with its trailer; the parents of every entry come first.
  std::string finish();

 private:
  void entry(const std::string &path, uint32_t mode, uint32_t uid, uint32_t gid, uint32_t nlink, uint32_t ino,
             uint32_t mtime, const std::string &data);
  void parents(const std::string &path);

  std::string out_;
  std::set<std::string> made_;  // folders written
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> links_;  // (device, inode) -> archive inode
  uint32_t next_ino_ = 1;
};

}  // namespace simdevice::kernel
