#include "installer/driver/update_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "devices/leds.h"
#include "installer/package/upgrade_config.h"
#include "installer/driver/update_status.h"
#include "installer/engine/partition_upgrade.h"
#include "installer/package/delta_package.h"
#include "installer/package/package_signature.h"
#include "installer/resume/backup_info.h"
#include "installer/resume/fail_counter.h"
#include "installer/resume/hash_helpers.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"
#include "runner/pelk_system.h"

namespace {

constexpr std::array<const char *, 3> kRemountRecovery = {
    "/bin/mount -o remount,rw /", "/bin/mount -o remount,rw /mnt/imagefs", "/bin/mount -o remount,rw /mnt/resource"};
constexpr std::array<const char *, 3> kRemountSystem = {"/recovery/bin/mount -o remount,rw /",
                                                        "/recovery/bin/mount -o remount,rw /mnt/imagefs",
                                                        "/recovery/bin/mount -o remount,rw /mnt/resource"};

void remount_file_systems(int update_system) {
  const std::array<const char *, 3> *commands = nullptr;
  if (update_system == 0) {
    commands = &kRemountRecovery;
  } else if (update_system == 1) {
    commands = &kRemountSystem;
  } else {
    fota_log_as("prepare_update", "<<<<<<<<<<<Unknown update system:%d >>>>>>>>>>>>\n", update_system);
    return;
  }
  for (const char *command : *commands) {
    if (check_command_status(pelk_system(command)) != 0) fota_log_as("prepare_update", "%s fail\n\n", command);
  }
}

// Set by unprepare_update when a failed pass could not raise its failure count.
bool g_retry_unrecorded = false;

// The work folder's parent, where its removal is recorded.
void sync_work_folder_parent() {
  std::string parent(get_upgrade_temp_path());
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  parent.resize(parent.find_last_of('/') + 1);
  (void)sync_folder(parent.c_str());
}

// A failed preparation step: log, release at once, report -1.
int prepare_failed(const char *message) {
  fota_log_as("prepare_update", "%s", message);
  unprepare_update(-1);
  return -1;
}

// A step half written when delta.package is then deleted can be finished only
// from the package: every pass keeps a hard link to it in the work folder,
// which takes no room while both names exist and goes with the folder.
std::string kept_package_path() { return std::string(get_upgrade_temp_path()) + kKeptPackageName; }

const char *package_to_open(const std::string &kept) {
  if (access(kUpgradePackagePath, F_OK) != 0 && errno == ENOENT && access(kept.c_str(), F_OK) == 0 &&
      is_upgrade_in_progress() == 1) {
    fota_log("delta.package is gone, the step in progress goes on from %s\n", kept.c_str());
    return kept.c_str();
  }
  return kUpgradePackagePath;
}

void keep_package(const std::string &kept) {
  struct stat package {}, link_now {};
  if (stat(kUpgradePackagePath, &package) != 0) return;  // working from the kept one
  if (stat(kept.c_str(), &link_now) == 0) {
    if (link_now.st_ino == package.st_ino && link_now.st_dev == package.st_dev) return;
    (void)unlink(kept.c_str());  // another package's
  }
  if (link(kUpgradePackagePath, kept.c_str()) != 0 || sync_folder(get_upgrade_temp_path()) != 0)
    fota_log("keep %s failed: %s\n", kept.c_str(), std::strerror(errno));
}

}  // namespace

int check_delta() {
  char hash_type = get_hash_type();
  int n = hash_type_length(hash_type);
  if (n == 0) {
    fota_log("Wrong hash type:%c\n", hash_type);
    return -1;
  }
  const delta_info *info = get_delta_info();
  unsigned char computed[65] = {};
  if (get_file_hash_n_from_fd(info->fd, kDeltaHeadSize, static_cast<uint32_t>(info->file_size - kDeltaHeadSize),
                              computed) != 0) {
    fota_log("Verify delta hash fail, get_delta_hash failed\n");
    return -1;
  }
  if (std::memcmp(computed, info->head->hash, n) == 0) {
    fota_log("delta hash ok, delta.package file ok!\n");
    return 0;
  }
  show_hash_hex(n, "Verify delta hash, get from delta:", info->head->hash);
  show_hash_hex(n, "Verify delta hash, count from delta:", computed);
  return -1;
}

