// Fuzzes the parser of the NAND geometry attribute: any text is either refused
// or yields a geometry that formats back to text the parser accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/nand_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  NandGeometry g;
  if (!nand_geometry_parse(std::string_view(reinterpret_cast<const char *>(data), size), &g)) return 0;
  NandGeometry again;
  if (!nand_geometry_parse(nand_geometry_format(g), &again) || again.erase_size != g.erase_size ||
      again.page_size != g.page_size || again.bad_blocks != g.bad_blocks)
    std::abort();
  return 0;
}
