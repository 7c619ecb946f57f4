/*
 * Turns a manifest's JSON text into a checked Manifest and that into the description a package is
 * written from. parse_manifest() fills the Manifest in a fixed order, because the partition checks
 * look into the pass lists and mounts read before them, and the checks across partitions run last.
 * Problems in the manifest surface as ManifestError with the file and field. build_description()
 * then reads the images or trees again by path, builds one entry per partition in manifest order
 * and adds the upgrade configuration text. It relies on the rules the parser enforced, such as
 * names without commas.
 */
#include "hosttools/pkgbuild/manifest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "common/partition_kind.h"
#include "hosttools/patchgen/patchgen.h"
#include "hosttools/pkgbuild/json_fields.h"
#include "hosttools/pkgwriter/zip_payload.h"
#include "hosttools/pkgbuild/tree_fit.h"
#include "hosttools/treediff/treediff.h"
#include "installer/util/zip_path.h"

namespace pkgbuild {

namespace {

using json = nlohmann::json;
using pkgwriter::Bytes;
using Checker = json_fields::Checker<ManifestError>;

// The limits column is text for errors and the reference; nothing parses it. The numbers are
// enforced separately in the code below, for instance 63 characters and 4096 to 1u << 30 in
// parse_manifest(), so a changed limit has to be changed in both places.
constexpr FieldRule kTopFields[] = {
    {"src_version", ValueType::string, "yes", "-", "1 to 63 characters"},
    {"dst_version", ValueType::string, "yes", "-", "1 to 63 characters"},
    {"delta_version", ValueType::integer, "yes", "-", "2 or 3; 2 only with \"hash\": \"md5\""},
    {"hash", ValueType::string, "yes", "-", "\"md5\", \"sha256\" or \"sha512\""},
    {"dictionary_cap", ValueType::integer, "no", "4194304", "4096 to 1073741824 bytes"},
    {"layout", ValueType::path_or_object, "no", "-",
     "a layout file, relative to the manifest, or a layout object; without it sizes are not checked"},
    {"recovery", ValueType::array, "yes", "-", "at most 50 pass entries"},
    {"system", ValueType::array, "yes", "-", "at most 50 pass entries"},
    {"mounts", ValueType::array, "no", "[]", "at most 50 objects"},
    {"partitions", ValueType::array, "yes", "-", "1 to 49 objects"},
};

// list_of() refers to these rows by index, 0 for the name and 1 for the type, so their order must
// be kept.
constexpr FieldRule kPassEntryFields[] = {
    {"name", ValueType::string, "yes", "-", "1 to 31 characters without comma or line break"},
    {"type", ValueType::string, "no", "\"partition\"", "\"partition\" or \"fs\""},
};

// parse_manifest() loops over these rows and reads each field as a string that must pass
// plain_name(). A field of another type or with other rules added here would need that loop
// changed.
constexpr FieldRule kMountFields[] = {
    {"name", ValueType::string, "yes", "-", "non-empty, without comma or line break"},
    {"mount_point", ValueType::string, "yes", "-", "non-empty, without comma or line break"},
    {"mount_type", ValueType::string, "yes", "-", "non-empty, without comma or line break"},
};

// "required" names the methods that need a field when not all do.
constexpr FieldRule kPartitionFields[] = {
    {"name", ValueType::string, "yes", "-", "1 to 31 characters without comma or line break, unique"},
    {"method", ValueType::string, "no", "\"auto\"", "\"auto\", \"image_diff\", \"overwrite\" or \"file_list\""},
    {"device", ValueType::string, "auto, image_diff, overwrite", "-",
     "\"mtd\" or \"kftl\" (\"mtdblock\" is refused: the installer writes no image to it); \"mtd\" for image_diff; "
     "not with file_list"},
    {"old", ValueType::string, "image_diff, file_list", "-",
     "an image file; for file_list a folder or a tar or cpio archive"},
    {"new", ValueType::string, "yes", "-", "a non-empty image file; for file_list a folder or a tar or cpio archive"},
    {"zipped", ValueType::flag, "no", "\"auto\"", "true, false or \"auto\"; not with file_list"},
    {"memory_budget", ValueType::integer, "no", "8388608", "65536 to 4294967296 bytes; file_list only"},
};

// The rows hold spans over the arrays above, which have static storage, so the views stay valid
// for the whole run.
constexpr FieldTable kTables[] = {
    {"manifest", kTopFields},
    {"pass entry", kPassEntryFields},
    {"mounts[]", kMountFields},
    {"partitions[]", kPartitionFields},
};

// These two fetch a field's row by name, so that an error message quotes the same limits text as
// the reference.
const FieldRule &top(const char *name) { return Checker::rule(kTopFields, name); }
const FieldRule &part(const char *name) { return Checker::rule(kPartitionFields, name); }

// Commas and line breaks are refused because upgrade_config_text() writes names and mount fields
// unescaped, separated by commas, one entry per line. A name such as "a,b" would be read back as
// two fields. The length is counted in bytes.
bool plain_name(const std::string &s, size_t max) {
  return !s.empty() && s.size() <= max && s.find_first_of(",\n\r") == std::string::npos;
}

// Whether the method needs the field: "yes", or the method among those named.
bool needed(const FieldRule &f, const std::string &method) {
  // The match has to end at a comma or at the end of the text. For "auto, image_diff, overwrite"
  // the method "auto" is found at 0 and is followed by a comma, so the field is needed;
  // "file_list" is not found, so it is not.
  const std::string required = f.required;
  if (required == "yes") return true;
  size_t at = required.find(method);
  return required != "no" && at != std::string::npos &&
         (at + method.size() == required.size() || required[at + method.size()] == ',');
}

// Reads one pass list. An entry is either a plain string, which keeps the default upgrade type, or
// an object that can set the type to "fs". A name repeated within the list is refused here; a name
// present in both lists is left to check_passes().
std::vector<ListEntry> list_of(const Checker &c, const json &root, const char *key) {
  const json &list = root[key];
  if (list.size() > 50)
    c.fail(key, std::string("expected ") + top(key).limits + ", got " + std::to_string(list.size()));
  std::vector<ListEntry> out;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    const json &e = list[i];
    ListEntry entry;
    if (e.is_string()) {
      entry.name = e.get<std::string>();
      if (!plain_name(entry.name, 31)) c.fail_value(where, kPassEntryFields[0], e);
    } else if (e.is_object()) {
      c.check_object(e, where, kPassEntryFields);
      entry.name = e["name"].get<std::string>();
      if (!plain_name(entry.name, 31)) c.fail_value(where + ".name", kPassEntryFields[0], e["name"]);
      const std::string type = e.value("type", "partition");
      if (type == "fs")
        entry.upgrade_type = UPGRADE_TYPE_FS;
      else if (type != "partition")
        c.fail_value(where + ".type", kPassEntryFields[1], e["type"]);
    } else {
      c.fail(where, "expected a partition name or an object {\"name\", \"type\"}, got " + json_fields::describe(e));
    }
    // Compares with the entries accepted so far, so the message can give the index of the first
    // occurrence.
    for (size_t j = 0; j < out.size(); ++j)
      if (out[j].name == entry.name)
        c.fail(where, "\"" + entry.name + "\" is already " + key + "[" + std::to_string(j) + "]");
    out.push_back(entry);
  }
  return out;
}

// A relative path is taken from base_dir, an absolute one is kept. Normalising works on the text
// alone and does not look at the disk: base "/work/fw" with "../img/a.bin" gives
// "/work/img/a.bin".
std::string resolve(const std::string &base_dir, const std::string &p) {
  std::filesystem::path path(p);
  if (path.is_relative()) path = std::filesystem::path(base_dir) / path;
  return path.lexically_normal().string();
}

// An absent key gives an empty path and no error, which is how image_entry() learns that there is
// no old image. Fields a method cannot do without were already demanded in partition_of().
std::string image_path(const Checker &c, const json &e, const std::string &where, const char *key,
                       const std::string &base_dir) {
  if (!e.contains(key)) return {};
  std::string path = resolve(base_dir, e[key].get<std::string>());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) c.fail(where + "." + key, "cannot read image '" + path + "'");
  // Found now, not after the partitions before it were diffed.
  if (access(path.c_str(), R_OK) != 0)
    c.fail(where + "." + key, "cannot read image '" + path + "': " + std::strerror(errno));
  return path;
}

