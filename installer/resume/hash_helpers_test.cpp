// Digests through the device's digest tools, inside a device root. The open
// package decides the hash type, so each case opens one of its own.
#include "installer/resume/hash_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "devices/mtd_partition.h"
#include "installer/package/delta_format.h"
#include "tests/support/package_helpers.h"
#include "tests/support/test_support.h"
#include "simdevice/flash/sim_flash.h"

namespace {

using pkgwriter::Bytes;
using testsupport::bytes_of;
using testsupport::hex_of;
using testsupport::LogWatch;
using testsupport::TempDir;

// Ties a hash type to n, its raw digest length in bytes, so the loops compare exactly n bytes of
// their 64-byte buffers.
struct HashType {
  char type;
  int n;
};
constexpr HashType kTypes[] = {{'0', 16}, {'1', 32}, {'2', 64}};

// The functions under test take no hash type; they read it from the open package. A case must
// therefore call use() first, and again whenever it changes type.
class HashHelpers : public ::testing::Test {
 protected:
  // The open package is shared by the whole process; closing it keeps one case's hash type out of
  // the next.
  void TearDown() override { deinit_delta_info(); }
  // Writes a small package of the given type over the previous one and opens it. It returns void
  // because ASSERT_TRUE leaves the function it stands in with a plain return.
  void use(char hash_type) {
    ASSERT_TRUE(testsupport::open_package(testsupport::minimal_package('3', hash_type), dir_ / "delta.package"));
  }
  TempDir dir_;
};

// i * 7 repeats after 256 bytes, so i >> 9 adds one more for each 512 bytes to tell later
// stretches from earlier ones. With seed 5, v[0] is 5 and v[2048] is 14336 + 5 + 4, which is 9
// modulo 256, so a flash block read from the wrong place changes the digest.
Bytes pattern(size_t n, unsigned seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
  return v;
}

TEST_F(HashHelpers, ConvertsBetweenRawAndHexForms) {
  use('0');
  unsigned char raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(i);
  char text[kHashTextBytes];
  // The filler proves that the terminator at index 32 is written by the conversion: the comparison
  // below takes 33 bytes, 32 digits and the zero.
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(invert_hash_n_to_2n(raw, text), 0);
  EXPECT_EQ(std::string(text, 33), std::string("000102030405060708090a0b0c0d0e0f") + '\0');

  unsigned char lower[16] = {}, upper[16] = {};
  ASSERT_EQ(invert_hash_2n_to_n(lower, "00ff10abcdef9a8b7c6d5e4f30211203"), 0);
  ASSERT_EQ(invert_hash_2n_to_n(upper, "00FF10ABCDEF9A8B7C6D5E4F30211203"), 0);
  EXPECT_EQ(std::memcmp(lower, upper, 16), 0);
  EXPECT_EQ(lower[1], 0xff);
  EXPECT_EQ(lower[3], 0xab);

  // A non-hex digit enters the arithmetic as 255: "g0" -> (255 * 16 + 0) % 256.
  LogWatch log;
  unsigned char bad[16] = {};
  ASSERT_EQ(invert_hash_2n_to_n(bad, "g0000000000000000000000000000001"), 0);
  // 4080 is 15 * 256 + 240, so the byte becomes 0xf0. The conversion still returns 0 and goes on
  // to the last pair; only the log tells of the bad digit.
  EXPECT_EQ(bad[0], static_cast<unsigned char>((255 * 16) % 256));
  EXPECT_EQ(bad[15], 1);
  EXPECT_TRUE(log.has("char_to_int", "Invalid c:g\n")) << log.text();
}

TEST_F(HashHelpers, FileDigestOfEveryTypeMatchesTheReference) {
  const Bytes content = pattern(5000, 3);
  const std::string path = dir_ / "image.bin";
  testsupport::write_bytes(path, content);
  for (const HashType &t : kTypes) {
    SCOPED_TRACE(t.type);
    use(t.type);
    const std::string expected = hex_of(pkgwriter::digest(t.type, content));
    char text[kHashTextBytes] = {};
    ASSERT_EQ(get_file_hash_2n(path.c_str(), text), 0);
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(check_file_hash_2n(path.c_str(), expected.c_str()), 0);

    // Same digest in upper case: the comparison is case-sensitive.
    std::string upper = expected;
    for (char &c : upper) c = static_cast<char>(toupper(c));
    LogWatch log;
    EXPECT_EQ(check_file_hash_2n(path.c_str(), upper.c_str()), -1);
    EXPECT_TRUE(log.has("check_file_hash_2n", "hash: expect != calc : " + upper + " != " + expected + "\n"));

    // One byte short of 2n does not fit.
    char small[kHashTextBytes] = {};
    EXPECT_EQ(get_file_hash_from_path(path.c_str(), small, 2 * t.n - 1), -1);
    EXPECT_TRUE(log.has("get_file_hash_from_path", "Not enough len[" + std::to_string(2 * t.n - 1) + "] for hash!\n\n"));
  }
}

// A substitution that ran, or a word that split, would hash another path and
// give the all-zero digest of a missing file.
TEST_F(HashHelpers, PathIsOneLiteralShellWord) {
  use('1');
  const Bytes content = bytes_of("hostile names");
  const std::string expected = hex_of(pkgwriter::digest('1', content));
  // Names with characters the shell acts on. Double quotes alone would still let $HOME and the
  // backquotes expand, and plain single quotes would end early at the one in quote'in, so the list
  // rules out both shortcuts.
  const std::vector<std::string> names = {
      "with space", "quote'in", "double\"quote", "dollar$(echo x)", "var$HOME",
      "back`echo x`tick", "semi;echo x", "-leading-dash", "new\nline", "star*", "amp&",
  };
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string path = dir_ / name;
    testsupport::write_bytes(path, content);
    char text[kHashTextBytes] = {};
    ASSERT_EQ(get_file_hash_2n(path.c_str(), text), 0);
    EXPECT_EQ(std::string(text), expected);
  }
}

