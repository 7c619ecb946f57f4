// The waits of the device programs: a seam, so that a test of a wait that
// lasts seconds on the device runs in milliseconds (set_sleep_seconds).
#pragma once

using sleep_seconds_fn = void (*)(unsigned seconds);

// Waits the given seconds (::sleep unless a test set otherwise).
void sleep_seconds(unsigned seconds);
// What sleep_seconds does from now on; null restores ::sleep.
void set_sleep_seconds(sleep_seconds_fn fn);
