// What a simulated device root holds of an update, read from the host through
// the installer's own definitions of the boot flag, the status file and the
// resume record (no offsets typed again).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simdevice {

struct RecordState {
  std::string file;  // name in the work folder
  int32_t partition_num = -1, upgrade_type = 0, file_num = -1;
  int32_t operation = 0, file_operation = 0, seg_num = -1, fail_count = 0;
  bool in_progress = false;
};

struct WorkEntry {
  std::string name;
  uint64_t bytes = 0;
};

struct DeviceState {
  // The boot flag of each good erase block of the updateflag partition:
  // "recovery", "main" or "other"; empty when the partition is missing.
  std::vector<std::string> boot_flags;
  std::optional<int> status;  // the update status file's number
  std::string status_name;    // its name, or "" when unknown
  bool package = false;       // /cache/kovo_fota/delta.package present
  bool work_folder = false;
  std::vector<WorkEntry> work;          // the work folder's files, by name
  std::vector<RecordState> records;     // both record copies that exist and have a form
};

// The flash index of a partition, from the root's /proc/mtd; -1 when absent.
int partition_index(const std::string &root, const std::string &name);
// What flash partition index holds as the device reads it: the KFTL device's
// bytes (kftl), or a raw NAND image's good blocks in order. "" with *why when
// it cannot be read.
std::string partition_content(const std::string &root, int index, bool kftl, std::string *why);
// What the device node of partition index holds, by its kind (common/
// partition_kind.h: raw NAND's good blocks in order, the KFTL or MTD-block
// device's bytes). "" with *why when it cannot be read.
std::string partition_device_content(const std::string &root, int index, int partition_type, std::string *why);

// A partition of the root's /proc/mtd, with its raw NAND geometry as the flash
// tool reads it (an image without it is refused, not taken for the default).
struct FlashGeometry {
  int index = -1;
  uint64_t size = 0;
  uint32_t erase = 0, page = 0;
  std::vector<uint32_t> bad;  // physical blocks below size / erase
};
// False, with *why, when the partition is not in /proc/mtd or its geometry cannot be read.
bool partition_geometry(const std::string &root, const std::string &name, FlashGeometry *out, std::string *why);

// The folder holding the tree of file-system partition name as the device
// mounts it; "" when the device has none.
std::string fs_tree_folder(const std::string &root, const std::string &name);

// Free bytes of the device's /cache as its programs see them (statfs): the
// power-loss layer's capacity less the file data it holds when the device has
// one, else the host folder's. Nothing, with *why, when it cannot be read.
std::optional<uint64_t> cache_free_bytes(const std::string &root, std::string *why);

// A setting as the device's NV service answers it; nothing when the device has
// no service or the setting is not stored.
std::optional<std::string> nv_setting(const std::string &root, const std::string &file, const std::string &key);

// Reads the state of the device root at root; "" in *why on success.
DeviceState read_device_state(const std::string &root, std::string *why);
// "main", "recovery", or "mixed" when the copies disagree, "none" without any.
std::string boot_target(const DeviceState &s);
// What the boot loader does with the flag: it reads the first good copy, and
// anything but the recovery text boots the main system. "recovery" or "main".
std::string loader_target(const DeviceState &s);
std::string format_text(const DeviceState &s);
// Sets the failure count in every record copy of the work folder that has a
// form, as a device that failed that many passes holds it. The number of
// copies changed; -1, with *why, when one cannot be written.
int set_record_fail_count(const std::string &root, int32_t count, std::string *why);
std::string format_json(const DeviceState &s);

}  // namespace simdevice
