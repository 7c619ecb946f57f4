/*
 * Decides whether the delta package may be installed on the device as it stands now, and publishes
 * the verdict as a return value, an update status and a result file. ulo_verify runs the checks in
 * a fixed order and leaves at the first failure for a common ending that records the outcome and
 * releases what was loaded. The opened package is shared state behind get_delta_info,
 * get_delta_version and get_hash_type, so the digest, version and partition checks belong between
 * init_delta_info and deinit_delta_info. Image partitions are compared with the source digests in
 * their records, while file-system ones are left to check_partitions_before_writing.
 */
#include "installer/driver/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "devices/mtd_partition.h"
#include "installer/package/upgrade_config.h"
#include "installer/driver/update_driver.h"
#include "installer/driver/update_status.h"
#include "installer/package/package_signature.h"
#include "installer/resume/hash_helpers.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"
#include "installer/util/shell_cmd.h"
#include "nvclient/nv_client.h"

namespace {

constexpr const char *kResultOk = "echo 1 > /tmp/check_fota_package";
constexpr const char *kResultFail = "echo 0 > /tmp/check_fota_package";

// Repeated inside the two commands above; all three must change together.
constexpr const char *kResultPath = "/tmp/check_fota_package";

// The command's outcome is not reported here, which is why write_fail_result reads the file back.
void write_result(const char *command) { exec_cmd_through_sh(command); }

// The failed result must land even when the shell cannot be run (a full work
// folder cannot take the command's script): a stale "1" would let an
// unchecked package be installed.
void write_fail_result() {
  write_result(kResultFail);
  char text[4] = {};
  int fd = open(kResultPath, O_RDONLY | O_CLOEXEC);
  ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  // A stale "1\n" is also two bytes long, so the content is compared as well as the length.
  if (got == 2 && std::strcmp(text, "0\n") == 0) return;
  fota_log_as("verify", "result through the shell failed, written directly\n");
  // Removing the old file first means that even if the open below fails, no earlier "1" is left.
  unlink(kResultPath);
  fd = open(kResultPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // A partly written result is removed, as no result is better than a broken one.
  if (write(fd, "0\n", 2) != 2) unlink(kResultPath);
  close(fd);
}

// The record's name as text: the field need not hold a terminator.
struct RecordName {
  char text[sizeof(partition_head_info::name) + 1] = {};
  explicit RecordName(const partition_head_info *record) {
    std::memcpy(text, record->name, sizeof record->name);
  }
};

}  // namespace

// Both limits are in KB and must not be undercut: exactly 200 passes the floor. Failing either
// deletes the package, so a retry needs it delivered again.
int verify_space_for_update() {
  uint64_t free_kb = 0;
  // The return value is not looked at. free_kb starts at 0, so a query that stores nothing counts
  // as no space and fails the floor.
  get_system_free_space(kVerifySpacePath, 1, &free_kb);
  unsigned long long free_space = free_kb;
  if (free_space < kVerifySpaceFloorKb) {
    fota_log("System :%s, free space is:%llu KB < 200KB, there is not enough for rw!\n", kVerifySpacePath,
             free_space);
    PELK_DeleteFile(nullptr, kDeltaPackagePath);
    return -1;
  }
  char value[64] = {};
  cfg_get_item(kSpaceThresholdKey, value, sizeof value);  // missing: no extra limit
  value[sizeof value - 1] = '\0';
  // Empty or non-numeric text converts to 0, which leaves the floor as the sole limit.
  unsigned long long threshold = std::strtoull(value, nullptr, 10);
  if (free_space < threshold) {
    fota_log("System :%s, free space is:%llu KB < %llu KB, there is not enough for rw!\n", kVerifySpacePath,
             free_space, threshold);
    PELK_DeleteFile(nullptr, kDeltaPackagePath);
    return -1;
  }
  fota_log("System :%s, free space is: %llu KB, threhold:%llu KB\n", kVerifySpacePath, free_space, threshold);
  return 0;
}

// Hashes everything after the package head and compares it with the digest stored in the head. The
// head is left out because it contains that digest. Needs a package opened by init_delta_info.
int verify_delta(delta_info *info) {
  if (info == nullptr || get_delta_info() == nullptr) {
    write_fail_result();
    fota_log_as("verify", "Get delta info fail!\n");
    return -1;
  }
  char hash_type = get_hash_type();
  // Digest length in bytes; 0 marks an unknown hash type and fails the package.
  int n = hash_type_length(hash_type);
  bool ok = false;
  if (n == 0) {
    fota_log("Wrong hash type:%c\n", hash_type);
  } else {
    unsigned char computed[65] = {};
    uint32_t len = static_cast<uint32_t>(info->file_size - kDeltaHeadSize);
    if (get_file_hash_n_from_fd(info->fd, kDeltaHeadSize, len, computed) != 0) {
      fota_log("Verify delta hash fail, get_delta_hash failed\n");
    } else if (std::memcmp(computed, info->head->hash, n) != 0) {
      show_hash_hex(n, "Verify delta hash, get from delta:", info->head->hash);
      show_hash_hex(n, "Verify delta hash, count from delta:", computed);
    } else {
      ok = true;
    }
  }
  if (!ok) {
    write_fail_result();
    return -1;
  }
  fota_log("Succeed to verify delta hash!\n");
  // Provisional: the signature, version and partition checks still follow, and ulo_verify puts "0"
  // in its place if one of them fails.
  write_result(kResultOk);
  return 0;
}

int verify_src_version(delta_info *info) {
  char installed[65] = {};
  cfg_get_item(kInnerVersionKey, installed, sizeof installed);  // missing: empty, which fails below
  installed[sizeof installed - 1] = '\0';
  char package[65] = {};
  // The zeroed buffer ends the text even when the version fills its field, so the field must stay
  // shorter than 65 bytes.
  std::memcpy(package, info->head->src_version, sizeof info->head->src_version);
  if (std::strncmp(installed, package, 64) != 0) {
    fota_log("Soft inner version:%s, and get version from delta is :%s\n", installed, package);
    return -1;
  }
  fota_log("Verify src version success!\n");
  return 0;
}

// A result of -1 means "leave this partition out", not failure: verify_partition_info then moves
// on to the next record. The type is looked up by name, so init_partition_config_info must have
// run before.
int is_need_verify(const partition_head_info *record) {
  char version = get_delta_version();
  if (version == kDeltaVersionMd5) {
    fota_log("enter v2\n");
  } else if (version == kDeltaVersionSha) {
    fota_log("enter v3\n");
  } else {
    fota_log("delta_version %c is error!\n", version);
    return -1;
  }
  RecordName name(record);
  int type = get_partition_type(name.text);
  if (type == UPGRADE_TYPE_FS) {
    fota_log("Partition %s is FS partition, do not verify!\n", name.text);
    return -1;
  }
  // Type 0 is what a name absent from the upgrade configuration gets.
  if (type == 0) {
    fota_log("Partition %s is not update partition, do not verify!\n", name.text);
    return -1;
  }
  // This type comes from the package record, unlike the configured one above, so a partition
  // configured as an image can still be skipped here.
  if (record->partition_type == PARTITION_TYPE_KFTL) {
    fota_log("KFTL partition, do not verify!\n");
    return -1;
  }
  return 0;
}

int verify_partition_fw(const partition_head_info *record) {
  char hash_type = get_hash_type();
  int n = hash_type_length(hash_type);
  if (n == 0) {
    fota_log("Wrong hash type:%c\n", hash_type);
    return -1;
  }
  unsigned char expected[65] = {};
  char version = get_delta_version();
  if (version == kDeltaVersionMd5) {
    fota_log("enter v2\n");
    // Version 2 records carry MD5 only: another hash type cannot match.
    std::memcpy(expected, reinterpret_cast<const partition_info_md5 *>(record)->src_md5, 16);
  } else if (version == kDeltaVersionSha) {
    fota_log("enter v3\n");
    // The digest's place depends on the package version, hence the cast; name and size_src are
    // read through the head that both layouts share.
    std::memcpy(expected, reinterpret_cast<const partition_info_sha *>(record)->src_hash, n);
  } else {
    fota_log("delta_version %c is error!\n", version);
    return -1;
  }
  RecordName name(record);
  unsigned char computed[65] = {};
  // Just size_src bytes are hashed, which may end inside a block: 5000 bytes on 2048-byte blocks
  // cover two whole blocks and 904 bytes of the third.
  if (get_partition_hash(name.text, record->size_src, computed) != 0) {
    fota_log("Get partition [%s] mtd hash fail!\n", name.text);
    return -1;
  }
  if (std::memcmp(expected, computed, n) == 0) return 0;
  fota_log("Verify partition [%s] hash fail\n", name.text);
  show_hash_hex(n, "Verify delta hash, get from delta", expected);
  show_hash_hex(n, "Verify delta hash, get from mtd", computed);
  return -1;
}

int verify_partition_info(delta_info *info) {
  char version = get_delta_version();
  if (version == kDeltaVersionMd5) fota_log("enter version2\n");
  if (version == kDeltaVersionSha) fota_log("enter version3\n");
  // Records are stepped through in bytes because their size varies with the version; indexing as
  // partition_head_info would miss the digest that follows each head.
  const uint32_t stride = partition_record_size(version);
  for (uint32_t i = 0; i < info->head->partition_num; ++i) {
    if (info->partitions == nullptr) {
      fota_log("Partition index [%d] info is null!\n", static_cast<int>(i));
      return -1;
    }
    const auto *record = reinterpret_cast<const partition_head_info *>(info->partitions + i * stride);
    RecordName name(record);
    fota_log("--------verify:%s---------------\n", name.text);
    // The order matters: a skipped partition is never hashed, so its digest cannot fail the
    // package.
    if (is_need_verify(record) == 0 && verify_partition_fw(record) < 0) {
      fota_log("--------verify:%s  fail-----------\n\n", name.text);
      return -1;
    }
    fota_log("--------verify:%s  end-----------\n\n", name.text);
  }
  return 0;
}

int ulo_verify() {
  fota_log("<<<<<<<<<<start verifying delta>>>>>>>>>>>\n");
  fota_release_space();
  // Set before the first check, so a run cut short leaves need_update and not the verdict of an
  // earlier one.
  kovo_dua_set_update_status(need_update);

  bool ok = false;
  // Runs once; each break leads to the shared ending below.
  do {
    if (verify_space_for_update() != 0) break;
    if (init_delta_info(kDeltaPackagePath) != 0) break;
    delta_info *info = get_delta_info();
    if (verify_delta(info) != 0) break;
    // The configuration is a payload too: read once the signature is in force.
    if (check_package_signature() != 0) break;
    if (init_partition_config_info() != 0) {
      fota_log("Init partition config info fail!\n");
      break;
    }
    if (verify_src_version(info) != 0) break;
    if (verify_partition_info(info) != 0) break;
    // File-system partitions are not digested above; what their file lists
    // change is checked as the passes will check it, and so is the room.
    if (check_partitions_before_writing(0, check_for::verify) != 0 ||
        check_partitions_before_writing(1, check_for::verify) != 0)
      break;
    ok = true;
  } while (false);

  int status = verify_success;
  if (ok) {
    fota_log("<<<<<<<<<<verify delta Success>>>>>>>>>>>\n");
  } else {
    // Replaces the "1" that verify_delta may have written, and covers failures before it, such as
    // a missing package, when an older result could still be there.
    write_fail_result();
    fota_log("<<<<<<<<<<verify delta Failed>>>>>>>>>>>\n");
    status = verify_fail;
  }
  // Reached on every path, even when the space check failed and nothing was loaded, so both
  // releases must cope with that.
  deinit_delta_info();
  deinit_partition_config_info(nullptr);
  kovo_dua_set_update_status(status);
  dump_mem_info();
  return ok ? 0 : -1;
}
