// One-file zip archives for zipped payloads.
#pragma once

#include <string>

#include "hosttools/pkgwriter/package_writer.h"

namespace pkgwriter {

// A zip archive holding one file `name` with `content`, deflated, with fixed
// time stamp and attributes, so that the same content gives the same bytes.
Bytes zip_single_file(const std::string &name, std::span<const uint8_t> content);

}  // namespace pkgwriter
