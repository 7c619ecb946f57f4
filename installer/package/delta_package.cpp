#include "installer/package/delta_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "installer/package/package_signature.h"
#include "installer/util/fota_log.h"

// Set only once the tables have loaded, so a failed init leaves it as it was. It owns the
// structure, its three buffers and the descriptor; pointers returned by the lookup and digest
// functions point into those buffers and end with deinit_delta_info.
delta_info *g_delta_info = nullptr;

namespace {

char g_delta_version = 0;
char g_hash_type = 0;

// Reads until count bytes or end of file; returns the bytes read or -1.
ssize_t read_full(int fd, void *buf, size_t count) {
  // One read may deliver less than asked, so the loop goes on from where the last one stopped. At
  // end of file the short count is returned, not an error; callers compare it with the size they
  // need, which catches both a cut file and -1.
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, static_cast<char *>(buf) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Text fields need not be terminated inside their field; reading stops at the
// end of the buffer that holds them.
int text_bound(const void *field, const void *buffer, size_t buffer_size) {
  // The result serves as the precision of %.*s: dst_version lies at offset 80 of the 224-byte
  // header, so at most 144 bytes are printed. A zero byte ends the text earlier; without one it
  // runs on into the fields that follow.
  auto used = static_cast<const char *>(field) - static_cast<const char *>(buffer);
  return static_cast<int>(buffer_size - static_cast<size_t>(used));
}

// Releases a half-built structure as well: calloc left the pointers not yet reached null, which
// free accepts and the test before the memset covers. The descriptor is left to the caller.
void free_delta_info(delta_info *info) {
  if (info->head != nullptr) std::memset(info->head, 0, kDeltaHeadSize);
  std::free(info->head);
  std::free(info->partitions);
  std::free(info->extras);
  std::free(info);
}

// Applied to the extra count too. It also bounds the allocations: 49 records of 192 bytes come to
// 9408, whatever 32-bit count the header carries.
bool partition_count_valid(uint32_t count) { return count >= 1 && count <= kMaxRecordCount; }

}  // namespace

// SHA-512 is the fallback for every character other than '0' and '1', including the 0 that
// read_delta_type_info returns for an unreadable type. Only the presence of the tool's path is
// tested; the tool is not run.
int check_hash_existence(char hash_type) {
  const char *path = "/usr/bin/sha512sum";
  const char *name = "sha512";
  if (hash_type == kHashTypeMd5) {
    path = "/usr/bin/md5sum";
    name = "md5";
  } else if (hash_type == kHashTypeSha256) {
    path = "/usr/bin/sha256sum";
    name = "sha256";
  }
  if (access(path, F_OK) == 0) {
    fota_log("fota supports %s\n", name);
    return 0;
  }
  fota_log("fota doesn't support %s, please make sure busybox's relative hash configuration is already done!\n",
           name);
  return -1;
}

// Reads the byte at base + 4, so base 0 gives the version at offset 4 and base 3 the hash type at
// offset 7. Byte 3 and the character '3' both come back as '3'. A failure returns 0, which differs
// from the digit '0'; whether a digit is a known version or type is left to the caller.
char read_delta_type_info(int fd, int base) {
  fota_log("Get delta fd = %d !\n", fd);
  if (lseek(fd, base + 4, SEEK_SET) < 0) {
    fota_log("Fail to seek file!\n");
    return 0;
  }
  unsigned char value = 0;
  ssize_t n = read(fd, &value, 1);
  if (lseek(fd, 0, SEEK_SET) < 0) {
    fota_log("Fail to seek file!\n");
    return 0;
  }
  if (n != 1) {
    fota_log("Fail to get delta type info, get len:%d\n", static_cast<int>(n));
    return 0;
  }
  fota_log("Succeed to get delta type info!\n");
  if (value <= 9) return static_cast<char>('0' + value);
  if (value >= '0' && value <= '9') return static_cast<char>(value);
  fota_log("Value of delta_type_info is wrong!\n");
  return 0;
}

int is_delta_file_valid(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    fota_log("stat  error:%d %s\n", fd, std::strerror(errno));
    return -1;
  }
  if (st.st_size < static_cast<off_t>(kDeltaHeadSize)) {
    fota_log("Delta file is too short[%ld], less than delta head info [%u]!\n", static_cast<long>(st.st_size),
             kDeltaHeadSize);
    return -1;
  }
  char magic[5] = {};
  ssize_t n = read_full(fd, magic, 4);
  if (n < 4) {
    fota_log("Get delta magic word fail, get len:%d\n", static_cast<int>(n));
    return -1;
  }
  if (std::strcmp(magic, "FOTA") != 0) {
    fota_log("Delta magic word invalid:%s\n", magic);
    return -1;
  }
  fota_log("Get delta magic word success!\n");
  return 0;
}

