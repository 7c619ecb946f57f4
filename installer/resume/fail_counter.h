// System-update failure counter: failed update runs of one package, kept in
// the resume record so that it survives reboots with it. At most 2; a count
// above 1 means the limit is reached. Without a record the count reads as 2.
#pragma once

inline constexpr int kMaxSystemFailCount = 2;

int get_system_fail_count();
int is_update_system_fail_to_recovery();
// At the limit: the result of clear_backup_files; else 0.
int clear_backup_on_fail_limit();
int add_system_fail_count();
