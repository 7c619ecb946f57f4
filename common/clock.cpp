/*
 * Sends waits through one process-wide function pointer, or to ::sleep while it is null.
 */
#include "common/clock.h"

#include <unistd.h>

namespace {

sleep_seconds_fn g_sleep = nullptr;

}  // namespace

void sleep_seconds(unsigned seconds) {
  if (g_sleep != nullptr) g_sleep(seconds);
  else ::sleep(seconds);
}

void set_sleep_seconds(sleep_seconds_fn fn) { g_sleep = fn; }
