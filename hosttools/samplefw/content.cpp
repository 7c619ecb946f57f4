/*
 * Generates firmware-like bytes and derives a later build from them, using only the seed and the
 * arguments, so equal calls give equal bytes. Any change to the number or order of the random
 * draws changes the output that follows.
 */
#include "hosttools/samplefw/content.h"

#include <algorithm>

namespace samplefw {
namespace {

void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes make_firmware(size_t size, uint64_t seed, const std::string &version) {
  Rng rng{seed};
  Bytes out;
  out.reserve(size);
  const std::string banner = "SAMPLE-FW " + version + " built for the LTE router\n";
  out.insert(out.end(), banner.begin(), banner.end());
  uint32_t address = 0x40008000;
  while (out.size() < size) {
    if (rng.next() % 16 == 0) {
      for (int i = 0, n = 8 + rng.next() % 24; i < n; ++i) {
        std::string s = "module_" + std::to_string(rng.next() % 500) + "_init: status %d\n";
        out.insert(out.end(), s.begin(), s.end());
      }
    } else {
      for (int i = 0; i < 64; ++i) {
        uint32_t opcode = 0xE0000000u | ((rng.next() % 12) << 20);
        // About one word in four looks like a branch whose low 20 bits follow the address: at
        // 0x40008000 it is 0xEB002000.
        put32(out, (rng.next() % 4 == 0) ? (0xEB000000u | ((address >> 2) & 0xFFFFF)) : opcode | (rng.next() % 256));
        address += 4;
      }
    }
  }
  // Blocks are added whole, so the last one can overshoot and is cut here.
  out.resize(size);
  return out;
}

Bytes make_new_version(const Bytes &old_fw, uint64_t seed, const std::string &old_version,
                       const std::string &new_version, size_t grow, int edits) {
  Rng rng{seed};
  Bytes fw = old_fw;
  const std::string from = "SAMPLE-FW " + old_version, to = "SAMPLE-FW " + new_version;
  // Overwrites the banner in place, so versions of equal length leave the bytes behind it
  // untouched.
  std::copy(to.begin(), to.end(), fw.begin());
  for (int edit = 0; edit < edits; ++edit) {
    // Picks a multiple of 4 and keeps 4 KiB free at both ends, so the 96 bytes fit. A size of 8192
    // would make the divisor zero.
    size_t at = 4096 + (rng.next() % (fw.size() - 8192)) / 4 * 4;
    for (size_t i = 0; i < 96; ++i) fw[at + i] = static_cast<uint8_t>(rng.next());
  }
  size_t insert_at = fw.size() / 3 / 4 * 4;
  Bytes inserted(grow);
  for (auto &b : inserted) b = static_cast<uint8_t>(rng.next() % 7);
  fw.insert(fw.begin() + static_cast<long>(insert_at), inserted.begin(), inserted.end());
  for (size_t i = insert_at + grow; i + 4 <= fw.size(); i += 4) {
    if (fw[i + 3] == 0xEB) fw[i] = static_cast<uint8_t>(fw[i] + grow / 4);
  }
  return fw;
}

}  // namespace samplefw