TEST_F(HashHelpers, MissingFileGivesAnAllZeroDigestThatMatchesNothing) {
  use('0');
  const std::string path = dir_ / "missing";
  char text[kHashTextBytes];
  // With this filler, the 32 zero bytes must come from the call, which returns 0 though there is
  // nothing to hash. They are zero bytes, not '0' digits, so as text the digest is an empty string
  // and equals no hex digest.
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(get_file_hash_2n(path.c_str(), text), 0);
  EXPECT_EQ(std::string(text, 32), std::string(32, '\0'));
  EXPECT_EQ(check_file_hash_2n(path.c_str(), "d41d8cd98f00b204e9800998ecf8427e"), -1);
}

TEST_F(HashHelpers, BufferDigestsAndTheirChecks) {
  const Bytes content = pattern(3000, 9);
  for (const HashType &t : kTypes) {
    SCOPED_TRACE(t.type);
    use(t.type);
    const Bytes raw = pkgwriter::digest(t.type, content);
    const std::string hex = hex_of(raw);

    char text[kHashTextBytes] = {};
    ASSERT_EQ(get_data_hash_2n(content.data(), static_cast<uint32_t>(content.size()), text), 0);
    EXPECT_EQ(std::string(text), hex);
    // A null output is accepted: the call still returns 0, it just has nowhere to copy the text.
    EXPECT_EQ(get_data_hash_2n(content.data(), static_cast<uint32_t>(content.size()), nullptr), 0);

    unsigned char out[64] = {};
    EXPECT_EQ(check_buffer_hash_2n_for_str(content.data(), static_cast<uint32_t>(content.size()), hex.c_str(), out), 0);
    EXPECT_EQ(Bytes(out, out + t.n), raw);
    EXPECT_EQ(check_buffer_hash(content.data(), static_cast<uint32_t>(content.size()), raw.data()), 0);

    // Differing in the last byte only.
    Bytes wrong = raw;
    // One flipped bit in the last byte catches a comparison that stops short of n bytes or 2n
    // digits.
    wrong.back() ^= 1;
    std::string wrong_hex = hex_of(wrong);
    LogWatch log;
    unsigned char untouched[64] = {};
    EXPECT_EQ(check_buffer_hash_2n_for_str(content.data(), static_cast<uint32_t>(content.size()), wrong_hex.c_str(),
                                           untouched),
              -1);
    // On a mismatch the output stays as the caller left it, here all zero.
    EXPECT_EQ(Bytes(untouched, untouched + t.n), Bytes(t.n, 0));
    EXPECT_EQ(check_buffer_hash(content.data(), static_cast<uint32_t>(content.size()), wrong.data()), -1);
    EXPECT_TRUE(log.has("check_buffer_hash", "input :" + wrong_hex + ", count:" + hex + "\n")) << log.text();
  }
}

