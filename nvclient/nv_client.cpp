#include "nvclient/nv_client.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Process-wide request counter. Atomic so that threads sharing the client never
// hand out the same number; replies are told apart by thread id anyway.
std::atomic<int32_t> g_sequence{0};

int32_t current_thread_id() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

// Length of a fixed-size text field that the peer may have left unterminated.
size_t field_length(const char *field, size_t size) { return ::strnlen(field, size); }

bool file_name_ok(const char *file) {
  return file != nullptr && field_length(file, kNvFileBytes) < kNvFileBytes;
}

bool key_ok(const char *key) {
  return key != nullptr && field_length(key, kNvKeyBytes) < kNvKeyBytes;
}

// Checks the file and key names and starts a zeroed request for them.
bool start_request(nv_request_msg &request, const char *file, const char *key, int32_t operation) {
  std::memset(&request, 0, sizeof(request));
  if (!file_name_ok(file)) {
    std::printf("nv error: nv file illegal!\n");
    return false;
  }
  if (!key_ok(key)) {
    std::printf("nv error:nv key illegal!\n");
    return false;
  }
  std::strcpy(request.payload.file, file);
  std::strcpy(request.payload.key, key);
  request.payload.operation = operation;
  return true;
}

}  // namespace

extern "C" {

int nv_exchange(nv_request_msg *request, nv_reply_msg *reply) {
  request->mtype = kNvRequestType;
  request->payload.thread_id = current_thread_id();
  request->payload.sequence = g_sequence.fetch_add(1);

  int queue = ::msgget(kNvQueueKey, IPC_CREAT | 0600);
  if (queue == -1) {
    std::printf("nv error: msgget msgId fail, errno = %d!\n", errno);
    return -1;
  }
  for (;;) {
    if (::msgsnd(queue, request, kNvRequestPayloadBytes, 0) == -1) {
      std::printf("nv error: msgsnd fail, errno = %d!\n", errno);
      return -1;
    }
    for (;;) {
      // MSG_NOERROR: an oversized message for our thread id must not stay at the
      // head of the queue, or every receive would fail and resend for ever.
      std::memset(reply, 0, sizeof(*reply));
      ssize_t got = ::msgrcv(queue, reply, kNvReplyPayloadBytes, request->payload.thread_id,
                             MSG_NOERROR);
      if (got == -1) {
        std::printf("nv error: msgrcv fail, errno = %d!\n", errno);
        break;  // send the same request again
      }
      if (reply->payload.sequence != request->payload.sequence) {
        std::printf("nv error:recv unknow msg pid = %d, tid = %d, key = %.*s, value = %.*s\n",
                    static_cast<int>(::getpid()), request->payload.thread_id,
                    static_cast<int>(field_length(request->payload.key, kNvKeyBytes)),
                    request->payload.key,
                    static_cast<int>(field_length(reply->payload.value, kNvValueBytes)),
                    reply->payload.value);
        continue;
      }
      return reply->payload.result;
    }
  }
}

int nv_get_value(const char *file, const char *key, char *buf, int len) {
  nv_request_msg request;
  nv_reply_msg reply;
  if (!start_request(request, file, key, kNvOpRead)) return -1;
  if (buf == nullptr) {
    std::printf("nv error:nv buf illegal!\n");
    return -1;
  }
  if (nv_exchange(&request, &reply) != 0) return -1;

  // The service is another process: never trust its value to be terminated.
  size_t value_len = field_length(reply.payload.value, kNvValueBytes);
  if (len <= 0 || value_len >= static_cast<size_t>(len)) {
    std::printf("nv error: nv len illegal!\n");
    return -1;
  }
  std::memcpy(buf, reply.payload.value, value_len);
  buf[value_len] = '\0';
  return 0;
}

int nv_set_value(const char *file, const char *key, const char *value) {
  nv_request_msg request;
  nv_reply_msg reply;
  if (!start_request(request, file, key, kNvOpWrite)) return -1;
  if (value == nullptr || field_length(value, kNvValueBytes) >= kNvValueBytes) {
    std::printf("nv error:nv value illegal!\n");
    return -1;
  }
  std::strcpy(request.payload.value, value);
  return nv_exchange(&request, &reply) == 0 ? 0 : -1;
}

int cfg_get_item(const char *key, char *buf, int len) { return nv_get_value("cfg", key, buf, len); }

int cfg_set(const char *key, const char *value) { return nv_set_value("cfg", key, value); }

}  // extern "C"
