/*
 * Keeps the number of failed update passes inside the resume record and decides from it when the
 * backups may be cleared and when an unfinished step is given up. Reads and increases go through
 * with_record, which works on whichever record form is in memory. Without a record the count reads
 * as the maximum; while a step is unfinished, raising it and giving up then rely on the record
 * files.
 */
#include "installer/resume/fail_counter.h"

#include "installer/resume/backup_info.h"
#include "installer/util/fota_log.h"

namespace {

// The form init_backup_info chose.
bool md5_form() { return private_info_size() == sizeof(upgrade_private_info); }

// f is compiled for both record structs, so it may use only fields they share. False means there
// was no record and f did not run.
template <class F>
bool with_record(F f) {
  if (upgrade_private_info *r = get_upgrade_private_info()) {
    f(*r);
    return true;
  }
  if (upgrade_private_info_sha *r = get_upgrade_private_info_sha()) {
    f(*r);
    return true;
  }
  return false;
}

}  // namespace

int get_system_fail_count() {
  int count = kMaxSystemFailCount;
  if (with_record([&](auto &r) { count = r.update_system_fail_count; })) {
    fota_log("Update fail count:%d\n", count);
    return count;
  }
  fota_log(md5_form() ? "upgrade_private_info is NULL, set fail count to max!\n"
                      : "upgrade_private_info_sha is NULL, set fail count to max!\n");
  return kMaxSystemFailCount;
}

int is_update_system_fail_to_recovery() {
  int count = get_system_fail_count();
  fota_log("Current failed count:%d\n", count);
  return count > 1 ? 1 : 0;
}

int clear_backup_on_fail_limit() {
  // A half-rewritten partition needs its backup whatever the count says.
  if (is_update_system_fail_to_recovery() == 1 && is_upgrade_in_progress() == 0) return clear_backup_files();
  return 0;
}

int add_system_fail_count() {
  int count = get_system_fail_count();
  // An unfinished step keeps the device in recovery: those passes count on,
  // so that their number is bounded too.
  const bool unfinished = is_upgrade_in_progress() == 1;
  // Without an unfinished step counting stops at 2; with one, counts 2 to 4 still rise and 5
  // stops.
  if (count > 1 && !(unfinished && count < kMaxUnfinishedFailCount)) {
    fota_log("Current Failed count:%d, do not need add!\n", count);
    return 0;
  }
  if (!with_record([](auto &r) { ++r.update_system_fail_count; })) {
    // A failed preparation releases the pass twice: its files count it once.
    static bool raised_in_files = false;
    // The flag is set only after a successful raise, so a failed one is tried again on the next
    // call.
    if (unfinished && (raised_in_files || raise_record_files_fail_count() >= 0)) {
      raised_in_files = true;
      return 0;
    }
    fota_log(md5_form() ? "upgrade_private_info is NULL, not add update_system_fail_count!\n"
                        : "upgrade_private_info_sha is NULL, not add update_system_fail_count!\n");
    return -1;
  }
  return write_private_info_to_both_files();
}

int is_unfinished_step_given_up() {
  if (is_upgrade_in_progress() != 1) return 0;
  int count = -1;
  if (!with_record([&](auto &r) { count = r.update_system_fail_count; })) count = get_record_files_fail_count();
  // Unreadable record files give -1, which is below the limit, so the step is not given up.
  if (count < kMaxUnfinishedFailCount) return 0;
  fota_log("a step stayed unfinished through %d failed passes, giving up on it\n", count);
  return 1;
}
