// Flash layout of a simulated device, for tests that run inside a device root:
// /proc/mtd in index order, /dev/mtd%d as NAND images, /dev/kftl%d and
// /dev/mtdblock%d as plain files of the partition's size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simflash {

struct Partition {
  std::string name;
  uint32_t blocks = 4;
  uint32_t erase_size = 2048;
  uint32_t page_size = 512;
  std::vector<uint32_t> bad;  // physical block numbers

  uint32_t size() const { return blocks * erase_size; }
};

// Lays out the partitions, index = position in the list. Returns false on failure.
bool install(const std::vector<Partition> &parts);

std::string mtd_path(int index);

}  // namespace simflash
