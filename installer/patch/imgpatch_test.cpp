#include "installer/patch/imgpatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "installer/patch/bspatch.h"
#include "tests/support/patch_builder.h"

namespace {

// Builds an imgdiff patch: records first, then the bsdiff patches they point at.
class ImgdiffBuilder {
 public:
  explicit ImgdiffBuilder(uint32_t split_size) : split_size_(split_size) {}
  // Adds a 28-byte record: the type, then three 8-byte fields at 4, 12 and 20. The last one, the
  // patch offset, cannot be known until all records are in.
  ImgdiffBuilder &normal(uint64_t src_start, uint64_t src_len, Bytes bsdiff) {
    Bytes r;
    put_le32(r, kImgdiffChunkNormal);
    put_le64(r, src_start);
    put_le64(r, src_len);
    put_le64(r, 0);  // patched in build()
    records_.push_back(r);
    patches_.push_back(std::move(bsdiff));
    return *this;
  }
  ImgdiffBuilder &raw(const Bytes &data) {
    Bytes r;
    put_le32(r, kImgdiffChunkRaw);
    put_le32(r, uint32_t(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    records_.push_back(r);
    // An empty entry keeps patches_ in step with records_, as build() pairs the two by index.
    patches_.emplace_back();
    return *this;
  }
  // Adds an 8-byte record of any type with a zero after it, shaped like an empty raw chunk, so
  // that only the type can be the reason for a rejection.
  ImgdiffBuilder &typed(uint32_t type) {
    Bytes r;
    put_le32(r, type);
    put_le32(r, 0);
    records_.push_back(r);
    patches_.emplace_back();
    return *this;
  }
  // By default the header counts the records added; a num_chunks of 0 or more is written as it is,
  // which lets a test claim more chunks than there are.
  Bytes build(int num_chunks = -1) const {
    Bytes p = {'I', 'M', 'G', 'D', 'I', 'F', 'F', '2'};
    put_le32(p, split_size_);
    put_le32(p, num_chunks < 0 ? uint32_t(records_.size()) : uint32_t(num_chunks));
    // The bsdiff patches follow the last record, so the first one starts at the header plus all
    // record lengths. A raw chunk of 10 bytes and a normal one give 16 + 18 + 28 = 62; each later
    // patch starts where the one before it ends.
    size_t offset = p.size();
    for (const Bytes &r : records_) offset += r.size();
    for (size_t i = 0; i < records_.size(); i++) {
      Bytes r = records_[i];
      // Fills in the offset field of normal records on a copy, which leaves the builder unchanged.
      // Records without a bsdiff patch have no such field and are skipped.
      if (!patches_[i].empty()) {
        Bytes o;
        put_le64(o, offset);
        std::copy(o.begin(), o.end(), r.begin() + 20);
        offset += patches_[i].size();
      }
      p.insert(p.end(), r.begin(), r.end());
    }
    for (const Bytes &q : patches_) p.insert(p.end(), q.begin(), q.end());
    return p;
  }

 private:
  uint32_t split_size_;
  // Always of equal length: entry i of patches_ belongs to record i and is empty when that record
  // points at no patch.
  std::vector<Bytes> records_, patches_;
};

struct Result {
  int ret;
  Bytes segment;
  bool has_buffer;
  std::string console;
  std::string reason;  // what the applier gives its caller
};

Result apply_patch(const Bytes &old_data, const Bytes &patch, int seg) {
  Result r{};
  unsigned char *out = reinterpret_cast<unsigned char *>(1);
  size_t size = 999;
  testing::internal::CaptureStdout();
  patch_failure why;
  r.ret = ApplyImagePatch(old_data.data(), old_data.size(), patch.data(), patch.size(), &out,
                          &size, seg, &why);
  r.console = testing::internal::GetCapturedStdout();
  r.reason = why.reason;
  if (out == reinterpret_cast<unsigned char *>(1)) out = nullptr;
  r.has_buffer = out != nullptr;
  if (out != nullptr && r.ret == 0) r.segment.assign(out, out + size);
  if (r.ret == 0 && out == nullptr) {
    EXPECT_EQ(size, 0u);
  }
  std::free(out);
  return r;
}

TEST(ApplyImagePatchTest, BuildsEachSegmentFromItsChunk) {
  const Bytes old_data = random_bytes(400, 1);
  const std::vector<Triple> t1 = {{80, 20, 0}}, t2 = {{50, 50, 0}};
  const Bytes d1 = random_bytes(80, 2), e1 = random_bytes(20, 3);
  const Bytes d2 = random_bytes(50, 4), e2 = random_bytes(50, 5);
  const Bytes raw = random_bytes(100, 6);
  // Mixes both chunk kinds so that reaching a later segment means stepping over records of 28 and
  // 108 bytes. The source ranges are 0 to 99 and 250 to 399, and the last segment is an empty raw
  // chunk, which must succeed with no bytes.
  const Bytes patch = ImgdiffBuilder(100)
                          .normal(0, 100, make_bsdiff(t1, d1, e1, 100))
                          .raw(raw)
                          .normal(250, 150, make_bsdiff(t2, d2, e2, 100))
                          .raw({})
                          .build();
  // The expected bytes are worked out on a copy of the range alone, since a triple's source
  // position starts at 0 at the beginning of the chunk's range, not of the whole source.
  const Bytes src2(old_data.begin() + 250, old_data.end());
  const Bytes want[] = {expected_target(Bytes(old_data.begin(), old_data.begin() + 100), t1, d1,
                                        e1),
                        raw, expected_target(src2, t2, d2, e2), {}};
  for (int seg = 0; seg < 4; seg++) {
    SCOPED_TRACE(seg);
    Result r = apply_patch(old_data, patch, seg);
    ASSERT_EQ(r.ret, 0) << r.console;
    EXPECT_EQ(r.segment, want[seg]);
  }

  // A normal chunk's segment is ApplyBSDiffPatch on the range and the patch at its offset.
  const size_t offset = patch.size() - make_bsdiff(t2, d2, e2, 100).size();
  // The offset above works because bsdiff patches are stored after all records: the second normal
  // chunk's patch is the last thing in the buffer, although a raw record was added after it.
  unsigned char *direct = nullptr;
  size_t direct_size = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(ApplyBSDiffPatch(src2.data(), src2.size(), patch.data(), patch.size(), offset, &direct,
                             &direct_size),
            0);
  // Ends the capture started above; the text itself is not needed.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Bytes(direct, direct + direct_size), want[2]);
  std::free(direct);
}

TEST(ApplyImagePatchTest, NegativeSegmentSucceedsEmpty) {
  // Once with no chunk at all and once with one that must not be built: -1 lies below both counts,
  // so the call gets past the check of the segment number.
  for (const Bytes &patch : {ImgdiffBuilder(64).build(), ImgdiffBuilder(64).raw({1, 2}).build()}) {
    Result r = apply_patch({}, patch, -1);
    EXPECT_EQ(r.ret, 0) << r.console;
    EXPECT_FALSE(r.has_buffer);
  }
}

TEST(ApplyImagePatchTest, RejectsBadHeadersAndSegmentNumbers) {
  const Bytes empty = ImgdiffBuilder(64).build();
  ASSERT_EQ(empty.size(), 16u);
  Bytes bad_magic = empty;
  bad_magic[7] = '1';
  struct Case {
    const char *name;
    Bytes patch;
    int seg;
    const char *message;
  };
  const Case cases[] = {
      {"no chunks, segment 0", empty, 0,
       "ApplyImagePatch: seg_num(0) error, can not larger than num_chunks(0)\n"},
      {"no chunks, segment 3", empty, 3,
       "ApplyImagePatch: seg_num(3) error, can not larger than num_chunks(0)\n"},
      {"segment past the chunks", ImgdiffBuilder(64).raw({1}).build(), 1,
       "seg_num(1) error, can not larger than num_chunks(1)"},
      {"15 bytes", Bytes(empty.begin(), empty.end() - 1), 0,
       "ApplyImagePatch: patch too short to contain header \n"},
      {"wrong magic", bad_magic, 0, "ApplyImagePatch: corrupt patch file header (magic number) \n"},
      {"more chunks counted than recorded", ImgdiffBuilder(64).raw({1}).build(3), 1,
       "ApplyImagePatch: failed to read chunk 1 record\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = apply_patch({}, c.patch, c.seg);
    EXPECT_EQ(r.ret, -1);
    EXPECT_NE(r.console.find(c.message), std::string::npos) << r.console;
    EXPECT_NE(r.reason.find(patch_test_reason(c.message)), std::string::npos) << r.reason;
    EXPECT_EQ(r.reason, patch_test_reason(r.reason.c_str()));
  }
}

TEST(ApplyImagePatchTest, DamagedRecordFailsOnlyTheSegmentsThatReachIt) {
  const Bytes old_data = random_bytes(100, 7);
  const Bytes good = ImgdiffBuilder(10).raw(random_bytes(10, 8)).raw(random_bytes(10, 9)).build();
  const Bytes cut_raw(good.begin(), good.end() - 1);
  const Bytes cut_raw_head(good.begin(), good.end() - 10 - 3);
  const Bytes normal = ImgdiffBuilder(10)
                           .raw(random_bytes(10, 8))
                           .normal(0, 10, make_bsdiff({{10, 0, 0}}, random_bytes(10, 1), {}, 10))
                           .build();
  // Records only, the normal one cut inside its 28 bytes.
  const Bytes cut_normal(normal.begin(), normal.begin() + 16 + 18 + 20);
  Bytes bad_bsdiff = make_bsdiff({{10, 0, 0}}, random_bytes(10, 1), {}, 10);
  bad_bsdiff[7] = '1';
  struct Case {
    const char *name;
    Bytes patch;
    const char *message;
  };
  const Case cases[] = {
      {"last raw data cut short", cut_raw, "ApplyImagePatch: failed to read chunk 1 raw data\n"},
      {"last raw head cut short", cut_raw_head,
       "ApplyImagePatch: failed to read chunk 1 raw header data\n"},
      {"normal record cut short", cut_normal,
       "ApplyImagePatch: failed to read chunk 1 normal header data\n"},
      {"unknown type 1", ImgdiffBuilder(10).raw(random_bytes(10, 8)).typed(1).build(),
       "ApplyImagePatch: patch chunk 1 is unknown type 1\n"},
      {"unknown type 2", ImgdiffBuilder(10).raw(random_bytes(10, 8)).typed(2).build(),
       "ApplyImagePatch: patch chunk 1 is unknown type 2\n"},
      // The chunk's own patch is at fault: its caller hears the inner reason.
      {"normal chunk's bsdiff damaged", ImgdiffBuilder(10).raw(random_bytes(10, 8)).normal(0, 10, bad_bsdiff).build(),
       "corrupt bsdiff patch file header (magic number)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result first = apply_patch(old_data, c.patch, 0);
    EXPECT_EQ(first.ret, 0) << first.console;
    EXPECT_EQ(first.segment.size(), 10u);
    Result second = apply_patch(old_data, c.patch, 1);
    EXPECT_EQ(second.ret, -1);
    EXPECT_NE(second.console.find(c.message), std::string::npos) << second.console;
    EXPECT_EQ(second.reason, patch_test_reason(c.message));
  }

  // An unknown type stops the walk even when the wanted segment lies beyond it.
  Bytes beyond = ImgdiffBuilder(10).typed(2).raw(random_bytes(10, 1)).build();
  Result r = apply_patch(old_data, beyond, 1);
  EXPECT_EQ(r.ret, -1);
  EXPECT_NE(r.console.find("patch chunk 0 is unknown type 2"), std::string::npos);
}

TEST(ApplyImagePatchTest, RejectsSourceRangesPastTheSource) {
  const Bytes old_data = random_bytes(100, 10);
  const Bytes bsdiff = make_bsdiff({{10, 0, 0}}, random_bytes(10, 11), {}, 10);
  struct Case {
    const char *name;
    uint64_t start, len;
    int ret;
  };
  // The range may touch the source's end but not pass it, and a start of 101 is refused even with
  // length 0. An empty range at 100 succeeds, as the bsdiff patch then has no source bytes to add.
  // In the last case 50 + 0xffffffff would wrap to 49 in 32 bits and look valid if the two were
  // simply added.
  const Case cases[] = {
      {"whole source", 0, 100, 0},
      {"ends at the source end", 90, 10, 0},
      {"empty range at the end", 100, 0, 0},
      {"one byte past", 91, 10, -1},
      {"starts past", 101, 0, -1},
      {"length wraps 32 bits", 50, 0xffffffffu, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = apply_patch(old_data, ImgdiffBuilder(10).normal(c.start, c.len, bsdiff).build(), 0);
    EXPECT_EQ(r.ret, c.ret) << r.console;
  }
}

}  // namespace
