// System-update failure counter: failed update runs of one package, kept in
// the resume record so that it survives reboots with it. At most 2 (more only
// while a step is in progress); a count above 1 means the limit is reached.
// Without a record the count reads as 2.
#pragma once

inline constexpr int kMaxSystemFailCount = 2;
// While a step is in progress the count goes on past the limit, up to this:
// a device whose unfinished step fails this many passes gives up booting
// recovery for it (its backup stays in the work folder).
inline constexpr int kMaxUnfinishedFailCount = 5;

int get_system_fail_count();
int is_update_system_fail_to_recovery();
// At the limit: the result of clear_backup_files; else 0.
int clear_backup_on_fail_limit();
int add_system_fail_count();
// 1 when a step is in progress and the count has reached
// kMaxUnfinishedFailCount; with no record in memory the record files decide.
int is_unfinished_step_given_up();