int prepare_update() {
  ulo_show_current_time();
  fota_log("<<<<<<<<<<<begin  prepare_update>>>>>>>>>>>>\n");
  int result = 0;
  const char *work = get_upgrade_temp_path();
  const std::string kept = kept_package_path();
  if (find_fotaflag_patition() != 0) {
    result = prepare_failed("Find fota flag partition fail!\n");
  } else if (access(work, R_OK) != 0 && PELK_CreateFolder(nullptr, work) != 0) {
    result = prepare_failed("prepare path fail!\n");
  } else if (init_delta_info(package_to_open(kept)) != 0) {
    result = prepare_failed("Init delta info fail!\n");
  } else if (check_delta() != 0) {
    result = prepare_failed("Delta.package file hash is changed, delta.package is illegal !\n");
  } else if (check_package_signature() != 0) {
    result = prepare_failed("Delta.package signature is not accepted, delta.package is illegal !\n");
  } else if (init_partition_config_info() != 0) {
    result = prepare_failed("Init partition config info fail!\n");
  } else {
    fota_release_space();
    if (init_backup_info() != 0)
      result = prepare_failed("Init interrrupt info fail!\n");
    else
      keep_package(kept);
  }
  remount_file_systems(get_update_system());
  fota_log("<<<<<<<<<<<end  prepare_update, result:%d>>>>>>>>>>>>\n", result);
  return result;
}

namespace {

bool pass_list(int update_system, const upgrade_info **list, int *count) {
  const cfg_info *cfg = get_partition_config_info();
  if (update_system == 0) {
    *list = cfg->recovery_upgrade_info_list;
    *count = cfg->recovery_num;
  } else if (update_system == 1) {
    *list = cfg->system_upgrade_info_list;
    *count = cfg->system_num;
  } else {
    fota_log("Unkonwn update system type: %d\n", update_system);
    return false;
  }
  return true;
}

}  // namespace

int check_partitions_before_writing(int update_system, check_for who) {
  const upgrade_info *list = nullptr;
  int count = 0;
  if (!pass_list(update_system, &list, &count)) return -1;
  uint64_t room = 0;
  bool first = true;
  for (int i = 0; i < count; ++i) {
    const upgrade_info &entry = list[i];
    if (get_partition_head_info_by_name(entry.partition_name) == nullptr ||
        (who == check_for::this_pass && check_partition_upgrade_already(entry.partition_name, i) == kPartitionDone))
      continue;
    if (check_partition_before_writing(&entry, i, who, first, &room) != 0) {
      fota_log("Check partition [%s] fail, nothing written!\n", entry.partition_name);
      forget_checked_image();
      return -1;
    }
    first = false;
  }
  if (room == 0) return 0;
  // Before the first pass the folder may not exist yet: its file system is
  // the one of the nearest folder that does.
  std::string work(get_upgrade_temp_path());
  while (work.size() > 1 && access(work.c_str(), F_OK) != 0) {
    while (work.size() > 1 && work.back() == '/') work.pop_back();
    work.resize(work.find_last_of('/') + 1);
  }
  uint64_t free_bytes = 0;
  get_system_free_space(work.c_str(), 0, &free_bytes);
  // The backup an interrupted step left is replaced, not added to.
  if (who == check_for::this_pass && get_backup_file_size() > 0)
    free_bytes += static_cast<uint64_t>(get_backup_file_size());
  const uint64_t need = room + kRecordRoom + (who == check_for::this_pass ? 0 : kLogGrowthRoom);
  if (free_bytes < need) {
    fota_log("Work folder %s has %llu KB free, the update needs %llu KB, nothing is written!\n", work.c_str(),
             static_cast<unsigned long long>(free_bytes >> 10), static_cast<unsigned long long>((need + 1023) >> 10));
    forget_checked_image();
    return -1;
  }
  return 0;
}

int upgrade_partition_list(int update_system) {
  const upgrade_info *list = nullptr;
  int count = 0;
  if (!pass_list(update_system, &list, &count)) return -1;
  // Everything the update will change is checked before anything is written:
  // a partition that holds neither its old nor its new image, a file list that
  // finds a file of neither version, or too little room fails the pass while
  // the device still is whole on its old firmware. The recovery pass, the
  // update's first writer, checks the system pass's partitions too.
  if (check_partitions_before_writing(update_system, check_for::this_pass) != 0) return -1;
  if (update_system == 0 && check_partitions_before_writing(1, check_for::later_pass) != 0) {
    forget_checked_image();
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const upgrade_info &entry = list[i];
    fota_log("-----------------------------------------------\n");
    fota_log("Update partition:%s\n", entry.partition_name);
    if (get_partition_head_info_by_name(entry.partition_name) == nullptr) {
      fota_log("There is no [%s] partition in delta do not need update!\n", entry.partition_name);
      continue;
    }
    if (check_partition_upgrade_already(entry.partition_name, i) == kPartitionDone) {
      fota_log("[%s] is already upgraded, do not need update again!\n", entry.partition_name);
      continue;
    }
    if (upgrade_partition(&entry, i) < 0) {
      fota_log("Update partition [%s] fail!\n", entry.partition_name);
      forget_checked_image();
      return -1;
    }
    fota_log("-----------------------------------------------\n\n");
  }
  forget_checked_image();
  return 0;
}

