// Payloads and extra sections of the open delta package, read on demand with
// positioned reads (nothing is cached) and unpacked when stored as a one-file
// zip archive. A filled data_buffer belongs to the caller (free_data_buffer);
// on failure the buffer is left empty.
#pragma once

#include <cstdint>

#include "installer/package/delta_format.h"
#include "installer/util/file_helpers.h"

// The stored payload of a partition record, never unpacked.
int get_partition_delta_data_by_name(const char *name, data_buffer *out);
// The payload of a partition record, unpacked when zipped.
int get_decompressed_partition_data_by_name(const char *name, data_buffer *out);
// The first extra record whose name equals name exactly, or null.
extra_info *get_extra_head_info_by_name(const char *name);
// An extra section, unpacked when zipped.
int get_decompressed_extra_data_by_name(const char *name, data_buffer *out);
// The worker of the two unpacking reads: len bytes at offset, unpacked through
// "/tmp/<name>.zip" when zipped is not 0.
int get_decompressed_delta_data(const char *name, uint32_t offset, uint32_t len, uint32_t zipped, data_buffer *out);
