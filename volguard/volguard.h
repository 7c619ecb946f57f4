// volguard: the boot-time check of the writable flash volumes. It mounts each
// volume of its table and rebuilds one (unmount, erase, factory image, mount
// again) when it does not mount or when the settings area on the user-data
// volume is damaged. Every message goes to standard output.
//
// Everything lives in namespace volguard: several names (mtd_find,
// mount_fs_partition) are also the installer's, with other messages.
#pragma once

#include <cstddef>

namespace volguard {

struct volume_entry {
  const char *partition_name;
  const char *mount_point;
  const char *image_file;  // factory image; null when the volume has none
  const char *mount_type;  // "jffs2", "ubifs"
  const char *mount_options;  // placed before the device, e.g. "-o ro"
};

inline constexpr volume_entry kVolumes[] = {
    {"userdata", "/mnt/userdata", "/etc_ro/ap_userdata.img", "jffs2", ""},
    {"nvrofs", "/mnt/nvrofs", nullptr, "jffs2", "-o ro"},
};

// A rebuild in progress is marked by a file, "/cache/volguard_rebuild_<name>"
// (the volume's partition name), made durable before the erase and removed
// once the whole image is written and the volume mounts. /cache survives a
// reboot and lies on neither volume. A volume found marked is rebuilt
// whatever its mount gives: a cut rebuild can mount.
inline constexpr const char *kRebuildMarkDir = "/cache";
inline constexpr const char *kRebuildMarkFormat = "/cache/volguard_rebuild_%s";

// Exit status of a run that stopped because a volume did not mount even after
// its rebuild; the start-up scripts tell it from a completed run (0).
inline constexpr int kExitVolumeLost = 1;

// Prefix of every tool path: "" in normal mode, "/recovery" in recovery mode.
const char *root_path();
void set_root_path(const char *prefix);

// One pass over the table. Recovery mode mounts only and always returns 0;
// normal mode returns 0, or kExitVolumeLost when a rebuilt volume still does
// not mount (later volumes are then left alone). A volume whose mount cannot
// be verified is neither checked nor rebuilt, unless it is marked.
int run_recovery(const volume_entry *volumes, size_t count);
int run_normal(const volume_entry *volumes, size_t count);
// Entry point of the program: argv[1] == "recovery" selects recovery mode.
int volguard_main(int argc, char **argv);

// Settings area: 0 when sound or when it cannot be judged, -1 when damaged.
int check_nv_area();
// Compares two digest files: 0 when both are readable and equal, -1 otherwise
// (the caller takes -1 as "cannot judge").
int compare_file(const char *image_file, const char *area_file);
// Whole file in a new buffer (release with free()); null when it cannot be
// read or is empty. *size gets the file's size.
unsigned char *read_file(const char *path, size_t *size);

// Result of mount_fs_partition when the mount command failed and the mount
// table could not be read: whether the volume is mounted is unknown, and it is
// not repaired on such grounds.
inline constexpr int kMountUnverified = -2;

// Volume mount and flash operations. mount_fs_partition gives 0 when the
// volume is mounted (listed in the mount table, or its command exited 0 while
// the table could not be read), -1 when it is not, or kMountUnverified.
int mount_fs_partition(const volume_entry &v);
int umount_fs_partition(const volume_entry &v);
int get_ubi_num(int mtd_num);
bool command_exited_ok(int runner_result);
int mtd_find(const char *name, char *o_mtd_path, int type, size_t o_mtd_path_len);
int mtd_erase(const char *name);
// Writes the image from the start of the (erased) partition, skipping bad
// blocks and padding the last block with 0xFF. An image larger than the good
// blocks is written as far as it fits and still gives 0.
int mtd_write(const char *name, const char *image_path);

}  // namespace volguard
