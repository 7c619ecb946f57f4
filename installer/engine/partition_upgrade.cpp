#include "installer/engine/partition_upgrade.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/system_root.h"
#include "devices/fs_mount.h"
#include "installer/package/upgrade_config.h"
#include "installer/engine/fs_upgrade.h"
#include "installer/engine/owned_buffers.h"
#include "installer/engine/partition_io.h"
#include "installer/package/delta_package.h"
#include "installer/package/payload.h"
#include "installer/patch/bspatch.h"
#include "installer/resume/backup_info.h"
#include "installer/resume/hash_helpers.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"

partition_device_data g_partition_device_data;
partition_update_info g_partition_update_info;

namespace {

constexpr char kRecSuffix[] = "--rec--";

// The partition's own name: its configuration name less a recovery suffix.
size_t real_name_length(const char *name) {
  const size_t len = std::strlen(name), suffix_len = sizeof kRecSuffix - 1;
  return len > suffix_len && std::strcmp(name + len - suffix_len, kRecSuffix) == 0 ? len - suffix_len : len;
}

// The digests field holds the source digest followed directly by the target digest; with 16-byte
// digests the target starts at byte 16. This length has to agree with the n that
// init_partition_device_data copied with. Callers rule out 0 first, because both pointers would
// then be the same.
int digest_length() { return hash_type_length(get_hash_type()); }
const unsigned char *src_digest() { return g_partition_device_data.digests; }
const unsigned char *dst_digest() { return g_partition_device_data.digests + digest_length(); }

// The package record named like the entry, in the layout of the package's version.
const partition_head_info *find_record(const char *name, int *n) {
  const delta_info *info = get_delta_info();
  char version = get_delta_version();
  char hash_type = get_hash_type();
  const char *table = version == kDeltaVersionMd5 ? "md5" : "sha";
  if (version != kDeltaVersionMd5 && version != kDeltaVersionSha) {
    fota_log_as("init_partition_device_data", "Wrong version:%c!\n", version);
    return nullptr;
  }
  if (info == nullptr || info->partitions == nullptr) {
    fota_log_as("init_partition_device_data", "partition_info_%s is NULL!\n", table);
    return nullptr;
  }
  const partition_head_info *found = nullptr;
  uint32_t stride = partition_record_size(version);
  for (uint32_t i = 0; i < info->head->partition_num && found == nullptr; ++i) {
    auto *record = reinterpret_cast<const partition_head_info *>(info->partitions + i * stride);
    if (strncmp(record->name, name, sizeof record->name) == 0 && std::strlen(name) < sizeof record->name)
      found = record;
  }
  if (found == nullptr) {
    fota_log_as("init_partition_device_data", "Could not find device data in delta partition info %s!\n", table);
    return nullptr;
  }
  *n = version == kDeltaVersionMd5 ? (hash_type == kHashTypeMd5 ? 16 : 0) : hash_type_length(hash_type);
  if (*n == 0) {
    fota_log_as("init_partition_device_data", "Wrong hash type:%c!\n", hash_type);
    return nullptr;
  }
  return found;
}

// Whether an image of len bytes fits the partition: the good erase blocks of raw
// NAND, the device size otherwise. Checked before anything is erased, so an image
// that cannot fit never costs the old one.
bool fits_good_blocks(uint64_t len) {
  // room stays -1 when the size cannot be found out, and that counts as not fitting. Three good
  // blocks of 2048 bytes give 6144: an image of 6144 bytes passes, one of 6145 does not.
  partition_update_info &info = g_partition_update_info;
  int64_t room = -1;
  if (g_partition_device_data.partition_type == PARTITION_TYPE_MTD) {
    uint32_t good = 0;
    if (mtd_good_block_count(&info, &good) == 0) room = int64_t{good} * info.block_size;
  } else if (info.fd >= 0) {
    off_t end = lseek(info.fd, 0, SEEK_END);
    // The position must go back to 0, since the byte-stream writer continues from where the
    // descriptor stands.
    if (end >= 0 && lseek(info.fd, 0, SEEK_SET) == 0) room = end;
  }
  // The sign is tested before the cast; -1 as an unsigned number would let every length pass.
  if (room < 0 || len > static_cast<uint64_t>(room)) {
    fota_log("image of %llu bytes does not fit partition %s (%lld bytes of good blocks)\n",
             static_cast<unsigned long long>(len), g_partition_device_data.name, static_cast<long long>(room));
    return false;
  }
  return true;
}

enum class Holds { kTarget, kSource, kNeither };

// What the partition holds, from its first max(size_src, size_dst) bytes read
// once into *bytes: both digests still come from the device's tool, but the
// flash is read one time instead of three and equal lengths share one digest.
// false when the bytes could not be read (a read fault, a short partition):
// the caller then classifies from the flash as before.
bool classify_from_one_read(owned_buffer *bytes, Holds *holds) {
  const partition_device_data &d = g_partition_device_data;
  // With size_src 5000 and size_dst 6000, one read of 6000 bytes serves both: the source digest
  // covers the first 5000, the target digest all of them.
  const int32_t len = d.size_src > d.size_dst ? d.size_src : d.size_dst;
  bytes->buf.data = static_cast<uint8_t *>(std::malloc(len > 0 ? static_cast<size_t>(len) : 1));
  bytes->buf.len = 0;
  if (bytes->buf.data == nullptr || read_mtd_partition_data(&g_partition_update_info, len, &bytes->buf) != 0) {
    free_data_buffer(&bytes->buf);
    return false;
  }
  // Both digests come before either comparison: the temporary file the tool
  // reads is then written once. A failure leaves zeros, which match nothing.
  unsigned char target[65] = {};
  unsigned char source[65] = {};
  const auto src_len = static_cast<uint32_t>(d.size_src), dst_len = static_cast<uint32_t>(d.size_dst);
  // The shorter prefix goes first with its own output array, so each digest ends up under the
  // right name whichever image is larger.
  if (src_len <= dst_len)
    get_buffer_prefix_hashes_n(bytes->buf.data, src_len, dst_len, source, target);
  else
    get_buffer_prefix_hashes_n(bytes->buf.data, dst_len, src_len, target, source);
  // Target before source: if both images are identical, the partition counts as already upgraded.
  if (match_hash_n(target, dst_digest()) == 0) {
    *holds = Holds::kTarget;
    return true;
  }
  *holds = match_hash_n(source, src_digest()) == 0 ? Holds::kSource : Holds::kNeither;
  if (*holds == Holds::kSource && len > d.size_src) {
    // Only the source is kept: the target's extra bytes go before the patch is applied.
    if (auto *shrunk = static_cast<uint8_t *>(std::realloc(bytes->buf.data, d.size_src > 0 ? d.size_src : 1)))
      bytes->buf.data = shrunk;
    // Correct even when realloc returns null, as the old block then stays valid and is merely
    // larger than needed.
    bytes->buf.len = static_cast<uint32_t>(d.size_src);
  }
  return true;
}

// The first image the pass patches, as its check before the first write found it.
struct Checked {
  int partition_num = -1;
  Holds holds = Holds::kNeither;
  owned_buffer bytes;
};
Checked g_checked;

// What the partition holds: from one read when it can be had (bytes then holds
// what was read and digested), else from the tool's digests of the flash.
Holds classify(owned_buffer *bytes, bool *read_once) {
  const partition_device_data &d = g_partition_device_data;
  Holds holds = Holds::kNeither;
  *read_once = classify_from_one_read(bytes, &holds);
  if (*read_once) return holds;
  if (compare_partition_hash_n(d.name, static_cast<uint32_t>(d.size_dst), dst_digest()) == 0) return Holds::kTarget;
  if (compare_partition_hash_n(d.name, static_cast<uint32_t>(d.size_src), src_digest()) == 0) return Holds::kSource;
  return Holds::kNeither;
}

void close_partition() {
  if (g_partition_update_info.fd >= 0) {
    close(g_partition_update_info.fd);
    g_partition_update_info.fd = -1;
  }
}

void clear_partition_state(int partition_num) {
  std::memset(&g_partition_device_data, 0, sizeof g_partition_device_data);
  std::memset(&g_partition_update_info, 0, sizeof g_partition_update_info);
  g_partition_update_info.fd = -1;
  g_partition_device_data.device = &g_partition_update_info;
  g_partition_device_data.partition_num = partition_num;
}

}  // namespace

