/*
 * Produces one segment of an imgdiff patch. The chunk records vary in length, so ApplyImagePatch
 * walks them from the first, using earlier ones only to find where the next begins. At the wanted
 * index a normal chunk is rebuilt by ApplyBSDiffPatch from a range of the source, and a raw chunk
 * is copied out of the patch itself. Either way the caller gets a malloc buffer to free.
 */
#include "installer/patch/imgpatch.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/patch/bspatch.h"

namespace {

// Assembles the value byte by byte, so neither alignment nor host byte order matters: 78 56 34 12
// gives 0x12345678.
uint32_t get_le32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Printed as the device always printed it, the reason kept for the caller.
__attribute__((format(printf, 2, 3))) int refuse(patch_failure *why, const char *fmt, ...) {
  // Longer messages are cut to fit. The finished text is passed on as an argument to "%s", so a
  // percent sign in it is not read as a format.
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fputs(text, stdout);
  note_patch_failure(why, "%s", text);
  return -1;
}

}  // namespace

int ApplyImagePatch(const unsigned char *old_data, size_t old_size, const unsigned char *patch,
                    size_t patch_size, unsigned char **out, size_t *out_size, int seg_num,
                    patch_failure *why) {
  std::printf("ApplyImagePatch: start imgpatch, old_size:%zu, patch_size:%zu, seg_num:%d \n",
              old_size, patch_size, seg_num);
  // This refusal and the next return before *out and *out_size are touched, so the caller must
  // initialise both.
  if (patch_size < kImgdiffHeaderSize) {
    return refuse(why, "ApplyImagePatch: patch too short to contain header \n");
  }
  if (std::memcmp(patch, kImgdiffMagic, 8) != 0) {
    return refuse(why, "ApplyImagePatch: corrupt patch file header (magic number) \n");
  }
  *out = nullptr;
  *out_size = 0;
  const size_t split_size = get_le32(patch + 8);
  // Read as signed: a count with its top bit set turns negative and every seg_num from 0 up is
  // refused.
  const int num_chunks = static_cast<int32_t>(get_le32(patch + 12));
  if (seg_num >= num_chunks) {
    return refuse(why, "ApplyImagePatch: seg_num(%d) error, can not larger than num_chunks(%d)\n", seg_num,
                num_chunks);
  }

  size_t pos = kImgdiffHeaderSize;
  for (int i = 0; i <= seg_num; i++) {
    // pos never passes patch_size, since each advance below is checked first; otherwise this
    // unsigned subtraction would wrap.
    if (patch_size - pos < 4) {
      return refuse(why, "ApplyImagePatch: failed to read chunk %d record\n", i);
    }
    const uint32_t type = get_le32(patch + pos);
    std::printf("ApplyImagePatch i:%d, split_size:%zu, type:%d \n", i, split_size,
                static_cast<int>(type));
    if (type == kImgdiffChunkNormal) {
      if (patch_size - pos < kImgdiffNormalRecordSize) {
        return refuse(why, "ApplyImagePatch: failed to read chunk %d normal header data\n", i);
      }
      if (i == seg_num) {
        const size_t src_start = get_le32(patch + pos + 4);
        const size_t src_len = get_le32(patch + pos + 12);
        const size_t patch_offset = get_le32(patch + pos + 20);
        // The bsdiff applier bounds only its own range; a range past the source's
        // end would have it read outside the caller's buffer.
        if (src_start > old_size || src_len > old_size - src_start) {
          return refuse(why, "ApplyImagePatch: chunk %d source range passes the end of the source\n", i);
        }
        // The source is narrowed to the chunk's range, but the patch is passed whole because
        // patch_offset counts from its start. An offset past the end is refused by the callee.
        if (ApplyBSDiffPatch(old_data + src_start, src_len, patch, patch_size, patch_offset, out,
                             out_size, why) != 0) {
          return refuse(why, "ApplyImagePatch: ApplyBSDiffPatch failed\n");
        }
      }
      pos += kImgdiffNormalRecordSize;
    } else if (type == kImgdiffChunkRaw) {
      if (patch_size - pos < kImgdiffRawHeadSize) {
        return refuse(why, "ApplyImagePatch: failed to read chunk %d raw header data\n", i);
      }
      const size_t n = get_le32(patch + pos + 4);
      // Subtracting the head, already known to fit, avoids a sum that could overflow with a large
      // n.
      if (patch_size - pos - kImgdiffRawHeadSize < n) {
        return refuse(why, "ApplyImagePatch: failed to read chunk %d raw data\n", i);
      }
      if (i == seg_num) {
        // malloc(0) may return null, which would make an empty chunk look like a failed
        // allocation.
        unsigned char *data = static_cast<unsigned char *>(std::malloc(n != 0 ? n : 1));
        if (data == nullptr) {
          return refuse(why, "failed to allocate %ld bytes of memory for output file\n",
                      static_cast<long>(n));
        }
        std::memcpy(data, patch + pos + kImgdiffRawHeadSize, n);
        *out = data;
        *out_size = n;
      }
      pos += kImgdiffRawHeadSize + n;
    } else {
      return refuse(why, "ApplyImagePatch: patch chunk %d is unknown type %d\n", i,
                  static_cast<int>(type));
    }
  }
  std::printf("ApplyImagePatch success: old_size(%zu), new_size(%zu), seg(%d), chunks(%d)\n",
              old_size, *out_size, seg_num, num_chunks);
  return 0;
}
