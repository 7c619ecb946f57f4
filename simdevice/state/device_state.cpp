/*
 * Turns the files under a device root into a DeviceState, and that state into text or JSON.
 * read_device_state takes the boot flags first, then the status file, the package and the work
 * folder with its record copies; a failure on the flags ends it there, with the later fields at
 * their defaults. Partitions are found by name in the root's proc/mtd, and raw NAND images are
 * walked by erase block with the bad ones skipped. The formatters and target functions use only
 * the DeviceState, while set_record_fail_count writes to the root.
 */
#include "simdevice/state/device_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/partition_kind.h"
#include "common/unique_fd.h"
#include "devices/nand_model.h"
#include "installer/driver/update_status.h"
#include "installer/package/delta_package.h"
#include "installer/resume/backup_info.h"
#include "installer/util/file_helpers.h"
#include "simdevice/nvservice/nv_service.h"
#include "simdevice/nvservice/nv_store.h"
#include "simdevice/powerfs/mirror.h"

namespace simdevice {
namespace {

namespace fs = std::filesystem;

// The power-loss layer's statfs unit (simdevice/powerfs/layer.cpp).
constexpr uint64_t kLayerPage = 4096;

// A file that cannot be opened gives "", the same as an empty one. Callers build on that: without
// proc/mtd there are simply no rows to match, and without the layer's options file no capacity is
// found.
std::string read_all(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Needs kBootFlagBytes readable bytes. The recovery text is compared without its closing NUL, so
// whatever follows it does not matter. "main" means erased flash, 0xFF in all but the last of
// those bytes, which is not looked at.
std::string flag_of(const unsigned char *bytes) {
  const size_t n = sizeof kBootFlagRecovery - 1;
  if (std::memcmp(bytes, kBootFlagRecovery, n) == 0) return "recovery";
  return std::all_of(bytes, bytes + kBootFlagBytes - 1, [](unsigned char c) { return c == 0xFF; }) ? "main"
                                                                                                      : "other";
}

// Every good erase block of the flag partition starts with a copy of the flag.
bool read_boot_flags(const std::string &root, DeviceState *s, std::string *why) {
  const int index = partition_index(root, kBootFlagPartition);
  // A missing partition is no error: boot_flags stays empty, which boot_target reports as "none".
  if (index < 0) return true;
  const std::string image = root + "/dev/mtd" + std::to_string(index);
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + image;
    return false;
  }
  NandGeometry g;
  struct stat st {};
  // The erase size must be above zero, or the loop's offset would stay at 0 and never reach the
  // end of the image.
  bool ok = nand_geometry_load(fd, &g) == 0 && fstat(fd, &st) == 0 && g.erase_size > 0;
  // The cast comes before the multiplication so that offsets are computed in off_t. With 2048-byte
  // blocks, a 6144-byte image and block 1 bad, the flags are read at 0 and 4096.
  for (uint32_t b = 0; ok && static_cast<off_t>(b) * g.erase_size < st.st_size; ++b) {
    if (g.is_bad(b)) continue;
    unsigned char flag[kBootFlagBytes] = {};
    // A short read counts as a failure and ends the loop; flags pushed before it stay in the
    // state.
    ok = pread(fd, flag, sizeof flag, static_cast<off_t>(b) * g.erase_size) == static_cast<ssize_t>(sizeof flag);
    if (ok) s->boot_flags.push_back(flag_of(flag));
  }
  close(fd);
  if (!ok) *why = "cannot read the boot flag of " + image;
  return ok;
}

// The file's size alone decides which of the two record layouts it has. Any other size adds no
// record and reports nothing.
void read_record(const fs::path &path, DeviceState *s) {
  const std::string bytes = read_all(path);
  const auto *raw = reinterpret_cast<const unsigned char *>(bytes.data());
  RecordState r;
  r.file = path.filename().string();
  // Generic because the two layouts are separate types that share these field names.
  auto fill = [&](const auto &rec) {
    r.partition_num = rec.partition_num;
    r.upgrade_type = rec.upgrade_type;
    r.file_num = rec.file_num;
    r.operation = rec.operation;
    r.file_operation = rec.file_operation;
    r.seg_num = rec.seg_num;
    r.fail_count = rec.update_system_fail_count;
  };
  if (bytes.size() == sizeof(upgrade_private_info)) {
    upgrade_private_info rec;
    // Copied out rather than cast in place, since the string's buffer promises no alignment for
    // the struct.
    std::memcpy(&rec, raw, sizeof rec);
    fill(rec);
  } else if (bytes.size() == sizeof(upgrade_private_info_sha)) {
    upgrade_private_info_sha rec;
    std::memcpy(&rec, raw, sizeof rec);
    fill(rec);
  } else {
    return;  // of neither form
  }
  r.in_progress = record_file_in_progress(raw, bytes.size());
  s->records.push_back(r);
}

}  // namespace

// The quoted name must run to the end of the row, so "boot" matches neither "boot2" nor a row with
// text after the quote. For a row starting "mtd3:", stoi reads from the digit and stops at the
// colon, giving 3. The first matching row wins.
int partition_index(const std::string &root, const std::string &name) {
  std::istringstream table(read_all(root + "/proc/mtd"));
  for (std::string line; std::getline(table, line);) {
    size_t quote = line.find('"');
    if (line.rfind("mtd", 0) == 0 && quote != std::string::npos && line.substr(quote) == "\"" + name + "\"")
      return std::stoi(line.substr(3));
  }
  return -1;
}

std::string partition_content(const std::string &root, int index, bool kftl, std::string *why) {
  return partition_device_content(root, index, kftl ? PARTITION_TYPE_KFTL : PARTITION_TYPE_MTD, why);
}

std::string partition_device_content(const std::string &root, int index, int partition_type, std::string *why) {
  // Cleared first, so that a caller can tell empty content from a failed read, both of which
  // return "".
  why->clear();
  // A block device's bytes are read whole, raw NAND block by block past the bad ones.
  const bool block_device = partition_type != PARTITION_TYPE_MTD;
  const char *node = partition_type == PARTITION_TYPE_KFTL ? "/dev/kftl"
                     : partition_type == PARTITION_TYPE_MTD_BLOCK ? "/dev/mtdblock"
                                                                  : "/dev/mtd";
  const std::string path = root + node + std::to_string(index);
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  NandGeometry g;
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || (!block_device && nand_geometry_load(fd.get(), &g) != 0)) {
    *why = "cannot read " + path;
    return "";
  }
  std::string out;
  // A block device is one step of its full size, so the loop below runs once. Raw NAND steps by
  // erase block: 6144 bytes in blocks of 2048 with block 1 bad give blocks 0 and 2, 4096 bytes in
  // all. A tail shorter than a block is left out, and a step of 0 skips the loop.
  const uint64_t size = static_cast<uint64_t>(st.st_size), step = block_device ? size : g.erase_size;
  std::string block(step, '\0');
  for (uint64_t b = 0; step > 0 && (b + 1) * step <= size; ++b) {
    if (!block_device && g.is_bad(static_cast<uint32_t>(b))) continue;
    if (pread(fd.get(), block.data(), block.size(), static_cast<off_t>(b * step)) != static_cast<ssize_t>(block.size())) {
      *why = "cannot read " + path;
      // Drops the blocks already read, so a failure never returns partial content.
      out.clear();
      break;
    }
    out += block;
  }
  return out;
}

