// Data and appliers shared by the tree-diff tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "hosttools/treediff/treediff.h"
#include "installer/patch/bspatch.h"
#include "installer/patch/imgpatch.h"
#include "tests/support/test_support.h"

namespace treediff_test {

using treediff::Bytes;
using treediff::ByteView;

using testsupport::random_bytes;

// A later version: a few bytes changed, a run inserted, a run deleted.
inline Bytes edited(Bytes b, unsigned seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 12; i++) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
  Bytes ins = random_bytes(200, seed + 1);
  b.insert(b.begin() + long(rng() % b.size()), ins.begin(), ins.end());
  size_t at = rng() % (b.size() - 64);
  b.erase(b.begin() + long(at), b.begin() + long(at + 40));
  return b;
}

inline Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The appliers print every step; keep test output to the failures.
class Quiet {
 public:
  Quiet() { testing::internal::CaptureStdout(); }
  ~Quiet() { testing::internal::GetCapturedStdout(); }
};

inline std::optional<Bytes> apply_bsdiff(ByteView old_data, ByteView patch) {
  Quiet quiet;
  unsigned char *out = nullptr;
  size_t size = 0;
  static const unsigned char none = 0;
  int r = ApplyBSDiffPatch(old_data.empty() ? &none : old_data.data(), old_data.size(), patch.data(), patch.size(), 0,
                           &out, &size);
  std::optional<Bytes> result;
  if (r == 0) result = Bytes(out, out + size);
  std::free(out);
  return result;
}

inline uint32_t le32(ByteView b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Rewrites `file` in place from segment `first` on, as the device does: each
// segment built from the whole current content, written at its offset, the file
// cut to the new length at the end.
inline std::optional<Bytes> apply_in_place(Bytes file, ByteView patch, uint32_t first = 0) {
  Quiet quiet;
  const uint32_t split = le32(patch, 8), count = le32(patch, 12);
  size_t end = 0;
  static const unsigned char none = 0;
  for (uint32_t k = first; k < count; ++k) {
    unsigned char *out = nullptr;
    size_t size = 0;
    int r = ApplyImagePatch(file.empty() ? &none : file.data(), file.size(), patch.data(), patch.size(), &out, &size,
                            int(k));
    if (r != 0) {
      std::free(out);
      return std::nullopt;
    }
    const size_t at = size_t(k) * split;
    if (file.size() < at + size) file.resize(at + size);
    std::copy(out, out + size, file.begin() + long(at));
    end = at + size;
    std::free(out);
  }
  file.resize(end);
  return file;
}

}  // namespace treediff_test