// Loads the whole file into memory. The path was checked when the manifest was parsed, but the
// file can have gone since, so opening it is checked again.
Bytes read_image(const std::string &manifest, const std::string &field, const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ManifestError(manifest + ": " + field + ": cannot read '" + path + "': " + std::strerror(errno));
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks the name up as written, with any recovery suffix, in both pass lists. It gives a right
// answer only after both lists were read.
bool is_fs(const Manifest &m, const std::string &name) {
  for (const auto *list : {&m.recovery, &m.system})
    for (const ListEntry &e : *list)
      if (e.name == name && e.upgrade_type == UPGRADE_TYPE_FS) return true;
  return false;
}

// The installer finds a recovery pass's file system under the name without this suffix.
constexpr std::string_view kRecoverySuffix = "--rec--";

// For example "rootfs--rec--" becomes "rootfs", and "rootfs" stays as it is. The size test leaves
// a name that consists of the suffix alone unchanged, so the result is never empty for a non-empty
// name.
std::string real_name(std::string name) {
  if (name.size() > kRecoverySuffix.size() && name.ends_with(kRecoverySuffix))
    name.resize(name.size() - kRecoverySuffix.size());
  return name;
}

// Accepts a folder or any regular file; whether a file really is an archive shows only when
// treediff::read_tree() opens it. The key must be present, which the method's required fields
// ensure.
std::string tree_path(const Checker &c, const json &e, const std::string &where, const char *key,
                      const std::string &base_dir) {
  std::string path = resolve(base_dir, e[key].get<std::string>());
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec) && !std::filesystem::is_regular_file(path, ec))
    c.fail(where + "." + key, "cannot read tree '" + path + "': expected a folder or a tar or cpio archive");
  return path;
}

