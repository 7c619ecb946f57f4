// The stand-in device tools, built into devroot: a root and its cached base
// follow the program that made them.
#pragma once

#include <cstddef>
#include <span>

namespace simdevice {

struct EmbeddedFile {
  const char *name;
  const unsigned char *data;
  size_t size;
};

std::span<const EmbeddedFile> embedded_tools();

}  // namespace simdevice
