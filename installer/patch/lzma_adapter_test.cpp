#include "installer/patch/lzma_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

using testsupport::read_bytes;
using testsupport::write_bytes;

// Text-like data with repeats, a random stretch and zeros: every coder path gets used.
Bytes sample_data(size_t n, unsigned seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on each platform.
  std::mt19937 rng(seed);
  static const char *words[] = {"partition ", "image ", "flash ", "block ", "update ", "\n"};
  Bytes b;
  // For n = 64, words are added until there are at least 32 bytes, random bytes fill up to 48 and
  // zeros make up the rest. The last word may overshoot the half, which only shortens the random
  // stretch.
  while (b.size() < n / 2) {
    const char *w = words[rng() % 6];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  while (b.size() < 3 * n / 4) b.push_back(static_cast<unsigned char>(rng()));
  b.resize(n, 0);
  return b;
}

// The caller must make sure that b reaches at least to at + 3.
uint32_t le32(const Bytes &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// Gives each test its own folder and the two helpers that most of them are built on, one for the
// reference encoder and one for the decode and re-encode cycle.
class LzmaAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // folder.
    dir_ = fs::temp_directory_path() /
           ("lzma_adapter_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  // Encodes with Debian's lzma_alone (LZMA SDK 9.22), an encoder independent of ours.
  std::string lzma_alone(const Bytes &plain, const std::string &switches) {
    // The file names are fixed, so a second call in the same test replaces the first result.
    // Callers read or decode it before they call again.
    write_bytes(path("plain"), plain);
    // The tool's own output is dropped; its exit status alone tells whether it worked.
    std::string cmd = std::string(LZMA_ALONE) + " e " + path("plain") + " " + path("alone.lzma") +
                      " " + switches + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path("alone.lzma");
  }

  // Decodes the file, checks the plain bytes, re-encodes and returns the new file.
  Bytes round_trip(const std::string &file, const Bytes &plain) {
    size_t out_size = 0;
    unsigned char *out = lzma_decode(file.c_str(), &out_size);
    // ASSERT_NE needs a function returning void, so the helper records the failure and then leaves
    // by hand before the null pointer is used.
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return {};
    EXPECT_EQ(Bytes(out, out + out_size), plain);
    // This relies on the decode just above: it supplied the settings and the dictionary field that
    // the encoder now uses.
    EXPECT_EQ(lzma_encode(out, out_size, path("again.lzma").c_str()), 0);
    std::free(out);
    return read_bytes(path("again.lzma"));
  }

  fs::path dir_;
};

// Compares whole files, so the header fields must match as well as the stream.
TEST_F(LzmaAdapterTest, ReencodesLzmaAloneFilesByteForByte) {
  struct Case {
    const char *name;
    std::string switches;
    size_t size;
  };
  // The cases reach both ends of lc, lp and pb, and take dictionaries from 4 KiB, far smaller than
  // the data, to 32 MiB, far larger.
  const Case cases[] = {
      {"defaults lc3 lp0 pb2 d20", "-lc3 -lp0 -pb2 -d20", 200000},
      {"small dictionary d12", "-lc3 -lp0 -pb2 -d12", 100000},
      {"d16 lc0 lp2 pb0", "-lc0 -lp2 -pb0 -d16", 120000},
      {"d22 lc8 lp4 pb4", "-lc8 -lp4 -pb4 -d22", 60000},
      {"d25 lc1 lp1 pb1", "-lc1 -lp1 -pb1 -d25", 150000},
      {"a few bytes", "-lc3 -lp0 -pb2 -d20", 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain = sample_data(c.size, static_cast<unsigned>(c.size));
    // These switches ask the tool for the coding that the adapter gets from level 9 and fb 273;
    // with another match finder or word size the streams could differ.
    std::string file = lzma_alone(plain, "-a1 -fb273 -mfbt4 " + c.switches);
    Bytes original = read_bytes(file);
    EXPECT_EQ(round_trip(file, plain), original);
  }
}

// Shows that the two uses of the dictionary field are separate: the header repeats the odd number,
// while the encoder gets the even one.
TEST_F(LzmaAdapterTest, OddDictionaryFieldIsRepeatedButCodedEven) {
  Bytes plain = sample_data(150000, 7);
  Bytes original = read_bytes(lzma_alone(plain, "-a1 -fb273 -mfbt4 -d20"));
  // The decoder does not care about the dictionary field; give it an odd value.
  original[1] |= 1;
  // Makes sure that the tool stored exactly 2^20, so that bit 0 is the sole change.
  ASSERT_EQ(le32(original, 1), (1u << 20) + 1);
  write_bytes(path("odd.lzma"), original);

  EXPECT_EQ(round_trip(path("odd.lzma"), plain), original);
  EXPECT_EQ(lzma_coding_settings.dict_size, 1 << 20);
}

TEST_F(LzmaAdapterTest, RemembersSettingsOfTheLastDecode) {
  struct Case {
    const char *name;
    unsigned char props_byte;
    int lc, lp, pb;
  };
  // The property bytes follow from the formula: 224 = (4 * 5 + 4) * 9 + 8 is the largest valid
  // one, and 46 = (1 * 5 + 0) * 9 + 1.
  const Case cases[] = {
      {"93", 93, 3, 0, 2}, {"0", 0, 0, 0, 0}, {"224", 224, 8, 4, 4}, {"46", 46, 1, 0, 1}};
  Bytes plain = sample_data(40000, 3);
  Bytes file = read_bytes(lzma_alone(plain, "-a1 -fb273 -mfbt4 -d16"));
  // A stream decodes only with the lc/lp/pb it was made with: re-make per case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    file = read_bytes(lzma_alone(plain, "-a1 -fb273 -mfbt4 -d16 -lc" + std::to_string(c.lc) +
                                           " -lp" + std::to_string(c.lp) + " -pb" +
                                           std::to_string(c.pb)));
    // Checks the table against the tool before the adapter is judged by it.
    ASSERT_EQ(file[0], c.props_byte);
    size_t n = 0;
    unsigned char *out = lzma_decode(path("alone.lzma").c_str(), &n);
    ASSERT_NE(out, nullptr);
    std::free(out);
    EXPECT_EQ(lzma_coding_settings.lc, c.lc);
    EXPECT_EQ(lzma_coding_settings.lp, c.lp);
    EXPECT_EQ(lzma_coding_settings.pb, c.pb);
    EXPECT_EQ(lzma_coding_settings.level, 9);
    EXPECT_EQ(lzma_coding_settings.fb, 273);
    EXPECT_EQ(lzma_coding_settings.dict_size, 1 << 16);
  }
}