// The two prefixes of one buffer share one temporary file: the longer one's
// digest must cover exactly its bytes, not the shorter file or the whole buffer.
TEST_F(HashHelpers, PrefixDigestsOfOneBuffer) {
  const Bytes content = pattern(5000, 3);
  struct Case {
    uint32_t shorter, longer;
  };
  for (const HashType &t : kTypes) {
    SCOPED_TRACE(t.type);
    use(t.type);
    // The pairs cover an ordinary split, an empty prefix next to the whole buffer, equal lengths,
    // and lengths one byte apart, where a missing last byte would show.
    for (Case c : {Case{1200, 4100}, Case{0, 5000}, Case{4100, 4100}, Case{4999, 5000}}) {
      SCOPED_TRACE(testing::Message() << c.shorter << " " << c.longer);
      unsigned char a[64] = {}, b[64] = {};
      ASSERT_EQ(get_buffer_prefix_hashes_n(content.data(), c.shorter, c.longer, a, b), 0);
      EXPECT_EQ(Bytes(a, a + t.n), pkgwriter::digest(t.type, Bytes(content.begin(), content.begin() + c.shorter)));
      EXPECT_EQ(Bytes(b, b + t.n), pkgwriter::digest(t.type, Bytes(content.begin(), content.begin() + c.longer)));
    }
    unsigned char a[64] = {}, b[64] = {};
    // The shorter length must not exceed the longer: 10 and 9 are refused, while the equal pair
    // above is allowed.
    EXPECT_EQ(get_buffer_prefix_hashes_n(content.data(), 10, 9, a, b), -1);

    // The comparison speaks as the partition comparison does.
    const Bytes raw = pkgwriter::digest(t.type, content);
    Bytes other = raw;
    other[0] ^= 0x80;
    LogWatch log;
    EXPECT_EQ(match_hash_n(raw.data(), raw.data()), 0);
    EXPECT_EQ(match_hash_n(raw.data(), other.data()), -1);
    EXPECT_TRUE(log.has("compare_partition_hash_n", "hash: calc == comparison : " + hex_of(raw) + " == " +
                                                        hex_of(raw) + "\n"))
        << log.text();
    EXPECT_TRUE(log.has("compare_partition_hash_n", "hash: calc != comparison : " + hex_of(raw) + " != " +
                                                        hex_of(other) + "\n"))
        << log.text();
  }
}