// Completes a partition of method "file_list". It needs the pass lists and the mounts already in
// the Manifest: the name must be listed with type "fs", and its mount point comes from the mount
// entry with the suffix-free name.
void file_list_fields(const Checker &c, const json &e, const std::string &where, const Manifest &m, PartitionSpec &p,
                      const std::string &base_dir) {
  for (const char *key : {"device", "zipped"})
    if (e.contains(key))
      c.fail(where + "." + key, "does not apply to \"file_list\": its payload is always a zip archive of files");
  if (!is_fs(m, p.name))
    c.fail(where + ".method", "\"file_list\" needs \"" + p.name +
                                  "\" listed in \"recovery\" or \"system\" as {\"name\": ..., \"type\": \"fs\"}");
  const std::string mount_name = real_name(p.name);
  for (const MountEntry &mount : m.mounts)
    if (mount.name == mount_name) p.mount_point = mount.mount_point;
  // Mount points in the manifest cannot be empty, so an empty one here means that no mount entry
  // matched.
  if (p.mount_point.empty())
    c.fail(where + ".name", "\"file_list\" needs a \"mounts\" entry named \"" + mount_name + "\"");
  // Without the field the spec keeps its default budget. The upper bound 1ull << 32 is 4294967296,
  // which does not fit 32 bits, hence the 64-bit constant.
  if (e.contains("memory_budget"))
    p.memory_budget = c.number(where + ".memory_budget", part("memory_budget"), e["memory_budget"], 65536, 1ull << 32);
  // Device and zip mode are fixed for file lists, since the manifest may not give them.
  // check_layout() therefore goes by the method, not by this device number, when it picks the
  // partition kind.
  p.device = 0;
  p.zip = ZipMode::yes;
  p.old_image = tree_path(c, e, where, "old", base_dir);
  p.new_image = tree_path(c, e, where, "new", base_dir);
}