namespace {
bool read_where_mounted(const upgrade_info *entry);
}  // namespace

void forget_checked_image() {
  g_checked.partition_num = -1;
  free_data_buffer(&g_checked.bytes.buf);
  forget_checked_file_digests();
}

int check_partition_before_writing(const upgrade_info *entry, int partition_num, check_for who, bool keep,
                                   uint64_t *work_room) {
  const partition_head_info *record = get_partition_head_info_by_name(entry->partition_name);
  if (record == nullptr) return 0;
  const bool image_diff = entry->upgrade_type == UPGRADE_TYPE_PARTITION &&
                          (record->upgrade_type == PARTITION_UPGRADE_DIFF || record->upgrade_type == PARTITION_UPGRADE_DIFF_OTHER);
  const bool file_list = entry->upgrade_type == UPGRADE_TYPE_FS && record->upgrade_type == PARTITION_UPGRADE_FS;
  if (!image_diff && !file_list) return 0;
  const bool resume = who == check_for::this_pass;
  if (image_diff) {
    // The source goes into the data backup before the partition is erased.
    *work_room = std::max<uint64_t>(*work_room, record->size_src);
    // The verification digests the source itself; a half-written image is the data backup's to finish.
    if (who == check_for::verify || (resume && check_image_half_upgrade(partition_num) == kImageHalfWritten)) return 0;
  }
  clear_partition_state(partition_num);
  int result = -1;
  if (!(file_list && !resume && read_where_mounted(entry)) && init_partition_device_data(entry) != 0) {
    fota_log("Init device data error! partition name:%s\n", entry->partition_name);
  } else if (file_list) {
    result = check_fs_filelist(&g_partition_device_data, partition_num, resume, work_room);
  } else if (g_partition_device_data.partition_type != PARTITION_TYPE_MTD || digest_length() == 0) {
    result = 0;  // the upgrade itself says why it cannot patch this one
  } else {
    owned_buffer bytes;
    bool read_once = false;
    Holds holds = classify(&bytes, &read_once);
    if (holds == Holds::kNeither) {
      fota_log("partition (%s) holds neither the image the patch was made against nor the new one, "
               "nothing is written\n",
               entry->partition_name);
    } else {
      result = 0;
      if (keep && resume && read_once) {
        forget_checked_image();
        g_checked.partition_num = partition_num;
        g_checked.holds = holds;
        g_checked.bytes.buf = bytes.buf;
        bytes.buf = {nullptr, 0};
      }
    }
  }
  close_partition();
  return result;
}