int init_delta_info(const char *path) {
  fota_log("<<<<<<<<<<<Init delta info>>>>>>>>>>>>\n");
  forget_package_signature();
  if (path == nullptr) {
    fota_log("Input para invalid, delta_file_path:%p\n", static_cast<const void *>(path));
    return -1;
  }
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    fota_log("Open delta file error:%s %s\n", path, std::strerror(errno));
    return -1;
  }
  if (is_delta_file_valid(fd) != 0) {
    close(fd);
    return -1;
  }

  char delta_version = read_delta_type_info(fd, 0);
  fota_log("Get delta_version = %c!\n", delta_version);
  char hash_type = read_delta_type_info(fd, 3);
  fota_log("Get hash_type = %c!\n", hash_type);
  if (check_hash_existence(hash_type) != 0) {
    close(fd);
    return -1;
  }
  (void)check_hash_existence(kHashTypeMd5);
  bool sha_tools = check_hash_existence(kHashTypeSha256) == 0 || check_hash_existence(kHashTypeSha512) == 0;
  char supported = sha_tools ? kDeltaVersionSha : kDeltaVersionMd5;
  if (delta_version != supported) {
    fota_log("Current fota_version doesn't match delta_version, fota_version is %c, while delta_version is %c!\n",
             supported, delta_version);
    close(fd);
    return -1;
  }

  auto *info = static_cast<delta_info *>(std::calloc(1, sizeof(delta_info)));
  if (info == nullptr) {
    close(fd);
    fota_log("Malloc for g_delta_info fail!\n");
    return -1;
  }
  info->fd = fd;

  auto fail = [&]() {
    close(fd);
    free_delta_info(info);
    fota_log_as("init_delta_info", "<<<<<<<<<<<Init delta info fail>>>>>>>>>>>>\n");
    return -1;
  };

  struct stat st {};
  if (stat(path, &st) != 0) {
    fota_log("stat  error:%s %s\n", path, std::strerror(errno));
    return fail();
  }
  info->file_size = static_cast<long>(st.st_size);
  if (lseek(fd, 0, SEEK_SET) < 0) {
    fota_log("Seek to file fail!\n");
    return fail();
  }

  info->head = static_cast<delta_head_info *>(std::calloc(1, kDeltaHeadSize));
  if (info->head == nullptr) {
    fota_log("Malloc delta head info failed, size:%d!\n", static_cast<int>(kDeltaHeadSize));
    return fail();
  }
  if (read_full(fd, info->head, kDeltaHeadSize) != static_cast<ssize_t>(kDeltaHeadSize)) {
    fota_log("Read delta file head info error:%s\n", std::strerror(errno));
    return fail();
  }
  info->head->delta_version = delta_version;
  info->head->hash_type = hash_type;

  uint32_t partition_num = info->head->partition_num;
  if (!partition_count_valid(partition_num)) {
    fota_log("There is no partition info in delta file!\n");
  } else {
    uint32_t record_size = partition_record_size(delta_version);
    size_t bytes = static_cast<size_t>(partition_num) * record_size;
    info->partitions = static_cast<unsigned char *>(std::calloc(1, bytes));
    if (info->partitions == nullptr) {
      fota_log("Malloc delta extra info failed, partition_num:%d, size:%d \n", static_cast<int>(partition_num),
               static_cast<int>(record_size));
      return fail();
    }
    if (read_full(fd, info->partitions, bytes) != static_cast<ssize_t>(bytes)) {
      fota_log("Read delta file partition info error:%s\n", std::strerror(errno));
      return fail();
    }
  }

  uint32_t extra_num = info->head->extra_num;
  if (!partition_count_valid(extra_num)) {
    fota_log("There is no extra info in delta file!\n");
  } else {
    size_t bytes = static_cast<size_t>(extra_num) * kExtraRecordSize;
    info->extras = static_cast<extra_info *>(std::calloc(1, bytes));
    if (info->extras == nullptr) {
      fota_log("Malloc delta extra info failed, exta_num:%d, size:%d \n", static_cast<int>(extra_num),
               static_cast<int>(kExtraRecordSize));
      return fail();
    }
    if (read_full(fd, info->extras, bytes) != static_cast<ssize_t>(bytes)) {
      fota_log("Read delta file head info error:%s\n", std::strerror(errno));
      return fail();
    }
  }

  g_delta_info = info;
  g_delta_version = delta_version;
  g_hash_type = hash_type;
  show_delta_head_info();
  if (delta_version == kDeltaVersionMd5)
    show_partition_info_md5();
  else
    show_partition_info_sha();
  show_extra_info();
  fota_log("<<<<<<<<<<<Init delta info success>>>>>>>>>>>>\n");
  return 0;
}

