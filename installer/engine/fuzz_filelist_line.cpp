// Arbitrary bytes as a file list: every piece the list reader would hand over
// is parsed, and the lines that need no payload (links, folders, deletions) are
// carried out in a scratch tree. Whatever the list says, nothing outside the
// tree may change: a sentinel folder beside it is checked after every input.
// Runs inside a device root (the resume record lives under /cache).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "installer/engine/fs_upgrade.h"
#include "installer/package/delta_format.h"
#include "installer/package/delta_package.h"
#include "installer/resume/backup_info.h"
#include "installer/util/pelk_file.h"

namespace {

constexpr const char *kPackage = "/tmp/fuzz_delta.package";
constexpr const char *kTree = "/fuzz/tree";
constexpr const char *kSentinel = "/fuzz/sentinel/file";
constexpr int kMaxExecuted = 6;

bool quiet_console() { return std::freopen("/dev/null", "w", stdout) != nullptr; }

bool set_up() {
  quiet_console();
  delta_head_info head{};
  std::memcpy(head.magic, kDeltaMagic, sizeof head.magic);
  head.delta_version = kDeltaVersionSha;
  head.hash_type = kHashTypeSha256;
  int fd = open(kPackage, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, &head, sizeof head) != static_cast<ssize_t>(sizeof head)) return false;
  close(fd);
  if (init_delta_info(kPackage) != 0 || init_backup_info() != 0) return false;
  PELK_CreateFolder(nullptr, "/fuzz/sentinel");
  fd = open(kSentinel, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, "x", 1) != 1) return false;
  close(fd);
  return true;
}

const bool kReady = set_up();

bool sentinel_intact() {
  struct stat st {};
  return stat(kSentinel, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 1 && (st.st_mode & 07777) == 0600 &&
         stat("/fuzz/sentinel", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!kReady) std::abort();
  delete_dir(kTree);
  PELK_CreateFolder(nullptr, kTree);
  partition_device_data d{};
  std::snprintf(d.name, sizeof d.name, "fuzzfs");
  std::snprintf(d.mount_point, sizeof d.mount_point, "%s", kTree);
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  int line_num = 0;
  int executed = 0;
  while (at < text.size()) {
    // The pieces fgets would return: up to a newline, at most kLineBytes - 1 bytes.
    size_t end = text.find('\n', at);
    size_t len = end == std::string::npos ? text.size() - at : end - at + 1;
    if (len > kLineBytes - 1) len = kLineBytes - 1;
    std::string piece = text.substr(at, len);
    at += len;
    piece = piece.substr(0, std::strlen(piece.c_str()));  // a NUL ends the C text
    line_para para{};
    para.line_num = ++line_num;
    if (parse_filelist_line(piece.c_str(), &para) != 0) continue;
    const std::string op = para.operation;
    // Each executed line syncs the resume record: a few per input keep the runs quick.
    if (++executed > kMaxExecuted) continue;
    if (op == "AL" || op == "AD" || op == "D" || op == "DD")
      upgrade_fs_handle_single_file_updating(&para, kTree, &d, 0);
  }
  if (!sentinel_intact()) std::abort();
  return 0;
}