bool partition_geometry(const std::string &root, const std::string &name, FlashGeometry *out, std::string *why) {
  *out = {};
  std::istringstream table(read_all(root + "/proc/mtd"));
  for (std::string line; std::getline(table, line);) {
    unsigned index = 0;
    unsigned long long size = 0, erase = 0;
    char found[128] = {};
    // All four conversions must succeed, which passes over the heading row. Sizes are hexadecimal:
    // 00001800 is 6144. The width 127 leaves room for the NUL in found. The scan goes on after a
    // match, so the last row of that name counts.
    if (std::sscanf(line.c_str(), "mtd%u: %llx %llx \"%127[^\"]\"", &index, &size, &erase, found) == 4 &&
        found == name) {
      out->index = static_cast<int>(index);
      out->size = size;
      out->erase = static_cast<uint32_t>(erase);
    }
  }
  // Still -1 from the reset above when no row matched. Once a row has matched, a later geometry
  // failure leaves index, size and erase as the table gave them.
  if (out->index < 0) {
    *why = "the device has no partition \"" + name + "\" in proc/mtd";
    return false;
  }
  // The flash tool's rule: an image without its geometry is refused, not
  // taken for the default one.
  const std::string path = root + "/dev/mtd" + std::to_string(out->index);
  char text[512] = {};
  // A value longer than 511 bytes makes getxattr fail, so it is refused like a missing one. The
  // test for n < 0 must come first, as the length is cast to size_t.
  const ssize_t n = getxattr(path.c_str(), kNandAttr, text, sizeof text - 1);
  NandGeometry g;
  if (n < 0 || !nand_geometry_parse(std::string_view(text, static_cast<size_t>(n)), &g)) {
    *why = "NAND image " + path + ": no readable geometry in " + kNandAttr +
           " (copy images with cp --preserve=xattr)";
    return false;
  }
  // The image's own erase size replaces the one from the table and sets the block count below:
  // 6144 / 2048 keeps bad blocks 0 to 2 and drops higher numbers.
  out->erase = g.erase_size;
  out->page = g.page_size;
  for (uint32_t b : g.bad_blocks)
    if (static_cast<uint64_t>(b) < out->size / g.erase_size) out->bad.push_back(b);
  return true;
}

