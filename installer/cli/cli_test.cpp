// fota_ulo's command line, run as a program inside the device root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testsupport::count_of;
using testsupport::exists;
using testsupport::read_file;
using testsupport::RunResult;

constexpr const char *kLog = "/cache/kovo_fota/ulo.log";
constexpr const char *kMarker = "/cache/fota_test";
const std::string kUsageFirstLine =
    "fota_ulo  [-dh] [-u<target>][-b<boot flag>][-s<update status>][-e partition_name]\n";
const std::string kUsageStatusLine =
    "  -s , --status\tupdate status: verify_success, verify_fail, recovery_success, recovery_fail, "
    "system_success, system_fail, no_need_update, need_update\n";
const std::string kUsageLastLine = "  -v,  --version   show current delta version and supported hash type\n\n";

// Puts the program path in front as argv[0], so each test lists just the options it passes.
RunResult fota_ulo(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/fota_ulo");
  return testsupport::run(args);
}

class CommandLine : public ::testing::Test {
 protected:
  // A log left by an earlier run would push the build date off the start of the file, and an old
  // marker would let the marker checks answer for the wrong run.
  void SetUp() override {
    std::remove(kLog);
    std::remove(kMarker);
  }
};

TEST_F(CommandLine, NoOptionsPrintsUsageAndFails) {
  RunResult r = fota_ulo({});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Can not find valid command!\n"), std::string::npos);
  // The console gets the usage text whole, after one prefix.
  size_t usage_prefix = testsupport::find_log_prefix(r.out, "usage");
  ASSERT_NE(usage_prefix, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("]: ", usage_prefix) + 3, kUsageFirstLine.size()), kUsageFirstLine);
  EXPECT_NE(r.out.find(kUsageStatusLine), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(kUsageLastLine), std::string::npos);

  // The file copy of each message is cut at 509 characters, prefix included.
  std::string log = read_file(kLog);
  EXPECT_NE(log.find("Can not find valid command!\n \n "), std::string::npos);
  size_t usage_at = log.find("[usage-");
  ASSERT_NE(usage_at, std::string::npos) << log;
  size_t record_start = log.rfind(" \n ", usage_at) + 3;
  size_t record_end = log.find(" \n ", usage_at);
  ASSERT_NE(record_end, std::string::npos);
  std::string record = log.substr(record_start, record_end - record_start);
  EXPECT_EQ(record.size(), 509u) << record;
  EXPECT_EQ(log.find(kUsageLastLine), std::string::npos);
  EXPECT_EQ(testsupport::find_log_prefix(log, "main"), 0u) << log.substr(0, 200);
  EXPECT_EQ(log.substr(log.find("]: ") + 3, 12), "build date: ");
}

