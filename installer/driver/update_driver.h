// One upgrade pass, from preparation to the reboot that selects the next step.
//
//   outcome                         status  boot flag
//   recovery pass succeeded          4       0 (recovery: run the system pass)
//   recovery pass failed             5       1 (main system)
//   system pass succeeded            2       1 (main system)
//   system pass failed, count > 1    3       1 (main system: give up)
//   system pass failed, count 0, 1   3       0 (recovery: try again)
#pragma once

#include <cstdint>

#include "installer/engine/partition_upgrade.h"

inline constexpr const char *kUpgradePackagePath = "/cache/kovo_fota/delta.package";

// What the work folder holds besides the data backup: both record copies, the
// recovery marker and the folder's own blocks.
inline constexpr uint64_t kRecordRoom = 16 * 1024;
// The log shares /cache: a check made for a later pass (by the verification or
// the recovery pass) leaves room for what the log grows by until that pass's
// own check, so that the later pass is not refused after the update has begun.
inline constexpr uint64_t kLogGrowthRoom = 256 * 1024;

// update_system: 0 recovery pass, 1 system pass. Ends with ulo_reboot.
int ulo_update(int update_system);
int prepare_update();
int check_delta();
// Every partition of a pass's list checked before anything is written, and
// the work folder's room for the most its upgrades hold there. 0 or -1.
int check_partitions_before_writing(int update_system, check_for who);
int upgrade_partition_list(int update_system);
int unprepare_update(int result);
