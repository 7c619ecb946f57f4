// Runs inside a device root whose NV service owns the queue of this test's IPC
// namespace; the root is seeded from testdata/nv_cfg.
#include "nvclient/nv_client.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string captured() {
  std::fflush(stdout);
  return GetCapturedStdout();
}

// The sequence of one read of a seeded key (nv_exchange hands out one number
// per request, so two probes differ by one unless a request went between).
int32_t probe_sequence() {
  nv_request_msg req{};
  nv_reply_msg rep{};
  std::strcpy(req.payload.file, "cfg");
  std::strcpy(req.payload.key, "quick_dial");
  EXPECT_EQ(nv_exchange(&req, &rep), 0);
  EXPECT_EQ(rep.payload.sequence, req.payload.sequence);
  return req.payload.sequence;
}

std::string slurp(const char *path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NvClient, ReadsSeededSettingsAndRecordsWrites) {
  char buf[64] = "";
  ASSERT_EQ(cfg_get_item("quick_dial", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "1");

  ASSERT_EQ(cfg_set("usb0_arp_pid", "1234"), 0);
  ASSERT_EQ(cfg_set("usb0_arp_pid", "567"), 0);  // replaces, does not append
  ASSERT_EQ(cfg_get_item("usb0_arp_pid", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "567");
  std::string text = slurp("/etc_rw/nv/cfg");
  EXPECT_NE(text.find("usb0_arp_pid=567\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("usb0_arp_pid=1234"), std::string::npos) << text;
  EXPECT_NE(text.find("nine=123456789\n"), std::string::npos) << "other settings kept";

  // Settings files are separate name spaces.
  ASSERT_EQ(nv_set_value("other", "quick_dial", "0"), 0);
  ASSERT_EQ(nv_get_value("other", "quick_dial", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "0");
  ASSERT_EQ(cfg_get_item("quick_dial", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "1");
}

TEST(NvClient, KeyOf1023IsSentAnd1024RefusedBeforeSending) {
  std::string key1023(1023, 'k');
  std::string key1024(1024, 'k');
  char buf[16];
  ASSERT_EQ(cfg_set(key1023.c_str(), "v"), 0);
  ASSERT_EQ(cfg_get_item(key1023.c_str(), buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "v");

  int32_t seq = probe_sequence();
  CaptureStdout();
  EXPECT_EQ(cfg_get_item(key1024.c_str(), buf, sizeof(buf)), -1);
  EXPECT_EQ(cfg_set(key1024.c_str(), "v"), -1);
  EXPECT_EQ(captured(), "nv error:nv key illegal!\nnv error:nv key illegal!\n");
  EXPECT_EQ(probe_sequence(), seq + 1) << "a refused key must not reach the queue";
}

TEST(NvClient, IllegalArgumentsAreRefusedWithTheirMessage) {
  std::string file256(256, 'f');
  std::string file255(255, 'f');
  char buf[8];
  struct Case {
    const char *name, *file, *key;
    char *buf;
    const char *message;
  } cases[] = {
      {"null file", nullptr, "k", buf, "nv error: nv file illegal!\n"},
      {"file of 256", file256.c_str(), "k", buf, "nv error: nv file illegal!\n"},
      {"null key", "cfg", nullptr, buf, "nv error:nv key illegal!\n"},
      {"null buffer", "cfg", "k", nullptr, "nv error:nv buf illegal!\n"},
  };
  int32_t seq = probe_sequence();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStdout();
    EXPECT_EQ(nv_get_value(c.file, c.key, c.buf, sizeof(buf)), -1);
    EXPECT_EQ(captured(), c.message);
  }
  EXPECT_EQ(probe_sequence(), seq + 1);
  // 255 characters is a legal file name: it is sent, and the key is absent.
  CaptureStdout();
  EXPECT_EQ(nv_get_value(file255.c_str(), "k", buf, sizeof(buf)), -1);
  EXPECT_EQ(captured(), "");
}

TEST(NvClient, ValueMustFitWithItsTerminator) {
  struct Case {
    const char *key;
    int len;
    int want;
    const char *value;  // expected buffer content
  } cases[] = {
      {"nine", 10, 0, "123456789"},
      {"nine", 9, -1, "untouched"},
      {"empty", 1, 0, ""},
      {"empty", 0, -1, "untouched"},
      {"nine", 0, -1, "untouched"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " into " + std::to_string(c.len));
    char buf[32] = "untouched";
    CaptureStdout();
    EXPECT_EQ(cfg_get_item(c.key, buf, c.len), c.want);
    EXPECT_EQ(captured(), c.want == 0 ? "" : "nv error: nv len illegal!\n");
    EXPECT_STREQ(buf, c.value);
  }
  std::string longest(1023, 'v');
  ASSERT_EQ(cfg_set("longest", longest.c_str()), 0);
  char big[1024];
  ASSERT_EQ(cfg_get_item("longest", big, sizeof(big)), 0);
  EXPECT_EQ(std::string(big), longest);
  std::string too_long(1024, 'v');
  CaptureStdout();
  EXPECT_EQ(cfg_set("longest", too_long.c_str()), -1);
  EXPECT_EQ(captured(), "nv error:nv value illegal!\n");
}

TEST(NvClient, FailedReadLeavesBufferUntouched) {
  char buf[16] = "before";
  CaptureStdout();
  EXPECT_EQ(cfg_get_item("no_such_setting", buf, sizeof(buf)), -1);
  EXPECT_EQ(captured(), "") << "a failure result prints nothing";
  EXPECT_STREQ(buf, "before");
}

TEST(NvClient, StaleReplyWithOlderSequenceIsSkipped) {
  int32_t seq = probe_sequence();
  int queue = msgget(kNvQueueKey, 0600);
  ASSERT_NE(queue, -1);
  nv_reply_msg stale{};
  stale.mtype = static_cast<long>(::syscall(SYS_gettid));
  stale.payload.sequence = seq;  // older than the next request
  stale.payload.result = 0;
  std::strcpy(stale.payload.value, "stale");
  ASSERT_EQ(msgsnd(queue, &stale, kNvReplyPayloadBytes, 0), 0);

  char buf[16] = "";
  CaptureStdout();
  ASSERT_EQ(cfg_get_item("nine", buf, sizeof(buf)), 0);
  std::string out = captured();
  EXPECT_STREQ(buf, "123456789");
  char want[200];
  std::snprintf(want, sizeof(want),
                "nv error:recv unknow msg pid = %d, tid = %d, key = nine, value = stale\n",
                static_cast<int>(getpid()), static_cast<int>(stale.mtype));
  EXPECT_EQ(out, want);
}

TEST(NvClient, OversizedAndUnterminatedRepliesAreHandledSafely) {
  int32_t seq = probe_sequence();
  int queue = msgget(kNvQueueKey, 0600);
  ASSERT_NE(queue, -1);
  // A message longer than a reply, addressed to us, with the stale sequence: it
  // must be consumed (not block the queue) and skipped.
  struct {
    long mtype;
    unsigned char bytes[2000];
  } big{};
  big.mtype = static_cast<long>(::syscall(SYS_gettid));
  int32_t old = seq;
  std::memcpy(big.bytes, &old, sizeof(old));
  std::memset(big.bytes + 8, 'x', sizeof(big.bytes) - 8);  // value without terminator
  ASSERT_EQ(msgsnd(queue, &big, sizeof(big.bytes), 0), 0);

  char buf[16] = "";
  CaptureStdout();
  ASSERT_EQ(cfg_get_item("nine", buf, sizeof(buf)), 0);
  std::string out = captured();
  EXPECT_STREQ(buf, "123456789");
  EXPECT_NE(out.find("value = " + std::string(1024, 'x') + "\n"), std::string::npos);
}

TEST(NvClient, ServiceSurvivesMalformedRequests) {
  int queue = msgget(kNvQueueKey, 0600);
  ASSERT_NE(queue, -1);
  long tid = static_cast<long>(::syscall(SYS_gettid));
  struct {
    long mtype;
    unsigned char bytes[3000];
  } msg{};
  msg.mtype = kNvRequestType;
  int32_t head[2] = {static_cast<int32_t>(tid), 777};
  std::memcpy(msg.bytes, head, sizeof(head));
  // Too short to be addressed: dropped. Short but addressed: a failure reply.
  ASSERT_EQ(msgsnd(queue, &msg, 3, 0), 0);
  ASSERT_EQ(msgsnd(queue, &msg, 100, 0), 0);
  nv_reply_msg rep{};
  ASSERT_EQ(msgrcv(queue, &rep, kNvReplyPayloadBytes, tid, 0),
            static_cast<ssize_t>(kNvReplyPayloadBytes));
  EXPECT_EQ(rep.payload.sequence, 777);
  EXPECT_EQ(rep.payload.result, kNvResultBadRequest);

  // Full size but every text field unterminated, then an oversized request.
  std::memset(msg.bytes + 8, 'z', sizeof(msg.bytes) - 8);
  ASSERT_EQ(msgsnd(queue, &msg, kNvRequestPayloadBytes, 0), 0);
  ASSERT_EQ(msgrcv(queue, &rep, kNvReplyPayloadBytes, tid, 0),
            static_cast<ssize_t>(kNvReplyPayloadBytes));
  EXPECT_EQ(rep.payload.result, kNvResultBadRequest);
  ASSERT_EQ(msgsnd(queue, &msg, sizeof(msg.bytes), 0), 0);
  ASSERT_EQ(msgrcv(queue, &rep, kNvReplyPayloadBytes, tid, 0),
            static_cast<ssize_t>(kNvReplyPayloadBytes));
  EXPECT_EQ(rep.payload.result, kNvResultBadRequest);

  // Names that would leave the settings folder are refused.
  char buf[16];
  for (const char *file : {"../cfg", "/etc_rw/nv/cfg", "..", ""}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(nv_set_value(file, "k", "v"), -1);
    EXPECT_EQ(nv_get_value(file, "quick_dial", buf, sizeof(buf)), -1);
  }
  EXPECT_EQ(access("/etc_rw/k", F_OK), -1);
  // A key that would break the line format is refused, the store stays intact.
  EXPECT_EQ(cfg_set("a=b", "v"), -1);
  EXPECT_EQ(cfg_set("k", "two\nlines"), -1);

  ASSERT_EQ(cfg_get_item("nine", buf, sizeof(buf)), 0) << "service still answers";
  EXPECT_STREQ(buf, "123456789");
}

// Every reader checks that it only ever gets the value of its own key, so a
// reply taken by the wrong process or thread shows up as a wrong value.
void read_own_key_many_times(const std::string &key, const std::string &value, int rounds,
                             int *bad) {
  char buf[64];
  for (int i = 0; i < rounds; ++i) {
    if (cfg_get_item(key.c_str(), buf, sizeof(buf)) != 0 || value != buf) ++*bad;
  }
}

TEST(NvClient, TwoProcessesReadAtOnceWithoutTakingEachOthersReplies) {
  constexpr int kReaders = 2;
  for (int r = 0; r < kReaders; ++r) {
    ASSERT_EQ(cfg_set(("reader" + std::to_string(r)).c_str(), ("value" + std::to_string(r)).c_str()),
              0);
  }
  std::vector<pid_t> children;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  for (int r = 0; r < kReaders; ++r) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) < 0) _exit(3);  // start together
      int bad = 0;
      read_own_key_many_times("reader" + std::to_string(r), "value" + std::to_string(r), 300,
                              &bad);
      _exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // releases both readers at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader " << pid;
  }
}

TEST(NvClient, ThreadsOfOneProcessGetTheirOwnReplies) {
  ASSERT_EQ(cfg_set("thread_a", "A"), 0);
  ASSERT_EQ(cfg_set("thread_b", "B"), 0);
  int bad_a = 0, bad_b = 0;
  std::thread a(read_own_key_many_times, "thread_a", "A", 300, &bad_a);
  std::thread b(read_own_key_many_times, "thread_b", "B", 300, &bad_b);
  a.join();
  b.join();
  EXPECT_EQ(bad_a, 0);
  EXPECT_EQ(bad_b, 0);
}

}  // namespace
