// LED class attributes in a device root whose LED folders each case chooses.
#include "devices/leds.h"

#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "simdevice/flash/sim_flash.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::LogWatch;
using testsupport::count_of;
using testsupport::read_file;
using testsupport::write_file;

const std::string kLeds = "/sys/class/leds/";

// Every attribute starts as "1", so a case can tell an attribute that was written from one that
// was left alone.
void add_led(const std::string &name) {
  std::string d = kLeds + name;
  mkdir(d.c_str(), 0755);
  for (const char *f : {"/brightness", "/trigger", "/delay_on", "/delay_off"}) write_file(d + f, "1");
}

class Leds : public ::testing::Test {
 protected:
  // The LED folders outlive a case, so they are cleared first; otherwise a leftover LED would
  // change the counts of missing directories.
  void SetUp() override { ASSERT_EQ(system("rm -rf /sys/class/leds/*"), 0); }
};

TEST_F(Leds, NoLedAtAllOnlyLogs) {
  LogWatch watch{LogWatch::DeviceLayer{}};
  set_ulo_leds_on();
  std::string log = watch.text();
  EXPECT_EQ(count_of(log, "] does not exist!\n\n"), 8u + 6u) << log;
  EXPECT_NE(log.find("FOTA set led blink failed! No blue and green led!\n\n"), std::string::npos);
}

TEST_F(Leds, FirstWorkingCandidateBlinks) {
  add_led("wan_led");
  add_led("wifi_led");
  add_led("lte_rssi_2_led");  // switched off, never a candidate
  LogWatch watch{LogWatch::DeviceLayer{}};
  set_ulo_leds_on();
  std::string log = watch.text();
  for (const char *led : {"wan_led", "wifi_led", "lte_rssi_2_led"}) {
    EXPECT_EQ(read_file(kLeds + led + "/brightness"), "0") << led;
  }
  EXPECT_EQ(read_file(kLeds + "wan_led/trigger"), "timer");
  EXPECT_EQ(read_file(kLeds + "wan_led/delay_on"), "300");
  EXPECT_EQ(read_file(kLeds + "wan_led/delay_off"), "300");
  EXPECT_EQ(read_file(kLeds + "wifi_led/trigger"), "1");
  // Five of eight missing when switching off, then three candidates before wan_led.
  EXPECT_EQ(count_of(log, "] does not exist!\n\n"), 5u + 3u) << log;
  EXPECT_NE(log.find("FOTA set led blink success, current led device file is /sys/class/leds/wan_led! \n\n"),
            std::string::npos);
  EXPECT_NE(log.find("set_led_blink set [/sys/class/leds/wan_led] blink: 300ms on, 300ms off, ret=0|0|0 \n\n"),
            std::string::npos);

  set_ulo_leds_off();
  EXPECT_EQ(read_file(kLeds + "wan_led/brightness"), "0");
  EXPECT_EQ(read_file(kLeds + "wan_led/trigger"), "timer");  // left as it was
}

TEST_F(Leds, OneWritableAttributeCountsAsBlinking) {
  add_led("volte_led");
  std::remove((kLeds + "volte_led/trigger").c_str());
  std::remove((kLeds + "volte_led/delay_off").c_str());
  LogWatch watch{LogWatch::DeviceLayer{}};
  EXPECT_EQ(led_handle((kLeds + "volte_led").c_str(), 1, "timer", 300, 300), 0);
  std::string log = watch.text();
  EXPECT_NE(log.find("open file fail [/sys/class/leds/volte_led/trigger]\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ret=-1|0|-1"), std::string::npos) << log;
  EXPECT_EQ(read_file(kLeds + "volte_led/delay_on"), "300");
  // Attribute files are never created.
  struct stat st;
  EXPECT_NE(stat((kLeds + "volte_led/trigger").c_str(), &st), 0);

  std::remove((kLeds + "volte_led/delay_on").c_str());
  EXPECT_EQ(led_handle((kLeds + "volte_led").c_str(), 1, "timer", 300, 300), -1);
}

TEST_F(Leds, ModeAndArgumentChecks) {
  add_led("wps_led");
  LogWatch watch{LogWatch::DeviceLayer{}};
  EXPECT_EQ(led_handle((kLeds + "wps_led").c_str(), 2, "timer", 1, 1), -1);
  EXPECT_NE(watch.text().find("set_led_blink invalid parameter: MUST BE 0 or 1\n\n"),
            std::string::npos);
  EXPECT_EQ(read_file(kLeds + "wps_led/brightness"), "1");
  EXPECT_EQ(led_handle(nullptr, 0, nullptr, 0, 0), -1);
  EXPECT_EQ(led_handle((kLeds + "nosuch_led").c_str(), 0, nullptr, 0, 0), -2);
  EXPECT_EQ(led_handle((kLeds + "wps_led").c_str(), 0, nullptr, 0, 0), 0);
  EXPECT_EQ(read_file(kLeds + "wps_led/brightness"), "0");
}

}  // namespace
