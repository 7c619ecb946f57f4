// The package builder's manifest: a JSON file naming the two firmware versions,
// the digest type, the partition lists of the two passes and, for every
// partition, its method, device kind and old and new images (or file trees,
// for a file-system partition), and the device's flash layout the images must
// fit. docs/manifest.md describes every field; the parser refuses fields it
// does not know (manifest_field_tables()).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosttools/pkgbuild/layout.h"
#include "hosttools/pkgwriter/package_writer.h"

namespace pkgbuild {

// Errors name the manifest, the field and, where one is involved, the file.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// automatic: the smaller of an image diff and the whole image, as the device's
// partition kind allows.
enum class Method { image_diff, overwrite, file_list, automatic };
enum class ZipMode { no, yes, when_smaller };

inline constexpr uint64_t kDefaultMemoryBudget = 8u << 20;

struct ListEntry {
  std::string name;
  int upgrade_type = UPGRADE_TYPE_PARTITION;  // or UPGRADE_TYPE_FS
};

struct MountEntry {
  std::string name, mount_point, mount_type;
};

struct PartitionSpec {
  std::string name;
  Method method = Method::automatic;
  uint32_t device = 0;  // 0 raw NAND, 1 KFTL, 2 MTD block
  ZipMode zip = ZipMode::when_smaller;
  std::string old_image;  // absolute paths; for file_list a folder or a tar or cpio archive
  std::string new_image;
  // file_list: the mount point the list's paths are relative to, and what the
  // device may hold in memory while it patches one file.
  std::string mount_point;
  uint64_t memory_budget = kDefaultMemoryBudget;
};

struct Manifest {
  std::string path;
  char delta_version = kDeltaVersionSha;
  char hash_type = kHashTypeSha256;
  std::string src_version, dst_version;
  uint32_t dictionary_cap = 4u << 20;
  std::vector<ListEntry> recovery, system;
  std::vector<MountEntry> mounts;
  std::vector<PartitionSpec> partitions;
  // The device the images were checked against; absent, sizes were not checked.
  std::optional<Layout> layout;
};

// The known fields of the manifest's objects ("manifest", "pass entry",
// "mounts[]", "partitions[]").
std::span<const FieldTable> manifest_field_tables();

// What the builder tells a person (not with --quiet).
inline constexpr const char *kNoLayoutWarning =
    "the manifest names no \"layout\": image sizes were not checked against a device's partitions";
inline constexpr const char *kDeltaVersion2Note =
    "delta version 2 (MD5 digests) installs only on a device whose installer has /usr/bin/md5sum and neither "
    "/usr/bin/sha256sum nor /usr/bin/sha512sum; a device with either of those accepts version 3 only and "
    "refuses this package";

// Parses and checks a manifest; image paths are taken relative to its folder.
// With a layout, every partition is checked against it.
Manifest load_manifest(const std::string &path);
Manifest parse_manifest(const std::string &text, const std::string &path, const std::string &base_dir);

// The text of the "partition_upgrade_info" section for the manifest's lists.
std::string upgrade_config_text(const Manifest &manifest);

struct PartitionReport {
  std::string name;
  const char *method;
  size_t old_size, new_size, payload_size;  // file_list: bytes of all files in the trees
  bool zipped;
  // file_list: lines by kind (D, DD, AD, A, AL, M) and changed files by way
  // (whole file, lzma image diff, bsdiff, in-place image diff).
  std::array<size_t, 6> lines{};
  std::array<size_t, 4> ways{};
  bool automatic = false;  // the method was "auto"'s choice
  std::string warning;     // for a person: a choice that costs bytes
};

// Told after each partition's payload is made, with the seconds it took: the
// work that takes the builder's time.
using ProgressFn = std::function<void(const PartitionReport &done, double seconds)>;

// Reads the images, makes the payloads and describes the package.
pkgwriter::PackageDescription build_description(const Manifest &manifest, std::vector<PartitionReport> *report,
                                                const ProgressFn &progress = {});

}  // namespace pkgbuild
