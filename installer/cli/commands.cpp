#include "installer/cli/commands.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "devices/mtd_partition.h"
#include "installer/driver/update_driver.h"
#include "installer/driver/update_status.h"
#include "installer/driver/verify.h"
#include "installer/package/delta_format.h"
#include "installer/package/delta_package.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"

namespace {

// A colon means the option needs an argument. The one after h applies to the short form alone:
// --help follows the table row and takes none.
constexpr const char *kShortOptions = "u:b:s:d:e:c:h:v";

// Searched in this order for every option; `-e` goes straight to the erase.
constexpr std::array<command_row, 8> kCommandTable{{
    {'u', "upgrade", true, excute_command_upgrade, true},
    {'b', "boot", true, excute_command_boot, true},
    {'s', "status", true, excute_command_status, true},
    {'d', "debug", true, excute_command_debug, true},
    {'e', "erase", true, mtd_erase_partition, true},
    {'c', "check", true, execute_command_check_space, true},
    {'h', "help", false, execute_command_help, false},
    {'v', "version", false, execute_command_version, false},
}};

constexpr const char *kNullParameter = "Command input invalid value! null option parameters!\n";

bool file_exists(const char *path) { return access(path, F_OK) == 0; }

// Returns 0 or -1 for the log line; the caller does not pass a failure on. Text that atoi cannot
// read counts as 0 and takes the removal branch.
int set_debug(const char *value) {
  int result = 0;
  switch (std::atoi(value)) {
    case 1: {
      std::FILE *marker = std::fopen(kManualRebootMarker, "w+");
      if (marker == nullptr) {
        fota_log("fopen file_path fail\n\n");
        result = -1;
      } else {
        std::fclose(marker);
      }
      break;
    }
    case 0:
      // A marker that is already gone is the wanted state, so -d 0 can be repeated without an
      // error.
      if (std::remove(kManualRebootMarker) != 0 && errno != ENOENT) result = -1;
      break;
    default:
      fota_log("Invalid debug para, please input the correct para, [-d 0] or [-d 1]\n\n");
      result = -1;
      break;
  }
  return result;
}

}  // namespace

void usage() {
  // The status names come from the table -s reads, so the two cannot drift.
  std::string statuses;
  for (const update_status_name &row : kUpdateStatusNames) {
    if (!statuses.empty()) statuses += ", ";
    statuses += row.name;
  }
  fota_log("fota_ulo  [-dh] [-u<target>][-b<boot flag>][-s<update status>][-e partition_name]\n"
           "   -d,  --debug\t    1:reboot action will be manual, not auto, 0:auto reboot\n"
           "  -u , --upgrade \tverify or  recovery or  system\n"
           "  -b , --boot \t\tboot flag : 0-boot into recovery , 1-boot into main system\n"
           "  -s , --status\tupdate status: %s\n"
           "  -e,  --erase     erase partition\n"
           "  -h , --help \t\tshow this usage text\n"
           "  -c , --check \tpath, show how much free space in the path\n"
           "  -v,  --version   show current delta version and supported hash type\n"
           "\n",
           statuses.c_str());
}

int excute_command_upgrade(const char *target) {
  if (target == nullptr) {
    usage();
    fota_log("Command input invalid! null input upgrade para, please choose verify or recovery or system!\n");
    return -1;
  }
  std::string_view what(target);
  if (what == "verify") {
    int result = ulo_verify();
    // The tester holds the device here until the marker is removed.
    while (file_exists(kManualRebootMarker)) sleep_seconds(5);
    return result;
  }
  if (what == "recovery") {
    fota_log_as("save_nv_before_upgrade", "run nv save\n\n");
    if (file_exists("/bin/nv")) (void)std::system("/bin/nv save");
    return ulo_update(0);
  }
  if (what == "system") return ulo_update(1);
  fota_log("Unknown input upgrade para, verify or recovery or system!\n");
  return -1;
}

int excute_command_boot(const char *flag) {
  if (flag == nullptr) {
    usage();
    fota_log("%s", kNullParameter);
    return -1;
  }
  (void)find_fotaflag_patition();
  int result = kovo_set_fota_update_flag(std::atoi(flag));
  fota_log("ret :%d\n", result);
  return result;
}