// All calls share one descriptor, and an earlier one may leave its position elsewhere. Each digest
// must depend only on the offset and length passed in.
TEST_F(HashHelpers, StretchOfAnOpenFile) {
  const Bytes content = pattern(4096, 1);
  const std::string path = dir_ / "package";
  testsupport::write_bytes(path, content);
  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  int fd = fileno(f);
  for (const HashType &t : kTypes) {
    SCOPED_TRACE(t.type);
    use(t.type);
    unsigned char out[64] = {};
    const uint32_t covered = static_cast<uint32_t>(content.size() - kDeltaHeadSize);
    ASSERT_EQ(get_file_hash_n_from_fd(fd, kDeltaHeadSize, covered, out), 0);
    EXPECT_EQ(Bytes(out, out + t.n),
              pkgwriter::digest(t.type, Bytes(content.begin() + kDeltaHeadSize, content.end())));
    ASSERT_EQ(get_file_hash_n_from_fd(fd, 0, 0, out), 0);  // 0: the whole file
    EXPECT_EQ(Bytes(out, out + t.n), pkgwriter::digest(t.type, content));
  }
  LogWatch log;
  unsigned char out[64] = {};
  // Running into the end hashes what is there, nothing more.
  ASSERT_EQ(get_file_hash_n_from_fd(fd, 4000, 200, out), 0);
  // Type '2' is still open from the last round of the loop, hence 64 bytes. Of the 200 bytes asked
  // for at 4000, the 4096-byte file has 96, and those are hashed.
  EXPECT_EQ(Bytes(out, out + 64), pkgwriter::digest('2', Bytes(content.begin() + 4000, content.end())));
  // Length 0 means up to the end of the file; starting at the end leaves no bytes, which gives the
  // digest of empty input and is not an error.
  ASSERT_EQ(get_file_hash_n_from_fd(fd, 4096, 0, out), 0);
  EXPECT_EQ(Bytes(out, out + 64), pkgwriter::digest('2', {}));
  EXPECT_EQ(get_file_hash_n_from_fd(-1, 0, 0, out), -1);
  EXPECT_TRUE(log.has("get_file_hash_n_from_fd", "Save data to temp file fail!\n")) << log.text();
  fclose(f);
}

// Partition "fw": four 2 KiB blocks, physical block 1 bad, so logical block 1
// lives in physical block 2.
//
//   physical  | 0 good | 1 BAD | 2 good | 3 good |
//   logical   |   0    |   -   |   1    |   2    |
class PartitionHash : public HashHelpers {
 protected:
  void SetUp() override {
    simflash::Partition fw;
    fw.name = "fw";
    fw.blocks = 4;
    fw.bad = {1};
    ASSERT_TRUE(simflash::install({fw}));
    image_ = pattern(2 * 2048, 5);
    partition_update_info info{};
    info.fd = -1;
    ASSERT_EQ(get_mtd_partition_update_info("fw", &info), 0);
    ASSERT_EQ(PELK_WriteBlock(&info, 0, image_.data()), 0);
    // Offset 2048 is a logical one: the data belongs to logical block 1 and so lands in physical
    // block 2, past the bad one.
    ASSERT_EQ(PELK_WriteBlock(&info, 2048, image_.data() + 2048), 0);
    close(info.fd);
  }
  Bytes image_;
};

TEST_F(PartitionHash, HashesLogicalContentAcrossABadBlock) {
  for (const HashType &t : kTypes) {
    SCOPED_TRACE(t.type);
    use(t.type);
    // 3000 ends 952 bytes into the second logical block and 4096 takes both blocks, so both must
    // step over the bad one; 1 stays inside the first block.
    for (uint32_t len : {3000u, 4096u, 1u}) {
      SCOPED_TRACE(len);
      unsigned char out[64] = {};
      ASSERT_EQ(get_partition_hash("fw", len, out), 0);
      const Bytes expected = pkgwriter::digest(t.type, Bytes(image_.begin(), image_.begin() + len));
      EXPECT_EQ(Bytes(out, out + t.n), expected);
      EXPECT_EQ(compare_partition_hash_n("fw", len, expected.data()), 0);
    }
  }
}

// A partition length of 0 means no bytes, unlike get_file_hash_n_from_fd, where 0 takes the rest
// of the file.
TEST_F(PartitionHash, LengthZeroHashesAnEmptyFile) {
  use('0');
  unsigned char out[16] = {};
  ASSERT_EQ(get_partition_hash("fw", 0, out), 0);
  EXPECT_EQ(Bytes(out, out + 16), pkgwriter::digest('0', {}));
}