std::string fs_tree_folder(const std::string &root, const std::string &name) {
  const std::string path = root + "/.sim/fs/" + name;
  // With an error_code, a path that cannot be examined counts as no folder instead of throwing.
  std::error_code ec;
  return fs::is_directory(path, ec) ? path : "";
}

std::optional<uint64_t> cache_free_bytes(const std::string &root, std::string *why) {
  const std::string cache = root + "/cache";
  // The layer's options, one line: "--capacity N" when it limits /cache.
  std::istringstream words(read_all(root + "/.sim/powerloss"));
  // Zero stands for no limit. An absent option, or a value that does not start with a number,
  // leaves it so and leads to the host's statfs.
  uint64_t capacity = 0;
  for (std::string w; words >> w;)
    if (w == "--capacity" && words >> w) capacity = std::strtoull(w.c_str(), nullptr, 10);
  if (capacity > 0) {
    const int fd = open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      *why = "cannot read " + cache;
      return std::nullopt;
    }
    // Usage at or over the capacity gives 0, as the unsigned difference would wrap. With a
    // capacity of 8388608 and 10000 bytes used, 8378608 remain, which is 2045 whole pages or
    // 8376320 bytes.
    const uint64_t used = powerfs::data_bytes(fd);
    close(fd);
    // Whole pages, as the layer's statfs counts them.
    return used >= capacity ? 0 : (capacity - used) / kLayerPage * kLayerPage;
  }
  struct statfs st {};
  if (statfs(cache.c_str(), &st) != 0) {
    *why = "cannot read " + cache + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
}

std::optional<std::string> nv_setting(const std::string &root, const std::string &file, const std::string &key) {
  // The service's executable stands for the service itself; the value is then read straight from
  // the store's files under the root.
  if (access((root + "/sbin/nvserviced").c_str(), X_OK) != 0) return std::nullopt;
  std::string value;
  if (nv_store_get(root + kNvServiceDir, file, key, &value) != NvStoreStatus::ok) return std::nullopt;
  return value;
}

DeviceState read_device_state(const std::string &root, std::string *why) {
  DeviceState s;
  why->clear();
  if (!fs::is_directory(root)) {
    *why = root + " is no device root";
    return s;
  }
  if (!read_boot_flags(root, &s, why)) return s;
  const fs::path status = root + kUpdateStatusPath;
  if (fs::exists(status)) {
    const std::string text = read_all(status);
    char *end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    // end moves only if a number was read, so other text leaves status unset. A number missing
    // from kUpdateStatusNames is kept, with an empty name.
    if (!text.empty() && end != text.c_str()) {
      s.status = static_cast<int>(n);
      for (const update_status_name &row : kUpdateStatusNames)
        if (row.number == n) s.status_name = std::string(row.name);
    }
  }
  s.package = fs::exists(root + kDeltaPackagePath);
  const fs::path work = root + get_upgrade_temp_path();
  s.work_folder = fs::is_directory(work);
  if (s.work_folder) {
    for (const auto &e : fs::directory_iterator(work))
      s.work.push_back({e.path().filename().string(), e.is_regular_file() ? e.file_size() : 0});
    // Directory iteration has no fixed order; sorting makes the output repeatable.
    std::sort(s.work.begin(), s.work.end(), [](const WorkEntry &a, const WorkEntry &b) { return a.name < b.name; });
    // Goes by the two known names, not the listing, so the main copy's record comes before the
    // backup's.
    for (const char *name : {kPrivateInfoName, kPrivateInfoBakName})
      if (fs::is_regular_file(work / name)) read_record(work / name, &s);
  }
  return s;
}