int upgrade_partition(const upgrade_info *entry, int partition_num) {
  clear_partition_state(partition_num);

  fota_log("<<<<<<<<<<<begin  Upgrade %s>>>>>>>>>>>>\n", entry->partition_name);
  int result = -1;
  if (init_partition_device_data(entry) != 0) {
    fota_log("Init device data error! partition name:%s\n", entry->partition_name);
  } else {
    switch (g_partition_device_data.upgrade_type) {
      case PARTITION_UPGRADE_DIFF:
      case PARTITION_UPGRADE_DIFF_OTHER:
        result = upgrade_diff();
        break;
      case PARTITION_UPGRADE_OVERRIDE:
        result = upgrade_override();
        break;
      case PARTITION_UPGRADE_FS:
        if (entry->upgrade_type != UPGRADE_TYPE_FS) {
          fota_log("Partition type is not FS, but upgrade type is fs, invalid!\n");
        } else {
          result = upgrade_fs();
        }
        break;
      default:
        // Leaving the partition as it is would boot mixed firmware: fail the pass.
        fota_log("Unknown upgrade type:%d!\n", g_partition_device_data.upgrade_type);
        break;
    }
  }
  close_partition();
  fota_log("<<<<<<<<<<<end  Upgrade %s, result :%d>>>>>>>>>>>>\n", entry->partition_name, result);
  return result;
}

