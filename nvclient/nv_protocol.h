// Messages exchanged between the NV client and the NV service over one System V
// message queue. The message type in front of each payload is the `long` that
// msgsnd/msgrcv require (4 bytes on the 32-bit device, 8 on a 64-bit host); the
// payloads below have the same size and field offsets everywhere, all integers
// 32-bit little-endian, so that both sides agree whatever the word size.
//
// Request payload (2320 bytes), sent with message type kNvRequestType:
//   offset    0   4  thread id  kernel thread id of the caller; replies use it as type
//   offset    4   4  sequence   per-process request counter
//   offset    8   4  operation  kNvOpRead or kNvOpWrite
//   offset   12   4  reserved   0
//   offset   16 256  file       settings file name, zero-terminated ("cfg")
//   offset  272 1024 key        setting name, zero-terminated
//   offset 1296 1024 value      zero-filled for a read; the new value for a write
//
// Reply payload (1032 bytes), sent with the requester's thread id as message type:
//   offset    0   4  sequence   the sequence of the request it answers
//   offset    4   4  result     kNvResultOk or one of the failures below
//   offset    8 1024 value      the setting's value, zero-terminated (reads)
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kNvQueueKey = 0x1026;
inline constexpr long kNvRequestType = 6;

inline constexpr int kNvFileBytes = 256;
inline constexpr int kNvKeyBytes = 1024;
inline constexpr int kNvValueBytes = 1024;

// Operations. A write stores the value field under file/key and answers with an
// empty value; its result says whether the new settings file reached the disk.
inline constexpr int32_t kNvOpRead = 0;
inline constexpr int32_t kNvOpWrite = 1;

// Results of the service.
inline constexpr int32_t kNvResultOk = 0;
inline constexpr int32_t kNvResultNotFound = 1;    // read of a key the file does not hold
inline constexpr int32_t kNvResultBadRequest = 2;  // short message, unterminated or illegal field,
                                                   // unknown operation
inline constexpr int32_t kNvResultStoreError = 3;  // settings file could not be read or written

struct nv_request_payload {
  int32_t thread_id;
  int32_t sequence;
  int32_t operation;
  int32_t reserved;
  char file[kNvFileBytes];
  char key[kNvKeyBytes];
  char value[kNvValueBytes];
};

struct nv_reply_payload {
  int32_t sequence;
  int32_t result;
  char value[kNvValueBytes];
};

struct nv_request_msg {
  long mtype;
  nv_request_payload payload;
};

struct nv_reply_msg {
  long mtype;
  nv_reply_payload payload;
};

static_assert(sizeof(nv_request_payload) == 2320);
static_assert(offsetof(nv_request_payload, file) == 16);
static_assert(offsetof(nv_request_payload, key) == 272);
static_assert(offsetof(nv_request_payload, value) == 1296);
static_assert(sizeof(nv_reply_payload) == 1032);
static_assert(offsetof(nv_reply_payload, value) == 8);
static_assert(offsetof(nv_request_msg, payload) == sizeof(long));
static_assert(offsetof(nv_reply_msg, payload) == sizeof(long));
// On the 32-bit device the whole messages are those of the device's records.
static_assert(sizeof(long) != 4 || sizeof(nv_request_msg) == 2324);
static_assert(sizeof(long) != 4 || sizeof(nv_reply_msg) == 1036);

inline constexpr size_t kNvRequestPayloadBytes = sizeof(nv_request_payload);
inline constexpr size_t kNvReplyPayloadBytes = sizeof(nv_reply_payload);
