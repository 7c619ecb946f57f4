// Hints for buffers of megabytes that are filled once front to back (a partition
// image, a patched target).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Asks for huge pages: one fault per 2 MiB instead of per page at first write. A
// hint: a kernel without them (or a buffer too small to hold a whole page) leaves
// the memory as it was.
inline void advise_large_buffer(void *buf, size_t len) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (uintptr_t(buf) + page - 1) & ~(page - 1);
  const uintptr_t last = (uintptr_t(buf) + len) & ~(page - 1);
  if (last <= first) return;
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#endif
}

// Maps a buffer in one call per step, a step ahead of its writer, instead of one
// fault per page. Never further ahead than a step: a size read from a damaged
// header must not take memory that the work would never touch.
class MapAhead {
 public:
  static constexpr size_t kStep = size_t(2) << 20;

  MapAhead(unsigned char *buf, size_t len) : buf_(buf), len_(len) {}

  // The writer is about to write up to offset end.
  void reach(size_t end) {
#ifdef MADV_POPULATE_WRITE
    if (end <= mapped_ || mapped_ >= len_) return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const size_t upto = std::min(len_, end + kStep);
    const uintptr_t first = (uintptr_t(buf_ + mapped_) + page - 1) & ~(page - 1);
    const uintptr_t last = uintptr_t(buf_ + upto) & ~(page - 1);
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE);
    mapped_ = upto;
#else
    (void)end;
#endif
  }

 private:
  unsigned char *buf_;
  size_t len_;
  size_t mapped_ = 0;
};