// Builds one partition's spec from its JSON object. The method is settled first, because it
// decides which other fields are required, allowed or refused. Uniqueness of the name, the passes
// and the layout are checked later by the callers, once other partitions are known.
PartitionSpec partition_of(const Checker &c, const json &e, const std::string &where, const Manifest &m,
                           const std::string &base_dir) {
  c.check_object(e, where, kPartitionFields);
  PartitionSpec p;
  p.name = e["name"].get<std::string>();
  if (!plain_name(p.name, 31)) c.fail_value(where + ".name", part("name"), e["name"]);

  static constexpr struct {
    const char *name;
    Method method;
  } kMethods[] = {{"auto", Method::automatic},
                  {"image_diff", Method::image_diff},
                  {"overwrite", Method::overwrite},
                  {"file_list", Method::file_list}};
  const std::string method = e.contains("method") ? e["method"].get<std::string>() : "auto";
  const auto *row =
      std::find_if(std::begin(kMethods), std::end(kMethods), [&](const auto &r) { return method == r.name; });
  if (row == std::end(kMethods)) c.fail_value(where + ".method", part("method"), e["method"]);
  p.method = row->method;
  // This loop lets the code below read e["device"], e["old"] and e["new"] by key where the method
  // needs them: indexing a const JSON object with a missing key is undefined behaviour.
  for (const FieldRule &f : kPartitionFields)
    if (needed(f, method) && !e.contains(f.name)) c.fail(where + "." + f.name, "missing (\"" + method + "\" needs it)");

  if (p.method == Method::file_list) {
    file_list_fields(c, e, where, m, p, base_dir);
    return p;
  }
  // Past this point the partition is an image, so fields and pass types that belong to file lists
  // are errors instead of being ignored.
  if (e.contains("memory_budget")) c.fail(where + ".memory_budget", "applies to the \"file_list\" method only");
  if (is_fs(m, p.name))
    c.fail(where + ".method", "\"" + p.name + "\" is listed as a file-system partition: use \"file_list\"");

  static constexpr const char *kDevices[] = {"mtd", "kftl", "mtdblock"};  // index = partition_type
  const std::string device = e["device"].get<std::string>();
  const auto *d = std::find(std::begin(kDevices), std::end(kDevices), device);
  if (d == std::end(kDevices)) c.fail_value(where + ".device", part("device"), e["device"]);
  // The position in kDevices is the number stored in the package's partition record, and
  // check_layout() uses it as an index too. The order of the names must not change.
  p.device = static_cast<uint32_t>(d - std::begin(kDevices));
  // The installer reads and writes an image diff through the raw NAND device.
  if (p.method == Method::image_diff && p.device != 0)
    c.fail(where + ".device", "an image diff needs a raw NAND partition (\"mtd\"); use \"overwrite\"");
  // The installer writes a whole image to raw NAND and KFTL only: no method
  // can send anything to an MTD block device (the device would fail the pass).
  if (p.device == PARTITION_TYPE_MTD_BLOCK)
    c.fail(where + ".device", "the installer writes neither an image diff nor a whole image to an MTD block "
                              "partition (\"mtdblock\"): no method can upgrade it");

  // Three values are possible: "auto" zips only when that is smaller, true always zips, false
  // never does. An absent field keeps the spec's default mode.
  if (e.contains("zipped")) {
    const json &zipped = e["zipped"];
    if (zipped == "auto")
      p.zip = ZipMode::when_smaller;
    else if (zipped.is_boolean())
      p.zip = zipped.get<bool>() ? ZipMode::yes : ZipMode::no;
    else
      c.fail_value(where + ".zipped", part("zipped"), zipped);
  }

  p.old_image = image_path(c, e, where, "old", base_dir);
  p.new_image = image_path(c, e, where, "new", base_dir);
  // file_size() sets the error code when it fails, so only a size that was really read as 0 is
  // reported as empty.
  std::error_code ec;
  if (std::filesystem::file_size(p.new_image, ec) == 0 && !ec)
    c.fail(where + ".new",
           "'" + p.new_image + "' is empty: partition \"" + p.name + "\" needs an image of 1 byte or more");
  return p;
}

// Gets the layout from an object inside the manifest or from a separate file, or nothing when the
// field is absent. Relative paths inside an inline layout start from the manifest's folder, those
// in a layout file from that file's folder.
std::optional<Layout> layout_of(const Checker &c, const json &root, const std::string &path,
                                const std::string &base_dir) {
  if (!root.contains("layout")) return std::nullopt;
  const json &v = root["layout"];
  try {
    // The object is turned back into text so that both forms go through the same parser. The
    // prefix makes an error name the field as the manifest has it, such as
    // "layout.partitions[1].erase".
    if (v.is_object()) return parse_layout(v.dump(), path, base_dir, "layout.");
    const std::string file = resolve(base_dir, v.get<std::string>());
    // Opened here only to test it: an unreadable file is then reported under the manifest's
    // "layout" field. load_layout() opens the file again for itself.
    std::ifstream in(file, std::ios::binary);
    if (!in) c.fail("layout", "cannot read '" + file + "': " + std::strerror(errno));
    return load_layout(file);
  } catch (const LayoutError &e) {
    // Layout errors already carry file and field, so the text is passed on unchanged; callers then
    // have one exception type to handle for the whole manifest.
    throw ManifestError(e.what());
  }
}

// Every partition in exactly one pass, every pass entry a partition of the package.
void check_passes(const Checker &c, const Manifest &m) {
  for (const char *key : {"recovery", "system"}) {
    const auto &list = std::string_view(key) == "recovery" ? m.recovery : m.system;
    for (size_t i = 0; i < list.size(); ++i) {
      bool found = false;
      for (const PartitionSpec &p : m.partitions) found = found || p.name == list[i].name;
      if (!found)
        c.fail(std::string(key) + "[" + std::to_string(i) + "]",
               "\"" + list[i].name + "\" names no partition of \"partitions\"");
    }
  }
  // Returns the position, or -1 when the name is not in the list, so that the messages below can
  // name the entry.
  auto index_in = [](const std::vector<ListEntry> &list, const std::string &name) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return static_cast<long>(i);
    return -1l;
  };
  // Names are compared with their suffix, so "rootfs" in the system pass and "rootfs--rec--" in
  // the recovery pass are two partitions and do not clash.
  for (size_t i = 0; i < m.partitions.size(); ++i) {
    const std::string &name = m.partitions[i].name;
    const std::string where = "partitions[" + std::to_string(i) + "].name";
    long r = index_in(m.recovery, name), s = index_in(m.system, name);
    if (r < 0 && s < 0)
      c.fail(where, "\"" + name + "\" is in neither \"recovery\" nor \"system\": list it in the pass that upgrades it");
    if (r >= 0 && s >= 0)
      c.fail(where, "\"" + name + "\" is in both recovery[" + std::to_string(r) + "] and system[" + std::to_string(s) +
                        "]: a partition is upgraded by one pass");
  }
}