namespace {

void fill_from_record(const partition_head_info *record, int n) {
  partition_device_data &d = g_partition_device_data;
  std::memcpy(d.name, record->name, sizeof d.name - 1);
  d.name[sizeof d.name - 1] = '\0';
  d.upgrade_type = static_cast<int>(record->upgrade_type);
  d.partition_type = static_cast<int>(record->partition_type);
  d.len = static_cast<int>(record->len);
  d.offset = static_cast<int>(record->offset);
  d.zipped = static_cast<int>(record->zipped);
  d.size_src = static_cast<int>(record->size_src);
  d.size_dst = static_cast<int>(record->size_dst);
  auto *mutable_record = const_cast<partition_head_info *>(record);
  std::memcpy(d.digests, partition_src_hash(mutable_record), n);
  std::memcpy(d.digests + n, partition_dst_hash(mutable_record), n);
  d.partition_count = static_cast<int>(get_delta_info()->head->partition_num);
}

std::string real_partition_name(const char *name) { return std::string(name, real_name_length(name)); }

// A check for a later pass or the verification reads a file-list partition
// where it is mounted already: remounting it read-write, as a pass does, would
// change the running system until its next boot. False when it is not mounted.
bool read_where_mounted(const upgrade_info *entry) {
  int n = 0;
  const partition_head_info *record = find_record(entry->partition_name, &n);
  char exist[sizeof g_partition_device_data.mount_point] = {};
  if (record == nullptr || find_exist_point(real_partition_name(entry->partition_name).c_str(), exist,
                                            sizeof exist) != 0)
    return false;
  fill_from_record(record, n);
  std::memcpy(g_partition_device_data.mount_point, exist, sizeof exist);
  fota_log("partition %s is read where it is mounted, %s\n", entry->partition_name, exist);
  return true;
}

}  // namespace

int init_partition_device_data(const upgrade_info *entry) {
  int n = 0;
  const partition_head_info *record = find_record(entry->partition_name, &n);
  if (record == nullptr) return -1;
  fill_from_record(record, n);
  partition_device_data &d = g_partition_device_data;

  switch (entry->upgrade_type) {
    case UPGRADE_TYPE_PARTITION:
      if (get_partition_update_info(entry->partition_name, &d) != 0) {
        fota_log("Failed to get update info, %s!\n", entry->partition_name);
        return -1;
      }
      return 0;
    case UPGRADE_TYPE_FS:
      if (upgrade_fs_init_fs_mount_info(entry) != 0) {
        fota_log("Get partition mount info fail, partition name: %s!\n", entry->partition_name);
        return -1;
      }
      return 0;
    default:
      fota_log("Unknown upgrade type:%d\n", entry->upgrade_type);
      return -1;
  }
}

int upgrade_fs_init_fs_mount_info(const upgrade_info *entry) {
  if (entry == nullptr || entry->partition_name == nullptr) {
    fota_log("Invalide input para, null point!\n");
    return -1;
  }
  const char *name = entry->partition_name;
  std::unique_ptr<char, decltype(&std::free)> real_name(strndup(name, real_name_length(name)), std::free);
  if (real_name == nullptr) {
    fota_log("malloc name failed !\n");
    return -1;
  }
  fota_log("partition_name:%s, real_name:%s \n\n", name, real_name.get());

  const char *mount_point = get_fs_mount_point(real_name.get());
  const char *mount_type = get_fs_mount_type(real_name.get());
  if (mount_point == nullptr || mount_type == nullptr) {
    fota_log("Get partition mout point [%p], or mout type [%p] fail!\n", static_cast<const void *>(mount_point),
             static_cast<const void *>(mount_type));
    return -1;
  }
  if (access(mount_point, R_OK) != 0 && mkdir(mount_point, 0700) != 0) {
    fota_log("mkdir %s error\n", mount_point);
    return -1;
  }
  if (mount_fs_partition(real_name.get(), mount_point, mount_type, get_update_system()) != 0) {
    fota_log("mount partition %s failed\n", real_name.get());
    return -1;
  }
  std::snprintf(g_partition_device_data.mount_point, sizeof g_partition_device_data.mount_point, "%s", mount_point);
  if (get_mtd_partition_update_info(real_name.get(), &g_partition_update_info) != 0) {
    fota_log("Failed to get update info, %s!\n", real_name.get());
    return -1;
  }
  return 0;
}

