// Zip archives for payloads: one file for a zipped image, many for a file list.
#pragma once

#include <string>
#include <vector>

#include "hosttools/pkgwriter/package_writer.h"

namespace pkgwriter {

struct ZipEntry {
  std::string name;
  Bytes content;
};

// A zip archive holding one file `name` with `content`, deflated, with fixed
// time stamp and attributes, so that the same content gives the same bytes.
Bytes zip_single_file(const std::string &name, std::span<const uint8_t> content);

// The same for several files, stored in the given order. Names must be unique.
Bytes zip_files(const std::vector<ZipEntry> &entries);

}  // namespace pkgwriter