// The new tree on the file system the layout (else the mount entry) names.
void check_tree_fit(const Checker &c, const Manifest &m, const PartitionSpec &p, const LayoutPartition &lp,
                    const std::string &where) {
  // The layout's mount type has priority. Only when it is empty does the first mount entry with
  // the layout partition's name supply one, and the empty test stops later entries from replacing
  // it.
  std::string type = lp.mount_type;
  for (const MountEntry &mount : m.mounts)
    if (type.empty() && mount.name == lp.name) type = mount.mount_type;
  treediff::Tree tree;
  try {
    tree = treediff::read_tree(p.new_image);
  } catch (const treediff::TreeError &e) {
    c.fail(where + ".new", e.what());
  }
  const FsFlash flash{lp.size, lp.erase, lp.page, 0};
  // Judges the tree by the file system type and the partition's geometry, since what files take on
  // flash differs from the sum of their sizes.
  const TreeFit fit = tree_fit(tree, flash_fs_of(type), flash);
  if (!fit.fits())
    c.fail(where + ".new", "tree '" + p.new_image + "' does not fit partition \"" + lp.name + "\": " + fit.text(flash) +
                               " (" + m.layout->path + ")");
}

// Every partition in the layout, of the kind its device or method says, its
// new image fitting.
void check_layout(const Checker &c, const Manifest &m) {
  const Layout &layout = *m.layout;
  for (size_t i = 0; i < m.partitions.size(); ++i) {
    const PartitionSpec &p = m.partitions[i];
    const std::string where = "partitions[" + std::to_string(i) + "]";
    const bool fs = p.method == Method::file_list;
    // A file-list partition is looked up without the recovery suffix, because the layout describes
    // the flash and not the passes. Image partitions are looked up as written.
    const std::string name = fs ? real_name(p.name) : p.name;
    const LayoutPartition *lp = layout.find(name);
    if (lp == nullptr) c.fail(where + ".name", "\"" + name + "\" is not in the layout (" + layout.path + ")");
    // Indexed by the device number, so its order must match kDevices in partition_of(). A file
    // list asks for kind "fs" whatever its device number is.
    static constexpr PartitionKind kKindOfDevice[] = {PartitionKind::mtd, PartitionKind::kftl, PartitionKind::mtdblock};
    const PartitionKind want = fs ? PartitionKind::fs : kKindOfDevice[p.device];
    if (lp->kind != want)
      c.fail(where + (fs ? ".method" : ".device"),
             std::string(fs ? "method \"file_list\"" : "device \"" + std::string(kind_name(want)) + "\"") +
                 " needs a partition of kind \"" + kind_name(want) + "\", the layout's \"" + name + "\" is \"" +
                 kind_name(lp->kind) + "\" (" + layout.path + ")");
    if (fs) {
      check_tree_fit(c, m, p, *lp, where);
      continue;
    }
    // Only the size is needed here, so the image is not read. fit_problem() compares it with the
    // partition's capacity and returns an empty text when it fits. It is the raw image that
    // counts, not the zipped payload.
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(p.new_image, ec);
    if (ec) c.fail(where + ".new", "cannot read image '" + p.new_image + "': " + ec.message());
    std::string problem = fit_problem(*lp, size);
    if (!problem.empty()) c.fail(where + ".new", "'" + p.new_image + "' does not fit: " + problem);
  }
}

// Adds up the file contents only, without names or metadata. The sum serves the size columns of
// the report and no check.
size_t tree_bytes(const treediff::Tree &tree) {
  size_t n = 0;
  for (const auto &[path, node] : tree) n += node.content.size();
  return n;
}

