/*
 * Takes NV requests off a System V message queue one at a time and answers them from a settings
 * store. The loop receives a message, records its bytes when asked to, and hands it to a handler
 * that checks length, reply address and strings before it touches the store. The reply goes back
 * on the same queue with the caller's thread id as its message type, so the type alone separates
 * requests from replies. Settings are not held between requests.
 */
#include "simdevice/nvservice/nv_service.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "simdevice/nvservice/nv_store.h"

namespace {

// A field of a request is usable only when it is terminated inside its slot.
bool field(const char *slot, size_t size, std::string_view *out) {
  size_t n = ::strnlen(slot, size);
  // strnlen returns size itself when it meets no terminator, so equality means the string runs to
  // the end of its slot.
  if (n == size) return false;
  *out = std::string_view(slot, n);
  return true;
}

int32_t result_of(NvStoreStatus st) {
  switch (st) {
    case NvStoreStatus::ok: return kNvResultOk;
    case NvStoreStatus::not_found: return kNvResultNotFound;
    case NvStoreStatus::bad_name: return kNvResultBadRequest;
    case NvStoreStatus::io_error: return kNvResultStoreError;
  }
  return kNvResultStoreError;
}

}  // namespace

bool nv_service_handle(const std::string &dir, const unsigned char *payload, size_t len,
                       nv_reply_msg *reply) {
  std::memset(reply, 0, sizeof(*reply));
  nv_request_payload req;
  if (len < offsetof(nv_request_payload, operation)) return false;
  // A short request gets zeros for what it did not send. Copying also frees the payload pointer
  // from any alignment need.
  std::memset(&req, 0, sizeof(req));
  std::memcpy(&req, payload, len < sizeof(req) ? len : sizeof(req));
  // A reply typed like a request would come back to the service itself.
  if (req.thread_id <= 0 || req.thread_id == kNvRequestType) return false;

  reply->mtype = req.thread_id;
  reply->payload.sequence = req.sequence;
  // The answer for the early returns below and for an operation that is neither read nor write;
  // only a store call replaces it.
  reply->payload.result = kNvResultBadRequest;
  if (len < sizeof(req)) return true;

  std::string_view file, key, value;
  if (!field(req.file, sizeof(req.file), &file) || !field(req.key, sizeof(req.key), &key))
    return true;
  if (req.operation == kNvOpRead) {
    std::string found;
    NvStoreStatus st = nv_store_get(dir, file, key, &found);
    reply->payload.result = result_of(st);
    if (st == NvStoreStatus::ok) {
      // Stored values are at most 1023 characters when written through the
      // queue; a longer hand-edited one is cut rather than sent unterminated.
      size_t n = found.size() < kNvValueBytes - 1 ? found.size() : kNvValueBytes - 1;
      // The reply was zeroed on entry and n stops one short of the slot, so the byte after the
      // copy is already the terminator.
      std::memcpy(reply->payload.value, found.data(), n);
    }
  } else if (req.operation == kNvOpWrite) {
    if (!field(req.value, sizeof(req.value), &value)) return true;
    reply->payload.result = result_of(nv_store_set(dir, file, key, value));
  }
  return true;
}

namespace {

void record_message(FILE *to, long type, const void *payload, size_t len) {
  if (!to) return;
  uint32_t t = static_cast<uint32_t>(type);
  // Built byte by byte because long may take 8 bytes on the host: type 4321 (0x10E1) is written as
  // E1 10 00 00.
  unsigned char le[4] = {static_cast<unsigned char>(t), static_cast<unsigned char>(t >> 8),
                         static_cast<unsigned char>(t >> 16), static_cast<unsigned char>(t >> 24)};
  std::fwrite(le, 1, sizeof(le), to);
  std::fwrite(payload, 1, len, to);
  // Flushed per message, so the record is current while the service runs and keeps its messages if
  // the process is killed.
  std::fflush(to);
}

}  // namespace

int nv_service_run(const std::string &dir, const std::string &record) {
  std::unique_ptr<FILE, int (*)(FILE *)> rec(nullptr, std::fclose);
  if (!record.empty()) {
    rec.reset(std::fopen(record.c_str(), "ab"));
    if (!rec) {
      std::printf("nvserviced: cannot open %s, errno = %d\n", record.c_str(), errno);
      return -1;
    }
  }
  int queue = ::msgget(kNvQueueKey, IPC_CREAT | 0600);
  if (queue == -1) {
    std::printf("nvserviced: msgget failed, errno = %d\n", errno);
    return -1;
  }
  // Written once the queue exists, so a client that waits for this file can open the queue.
  // Failing to write it does not stop the service.
  if (FILE *ready = std::fopen(kNvServiceReadyFile, "w")) {
    std::fprintf(ready, "%d\n", static_cast<int>(::getpid()));
    std::fclose(ready);
  }
  nv_request_msg msg;
  nv_reply_msg reply;
  for (;;) {
    std::memset(&msg, 0, sizeof(msg));
    // MSG_NOERROR: an oversized request is cut to the request size and handled.
    ssize_t got = ::msgrcv(queue, &msg, kNvRequestPayloadBytes, kNvRequestType, MSG_NOERROR);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::printf("nvserviced: msgrcv failed, errno = %d\n", errno);
      return -1;
    }
    // Recorded before it is checked, so dropped requests appear too. The count from msgrcv covers
    // the payload without the type.
    record_message(rec.get(), msg.mtype, &msg.payload, static_cast<size_t>(got));
    if (!nv_service_handle(dir, reinterpret_cast<const unsigned char *>(&msg.payload),
                           static_cast<size_t>(got), &reply))
      continue;
    record_message(rec.get(), reply.mtype, &reply.payload, kNvReplyPayloadBytes);
    // A failed send loses this one reply and the loop goes on; an interrupted one is tried again.
    while (::msgsnd(queue, &reply, kNvReplyPayloadBytes, 0) == -1) {
      if (errno == EINTR) continue;
      std::printf("nvserviced: msgsnd to %ld failed, errno = %d\n", reply.mtype, errno);
      break;
    }
  }
}
