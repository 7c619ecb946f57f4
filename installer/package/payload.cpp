/*
 * Looks up a record by name in the open package's tables and turns its offset, length and zipped
 * flag into a heap buffer for the caller. Both unpacking lookups end in
 * get_decompressed_delta_data, while the lookup for stored payloads allocates and reads by itself.
 * Both routes go through read_stored, which checks the bytes it has just read. The functions
 * depend on g_delta_info, the shared state of the open package, and report failure while it is
 * null.
 */
#include "installer/package/payload.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "installer/package/delta_package.h"
#include "installer/package/package_signature.h"
#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"
#include "installer/util/zip_path.h"

namespace {

constexpr size_t kPathBytes = 256;

// Both partition reads refuse a package of another version before they search its records; the
// extra lookup has no such test.
bool version_has_records(char version) { return version == kDeltaVersionMd5 || version == kDeltaVersionSha; }

// Positioned read of a stored block into a new buffer; offsets past 2 GiB are
// beyond what the file layer can address and fail like a short file. What is
// read is checked here, before anyone acts on it: the file may have changed
// since the signature check.
int read_stored(const char *name, uint32_t offset, uint32_t len, data_buffer *out) {
  // Without this test an offset such as 0x80000000 would turn negative in the cast below.
  if (offset > static_cast<uint32_t>(INT32_MAX)) return -1;
  if (get_data_from_file_by_fd(g_delta_info->fd, static_cast<int32_t>(offset), len, out) != 0) return -1;
  // The span is built from len because out->len is still 0 here; callers set it only once this
  // check has passed.
  return check_signed_payload(name, offset, std::span<const uint8_t>(out->data, len));
}

// Leaves null and 0 behind, so releasing twice, or releasing a buffer that was never allocated,
// does nothing.
void release(data_buffer *out) {
  std::free(out->data);
  out->data = nullptr;
  out->len = 0;
}

}  // namespace

// Overwrites out->data without freeing it, so the caller must have given up any earlier buffer
// first.
int get_decompressed_delta_data(const char *name, uint32_t offset, uint32_t len, uint32_t zipped, data_buffer *out) {
  // One spare byte: malloc(0) may give null, and an empty payload is not a failure.
  out->data = static_cast<uint8_t *>(std::malloc(len == 0 ? 1 : len));
  out->len = 0;
  if (out->data == nullptr) {
    fota_log("Malloc for delta data fail, malloc size:%d\n", static_cast<int>(len));
    return -1;
  }
  // The null test has to come first, since read_stored dereferences g_delta_info.
  if (g_delta_info == nullptr || read_stored(name, offset, len, out) != 0) {
    fota_log("Get partition data from delta fail!\n");
    release(out);
    return -1;
  }
  out->len = len;
  if (zipped == 0) return 0;

  char zip_path[kPathBytes] = {};
  if (get_fs_zip_file_path(name, zip_path, sizeof zip_path) != 0) {
    fota_log("Get temp zipped file path error!\n");
    release(out);
    return -1;
  }
  if (save_data_to_file(zip_path, out->data, out->len) != 0) {
    fota_log("Save data to file fail, file path: %s\n", zip_path);
    release(out);
    return -1;
  }
  // The stored copy goes before unpacking: peak memory is the larger of the two.
  release(out);
  if (decompress_zipped_file_to_memory(zip_path, out) != 0) {
    fota_log("Decompress zipped data from file fail, file path:%s\n", zip_path);
    release(out);
    return -1;
  }
  PELK_DeleteFile(nullptr, zip_path);
  return 0;
}

int get_decompressed_partition_data_by_name(const char *name, data_buffer *out) {
  out->data = nullptr;
  out->len = 0;
  if (g_delta_info == nullptr || !version_has_records(get_delta_version())) {
    fota_log("Fail to get decompressed partition data!\n");
    return -1;
  }
  partition_head_info *record = get_partition_head_info_by_name(name);
  if (record == nullptr) {
    fota_log("Could not find partition %s info in delta info!\n", name);
    return -1;
  }
  return get_decompressed_delta_data(name, record->offset, record->len, record->zipped, out);
}

int get_partition_delta_data_by_name(const char *name, data_buffer *out) {
  out->data = nullptr;
  out->len = 0;
  if (g_delta_info != nullptr && version_has_records(get_delta_version())) {
    partition_head_info *record = get_partition_head_info_by_name(name);
    // Returning directly is fine here: nothing has been allocated yet and out was emptied at the
    // top.
    if (record == nullptr) {
      fota_log("Could not find partition %s info in delta info!\n", name);
      return -1;
    }
    out->data = static_cast<uint8_t *>(std::malloc(record->len == 0 ? 1 : record->len));
    if (out->data == nullptr) {
      fota_log("Malloc for partition %s data fail, malloc len: %d\n", record->name, static_cast<int>(record->len));
    } else if (read_stored(name, record->offset, record->len, out) != 0) {
      fota_log("Get data from delta fail, partition name : %s\n", record->name);
    } else {
      fota_log("Get partition %s data success!\n", record->name);
      // The length is set only on success; the other branches fall through to the shared release
      // below.
      out->len = record->len;
      return 0;
    }
  }
  release(out);
  return -1;
}

extra_info *get_extra_head_info_by_name(const char *name) {
  if (name == nullptr) {
    fota_log("Input para invalid, null point!\n");
    return nullptr;
  }
  delta_info *info = g_delta_info;
  // A package with no extras ends here too, with a log line, whereas a search that finds no match
  // returns null silently and leaves the message to its caller.
  if (info == nullptr || info->head == nullptr || info->head->extra_num == 0 || info->extras == nullptr) {
    fota_log("Invalid delta partition info!\n");
    return nullptr;
  }
  for (uint32_t i = 0; i < info->head->extra_num; ++i) {
    extra_info *record = &info->extras[i];
    // The name field may lack a terminator; compare within its 32 bytes.
    if (strnlen(record->name, sizeof record->name) < sizeof record->name &&
        std::strcmp(record->name, name) == 0)
      return record;
  }
  return nullptr;
}

int get_decompressed_extra_data_by_name(const char *name, data_buffer *out) {
  out->data = nullptr;
  out->len = 0;
  extra_info *record = get_extra_head_info_by_name(name);
  if (record == nullptr) {
    fota_log("Could not find partition %s info in delta info!\n", name);
    return -1;
  }
  return get_decompressed_delta_data(name, record->offset, record->len, record->zipped, out);
}
