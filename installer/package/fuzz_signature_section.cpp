// Any bytes as a package with a signature section: a verdict, never a crash.
// The first byte chooses where the section record points.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "installer/package/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int fd = memfd_create("fuzz_package", 0);
  static const pkgsig::PublicKey key = [] {
    pkgsig::PublicKey k{};
    k[0] = 1;
    return k;
  }();
  if (fd < 0 || size < 3) return 0;
  pkgsig::Section section;
  (void)pkgsig::parse_section({data + 1, size - 1}, 0, section);

  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  extra_info records[2] = {};
  std::strcpy(records[0].name, pkgsig::kRecordName);
  records[0].offset = static_cast<uint32_t>(data[0] * 4u % size);
  records[0].len = static_cast<uint32_t>(size) - records[0].offset;
  records[1] = records[0];
  records[1].name[0] = data[1] & 1 ? 'p' : 'x';  // sometimes a second section
  (void)pkgsig::check_package(fd, size, {records, 2}, {&key, 1});
  return 0;
}
