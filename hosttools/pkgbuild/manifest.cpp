#include "hosttools/pkgbuild/manifest.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "hosttools/patchgen/patchgen.h"
#include "hosttools/pkgwriter/zip_payload.h"
#include "hosttools/treediff/treediff.h"
#include "installer/util/zip_path.h"

namespace pkgbuild {

namespace {

using json = nlohmann::json;
using pkgwriter::Bytes;

class Reader {
 public:
  explicit Reader(const std::string &path) : path_(path) {}

  [[noreturn]] void fail(const std::string &field, const std::string &what) const {
    throw ManifestError(path_ + ": " + field + ": " + what);
  }

  const json &member(const json &object, const std::string &where, const char *key, bool required) const {
    static const json absent;
    auto it = object.find(key);
    if (it == object.end()) {
      if (required) fail(join(where, key), "missing");
      return absent;
    }
    return *it;
  }

  std::string string(const json &object, const std::string &where, const char *key, bool required = true) const {
    const json &v = member(object, where, key, required);
    if (v.is_null()) return {};
    if (!v.is_string()) fail(join(where, key), "expected a string");
    return v.get<std::string>();
  }

  static std::string join(const std::string &where, const std::string &key) {
    return where.empty() ? key : where + "." + key;
  }

 private:
  std::string path_;
};

std::string describe(const json &v) { return v.dump(); }

char hash_type_of(const Reader &r, const json &v) {
  if (v.is_null()) return '1';
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (s == "md5" || s == "0") return '0';
    if (s == "sha256" || s == "1") return '1';
    if (s == "sha512" || s == "2") return '2';
  }
  r.fail("hash", "expected \"md5\", \"sha256\" or \"sha512\", got " + describe(v));
}

char delta_version_of(const Reader &r, const json &v) {
  if (v.is_null()) return '3';
  if ((v.is_number_integer() && (v.get<int>() == 2 || v.get<int>() == 3)))
    return static_cast<char>('0' + v.get<int>());
  if (v.is_string() && (v.get<std::string>() == "2" || v.get<std::string>() == "3")) return v.get<std::string>()[0];
  r.fail("delta_version", "expected 2 or 3, got " + describe(v));
}

std::vector<ListEntry> list_of(const Reader &r, const json &root, const char *key) {
  const json &list = r.member(root, "", key, true);
  if (!list.is_array()) r.fail(key, "expected an array of partition names or {\"name\", \"type\"} objects");
  if (list.size() > 50) r.fail(key, "at most 50 entries");
  std::vector<ListEntry> out;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string where = std::string(key) + "[" + std::to_string(i) + "]";
    const json &e = list[i];
    ListEntry entry;
    if (e.is_string()) {
      entry.name = e.get<std::string>();
    } else if (e.is_object()) {
      entry.name = r.string(e, where, "name");
      const json &type = r.member(e, where, "type", false);
      if (type.is_null() || type == "partition") {
        entry.upgrade_type = 1;
      } else if (type == "fs") {
        entry.upgrade_type = 2;
      } else {
        r.fail(where + ".type", "expected \"partition\" or \"fs\", got " + describe(type));
      }
    } else {
      r.fail(where, "expected a partition name or an object");
    }
    if (entry.name.empty() || entry.name.find_first_of(",\n\r") != std::string::npos || entry.name.size() > 31)
      r.fail(where, "partition name must be 1 to 31 characters without comma or line break");
    out.push_back(entry);
  }
  return out;
}

std::string image_path(const Reader &r, const json &e, const std::string &where, const char *key, bool required,
                       const std::string &base_dir) {
  std::string p = r.string(e, where, key, required);
  if (p.empty()) return p;
  std::filesystem::path path(p);
  if (path.is_relative()) path = std::filesystem::path(base_dir) / path;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    r.fail(where + "." + key, "cannot read image '" + path.string() + "'");
  return path.lexically_normal().string();
}

Bytes read_image(const std::string &manifest, const std::string &field, const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ManifestError(manifest + ": " + field + ": cannot read '" + path + "': " + std::strerror(errno));
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_fs(const Manifest &m, const std::string &name) {
  for (const auto *list : {&m.recovery, &m.system})
    for (const ListEntry &e : *list)
      if (e.name == name && e.upgrade_type == 2) return true;
  return false;
}

// The installer finds a recovery pass's file system under the name without this suffix.
constexpr std::string_view kRecoverySuffix = "--rec--";

std::string tree_path(const Reader &r, const json &e, const std::string &where, const char *key,
                      const std::string &base_dir) {
  std::string p = r.string(e, where, key);
  std::filesystem::path path(p);
  if (path.is_relative()) path = std::filesystem::path(base_dir) / path;
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec) && !std::filesystem::is_regular_file(path, ec))
    r.fail(where + "." + key, "cannot read tree '" + path.string() + "': expected a folder or a tar or cpio archive");
  return path.lexically_normal().string();
}

