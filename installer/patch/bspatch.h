// Applier of the installer's bsdiff variant ("BSDIFF40").
//
// Patch layout (offsets from the patch start; numbers are 8-byte sign-magnitude
// little-endian, of which the low 32 bits of the magnitude are used):
//   0                     8        "BSDIFF40"
//   8                     8        ctrl_len
//   16                    8        data_len (coded diff stream)
//   24                    8        new_size
//   32                    5        LZMA property block shared by both streams
//   37                    ctrl_len-5  control triples (x, y, z), 24 bytes each, uncoded
//   32+ctrl_len           data_len    diff stream, raw LZMA
//   32+ctrl_len+data_len  ..          extra stream, raw LZMA, up to the buffer's end
#pragma once

#include <cstddef>
#include <cstdint>

#include "LzmaDec.h"
#include "installer/patch/patch_failure.h"
#include "installer/patch/patch_magic.h"

inline constexpr size_t kBsdiffHeaderSize = 32;
inline constexpr size_t kBsdiffTripleSize = 24;

// Rebuilds the target from source and patch (which starts patch_offset bytes into
// the buffer). *new_data receives a heap buffer (release with free()) that the
// caller owns on failure as well; *new_size is set as soon as the header is read.
// On failure *why (when given) says why, as the log does.
int ApplyBSDiffPatch(const unsigned char *old_data, size_t old_size, const unsigned char *patch,
                     size_t patch_size, size_t patch_offset, unsigned char **new_data,
                     size_t *new_size, patch_failure *why = nullptr);

int lzmaDec_init(CLzmaDec *state, const unsigned char *props);

// Decodes up to count bytes into dst from the stream at src, offering the bytes
// left in the stream's region plus some slack, never past patch_end. Returns the
// coded bytes consumed, or -1; *produced receives the plain bytes written.
int64_t lz_read(CLzmaDec *state, unsigned char *dst, size_t count, const unsigned char *src,
                int64_t left, const unsigned char *patch_end, size_t *produced);

// The 8-byte sign-magnitude number at p, cut to 32 bits as the applier reads it.
int32_t bsdiff_offtin(const unsigned char *p);
