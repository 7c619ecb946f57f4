#include "installer/patch/bspatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/patch/lzma_adapter.h"
#include "installer/util/fota_log.h"
#include "installer/util/large_buffer.h"

namespace {

// Coded bytes a decoder may read past its own stream's region: the extra stream
// has no stored length, and the SDK reads a few bytes ahead near a block's end.
constexpr int64_t kStreamSlack = 1000;

// Releases a decoder state however the call ends.
class DecoderState {
 public:
  DecoderState() { LzmaDec_Construct(&state_); }
  DecoderState(const DecoderState &) = delete;
  DecoderState &operator=(const DecoderState &) = delete;
  ~DecoderState() { LzmaDec_Free(&state_, &lzma_alloc); }
  CLzmaDec *get() { return &state_; }

 private:
  CLzmaDec state_;
};

}  // namespace

int32_t bsdiff_offtin(const unsigned char *p) {
  uint32_t magnitude = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                       uint32_t(p[3]) << 24;
  if (p[7] & 0x80) magnitude = 0u - magnitude;
  return static_cast<int32_t>(magnitude);
}

int lzmaDec_init(CLzmaDec *state, const unsigned char *props) {
  state->dic = nullptr;
  state->probs = nullptr;
  if (LzmaDec_Allocate(state, props, kLzmaPropsSize, &lzma_alloc) != SZ_OK) {
    std::printf("lzma state malloc error");
    return -1;
  }
  LzmaDec_Init(state);
  return 0;
}

namespace {

// Decodes up to count bytes of the stream at src, handing each piece to sink
// straight from the decoder's dictionary (as LzmaDec_DecodeToBuf does, without
// its copy). Same contract as lz_read.
template <typename Sink>
int64_t lz_decode(CLzmaDec *state, size_t count, const unsigned char *src, int64_t left,
                  const unsigned char *patch_end, size_t *produced, Sink &&sink) {
  *produced = 0;
  int64_t offered = std::max<int64_t>(left, 0) + kStreamSlack;
  offered = std::min<int64_t>(offered, src < patch_end ? patch_end - src : 0);
  SizeT in_left = static_cast<SizeT>(offered);
  SizeT consumed = 0;
  SRes res = SZ_OK;
  while (count > 0) {
    if (state->dicPos == state->dicBufSize) state->dicPos = 0;
    const SizeT start = state->dicPos;
    const SizeT limit = count > state->dicBufSize - start ? state->dicBufSize : start + count;
    SizeT in_cur = in_left;
    ELzmaStatus status;
    res = LzmaDec_DecodeToDic(state, limit, src, &in_cur, LZMA_FINISH_ANY, &status);
    src += in_cur;
    in_left -= in_cur;
    consumed += in_cur;
    const SizeT out_cur = state->dicPos - start;
    sink(state->dic + start, out_cur);
    *produced += out_cur;
    count -= out_cur;
    if (res != SZ_OK || out_cur == 0) break;
  }
  if (res != SZ_OK || (consumed == 0 && *produced == 0)) return -1;
  return static_cast<int64_t>(consumed);
}

// out[i] = a[i] + b[i] (mod 256), sixteen bytes at a time where the compiler
// has vectors (the target is megabytes and this runs over all of it).
void add_bytes(unsigned char *out, const unsigned char *a, const unsigned char *b, size_t n) {
  typedef unsigned char Bytes16 __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes16 va, vb;
    std::memcpy(&va, a + i, 16);
    std::memcpy(&vb, b + i, 16);
    va += vb;
    std::memcpy(out + i, &va, 16);
  }
  for (; i < n; i++) out[i] = static_cast<unsigned char>(a[i] + b[i]);
}

// A failure logged as the device always logged it, its reason kept for the caller.
int refuse(patch_failure *why, int step, const char *reason, const char *end = "\n") {
  PELK_Log("[%s-%d]: %s%s", "ApplyBSDiffPatch", step, reason, end);
  note_patch_failure(why, "%s", reason);
  return -1;
}

}  // namespace

int64_t lz_read(CLzmaDec *state, unsigned char *dst, size_t count, const unsigned char *src,
                int64_t left, const unsigned char *patch_end, size_t *produced) {
  return lz_decode(state, count, src, left, patch_end, produced,
                   [&dst](const unsigned char *piece, size_t n) {
                     std::memcpy(dst, piece, n);
                     dst += n;
                   });
}

