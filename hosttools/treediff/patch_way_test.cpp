/*
 * Feeds generated contents to the choice of a file's way, each case built to tip it to one
 * outcome, then applies the resulting patch and compares the result with the new content. Patches
 * are told apart by their eight-byte magic; for an image diff the checks also read the split size
 * at offset 8 and the chunk count at offset 12 to walk its segments. The .lzma reader and the
 * in-place proof are also called directly with damaged input, and the last test runs the standard
 * output guard from several threads.
 */
#include "hosttools/treediff/patch_way.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "hosttools/treediff/quiet_stdout.h"
#include "tests/support/treediff_helpers.h"

namespace {

using namespace treediff_test;
using treediff::Choice;
using treediff::Way;
using treediff::WayOptions;

// Compares exactly eight bytes, so magic must have at least eight characters; shorter data gives
// false before memcmp could read past its end.
bool starts_with(const Bytes &b, const char *magic) {
  return b.size() >= 8 && std::memcmp(b.data(), magic, 8) == 0;
}

patchgen::LzmaFileSettings settings(int lc, uint32_t dict) { return {lc, 0, 2, dict}; }

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed write is recorded and
// the test goes on with empty bytes.
Bytes lzma_file(const Bytes &plain, const patchgen::LzmaFileSettings &s) {
  std::optional<Bytes> f = patchgen::lzma_file_write(plain, s);
  EXPECT_TRUE(f);
  return f.value_or(Bytes{});
}

// The device's way for a ".lzma" file: decode the old file, apply every chunk to
// the decoded data, join the segments and code them with the old file's settings.
std::optional<Bytes> apply_lzma_way(ByteView old_file, ByteView patch) {
  auto old_plain = treediff::lzma_file_read(old_file);
  if (!old_plain) return std::nullopt;
  Bytes joined;
  // The count follows the eight-byte magic and the four-byte split size.
  const uint32_t count = le32(patch, 12);
  Quiet quiet;
  for (uint32_t k = 0; k < count; ++k) {
    unsigned char *out = nullptr;
    size_t size = 0;
    // Each chunk reads the complete old decoded data, which stays untouched here, so unlike the
    // in-place way no chunk depends on an earlier one's output.
    int r = ApplyImagePatch(old_plain->data.data(), old_plain->data.size(), patch.data(), patch.size(), &out, &size,
                            int(k));
    if (r == 0) joined.insert(joined.end(), out, out + size);
    // Freed before the result is checked, so a failing chunk that left a buffer does not leak it;
    // free accepts null.
    std::free(out);
    if (r != 0) return std::nullopt;
  }
  // The new file's own settings play no part: if it was coded with others, the joined data is
  // right but the file bytes differ.
  return patchgen::lzma_file_write(joined, old_plain->settings);
}

TEST(LzmaWay, PatchOnlyWhatTheDeviceReencodesByteForByte) {
  const Bytes plain_old = random_bytes(120000, 1), plain_new = edited(plain_old, 2);
  const Bytes old_file = lzma_file(plain_old, settings(3, 1u << 16));
  struct Case {
    const char *name;
    std::string file_name;
    Bytes old_data, new_data;
    Way way;
  };
  // A file coded with lc 0 or a 2^17 dictionary decodes well, yet coding its data with the old
  // file's lc 3 and 2^16 gives other bytes, so it must travel whole. The last two cases show that
  // the dot in ".lzma" counts: without that exact ending the compressed bytes are patched as they
  // are.
  const Case cases[] = {
      {"same settings", "kernel.lzma", old_file, lzma_file(plain_new, settings(3, 1u << 16)), Way::lzma},
      {"dictionary field with bit 0 set", "k.lzma", lzma_file(plain_old, settings(3, (1u << 16) | 1)),
       lzma_file(plain_new, settings(3, (1u << 16) | 1)), Way::lzma},
      {"new file coded with other lc", "kernel.lzma", old_file, lzma_file(plain_new, settings(0, 1u << 16)), Way::add},
      {"new file coded with another dictionary", "kernel.lzma", old_file,
       lzma_file(plain_new, settings(3, 1u << 17)), Way::add},
      {"new file damaged", "kernel.lzma", old_file, edited(old_file, 3), Way::add},
      {"old file does not decode", "kernel.lzma", Bytes(old_file.begin(), old_file.end() - 5),
       lzma_file(plain_new, settings(3, 1u << 16)), Way::add},
      {"other name: patched as bytes", "kernel.lzma.bak", old_file, lzma_file(plain_new, settings(3, 1u << 16)),
       Way::in_memory},
      {"name only ends in lzma", "kernellzma", old_file, lzma_file(plain_new, settings(3, 1u << 16)), Way::in_memory},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Choice> choice = treediff::choose_way(c.file_name, c.old_data, c.new_data, WayOptions{});
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->way, c.way) << treediff::way_name(choice->way);
    if (choice->way == Way::lzma) {
      ASSERT_TRUE(starts_with(choice->patch, "IMGDIFF2"));
      EXPECT_EQ(apply_lzma_way(c.old_data, choice->patch), c.new_data);
      // Random data hardly compresses, so the new file is near 120000 bytes and the patch must
      // stay below about 12000.
      EXPECT_LT(choice->patch.size(), c.new_data.size() / 10);
    }
  }
}