// Feeds a file written by lzma_encode back into lzma_decode, which shows that the adapter reads
// its own header and that a second cycle changes nothing.
TEST_F(LzmaAdapterTest, OwnFilesDecodeAndReencodeToTheSameBytes) {
  Bytes plain = sample_data(80000, 11);
  Bytes first = round_trip(lzma_alone(plain, "-a1 -fb273 -mfbt4 -d18 -lc2 -lp1 -pb3"), plain);
  write_bytes(path("first.lzma"), first);
  EXPECT_EQ(round_trip(path("first.lzma"), plain), first);
}

TEST_F(LzmaAdapterTest, RejectsBadFilesAndKeepsTheEarlierSettings) {
  Bytes plain = sample_data(50000, 5);
  Bytes good = read_bytes(lzma_alone(plain, "-a1 -fb273 -mfbt4 -d17 -lc1 -lp2 -pb1"));
  write_bytes(path("good.lzma"), good);
  size_t n = 0;
  unsigned char *out = lzma_decode(path("good.lzma").c_str(), &n);
  ASSERT_NE(out, nullptr);
  std::free(out);
  const lzma_settings before = lzma_coding_settings;
  unsigned char header_before[kLzmaFileHeaderSize];
  std::memcpy(header_before, lzma_file_header, sizeof header_before);

  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  auto set_size = [](Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++) b[5 + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  struct Case {
    const char *name;
    Bytes file;
    const char *message;
    const char *reason = nullptr;  // when not the message
  };
  const Case cases[] = {
      {"properties byte 225", with([](Bytes &b) { b[0] = 225; }), "lzma_init failed\n"},
      {"dictionary above 2^27", with([](Bytes &b) { b[4] = 0x10; }), "lzma_init failed\n"},
      {"stream cut short", with([](Bytes &b) { b.resize(b.size() / 2); }),
       "lzma decompress fail\n"},
      {"declared size one byte long",
       with([&](Bytes &b) { set_size(b, static_cast<uint32_t>(plain.size() + 1)); }),
       "lzma decompress fail\n"},
      {"declared size one byte short",
       with([&](Bytes &b) { set_size(b, static_cast<uint32_t>(plain.size() - 1)); }),
       "lzma decompress fail\n"},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 12), nullptr, "12 bytes, shorter than"},
      {"empty file", Bytes(), nullptr, "0 bytes, shorter than"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path("bad.lzma"), c.file);
    testing::internal::CaptureStdout();
    n = 12345;
    patch_failure why;
    out = lzma_decode(path("bad.lzma").c_str(), &n, &why);
    std::string console = testing::internal::GetCapturedStdout();
    if (c.reason != nullptr) {
      EXPECT_NE(std::string(why.reason).find(c.reason), std::string::npos) << why.reason;
    } else {
      // The logged text without its line end.
      EXPECT_EQ(why.reason, std::string(c.message, std::strlen(c.message) - 1));
    }
    EXPECT_EQ(out, nullptr);
    std::free(out);
    EXPECT_EQ(n, 12345u);
    if (c.message != nullptr) {
      EXPECT_NE(console.find(c.message), std::string::npos) << console;
    }
    EXPECT_EQ(std::memcmp(&lzma_coding_settings, &before, sizeof before), 0);
    EXPECT_EQ(std::memcmp(lzma_file_header, header_before, sizeof header_before), 0);
  }

  // The pair still works: the replacement is coded as the good file was.
  EXPECT_EQ(lzma_encode(plain.data(), plain.size(), path("again.lzma").c_str()), 0);
  EXPECT_EQ(read_bytes(path("again.lzma")), good);
}