TEST_F(PartitionHash, ComparisonCoversAllBytesPastAZeroByte) {
  for (const HashType &t : kTypes) {
    SCOPED_TRACE(t.type);
    use(t.type);
    // The first length whose digest has a zero byte before its last byte: an
    // expected digest equal up to and including that zero and different only
    // after it is what a string comparison would take for a match.
    uint32_t len = 0;
    Bytes real;
    size_t zero = 0;
    // len doubles as the found flag, 0 meaning not yet, so the loop stops at the first fitting
    // length. A 16-byte digest has a zero among its first 15 bytes about once in 18 lengths, and
    // up to 4096 are tried.
    for (uint32_t l = 1; l <= image_.size() && len == 0; ++l) {
      Bytes d = pkgwriter::digest(t.type, Bytes(image_.begin(), image_.begin() + l));
      // The search leaves out the last byte, because nothing would follow a zero there. With none
      // found, find returns d.end() - 1, so zero is n - 1 and the test below fails: for 16 bytes,
      // 15 + 1 < 16 is false.
      zero = static_cast<size_t>(std::find(d.begin(), d.end() - 1, 0) - d.begin());
      if (zero + 1 < d.size()) {
        len = l;
        real = d;
      }
    }
    ASSERT_NE(len, 0u) << "no digest with a zero byte inside";
    SCOPED_TRACE("length " + std::to_string(len) + ", zero byte at " + std::to_string(zero));
    LogWatch log;
    ASSERT_EQ(compare_partition_hash_n("fw", len, real.data()), 0) << log.text();
    // The byte right behind the zero and the very last byte: between them they catch a comparison
    // that stops at the zero and one that stops just before the end. They are the same byte if the
    // zero is next to last.
    for (size_t at : {zero + 1, real.size() - 1}) {
      SCOPED_TRACE(at);
      Bytes expected = real;
      expected[at] ^= 0x80;
      EXPECT_EQ(compare_partition_hash_n("fw", len, expected.data()), -1);
      EXPECT_TRUE(log.has("compare_partition_hash_n",
                          "hash: calc != comparison : " + hex_of(real) + " != " + hex_of(expected) + "\n"))
          << log.text();
    }
  }
}

TEST_F(PartitionHash, UnknownPartitionFails) {
  use('0');
  LogWatch log;
  unsigned char out[16] = {};
  EXPECT_EQ(get_partition_hash("nosuch", 16, out), -1);
  EXPECT_TRUE(log.has("get_partition_hash", "Get partition [nosuch] mtd info fail!\n")) << log.text();
}

TEST_F(HashHelpers, UnknownHashTypeFailsEveryOperation) {
  // A package of type '3' still opens; the refusal comes only when a digest is asked for. The "fw"
  // call below gets the type message too, although this fixture installs no flash.
  use('3');
  const std::string path = dir_ / "f";
  testsupport::write_bytes(path, bytes_of("abc"));
  unsigned char raw[64] = {};
  char text[kHashTextBytes] = {};
  LogWatch log;
  struct Case {
    const char *op;
    int result;
  } cases[] = {
      {"get_file_hash_from_path", get_file_hash_from_path(path.c_str(), text, sizeof text)},
      {"get_file_hash_2n", get_file_hash_2n(path.c_str(), text)},
      {"get_data_hash_2n", get_data_hash_2n("abc", 3, text)},
      {"invert_hash_n_to_2n", invert_hash_n_to_2n(raw, text)},
      {"invert_hash_2n_to_n", invert_hash_2n_to_n(raw, "00")},
      {"check_file_hash_2n", check_file_hash_2n(path.c_str(), "00")},
      {"check_buffer_hash_2n_for_str", check_buffer_hash_2n_for_str("abc", 3, "00", raw)},
      {"check_buffer_hash", check_buffer_hash("abc", 3, raw)},
      {"compare_partition_hash_n", compare_partition_hash_n("fw", 3, raw)},
  };
  // Each ran while the array was built; each detects the type on its own.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(c.result, -1);
    EXPECT_TRUE(log.has(c.op, "Wrong hash type:3\n")) << log.text();
  }
}

}  // namespace
