// Where the messages of the layers below the programs (devices/) go. By
// default each is one console line in the form of fota_ulo's log facility,
// "[<sec>:<usec>][fota_ulo] [<operation>-<line>]: <message>", which is how
// volguard shows them; the installer's log facility takes them over where it
// is linked (it installs itself) and keeps them in its log file too.
#pragma once

#include <cstdarg>

using device_log_sink = void (*)(const char *name, int line, const char *fmt, va_list ap);

// The sink for every later message; null restores the console line.
void set_device_log_sink(device_log_sink sink);

void device_log_message(const char *name, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// As fota_log and fota_log_as: under the calling function's name, or another.
#define device_log(fmt, ...) device_log_message(__func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define device_log_as(name, fmt, ...) device_log_message(name, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
