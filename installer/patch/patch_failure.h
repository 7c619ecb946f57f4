// Why an applier or the LZMA coder gave up, for a caller that reports it (the
// host's dry run) rather than reading the device log. The log says the same.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

struct patch_failure {
  char reason[192] = {};
};

// Keeps the first reason given: an applier that fails because the one it called
// did names the inner, more telling cause. Trailing blanks and line ends go.
inline void note_patch_failure(patch_failure *why, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
inline void note_patch_failure(patch_failure *why, const char *fmt, ...) {
  if (why == nullptr || why->reason[0] != '\0') return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(why->reason, sizeof why->reason, fmt, ap);
  va_end(ap);
  for (size_t n = std::strlen(why->reason); n > 0 && std::strchr(" \r\n", why->reason[n - 1]) != nullptr; --n)
    why->reason[n - 1] = '\0';
}
