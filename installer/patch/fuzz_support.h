// Shared set-up of the patch fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

// Inputs beyond these bounds only make the target allocate; they teach the fuzzer nothing.
inline constexpr uint32_t kMaxTarget = 8u << 20;
inline constexpr uint32_t kMaxDict = 8u << 20;

// The appliers log corrupt patches to the device's log file under /cache:
// scripts/fuzz.sh runs these targets inside a device root for that reason.
// The console lines of every call would drown the fuzzer's own output.
inline bool quiet_console() { return std::freopen("/dev/null", "w", stdout) != nullptr; }

inline const bool kConsoleQuiet = quiet_console();

inline uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// False for a bsdiff patch whose decoders would stop the process (a property
// block the SDK rejects exits with status 1 by design) or whose sizes are too
// large to be worth allocating.
inline bool bsdiff_worth_running(const uint8_t *patch, size_t size, size_t offset) {
  if (offset > size || size - offset < 37) return true;  // rejected before any allocation
  const uint8_t *p = patch + offset;
  const bool negative = p[31] & 0x80;
  const uint32_t new_size = le32(p + 24);
  if (!negative && new_size > kMaxTarget) return false;
  return p[32] < 225 && le32(p + 33) <= kMaxDict;
}

}  // namespace fuzz_support
