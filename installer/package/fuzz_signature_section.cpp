// Any bytes as a package with a signature section: a verdict, never a crash.
// The first byte chooses where the section record points, the second whether
// there is a second section, the third how many partition records the tables
// name (their bytes are the input's own, so any record layout is reached).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "installer/package/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int fd = memfd_create("fuzz_package", 0);
  static const pkgsig::PublicKey key = [] {
    pkgsig::PublicKey k{};
    k[0] = 1;
    return k;
  }();
  if (fd < 0 || size < 4) return 0;
  pkgsig::Section section;
  (void)pkgsig::parse_section({data + 1, size - 1}, 0, section);

  // Header and tables: the input's first bytes, with counts that fit the
  // records written after them; the file holds them as the reader would.
  const uint32_t parts = data[2] % 4, extras = 2;
  const size_t tables = kDeltaHeadSize + parts * kPartitionRecordSizeV3 + extras * kExtraRecordSize;
  std::vector<uint8_t> file(data, data + size);
  if (file.size() < tables + 1) file.resize(tables + 1, data[3]);
  std::memcpy(&file[8], &parts, 4);
  std::memcpy(&file[12], &extras, 4);
  file[4] = '3';
  extra_info records[2] = {};
  std::strcpy(records[0].name, pkgsig::kRecordName);
  records[0].offset = static_cast<uint32_t>(kDeltaHeadSize + data[0] * 4u % (file.size() - kDeltaHeadSize));
  records[0].len = static_cast<uint32_t>(file.size()) - records[0].offset;
  records[1] = records[0];
  records[1].name[0] = data[1] & 1 ? 'p' : 'x';  // sometimes a second section
  std::memcpy(&file[tables - sizeof records], records, sizeof records);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
    return 0;
  (void)pkgsig::check_package(fd, file.size(), {file.data(), tables}, {&key, 1});
  return 0;
}
