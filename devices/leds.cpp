#include "devices/leds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/device_log.h"

namespace {

// Switched off in this order.
constexpr const char *kLeds[] = {
    "/sys/class/leds/bettery_blue_led", "/sys/class/leds/volte_led",      "/sys/class/leds/lte_rssi_1_led",
    "/sys/class/leds/lte_rssi_2_led",   "/sys/class/leds/lte_rssi_3_led", "/sys/class/leds/wan_led",
    "/sys/class/leds/wifi_led",         "/sys/class/leds/wps_led",
};

// Tried in this order until one blinks; the second and third signal LEDs are not candidates.
constexpr const char *kBlinkCandidates[] = {
    "/sys/class/leds/bettery_blue_led", "/sys/class/leds/volte_led", "/sys/class/leds/lte_rssi_1_led",
    "/sys/class/leds/wan_led",          "/sys/class/leds/wifi_led",  "/sys/class/leds/wps_led",
    nullptr,
};

constexpr int kBlinkMs = 300;

// Path and attribute are joined as they stand, so the attribute has to bring its own leading
// slash.
int write_attribute(const char *led, const char *attribute, const char *text) {
  char path[256];
  std::snprintf(path, sizeof path, "%s%s", led, attribute);
  return write_led_file(path, text);
}

int write_number(const char *led, const char *attribute, int value) {
  char text[128];
  std::snprintf(text, sizeof text, "%d", value);
  return write_attribute(led, attribute, text);
}

}  // namespace

int write_led_file(const char *path, const char *text) {
  int fd = open(path, O_RDWR | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    device_log("open file fail [%s]\n\n", path);
    return -1;
  }
  ssize_t n = write(fd, text, strlen(text));
  if (n < 0) {
    device_log("write fail ,file path:%s \n\n", path);
    close(fd);
    return -1;
  }
  device_log("write counts: %d\n\n", static_cast<int>(n));
  if (close(fd) != 0) {
    device_log("close file fail [%s]\n\n", path);
    return -1;
  }
  return 0;
}

int led_handle(const char *led, int mode, const char *trigger, int delay_on_ms, int delay_off_ms) {
  if (!led) {
    device_log("set_led_blink NULL parameter ledName\n\n");
    return -1;
  }
  struct stat st;
  if (stat(led, &st) != 0) {
    device_log("set_led_blink led device [%s] does not exist!\n\n", led);
    return -2;
  }
  if (mode == 0) {
    int ret = write_number(led, "/brightness", 0);
    device_log("set_led_blink set [%s] off :%d \n\n", led, ret);
    return ret;
  }
  if (mode == 1) {
    int r1 = write_attribute(led, "/trigger", trigger ? trigger : "");
    int r2 = write_number(led, "/delay_on", delay_on_ms);
    int r3 = write_number(led, "/delay_off", delay_off_ms);
    device_log("set_led_blink set [%s] blink: %dms on, %dms off, ret=%d|%d|%d \n\n", led, delay_on_ms, delay_off_ms,
             r1, r2, r3);
    return r1 & r2 & r3;
  }
  device_log("set_led_blink invalid parameter: MUST BE 0 or 1\n\n");
  return -1;
}

void set_ulo_leds_off() {
  for (const char *led : kLeds) led_handle(led, 0, nullptr, 0, 0);
}

void set_ulo_leds_on() {
  set_ulo_leds_off();
  for (const char *const *led = kBlinkCandidates; *led; ++led) {
    if (led_handle(*led, 1, "timer", kBlinkMs, kBlinkMs) == 0) {
      device_log("FOTA set led blink success, current led device file is %s! \n\n", *led);
      return;
    }
  }
  device_log("FOTA set led blink failed! No blue and green led!\n\n");
}