int unprepare_update(int result) {
  deinit_delta_info();
  deinit_partition_config_info(nullptr);
  int exhausted = is_update_system_fail_to_recovery();
  // Nothing that may be the only good copy of a half-rewritten partition is
  // deleted, whatever the failure count says.
  int in_progress = result < 0 ? is_upgrade_in_progress() : 0;
  if ((result >= 0 || exhausted == 1) && in_progress == 0) {
    // The record files go first and the recovery marker with the folder last:
    // a cut in between must not leave the marker without its record.
    clear_backup_files();
    (void)sync_folder(get_upgrade_temp_path());
    const char *work = get_upgrade_temp_path();
    if (PELK_DeleteFolder(nullptr, work) != 0) fota_log_as("unprepare_path", "Delete %s failed\n", work);
    sync_work_folder_parent();
  }
  if (result < 0 && (exhausted == 0 || in_progress == 1) && add_system_fail_count() != 0) {
    fota_log("Add system update fail count Fail!\n");
    // A count that cannot be raised (a full work folder) would send the device
    // into recovery for ever; with nothing half rewritten it gives up now.
    g_retry_unrecorded = in_progress == 0;
  }
  deinit_backup_info();
  return 0;
}

int ulo_update(int update_system) {
  set_update_system(update_system);
  fota_log("<<<<<<<<<<<begin  Upgrade: %d>>>>>>>>>>>>\n", update_system);
  show_mem_info();
  set_ulo_leds_on();

  int result = -1;
  int status = 0;
  int boot_flag = 1;
  bool ok = prepare_update() == 0;
  if (!ok) fota_log("Prepare for update fail!\n");
  if (ok) ok = upgrade_partition_list(update_system) == 0;

  if (ok) {
    result = 0;
    if (update_system == 1) {
      fota_log("<<<<<<<<<<<<Success  Upgrade  System>>>>>>>>>>>>>\n");
      status = 2;
      boot_flag = 1;
    } else {
      fota_log("<<<<<<<<<<<<Success  Upgrade  Recovery>>>>>>>>>>>>>\n");
      status = 4;
      boot_flag = 0;
    }
  } else if (update_system == 0) {
    fota_log("<<<<<<<<<<<<Fail  Upgrade  Recovery>>>>>>>>>>>>>\n");
    status = 5;
    boot_flag = 1;
  } else {
    // A partition left half rewritten must be finished in recovery: the main
    // system cannot boot from it.
    if (is_update_system_fail_to_recovery() == 1 && is_upgrade_in_progress() == 0) {
      fota_log("<<<<<<<<<<<<Fail  Upgrade  System, reboot to main>>>>>>>>>>>>>\n");
      boot_flag = 1;
    } else if (is_unfinished_step_given_up() == 1) {
      // Recovery boots that cannot finish the step would never end.
      fota_log("<<<<<<<<<<<<Fail  Upgrade  System, step unfinished, its backup kept, reboot to main>>>>>>>>>>>>>\n");
      boot_flag = 1;
    } else {
      fota_log("<<<<<<<<<<<<Fail  Upgrade  System, reboot to recovery>>>>>>>>>>>>>\n");
      boot_flag = 0;
    }
    status = 3;
  }

  kovo_dua_set_update_status(status);
  // The boot flag turns before the work folder goes: a cut in between leaves a
  // finished record behind, never a device sent to run a finished pass again
  // with nothing to say what is done (a file list cannot be replayed). Only a
  // retry's flag waits, as it depends on the failure count being raised.
  bool flag_written = false;
  if (result == 0 || boot_flag == 1) {
    bool early = true;
    if (result == 0) {
      // Every step is done: the kept link must not hold the package's room
      // once delta.package is removed, even if the clean-up is cut short (the
      // data backup's removal syncs the folder).
      if (unlink(kept_package_path().c_str()) != 0 && errno != ENOENT)
        fota_log("remove %s failed: %s\n", kept_package_path().c_str(), std::strerror(errno));
      if (drop_data_backup() != 0) fota_log("drop data backup fail\n");
      // Without the marker the system pass would resume from this pass's record.
      if (update_system == 0 && mark_recovery_pass_done() != 0) early = false;
    }
    if (early) {
      ulo_set_boot_flag(boot_flag);
      flag_written = true;
    }
  }
  g_retry_unrecorded = false;
  unprepare_update(result);
  if (update_system == 1 && boot_flag == 0 && g_retry_unrecorded) {
    fota_log("failure count not recorded, reboot to main\n");
    boot_flag = 1;
  }
  set_ulo_leds_off();
  fota_log("<<<<<<<<<<<<end  Upgrade>>>>>>>>>>>\n");
  ulo_show_current_time();
  show_mem_info();
  dump_mem_info();
  if (flag_written)
    ulo_reboot_flag_set();
  else
    ulo_reboot(boot_flag);
  return result;
}
