/*
 * Passes each message to one process-wide sink: device_log_message gathers its variable arguments
 * into a va_list and calls the sink that was set, or console_line while none is.
 */
#include "common/device_log.h"

#include <sys/time.h>

#include <cstdio>

namespace {

device_log_sink g_sink = nullptr;

void console_line(const char *name, int line, const char *fmt, va_list ap) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  std::printf("[%lld:%06ld][fota_ulo] [%s-%d]: ", static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec),
              name, line);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // No newline is added, so the caller's format has to end with one.
  std::vprintf(fmt, ap);
#pragma GCC diagnostic pop
  // Child processes share the console; keep their lines in order with ours.
  std::fflush(stdout);
}

}  // namespace

void set_device_log_sink(device_log_sink sink) { g_sink = sink; }

void device_log_message(const char *name, int line, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  (g_sink != nullptr ? g_sink : console_line)(name, line, fmt, ap);
  va_end(ap);
}
