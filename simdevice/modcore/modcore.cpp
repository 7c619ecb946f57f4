/*
 * Queues messages between device modules and appends lines to the device's log. A send checks its
 * arguments, finds or creates the shared System V queue and posts one record typed by the
 * destination; it does not wait, so a full queue fails the call. Logging formats the text into a
 * bounded buffer, then opens and closes the file within the call.
 */
#include "simdevice/modcore/modcore.h"
// netnudge declares what it uses of the library itself: the two must agree.
#include "netnudge/modcore_api.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "simdevice/modcore/modcore_queue.h"

extern "C" {

int ipc_send_message(int src_module, int dst_module, int msg_id, uint16_t len, const void *data,
                     int flag) {
  if (dst_module <= 0 || len > kModcoreMaxPayload || (len > 0 && data == nullptr)) return -1;
  int queue = ::msgget(kModcoreQueueKey, IPC_CREAT | 0600);
  if (queue == -1) return -1;
  static modcore_wire msg;  // large; the library is used by one-shot programs
  std::memset(&msg, 0, sizeof(msg));
  msg.mtype = dst_module;
  msg.src_module = src_module;
  msg.dst_module = dst_module;
  msg.msg_id = msg_id;
  msg.len = len;
  msg.flag = flag;
  if (len > 0) std::memcpy(msg.data, data, len);
  // msgsnd counts the bytes after mtype: a 5-byte payload gives 20 + 5 = 25.
  size_t size = offsetof(modcore_wire, data) - sizeof(long) + len;
  while (::msgsnd(queue, &msg, size, IPC_NOWAIT) == -1) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

void slog(const char *tag, int level, const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  ::mkdir("/var/log", 0755);
  if (FILE *f = std::fopen(kSlogPath, "a")) {
    std::fprintf(f, "%s %d %s\n", tag ? tag : "(null)", level, text);
    std::fclose(f);
  }
}

}  // extern "C"