void file_list_fields(const Reader &r, const json &e, const std::string &where, const Manifest &m, PartitionSpec &p,
                      const std::string &base_dir) {
  for (const char *key : {"device", "zipped"})
    if (!r.member(e, where, key, false).is_null())
      r.fail(where + "." + key, "does not apply to \"file_list\": its payload is always a zip archive of files");
  if (!is_fs(m, p.name))
    r.fail(where + ".method", "\"file_list\" needs \"" + p.name +
                                  "\" listed in \"recovery\" or \"system\" as {\"name\": ..., \"type\": \"fs\"}");
  std::string mount_name = p.name;
  if (mount_name.size() > kRecoverySuffix.size() && mount_name.ends_with(kRecoverySuffix))
    mount_name.resize(mount_name.size() - kRecoverySuffix.size());
  for (const MountEntry &mount : m.mounts)
    if (mount.name == mount_name) p.mount_point = mount.mount_point;
  if (p.mount_point.empty())
    r.fail(where + ".name", "\"file_list\" needs a \"mounts\" entry named \"" + mount_name + "\"");
  const json &budget = r.member(e, where, "memory_budget", false);
  if (!budget.is_null()) {
    if (!budget.is_number_unsigned() || budget.get<uint64_t>() < 65536 || budget.get<uint64_t>() > (1ull << 32))
      r.fail(where + ".memory_budget", "expected a number of bytes from 65536 to 4294967296");
    p.memory_budget = budget.get<uint64_t>();
  }
  p.device = 0;
  p.zip = ZipMode::yes;
  p.old_image = tree_path(r, e, where, "old", base_dir);
  p.new_image = tree_path(r, e, where, "new", base_dir);
}

size_t tree_bytes(const treediff::Tree &tree) {
  size_t n = 0;
  for (const auto &[path, node] : tree) n += node.content.size();
  return n;
}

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
  entry.upgrade_type = kUpgradeTypeFileList;
  entry.partition_type = 0;
  entry.payload = treediff::file_list_zip(list);
  entry.zipped = 1;
  // Every file carries its own digests in the list; the record's pair holds the
  // payload's digest as the target and zeros as the source.
  entry.size_src = 0;
  entry.size_dst = static_cast<uint32_t>(entry.payload.size());
  entry.dst_hash = pkgwriter::digest(m.hash_type, entry.payload);
  report = {p.name, "file_list", tree_bytes(old_tree), tree_bytes(new_tree), entry.payload.size(), true,
            list.counts, list.ways};
  return entry;
}

}  // namespace

