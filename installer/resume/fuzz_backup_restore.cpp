// Arbitrary bytes as the two record copies, then the restore and a few steps
// on whatever it restored. Runs inside a device root: the record files live in
// the upgrade work folder. The first input byte picks the package's hash type,
// the second where the input splits into the main and the backup copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "installer/package/delta_format.h"
#include "installer/package/delta_package.h"
#include "installer/resume/backup_info.h"
#include "installer/resume/fail_counter.h"
#include "installer/util/file_helpers.h"

namespace {

constexpr const char *kPackage = "/tmp/fuzz_delta.package";

void write_file(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = write(fd, data, size);
  close(fd);
}

// A header-only package: no records, a digest of zero bytes except the first.
bool open_package(char hash_type, uint8_t hash0) {
  delta_head_info head{};
  std::memcpy(head.magic, kDeltaMagic, sizeof head.magic);
  head.delta_version = access("/usr/bin/sha256sum", F_OK) == 0 ? kDeltaVersionSha : kDeltaVersionMd5;
  head.hash_type = hash_type;
  head.hash[0] = hash0;
  write_file(kPackage, reinterpret_cast<const uint8_t *>(&head), sizeof head);
  deinit_delta_info();
  return init_delta_info(kPackage) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static const char kTypes[] = {'0', '1', '2', '7'};
  char hash_type = kTypes[data[0] & 3];
  size_t split = data[1] * (size - 2) / 255;
  const uint8_t *main_copy = data + 2;
  const uint8_t *bak_copy = data + 2 + split;
  if (!open_package(hash_type, data[0] >> 2)) return 0;

  const std::string folder = get_upgrade_temp_path();
  mkdir(folder.c_str(), 0755);
  if (data[1] & 1) write_file(folder + kPrivateInfoName, main_copy, split);
  if (data[1] & 2) write_file(folder + kPrivateInfoBakName, bak_copy, size - 2 - split);

  if (init_backup_info() == 0) {
    check_partition_upgrade_already("p", 1);
    check_file_upgrade_already(1, 2);
    check_image_half_upgrade(1);
    int file_num = 0, seg_num = 0, seg_op = 0;
    char src[129] = {}, dst[129] = {};
    get_private_info_seg_info_hash(&file_num, &seg_num, src, dst, &seg_op);
    int before = get_system_fail_count();
    add_system_fail_count();
    // Adding never takes a count past the maximum.
    if (before <= kMaxUnfinishedFailCount && get_system_fail_count() > kMaxUnfinishedFailCount) __builtin_trap();
    set_private_info_finished_and_backup(nullptr, 1, 2, -1);
  }
  deinit_backup_info();
  unlink((folder + kPrivateInfoName).c_str());
  unlink((folder + kPrivateInfoBakName).c_str());
  return 0;
}
