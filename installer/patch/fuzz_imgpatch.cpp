// Input: 1 byte segment number (signed), 2 bytes source length n, n source bytes,
// then the imgdiff patch.
#include <cstdlib>

#include "installer/patch/fuzz_support.h"
#include "installer/patch/imgpatch.h"

namespace {

// Finds the bsdiff patch that ApplyImagePatch would run for seg, if any, and
// says whether it is worth running.
bool worth_running(const uint8_t *patch, size_t size, int seg) {
  if (size < 16) return true;
  size_t pos = 16;
  for (int i = 0; i <= seg; i++) {
    if (size - pos < 4) return true;
    const uint32_t type = fuzz_support::le32(patch + pos);
    if (type == 0) {
      if (size - pos < 28) return true;
      if (i == seg) {
        return fuzz_support::bsdiff_worth_running(patch, size,
                                                  fuzz_support::le32(patch + pos + 20));
      }
      pos += 28;
    } else if (type == 3) {
      if (size - pos < 8) return true;
      const size_t n = fuzz_support::le32(patch + pos + 4);
      if (size - pos - 8 < n) return true;
      pos += 8 + n;
    } else {
      return true;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int seg = static_cast<int8_t>(data[0]);
  size_t old_size = size_t(data[1]) | size_t(data[2]) << 8;
  data += 3;
  size -= 3;
  if (old_size > size) old_size = size;
  const uint8_t *patch = data + old_size;
  const size_t patch_size = size - old_size;
  if (!worth_running(patch, patch_size, seg)) return 0;
  unsigned char *out = nullptr;
  size_t out_size = 0;
  ApplyImagePatch(data, old_size, patch, patch_size, &out, &out_size, seg);
  std::free(out);
  return 0;
}
