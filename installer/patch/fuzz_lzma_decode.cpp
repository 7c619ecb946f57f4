// Input: a whole ".lzma" file; decoded from a file in a private temporary folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installer/patch/fuzz_support.h"
#include "installer/patch/lzma_adapter.h"

namespace {
std::filesystem::path g_dir;
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The process id keeps fuzzers running side by side from overwriting each other's input file.
  g_dir = std::filesystem::temp_directory_path() / ("fuzz_lzma_decode_" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  g_path = (g_dir / "input.lzma").string();
  // Registered after g_dir was constructed, so it runs before g_dir is destroyed. The error_code
  // form keeps a failed removal from throwing during exit.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An .lzma header has 13 bytes, with the plain size from byte 5 on; its low half is enough to
  // skip huge targets.
  if (size >= 13 && fuzz_support::le32(data + 5) > fuzz_support::kMaxTarget) return 0;
  {
    // The inner scope closes and so flushes the file before lzma_decode opens it.
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
  }
  size_t out_size = 0;
  unsigned char *plain = lzma_decode(g_path.c_str(), &out_size);
  std::free(plain);
  return 0;
}
