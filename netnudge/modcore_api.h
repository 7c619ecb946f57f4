// What netnudge uses of the device's messaging library, libmodcore.so: its
// own view of the library's C interface (the library comes with the device).
#pragma once

#include <cstdint>

extern "C" {

int ipc_send_message(int src_module, int dst_module, int msg_id, uint16_t len, const void *data, int flag);
void slog(const char *tag, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
}
