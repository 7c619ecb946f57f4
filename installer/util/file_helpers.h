// Small file and system helpers shared by the installer: whole files in heap
// buffers, positioned reads, the root path of helper programs, the upgrade work
// folder, free space and diagnostic logging.
#pragma once

#include <cstdint>

#include "common/system_root.h"

// An owned byte buffer; whoever receives a filled one releases it with
// free_data_buffer.
struct data_buffer {
  uint8_t *data;  // heap bytes, or null when empty
  uint32_t len;   // valid bytes
};

// set_update_system, get_update_system, get_root_path: common/system_root.h.

int get_file_length_from_fd(int fd);
// Reads length bytes at offset into buf->data (the caller's memory, at least
// length bytes) and sets buf->len; on failure buf->len is left as it was.
int get_data_from_file_by_fd(int fd, int32_t offset, uint32_t length, data_buffer *buf);
// Replaces the file with the bytes and syncs it.
int save_data_to_file(const char *path, const void *bytes, uint32_t length);
// A new buffer with the whole file. A missing file is created empty and read as
// zero bytes (data then points to a one-byte allocation). On failure the
// buffer is left empty.
int read_content_from_file(const char *path, data_buffer *buf);
int write_content_to_file(const char *path, const void *bytes, const uint32_t *len);
void free_data_buffer(data_buffer *buf);

// 0 when the last path component ends in exactly ".lzma", else -1.
int is_lzma(const char *path);
// Splits at the last ".": base gets the text before it (256-byte buffer), ext the
// text from it on, dot included (64-byte buffer); no dot: ext is empty.
void split_file_extension(const char *name, char *base, char *ext);

// "/recovery/" during the system pass, "/" otherwise; programs the installer
// starts by path are taken from under it.
int get_root_path(char *buf, uint32_t size);
const char *get_upgrade_temp_path();
// fsync of a folder, so that entries created or removed in it survive a power
// cut. A missing folder has nothing to make durable: 0.
int sync_folder(const char *path);

// Free space of the file system holding path; unit 0 bytes, 1 KiB, 2 MiB (any
// other unit stores nothing). A file system that cannot be examined reports 0.
int get_system_free_space(const char *path, int unit, uint64_t *free_space);
// The runner's status in the 0 / -1 convention: only -1 (could not run) fails.
int check_command_status(int status);

void show_mem_info();
void fota_release_space();
void dump_mem_info();
void ulo_show_current_time();