int excute_command_status(const char *name) {
  if (name == nullptr) {
    usage();
    fota_log("%s", kNullParameter);
    return -1;
  }
  int result = -1;
  bool found = false;
  for (const update_status_name &row : kUpdateStatusNames) {
    if (row.name == name) {
      result = kovo_dua_set_update_status(row.number);
      found = true;
      break;
    }
  }
  if (!found) fota_log_as("set_update_status", "wrong parameter\n");
  fota_log("ret :%d\n", result);
  return result;
}

int excute_command_debug(const char *value) {
  if (value == nullptr) {
    usage();
    fota_log("%s", kNullParameter);
    return -1;
  }
  int result = set_debug(value);
  fota_log("ret :%d\n", result);
  // A failed -d must not stop the commands after it.
  return 0;
}

int execute_command_check_space(const char *path) {
  if (path == nullptr) {
    usage();
    fota_log("%s", kNullParameter);
    return -1;
  }
  uint64_t free_kib = 0;
  // The returned value alone decides whether the run goes on; the amount stored in free_kib is
  // dropped here.
  return get_system_free_space(path, 1, &free_kib);
}

int execute_command_help(const char *) {
  usage();
  return 0;
}

int execute_command_version(const char *) {
  fota_log("Current fota_version is Version3!\n");
  check_hash_existence(kHashTypeMd5);
  check_hash_existence(kHashTypeSha256);
  check_hash_existence(kHashTypeSha512);
  return 3;
}

// Serves both lock and unlock; the path decides which. Errors go to stderr and are not returned,
// so a system without these files can still run its commands.
void write_wake_lock(const char *path) {
  static constexpr char kLockName[] = "fota_upgrade_lock";
  int fd = open(path, O_RDWR | O_SYNC);
  if (fd < 0) {
    std::perror("open lock  failed\n");
    return;
  }
  // sizeof counts the closing NUL, so one is taken off and 17 bytes are written.
  if (write(fd, kLockName, sizeof kLockName - 1) != static_cast<ssize_t>(sizeof kLockName - 1))
    std::perror("write  lock failed\n");
  close(fd);
}

int fota_ulo_main(int argc, char **argv) {
  return fota_ulo_run(argc, argv, {kFotaLogPath, kWakeLockPath, kWakeUnlockPath});
}

int fota_ulo_run(int argc, char **argv, const ulo_paths &paths) {
  static constexpr auto kLongOptions = [] {
    std::array<option, kCommandTable.size() + 1> table{};
    for (size_t i = 0; i < kCommandTable.size(); ++i) {
      const command_row &row = kCommandTable[i];
      table[i] = {row.long_name, row.has_argument ? required_argument : no_argument, nullptr, row.option};
    }
    return table;
  }();

  // Parsed whole first: a help or version request must not open the log
  // (on /cache) or the wake lock (in /sys).
  struct chosen_command {
    const command_row *row;
    const char *arg;
  };
  std::vector<chosen_command> chosen;
  optind = 0;  // a full rescan, also for a second run in one process
  int opt;
  while ((opt = getopt_long(argc, argv, kShortOptions, kLongOptions.data(), nullptr)) != -1)
    for (const command_row &row : kCommandTable)
      if (row.option == opt) chosen.push_back({&row, optarg});
  const bool device_action = chosen.empty() || std::any_of(chosen.begin(), chosen.end(), [](const chosen_command &c) {
                               return c.row->device_action;
                             });

  fota_log_to_file(device_action ? paths.log : nullptr);
  fota_log_as("main", "build date: %s %s\n", __DATE__, __TIME__);
  if (device_action) write_wake_lock(paths.wake_lock);
  int result = 0;
  for (const chosen_command &c : chosen) {
    if (c.row->handler == nullptr) {
      fota_log_as("main", "Command short string is:%c, but option handle func is NULL\n", c.row->option);
      continue;
    }
    if (c.row->handler(c.arg) < 0) {
      result = -1;
      break;
    }
  }
  if (chosen.empty()) {
    fota_log_as("main", "Can not find valid command!\n");
    usage();
    result = -1;
  }
  if (device_action) write_wake_lock(paths.wake_unlock);
  return result;
}
