/*
 * Turns the JSON text of a flash layout into a checked Layout and answers how large an image a
 * partition can hold. Loading reads the file and hands the text to the parser, which checks the
 * top object against its field table, then each partition in order, then the NV settings. The
 * field tables drive the type checks, supply the limits quoted in errors and are also handed out
 * to callers, so the rules and their wording stay together. The first problem throws LayoutError
 * with the field's path, and no partly filled layout is returned. The capacity functions rely on
 * the block and margin rules established during parsing.
 */
#include "hosttools/pkgbuild/layout.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "hosttools/pkgbuild/json_fields.h"

namespace pkgbuild {

namespace {

using json_fields::json;
using Checker = json_fields::Checker<LayoutError>;

// 2 to the power 40, the "1T" that the size limits in the field table speak of.
constexpr uint64_t kMaxSize = 1ull << 40;

// The columns are name, type, whether required, default and limits. The parser refers to the
// partitions row by its index 0, so that row has to stay first.
constexpr FieldRule kTopFields[] = {
    {"partitions", ValueType::array, "yes", "-", "at least one partition, in flash index order (mtd0 first)"},
    {"nv", ValueType::object, "no", "{}",
     "an object of NV settings files (\"cfg\"), each an object of setting names and string values"},
};

// The default column is text and is not read when a partition is parsed: erase and page start from
// the values in LayoutPartition, and the margin from kDefaultMargin. A changed default must
// therefore be changed in both places. The limits are quoted in error messages, so they have to
// agree with the checks in partition_of.
constexpr FieldRule kPartitionFields[] = {
    {"name", ValueType::string, "yes", "-", "1 to 31 characters without comma or line break, unique"},
    {"kind", ValueType::string, "yes", "-", "\"mtd\", \"kftl\", \"mtdblock\" or \"fs\""},
    {"size", ValueType::size, "yes", "-", "1 byte to 1T; for \"mtd\" and \"fs\" whole erase blocks"},
    {"erase", ValueType::size, "no", "128K", "1 byte to 1T, whole pages; \"mtd\" and \"fs\" only"},
    {"page", ValueType::size, "no", "2K", "1 byte to 1T; \"mtd\" and \"fs\" only"},
    {"bad", ValueType::array, "no", "[]", "distinct block numbers below size / erase; \"mtd\" and \"fs\" only"},
    {"margin", ValueType::integer, "no", "1", "0 to the partition's blocks less one; \"mtd\" only"},
    {"image", ValueType::string, "no", "-", "a file; \"mtd\", \"kftl\" and \"mtdblock\" only"},
    {"tree", ValueType::string, "no", "-", "a folder or a tar or cpio archive; \"fs\" only"},
    {"mount_point", ValueType::string, "no", "-", "non-empty, without comma or line break; \"fs\" only"},
    {"mount_type", ValueType::string, "no", "-", "non-empty, without comma or line break; \"fs\" only"},
};

constexpr FieldTable kTables[] = {
    {"layout", kTopFields},
    {"layout partitions[]", kPartitionFields},
};

// The kinds measured in erase blocks and pages, for which "erase", "page" and "bad" are accepted.
bool is_nand(PartitionKind kind) { return kind == PartitionKind::mtd || kind == PartitionKind::fs; }

const FieldRule &field(const char *name) { return Checker::rule(kPartitionFields, name); }

// A number of bytes, or digits with a K, M or G suffix.
uint64_t size_of(const Checker &c, const std::string &where, const json &v) {
  // The rule is looked up by the last part of the path, so "partitions[0].erase" finds "erase".
  // The path given must therefore end in a field name of the partition table.
  const FieldRule &rule = field(where.substr(where.rfind('.') + 1).c_str());
  uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    uint64_t unit = 1;
    // One suffix letter may follow the digits, and anything else after them is refused with the
    // hint. "512K" has 3 digits and a unit of 1024, giving 524288. An empty string skips both
    // branches and is caught by the digit count below.
    if (digits + 1 == s.size() && std::strchr("KMG", s.back()) != nullptr)
      unit = s.back() == 'K' ? 1u << 10 : s.back() == 'M' ? 1u << 20 : 1u << 30;
    else if (digits != s.size())
      c.fail(where, "expected a number of bytes or digits with a K, M or G suffix (\"512K\"), got " +
                        json_fields::describe(v));
    // A lone suffix such as "K" has no digits and fails here. Thirteen digits are as many as the
    // largest allowed size, 1099511627776, needs, and they keep stoull from throwing its own
    // out-of-range exception.
    if (digits == 0 || digits > 13) c.fail_value(where, rule, v);
    n = std::stoull(s.substr(0, digits)) * unit;
  } else {
    c.fail_value(where, rule, v);
  }
  // Zero is refused for numbers and strings alike, which matters because the erase and page sizes
  // are used as divisors later.
  if (n == 0 || n > kMaxSize) c.fail_value(where, rule, v);
  return n;
}

bool plain_name(const std::string &s) { return !s.empty() && s.find_first_of(",\n\r") == std::string::npos; }

// Relative paths are taken from base_dir, and the result is tidied as text only: "/work/layouts"
// with "../img/a.bin" gives "/work/img/a.bin". The file system is not asked, so links are not
// followed and a missing file is not noticed here.
std::string resolve(const std::string &base_dir, const std::string &p) {
  std::filesystem::path path(p);
  if (path.is_relative()) path = std::filesystem::path(base_dir) / path;
  return path.lexically_normal().string();
}

// The order of the steps matters. The table check comes first, so that the required fields can be
// read with the right type; the kind is settled next, because it decides which other fields apply;
// sizes follow, because the bad blocks and the margin are limited by the number of blocks.
LayoutPartition partition_of(const Checker &c, const json &e, const std::string &where, const std::string &base_dir) {
  c.check_object(e, where, kPartitionFields);
  LayoutPartition p;
  p.name = e["name"].get<std::string>();
  // The length is counted in bytes. A package record has 32 bytes for the name with its
  // terminating zero, which leaves 31.
  if (!plain_name(p.name) || p.name.size() > 31) c.fail_value(where + ".name", field("name"), e["name"]);

  // Maps the written kind to its enum value, the reverse of kind_name; a new kind needs a row here
  // and a case there.
  static constexpr struct {
    const char *name;
    PartitionKind kind;
  } kKinds[] = {{"mtd", PartitionKind::mtd},
                {"kftl", PartitionKind::kftl},
                {"mtdblock", PartitionKind::mtdblock},
                {"fs", PartitionKind::fs}};
  const std::string kind = e["kind"].get<std::string>();
  const auto *row = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto &k) { return kind == k.name; });
  if (row == std::end(kKinds)) c.fail_value(where + ".kind", field("kind"), e["kind"]);
  p.kind = row->kind;

  // A field that does not apply to the kind is refused, not ignored: it would
  // say something about the device that nothing acts on.
  auto applies = [&](const char *key, bool ok, const char *kinds) {
    if (e.contains(key) && !ok)
      c.fail(where + "." + key, std::string("applies to ") + kinds + " only, not \"" + kind + "\"");
  };
  applies("erase", is_nand(p.kind), "kinds \"mtd\" and \"fs\"");
  applies("page", is_nand(p.kind), "kinds \"mtd\" and \"fs\"");
  applies("bad", is_nand(p.kind), "kinds \"mtd\" and \"fs\"");
  applies("margin", p.kind == PartitionKind::mtd, "kind \"mtd\"");
  applies("image", p.kind != PartitionKind::fs, "kinds \"mtd\", \"kftl\" and \"mtdblock\"");
  for (const char *key : {"tree", "mount_point", "mount_type"})
    applies(key, p.kind == PartitionKind::fs, "kind \"fs\"");

  p.size = size_of(c, where + ".size", e["size"]);
  if (e.contains("erase")) p.erase = size_of(c, where + ".erase", e["erase"]);
  if (e.contains("page")) p.page = size_of(c, where + ".page", e["page"]);
  if (is_nand(p.kind)) {
    // Pages are checked before blocks, so the block size is known to be sound when the partition
    // size is divided by it. With 2K pages and 128K blocks, a block has 64 pages and a 1M
    // partition has 8 blocks.
    if (p.erase % p.page != 0)
      c.fail(where + ".erase", std::to_string(p.erase) + " bytes is not a whole number of pages of " +
                                   std::to_string(p.page));
    if (p.size % p.erase != 0)
      c.fail(where + ".size", std::to_string(p.size) + " bytes is not a whole number of erase blocks of " +
                                  std::to_string(p.erase));
  }
  // Computed for all kinds but used only for those with erase blocks, since "bad" and "margin"
  // have been refused for the others. For "mtd" it is at least 1, because the size is a non-zero
  // multiple of the block size, so blocks - 1 below cannot wrap.
  const uint64_t blocks = p.size / p.erase;
  if (e.contains("bad")) {
    std::set<uint64_t> seen;
    for (size_t i = 0; i < e["bad"].size(); ++i) {
      const std::string at = where + ".bad[" + std::to_string(i) + "]";
      const json &b = e["bad"][i];
      // The insertion stands last, so a value enters the set only after its type and range are
      // known to be good; a false result means that the block was listed before.
      if (!b.is_number_unsigned() || b.get<uint64_t>() >= blocks || !seen.insert(b.get<uint64_t>()).second)
        c.fail(at, "expected a block number below " + std::to_string(blocks) + ", each once, got " +
                       json_fields::describe(b));
      p.bad.push_back(b.get<uint64_t>());
    }
  }
  if (p.kind == PartitionKind::mtd) p.margin = kDefaultMargin;
  if (e.contains("margin")) p.margin = c.number(where + ".margin", field("margin"), e["margin"], 0, blocks - 1);
  // A margin given in the file is already limited to blocks - 1, so this catches the default: a
  // one-block partition with a margin of 1 would have no room for an image. The message points at
  // the size, as the file has no margin field to name.
  if (p.kind == PartitionKind::mtd && p.margin >= blocks)
    c.fail(where + ".size", "a partition of " + std::to_string(blocks) +
                                " block(s) leaves nothing beside a margin of " + std::to_string(p.margin) +
                                ": give \"margin\": 0 or more blocks");

  for (const char *key : {"mount_point", "mount_type"})
    if (e.contains(key) && !plain_name(e[key].get<std::string>())) c.fail_value(where + "." + key, field(key), e[key]);
  if (e.contains("image")) p.image = resolve(base_dir, e["image"].get<std::string>());
  if (e.contains("tree")) p.tree = resolve(base_dir, e["tree"].get<std::string>());
  if (e.contains("mount_point")) p.mount_point = e["mount_point"].get<std::string>();
  if (e.contains("mount_type")) p.mount_type = e["mount_type"].get<std::string>();
  return p;
}

}  // namespace

