// Request handling of the simulated NV service, apart from the queue so that it
// can be driven with any bytes. Codes and layouts: nvclient/nv_protocol.h.
#pragma once

#include <cstddef>
#include <string>

#include "nvclient/nv_protocol.h"

inline constexpr const char *kNvServiceDir = "/etc_rw/nv";
inline constexpr const char *kNvServiceReadyFile = "/var/run/nvserviced.pid";

// Handles one received request payload of `len` bytes (what msgrcv returned).
// Fills `reply` (type, sequence, result, value) and returns true when an answer
// can be addressed; false when the message is too short to carry a thread id and
// sequence, or names a thread id that cannot be a reply type, and is dropped.
bool nv_service_handle(const std::string &dir, const unsigned char *payload, size_t len,
                       nv_reply_msg *reply);

// Runs the service on the queue until a fatal queue error. Returns -1 then.
// With a record path, every request taken off the queue and every reply put on
// it is appended there as the 32-bit device lays the message out: the message
// type as 4 bytes little-endian, then the payload.
int nv_service_run(const std::string &dir, const std::string &record = "");
