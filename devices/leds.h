// Status LEDs through the Linux LED class: while an update pass runs one LED
// blinks so that the user leaves the device powered.
#pragma once

inline constexpr const char *kLedClassPath = "/sys/class/leds/";

// Writes text into an existing attribute file. 0 / -1.
int write_led_file(const char *path, const char *text);
// mode 0: off; mode 1: blink with the trigger and times. 0, -2 when the LED
// directory does not exist, -1 or the AND of the three attribute writes otherwise.
int led_handle(const char *led, int mode, const char *trigger, int delay_on_ms, int delay_off_ms);
void set_ulo_leds_on();
void set_ulo_leds_off();