// Compares the two trees and packs the resulting list and files into one zip archive as the
// payload. Errors while reading or comparing the trees are rethrown as ManifestError with the
// partition's position.
pkgwriter::PartitionEntry file_list_entry(const Manifest &m, const PartitionSpec &p, const std::string &where,
                                          PartitionReport &report) {
  treediff::Tree old_tree, new_tree;
  try {
    old_tree = treediff::read_tree(p.old_image);
    new_tree = treediff::read_tree(p.new_image);
  } catch (const treediff::TreeError &e) {
    throw ManifestError(m.path + ": " + where + ": " + e.what());
  }
  treediff::DiffOptions options;
  options.hash_type = m.hash_type;
  options.mount_point = p.mount_point;
  // Uses the partition's name with its suffix, unlike the mount point, which was found under the
  // name without it.
  options.payload_root = std::string(kZipTmpDir) + p.name;
  options.ways.memory_budget = p.memory_budget;
  options.ways.bsdiff.dict_cap = m.dictionary_cap;
  treediff::FileList list;
  try {
    list = treediff::diff_trees(old_tree, new_tree, options);
  } catch (const treediff::FileListError &e) {
    throw ManifestError(m.path + ": " + where + ": " + p.new_image + ": " + e.what());
  }
  pkgwriter::PartitionEntry entry;
  entry.name = p.name;
  entry.upgrade_type = PARTITION_UPGRADE_FS;
  entry.partition_type = 0;
  entry.payload = treediff::file_list_zip(list);
  entry.zipped = 1;
  // Every file carries its own digests in the list; the record's pair holds the
  // payload's digest as the target and zeros as the source.
  entry.size_src = 0;
  entry.size_dst = static_cast<uint32_t>(entry.payload.size());
  entry.dst_hash = pkgwriter::digest(m.hash_type, entry.payload);
  // The values are positional and must follow the member order of PartitionReport. The two sizes
  // are the trees' content bytes, while the payload size is that of the archive.
  report = {p.name, "file_list", tree_bytes(old_tree), tree_bytes(new_tree), entry.payload.size(), true,
            list.counts, list.ways, false, {}};
  return entry;
}

}  // namespace

// Takes text, so it can be used without a manifest file: path serves the error messages, base_dir
// the relative paths. The steps depend on each other: the pass lists and mounts come before the
// partitions, the pass and layout checks after them. The first problem found ends the parse with
// an exception.
Manifest parse_manifest(const std::string &text, const std::string &path, const std::string &base_dir) {
  Checker c(path, "");
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error &e) {
    throw ManifestError(path + ": not valid JSON: " + e.what());
  }
  if (!root.is_object()) throw ManifestError(path + ": expected a JSON object at the top");
  c.check_object(root, "", kTopFields);

  Manifest m;
  m.path = path;
  m.src_version = root["src_version"].get<std::string>();
  m.dst_version = root["dst_version"].get<std::string>();
  for (const char *key : {"src_version", "dst_version"}) {
    const size_t n = root[key].get<std::string>().size();
    if (n == 0 || n > 63) c.fail_value(key, top(key), root[key]);
  }
  // The number is stored as its digit character: 3 becomes '3'. This works for single digits only,
  // which the range 2 to 3 guarantees.
  m.delta_version =
      static_cast<char>('0' + c.number("delta_version", top("delta_version"), root["delta_version"], 2, 3));
  static constexpr struct {
    const char *name;
    char type;
  } kHashes[] = {{"md5", kHashTypeMd5}, {"sha256", kHashTypeSha256}, {"sha512", kHashTypeSha512}};
  // The name is looked up in kHashes to get the type code the package carries. The check that
  // follows needs both values, so it comes after the hash and the delta version are known.
  const std::string hash = root["hash"].get<std::string>();
  const auto *h = std::find_if(std::begin(kHashes), std::end(kHashes), [&](const auto &r) { return hash == r.name; });
  if (h == std::end(kHashes)) c.fail_value("hash", top("hash"), root["hash"]);
  m.hash_type = h->type;
  if (m.delta_version == kDeltaVersionMd5 && m.hash_type != kHashTypeMd5)
    c.fail("hash", "delta version 2 carries MD5 digests only: use \"md5\"");
  if (root.contains("dictionary_cap"))
    m.dictionary_cap = static_cast<uint32_t>(
        c.number("dictionary_cap", top("dictionary_cap"), root["dictionary_cap"], 4096, 1u << 30));
  m.layout = layout_of(c, root, path, base_dir);
  m.recovery = list_of(c, root, "recovery");
  m.system = list_of(c, root, "system");

  if (root.contains("mounts")) {
    const json &mounts = root["mounts"];
    if (mounts.size() > 50) c.fail("mounts", std::string("expected ") + top("mounts").limits);
    for (size_t i = 0; i < mounts.size(); ++i) {
      std::string where = "mounts[" + std::to_string(i) + "]";
      c.check_object(mounts[i], where, kMountFields);
      MountEntry e{mounts[i]["name"].get<std::string>(), mounts[i]["mount_point"].get<std::string>(),
                   mounts[i]["mount_type"].get<std::string>()};
      // SIZE_MAX means no length limit for mount fields; they only have to be non-empty and free
      // of separators. The row f supplies both the key and the limits text for the error.
      for (const FieldRule &f : kMountFields)
        if (!plain_name(mounts[i][f.name].get<std::string>(), SIZE_MAX))
          c.fail_value(where + "." + f.name, f, mounts[i][f.name]);
      m.mounts.push_back(e);
    }
  }

  const json &parts = root["partitions"];
  if (parts.empty()) c.fail("partitions", "empty: a package needs at least one partition");
  if (parts.size() > 49)
    c.fail("partitions", std::string("expected ") + top("partitions").limits + ", got " + std::to_string(parts.size()));
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string where = "partitions[" + std::to_string(i) + "]";
    PartitionSpec p = partition_of(c, parts[i], where, m, base_dir);
    // Compared with the partitions accepted so far, before this one is added, so a partition never
    // matches itself.
    for (size_t j = 0; j < m.partitions.size(); ++j)
      if (m.partitions[j].name == p.name)
        c.fail(where + ".name", "\"" + p.name + "\" is listed twice (also partitions[" + std::to_string(j) + "])");
    m.partitions.push_back(std::move(p));
  }
  check_passes(c, m);
  // Without a layout no sizes or kinds are checked. check_layout() dereferences m.layout and
  // therefore depends on this test.
  if (m.layout) check_layout(c, m);
  return m;
}

