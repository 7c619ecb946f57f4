// Owners of the heap buffers the file helpers and the patch appliers hand out,
// for the length of one step.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "installer/util/file_helpers.h"

struct owned_buffer {
  data_buffer buf{nullptr, 0};
  ~owned_buffer() { free_data_buffer(&buf); }
};

// The image ApplyBSDiffPatch or ApplyImagePatch allocates.
struct owned_image {
  unsigned char *data = nullptr;
  size_t size = 0;
  ~owned_image() { std::free(data); }
  void reset() {
    std::free(data);
    data = nullptr;
    size = 0;
  }
};