int set_record_fail_count(const std::string &root, int32_t count, std::string *why) {
  int changed = 0;
  for (const char *name : {kPrivateInfoName, kPrivateInfoBakName}) {
    // The name is joined without a separator, so get_upgrade_temp_path() has to end in a slash.
    const std::string path = root + get_upgrade_temp_path() + name;
    if (!fs::is_regular_file(path)) continue;
    const uintmax_t size = fs::file_size(path);
    if (size != sizeof(upgrade_private_info) && size != sizeof(upgrade_private_info_sha))
      continue;  // of neither form: the installer does not read it either
    // Success is the same count coming back. If the second copy fails, -1 is returned with the
    // first already changed.
    if (record_file_fail_count(path.c_str(), count, true) != count) {
      *why = "cannot write " + path;
      return -1;
    }
    ++changed;
  }
  return changed;
}

// The empty case must be answered before front() is used.
std::string boot_target(const DeviceState &s) {
  if (s.boot_flags.empty()) return "none";
  const bool same = std::all_of(s.boot_flags.begin(), s.boot_flags.end(),
                                [&](const std::string &f) { return f == s.boot_flags.front(); });
  return same ? s.boot_flags.front() : "mixed";
}

// Can differ from boot_target: the flags "recovery", "main" are "mixed" there but "recovery" here.
// No flags at all, or "other" first, give "main".
std::string loader_target(const DeviceState &s) {
  return !s.boot_flags.empty() && s.boot_flags.front() == "recovery" ? "recovery" : "main";
}

std::string format_text(const DeviceState &s) {
  std::ostringstream out;
  out << "boot flag    " << boot_target(s);
  if (s.boot_flags.size() > 1 && boot_target(s) == "mixed") {
    out << " (";
    for (size_t i = 0; i < s.boot_flags.size(); ++i) out << (i ? " " : "") << s.boot_flags[i];
    out << ")";
  }
  out << "\nstatus       ";
  if (s.status)
    out << *s.status << (s.status_name.empty() ? "" : " (" + s.status_name + ")");
  else
    out << "none";
  out << "\npackage      " << (s.package ? "present" : "none") << "\nwork folder  ";
  // Returning here loses no records, because read_device_state fills them only when the work
  // folder exists.
  if (!s.work_folder) {
    out << "none\n";
    return out.str();
  }
  out << s.work.size() << (s.work.size() == 1 ? " file\n" : " files\n");
  for (const WorkEntry &e : s.work) out << "  " << e.name << " " << e.bytes << "\n";
  for (const RecordState &r : s.records)
    out << "record       " << r.file << ": partition " << r.partition_num << " type " << r.upgrade_type
        << " operation " << r.operation << ", line " << r.file_num << " operation " << r.file_operation
        << ", segment " << r.seg_num << ", failures " << r.fail_count << (r.in_progress ? ", in progress" : "")
        << "\n";
  return out.str();
}

std::string format_json(const DeviceState &s) {
  nlohmann::json j;
  j["boot_flag"] = boot_target(s);
  j["boot_flags"] = s.boot_flags;
  j["status"] = s.status ? nlohmann::json(*s.status) : nlohmann::json(nullptr);
  j["status_name"] = s.status_name;
  j["package"] = s.package;
  // null means no work folder and [] an empty one. Without a folder work is empty too, so the loop
  // below leaves the null in place.
  j["work_folder"] = s.work_folder ? nlohmann::json::array() : nlohmann::json(nullptr);
  for (const WorkEntry &e : s.work) j["work_folder"].push_back({{"name", e.name}, {"bytes", e.bytes}});
  // Set explicitly so that a state without records still prints [].
  j["records"] = nlohmann::json::array();
  for (const RecordState &r : s.records)
    j["records"].push_back({{"file", r.file},
                            {"partition_num", r.partition_num},
                            {"upgrade_type", r.upgrade_type},
                            {"operation", r.operation},
                            {"file_num", r.file_num},
                            {"file_operation", r.file_operation},
                            {"seg_num", r.seg_num},
                            {"fail_count", r.fail_count},
                            {"in_progress", r.in_progress}});
  return j.dump(2) + "\n";
}

}  // namespace simdevice
