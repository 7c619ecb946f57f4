#include "installer/util/fota_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

class LogAppenderTest : public ::testing::Test {
 protected:
  static std::string slurp(const std::string &path) { return testsupport::read_file(path); }

  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  std::string path_ = (dir_ / "ulo.log").string();
};

TEST_F(LogAppenderTest, AppendsRecordsWithTrailingSpaceNewlineSpace) {
  LogAppender log;
  // 6 characters plus 3 make 9, and the return value is the running total, so the second record
  // gives 18.
  EXPECT_EQ(log.append(path_.c_str(), "first\n"), 9);
  EXPECT_EQ(log.append(path_.c_str(), "second"), 18);
  EXPECT_EQ(slurp(path_), "first\n \n second \n ");
}

TEST_F(LogAppenderTest, CountStartsFromExistingSizeAndRotatesIntoBak) {
  // An earlier run left the file 10 bytes below the threshold, and an older _bak.
  std::ofstream(path_, std::ios::binary) << std::string(kFotaLogRotateBytes - 10, 'a');
  std::ofstream(path_ + "_bak", std::ios::binary) << "old generation";

  LogAppender log;
  // The file starts at 524278 bytes; 5 + 3 more make 524286, still 2 below the threshold.
  EXPECT_EQ(log.append(path_.c_str(), "short"), kFotaLogRotateBytes - 2);
  // This record crosses the threshold: it stays whole, then the file moves.
  EXPECT_EQ(log.append(path_.c_str(), "crossing"), 0);
  // 524286 + 11 is 524297, past 524288, so the 0 above is the result of the close and rename, not
  // a byte count.
  EXPECT_FALSE(fs::exists(path_));
  std::string bak = slurp(path_ + "_bak");
  EXPECT_EQ(bak.size(), static_cast<size_t>(kFotaLogRotateBytes - 10 + 8 + 11));
  EXPECT_EQ(bak.substr(bak.size() - 11), "crossing \n ");

  log.append(path_.c_str(), "fresh");
  EXPECT_EQ(slurp(path_), "fresh \n ");
}

TEST_F(LogAppenderTest, ReopensAfterTheFileCouldNotBeOpened) {
  std::string missing = (dir_ / "gone" / "ulo.log").string();
  LogAppender log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(log.append(missing.c_str(), "lost"), -1);
  EXPECT_EQ(log.append(nullptr, "x"), -1);
  EXPECT_EQ(log.append("", "x"), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "fopen " + missing + " failed \nfilename is err.\nfilename is err.\n");

  // A failed open leaves the stream null, so the same appender tries again once the folder exists.
  fs::create_directories(dir_ / "gone");
  EXPECT_GT(log.append(missing.c_str(), "kept"), 0);
  EXPECT_EQ(slurp(missing), "kept \n ");
}

TEST_F(LogAppenderTest, WriteFailureClosesStreamAndNextMessageReopens) {
  // A file-size limit makes the write fail the way a full partition does.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // Going over the limit raises SIGXFSZ, which would end the process by default; with it ignored,
  // the write fails with EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  const std::string earlier(4000, 'e');
  std::ofstream(path_, std::ios::binary) << earlier;
  struct rlimit small = old;
  // Only the soft limit drops, so the old one can be restored. At 4000 bytes the file is already
  // full.
  small.rlim_cur = earlier.size();
  setrlimit(RLIMIT_FSIZE, &small);

  LogAppender log;
  testing::internal::CaptureStdout();
  int ret = log.append(path_.c_str(), "x");
  std::string out = testing::internal::GetCapturedStdout();
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(ret, -1);
  EXPECT_EQ(out, "write failed  27(File too large)\n");
  EXPECT_EQ(log.count(), 0);
  // The reopened file is counted anew: 4000 + 5 + 3 = 4008, so the failed record left nothing
  // behind.
  EXPECT_EQ(log.append(path_.c_str(), "again"), 4008);
  EXPECT_EQ(slurp(path_), earlier + "again \n ");
}

TEST_F(LogAppenderTest, AnotherPathClosesTheFileAndOpensThatOne) {
  const std::string other = (dir_ / "other.log").string();
  std::ofstream(other, std::ios::binary) << "12345";
  LogAppender log;
  EXPECT_EQ(log.append(path_.c_str(), "a"), 4);
  EXPECT_EQ(log.append(other.c_str(), "b"), 9);  // counted from the size it had
  EXPECT_EQ(log.append(path_.c_str(), "c"), 8);
  EXPECT_EQ(slurp(path_), "a \n c \n ");
  EXPECT_EQ(slurp(other), "12345b \n ");
}

// The seam host tests use: the messages go to the file last set, or nowhere.
TEST(LogFile, MessagesGoToTheFileLastSet) {
  testsupport::TempDir tmp;
  const std::string first = tmp / "first.log", second = tmp / "second.log";
  testsupport::LogWatch first_log(first), second_log(second);
  testing::internal::CaptureStdout();
  fota_log_to_file(first.c_str());
  fota_log_as("op", "one\n");
  fota_log_to_file(second.c_str());
  fota_log_as("op", "two\n");
  fota_log_to_file(nullptr);
  fota_log_as("op", "console only\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first_log.count("op", "one\n"), 1) << first_log.text();
  EXPECT_EQ(first_log.count("op", "two\n"), 0) << first_log.text();
  EXPECT_EQ(second_log.count("op", "two\n"), 1) << second_log.text();
  EXPECT_EQ(second_log.text().find("console only"), std::string::npos) << second_log.text();
  EXPECT_NE(out.find("console only\n"), std::string::npos) << out;
}

TEST(LogTimeStamp, SecondsColonSixDigitMicroseconds) {
  std::string stamp = log_time_stamp();
  size_t colon = stamp.find(':');
  ASSERT_NE(colon, std::string::npos) << stamp;
  EXPECT_EQ(stamp.size() - colon - 1, 6u) << stamp;
  EXPECT_EQ(stamp.find_first_not_of("0123456789:"), std::string::npos) << stamp;
  EXPECT_EQ(log_time_stamp(), log_time_stamp());  // one buffer, overwritten
}

// Past January 2038 the seconds no longer fit 32 bits; the stamp keeps counting.
TEST(LogTimeStamp, SecondsPast2038) {
  char stamp[64];
  struct timeval tv {};
  // Six past 2147483647, the largest signed 32-bit value.
  tv.tv_sec = static_cast<time_t>(2147483653LL);
  tv.tv_usec = 7;
  format_log_time_stamp(stamp, sizeof stamp, tv);
  EXPECT_STREQ(stamp, "2147483653:000007");
  tv.tv_sec = 1797370519;
  tv.tv_usec = 624414;
  format_log_time_stamp(stamp, sizeof stamp, tv);
  EXPECT_STREQ(stamp, "1797370519:624414");
}

}  // namespace
