/*
 * Tests the request handler and the settings store below it without a message queue, by passing
 * request structs as raw bytes. Each test works in a folder of its own, which the fixture empties
 * before and removes after. Some tests go through the handler and look at the reply, others call
 * the store or place files by hand to set up states that a normal write would not leave. Together
 * they pin down reply addressing, result codes, file contents and what happens to malformed input.
 */
#include "simdevice/nvservice/nv_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "simdevice/nvservice/nv_store.h"

namespace fs = std::filesystem;

namespace {

class NvServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("nv_service_test." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string slurp(const std::string &name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Builds a complete, well-formed request that tests then damage in one place. The strings are
  // copied without a length check, so they must fit their slots; the zeroed struct leaves the rest
  // of each slot empty.
  static nv_request_payload request(int32_t op, const char *file, const char *key,
                                    const char *value = "") {
    nv_request_payload req{};
    req.thread_id = 4321;
    req.sequence = 17;
    req.operation = op;
    std::strcpy(req.file, file);
    std::strcpy(req.key, key);
    std::strcpy(req.value, value);
    return req;
  }

  // A smaller len plays a message cut short; it must not exceed the struct, whose bytes are passed
  // directly.
  bool handle(const nv_request_payload &req, nv_reply_msg *rep, size_t len = sizeof(nv_request_payload)) {
    return nv_service_handle(dir_.string(), reinterpret_cast<const unsigned char *>(&req), len, rep);
  }

  fs::path dir_;
};

TEST_F(NvServiceTest, WriteThenReadAnswersAddressedReplies) {
  nv_reply_msg rep;
  ASSERT_TRUE(handle(request(kNvOpWrite, "cfg", "quick_dial", "1"), &rep));
  EXPECT_EQ(rep.mtype, 4321);
  EXPECT_EQ(rep.payload.sequence, 17);
  EXPECT_EQ(rep.payload.result, kNvResultOk);

  ASSERT_TRUE(handle(request(kNvOpRead, "cfg", "quick_dial"), &rep));
  EXPECT_EQ(rep.payload.result, kNvResultOk);
  EXPECT_STREQ(rep.payload.value, "1");

  // A missing key and a missing file give the same result, since the store loads a missing file as
  // an empty one.
  ASSERT_TRUE(handle(request(kNvOpRead, "cfg", "absent"), &rep));
  EXPECT_EQ(rep.payload.result, kNvResultNotFound);
  EXPECT_STREQ(rep.payload.value, "");
  ASSERT_TRUE(handle(request(kNvOpRead, "never_written", "quick_dial"), &rep));
  EXPECT_EQ(rep.payload.result, kNvResultNotFound);
}

TEST_F(NvServiceTest, StoreReplacesFileWholeAndKeepsOtherKeys) {
  ASSERT_EQ(nv_store_set(dir_.string(), "cfg", "a", "1"), NvStoreStatus::ok);
  ASSERT_EQ(nv_store_set(dir_.string(), "cfg", "b", "x=y"), NvStoreStatus::ok);
  // Setting an existing key to an empty value keeps its line and its place in the file; it does
  // not delete the setting.
  ASSERT_EQ(nv_store_set(dir_.string(), "cfg", "a", ""), NvStoreStatus::ok);
  // Only the first equals sign of a line separates key from value, so b keeps x=y whole.
  EXPECT_EQ(slurp("cfg"), "a=\nb=x=y\n");
  EXPECT_FALSE(fs::exists(dir_ / "cfg.new")) << "no temporary file left behind";
  std::string v;
  ASSERT_EQ(nv_store_get(dir_.string(), "cfg", "b", &v), NvStoreStatus::ok);
  EXPECT_EQ(v, "x=y");
}

TEST_F(NvServiceTest, LeftoverOfAnInterruptedWriteIsIgnored) {
  // A power cut between writing the new file and renaming it leaves "cfg.new";
  // the old settings stay in force and the next write replaces the leftover.
  std::ofstream(dir_ / "cfg") << "a=old\n";
  // If the store read the leftover, the value of a would come back as "ha" instead of "old".
  std::ofstream(dir_ / "cfg.new") << "a=ha";
  std::string v;
  ASSERT_EQ(nv_store_get(dir_.string(), "cfg", "a", &v), NvStoreStatus::ok);
  EXPECT_EQ(v, "old");
  ASSERT_EQ(nv_store_set(dir_.string(), "cfg", "b", "2"), NvStoreStatus::ok);
  EXPECT_EQ(slurp("cfg"), "a=old\nb=2\n");
  EXPECT_FALSE(fs::exists(dir_ / "cfg.new"));
}

TEST_F(NvServiceTest, MalformedRequestsAnswerFailureOrAreDropped) {
  // Sent whole, this request would answer not found, because cfg does not exist. A bad request
  // result in the cases below therefore comes from the damage done to it.
  nv_request_payload good = request(kNvOpRead, "cfg", "k");
  nv_request_payload unterminated_key = good;
  std::memset(unterminated_key.key, 'k', sizeof(unterminated_key.key));
  nv_request_payload unterminated_file = good;
  std::memset(unterminated_file.file, 'f', sizeof(unterminated_file.file));
  nv_request_payload unterminated_value = request(kNvOpWrite, "cfg", "k");
  std::memset(unterminated_value.value, 'v', sizeof(unterminated_value.value));
  nv_request_payload unknown_op = request(99, "cfg", "k");
  nv_request_payload tid_zero = good;
  tid_zero.thread_id = 0;
  nv_request_payload tid_negative = good;
  tid_negative.thread_id = -5;
  nv_request_payload tid_request_type = good;
  tid_request_type.thread_id = kNvRequestType;

  // The field answered separates requests that get a bad request reply from those dropped without
  // one. Thread id and sequence fill the first 8 bytes, so 7 bytes are dropped while 8 bytes can
  // be answered, though only with a failure.
  struct Case {
    const char *name;
    nv_request_payload req;
    size_t len;
    bool answered;
  } cases[] = {
      {"empty", good, 0, false},
      {"no sequence", good, 7, false},
      {"head only", good, 8, true},
      {"one byte short", good, sizeof(good) - 1, true},
      {"unterminated key", unterminated_key, sizeof(good), true},
      {"unterminated file", unterminated_file, sizeof(good), true},
      {"unterminated value", unterminated_value, sizeof(good), true},
      {"unknown operation", unknown_op, sizeof(good), true},
      {"parent folder", request(kNvOpWrite, "..", "k", "v"), sizeof(good), true},
      {"path", request(kNvOpWrite, "../escape", "k", "v"), sizeof(good), true},
      {"empty file", request(kNvOpRead, "", "k"), sizeof(good), true},
      {"key with =", request(kNvOpWrite, "cfg", "a=b", "v"), sizeof(good), true},
      {"empty key", request(kNvOpWrite, "cfg", "", "v"), sizeof(good), true},
      {"value with line end", request(kNvOpWrite, "cfg", "k", "a\nb=c"), sizeof(good), true},
      {"thread id 0", tid_zero, sizeof(good), false},
      {"negative thread id", tid_negative, sizeof(good), false},
      {"thread id of requests", tid_request_type, sizeof(good), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Left uninitialised on purpose of the check: the handler has to fill it, and it is read only
    // when an answer was given.
    nv_reply_msg rep;
    EXPECT_EQ(handle(c.req, &rep, c.len), c.answered);
    if (c.answered) {
      EXPECT_EQ(rep.mtype, c.req.thread_id);
      EXPECT_EQ(rep.payload.sequence, c.req.sequence);
      EXPECT_EQ(rep.payload.result, kNvResultBadRequest);
    }
  }
  // This is where "../escape" would land if the name were joined to the folder unchecked.
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(dir_ / "cfg")) << "nothing was written";
}

TEST_F(NvServiceTest, OverlongStoredValueIsCutAndTerminated) {
  // Written by hand, since a request slot has no room for so long a value. Of the 1500 characters
  // 1023 come back, with the last byte of the slot left for the terminator.
  std::ofstream(dir_ / "cfg") << "k=" << std::string(1500, 'v') << "\n";
  nv_reply_msg rep;
  ASSERT_TRUE(handle(request(kNvOpRead, "cfg", "k"), &rep));
  EXPECT_EQ(rep.payload.result, kNvResultOk);
  EXPECT_EQ(std::strlen(rep.payload.value), 1023u);
}

TEST_F(NvServiceTest, UnreadableStoreIsAStoreError) {
  fs::create_directories(dir_ / "cfg");  // a folder where the file should be
  nv_reply_msg rep;
  ASSERT_TRUE(handle(request(kNvOpRead, "cfg", "k"), &rep));
  EXPECT_EQ(rep.payload.result, kNvResultStoreError);
  // A write loads the old settings first, so it fails at the same point as the read and does not
  // get as far as a new file.
  ASSERT_TRUE(handle(request(kNvOpWrite, "cfg", "k", "v"), &rep));
  EXPECT_EQ(rep.payload.result, kNvResultStoreError);
}

}  // namespace
