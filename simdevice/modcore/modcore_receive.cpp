/*
 * Polls the message queue in steps of 10 ms and unpacks the first message found.
 */
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "simdevice/modcore/modcore_queue.h"

int modcore_receive(int timeout_ms, modcore_message *out) {
  int queue = ::msgget(kModcoreQueueKey, IPC_CREAT | 0600);
  if (queue == -1) return -1;
  static modcore_wire msg;
  for (int waited = 0;; waited += 10) {
    // Type 0 takes the first message whatever its destination.
    ssize_t got = ::msgrcv(queue, &msg, sizeof(msg) - sizeof(long), 0, IPC_NOWAIT | MSG_NOERROR);
    if (got >= 0) {
      size_t head = offsetof(modcore_wire, data) - sizeof(long);
      if (static_cast<size_t>(got) < head) return -1;
      out->src_module = msg.src_module;
      out->dst_module = msg.dst_module;
      out->msg_id = msg.msg_id;
      out->len = msg.len;
      out->flag = msg.flag;
      size_t n = static_cast<size_t>(got) - head;
      // Of 23 bytes received, 20 are header and 3 payload; the smaller of that and len is copied.
      out->data.assign(reinterpret_cast<const char *>(msg.data), n < msg.len ? n : msg.len);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != ENOMSG) return -1;
    // Tested after a try, so time-out 0 still polls once.
    if (waited >= timeout_ms) return 1;
    ::usleep(10000);
  }
}