void deinit_delta_info() {
  forget_package_signature();
  delta_info *info = g_delta_info;
  if (info == nullptr) return;
  // Cleared as they go, so a failed close leaves no dangling record pointers.
  std::free(info->extras);
  info->extras = nullptr;
  std::free(info->partitions);
  info->partitions = nullptr;
  std::free(info->head);
  info->head = nullptr;
  if (close(info->fd) != 0) {
    fota_log("close delta file error!\n");
    return;
  }
  std::free(info);
  g_delta_info = nullptr;
  g_delta_version = 0;
  g_hash_type = 0;
}

delta_info *get_delta_info() { return g_delta_info; }

char get_delta_version() {
  return (g_delta_info != nullptr && g_delta_info->head != nullptr) ? g_delta_info->head->delta_version : 0;
}

char get_hash_type() {
  return (g_delta_info != nullptr && g_delta_info->head != nullptr) ? g_delta_info->head->hash_type : 0;
}

// With no package open get_hash_type returns 0, whose length is 0, so this one test also keeps the
// last line from following a null pointer. The digest is in raw form; its length follows from the
// hash type.
unsigned char *get_delta_hash() {
  char hash_type = get_hash_type();
  if (hash_type_length(hash_type) == 0) {
    fota_log("Wrong hash type:%c\n", hash_type);
    return nullptr;
  }
  return g_delta_info->head->hash;
}

partition_head_info *get_partition_head_info_by_name(const char *name) {
  if (name == nullptr) {
    fota_log("Input para invalid, null point!\n");
    return nullptr;
  }
  delta_info *info = g_delta_info;
  if (info == nullptr || info->head == nullptr || info->head->partition_num == 0 || info->partitions == nullptr) {
    fota_log("Invalid delta partition info!\n");
    return nullptr;
  }
  uint32_t stride = partition_record_size(info->head->delta_version);
  std::string_view wanted(name);
  for (uint32_t i = 0; i < info->head->partition_num; ++i) {
    auto *record = reinterpret_cast<partition_head_info *>(info->partitions + i * stride);
    // Whole names are compared, so root does not match rootfs, and a name filling all 32 bytes
    // needs no terminator. The first match wins when names repeat.
    if (std::string_view(record->name, strnlen(record->name, sizeof record->name)) == wanted) return record;
  }
  return nullptr;
}

unsigned char *partition_src_hash(partition_head_info *record) {
  if (get_delta_version() == kDeltaVersionMd5) return reinterpret_cast<partition_info_md5 *>(record)->src_md5;
  return reinterpret_cast<partition_info_sha *>(record)->src_hash;
}

unsigned char *partition_dst_hash(partition_head_info *record) {
  if (get_delta_version() == kDeltaVersionMd5) return reinterpret_cast<partition_info_md5 *>(record)->dst_md5;
  return reinterpret_cast<partition_info_sha *>(record)->dst_hash;
}

void show_hash_hex(int len, const char *label, const unsigned char *bytes) {
  char hash_type = get_hash_type();
  int n = hash_type_length(hash_type);
  if (n == 0) {
    fota_log("Wrong hash type:%c\n", hash_type);
    return;
  }
  if (len != n && len != 2 * n) {
    fota_log("Invalid hash len: %d\n", len);
    return;
  }
  // 64 bytes at three characters each plus the terminator make 193. A SHA-512 hex length of 128 is
  // accepted but cut to its first 64 bytes.
  char text[193] = {};
  int shown = len > 64 ? 64 : len;
  for (int i = 0; i < shown; ++i) std::snprintf(text + 3 * i, sizeof text - 3 * i, "%02x ", bytes[i]);
  fota_log("%s:%s\n", label, text);
}

