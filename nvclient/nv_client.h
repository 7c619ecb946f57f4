// NV client: reads and writes device settings through the NV service.
// Linked statically into fota_ulo and built as libsetkeep.so for the daemons.
// Every failure prints one plain console line and returns -1.
#pragma once

#include "nvclient/nv_protocol.h"

extern "C" {

// Reads `key` of the settings file "cfg" into buf (zero-terminated).
int cfg_get_item(const char *key, char *buf, int len);

// Writes `key` = `value` into the settings file "cfg". 0 when the service stored
// it, -1 otherwise.
int cfg_set(const char *key, const char *value);

// Reads `key` of the settings file `file` into buf (zero-terminated); the value
// must fit with its terminator, otherwise buf is left untouched.
int nv_get_value(const char *file, const char *key, char *buf, int len);

// Writes `key` = `value` into the settings file `file`.
int nv_set_value(const char *file, const char *key, const char *value);

// Sends one request and waits for the reply with the same sequence; fills in the
// message type, thread id and sequence of the request. Returns the reply's result,
// or -1 when the queue could not be reached. Blocks until the service answers.
int nv_exchange(nv_request_msg *request, nv_reply_msg *reply);
}
