// Status file, boot flag and reboot inside a device root with the stand-in
// reboot and app_monitor.sh.
#include "installer/driver/update_status.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "simdevice/flash/sim_flash.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::LogWatch;
using testsupport::count_of;
using testsupport::exists;
using testsupport::read_bytes;
using testsupport::read_file;

// Erase block size given to each simulated partition here. Block b covers raw bytes b * 2048 up to
// (b + 1) * 2048, so block 3 starts at 6144.
constexpr uint32_t kBs = 2048;
const std::string kRecovery = "FOTA-RECOVERY";

// The dump must hold at least (b + 1) * kBs bytes; the range is taken without a bounds check.
std::vector<uint8_t> block_of(const std::vector<uint8_t> &raw, uint32_t b) {
  return {raw.begin() + b * kBs, raw.begin() + (b + 1) * kBs};
}

// The 13 characters of the text, then 0xFF to the end of the block: the flag's zero padding is not
// expected in flash.
std::vector<uint8_t> recovery_block() {
  std::vector<uint8_t> b(kBs, 0xFF);
  std::copy(kRecovery.begin(), kRecovery.end(), b.begin());
  return b;
}

// A missing call log reads as empty, so a test may remove it first and then compare the whole
// text.
std::string calls() { return exists("/.sim/calls") ? read_file("/.sim/calls") : ""; }

TEST(UpdateStatus, FileHoldsTheNumberAlone) {
  struct Case {
    int status;
    const char *text;
  } cases[] = {{need_update, "7"}, {verify_success, "0"}, {recovery_fail, "5"}, {no_need_update, "6"}};
  // The same path is rewritten on each turn, so the exact match also proves replacement: after "7"
  // the file must read "0", not "70".
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    LogWatch watch;
    ASSERT_EQ(kovo_dua_set_update_status(c.status), 0);
    EXPECT_EQ(read_file(kUpdateStatusPath), c.text);
    EXPECT_NE(watch.text().find(std::string("[kovo_dua_set_update_status-")), std::string::npos);
    EXPECT_NE(watch.text().find(std::string(" update_status = ") + c.text + ".\n"), std::string::npos);
  }
  // A directory in the file's place makes the open fail even for root, which permission bits would
  // not.
  ASSERT_EQ(system("rm -rf /cache/kovo_fota/update_status && mkdir /cache/kovo_fota/update_status"), 0);
  LogWatch watch;
  EXPECT_EQ(kovo_dua_set_update_status(need_update), -1);
  EXPECT_NE(watch.text().find("open file error:Is a directory\n"), std::string::npos);
}