int ApplyBSDiffPatch(const unsigned char *old_data, size_t old_size, const unsigned char *patch,
                     size_t patch_size, size_t patch_offset, unsigned char **new_data,
                     size_t *new_size, patch_failure *why) {
  std::printf("ApplyBSDiffPatch old_size:%zu, patch_size:%zu, patch_offset:%zu \n", old_size,
              patch_size, patch_offset);
  // Everything from the patch start to the buffer's end is the patch's extent.
  const size_t extent = patch_offset <= patch_size ? patch_size - patch_offset : 0;
  const unsigned char *p = patch + (patch_offset <= patch_size ? patch_offset : patch_size);
  const unsigned char *patch_end = patch + patch_size;
  if (extent < 8 || std::memcmp(p, kBsdiffMagic, 8) != 0) {
    return refuse(why, 1, "corrupt bsdiff patch file header (magic number)");
  }
  if (extent < kBsdiffHeaderSize + kLzmaPropsSize) {
    return refuse(why, 2, "corrupt patch file header (data lengths)");
  }
  const int64_t ctrl_len = bsdiff_offtin(p + 8);
  const int64_t data_len = bsdiff_offtin(p + 16);
  const int64_t target_len = bsdiff_offtin(p + 24);
  const int64_t extra_len =
      static_cast<int64_t>(extent) - int64_t(kBsdiffHeaderSize) - ctrl_len - data_len;
  *new_size = static_cast<size_t>(target_len);
  // Streams that would start past the buffer's end are as corrupt as negative lengths.
  if (ctrl_len < 0 || data_len < 0 || target_len < 0 || extra_len < 0) {
    return refuse(why, 3, "corrupt patch file header (data lengths)");
  }
  std::printf("ctrl_len:%zu, data_len:%zu, extra_len:%zu, new_size:%zu \n", size_t(ctrl_len),
              size_t(data_len), size_t(extra_len), size_t(target_len));

  unsigned char props[kLzmaPropsSize];
  std::memcpy(props, p + kBsdiffHeaderSize, kLzmaPropsSize);
  std::printf("lzmaDec_init props:0x%x 0x%x 0x%x 0x%x 0x%x \n", props[0], props[1], props[2],
              props[3], props[4]);
  DecoderState diff_state, extra_state;
  // A damaged property block fails this patch, not the process: the pass must still
  // record its outcome and reboot.
  if (lzmaDec_init(diff_state.get(), props) != 0 || lzmaDec_init(extra_state.get(), props) != 0) {
    return refuse(why, 6, "lzmaDec_init failed");
  }

  unsigned char *target =
      static_cast<unsigned char *>(std::malloc(target_len != 0 ? size_t(target_len) : 1));
  if (target == nullptr) {
    PELK_Log("[%s-%d]: failed to allocate %ld bytes of memory for output file\n\n",
             "ApplyBSDiffPatch", 4, static_cast<long>(target_len));
    note_patch_failure(why, "failed to allocate %ld bytes of memory for output file", static_cast<long>(target_len));
    return -1;
  }
  *new_data = target;
  advise_large_buffer(target, size_t(target_len));
  MapAhead ahead(target, size_t(target_len));

  const unsigned char *ctrl_end = p + kBsdiffHeaderSize + ctrl_len;
  const unsigned char *diff_start = ctrl_end;
  const unsigned char *extra_start = ctrl_end + data_len;
  const unsigned char *cursor = p + kBsdiffHeaderSize + kLzmaPropsSize;
  int64_t newpos = 0, oldpos = 0, diff_used = 0, extra_used = 0;
  while (newpos < target_len) {
    if (ctrl_end - cursor < static_cast<ptrdiff_t>(kBsdiffTripleSize)) {
      return refuse(why, 5, "corrupt patch (control block overrun)");
    }
    const int64_t x = bsdiff_offtin(cursor);
    const int64_t y = bsdiff_offtin(cursor + 8);
    const int64_t z = bsdiff_offtin(cursor + 16);
    cursor += kBsdiffTripleSize;
    if (x < 0 || y < 0) {
      return refuse(why, 6, "corrupt patch (negative block length)");
    }
    if (newpos + x > target_len) {
      return refuse(why, 7, "corrupt patch (new file overrun)", " \n\n");
    }
    if (x > 0) {
      // The diff bytes go from the decoder's dictionary into the target with the
      // source bytes added on the way: one pass over the block instead of three.
      int64_t pos = newpos;
      auto add_source = [&](const unsigned char *piece, size_t n) {
        ahead.reach(size_t(pos) + n);
        const int64_t from = oldpos + (pos - newpos);
        const int64_t lo = std::clamp<int64_t>(-from, 0, int64_t(n));
        const int64_t hi = std::clamp<int64_t>(int64_t(old_size) - from, lo, int64_t(n));
        std::memcpy(target + pos, piece, size_t(lo));
        if (hi > lo) add_bytes(target + pos + lo, piece + lo, old_data + from + lo, size_t(hi - lo));
        std::memcpy(target + pos + hi, piece + hi, n - size_t(hi));
        pos += int64_t(n);
      };
      size_t produced = 0;
      int64_t used = lz_decode(diff_state.get(), size_t(x), diff_start + diff_used,
                               data_len - diff_used, patch_end, &produced, add_source);
      if (used < 0) {
        std::printf("lz_read diff_state error \n");
        note_patch_failure(why, "lz_read diff_state error");
        return -1;
      }
      // A short block would leave stale bytes in the target; fail now, not at the digest.
      if (produced != size_t(x)) {
        return refuse(why, 8, "corrupt patch (diff stream exhausted)");
      }
      diff_used += used;
    }
    if (newpos + x + y > target_len) {
      return refuse(why, 9, "corrupt patch (new file overrun)");
    }
    if (y > 0) {
      size_t produced = 0;
      int64_t pos = newpos + x;
      auto copy_extra = [&](const unsigned char *piece, size_t n) {
        ahead.reach(size_t(pos) + n);
        std::memcpy(target + pos, piece, n);
        pos += int64_t(n);
      };
      int64_t used = lz_decode(extra_state.get(), size_t(y), extra_start + extra_used,
                               extra_len - extra_used, patch_end, &produced, copy_extra);
      if (used < 0) {
        std::printf("lz_read extra_state error \n");
        note_patch_failure(why, "lz_read extra_state error");
        return -1;
      }
      if (produced != size_t(y)) {
        return refuse(why, 10, "corrupt patch (extra stream exhausted)");
      }
      extra_used += used;
    }
    newpos += x + y;
    oldpos += x + z;
  }
  std::printf(" ----> Read over new_size:%zu, newpos:%zu <----- \n", size_t(target_len),
              size_t(newpos));
  return 0;
}
