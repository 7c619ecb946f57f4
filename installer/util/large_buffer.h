// Hint for buffers of megabytes that are filled once front to back (a partition
// image, a patched target).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// Asks for huge pages and maps the whole buffer in one call, instead of one fault
// per page at first write. Both are hints: a kernel without them (or a buffer too
// small to hold a whole page) leaves the memory as it was.
inline void advise_large_buffer(void *buf, size_t len) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (uintptr_t(buf) + page - 1) & ~(page - 1);
  const uintptr_t last = (uintptr_t(buf) + len) & ~(page - 1);
  if (last <= first) return;
  void *start = reinterpret_cast<void *>(first);
#ifdef MADV_HUGEPAGE
  madvise(start, last - first, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  madvise(start, last - first, MADV_POPULATE_WRITE);
#endif
}
