// Stand-in of the device's inter-process messaging library, libmodcore.so.
#pragma once

#include <cstdint>

extern "C" {

// Queues one message from module `src_module` to module `dst_module`. The
// message keeps both module numbers, the id, the flag and `len` payload bytes.
// 0 on success, -1 when the message cannot be queued.
int ipc_send_message(int src_module, int dst_module, int msg_id, uint16_t len, const void *data,
                     int flag);

// Appends "<tag> <level> <text>" as one line to the device's log (kSlogPath).
void slog(const char *tag, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
}
