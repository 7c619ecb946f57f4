/*
 * Makes old and new inputs, runs the generators on them and lets the installer's own decoders turn
 * the results back, so a round trip is judged by the code that consumes the patches. Inputs come
 * from fixed seeds and from two host programs, busybox and lzma_alone, so exact control triples
 * are expected only for seeded data. The generators do not report their choices; helpers read them
 * from raw patch fields such as the control block, property byte, dictionary size and segment
 * records. The piped LZMA coder is compared byte for byte with the SDK's own, and the command line
 * is run as a separate process.
 */
#include "hosttools/patchgen/patchgen.h"
#include "hosttools/patchgen/match_pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "installer/patch/bspatch.h"
#include "installer/patch/imgpatch.h"
#include "installer/patch/lzma_adapter.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using patchgen::Bytes;

namespace {

using testsupport::read_bytes;
using testsupport::write_bytes;

using testsupport::random_bytes;

// A later "version" of data: a few byte edits, an insertion, a deletion and a
// shifted block, as a rebuilt firmware shows.
Bytes edited(Bytes b, unsigned seed) {
  // The engine's sequence is fixed by the C++ standard, and plain remainders are used instead of
  // library distributions, whose results differ between implementations. The order of the draws
  // below is part of the data: an added draw changes each edit after it.
  std::mt19937 rng(seed);
  // Short inputs only grow by one byte. The edits below need room: an empty buffer would give a
  // remainder by zero, and b.size() - 32 would wrap for fewer than 32 bytes.
  if (b.size() < 64) {
    b.push_back(1);
    return b;
  }
  // The XOR value lies in 1 to 255, so an edit changes the byte it hits; only a second hit on the
  // same position could undo it.
  for (int i = 0; i < 20; i++) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
  Bytes ins = random_bytes(100 + rng() % 300, seed + 1);
  b.insert(b.begin() + long(rng() % b.size()), ins.begin(), ins.end());
  // The start is at most size - 33 and at most 31 bytes go, so the erased range ends at size - 2
  // at the latest, inside the buffer.
  size_t at = rng() % (b.size() - 32);
  b.erase(b.begin() + long(at), b.begin() + long(at + 1 + rng() % 31));
  // Addresses that moved: add a constant to every 4th byte of one stretch.
  size_t from = rng() % (b.size() / 2), to = std::min(b.size(), from + b.size() / 4);
  for (size_t i = from; i < to; i += 4) b[i] = static_cast<uint8_t>(b[i] + 4);
  return b;
}

// Cuts a long file to limit bytes but does not pad a short one, so a caller that needs a certain
// length depends on the host's program being that big.
Bytes host_binary(const char *path, size_t limit) {
  Bytes b = read_bytes(path);
  if (b.size() > limit) b.resize(limit);
  return b;
}

struct Pair {
  std::string name;
  Bytes old_data, new_data;
};

// The pairs that the round-trip tests of both patch formats share. The "unrelated binaries" pair
// takes the first 150000 bytes of busybox by iterator, so the host's file must be at least that
// long.
std::vector<Pair> corpus() {
  const Bytes busybox = host_binary("/bin/busybox", 600000);
  const Bytes lzma_alone = host_binary(LZMA_ALONE, 200000);
  Bytes zeros(1 << 20, 0), zeros_new = zeros;
  zeros_new[12345] = 7;
  zeros_new.resize(zeros_new.size() + 3000, 0);
  const Bytes random = random_bytes(100000, 1);
  return {
      {"empty to empty", {}, {}},
      {"empty to one byte", {}, {42}},
      {"one byte to empty", {42}, {}},
      {"one byte to another", {42}, {43}},
      {"random, edited", random, edited(random, 2)},
      {"random, unrelated", random, random_bytes(50000, 3)},
      {"zeros, one byte set and grown", zeros, zeros_new},
      {"busybox, edited", busybox, edited(busybox, 4)},
      {"unrelated binaries", lzma_alone, Bytes(busybox.begin(), busybox.begin() + 150000)},
      {"binary to empty", lzma_alone, {}},
      {"empty to binary", {}, lzma_alone},
  };
}

// Applies the patch with the installer's decoder and returns the target, or an empty buffer on
// failure. The check on ret is needed as well: a failed patch for an empty target would otherwise
// compare equal.
Bytes apply_bsdiff(const Bytes &old_data, const Bytes &patch) {
  unsigned char *out = nullptr;
  size_t size = 0;
  // Captures what the decoder prints, to keep it out of the test log. The capture must end before
  // the next one begins, as gtest allows one at a time.
  testing::internal::CaptureStdout();
  int ret = ApplyBSDiffPatch(old_data.data(), old_data.size(), patch.data(), patch.size(), 0, &out,
                             &size);
  testing::internal::GetCapturedStdout();
  Bytes result;
  if (ret == 0) result.assign(out, out + size);
  std::free(out);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // its bytes.
  EXPECT_EQ(ret, 0);
  return result;
}

patchgen::ImgdiffOptions img_options(uint32_t split, bool in_place = false) {
  patchgen::ImgdiffOptions o;
  o.split_size = split;
  o.in_place = in_place;
  return o;
}

uint32_t le32(const Bytes &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

TEST(BsdiffGenerateTest, RoundTripsTheCorpus) {
  for (const Pair &p : corpus()) {
    SCOPED_TRACE(p.name);
    std::optional<Bytes> patch = patchgen::bsdiff_generate(p.old_data, p.new_data);
    ASSERT_TRUE(patch);
    EXPECT_EQ(apply_bsdiff(p.old_data, *patch), p.new_data);
    // A second run on the same input must give identical bytes; comparing the optionals covers
    // both presence and content.
    EXPECT_EQ(patchgen::bsdiff_generate(p.old_data, p.new_data), patch) << "not deterministic";
  }
}

TEST(BsdiffGenerateTest, SmallChangesGiveSmallPatches) {
  const Bytes busybox = host_binary("/bin/busybox", 600000);
  std::optional<Bytes> patch = patchgen::bsdiff_generate(busybox, edited(busybox, 5));
  ASSERT_TRUE(patch);
  // The edits include a constant added to every 4th byte of a quarter of the data, about 37500
  // bytes for a 600000-byte program. Staying under 8000 therefore takes a diff block in which
  // those equal differences code to almost nothing.
  EXPECT_LT(patch->size(), 8000u);
}

// A device log before and after more lines went in among the old ones: every
// line is made of the same few words, so short matches turn up all over the source.
std::pair<Bytes, Bytes> log_versions() {
  static const char *const words[] = {"connect", "disconnect", "wan0", "lte", "signal", "rsrp", "rsrq",
                                      "dhcp lease renewed", "dns query", "timeout", "retry", "session",
                                      "apn internet", "band 3", "band 20", "handover", "cell id",
                                      "temperature", "battery", "charging"};
  std::mt19937 rng(11);
  auto line = [&](unsigned t) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-12-%02u %02u:%02u:%02u", 1 + t / 86400 % 28, t / 3600 % 24,
                  t / 60 % 60, t % 60);
    std::string s = stamp;
    // Three to six words a line, so lines differ in length and old and new text fall out of step
    // wherever a line goes in.
    for (unsigned n = 3 + rng() % 4; n > 0; --n) s += std::string(" ") + words[rng() % std::size(words)];
    return s + " val=" + std::to_string(rng() % 1000) + "\n";
  };
  std::vector<std::string> lines;
  for (unsigned t = 0; t < 4000 * 37; t += 37) lines.push_back(line(t));
  auto join = [](const std::vector<std::string> &v) {
    Bytes b;
    for (const std::string &s : v) b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  // The old text has to be joined before the insertions below, which change the same list of
  // lines.
  Bytes old_data = join(lines);
  // Inserted lines carry times from a range of 1000000 seconds, while the old ones end at 147963,
  // so most of their stamps do not occur in the old text. The position is below lines.size(),
  // which keeps the last old line last.
  for (int k = 0; k < 1500; k++) lines.insert(lines.begin() + long(rng() % lines.size()), line(rng() % 1000000));
  return {old_data, join(lines)};
}

// Where triples are cheap against the mismatches they save (code) the generator
// keeps bsdiff's gain of 8; where the control data weighs (log text) it keeps the
// smaller patch of the two gains. Either way the patch is one of the two, byte
// for byte, and applies.
TEST(BsdiffGenerateTest, GainForANewTripleFollowsWhatTheControlDataCosts) {
  const Bytes busybox = host_binary("/bin/busybox", 600000);
  auto [log_old, log_new] = log_versions();
  // 12-byte pieces of random data from all over the source: the triples are most
  // of the patch, yet without them every byte would be stored as it is.
  const Bytes random = random_bytes(300000, 9);
  // Pieces are copied from random places, so neighbours in the target are hardly ever neighbours
  // in the source and one alignment does not carry on into the next piece.
  Bytes pieces;
  std::mt19937 rng(10);
  for (int i = 0; i < 10000; i++) {
    const size_t at = rng() % (random.size() - 12);
    pieces.insert(pieces.end(), random.begin() + long(at), random.begin() + long(at + 12));
  }
  // One input with the gain the generator should settle on. second_scan selects which bound on the
  // control block's share is checked at the end of the loop.
  struct Case {
    const char *name;
    Bytes old_data, new_data;
    int64_t expected_gain;
    bool second_scan;  // the control data weighs enough for gain 32 to be tried
  } cases[] = {
      {"program", busybox, edited(busybox, 7), 8, false},
      {"log text", log_old, log_new, 32, true},
      {"short copies of random data: gain 32 tried and lost", random, pieces, 8, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Bytes> chosen = patchgen::bsdiff_generate(c.old_data, c.new_data);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(apply_bsdiff(c.old_data, *chosen), c.new_data);
    // Patches with the gain fixed at 8 and at 32. The automatic choice is recognised by being
    // equal to one of them.
    std::optional<Bytes> fixed[2];
    for (int i = 0; i < 2; i++) {
      patchgen::BsdiffOptions o;
      o.switch_gain = i == 0 ? 8 : 32;
      fixed[i] = patchgen::bsdiff_generate(c.old_data, c.new_data, o);
      ASSERT_TRUE(fixed[i]);
      EXPECT_EQ(apply_bsdiff(c.old_data, *fixed[i]), c.new_data);
    }
    // Equality of all bytes, not just of size, shows that the choice adds nothing of its own to
    // the patch.
    EXPECT_EQ(chosen, fixed[c.expected_gain == 8 ? 0 : 1]);
    if (c.expected_gain == 32) {
      // The patch at gain 32 must be under two thirds of the one at gain 8, so the log case wins
      // clearly and not by a few bytes.
      EXPECT_LT(fixed[1]->size() * 3, fixed[0]->size() * 2);
    }
    // The control block (stored as it is; its length at offset 8) against the patch.
    if (c.second_scan) {
      // Measured on the gain 8 patch, the one that decides about a second scan. More than half is
      // well above the quarter at which gain 32 is tried; the other branch asks for less than a
      // quarter. Four bytes of the eight-byte length are enough at these sizes.
      EXPECT_GT(le32(*fixed[0], 8) * 2, fixed[0]->size());
    } else {
      EXPECT_LT(le32(*fixed[0], 8) * 4, fixed[0]->size());
    }
  }
}

// One entry of the control block as the decoder reads it. The first two numbers over a whole patch
// add up to the target's length, a quick check on expected values: 10000 + 8 + 9992 = 20000.
struct ControlTriple {
  int64_t x, y, z;
  bool operator==(const ControlTriple &) const = default;
};

// Reads the format's eight-byte number: little endian, with bit 63 as a sign and the other 63 bits
// as magnitude, not two's complement. Bytes 08 00 00 00 00 00 00 80 give -8.
int64_t offt(const Bytes &b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b[at + size_t(i)];
  const int64_t m = int64_t(v & ~(uint64_t(1) << 63));
  return v >> 63 ? -m : m;
}

// The control block: its length at offset 8, the triples after the 5-byte property block.
std::vector<ControlTriple> control_triples(const Bytes &patch) {
  std::vector<ControlTriple> out;
  // The stored length includes the 5-byte property block, and a triple takes three numbers of 8
  // bytes. A length of 53 gives (53 - 5) / 24 = 2 triples.
  const size_t count = size_t(offt(patch, 8) - 5) / 24;
  for (size_t i = 0; i < count; i++) {
    // The header takes 32 bytes and the property block 5, so the first triple starts at 37.
    const size_t at = 37 + 24 * i;
    out.push_back({offt(patch, at), offt(patch, at + 8), offt(patch, at + 16)});
  }
  if (!out.empty()) out.back().z = 0;  // the last seek goes nowhere: whatever the scan had
  return out;
}

// A run of changed bytes inside an alignment is cheaper in the extra block under a
// triple of its own than as diff bytes; shorter runs stay in the diff.
TEST(BsdiffGenerateTest, LongRunsOfChangedBytesGoToTheExtraBlock) {
  const Bytes old_data = random_bytes(20000, 21);
  // XOR with a non-zero constant changes each byte of a run and leaves the length alone, so the
  // source and target stay aligned on both sides of it.
  auto changed = [&](std::vector<std::pair<size_t, size_t>> runs) {
    Bytes b = old_data;
    for (auto [at, len] : runs)
      for (size_t i = at; i < at + len; i++) b[i] ^= 0x5a;
    return b;
  };
  // In {10000, 8, 8} the 8 changed bytes come from the extra block and the source skips 8 to stay
  // aligned, leaving 20000 - 10008 = 9992 bytes for the last triple. With 7 changed bytes the run
  // stays in the diff and one triple covers the target.
  struct Case {
    const char *name;
    Bytes new_data;
    std::vector<ControlTriple> expected;
  } cases[] = {
      {"7 changed bytes stay in the diff", changed({{10000, 7}}), {{20000, 0, 0}}},
      {"8 go to the extra block", changed({{10000, 8}}), {{10000, 8, 8}, {9992, 0, 0}}},
      {"two runs", changed({{5000, 40}, {15000, 100}}),
       {{5000, 40, 40}, {9960, 100, 100}, {4900, 0, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Bytes> patch = patchgen::bsdiff_generate(old_data, c.new_data);
    ASSERT_TRUE(patch);
    EXPECT_EQ(apply_bsdiff(old_data, *patch), c.new_data);
    EXPECT_EQ(control_triples(*patch), c.expected);
    patchgen::BsdiffOptions plain;
    plain.costed_cover = false;
    std::optional<Bytes> as_bsdiff = patchgen::bsdiff_generate(old_data, c.new_data, plain);
    ASSERT_TRUE(as_bsdiff);
    // Without the costed cover the scan runs on across the changed bytes, because the data behind
    // them matches at the same alignment, so even the run of 100 gives a single triple.
    EXPECT_EQ(control_triples(*as_bsdiff), (std::vector<ControlTriple>{{20000, 0, 0}}));
  }
}

// Where bsdiff's scan jumps to a short match elsewhere that the alignment before
// covers nearly as well, after a stretch it half matches (too little for bsdiff to
// extend over, so it goes to the extra block), the triple is folded into the one
// before: fewer triples, and the patch still applies.
TEST(BsdiffGenerateTest, CostedCoverFoldsAShortJumpIntoTheAlignmentBefore) {
  Bytes old_data = random_bytes(20000, 22);
  // Plants at 3000 a near copy of the 30 bytes at 10200: the first 3 of every 10 differ, so 21 of
  // the 30 agree.
  for (size_t k = 0; k < 30; k++)
    old_data[3000 + k] = k % 10 < 3 ? uint8_t(old_data[10200 + k] ^ 0x33) : old_data[10200 + k];
  // The target is copied after the plant, so source and target agree at 3000 and differ only in
  // the two stretches changed next.
  Bytes new_data = old_data;
  // The 100 odd positions and two even ones change, 102 in all. With 98 matches against 102
  // mismatches, extending the alignment over this stretch does not pay for bsdiff.
  for (size_t k = 0; k < 200; k++)  // 98 of 200 left as they were
    if (k % 2 == 1 || k == 100 || k == 150) new_data[10000 + k] ^= 0x5a;
  // The target's 30 bytes now match the source exactly at 3000 but only 21 of them at the current
  // alignment. The jump gains 30 - 21 = 9 bytes, just above the 8 needed.
  std::copy(old_data.begin() + 3000, old_data.begin() + 3030, new_data.begin() + 10200);
  patchgen::BsdiffOptions costed_options;
  // A gain of 9 is far below 32, so the automatic choice could take the gain 32 patch, in which
  // there is no jump to fold.
  costed_options.switch_gain = 8;  // bsdiff's gain, not 32's single triple
  patchgen::BsdiffOptions plain = costed_options;
  plain.costed_cover = false;
  std::optional<Bytes> costed = patchgen::bsdiff_generate(old_data, new_data, costed_options),
                       as_bsdiff = patchgen::bsdiff_generate(old_data, new_data, plain);
  ASSERT_TRUE(costed && as_bsdiff);
  EXPECT_EQ(apply_bsdiff(old_data, *costed), new_data);
  EXPECT_EQ(apply_bsdiff(old_data, *as_bsdiff), new_data);
  const auto folded = control_triples(*costed), found = control_triples(*as_bsdiff);
  EXPECT_EQ(found.size(), 3u) << "bsdiff: the aligned part, the jump, back again";
  // The last differing byte of the 30 is at k = 22, so the first triple ends at 10200 + 23 = 10223
  // and the other 9777 bytes follow at the same alignment. The jump to 3000 and the way back are
  // gone.
  EXPECT_EQ(folded, (std::vector<ControlTriple>{{10223, 0, 0}, {9777, 0, 0}}));
  EXPECT_LT(costed->size(), as_bsdiff->size());
}

// The pairs the settings are tried on: code, text, moved addresses, no source.
std::vector<Pair> setting_pairs() {
  const Bytes busybox = host_binary("/bin/busybox", 300000);
  auto [log_old, log_new] = log_versions();
  log_old.resize(200000);
  // At 220000 bytes the target cannot produce an extra block above 256 KiB, the length from which
  // settings are tried on a sample. The tests using these pairs compare full sizes and need every
  // setting coded in full.
  log_new.resize(220000);
  const Bytes random = random_bytes(80000, 12);
  return {
      {"program, edited", busybox, edited(busybox, 13)},
      {"log text, lines added", log_old, log_new},
      {"random, edited", random, edited(random, 14)},
      {"no source", {}, Bytes(busybox.begin(), busybox.begin() + 50000)},
      {"one byte to another", {42}, {43}},
  };
}

std::string setting_name(const patchgen::StreamSetting &s) {
  return std::to_string(s.lc) + "/" + std::to_string(s.lp) + "/" + std::to_string(s.pb);
}

// Each setting's patch carries its own property block and applies; the set's
// patch is the smallest of them, byte for byte, at either gain.
TEST(BsdiffGenerateTest, TakesTheSmallestSettingOfTheSet) {
  const std::vector<patchgen::StreamSetting> set = {{3, 0, 0}, {1, 0, 0}, {0, 2, 2}, {3, 0, 2}, {0, 0, 0}, {4, 0, 0}};
  for (const Pair &p : setting_pairs()) {
    for (int64_t gain : {8, 32}) {
      SCOPED_TRACE(p.name + ", gain " + std::to_string(gain));
      patchgen::BsdiffOptions o;
      o.switch_gain = gain;
      o.settings = set;
      // Made with the whole set first, because the loop below overwrites o.settings with one
      // setting at a time.
      std::optional<Bytes> chosen = patchgen::bsdiff_generate(p.old_data, p.new_data, o);
      ASSERT_TRUE(chosen);
      EXPECT_EQ(apply_bsdiff(p.old_data, *chosen), p.new_data);
      std::optional<Bytes> smallest;
      for (const patchgen::StreamSetting &s : set) {
        SCOPED_TRACE(setting_name(s));
        o.settings = {s};
        std::optional<Bytes> one = patchgen::bsdiff_generate(p.old_data, p.new_data, o);
        ASSERT_TRUE(one);
        // The property byte follows the 32-byte header and packs the three values: {0, 2, 2} gives
        // (2 * 5 + 2) * 9 + 0 = 108 and {3, 0, 2} gives 93.
        EXPECT_EQ(one->at(32), (s.pb * 5 + s.lp) * 9 + s.lc);
        EXPECT_EQ(apply_bsdiff(p.old_data, *one), p.new_data);
        // The strict comparison keeps the earlier setting on a tie, the same rule as the
        // generator's. With <= the byte comparison after the loop could fail on two patches of
        // equal size.
        if (!smallest || one->size() < smallest->size()) smallest = one;
      }
      EXPECT_EQ(chosen, smallest);
    }
  }
}

// Grows the set one setting at a time. The patch is the smallest over the set, so a new member can
// only tie or improve it. This holds while the blocks are coded in full, not judged by a sample.
TEST(BsdiffGenerateTest, APatchNeverGrowsWhenASettingIsAdded) {
  const std::vector<patchgen::StreamSetting> order = {{3, 0, 2}, {3, 0, 0}, {0, 2, 2}, {1, 0, 0}, {0, 0, 0}};
  for (const Pair &p : setting_pairs()) {
    SCOPED_TRACE(p.name);
    patchgen::BsdiffOptions o;
    o.settings.clear();
    size_t last = SIZE_MAX;
    for (const patchgen::StreamSetting &s : order) {
      SCOPED_TRACE("adding " + setting_name(s));
      o.settings.push_back(s);
      std::optional<Bytes> patch = patchgen::bsdiff_generate(p.old_data, p.new_data, o);
      ASSERT_TRUE(patch);
      EXPECT_LE(patch->size(), last);
      last = patch->size();
    }
  }
}

// An extra block too long to code with every setting is tried on a sample, and
// only the chosen setting codes it in full.
TEST(BsdiffGenerateTest, LongExtraBlocksAreCodedInFullWithTheSampledSetting) {
  // Not a structured binding: clang 14 cannot capture one in the lambda.
  const std::pair<Bytes, Bytes> logs = log_versions();
  const Bytes &log_old = logs.first, &log_new = logs.second;
  // Each target has more new bytes than the 256 KiB limit for full coding. In the last pair the
  // 400000 random bytes have no counterpart in the old log, so they must travel in the extra block
  // despite the source.
  const Pair pairs[] = {
      {"random, no source", {}, random_bytes(700000, 17)},
      {"log text, no source", {}, log_new},
      {"log text and random", log_old, [&] {
         Bytes b = log_new;
         const Bytes r = random_bytes(400000, 18);
         b.insert(b.begin() + long(b.size() / 2), r.begin(), r.end());
         return b;
       }()},
  };
  const std::vector<patchgen::StreamSetting> set = {{3, 0, 0}, {0, 0, 0}, {0, 2, 2}};
  for (const Pair &p : pairs) {
    SCOPED_TRACE(p.name);
    patchgen::BsdiffOptions o;
    o.settings = set;
    std::optional<Bytes> patch = patchgen::bsdiff_generate(p.old_data, p.new_data, o);
    ASSERT_TRUE(patch);
    EXPECT_EQ(apply_bsdiff(p.old_data, *patch), p.new_data);
    bool in_set = false;
    // Only asks that the property byte belongs to the set. A sample may pick a setting that is not
    // the best for the whole block, so the smallest patch cannot be demanded here.
    for (const patchgen::StreamSetting &s : set) in_set |= patch->at(32) == (s.pb * 5 + s.lp) * 9 + s.lc;
    // The cast prints the byte as a number; a uint8_t would be streamed as a character.
    EXPECT_TRUE(in_set) << int(patch->at(32));
  }
}

TEST(BsdiffGenerateTest, RefusesSettingsTheDeviceShouldNotDecode) {
  const Bytes a = random_bytes(5000, 15), b = edited(a, 16);
  // In order: no setting at all, lc + lp of 5, a valid setting followed by a bad one, pb of 5 and
  // a negative lc. The third shows that one bad member refuses the whole set. The bad setting
  // stands last, which is why the trace names set.back().
  const std::vector<std::vector<patchgen::StreamSetting>> refused = {
      {}, {{3, 2, 2}}, {{3, 0, 2}, {5, 0, 0}}, {{0, 0, 5}}, {{-1, 0, 0}}};
  for (const auto &set : refused) {
    SCOPED_TRACE(set.empty() ? std::string("empty") : setting_name(set.back()));
    patchgen::BsdiffOptions o;
    o.settings = set;
    EXPECT_FALSE(patchgen::bsdiff_generate(a, b, o));
  }
  patchgen::BsdiffOptions o;
  // Both sit exactly on the limits, lc + lp = 4 and pb = 4, and have to be accepted.
  o.settings = {{4, 0, 4}, {0, 4, 0}};
  std::optional<Bytes> edge = patchgen::bsdiff_generate(a, b, o);
  ASSERT_TRUE(edge);
  EXPECT_EQ(apply_bsdiff(a, *edge), b);
}

TEST(BsdiffGenerateTest, DictionaryFollowsTheStreamsUpToTheCap) {
  const Bytes random = random_bytes(300000, 6);
  struct Case {
    const char *name;
    Bytes old_data, new_data;
    uint32_t cap, dict;
  };
  // The sizes allowed are 2^n and 3 * 2^n. 300000 lies between 262144 and 393216 and rounds up to
  // the latter, while a cap of 100000 rounds down to 98304. 700000 would need 786432 but stops at
  // the preferred 524288.
  const Case cases[] = {
      {"tiny streams get the 4 KiB floor", {1, 2, 3}, {1, 2, 4}, 4u << 20, 4096},
      {"300000 bytes round up to 3 * 2^17", {}, random, 4u << 20, 3u << 17},
      {"cap below the stream", {}, random, 1u << 16, 1u << 16},
      {"cap between sizes rounds down", {}, random, 100000, 3u << 15},
      {"preferred size below the cap", {}, random_bytes(700000, 7), 4u << 20, 512u << 10},
      {"a long diff block needs only its coder's 64 KiB window", random, edited(random, 3),
       4u << 20, 64u << 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    patchgen::BsdiffOptions options;
    options.dict_cap = c.cap;
    std::optional<Bytes> patch = patchgen::bsdiff_generate(c.old_data, c.new_data, options);
    ASSERT_TRUE(patch);
    // The dictionary size is the four bytes right after the property byte at 32.
    EXPECT_EQ(le32(*patch, 33), c.dict);
    EXPECT_EQ(apply_bsdiff(c.old_data, *patch), c.new_data);
  }
}

// The input in pieces of a few hundred bytes, as the scan publishes the diff block.
struct PieceStream {
  // Must stay the first member: the SDK hands the callback a pointer to this interface, and read
  // casts it to the whole PieceStream.
  ISeqInStream in{&PieceStream::read};
  const Bytes *data;
  size_t at = 0, piece = 1;
  static SRes read(void *p, void *buf, size_t *size) {
    PieceStream &s = *static_cast<PieceStream *>(p);
    // The least of what the coder asks for, what is left and the current piece. At the end it is
    // 0, which the SDK takes as the end of input.
    const size_t n = std::min({*size, s.data->size() - s.at, s.piece});
    if (n > 0) std::memcpy(buf, s.data->data() + s.at, n);
    s.at += n;
    // Varies the piece length so that reads do not fall on round boundaries: 1, 212, 423, 634,
    // 845, 1056, then 1056 % 997 + 211 = 270. After the first, lengths stay within 211 to 1207.
    s.piece = s.piece % 997 + 211;
    *size = n;
    return SZ_OK;
  }
};

struct ByteSink {
  // First member for the same reason as in PieceStream: write casts the interface pointer back to
  // the sink. Returning less than size would tell the coder that the write failed.
  ISeqOutStream out{&ByteSink::write};
  Bytes bytes;
  static size_t write(void *p, const void *buf, size_t size) {
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    static_cast<ByteSink *>(p)->bytes.insert(static_cast<ByteSink *>(p)->bytes.end(), b, b + size);
    return size;
  }
};

void *test_alloc(void *, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void test_free(void *, void *address) { std::free(address); }
ISzAlloc g_test_alloc = {test_alloc, test_free};

TEST(PipedLzmaEncoderTest, GivesTheSingleThreadedCodersBytes) {
  Bytes runs(300000, 0);
  for (size_t i = 0; i < runs.size(); i += 4099) runs[i] = static_cast<uint8_t>(i >> 7);
  const Bytes busybox = host_binary("/bin/busybox", 600000);
  Bytes diff_like = edited(busybox, 9);
  // The edits insert at least 100 bytes and delete at most 31, so the edited copy is longer than
  // the program and is cut to the length the subtraction walks over.
  diff_like.resize(busybox.size());
  // Byte differences modulo 256. Up to the insertion they are almost all zero; behind it the two
  // copies are out of step and the differences are irregular, so the coder meets both kinds in one
  // input.
  for (size_t i = 0; i < busybox.size(); i++) diff_like[i] = static_cast<uint8_t>(diff_like[i] - busybox[i]);
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}}, {"three bytes", {1, 2, 3}}, {"random", random_bytes(70000, 5)},
      {"runs of zeros", runs}, {"a program", busybox}, {"a diff block", diff_like},
      // The coder calls the finder itself on the runs and hands it back on the code.
      {"runs, then a program", [&] {
         Bytes b = runs;
         b.insert(b.end(), busybox.begin(), busybox.end());
         return b;
       }()}};
  struct Setting {
    int lc, lp, pb, fb, mc;
    uint32_t dict;
  };
  // The diff coder's own setting, and a window far shorter than the input.
  for (const Setting &st : {Setting{2, 0, 0, 273, 32, 64u << 10}, Setting{0, 2, 2, 273, 32, 64u << 10},
                            Setting{3, 0, 2, 64, 16, 4096}}) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 9;
    props.dictSize = st.dict;
    props.lc = st.lc;
    props.lp = st.lp;
    props.pb = st.pb;
    props.fb = st.fb;
    props.mc = st.mc;
    for (const auto &[name, data] : inputs) {
      SCOPED_TRACE(name + ", fb " + std::to_string(st.fb));
      ByteSink want;
      {
        CLzmaEncHandle enc = LzmaEnc_Create(&g_test_alloc);
        ASSERT_EQ(LzmaEnc_SetProps(enc, &props), SZ_OK);
        // Each coder gets a fresh stream, since reading advances it. Both streams cut the input
        // into the same pieces.
        PieceStream in{.data = &data};
        ASSERT_EQ(LzmaEnc_Encode(enc, &want.out, &in.in, nullptr, &g_test_alloc, &g_test_alloc), SZ_OK);
        LzmaEnc_Destroy(enc, &g_test_alloc, &g_test_alloc);
      }
      ByteSink got;
      PieceStream in{.data = &data};
      uint8_t block[5];
      // The piped coder takes the data twice, as a stream and as a pointer to the same bytes, so
      // the two must belong together.
      ASSERT_EQ(patchgen::lzma_encode_piped(&in.in, data.data(), props, &got.out, block, nullptr,
                                            &g_test_alloc),
                SZ_OK);
      EXPECT_EQ(got.bytes, want.bytes);
      EXPECT_EQ(block[0], (st.pb * 5 + st.lp) * 9 + st.lc);
    }
  }
}

// A coder stopped part way leaves no thread behind waiting for it.
TEST(PipedLzmaEncoderTest, AStoppedCoderEndsItsMatchFinder) {
  // Long enough that the third progress call comes before the input is used up.
  const Bytes data = random_bytes(3u << 20, 6);
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.dictSize = 64u << 10;
  struct Stop {
    ICompressProgress progress{&Stop::check};
    int calls = 0;
    static SRes check(void *p, UInt64, UInt64) {
      // Lets two calls pass and stops the coder on the third.
      return ++static_cast<Stop *>(p)->calls > 2 ? SZ_ERROR_PROGRESS : SZ_OK;
    }
  } stop;
  ByteSink got;
  PieceStream in{.data = &data};
  uint8_t block[5];
  EXPECT_EQ(patchgen::lzma_encode_piped(&in.in, data.data(), props, &got.out, block, &stop.progress,
                                        &g_test_alloc),
            SZ_ERROR_PROGRESS);
  // Unread input proves that the coder stopped part way. A coder that kept waiting for its match
  // finder would hang in the call above and not reach this check.
  EXPECT_LT(in.at, data.size());
}

TEST(StreamDictSizeTest, PicksTheDecoderSizeThatHoldsTheStream) {
  struct Case {
    uint64_t longest;
    uint32_t cap, dict;
  };
  // 4097 goes up to 6144 = 3 * 2^11 and 6145 to 8192. A cap of 5 MiB is not an allowed size and
  // falls to 4 MiB, while 6 MiB = 3 * 2^21 is kept as it is.
  const Case cases[] = {{0, 4u << 20, 4096},         {4096, 4u << 20, 4096},
                        {4097, 4u << 20, 6144},       {6145, 4u << 20, 8192},
                        {1u << 20, 4u << 20, 1u << 20}, {(1u << 20) + 1, 4u << 20, 3u << 19},
                        {1u << 30, 4u << 20, 4u << 20}, {1u << 30, 5u << 20, 4u << 20},
                        {1u << 30, 6u << 20, 6u << 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.longest);
    EXPECT_EQ(patchgen::stream_dict_size(c.longest, c.cap), c.dict);
  }
}

// Applies every segment and checks it against its slice of the target.
void check_segments(const Bytes &old_data, const Bytes &new_data, const Bytes &patch,
                    uint32_t split) {
  ASSERT_GE(patch.size(), 16u);
  const uint32_t count = le32(patch, 12);
  // The segment count is the target length divided by split, rounded up: 100000 bytes at 4096 make
  // 25. An empty target makes 0 and the loop does not run.
  ASSERT_EQ(count, (new_data.size() + split - 1) / split);
  for (uint32_t seg = 0; seg < count; seg++) {
    SCOPED_TRACE(seg);
    unsigned char *out = nullptr;
    size_t size = 0;
    testing::internal::CaptureStdout();
    int ret = ApplyImagePatch(old_data.data(), old_data.size(), patch.data(), patch.size(), &out,
                              &size, int(seg));
    testing::internal::GetCapturedStdout();
    // Checked only after the capture has ended, because a failing ASSERT returns at once. It
    // leaves this helper, not the test that called it.
    ASSERT_EQ(ret, 0);
    const size_t start = size_t(seg) * split;
    // The last segment may be short: with 100000 bytes at 4096, segment 24 starts at 98304 and
    // holds 1696.
    const size_t len = std::min<size_t>(split, new_data.size() - start);
    EXPECT_EQ(Bytes(out, out + size),
              Bytes(new_data.begin() + long(start), new_data.begin() + long(start + len)));
    std::free(out);
  }
}

TEST(ImgdiffGenerateTest, EverySegmentEqualsItsSliceOfTheTarget) {
  for (const Pair &p : corpus()) {
    for (uint32_t split : {4096u, 65536u}) {
      SCOPED_TRACE(p.name + ", split " + std::to_string(split));
      std::optional<Bytes> patch = patchgen::imgdiff_generate(p.old_data, p.new_data, img_options(split));
      ASSERT_TRUE(patch);
      check_segments(p.old_data, p.new_data, *patch, split);
    }
  }
}

TEST(ImgdiffGenerateTest, InPlacePatchesRewriteTheSourceSegmentBySegment) {
  for (const Pair &p : corpus()) {
    SCOPED_TRACE(p.name);
    const uint32_t split = 16384;
    std::optional<Bytes> patch =
        patchgen::imgdiff_generate(p.old_data, p.new_data, img_options(split, true));
    ASSERT_TRUE(patch);
    // Each segment is applied to the partly rewritten buffer, as the device does.
    Bytes buffer = p.old_data;
    const uint32_t count = le32(*patch, 12);
    // Segments must go in ascending order. Writing one destroys the source up to its end, and
    // later ones read only from their own start onwards.
    for (uint32_t seg = 0; seg < count; seg++) {
      unsigned char *out = nullptr;
      size_t size = 0;
      testing::internal::CaptureStdout();
      // The source length stays that of the old data even after the buffer has grown, because the
      // source ranges were made against the old file.
      int ret = ApplyImagePatch(buffer.data(), p.old_data.size(), patch->data(), patch->size(),
                                &out, &size, int(seg));
      testing::internal::GetCapturedStdout();
      ASSERT_EQ(ret, 0) << seg;
      const size_t start = size_t(seg) * split;
      if (buffer.size() < start + size) buffer.resize(start + size);
      // Copied only once the segment is complete, since its source range may overlap the place it
      // is written to.
      std::memcpy(buffer.data() + start, out, size);
      std::free(out);
    }
    // Drops what is left of a longer source; a target that grew has already extended the buffer.
    buffer.resize(p.new_data.size());
    EXPECT_EQ(buffer, p.new_data);
    // The in-place rule only narrows the choice of source ranges, so the same patch must also
    // apply to the untouched source.
    check_segments(p.old_data, p.new_data, *patch, split);
  }
}

TEST(ImgdiffGenerateTest, ChoosesRawChunksWhereAPatchDoesNotPay) {
  const Bytes old_data = random_bytes(50000, 7);
  Bytes new_data = old_data;
  // 8192 bytes placed at offset 8192 fill exactly two segments of 4096, numbers 2 and 3.
  const Bytes fresh = random_bytes(8192, 8);
  std::copy(fresh.begin(), fresh.end(), new_data.begin() + 8192);  // all of segment 2
  std::optional<Bytes> patch = patchgen::imgdiff_generate(old_data, new_data, img_options(4096));
  ASSERT_TRUE(patch);
  // Walk the records: segments 2 and 3 are new random data, the rest match the source.
  size_t pos = 16;
  for (uint32_t seg = 0; seg < le32(*patch, 12); seg++) {
    SCOPED_TRACE(seg);
    const uint32_t type = le32(*patch, pos);
    EXPECT_EQ(type, seg == 2 || seg == 3 ? kImgdiffChunkRaw : kImgdiffChunkNormal);
    // A raw record is its type, a length and the data itself, so its size varies. A normal record
    // has a fixed 28 bytes here and its patch lies elsewhere.
    pos += type == kImgdiffChunkRaw ? 8 + le32(*patch, pos + 4) : 28;
  }
  check_segments(old_data, new_data, *patch, 4096);
  // A split size of 0 would divide by zero in the segment count, so nothing is made.
  EXPECT_FALSE(patchgen::imgdiff_generate(old_data, new_data, img_options(0)));
}

// A file grown in place: segments past the old data's end have no source, yet
// their new bytes travel coded, not raw.
TEST(ImgdiffGenerateTest, InPlaceSegmentsPastTheOldEndAreCoded) {
  // Exactly five segments of 4096, so segments 0 to 4 start inside the old data and segment 5
  // starts right at its end.
  const Bytes old_data = random_bytes(20480, 9);
  Bytes new_data = old_data;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "option " + std::to_string(i % 97) + " = on\n";
    new_data.insert(new_data.end(), line.begin(), line.end());
  }
  std::optional<Bytes> patch = patchgen::imgdiff_generate(old_data, new_data, img_options(4096, true));
  ASSERT_TRUE(patch);
  size_t pos = 16, coded_past_end = 0;
  for (uint32_t seg = 0; seg < le32(*patch, 12); seg++) {
    SCOPED_TRACE(seg);
    const uint32_t type = le32(*patch, pos);
    // ASSERT, because the fixed step of 28 at the end of the loop is right only for normal
    // records.
    ASSERT_EQ(type, kImgdiffChunkNormal);
    if (size_t(seg) * 4096 >= old_data.size()) {
      EXPECT_EQ(le32(*patch, pos + 4), old_data.size());  // source start
      EXPECT_EQ(le32(*patch, pos + 12), 0u);             // source length
      ++coded_past_end;
    }
    pos += 28;
  }
  // The lines add 44690 bytes, which makes 16 segments in all, 11 of them past the old end.
  EXPECT_GE(coded_past_end, 5u);
  // Raw chunks would carry the added bytes in full, so a quarter of their number is out of reach
  // unless they are coded.
  EXPECT_LT(patch->size(), (new_data.size() - old_data.size()) / 4);
  check_segments(old_data, new_data, *patch, 4096);
}

// Gives each test a directory of its own. Process id and test name are both in the path, so tests
// running side by side do not touch each other's files.
class LzmaFileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("patchgen_test_" + std::to_string(getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LzmaFileWriteTest, GivesTheBytesOfTheInstallersEncoderAndOfLzmaAlone) {
  const Bytes busybox = host_binary("/bin/busybox", 120000);
  struct Case {
    const char *name;
    patchgen::LzmaFileSettings settings;
    const char *alone;  // lzma_alone switches giving the same file, if any
  };
  const Case cases[] = {
      {"lc3 lp0 pb2 2^20", {3, 0, 2, 1u << 20}, "-lc3 -lp0 -pb2 -d20"},
      {"lc0 lp2 pb2 2^16", {0, 2, 2, 1u << 16}, "-lc0 -lp2 -pb2 -d16"},
      {"lc8 lp4 pb4 2^12", {8, 4, 4, 1u << 12}, "-lc8 -lp4 -pb4 -d12"},
      {"odd field", {3, 0, 2, (1u << 18) + 1}, nullptr},
      {"field not a decoder size", {1, 1, 1, 100000}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Bytes> file = patchgen::lzma_file_write(busybox, c.settings);
    ASSERT_TRUE(file);
    // The field follows the property byte and must hold the value as given, even an odd one that
    // coding itself does not use unchanged.
    EXPECT_EQ(le32(*file, 1), c.settings.dict_field);
    const fs::path made = dir_ / "made.lzma", again = dir_ / "again.lzma";
    write_bytes(made, *file);
    testing::internal::CaptureStdout();
    size_t n = 0;
    // Has to come before lzma_encode, which is passed no settings: it writes with those of the
    // file decoded last.
    unsigned char *plain = lzma_decode(made.c_str(), &n);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(Bytes(plain, plain + n), busybox);
    EXPECT_EQ(lzma_encode(plain, n, again.c_str()), 0);
    testing::internal::GetCapturedStdout();
    std::free(plain);
    EXPECT_EQ(read_bytes(again), *file);
    if (c.alone != nullptr) {
      write_bytes(dir_ / "plain", busybox);
      // The switches ask lzma_alone for the same match length and finder as the installer's
      // encoder. Its -d takes an exponent, so -d20 stands for a dictionary of 2^20.
      std::string cmd = std::string(LZMA_ALONE) + " e " + (dir_ / "plain").string() + " " +
                        (dir_ / "alone.lzma").string() + " -a1 -fb273 -mfbt4 " + c.alone +
                        " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      EXPECT_EQ(read_bytes(dir_ / "alone.lzma"), *file);
    }
  }
}

TEST_F(LzmaFileWriteTest, RefusesFilesTheInstallerCouldNotReproduce) {
  struct Case {
    const char *name;
    Bytes data;
    patchgen::LzmaFileSettings settings;
  };
  // Three bytes cannot pass, as the 13-byte .lzma header alone exceeds twice the data. The last
  // field adds 2 because bit 0 is cleared for coding: 2^27 + 1 would fall back to 2^27.
  const Case cases[] = {
      {"empty data", {}, {}},
      {"coded form above twice the data", {1, 2, 3}, {}},
      {"pb 5", random_bytes(1000, 1), {3, 0, 5, 1u << 16}},
      {"dictionary above 2^27", random_bytes(1000, 1), {3, 0, 2, (1u << 27) + 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(patchgen::lzma_file_write(c.data, c.settings));
  }
}

// The command: help on standard output with status 0; every mistake refused
// with status 2 and its reason, before any file is read.
TEST(PatchgenCommand, HelpAndMistakes) {
  testsupport::RunResult help = testsupport::run({PATCHGEN, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: patchgen bsdiff"), std::string::npos);
  // err is a part of the expected message, not the whole. The "-1" case also shows that a value
  // starting with a dash is taken as the option's value, and "3/0/2," that a trailing comma is not
  // ignored.
  struct Case {
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{}, "no command given"},
      {{"bsdif", "a", "b", "c"}, "unknown command 'bsdif'"},
      {{"imgdiff", "a", "b"}, "imgdiff needs OLD, NEW and PATCH"},
      {{"bsdiff", "a", "b", "c", "--lc", "3"}, "--lc is not an option of bsdiff"},
      {{"lzma", "a", "b", "--lc", "9"}, "--lc takes a whole number from 0 to 8, not '9'"},
      {{"lzma", "a", "b", "--pb", "-1"}, "--pb takes a whole number from 0 to 4, not '-1'"},
      {{"imgdiff", "a", "b", "c", "--dict-cap", "100"}, "from 4096 to 134217728 bytes, not '100'"},
      {{"imgdiff", "a", "b", "c", "--split"}, "--split needs a value"},
      {{"imgdiff", "a", "b", "c", "--colour", "red"}, "unknown option '--colour'"},
      {{"bsdiff", "a", "b", "c", "--settings", "3/2/2"}, "lc + lp at most 4 and pb at most 4, not '3/2/2'"},
      {{"bsdiff", "a", "b", "c", "--settings", "3/0/2,"}, "not '3/0/2,'"},
      {{"bsdiff", "a", "b", "c", "--settings", "3/0/5"}, "not '3/0/5'"},
      {{"lzma", "a", "b", "--settings", "3/0/0"}, "unknown option '--settings'"},
      {{"bsdiff", "a", "b", "c", "--switch-gain", "0"}, "--switch-gain takes a whole number from 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> argv = {PATCHGEN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::RunResult r = testsupport::run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
