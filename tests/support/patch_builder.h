// Hand-built patches for the applier tests: every field is set by the test, so
// the appliers are checked against the format, not against our generator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

using Bytes = std::vector<unsigned char>;

struct Triple {
  int64_t x, y, z;
};

using testsupport::random_bytes;

// 8-byte sign-magnitude little-endian number.
void put_offt(Bytes &out, int64_t v);
void put_le32(Bytes &out, uint32_t v);
void put_le64(Bytes &out, uint64_t v);

// A raw LZMA stream (no header, no end marker) with lc 3, lp 0, pb 2 and a 64 KiB
// dictionary, the settings of kTestProps.
Bytes lzma_raw(const Bytes &plain);
extern const unsigned char kTestProps[5];

// A "BSDIFF40" patch; ctrl_len counts the property block and the triples.
Bytes make_bsdiff(const std::vector<Triple> &triples, const Bytes &diff, const Bytes &extra,
                  int64_t new_size);

// What a patch of these triples must give, by the format's rules.
Bytes expected_target(const Bytes &old_data, const std::vector<Triple> &triples,
                      const Bytes &diff, const Bytes &extra);

// A logged failure as the applier gives it to its caller: without the log's
// "[name-n]: " lead-in and the trailing blanks and line ends.
std::string patch_test_reason(const char *logged);
