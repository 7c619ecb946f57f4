// Command line of fota_ulo: the command table and its handlers.
#pragma once

inline constexpr const char *kManualRebootMarker = "/cache/fota_test";
inline constexpr const char *kWakeLockPath = "/sys/power/wake_lock";
inline constexpr const char *kWakeUnlockPath = "/sys/power/wake_unlock";

// What a device action opens besides the device: the log and the wake lock.
struct ulo_paths {
  const char *log;
  const char *wake_lock;
  const char *wake_unlock;
};

// Each handler takes the option's argument (null when there is none).
using command_handler = int (*)(const char *arg);

struct command_row {
  char option;
  const char *long_name;
  bool has_argument;
  command_handler handler;
  bool device_action;  // false: help and version, which open no log and take no lock
};

void usage();
int excute_command_upgrade(const char *target);
int excute_command_boot(const char *flag);
int excute_command_status(const char *name);
int excute_command_debug(const char *value);
int execute_command_check_space(const char *path);
int execute_command_help(const char *ignored);
int execute_command_version(const char *ignored);
void write_wake_lock(const char *path);

// Runs the command line; returns the process exit value (0 or -1). The log
// and the wake lock are opened only once the options are parsed and one of
// them is a device action (or none is valid: that is logged).
int fota_ulo_main(int argc, char **argv);
// The same with the log and lock files at paths (tests on the host).
int fota_ulo_run(int argc, char **argv, const ulo_paths &paths);
