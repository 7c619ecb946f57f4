// A delta package read on the host for a person to look into: header, record
// tables, extra sections and the upgrade configuration, each checked against
// the file so that a damaged or cut package is named, never trusted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosttools/pkgwriter/package_writer.h"

namespace pkgcheck {

using pkgwriter::Bytes;
using ByteView = std::span<const uint8_t>;

// What is wrong with a package, naming the field or record and the values.
class PackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PartitionRecord {
  size_t index = 0;
  std::string name;
  uint32_t len = 0, offset = 0, upgrade_type = 0, zipped = 0, size_src = 0, size_dst = 0, partition_type = 0;
  Bytes src_hash, dst_hash;  // the hash type's digest length
};

struct ExtraRecord {
  size_t index = 0;
  std::string name;
  uint32_t len = 0, offset = 0, zipped = 0;
};

// The "partition_upgrade_info" section as the installer reads it.
struct UpgradeConfig {
  struct Entry {
    std::string name;
    int upgrade_type = 0;  // 1 device image, 2 file system
  };
  struct Mount {
    std::string name, mount_point, mount_type;  // the defaults have no mount type
  };
  std::vector<Entry> recovery, system;
  std::vector<Mount> mounts;
  // False when the section is missing or cannot be used: the installer then
  // takes its built-in lists, held here, and `problem` says why.
  bool from_package = false;
  std::string problem;

  // The mount entry of a file-system partition as the installer finds it: the
  // mount point by name prefix, the type by the exact name. Null when absent.
  const std::string *mount_point(const std::string &name) const;
  const std::string *mount_type(const std::string &name) const;
};

UpgradeConfig parse_upgrade_config(std::string_view text);
UpgradeConfig default_upgrade_config(std::string problem);

inline constexpr const char *kUpgradeConfigSection = "partition_upgrade_info";

struct Package {
  std::string path;
  Bytes bytes;  // the whole file
  char delta_version = 0, hash_type = 0;
  std::string src_version, dst_version;
  uint32_t partition_num = 0, extra_num = 0;  // as the header says
  Bytes stored_digest, computed_digest;
  std::vector<PartitionRecord> partitions;  // empty when the count is outside 1-49
  std::vector<ExtraRecord> extras;
  UpgradeConfig config;

  bool digest_holds() const { return stored_digest == computed_digest; }
  const PartitionRecord *partition(const std::string &name) const;  // the first of that name
  ByteView stored(const PartitionRecord &r) const { return ByteView(bytes).subspan(r.offset, r.len); }
  ByteView stored(const ExtraRecord &r) const { return ByteView(bytes).subspan(r.offset, r.len); }
};

// Reads and checks a package. Throws PackageError for anything the installer
// would refuse or that would make it read past the file; a package digest that
// does not hold is not an error here (digest_holds tells).
Package read_package(const std::string &path);
Package parse_package(Bytes bytes, const std::string &path);

// The one file of a zipped payload (the installer takes the first one listed),
// and every member of a file-list archive. Throw PackageError naming `what`.
Bytes unzip_single(ByteView zip, const std::string &what);
std::vector<std::pair<std::string, Bytes>> unzip_all(ByteView zip, const std::string &what);

const char *upgrade_type_name(uint32_t upgrade_type);  // "image_diff", "overwrite", "file_list", "unknown"
const char *partition_type_name(uint32_t partition_type);  // "mtd", "kftl", "mtdblock", "unknown"
const char *hash_type_name(char hash_type);
std::string hex(ByteView bytes);

void print_package(const Package &package, std::FILE *out);
// Stable keys: scripts read this. "damaged" is null, or for a package that
// cannot be read the reason, with "path", "bytes" and "digest.holds" false.
nlohmann::json package_json(const Package &package);
nlohmann::json damaged_json(const std::string &path, const std::string &reason);

// `fota_pkgbuild inspect PACKAGE [--json]`: 0 shown, 1 a damaged package
// (after the table when only its digest fails), 2 a usage error.
int inspect_command(const std::vector<std::string> &args);

}  // namespace pkgcheck
