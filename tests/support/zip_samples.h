// The archives of the extraction tests: made on the host by util_test_zipmaker,
// checked after extraction inside the device root.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// Bytes 0..255 in a stride that drifts, shifted by seed, so misplaced blocks show.
inline std::string pattern(size_t size, unsigned seed = 0) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  return s;
}

// Archives made by util_test_zipmaker; each entry: name in the archive, bytes.
struct ZipEntry {
  const char *name;
  std::string data;
};

// A one-file archive (deflated) and a second one with another name.
inline ZipEntry one_zip_entry() { return {"payload.bin", pattern(70000, 11)}; }
inline ZipEntry other_zip_entry() { return {"second.bin", pattern(3000, 12)}; }
inline ZipEntry stored_zip_entry() { return {"raw.bin", pattern(5000, 13)}; }
inline ZipEntry empty_zip_entry() { return {"zero.bin", ""}; }

}  // namespace testsupport
