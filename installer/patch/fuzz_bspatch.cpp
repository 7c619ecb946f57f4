// Input: 2 bytes source length n, 1 byte patch offset k, n source bytes, then the
// patch buffer, whose patch starts k bytes in.
#include <cstdlib>

#include "installer/patch/bspatch.h"
#include "installer/patch/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  size_t old_size = size_t(data[0]) | size_t(data[1]) << 8;
  const size_t offset = data[2];
  data += 3;
  size -= 3;
  if (old_size > size) old_size = size;
  const uint8_t *patch = data + old_size;
  const size_t patch_size = size - old_size;
  if (!fuzz_support::bsdiff_worth_running(patch, patch_size, offset)) return 0;
  unsigned char *out = nullptr;
  size_t out_size = 0;
  ApplyBSDiffPatch(data, old_size, patch, patch_size, offset, &out, &out_size);
  std::free(out);
  return 0;
}
