/*
 * Turns a list of partitions into the table and files a device reads, numbered by list position.
 * Each partition gets a NAND image, then two plain files filled with 0xFF, as erased flash reads.
 * The table is gathered in memory and written last, so a failed step leaves /proc/mtd as it was
 * but keeps the files already made.
 */
#include "simdevice/flash/sim_flash.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "devices/nand_model.h"

namespace simflash {
namespace {

bool write_plain(const std::string &path, uint32_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string ones(size, '\xFF');
  out << ones;
  return static_cast<bool>(out);
}

}  // namespace

std::string mtd_path(int index) { return "/dev/mtd" + std::to_string(index); }

bool install(const std::vector<Partition> &parts) {
  std::ostringstream table;
  table << "dev:    size   erasesize  name\n";
  for (size_t i = 0; i < parts.size(); ++i) {
    const Partition &p = parts[i];
    char line[160];
    std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", i, p.size(), p.erase_size, p.name.c_str());
    table << line;
    NandGeometry g;
    g.erase_size = p.erase_size;
    g.page_size = p.page_size;
    // One spare byte per 32 of page: 512 gives 16.
    g.oob_size = p.page_size / 32;
    g.bad_blocks = p.bad;
    if (nand_image_create(mtd_path(static_cast<int>(i)).c_str(), p.size(), g) != 0) return false;
    if (!write_plain("/dev/kftl" + std::to_string(i), p.size())) return false;
    if (!write_plain("/dev/mtdblock" + std::to_string(i), p.size())) return false;
  }
  std::ofstream out("/proc/mtd", std::ios::trunc);
  out << table.str();
  return static_cast<bool>(out);
}

}  // namespace simflash