std::span<const FieldTable> manifest_field_tables() { return kTables; }

// Errors name the path as the caller gave it, while relative image paths start from the manifest's
// folder. The path is made absolute first: "m.json" alone has an empty parent, but seen from /work
// it gives "/work".
Manifest load_manifest(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ManifestError(path + ": cannot read: " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string base = std::filesystem::absolute(path).parent_path().string();
  return parse_manifest(ss.str(), path, base);
}

// Writes three sections in a fixed order: recovery, system, mounts. Each starts with a line
// holding its count, so an empty section is the single line "0" and a reader knows how many lines
// follow. The fields are not escaped, which is why parse_manifest() refuses commas and line breaks
// in them.
std::string upgrade_config_text(const Manifest &m) {
  std::string text;
  for (const auto *list : {&m.recovery, &m.system}) {
    text += std::to_string(list->size()) + "\n";
    for (const ListEntry &e : *list) text += e.name + "," + std::to_string(e.upgrade_type) + "\n";
  }
  text += std::to_string(m.mounts.size()) + "\n";
  for (const MountEntry &e : m.mounts) text += e.name + "," + e.mount_point + "," + e.mount_type + "\n";
  return text;
}

namespace {

// The payload's zip archive when the zip mode wants it: always, or when smaller.
std::optional<Bytes> zip_if_asked(const PartitionSpec &p, std::span<const uint8_t> payload) {
  if (p.zip == ZipMode::no) return std::nullopt;
  Bytes in_zip = pkgwriter::zip_single_file(p.name, payload);
  // A tie goes to the plain payload: for 1000 bytes an archive of 1000 is dropped and one of 999
  // is used. With mode "yes" the archive is returned even when it is larger.
  if (p.zip == ZipMode::when_smaller && in_zip.size() >= payload.size()) return std::nullopt;
  return in_zip;
}

// Builds the entry for a diff or a whole image. It prepares the whole image and, where possible, a
// patch, each plain or zipped as the zip mode says, then picks one and fills the report to match.
pkgwriter::PartitionEntry image_entry(const Manifest &m, const PartitionSpec &p, const std::string &where,
                                      PartitionReport &report) {
  Bytes old_data = p.old_image.empty() ? Bytes{} : read_image(m.path, where + ".old", p.old_image);
  Bytes new_data = read_image(m.path, where + ".new", p.new_image);

  pkgwriter::PartitionEntry e;
  e.name = p.name;
  e.partition_type = p.device;
  // Sizes and digests describe the plain images, whatever form the payload takes, and must be
  // taken before new_data is moved away below. Without an old image the source size is 0 and the
  // source digest is that of no bytes.
  e.size_src = static_cast<uint32_t>(old_data.size());
  e.size_dst = static_cast<uint32_t>(new_data.size());
  e.src_hash = pkgwriter::digest(m.hash_type, old_data);
  e.dst_hash = pkgwriter::digest(m.hash_type, new_data);

  // The device patches raw NAND only; elsewhere, or without an old image,
  // "auto" has the whole image alone to send.
  const bool diff = p.method == Method::image_diff ||
                    (p.method == Method::automatic && p.device == PARTITION_TYPE_MTD && !p.old_image.empty());
  // Deflating a large image takes half as long as diffing it: done meanwhile.
  std::future<std::optional<Bytes>> zipping =
      std::async(diff ? std::launch::async : std::launch::deferred, [&] { return zip_if_asked(p, new_data); });
  std::optional<Bytes> patch;
  if (diff) patch = patchgen::bsdiff_generate(old_data, new_data, {m.dictionary_cap});
  std::optional<Bytes> whole_zip = zipping.get();
  // No patch is an error only where the manifest insists on one; with "auto" the whole image is
  // sent instead.
  if (p.method == Method::image_diff && !patch)
    throw ManifestError(m.path + ": " + where + ": images too large for a patch");
  const uint32_t whole_zipped = whole_zip ? 1 : 0;
  Bytes whole = whole_zip ? std::move(*whole_zip) : std::move(new_data);
  // The patch gets its own zip decision, so with "auto" zipping one candidate can be zipped and
  // the other not. Each flag is kept with its candidate until the choice is made.
  std::optional<Bytes> patch_zip = patch ? zip_if_asked(p, *patch) : std::nullopt;
  const uint32_t diff_zipped = patch_zip ? 1 : 0;
  Bytes patched = patch_zip ? std::move(*patch_zip) : patch ? std::move(*patch) : Bytes{};
  // A compressed image (a zImage, squashfs) leaves bsdiff nothing to find: its
  // patch can come out larger than the image. A tie goes to the whole image,
  // which needs no backup of the old one on the device.
  const bool send_diff = p.method == Method::image_diff || (patch && patched.size() < whole.size());
  if (p.method == Method::image_diff && patched.size() >= whole.size())
    report.warning = where + " (\"" + p.name + "\"): the image diff of " + std::to_string(patched.size()) +
                     " bytes is not smaller than the whole image of " + std::to_string(whole.size()) +
                     " bytes; method \"auto\" would send the whole image";
  if (send_diff) {
    e.upgrade_type = PARTITION_UPGRADE_DIFF;
    e.payload = std::move(patched);
    e.zipped = diff_zipped;
  } else {
    e.upgrade_type = PARTITION_UPGRADE_OVERRIDE;
    e.payload = std::move(whole);
    e.zipped = whole_zipped;
  }
  // Filled after the payload is in place, so the method shows what was really chosen, also for
  // "auto". The line and file counts stay untouched, as they belong to file lists.
  report.name = p.name;
  report.method = send_diff ? "image_diff" : "overwrite";
  report.automatic = p.method == Method::automatic;
  report.old_size = e.size_src;
  report.new_size = e.size_dst;
  report.payload_size = e.payload.size();
  report.zipped = e.zipped != 0;
  return e;
}

}  // namespace

// Builds the entries one after the other in manifest order. The first failure ends the build with
// an exception. Both report and progress are optional; reports are appended to what the vector
// already holds. Signing keys are not set here but by the caller.
pkgwriter::PackageDescription build_description(const Manifest &m, std::vector<PartitionReport> *report,
                                                const ProgressFn &progress) {
  pkgwriter::PackageDescription d;
  d.delta_version = m.delta_version;
  d.hash_type = m.hash_type;
  d.src_version = m.src_version;
  d.dst_version = m.dst_version;
  for (size_t i = 0; i < m.partitions.size(); ++i) {
    const PartitionSpec &p = m.partitions[i];
    std::string where = "partitions[" + std::to_string(i) + "]";
    const auto start = std::chrono::steady_clock::now();
    PartitionReport r;
    d.partitions.push_back(p.method == Method::file_list ? file_list_entry(m, p, where, r)
                                                         : image_entry(m, p, where, r));
    // The callback has to run before the report is moved into the vector. The time covers the
    // whole entry: reading, comparing and zipping.
    if (progress) progress(r, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (report != nullptr) report->push_back(std::move(r));
  }
  // The configuration travels as an extra record beside the partitions, built from the same lists
  // that check_passes() matched against them.
  std::string config = upgrade_config_text(m);
  d.extras.push_back({"partition_upgrade_info", Bytes(config.begin(), config.end()), 0});
  return d;
}

}  // namespace pkgbuild