TEST(LzmaWay, ReadsFilesAsTheDeviceDoes) {
  const Bytes plain = random_bytes(5000, 4);
  Bytes file = lzma_file(plain, settings(1, 1u << 20));
  auto read = treediff::lzma_file_read(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data, plain);
  EXPECT_EQ(read->settings.lc, 1);
  EXPECT_EQ(read->settings.pb, 2);
  EXPECT_EQ(read->settings.dict_field, 1u << 20);

  Bytes huge_dict = file;
  // Bytes 1 to 4 hold the dictionary size, lowest byte first, so byte 4 is its top byte.
  huge_dict[4] = 0x10;  // 2^28: beyond the device decoder's limit
  Bytes bad_props = file;
  // The first byte packs (pb * 5 + lp) * 9 + lc. The highest valid value is 224, for pb 4, lp 4,
  // lc 8; 225 is 5 * 45.
  bad_props[0] = 225;  // pb 5
  Bytes short_size = file;
  // Byte 5 is the lowest of the eight size bytes, so the header now announces a length the stream
  // does not have.
  short_size[5] ^= 1;
  for (const Bytes *f : {&huge_dict, &bad_props, &short_size}) EXPECT_FALSE(treediff::lzma_file_read(*f));
}

// A file the device holds with a budget between what an in-place patch and
// what a whole-file patch needs.
struct Sizes {
  Bytes old_data = random_bytes(300000, 5);
  Bytes new_data = edited(old_data, 6);
};

TEST(WayChoice, MemoryBudgetDecidesBetweenWholeInPlaceAndAdd) {
  const Sizes s;
  struct Case {
    const char *name;
    uint64_t budget;
    Way way;
  };
  // The old content alone is 300000 bytes. At 600000 the old and new contents leave no room for
  // the patch and its dictionaries, but one copy with two segments still fits; 200000 is below
  // even one copy.
  const Case cases[] = {
      {"old + new + patch fit", 8u << 20, Way::in_memory},
      {"only the file and two segments fit", 600000, Way::in_place},
      {"not even the file fits", 200000, Way::add},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WayOptions options;
    options.memory_budget = c.budget;
    std::optional<Choice> choice = treediff::choose_way("app.bin", s.old_data, s.new_data, options);
    ASSERT_TRUE(choice);
    // Stops the test on a mismatch, because the switch below reads the patch in the format of the
    // expected way.
    ASSERT_EQ(choice->way, c.way) << treediff::way_name(choice->way);
    switch (c.way) {
      case Way::in_memory:
        ASSERT_TRUE(starts_with(choice->patch, "BSDIFF40"));
        EXPECT_LE(treediff::in_memory_patch_memory(s.old_data, s.new_data, choice->patch), c.budget);
        EXPECT_EQ(apply_bsdiff(s.old_data, choice->patch), s.new_data);
        break;
      case Way::in_place: {
        ASSERT_TRUE(starts_with(choice->patch, "IMGDIFF2"));
        EXPECT_GE(le32(choice->patch, 12), 2u);
        EXPECT_EQ(le32(choice->patch, 8), choice->split_size);
        EXPECT_LE(s.new_data.size() + 2 * choice->split_size + choice->patch.size(), c.budget);
        // A cut before any segment k: the file holds new data up to k, old data after.
        const uint32_t split = choice->split_size, count = le32(choice->patch, 12);
        for (uint32_t k = 0; k < count; ++k) {
          SCOPED_TRACE(k);
          // The product is taken in size_t so that it cannot wrap in 32 bits. For k = 0 the file
          // is the complete old content, which is the uninterrupted run.
          Bytes file(s.new_data.begin(), s.new_data.begin() + long(size_t(k) * split));
          // A new file may be longer than the old one; past the old end nothing old is left, and
          // the iterator would run out of range.
          if (size_t(k) * split < s.old_data.size())
            file.insert(file.end(), s.old_data.begin() + long(size_t(k) * split), s.old_data.end());
          EXPECT_EQ(apply_in_place(file, choice->patch, k), s.new_data);
        }
        break;
      }
      default:
        EXPECT_TRUE(choice->patch.empty());
    }
  }
}

TEST(WayChoice, WholeFileWhenNoPatchIsSmaller) {
  struct Case {
    const char *name;
    Bytes old_data, new_data;
  };
  // The equal pair needs random_bytes to give the same bytes for the same size and seed. The 40000
  // equal letters deflate to so little that a patch has nothing to save.
  const Case cases[] = {
      {"unrelated content", random_bytes(50000, 7), random_bytes(50000, 8)},
      {"same content (a mode change)", random_bytes(1000, 9), random_bytes(1000, 9)},
      {"text that deflates well", bytes(std::string(40000, 'a')), bytes(std::string(40000, 'b'))},
      {"empty new file", random_bytes(1000, 10), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Choice> choice = treediff::choose_way("f", c.old_data, c.new_data, WayOptions{});
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->way, Way::add);
  }
  const Bytes same = random_bytes(1000, 9);
  EXPECT_FALSE(treediff::choose_way("f", same, same, WayOptions{}, false)) << "equal content has no patch";
}

