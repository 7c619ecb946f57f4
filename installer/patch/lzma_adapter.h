// LZMA coding of ".lzma" files and the allocator shared by every LZMA SDK object.
//
// LZMA file layout (little-endian, no padding):
//   0   1  properties byte = (pb * 5 + lp) * 9 + lc
//   1   4  dictionary size
//   5   8  uncompressed size (low 32 bits read; written as a sign-extended 32-bit length)
//   13  .. raw LZMA stream, no end marker
//
// lzma_encode must give the very bytes the package builder wrote, so it codes with
// the settings of the file lzma_decode read last (level 9, fb 273, the header's lc,
// lp, pb and dictionary with bit 0 cleared) and repeats that file's dictionary field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "LzmaEnc.h"
#include "Types.h"
#include "installer/patch/patch_failure.h"

inline constexpr size_t kLzmaFileHeaderSize = 13;
inline constexpr size_t kLzmaPropsSize = 5;

// Settings remembered from the last successful lzma_decode; all zero at start.
struct lzma_settings {
  int32_t level;
  int32_t dict_size;
  int32_t lc;
  int32_t lp;
  int32_t pb;
  int32_t fb;
};

extern lzma_settings lzma_coding_settings;
extern unsigned char lzma_file_header[kLzmaFileHeaderSize];

// Allocate gives no block for 0 bytes; free ignores an absent block.
extern ISzAlloc lzma_alloc;

// Returns the whole plain data (release with free()), or nullptr and *why (when
// given) says why.
unsigned char *lzma_decode(const char *file_name, size_t *out_size, patch_failure *why = nullptr);
int lzma_encode(const unsigned char *data, size_t len, const char *out_file, patch_failure *why = nullptr);

int lzma_decompress(const unsigned char *src, unsigned char *dst, size_t src_len, size_t dst_len);
int lzma_compress(const unsigned char *data, unsigned char *out, size_t len, size_t *out_len);
// 0; -1 when the settings are rejected; -12 when no encoder can be allocated.
int lzma_init(const CLzmaEncProps *props);
int lzmaEnc_init();

// The property block that lzma_init wrote last.
const unsigned char *lzma_props();