void show_delta_head_info() {
  const delta_head_info *head = g_delta_info->head;
  fota_log("magic:%.*s\n", text_bound(head->magic, head, kDeltaHeadSize), head->magic);
  fota_log("hash type:%c\n", head->hash_type);
  fota_log("delta version:%c\n", head->delta_version);
  int n = hash_type_length(head->hash_type);
  if (n == 0) {
    fota_log("Wrong hash type:%c\n", head->hash_type);
    return;
  }
  show_hash_hex(n, "hash", head->hash);
  fota_log("src version:%.*s\n", text_bound(head->src_version, head, kDeltaHeadSize), head->src_version);
  fota_log("dst version:%.*s\n", text_bound(head->dst_version, head, kDeltaHeadSize), head->dst_version);
  fota_log("partition num:%d\n", static_cast<int>(head->partition_num));
  fota_log("extra num:%d\n", static_cast<int>(head->extra_num));
}

namespace {

// Common lines of one partition record; `table` and `table_size` bound its name.
void show_partition_fields(const partition_head_info *record, const unsigned char *table, size_t table_size,
                           const char *name) {
  fota_log_as(name, "----------------------------\n");
  fota_log_as(name, "partition name:%.*s\n", text_bound(record->name, table, table_size), record->name);
  fota_log_as(name, "partition len:%d\n", static_cast<int>(record->len));
  fota_log_as(name, "partition offset:%d\n", static_cast<int>(record->offset));
  fota_log_as(name, "partition upgrade_type:%d\n", static_cast<int>(record->upgrade_type));
  fota_log_as(name, "partition zipped:%d\n", static_cast<int>(record->zipped));
  fota_log_as(name, "partition size_src:%d\n", static_cast<int>(record->size_src));
  fota_log_as(name, "partition size_dst:%d\n", static_cast<int>(record->size_dst));
}

}  // namespace

void show_partition_info_md5() {
  const delta_info *info = g_delta_info;
  // partition_num can be 50 with no table loaded, so the count is taken as 0 whenever the pointer
  // is null.
  uint32_t count = info->partitions != nullptr ? info->head->partition_num : 0;
  size_t table_size = static_cast<size_t>(count) * kPartitionRecordSizeV2;
  for (uint32_t i = 0; i < count; ++i) {
    auto *record = reinterpret_cast<const partition_info_md5 *>(info->partitions + i * kPartitionRecordSizeV2);
    show_partition_fields(&record->head, info->partitions, table_size, __func__);
    show_hash_hex(16, "src_md5", record->src_md5);
    show_hash_hex(16, "dst_md5", record->dst_md5);
  }
  fota_log("----------------------------\n");
}

void show_partition_info_sha() {
  const delta_info *info = g_delta_info;
  uint32_t count = info->partitions != nullptr ? info->head->partition_num : 0;
  size_t table_size = static_cast<size_t>(count) * kPartitionRecordSizeV3;
  char hash_type = info->head->hash_type;
  for (uint32_t i = 0; i < count; ++i) {
    auto *record = reinterpret_cast<const partition_info_sha *>(info->partitions + i * kPartitionRecordSizeV3);
    show_partition_fields(&record->head, info->partitions, table_size, __func__);
    switch (hash_type) {
      case kHashTypeMd5: fota_log("enter md5\n"); break;
      case kHashTypeSha256: fota_log("enter sha256\n"); break;
      case kHashTypeSha512: fota_log("enter sha512\n"); break;
      // Reached on the first record, as one type holds for the whole package: that record's common
      // fields are logged, then the listing stops without the closing line.
      default:
        fota_log("Wrong hash type:%c\n", hash_type);
        return;
    }
    int n = hash_type_length(hash_type);
    show_hash_hex(n, "src_hash", record->src_hash);
    show_hash_hex(n, "dst_hash", record->dst_hash);
  }
  fota_log("----------------------------\n");
}

void show_extra_info() {
  const delta_info *info = g_delta_info;
  uint32_t count = info->extras != nullptr ? info->head->extra_num : 0;
  size_t table_size = static_cast<size_t>(count) * kExtraRecordSize;
  auto *table = reinterpret_cast<const unsigned char *>(info->extras);
  for (uint32_t i = 0; i < count; ++i) {
    const extra_info &record = info->extras[i];
    fota_log("----------------------------\n");
    fota_log("partition name:%.*s\n", text_bound(record.name, table, table_size), record.name);
    fota_log("partition len:%d\n", static_cast<int>(record.len));
    fota_log("partition offset:%d\n", static_cast<int>(record.offset));
    fota_log("partition zipped:%d\n", static_cast<int>(record.zipped));
  }
  fota_log("----------------------------\n");
}
