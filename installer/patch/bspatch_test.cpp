/*
 * Checks the bsdiff applier from the whole patch down to its two helpers, the stream decoder and
 * the number reader. Most tests build a patch with make_bsdiff from triples plus plain diff and
 * extra bytes, run it through apply_patch, and compare the result with expected_target for the
 * same inputs. Rejection tests start from a working patch or an inconsistent set of triples and
 * look at the return code, the console text and the reason handed back. The last two tests call
 * lz_read and bsdiff_offtin directly.
 */
#include "installer/patch/bspatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>

#include "installer/patch/lzma_adapter.h"
#include "tests/support/patch_builder.h"

namespace {

// Outcome of one run; target is filled only when ret is 0, while size holds whatever the applier
// stored, even on failure.
struct Result {
  int ret;
  Bytes target;
  size_t size;
  std::string console;
  std::string reason;  // what the applier gives its caller
};

// Runs the applier with stdout captured and gathers its outputs. The buffer is freed on failure
// too, because the applier may already have allocated it when it gives up.
Result apply_patch(const Bytes &old_data, const Bytes &buffer, size_t offset = 0) {
  Result r{};
  unsigned char *out = nullptr;
  // Marker value: it survives only if the applier returns before it has read the target size from
  // the header.
  r.size = 999999;
  testing::internal::CaptureStdout();
  patch_failure why;
  r.ret = ApplyBSDiffPatch(old_data.data(), old_data.size(), buffer.data(), buffer.size(), offset,
                           &out, &r.size, &why);
  r.console = testing::internal::GetCapturedStdout();
  r.reason = why.reason;
  // After a failure the buffer may be only partly written, so its bytes are not copied.
  if (out != nullptr && r.ret == 0) r.target.assign(out, out + r.size);
  std::free(out);
  return r;
}

TEST(ApplyBSDiffPatchTest, RebuildsTargetsFromHandMadePatches) {
  const Bytes old_data = random_bytes(300, 1);
  struct Case {
    const char *name;
    std::vector<Triple> triples;
  };
  // The source cases rest on z moving the source position. After {0, 0, -20}, which outputs
  // nothing, the next 50 diff bytes start at source -20: the first 20 are copied unchanged and the
  // other 30 are added to source bytes 0 to 29. After a move to 280 of 300, 20 bytes get a source
  // byte and 40 do not. The far case jumps from -1000000 to 1000010, outside the source on both
  // sides.
  const Case cases[] = {
      {"diff then extra", {{100, 20, 0}, {50, 0, 30}}},
      {"x = 0 reads no diff", {{0, 40, 0}, {0, 10, 5}, {30, 0, 0}}},
      {"y = 0 reads no extra", {{60, 0, 0}, {60, 0, -100}}},
      {"source before its start", {{0, 0, -20}, {50, 5, 0}}},
      {"source past its end", {{0, 0, 280}, {60, 0, 0}}},
      {"source far outside", {{0, 0, -1000000}, {10, 1, 2000000}, {10, 0, 0}}},
      {"target ends with extra", {{10, 90, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int64_t xs = 0, ys = 0;
    for (const Triple &t : c.triples) xs += t.x, ys += t.y;
    // Each stream holds exactly the bytes the triples ask for, the sum of x for diff and the sum
    // of y for extra, so neither runs dry.
    const Bytes diff = random_bytes(size_t(xs), 2), extra = random_bytes(size_t(ys), 3);
    const Bytes want = expected_target(old_data, c.triples, diff, extra);
    Result r = apply_patch(old_data, make_bsdiff(c.triples, diff, extra, int64_t(want.size())));
    ASSERT_EQ(r.ret, 0) << r.console;
    EXPECT_EQ(r.target, want);
  }
}

TEST(ApplyBSDiffPatchTest, DiffBlocksLongerThanTheDictionary) {
  // The diff bytes reach the target in dictionary-sized pieces; the source must
  // be added at the right place in each, on both sides of the source's ends.
  const Bytes old_data = random_bytes(100000, 5);
  // The first long block covers source -50000 to 149999, so only its middle 100000 bytes have a
  // source byte to add. The source position then becomes -50000 + 200000 - 150000 = 0 for the last
  // block.
  const std::vector<Triple> triples = {{0, 0, -50000}, {200000, 3, -150000}, {70001, 0, 0}};
  const Bytes diff = random_bytes(270001, 6), extra = random_bytes(3, 7);
  const Bytes want = expected_target(old_data, triples, diff, extra);
  Result r = apply_patch(old_data, make_bsdiff(triples, diff, extra, int64_t(want.size())));
  ASSERT_EQ(r.ret, 0) << r.console;
  EXPECT_EQ(r.target, want);
}

// With a target length of 0 the control loop is never entered, so a missing triple is no overrun.
TEST(ApplyBSDiffPatchTest, EmptyTargetReadsNoTriple) {
  // ctrl_len 5: the property block and no triple at all.
  Result r = apply_patch(random_bytes(10, 4), make_bsdiff({}, {}, {}, 0));
  EXPECT_EQ(r.ret, 0) << r.console;
  EXPECT_EQ(r.size, 0u);
}

TEST(ApplyBSDiffPatchTest, AppliesAtAnOffsetInsideALargerBuffer) {
  const Bytes old_data = random_bytes(500, 5);
  const std::vector<Triple> triples = {{200, 50, 10}, {100, 0, 0}};
  const Bytes diff = random_bytes(300, 6), extra = random_bytes(50, 7);
  const Bytes patch = make_bsdiff(triples, diff, extra, 350);
  // The filler goes in front only: the applier takes everything from the offset to the buffer's
  // end as the patch.
  Bytes buffer = random_bytes(777, 8);
  buffer.insert(buffer.end(), patch.begin(), patch.end());
  Result at0 = apply_patch(old_data, patch);
  Result at777 = apply_patch(old_data, buffer, 777);
  ASSERT_EQ(at0.ret, 0);
  ASSERT_EQ(at777.ret, 0) << at777.console;
  EXPECT_EQ(at777.target, at0.target);
  EXPECT_EQ(at0.target, expected_target(old_data, triples, diff, extra));
}

TEST(ApplyBSDiffPatchTest, RejectsCorruptPatches) {
  const Bytes old_data = random_bytes(100, 9);
  const Bytes diff = random_bytes(60, 10), extra = random_bytes(40, 11);
  // The baseline is valid, 60 diff bytes and 40 extra bytes making 100, so each edited copy fails
  // because of its one change.
  const Bytes good = make_bsdiff({{60, 40, 0}}, diff, extra, 100);
  auto edited = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // Overwrites a header number in place; at is 8 for ctrl_len, 16 for data_len and 24 for
  // new_size.
  auto set_offt = [](Bytes &b, size_t at, int64_t v) {
    Bytes n;
    put_offt(n, v);
    std::copy(n.begin(), n.end(), b.begin() + long(at));
  };
  struct Case {
    const char *name;
    Bytes patch;
    const char *message;
  };
  // Sizes sit just past each limit. 36 bytes is one short of the header plus property block, and
  // -29 negates the real ctrl_len of 5 + 24. The two overrun cases share their wording, so the
  // line ends in the expected text tell the check on x from the one on x + y. In "triple past the
  // control block" the only triple yields 60 of 100 bytes, so the loop asks for a second one. With
  // the extra stream cut off, the decoder is offered no input at all and reports an error instead
  // of a short block.
  const Case cases[] = {
      {"wrong magic", edited([](Bytes &b) { b[7] = '1'; }),
       "[ApplyBSDiffPatch-1]: corrupt bsdiff patch file header (magic number)"},
      {"shorter than the magic", Bytes(good.begin(), good.begin() + 6),
       "corrupt bsdiff patch file header (magic number)"},
      {"header cut short", Bytes(good.begin(), good.begin() + 36),
       "corrupt patch file header (data lengths)"},
      {"negative ctrl_len", edited([&](Bytes &b) { set_offt(b, 8, -29); }),
       "corrupt patch file header (data lengths)"},
      {"negative data_len", edited([&](Bytes &b) { set_offt(b, 16, -1); }),
       "corrupt patch file header (data lengths)"},
      {"negative new_size", edited([&](Bytes &b) { set_offt(b, 24, -100); }),
       "corrupt patch file header (data lengths)"},
      {"streams past the buffer", edited([&](Bytes &b) { set_offt(b, 16, 100000); }),
       "corrupt patch file header (data lengths)"},
      {"diff overruns by one", make_bsdiff({{101, 0, 0}}, random_bytes(101, 1), {}, 100),
       "corrupt patch (new file overrun) \n\n"},
      {"extra overruns by one", make_bsdiff({{60, 41, 0}}, diff, random_bytes(41, 1), 100),
       "corrupt patch (new file overrun)\n"},
      {"triple past the control block", make_bsdiff({{60, 0, 0}}, diff, {}, 100),
       "corrupt patch (control block overrun)"},
      {"negative x", make_bsdiff({{-5, 10, 0}}, {}, random_bytes(10, 1), 5),
       "corrupt patch (negative block length)"},
      {"negative y", make_bsdiff({{10, -5, 0}}, random_bytes(10, 1), {}, 5),
       "corrupt patch (negative block length)"},
            // Only an empty extra stream follows, so the slack gives the diff decoder
      // no more than a few stray bytes.
      {"diff stream ends early", make_bsdiff({{60, 0, 0}}, random_bytes(30, 1), {}, 60),
       "corrupt patch (diff stream exhausted)"},
      {"extra stream ends early", make_bsdiff({{60, 40, 0}}, diff, random_bytes(39, 1), 100),
       "corrupt patch (extra stream exhausted)"},
      {"extra stream missing", Bytes(good.begin(), good.end() - long(lzma_raw(extra).size())),
       "lz_read extra_state error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = apply_patch(old_data, c.patch);
    EXPECT_EQ(r.ret, -1);
    EXPECT_NE(r.console.find(c.message), std::string::npos) << r.console;
    // The caller is told the logged text, without the log's lead-in and line ends.
    EXPECT_EQ(r.reason, patch_test_reason(c.message));
  }
}

TEST(ApplyBSDiffPatchTest, ReachingExactlyTheTargetEndIsAccepted) {
  const Bytes old_data = random_bytes(100, 12);
  const Bytes diff = random_bytes(100, 13), extra = random_bytes(30, 14);
  struct Case {
    const char *name;
    std::vector<Triple> triples;
    int64_t new_size;
  };
  // Counterpart of the cases that overrun by one: the applier refuses only totals greater than the
  // target length, so exactly 100 must pass for both checks.
  const Case cases[] = {{"x to the end", {{100, 0, 0}}, 100},
                        {"x + y to the end", {{70, 30, 0}}, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d(diff.begin(), diff.begin() + c.triples[0].x);
    Bytes e(extra.begin(), extra.begin() + c.triples[0].y);
    Result r = apply_patch(old_data, make_bsdiff(c.triples, d, e, c.new_size));
    ASSERT_EQ(r.ret, 0) << r.console;
    EXPECT_EQ(r.target, expected_target(old_data, c.triples, d, e));
  }
}

// The size is stored before the lengths are checked, so a refused data_len of -7 still leaves 1
// here, not the marker set by apply_patch.
TEST(ApplyBSDiffPatchTest, SetsTargetSizeFromHeaderBeforeRejectingIt) {
  Bytes patch = make_bsdiff({{1, 0, 0}}, {1}, {}, 1);
  Bytes n;
  put_offt(n, -7);
  std::copy(n.begin(), n.end(), patch.begin() + 16);  // data_len
  Result r = apply_patch({}, patch);
  EXPECT_EQ(r.ret, -1);
  EXPECT_EQ(r.size, 1u);
}

TEST(ApplyBSDiffPatchTest, RejectedPropertyBlockFailsThePatchAndTheProcessGoesOn) {
  Bytes patch = make_bsdiff({{1, 0, 0}}, {1}, {}, 1);
  patch[32] = 225;  // lc + lp * 9 + pb * 45 past the coder's range
  unsigned char *out = nullptr;
  size_t size = 0;
  // Called directly because apply_patch does not expose the pointer. Decoder set-up comes before
  // the target's allocation, so out must still be null.
  EXPECT_EQ(ApplyBSDiffPatch(nullptr, 0, patch.data(), patch.size(), 0, &out, &size), -1);
  EXPECT_EQ(out, nullptr);
}

TEST(LzReadTest, DecodesInStepsAndReportsWhatItProduced) {
  // 200000 bytes through a 64 KiB dictionary: the steps wrap it several times.
  const Bytes plain = random_bytes(200000, 11);
  const Bytes coded = lzma_raw(plain);
  CLzmaDec state;
  LzmaDec_Construct(&state);
  ASSERT_EQ(lzmaDec_init(&state, kTestProps), 0);
  Bytes out(plain.size());
  const unsigned char *end = coded.data() + coded.size();
  int64_t used = 0;
  // The decoder state carries over between calls, so each must resume at the coded byte where the
  // last one stopped. The steps are 70001, 70001 and 59998 bytes.
  for (size_t done = 0, step = 70001; done < plain.size(); done += step) {
    const size_t n = std::min(step, plain.size() - done);
    size_t produced = 0;
    int64_t got = lz_read(&state, out.data() + done, n, coded.data() + used,
                          int64_t(coded.size()) - used, end, &produced);
    ASSERT_GT(got, 0);
    ASSERT_EQ(produced, n);
    used += got;
  }
  EXPECT_EQ(out, plain);

  // The stream is used up: nothing more comes out, and that is an error.
  size_t produced = 99;
  unsigned char more[16];
  // With src equal to patch_end the slack adds nothing, so no byte is read or written, which
  // lz_read reports as -1.
  EXPECT_EQ(lz_read(&state, more, sizeof more, end, 0, end, &produced), -1);
  EXPECT_EQ(produced, 0u);
  LzmaDec_Free(&state, &lzma_alloc);
}

TEST(OfftinTest, ReadsSignMagnitudeCutTo32Bits) {
  struct Case {
    Bytes bytes;
    int32_t value;
  };
  // Only the low four bytes and the top bit of the last byte count. A magnitude of 0x80000000 does
  // not fit a positive int32_t and comes out as INT32_MIN.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{1, 0, 0, 0, 0, 0, 0, 0x80}, -1},
      {{0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}, 0x7fffffff},
      {{5, 0, 0, 0, 1, 0, 0, 0}, 5},  // high half of the magnitude is dropped
      {{0, 0, 0, 0x80, 0, 0, 0, 0}, INT32_MIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(bsdiff_offtin(c.bytes.data()), c.value);
  }
}

}  // namespace