// Covers the failures that come before any coding; stdout is captured because the adapter reports
// these with printf.
TEST_F(LzmaAdapterTest, MissingPathsAndFilesFail) {
  size_t n = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(lzma_decode(nullptr, &n), nullptr);
  EXPECT_EQ(lzma_decode(path("absent.lzma").c_str(), &n), nullptr);
  EXPECT_EQ(lzma_encode(reinterpret_cast<const unsigned char *>("x"), 1, nullptr), -1);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("lzma_decode filename is NULL! \n"), std::string::npos);
  EXPECT_NE(console.find("stat file " + path("absent.lzma") + " failed\n"), std::string::npos);
  EXPECT_NE(console.find("lzma_encode should specify outfile \n"), std::string::npos);
  // The output folder does not exist.
  EXPECT_EQ(lzma_encode(reinterpret_cast<const unsigned char *>("xyz"), 3,
                        path("no/such/dir/out.lzma").c_str()),
            -1);
}

TEST_F(LzmaAdapterTest, EncodingThatDoesNotFitTwiceTheLengthFails) {
  Bytes plain = sample_data(30000, 9);
  write_bytes(path("good.lzma"), read_bytes(lzma_alone(plain, "-a1 -fb273 -mfbt4 -d16")));
  size_t n = 0;
  unsigned char *out = lzma_decode(path("good.lzma").c_str(), &n);
  // With valid settings in place, the encodings below get past the encoder set-up and fail for
  // lack of room.
  ASSERT_NE(out, nullptr);
  std::free(out);
  // The room is 0, 2 and 4 bytes, while the final flush of the range coder alone takes five.
  for (size_t len : {size_t(0), size_t(1), size_t(2)}) {
    SCOPED_TRACE(len);
    testing::internal::CaptureStdout();
    EXPECT_EQ(lzma_encode(reinterpret_cast<const unsigned char *>("ab"), len,
                          path("tiny.lzma").c_str()),
              -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("lzma compress fail\n"),
              std::string::npos);
  }
}

TEST_F(LzmaAdapterTest, InitReportsRejectedSettingsAndWritesTheRoundedPropertyBlock) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 9;
  props.dictSize = (1u << 20) + 4096;  // rounds up to 3 * 2^19
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  props.fb = 273;
  ASSERT_EQ(lzma_init(&props), 0);
  const unsigned char *block = lzma_props();
  // 93 stands for lc 3, lp 0, pb 2. The dictionary 1052672 isn't of the form 2^k or 3 * 2^k, so
  // the block holds the next such size, 1572864.
  EXPECT_EQ(block[0], 93);
  EXPECT_EQ(uint32_t(block[1]) | uint32_t(block[2]) << 8 | uint32_t(block[3]) << 16 |
                uint32_t(block[4]) << 24,
            3u << 19);

  // One above the largest pb. It is put back afterwards, so that the next rejection can come only
  // from the dictionary.
  props.pb = 5;
  EXPECT_EQ(lzma_init(&props), -1);
  props.pb = 2;
  props.dictSize = (1u << 27) + 2;
  EXPECT_EQ(lzma_init(&props), -1);
}

}  // namespace
