// Update status file, boot flag and reboot: the two marks the installer leaves
// for the rest of the device, and the restart that follows a pass.
//
// Status file: "/cache/kovo_fota/update_status", the number as "%d", no newline.
// Boot flag: 32 bytes; the text up to its first zero byte ("FOTA-RECOVERY", or
// 31 bytes of 0xFF) starts every good erase block of the "updateflag"
// partition, which the boot loader reads.
#pragma once

#include <array>
#include <string_view>

inline constexpr const char *kUpdateStatusPath = "/cache/kovo_fota/update_status";
inline constexpr const char *kFotaFlagPath = "/mnt/imagefs/fotaflag";
inline constexpr const char *kFotaTestMarker = "/cache/fota_test";
inline constexpr const char *kBootFlagPartition = "updateflag";
// The boot flag's text that sends the device into recovery; any other (31
// bytes of 0xFF are written) boots the main system.
inline constexpr const char kBootFlagRecovery[] = "FOTA-RECOVERY";
inline constexpr unsigned kBootFlagBytes = 32;

enum {
  verify_success = 0,
  verify_fail = 1,
  system_success = 2,
  system_fail = 3,
  recovery_success = 4,
  recovery_fail = 5,
  no_need_update = 6,
  need_update = 7,
};

// The statuses by name, as the command line takes them.
struct update_status_name {
  std::string_view name;
  int number;
};
inline constexpr std::array<update_status_name, 8> kUpdateStatusNames{{
    {"verify_success", verify_success},
    {"verify_fail", verify_fail},
    {"recovery_success", recovery_success},
    {"recovery_fail", recovery_fail},
    {"system_success", system_success},
    {"system_fail", system_fail},
    {"no_need_update", no_need_update},
    {"need_update", need_update},
}};

int kovo_dua_set_update_status(int status);
// flag 0: boot into recovery; any other value: boot into the main system.
int kovo_set_fota_update_flag(int flag);
int mtd_write_partition(const char *flag);
int find_fotaflag_patition();
void pelk_set_fotaflag();
// Writes the boot flag, stops the application monitor, waits while the manual
// reboot marker exists, then starts "reboot" and returns.
void ulo_reboot(int flag);
// The two halves of ulo_reboot, for a caller that must turn the boot flag
// before its last clean-up: the flag write (in the kernel call's frame, falling
// back to the main system), and the rest once the flag is written.
void ulo_set_boot_flag(int flag);
void ulo_reboot_flag_set();
// The device kernel's private call 385 (fails harmlessly elsewhere). 0, or -1 for mode > 2.
int fota_syscall(int mode);