// On success the caller owns the buffer; on failure it is already freed. The old buf->data is
// overwritten, so it must not own memory. At least one byte is requested, because malloc(0) may
// return null and look like a failure.
int upgrade_common_get_data_from_src_partition(int size, data_buffer *buf) {
  buf->data = static_cast<uint8_t *>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
  buf->len = 0;
  if (buf->data == nullptr) {
    fota_log("Malloc for mtd src data failed, malloc size:%d!\n", size);
    return -1;
  }
  if (read_mtd_partition_data(&g_partition_update_info, size, buf) != 0) {
    fota_log("read partition data failed!\n");
    free_data_buffer(buf);
    return -1;
  }
  return 0;
}

int upgrade_common_get_data_from_backup_file(int size, data_buffer *buf) {
  buf->data = static_cast<uint8_t *>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
  buf->len = 0;
  if (buf->data == nullptr) {
    fota_log("Malloc for mtd src data failed, malloc size:%d!\n", size);
    return -1;
  }
  int backup_size = get_backup_file_size();
  // The size must match exactly, so a longer file is refused like a shorter one. The contents are
  // not checked here; upgrade_diff compares the digest afterwards.
  if (backup_size != size) {
    fota_log("backup file data not enough, backup file size:%d, current_partition_head_info->size_src:%d!\n",
             backup_size, size);
    free_data_buffer(buf);
    return -1;
  }
  if (get_data_from_backup_file(size, buf) != 0) {
    fota_log("get_data_from_backup_file failed!\n");
    free_data_buffer(buf);
    return -1;
  }
  return 0;
}

int upgrade_diff() {
  partition_device_data &d = g_partition_device_data;
  (void)check_image_half_upgrade(d.partition_num);
  char hash_type = get_hash_type();
  if (digest_length() == 0) {
    fota_log("Wrong hash type:%c\n", hash_type);
    return -1;
  }
  // Digests and writes go through the raw NAND device; nothing else can be patched in place.
  if (d.partition_type != PARTITION_TYPE_MTD) {
    fota_log("Image diff needs a raw NAND partition, %s has device type %d\n", d.name, d.partition_type);
    return -1;
  }

  owned_buffer source;
  bool source_whole = false;  // the partition still holds the source
  bool source_digested = false;  // source holds exactly the bytes the tool digested
  Holds holds = Holds::kNeither;
  if (g_checked.partition_num == d.partition_num) {
    // Classified before the pass's first write, and nothing has written it since.
    holds = g_checked.holds;
    source.buf = g_checked.bytes.buf;
    g_checked.bytes.buf = {nullptr, 0};
    forget_checked_image();
    source_digested = holds == Holds::kSource;
  } else {
    bool read_once = false;
    holds = classify(&source, &read_once);
    source_digested = read_once && holds == Holds::kSource;
  }
  if (holds == Holds::kTarget) {
    fota_log("partiton (%s) already upgraded\n", d.name);
    return 0;
  }
  if (holds == Holds::kSource) {
    fota_log("Partiton (%s) not corrupt,load from src partition\n", d.name);
    if (!source_digested && upgrade_common_get_data_from_src_partition(d.size_src, &source.buf) != 0) {
      fota_log("Get src partition data failed\n");
      return -1;
    }
    // The source must be safe in the backup before the partition is erased: each
    // attempt reads the backup back and checks its length and digest.
    int attempt = 0;
    for (; attempt < kBackupTries; ++attempt) {
      if (backup_partition_or_file_data(nullptr, source.buf.data, static_cast<uint32_t>(d.size_src)) == 0 &&
          check_data_backup(static_cast<uint32_t>(d.size_src), src_digest()) == 0)
        break;
    }
    if (attempt == kBackupTries) {
      fota_log("Backup partition (%s) to file fail!\n", d.name);
      return -1;
    }
    fota_log("Backup partition (%s) to file success in count:%d!\n", d.name, attempt);
    source_whole = true;
  } else {
    fota_log("partiton (%s) corrupt,load data from backup file\n", d.name);
    free_data_buffer(&source.buf);
    if (upgrade_common_get_data_from_backup_file(d.size_src, &source.buf) != 0) {
      fota_log("Get backup data failed\n");
      return -1;
    }
  }

  // Bytes the tool has just digested in this very buffer need no second digest.
  if (!source_digested &&
      check_buffer_hash(source.buf.data, static_cast<uint32_t>(d.size_src), src_digest()) != 0) {
    fota_log("check src partition_data hash failed\n");
    return -1;
  }
  owned_buffer patch;
  if (get_decompressed_partition_data_by_name(d.name, &patch.buf) != 0) {
    fota_log("Get partition delta data failed\n");
    return -1;
  }
  if (set_private_info_partition_upgrading_and_backup_hash(nullptr, d.partition_num, UPGRADE_TYPE_PARTITION, -1, src_digest()) != 0) {
    fota_log("set_private_info_partition_upgrading_and_backup hash failed\n");
    return -1;
  }
  // Until the erase the partition is whole: a failure up to there takes the step
  // back, so the failure limit can give up with every partition whole.
  auto untouched_failure = [&] {
    if (source_whole) set_private_info_partition_not_started(d.partition_num);
    return -1;
  };
  if (d.upgrade_type != PARTITION_UPGRADE_DIFF) {
    fota_log("Unknown diff type: %d\n", d.upgrade_type);
    return untouched_failure();
  }
  owned_image target;
  if (ApplyBSDiffPatch(source.buf.data, static_cast<size_t>(d.size_src), patch.buf.data, patch.buf.len, 0,
                       &target.data, &target.size) != 0) {
    fota_log("Get dst data failed\n");
    return untouched_failure();
  }
  // Checked before the erase: a wrong patch leaves the partition untouched.
  if (check_buffer_hash(target.data, static_cast<uint32_t>(target.size), dst_digest()) != 0) {
    fota_log("imgdiff check partition_data_dst hash failed\n");
    return untouched_failure();
  }
  if (!fits_good_blocks(target.size)) return untouched_failure();
  if (d.partition_type == PARTITION_TYPE_MTD && mtd_erase_partition(d.name) != 0) {
    fota_log("failed to erase mtd partition %s\n", d.name);
    return -1;
  }
  fota_log("partition (%s) erased, writing %zu bytes\n", d.name, target.size);
  int written = write_mtd_image_marking_bad(&g_partition_update_info, static_cast<int32_t>(target.size), target.data);
  if (written != 0) {
    fota_log("imgdiff write partition_data_dst failed\n");
    // Blocks gone bad for good: put the source back while it still fits, so the
    // device is left whole on its old firmware.
    if (write_mtd_image_marking_bad(&g_partition_update_info, d.size_src, source.buf.data) == 0) {
      fota_log("partition (%s) restored from the backup\n", d.name);
      set_private_info_partition_not_started(d.partition_num);
    }
    return -1;
  }
  if (set_private_info_finished_and_backup(nullptr, d.partition_num, UPGRADE_TYPE_PARTITION, -1) != 0) {
    fota_log("set_private_info_finished_and_backup failed\n");
    return -1;
  }
  return 0;
}