// updateflag: [good][good][BAD][good]
TEST(BootFlag, EveryGoodBlockStartsWithTheFlag) {
  // "updateflag" is installed second and so becomes mtd1. Its bad block 2 starts at 2 * 2048 =
  // 4096, the 0x1000 in the messages below.
  ASSERT_TRUE(simflash::install({{"boot", 2, kBs, 512, {}}, {"updateflag", 4, kBs, 512, {2}}}));
  LogWatch watch;
  ASSERT_EQ(kovo_set_fota_update_flag(0), 0);
  auto raw = read_bytes("/dev/mtd1");
  for (uint32_t b : {0u, 1u, 3u}) EXPECT_EQ(block_of(raw, b), recovery_block()) << b;
  EXPECT_EQ(block_of(raw, 2), std::vector<uint8_t>(kBs, 0xFF));
  std::string log = watch.text();
  EXPECT_NE(log.find("mtd_write_partition mtd_path:/dev/mtd1\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("mtd_write_partition meminfo.erasesize=2048\n\n"), std::string::npos);
  EXPECT_NE(log.find("mtd_write_partition: mtd, not erasing bad block at 0x1000\n\n"), std::string::npos);
  EXPECT_NE(log.find("mtd_write_partition mtd, not erasing bad block at 0x00001000\n\n"), std::string::npos);
  // One such line for each good block; the bad one must not add a fourth.
  EXPECT_EQ(count_of(log, "mtd_write_partition block len "), 3u);
  EXPECT_NE(log.find("mtd_write_partition block len 6144\n\n"), std::string::npos);

  // Over the recovery flag: the erase pass makes room for the new one.
  ASSERT_EQ(kovo_set_fota_update_flag(1), 0);
  // The main system's flag is all 0xFF, which looks the same as erased flash, so the whole
  // partition is expected blank.
  auto main_flag = read_bytes("/dev/mtd1");
  EXPECT_EQ(main_flag, std::vector<uint8_t>(4 * kBs, 0xFF));
  // Recovery is written again first; otherwise the blank image left by flag 1 would satisfy the
  // check on flag 2 without a write.
  ASSERT_EQ(kovo_set_fota_update_flag(0), 0);
  ASSERT_EQ(kovo_set_fota_update_flag(2), 0);
  EXPECT_EQ(read_bytes("/dev/mtd1"), main_flag);
}

TEST(BootFlag, MissingPartitionFailsWithTheLookupMessage) {
  ASSERT_TRUE(simflash::install({{"boot", 2, kBs, 512, {}}}));
  LogWatch watch;
  EXPECT_LT(kovo_set_fota_update_flag(0), 0);
  std::string log = watch.text();
  EXPECT_NE(log.find("mtd_write_partition mtd_find updateflag failed\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kovo_set_fota_update_flag write partition error\n\n"), std::string::npos) << log;
  EXPECT_EQ(mtd_write_partition(nullptr), -1);
}

TEST(Reboot, WritesTheFlagStopsTheMonitorAndReboots) {
  ASSERT_TRUE(simflash::install({{"updateflag", 2, kBs, 512, {}}}));
  std::remove("/.sim/calls");
  ulo_reboot(0);
  // The last block is compared, so a flag that reached just the first one would fail.
  EXPECT_EQ(block_of(read_bytes("/dev/mtd0"), 1), recovery_block());
  EXPECT_EQ(calls(), "app_monitor.sh off\nreboot\n");
  EXPECT_EQ(read_file("/.sim/reboots"), "reboot\n");
}

// With no "updateflag" partition both the recovery flag and the fallback to the main system fail,
// and the device must restart all the same.
TEST(Reboot, FailedFlagFallsBackAndStillReboots) {
  ASSERT_TRUE(simflash::install({{"boot", 2, kBs, 512, {}}}));
  std::remove("/.sim/calls");
  std::remove("/sbin/app_monitor.sh");
  LogWatch watch;
  ulo_reboot(0);
  std::string log = watch.text();
  EXPECT_NE(log.find("[pelk_set_fotaflag-"), std::string::npos) << log;
  size_t a = log.find("kovo_set_fota_update_flag faild\n");
  size_t b = log.find("error0: kovo_set_fota_update_flag faild\n");
  size_t c = log.find("recovery update failed! Now will reboot to try to update again!\n");
  // npos is the largest size_t, so a < b also proves that a was found, and b < c that b was. That
  // leaves c as the one needing its own check.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(c, std::string::npos);
  // One failed lookup comes from the recovery flag, the other from the fallback.
  EXPECT_EQ(count_of(log, "mtd_write_partition mtd_find updateflag failed"), 2u);
  // Without the monitor script only the reboot runs.
  EXPECT_EQ(calls(), "reboot\n");
}

// The wait polls the marker every 15 s of the device's clock: here each poll
// lasts 5 ms, and the polls are counted.
std::atomic<int> g_polls{0};
// Atomic because the rebooting thread writes it while the test thread reads. The replacement sleep
// captures nothing and reports through these globals.
std::atomic<unsigned> g_poll_seconds{0};

TEST(Reboot, WaitsWhileTheManualMarkerExists) {
  ASSERT_TRUE(simflash::install({{"updateflag", 1, kBs, 512, {}}}));
  std::remove("/.sim/calls");
  // The marker must exist before the thread starts, or ulo_reboot could pass the wait and reboot
  // at once.
  testsupport::write_file(kFotaTestMarker, "");
  g_polls = 0;
  set_sleep_seconds([](unsigned seconds) {
    g_poll_seconds = seconds;
    ++g_polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // ulo_reboot does not return while the marker exists, so it needs a thread of its own.
  std::thread pass([] { ulo_reboot(1); });
  // Ends at the third poll or after 5000 turns of at least 1 ms, so a missing wait shows up as a
  // failed check and not as a hang.
  for (int ms = 0; g_polls < 3 && ms < 5000; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must not become an ASSERT: returning here would destroy a joinable std::thread, which
  // terminates the whole test program.
  EXPECT_GE(g_polls, 3) << "the reboot did not wait for the marker";
  // The flag is written before the wait, the reboot only after it.
  EXPECT_EQ(calls(), "app_monitor.sh off\n");
  std::remove(kFotaTestMarker);
  pass.join();
  // Reset after the join, since the other thread may call the replacement until then.
  set_sleep_seconds(nullptr);
  EXPECT_EQ(g_poll_seconds, 15u);
  EXPECT_EQ(calls(), "app_monitor.sh off\nreboot\n");
}

TEST(FotaFlag, FoundOnlyWhenTheFileExists) {
  std::remove(kFotaFlagPath);
  LogWatch watch;
  EXPECT_EQ(find_fotaflag_patition(), -1);
  EXPECT_NE(watch.text().find("find_fotaflag_patition fotaflag not found:/mnt/imagefs/fotaflag \n"),
            std::string::npos);
  // An empty file is enough: its presence counts, not its content.
  testsupport::write_file(kFotaFlagPath, "");
  EXPECT_EQ(find_fotaflag_patition(), 0);
  EXPECT_EQ(fota_syscall(0), 0);
  EXPECT_EQ(fota_syscall(2), 0);
  EXPECT_EQ(fota_syscall(3), -1);
}

// The command line's -b and -s on top of these.
TEST(StatusCommands, BootAndStatusOptions) {
  ASSERT_TRUE(simflash::install({{"updateflag", 2, kBs, 512, {}}}));
  // An argument without digits acts as flag 0 and selects recovery.
  auto r = testsupport::run({"/usr/bin/fota_ulo", "-b", "abc"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(block_of(read_bytes("/dev/mtd0"), 0), recovery_block());
  // Both options must take effect in a single run.
  r = testsupport::run({"/usr/bin/fota_ulo", "-b", "1", "-s", "need_update"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_bytes("/dev/mtd0"), std::vector<uint8_t>(2 * kBs, 0xFF));
  EXPECT_EQ(read_file(kUpdateStatusPath), "7");
  r = testsupport::run({"/usr/bin/fota_ulo", "-e", "updateflag"});
  EXPECT_EQ(r.status, 0) << r.out;
  r = testsupport::run({"/usr/bin/fota_ulo", "-e", "nosuch"});
  // 255 is how a return of -1 appears in an exit status, which keeps the low eight bits.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("mtd_find nosuch failed\n"), std::string::npos) << r.out;
}

}  // namespace
