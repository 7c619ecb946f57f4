// Layout of a delta package. Shared by the installer's reader and the host-side
// writer; each side has its own code over these definitions.
//
// All integers are 32-bit little-endian.
//
//   offset 0     header (224 bytes)
//   offset 224   partition table: partition_num records, 96 bytes ("2") or 192 ("3")
//   then         extra table: extra_num records of 48 bytes
//   then         payload area, addressed by absolute offsets from the records
//
// The package digest (header `hash`, in the header's hash type) covers every
// byte from offset 224 to the end of the file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/partition_kind.h"  // a record's partition_type

static_assert(std::endian::native == std::endian::little, "package records are used in place");

inline constexpr uint32_t kDeltaHeadSize = 224;
inline constexpr uint32_t kPartitionRecordSizeV2 = 96;
inline constexpr uint32_t kPartitionRecordSizeV3 = 192;
inline constexpr uint32_t kExtraRecordSize = 48;
inline constexpr uint32_t kMaxRecordCount = 49;
inline constexpr char kDeltaMagic[4] = {'F', 'O', 'T', 'A'};

// The header's delta_version: MD5 digests in 96-byte records, or digests of the
// header's hash type in 192-byte ones.
inline constexpr char kDeltaVersionMd5 = '2';
inline constexpr char kDeltaVersionSha = '3';

inline constexpr char kHashTypeMd5 = '0';
inline constexpr char kHashTypeSha256 = '1';
inline constexpr char kHashTypeSha512 = '2';

// Raw digest length for a hash type character, 0 for an unknown one.
constexpr int hash_type_length(char hash_type) {
  switch (hash_type) {
    case kHashTypeMd5: return 16;
    case kHashTypeSha256: return 32;
    case kHashTypeSha512: return 64;
    default: return 0;
  }
}

struct delta_head_info {
  char magic[4];
  char delta_version;  // kDeltaVersion* (a byte 0-9 is read as that digit)
  char reserved0[2];
  char hash_type;      // '0' MD5, '1' SHA-256, '2' SHA-512
  uint32_t partition_num;
  uint32_t extra_num;
  char src_version[64];
  char dst_version[64];
  unsigned char hash[64];  // package digest, first 16/32/64 bytes used
  unsigned char reserved1[16];
};
static_assert(sizeof(delta_head_info) == kDeltaHeadSize);
static_assert(offsetof(delta_head_info, partition_num) == 8);
static_assert(offsetof(delta_head_info, src_version) == 16);
static_assert(offsetof(delta_head_info, hash) == 144);

// A partition record's upgrade_type: how its payload is applied.
enum : uint32_t {
  PARTITION_UPGRADE_DIFF = 1,        // image patch
  PARTITION_UPGRADE_DIFF_OTHER = 2,  // another diff kind: backed up like one, then refused
  PARTITION_UPGRADE_OVERRIDE = 4,    // the whole image
  PARTITION_UPGRADE_FS = 8,          // file list
};

// The upgrade type a partition has in the upgrade configuration section's lists.
enum : int32_t {
  UPGRADE_TYPE_PARTITION = 1,  // upgraded as a device (image patch or overwrite)
  UPGRADE_TYPE_FS = 2,         // mounted and upgraded file by file
};

// The first 64 bytes, common to both record sizes.
struct partition_head_info {
  char name[32];
  uint32_t len;
  uint32_t offset;
  uint32_t upgrade_type;
  uint32_t zipped;
  uint32_t size_src;
  uint32_t size_dst;
  uint32_t partition_type;
  uint32_t reserved;
};
static_assert(sizeof(partition_head_info) == 64);

struct partition_info_md5 {
  partition_head_info head;
  unsigned char src_md5[16];
  unsigned char dst_md5[16];
};
static_assert(sizeof(partition_info_md5) == kPartitionRecordSizeV2);

struct partition_info_sha {
  partition_head_info head;
  unsigned char src_hash[64];
  unsigned char dst_hash[64];
};
static_assert(sizeof(partition_info_sha) == kPartitionRecordSizeV3);
static_assert(offsetof(partition_info_sha, dst_hash) == 128);

struct extra_info {
  char name[32];
  uint32_t len;
  uint32_t offset;
  uint32_t zipped;
  uint32_t reserved;
};
static_assert(sizeof(extra_info) == kExtraRecordSize);

constexpr uint32_t partition_record_size(char delta_version) {
  return delta_version == kDeltaVersionMd5 ? kPartitionRecordSizeV2 : kPartitionRecordSizeV3;
}

// The resume record (installer/resume/backup_info.h) is kept on disk too: its
// upgrade_type is one of UPGRADE_TYPE_* above, and its operation,
// file_operation and seg_operation fields each hold one of these steps.
enum : int32_t {
  RECORD_STEP_NOT_STARTED = 0,
  RECORD_STEP_UPGRADING = 1,
  RECORD_STEP_FINISHED = 2,
};