// Bare type names, where type_phrase in json_fields gives the worded form for error sentences. A
// new value type needs a case in both.
const char *type_name(ValueType type) {
  switch (type) {
    case ValueType::string: return "string";
    case ValueType::integer: return "integer";
    case ValueType::array: return "array";
    case ValueType::object: return "object";
    case ValueType::flag: return "true, false or string";
    case ValueType::path_or_object: return "string or object";
    case ValueType::size: return "integer or string";
  }
  return "";
}

const char *kind_name(PartitionKind kind) {
  switch (kind) {
    case PartitionKind::mtd: return "mtd";
    case PartitionKind::kftl: return "kftl";
    case PartitionKind::mtdblock: return "mtdblock";
    case PartitionKind::fs: return "fs";
  }
  return "";
}

// The pointer leads into the partitions vector and is valid only until that vector grows or goes
// away. Null means that no partition has the name.
const LayoutPartition *Layout::find(const std::string &name) const {
  for (const LayoutPartition &p : partitions)
    if (p.name == name) return &p;
  return nullptr;
}

// The prefix is put before field paths for a layout nested in another document and is expected to
// end in a separator character. Relative image and tree paths are resolved against base_dir.
// Syntax errors of the JSON library are caught and thrown again as LayoutError, so callers have
// one type to handle.
Layout parse_layout(const std::string &text, const std::string &origin, const std::string &base_dir,
                    const std::string &prefix) {
  Checker c(origin, prefix);
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error &e) {
    // These errors concern the whole text and no single field, so the last character of the prefix
    // is cut off: "layout." becomes "layout".
    throw LayoutError(origin + ": " + (prefix.empty() ? "" : prefix.substr(0, prefix.size() - 1) + ": ") +
                      "not valid JSON: " + e.what());
  }
  if (!root.is_object())
    throw LayoutError(origin + ": " + (prefix.empty() ? "" : prefix.substr(0, prefix.size() - 1) + ": ") +
                      "expected a JSON object at the top");
  c.check_object(root, "", kTopFields);

  Layout layout;
  layout.path = origin;
  const json &parts = root["partitions"];
  // The table check accepts an empty array, so the rule of at least one partition is enforced
  // here.
  if (parts.empty()) c.fail_value("partitions", kTopFields[0], parts);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string where = "partitions[" + std::to_string(i) + "]";
    LayoutPartition p = partition_of(c, parts[i], where, base_dir);
    // The search runs before the new partition is added, so it cannot find itself, and the pointer
    // is used before the vector can move. Subtracting the start of the vector gives the index of
    // the earlier entry for the message.
    if (const LayoutPartition *first = layout.find(p.name))
      c.fail(where + ".name", "\"" + p.name + "\" is already partitions[" +
                                  std::to_string(first - layout.partitions.data()) + "]");
    layout.partitions.push_back(std::move(p));
  }

  if (root.contains("nv")) {
    for (const auto &[file, settings] : root["nv"].items()) {
      const std::string where = "nv." + file;
      if (!plain_name(file) || file.find('/') != std::string::npos)
        c.fail(where, "a settings file name is non-empty, without '/', comma or line break");
      if (!settings.is_object()) c.fail(where, "expected an object of setting names and string values, got " +
                                                   json_fields::describe(settings));
      for (const auto &[key, value] : settings.items()) {
        if (key.empty() || key.find_first_of("=\n\r") != std::string::npos)
          c.fail(where + "." + key, "a setting name is non-empty, without '=' or line break");
        if (!value.is_string()) c.fail(where + "." + key, "expected a string, got " + json_fields::describe(value));
        // The entry for a settings file is created when its first setting is stored, so a file
        // given as an empty object leaves no entry in the layout.
        layout.nv[file][key] = value.get<std::string>();
      }
    }
  }
  return layout;
}