int upgrade_override() {
  partition_device_data &d = g_partition_device_data;
  owned_buffer image;
  if (get_decompressed_partition_data_by_name(d.name, &image.buf) != 0) {
    fota_log("handle_override_zipped_patch failed\n");
    return -1;
  }
  if (digest_length() == 0) {
    fota_log("Wrong hash type:%c\n", get_hash_type());
    return -1;
  }
  if (check_buffer_hash(image.buf.data, image.buf.len, dst_digest()) != 0) {
    fota_log("override check partition_data_dst hash failed\n");
    return -1;
  }
  if (!fits_good_blocks(image.buf.len)) return -1;
  if (set_private_info_partition_upgrading_and_backup_hash(nullptr, d.partition_num, UPGRADE_TYPE_PARTITION, -1, src_digest()) != 0) {
    fota_log("set_private_info_partition_upgrading_and_backup failed\n");
    return -1;
  }
  if (d.partition_type == PARTITION_TYPE_MTD && mtd_erase_partition(d.name) != 0) {
    fota_log("failed to erase mtd partition %s\n", d.name);
    return -1;
  }
  if (write_partition_data(&d, static_cast<int32_t>(image.buf.len), image.buf.data) != 0) {
    fota_log("override write partition_data_dst failed\n");
    return -1;
  }
  if (set_private_info_finished_and_backup(nullptr, d.partition_num, UPGRADE_TYPE_PARTITION, -1) != 0) {
    fota_log("set_private_info_finished_and_backup failed\n");
    return -1;
  }
  return 0;
}