// Old data whose second half comes first in the new data: a chunk that may read
// source data before its own segment finds it already overwritten.
struct Swapped {
  // Declared before new_data because the constructor copies from it, and members are initialised
  // in declaration order.
  Bytes old_data = random_bytes(200000, 11);
  Bytes new_data;
  Swapped() {
    new_data.assign(old_data.begin() + 100000, old_data.end());
    new_data.insert(new_data.end(), old_data.begin(), old_data.begin() + 100000);
    new_data[5] ^= 1;
  }
};

patchgen::ImgdiffOptions split_of(uint32_t split, bool in_place) {
  patchgen::ImgdiffOptions o;
  o.split_size = split;
  o.in_place = in_place;
  return o;
}

TEST(InPlaceProof, AcceptsOnlyPatchesEveryResumptionSurvives) {
  const Swapped s;
  const Bytes good = patchgen::imgdiff_generate(s.old_data, s.new_data, split_of(32768, true)).value();
  const Bytes looks_back = patchgen::imgdiff_generate(s.old_data, s.new_data, split_of(32768, false)).value();
  Bytes damaged = good;
  // Flips one bit near the end and leaves the header intact, so the damage shows only when the
  // chunks are applied.
  damaged[damaged.size() - 20] ^= 0x40;
  Bytes wrong_count = good;
  // 200000 bytes in segments of 32768 make 7 chunks; an eighth would start at 229376, past the
  // end.
  wrong_count[12] += 1;
  struct Case {
    const char *name;
    // The truncated case binds a temporary here. Brace initialisation of the array keeps it alive
    // as long as the array; filling a vector of cases would leave the reference dangling.
    const Bytes &patch;
    bool proves;
  };
  const Case cases[] = {
      {"in place", good, true},
      {"chunks that read before their segment", looks_back, false},
      {"damaged stream", damaged, false},
      {"chunk count beyond the target", wrong_count, false},
      {"truncated", Bytes(good.begin(), good.begin() + 40), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(treediff::proves_in_place(s.old_data, s.new_data, c.patch), c.proves);
  }
  // The looking-back patch is right for a device that kept the old file aside:
  // only the in-place rewrite breaks it.
  Quiet quiet;
  unsigned char *out = nullptr;
  size_t size = 0;
  // Chunk 3 covers new bytes 98304 to 131071. From 100000 on they come from the start of the old
  // data, which segments 0 to 2 have overwritten in an in-place run but which is intact here.
  ASSERT_EQ(ApplyImagePatch(s.old_data.data(), s.old_data.size(), looks_back.data(), looks_back.size(), &out, &size, 3),
            0);
  EXPECT_TRUE(std::equal(out, out + size, s.new_data.begin() + 3 * 32768));
  std::free(out);
}

TEST(InPlaceProof, FailedProofFallsBackToAnotherWay) {
  const Swapped s;
  WayOptions options;
  options.memory_budget = 400000;  // no room for old + new at once
  // Clears in_place whatever the caller asked for and keeps the split size, so the patch is well
  // formed and only the proof can tell that it is unfit.
  options.imgdiff = [](ByteView o, ByteView n, const patchgen::ImgdiffOptions &img) {
    patchgen::ImgdiffOptions looking_back = img;
    looking_back.in_place = false;
    return patchgen::imgdiff_generate(o, n, looking_back);
  };
  std::optional<Choice> choice = treediff::choose_way("data.bin", s.old_data, s.new_data, options);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->way, Way::add);

  // Budget and data stay the same, which shows that the refusal above came from the patch and not
  // from a lack of memory.
  options.imgdiff = patchgen::imgdiff_generate;
  choice = treediff::choose_way("data.bin", s.old_data, s.new_data, options);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->way, Way::in_place) << "the honest generator's patch is proved and taken";
}

// Files are proved side by side, so the appliers' quiet sections overlap in
// every order: when the last one ends, standard output is the real one again
// (the builder's report goes there after the diff).
TEST(QuietStdout, OverlappingSectionsGiveBackTheRealOutput) {
  // Device and inode together identify the open file behind the descriptor; a sink has an inode of
  // its own.
  struct stat before {};
  ASSERT_EQ(fstat(STDOUT_FILENO, &before), 0);
  {
    // The vector lives in its own block because jthread joins on destruction: all sections have
    // ended before the second fstat.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 500; ++i) {
          // Built and destroyed in each round, so the count of quiet threads can fall to zero and
          // rise again many times over the 4000 sections, not just once at the end.
          treediff::QuietStdout quiet;
          std::printf("applier step %d\n", i);
        }
      });
  }
  struct stat after {};
  ASSERT_EQ(fstat(STDOUT_FILENO, &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino) << "standard output left on a sink";
}

}  // namespace
