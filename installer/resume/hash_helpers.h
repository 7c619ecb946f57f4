// Digests of files, buffers, file stretches and flash partitions. The installer
// has no digest code of its own: every digest comes from the device's md5sum,
// sha256sum or sha512sum, chosen by the open package's hash type on each call.
//
// Forms: the n-form is the raw digest (16, 32 or 64 bytes); the 2n-form is the
// lower-case hex text. Buffers for the 2n-form are 2n + 1 bytes and zeroed by
// the caller, since a tool-produced digest is copied as exactly 2n bytes.
//
// Data that is not a file is written to kHashTempPath first and hashed there;
// all hashing shares that file and the script files of the shell helpers, so
// one digest at a time.
#pragma once

#include <cstdint>

inline constexpr const char *kHashTempPath = "/tmp/fota_hash.tmp";
inline constexpr int kHashTextBytes = 129;  // largest 2n-form and its terminator

int get_file_hash_from_path(const char *path, char *out, uint32_t out_size);
int get_file_hash_2n(const char *path, char *out);
int get_data_hash_2n(const void *bytes, uint32_t len, char *out);
int get_file_hash_n_from_fd(int fd, int32_t offset, uint32_t len, unsigned char *out);
int get_partition_hash(const char *name, uint32_t len, unsigned char *out);

int invert_hash_n_to_2n(const unsigned char *bytes, char *out);
int invert_hash_2n_to_n(unsigned char *out, const char *text);
unsigned char char_to_int(char c);

int check_file_hash_2n(const char *path, const char *expected);
int check_buffer_hash_2n_for_str(const void *bytes, uint32_t len, const char *expected, unsigned char *out);
int check_buffer_hash(const void *bytes, uint32_t len, const unsigned char *expected);
int compare_partition_hash_n(const char *name, uint32_t len, const unsigned char *expected);
// The n-form of a buffer through the tool (kHashTempPath), and the comparison
// of two n-forms logged as compare_partition_hash_n logs it: together they
// classify partition bytes already in memory without reading the flash again.
int get_buffer_hash_n(const void *bytes, uint32_t len, unsigned char *out);
// The n-forms of the first shorter and the first longer bytes, the file written once.
int get_buffer_prefix_hashes_n(const void *bytes, uint32_t shorter, uint32_t longer, unsigned char *short_out,
                               unsigned char *long_out);
int match_hash_n(const unsigned char *computed, const unsigned char *expected);

void print_hash(const char *label, const unsigned char *bytes, int len);