Manifest parse_manifest(const std::string &text, const std::string &path, const std::string &base_dir) {
  Reader r(path);
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error &e) {
    throw ManifestError(path + ": not valid JSON: " + e.what());
  }
  if (!root.is_object()) throw ManifestError(path + ": expected a JSON object at the top");

  Manifest m;
  m.path = path;
  m.src_version = r.string(root, "", "src_version");
  m.dst_version = r.string(root, "", "dst_version");
  if (m.src_version.size() > 63) r.fail("src_version", "at most 63 characters");
  if (m.dst_version.size() > 63) r.fail("dst_version", "at most 63 characters");
  m.delta_version = delta_version_of(r, r.member(root, "", "delta_version", false));
  m.hash_type = hash_type_of(r, r.member(root, "", "hash", false));
  if (m.delta_version == '2' && m.hash_type != '0')
    r.fail("hash", "delta version 2 carries MD5 digests only: use \"md5\"");
  const json &cap = r.member(root, "", "dictionary_cap", false);
  if (!cap.is_null()) {
    if (!cap.is_number_unsigned() || cap.get<uint64_t>() < 4096 || cap.get<uint64_t>() > (1u << 30))
      r.fail("dictionary_cap", "expected a number of bytes from 4096 to 1073741824");
    m.dictionary_cap = cap.get<uint32_t>();
  }
  m.recovery = list_of(r, root, "recovery");
  m.system = list_of(r, root, "system");

  const json &mounts = r.member(root, "", "mounts", false);
  if (!mounts.is_null()) {
    if (!mounts.is_array() || mounts.size() > 50) r.fail("mounts", "expected an array of at most 50 objects");
    for (size_t i = 0; i < mounts.size(); ++i) {
      std::string where = "mounts[" + std::to_string(i) + "]";
      MountEntry e{r.string(mounts[i], where, "name"), r.string(mounts[i], where, "mount_point"),
                   r.string(mounts[i], where, "mount_type")};
      for (const std::string *field : {&e.name, &e.mount_point, &e.mount_type})
        if (field->empty() || field->find_first_of(",\n\r") != std::string::npos)
          r.fail(where, "fields must be non-empty, without comma or line break");
      m.mounts.push_back(e);
    }
  }

  const json &parts = r.member(root, "", "partitions", true);
  if (!parts.is_array() || parts.size() > 49) r.fail("partitions", "expected an array of at most 49 objects");
  std::set<std::string> seen;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string where = "partitions[" + std::to_string(i) + "]";
    const json &e = parts[i];
    if (!e.is_object()) r.fail(where, "expected an object");
    PartitionSpec p;
    p.name = r.string(e, where, "name");
    if (p.name.empty() || p.name.size() > 31) r.fail(where + ".name", "must be 1 to 31 characters");
    if (!seen.insert(p.name).second) r.fail(where + ".name", "\"" + p.name + "\" is listed twice");

    std::string method = r.string(e, where, "method");
    if (method == "image_diff")
      p.method = Method::image_diff;
    else if (method == "overwrite")
      p.method = Method::overwrite;
    else if (method == "file_list")
      p.method = Method::file_list;
    else
      r.fail(where + ".method",
             "expected \"image_diff\", \"overwrite\" or \"file_list\", got \"" + method + "\"");

    if (p.method == Method::file_list) {
      file_list_fields(r, e, where, m, p, base_dir);
      m.partitions.push_back(p);
      continue;
    }
    if (!r.member(e, where, "memory_budget", false).is_null())
      r.fail(where + ".memory_budget", "applies to the \"file_list\" method only");
    if (is_fs(m, p.name))
      r.fail(where + ".method", "\"" + p.name + "\" is listed as a file-system partition: use \"file_list\"");

    std::string device = r.string(e, where, "device", false);
    if (device.empty() || device == "mtd")
      p.device = 0;
    else if (device == "kftl")
      p.device = 1;
    else if (device == "mtdblock")
      p.device = 2;
    else
      r.fail(where + ".device", "expected \"mtd\", \"kftl\" or \"mtdblock\", got \"" + device + "\"");
    // The installer reads and writes an image diff through the raw NAND device.
    if (p.method == Method::image_diff && p.device != 0)
      r.fail(where + ".device", "an image diff needs a raw NAND partition (\"mtd\"); use \"overwrite\"");

    const json &zipped = r.member(e, where, "zipped", false);
    if (zipped.is_null() || zipped == "auto")
      p.zip = ZipMode::when_smaller;
    else if (zipped.is_boolean())
      p.zip = zipped.get<bool>() ? ZipMode::yes : ZipMode::no;
    else
      r.fail(where + ".zipped", "expected true, false or \"auto\"");

    p.old_image = image_path(r, e, where, "old", p.method == Method::image_diff, base_dir);
    p.new_image = image_path(r, e, where, "new", true, base_dir);
    m.partitions.push_back(p);
  }
  return m;
}

Manifest load_manifest(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ManifestError(path + ": cannot read: " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string base = std::filesystem::absolute(path).parent_path().string();
  return parse_manifest(ss.str(), path, base);
}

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
    if (progress)
      progress(p.name, p.method == Method::file_list    ? "file_list"
                       : p.method == Method::image_diff ? "image_diff"
                                                        : "overwrite");
    if (p.method == Method::file_list) {
      PartitionReport r;
      d.partitions.push_back(file_list_entry(m, p, where, r));
      if (report != nullptr) report->push_back(r);
      continue;
    }
    Bytes old_data = p.old_image.empty() ? Bytes{} : read_image(m.path, where + ".old", p.old_image);
    Bytes new_data = read_image(m.path, where + ".new", p.new_image);

    pkgwriter::PartitionEntry e;
    e.name = p.name;
    e.partition_type = p.device;
    e.size_src = static_cast<uint32_t>(old_data.size());
    e.size_dst = static_cast<uint32_t>(new_data.size());
    e.src_hash = pkgwriter::digest(m.hash_type, old_data);
    e.dst_hash = pkgwriter::digest(m.hash_type, new_data);
    if (p.method == Method::image_diff) {
      e.upgrade_type = 1;
      auto patch = patchgen::bsdiff_generate(old_data, new_data, {m.dictionary_cap});
      if (!patch) throw ManifestError(m.path + ": " + where + ": images too large for a patch");
      e.payload = std::move(*patch);
    } else {
      e.upgrade_type = 4;
      e.payload = new_data;
    }
    if (p.zip != ZipMode::no) {
      Bytes zipped = pkgwriter::zip_single_file(p.name, e.payload);
      if (p.zip == ZipMode::yes || zipped.size() < e.payload.size()) {
        e.payload = std::move(zipped);
        e.zipped = 1;
      }
    }
    if (report != nullptr)
      report->push_back({p.name, p.method == Method::image_diff ? "image_diff" : "overwrite", old_data.size(),
                         new_data.size(), e.payload.size(), e.zipped != 0, {}, {}});
    d.partitions.push_back(std::move(e));
  }
  std::string config = upgrade_config_text(m);
  d.extras.push_back({"partition_upgrade_info", Bytes(config.begin(), config.end()), 0});
  return d;
}

}  // namespace pkgbuild
