// Where zipped payloads go while they are unpacked: the archive is written to
// /tmp, extracted there with the outside unzip, and read back.
//
// The path builders clear the caller's buffer (size bytes) and fail when the
// path with its terminator does not fit.
#pragma once

#include <cstdint>

#include "installer/util/file_helpers.h"

inline constexpr const char *kZipTmpDir = "/tmp/";
// Extraction folder of one-file archives; emptied at the start of each use.
inline constexpr const char *kUnzipTmpDir = "/tmp/unzip_tmp/";

// "/tmp/<name>.zip"
int get_fs_zip_file_path(const char *name, char *buf, uint32_t size);
// The data backup file in the upgrade work folder.
int get_data_backup_file_path(char *buf, uint32_t size);
// "/tmp/<name>": the folder a file-system payload is extracted into.
int get_fs_unzip_root_path(const char *name, char *buf, uint32_t size);
// "<unzip root>/filelist"
int get_fs_filelist_file_path(const char *name, char *buf, uint32_t size);
// "<unzip root>/<patch>"; a patch name with a ".." component fails.
int get_fs_patch_file_path(const char *name, const char *patch, char *buf, uint32_t size);

// Whether a relative path has a ".." component.
bool has_parent_component(const char *path);

// Extracts a file-system payload into its unzip root, over any earlier
// extraction. Nothing is deleted here.
int decompress_zip_file(const char *zip, const char *name);
// Extracts a one-file archive and returns that file's bytes in a new buffer.
int decompress_zipped_file_to_memory(const char *zip, data_buffer *buf);
