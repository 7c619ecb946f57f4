// Applier of the installer's image-diff format ("IMGDIFF2"): one target segment
// per call.
//
// Layout (little-endian, unsigned):
//   0   8  "IMGDIFF2"
//   8   4  split_size: length of every segment but the last
//   12  4  num_chunks
//   16  .. chunk records in segment order, each led by a 4-byte type:
//          0 normal: 8 source start, 8 source length, 8 patch offset (of a bsdiff
//            patch inside this buffer); only the low 32 bits of each are used
//          3 raw:    4 length n, then n data bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "installer/patch/patch_failure.h"
#include "installer/patch/patch_magic.h"

inline constexpr size_t kImgdiffHeaderSize = 16;
inline constexpr uint32_t kImgdiffChunkNormal = 0;
inline constexpr uint32_t kImgdiffChunkRaw = 3;
inline constexpr size_t kImgdiffNormalRecordSize = 28;
inline constexpr size_t kImgdiffRawHeadSize = 8;

// Builds segment seg_num into *out (heap, release with free(); the caller owns it
// after a failure too). A negative seg_num succeeds with an empty result. On
// failure *why (when given) says why, as the log does.
int ApplyImagePatch(const unsigned char *old_data, size_t old_size, const unsigned char *patch,
                    size_t patch_size, unsigned char **out, size_t *out_size, int seg_num,
                    patch_failure *why = nullptr);
