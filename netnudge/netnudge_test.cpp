// Runs netnudge inside a device root and reads what it queued through our
// libmodcore.so, and what it logged through slog.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "simdevice/modcore/modcore_queue.h"

extern char **environ;

namespace {

// Returns the child's exit status, 0 to 255. The values -100 (spawn failed) and -101 (wait failed
// or no normal exit) lie outside that range, so they cannot pass for a status.
int run_netnudge(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/netnudge");
  std::vector<char *> argv;
  // These pointers refer to the strings in args, so args must stay unchanged until the spawn; the
  // null entry ends the list.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -100;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -101;
  return WEXITSTATUS(status);
}

// Receives until a call returns nonzero, which leaves the queue empty so that the next check sees
// only its own messages.
std::vector<modcore_message> drain() {
  std::vector<modcore_message> all;
  modcore_message m;
  while (modcore_receive(0, &m) == 0) all.push_back(m);
  return all;
}

std::string slog_text() {
  std::ifstream in(kSlogPath);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The expected numbers are the keyword table's in decimal: 0x1016 is 4118, 0x1001 is 4097 and
// 0x1021 is 4129.
TEST(Netnudge, EachKeywordSendsExactlyOneMessage) {
  const std::string seventy(70, 'q');
  struct Case {
    std::vector<std::string> args;
    int src, dst, id;
    std::string payload;
  } cases[] = {
      {{"ipv4"}, 4118, 4118, 4129, ""},
      {{"ipv6", "up"}, 4118, 4118, 4130, "up"},
      {{"del_timer", "t1"}, 4118, 4118, 4131, "t1"},
      {{"default_route", "usb0"}, 4118, 4118, 4149, "usb0"},
      {{"firewall_ddos", "on"}, 4118, 4118, 4150, "on"},
      {{"qos_choose", seventy}, 4097, 4118, 4151, std::string(63, 'q')},
      {{"ipv4", std::string(63, 'x')}, 4118, 4118, 4129, std::string(63, 'x')},
      {{"ipv4", ""}, 4118, 4118, 4129, ""},
      {{"ipv6", "a b\tc"}, 4118, 4118, 4130, "a b\tc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size() - 1) + " parameter(s)");
    ASSERT_EQ(run_netnudge(c.args), 0);
    auto msgs = drain();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].src_module, c.src);
    EXPECT_EQ(msgs[0].dst_module, c.dst);
    EXPECT_EQ(msgs[0].msg_id, c.id);
    EXPECT_EQ(msgs[0].len, c.payload.size());
    EXPECT_EQ(msgs[0].data, c.payload) << "no terminating zero, cut at 63";
    EXPECT_EQ(msgs[0].flag, 0);
  }
  EXPECT_EQ(slog_text(), "");
}

TEST(Netnudge, UnknownKeywordsSendNothingAndSucceed) {
  // Near misses in case, length and trailing space, because the lookup needs an exact match.
  for (std::string kw : {"IPV4", "Ipv6", "ipv", "ipv4 ", "ipv4x", "", "qos_choose_", "unknown"}) {
    SCOPED_TRACE("'" + kw + "'");
    EXPECT_EQ(run_netnudge({kw, "p"}), 0);
    EXPECT_TRUE(drain().empty());
  }
  // A long keyword is cut to 63 characters before the comparison: still unknown.
  EXPECT_EQ(run_netnudge({"ipv4" + std::string(100, ' ')}), 0);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(slog_text(), "");
}

TEST(Netnudge, WrongArgumentCountLogsAndExits255) {
  // The program name is not counted here, so these runs give argc 1, 4 and 5.
  const std::vector<std::string> counts[] = {{}, {"ipv4", "a", "b"}, {"ipv4", "a", "b", "c"}};
  std::string want;
  for (const auto &args : counts) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    // The parent sees only the low eight bits of an exit status, so -1 arrives as 255.
    EXPECT_EQ(run_netnudge(args), 255);
    EXPECT_TRUE(drain().empty());
    // The log keeps the lines of earlier runs, so the expected text grows by one line per run.
    want += "[net] 3 KOVO_netnudge parameter num error \n";
    EXPECT_EQ(slog_text(), want);
  }
}

TEST(Netnudge, ReceiverToolPrintsQueuedMessages) {
  ASSERT_EQ(run_netnudge({"qos_choose", "AB"}), 0);
  FILE *p = popen("/usr/bin/modcore_recv", "r");
  ASSERT_NE(p, nullptr);
  char line[256] = "";
  ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
  EXPECT_EQ(pclose(p), 0);
  // The payload is printed as hexadecimal bytes: A is 41 and B is 42, with no terminator counted
  // in len.
  EXPECT_STREQ(line, "src=4097 dst=4118 id=4151 len=2 flag=0 data=4142\n");
}

}  // namespace
