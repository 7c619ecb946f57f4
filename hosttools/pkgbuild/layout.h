// A device's flash layout: its partitions in flash index order (the first is
// mtd0), their kind and geometry, and what a simulated device holds at its
// creation. The package builder checks that every image fits its partition;
// the simulated device and the builder's other commands read the same file.
// The fields are those of layout_field_tables(); docs/manifest.md describes them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pkgbuild {

// ---- known fields of a JSON object (manifest and layout alike)

enum class ValueType { string, integer, array, object, flag, path_or_object, size };

// As the reference writes it: "string", "integer", "true, false or string"...
const char *type_name(ValueType type);

struct FieldRule {
  const char *name;
  ValueType type;
  const char *required;  // "yes", "no", or the methods that need it ("image_diff, overwrite")
  const char *fallback;  // the default; "-" when there is none
  const char *limits;    // what a value may be, as errors and the reference say it
};

struct FieldTable {
  const char *object;  // "layout", "layout partitions[]"...
  std::span<const FieldRule> fields;
};

// ---- the layout

// Errors name the file (or the manifest holding the layout), the field and the rule.
class LayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class PartitionKind { mtd, kftl, mtdblock, fs };

const char *kind_name(PartitionKind kind);

inline constexpr uint64_t kDefaultErase = 128u << 10;
inline constexpr uint64_t kDefaultPage = 2u << 10;
inline constexpr uint64_t kDefaultMargin = 1;  // blocks, raw NAND ("mtd") only

struct LayoutPartition {
  std::string name;
  PartitionKind kind = PartitionKind::mtd;
  uint64_t size = 0;
  uint64_t erase = kDefaultErase;  // "mtd" and "fs"
  uint64_t page = kDefaultPage;
  std::vector<uint64_t> bad;  // physical bad blocks of a simulated device
  uint64_t margin = 0;        // blocks kept spare for blocks going bad ("mtd")
  // What a simulated device holds at creation; absolute paths, empty when absent.
  std::string image, tree;
  std::string mount_point, mount_type;
};

struct Layout {
  std::string path;  // the layout file, or the manifest that holds it inline
  std::vector<LayoutPartition> partitions;
  // Settings a simulated NV service starts with: file ("cfg") -> name -> value.
  std::map<std::string, std::map<std::string, std::string>> nv;

  const LayoutPartition *find(const std::string &name) const;
};

// Reads a layout file; paths in it are relative to its folder.
Layout load_layout(const std::string &path);
// Parses a layout's JSON text. Errors read "ORIGIN: PREFIXfield: what", so that
// a layout held inline by a manifest names it and the field ("layout.partitions[1].erase").
Layout parse_layout(const std::string &text, const std::string &origin, const std::string &base_dir,
                    const std::string &prefix = "");

// The largest image the partition takes: for raw NAND its blocks less the
// margin, whole blocks only (bad blocks of a real device are unknown here).
uint64_t image_capacity(const LayoutPartition &partition);

// Why an image of that many bytes does not fit the partition, with by how many
// bytes it is too large; empty when it fits.
std::string fit_problem(const LayoutPartition &partition, uint64_t image_size);

// The known fields of the layout's objects.
std::span<const FieldTable> layout_field_tables();

}  // namespace pkgbuild
