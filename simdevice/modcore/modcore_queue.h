// How our libmodcore.so delivers messages: a System V message queue of the
// device's IPC namespace, one message per ipc_send_message call, typed by the
// destination module. The queue outlives the sender, so a receiver may read the
// messages after the sending program has exited.
//
// Payload layout (native integers):
//   offset  0  4  source module      offset 12  2  payload length
//   offset  4  4  destination module offset 14  2  zero
//   offset  8  4  message id         offset 16  4  flag
//   offset 20  ...  payload bytes (length as above)
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kModcoreQueueKey = 0x6d6f64;  // "mod"
inline constexpr const char *kSlogPath = "/var/log/slog.log";
// Kept under the default message size limit of a fresh IPC namespace (8192).
inline constexpr int kModcoreMaxPayload = 8192 - 20;

struct modcore_wire {
  long mtype;
  int32_t src_module;
  int32_t dst_module;
  int32_t msg_id;
  uint16_t len;
  uint16_t zero;
  int32_t flag;
  unsigned char data[kModcoreMaxPayload];
};

struct modcore_message {
  int src_module = 0;
  int dst_module = 0;
  int msg_id = 0;
  unsigned len = 0;
  int flag = 0;
  std::string data;
};

// Takes the oldest queued message (any destination). Waits up to timeout_ms.
// 0 with *out filled, 1 when none arrived in time, -1 on a queue error.
int modcore_receive(int timeout_ms, modcore_message *out);
