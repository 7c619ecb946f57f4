// Deterministic firmware-like content for the sample firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace samplefw {

using Bytes = std::vector<uint8_t>;

struct Rng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
};

// Code-like content: instruction words from a small vocabulary whose immediate
// fields hold addresses, interleaved with string tables. Begins with the banner
// "SAMPLE-FW <version> built for the LTE router\n".
Bytes make_firmware(size_t size, uint64_t seed, const std::string &version);

// A new build of the same firmware: the version changes, `edits` functions are
// rewritten, `grow` bytes of code are inserted, and branch targets after the
// insertion move. The firmware must be larger than 8 KiB.
Bytes make_new_version(const Bytes &old_fw, uint64_t seed, const std::string &old_version,
                       const std::string &new_version, size_t grow, int edits = 12);

}  // namespace samplefw