// The base folder is that of the layout file itself, made absolute, so its relative paths do not
// depend on the folder the tool is run from. An empty file passes the reading step and fails as
// invalid JSON.
Layout load_layout(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw LayoutError(path + ": cannot read: " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_layout(ss.str(), path, std::filesystem::absolute(path).parent_path().string());
}

// For "mtd" the margin blocks are held back: 1M in 128K blocks with a margin of 1 leaves 7 blocks,
// 917504 bytes. The margin must be smaller than the number of blocks or the subtraction would
// wrap; parsing ensures this, and a partition filled in by hand must keep to it.
uint64_t image_capacity(const LayoutPartition &p) {
  if (p.kind != PartitionKind::mtd) return p.size;
  return (p.size / p.erase - p.margin) * p.erase;
}

// An empty string means that the image fits, which includes an image of exactly the capacity.
std::string fit_problem(const LayoutPartition &p, uint64_t image_size) {
  const uint64_t capacity = image_capacity(p);
  if (image_size <= capacity) return {};
  const uint64_t over = image_size - capacity;
  std::string text = "the image of " + std::to_string(image_size) + " bytes is " + std::to_string(over) +
                     (over == 1 ? " byte" : " bytes") + " too large for partition \"" + p.name + "\"";
  if (p.kind == PartitionKind::mtd) {
    // The needed blocks are rounded up. With 128K blocks and a capacity of 917504, an image of
    // 917505 bytes is 1 byte too large and needs 8 blocks.
    const uint64_t blocks = p.size / p.erase, needed = (image_size + p.erase - 1) / p.erase;
    text += ": it needs " + std::to_string(needed) + " blocks of " + std::to_string(p.erase) +
            " bytes; the partition's " + std::to_string(blocks) + " less a margin of " + std::to_string(p.margin) +
            " hold " + std::to_string(capacity) + " bytes";
  } else {
    text += " of " + std::to_string(p.size) + " bytes";
  }
  return text;
}

// The span refers to constant arrays that live as long as the program, so callers may keep it.
std::span<const FieldTable> layout_field_tables() { return kTables; }

}  // namespace pkgbuild