TEST_F(CommandLine, ExitStatusByCommands) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_has;
    std::vector<std::string> out_lacks;
  };
  // An unknown option or a missing argument makes getopt_long return '?', which matches no table
  // row. So -h alone leaves nothing recognised and ends in 255, while -x before -v is passed over
  // and the run exits with 0. In the last row -d 2 logs -1 but lets the run go on, then -u bogus
  // ends it before -v is read.
  const Case cases[] = {
      {"long help", {"--help"}, 0, {kUsageFirstLine}, {"Can not find valid command!"}},
      {"short help needs an argument", {"-h"}, 255, {"Can not find valid command!\n", kUsageFirstLine}, {}},
      {"short help with argument", {"-h", "x"}, 0, {kUsageFirstLine}, {"Can not find valid command!"}},
      {"version", {"-v"}, 0,
       {"Current fota_version is Version3!\n", "fota supports md5\n", "fota supports sha256\n",
        "fota supports sha512\n"},
       {}},
      {"unknown option skipped", {"-x", "-v"}, 0, {"Current fota_version is Version3!\n"}, {}},
      {"missing argument", {"-u"}, 255, {"Can not find valid command!\n"}, {}},
      {"status name is exact", {"-s", "NEED_UPDATE"}, 255, {"wrong parameter\n", "ret :-1\n"}, {}},
      {"unknown upgrade target", {"-u", "bogus"}, 255,
       {"Unknown input upgrade para, verify or recovery or system!\n"}, {}},
      {"upgrade target is case-sensitive", {"--upgrade", "Verify"}, 255,
       {"Unknown input upgrade para, verify or recovery or system!\n"}, {}},
      {"invalid debug value does not fail", {"-d", "2"}, 0,
       {"Invalid debug para, please input the correct para, [-d 0] or [-d 1]\n\n", "ret :-1\n"}, {}},
      {"removing an absent marker", {"-d", "0"}, 0, {"ret :0\n"}, {}},
      {"failed command stops the rest", {"-d", "2", "-u", "bogus", "-v"}, 255, {"Unknown input upgrade"},
       {"Version3"}},
  };
  // SetUp runs once for the whole table, so files made by one row would still be there for the
  // next.
  for (const Case &c : cases) {
    // The rows share the same check lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    RunResult r = fota_ulo(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto &text : c.out_has) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    for (const auto &text : c.out_lacks) EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST_F(CommandLine, VersionReportsMissingDigestTool) {
  ASSERT_EQ(std::remove("/usr/bin/sha512sum"), 0);
  RunResult r = fota_ulo({"--version"});
  // A missing digest tool is reported, not treated as a failed command.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("fota supports sha256\n"), std::string::npos);
  EXPECT_NE(r.out.find("fota doesn't support sha512, please make sure busybox's relative hash configuration is "
                       "already done!\n"),
            std::string::npos)
      << r.out;
}

TEST_F(CommandLine, DebugMarkerAndCommandOrder) {
  RunResult r = fota_ulo({"-d", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists(kMarker));

  // Commands run in order: the marker is made, then the bad target stops the run
  // before the status command.
  std::remove(kMarker);
  r = fota_ulo({"-d", "1", "-u", "bogus", "-s", "verify_fail"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(exists(kMarker));
  // Equal first and last positions rule out a second "ret :" line; the marker check above shows
  // that -d did run.
  EXPECT_EQ(r.out.find("ret :"), r.out.rfind("ret :")) << "only the debug command reports a result\n" << r.out;
  EXPECT_FALSE(exists("/cache/kovo_fota/update_status"));

  r = fota_ulo({"--debug", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists(kMarker));
}

TEST_F(CommandLine, WakeLockTakenAndReleased) {
  RunResult r = fota_ulo({"-d", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("/sys/power/wake_lock"), "fota_upgrade_lock");
  EXPECT_EQ(read_file("/sys/power/wake_unlock"), "fota_upgrade_lock");
}

// Asking for help or the version is no device action: no log, no lock.
TEST_F(CommandLine, HelpAndVersionLeaveLogAndLockAlone) {
  for (const char *request : {"--help", "-v"}) {
    SCOPED_TRACE(request);
    testsupport::write_file("/sys/power/wake_lock", "");
    testsupport::write_file("/sys/power/wake_unlock", "");
    RunResult r = fota_ulo({request});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(kLog));
    EXPECT_EQ(read_file("/sys/power/wake_lock"), "");
    EXPECT_EQ(read_file("/sys/power/wake_unlock"), "");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CommandLine, MissingWakeLockFileIsReportedAndIgnored) {
  std::remove("/sys/power/wake_lock");
  RunResult r = fota_ulo({"-d", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("open lock  failed\n: No such file or directory"), std::string::npos) << r.err;
}

TEST_F(CommandLine, MissingLogFolderKeepsConsoleAndCarriesOn) {
  ASSERT_EQ(system("rm -rf /cache/kovo_fota"), 0);
  // This run logs the build date and the debug result, so the complaint is due at least twice.
  RunResult r = fota_ulo({"-d", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists(kMarker));
  // Each message: console copy, then the appender's complaint.
  EXPECT_GE(count_of(r.out, "fopen /cache/kovo_fota/ulo.log failed \n"), 2u) << r.out;
  EXPECT_NE(r.out.find("ret :0\nfopen /cache/kovo_fota/ulo.log failed \n"), std::string::npos) << r.out;
}

}  // namespace
