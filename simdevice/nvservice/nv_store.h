// Settings store of the simulated NV service: one text file per settings file
// ("cfg", ...) in a folder, one "key=value" line per setting. Keys hold no '='
// and no line end, values no line end. The file is read again on every request,
// so a test may edit it between requests; a write replaces it atomically (new
// file, fsync, rename, fsync of the folder), so a power cut leaves either the old
// or the new settings, never a half-written file.
#pragma once

#include <string>
#include <string_view>

enum class NvStoreStatus { ok, not_found, bad_name, io_error };

// Settings file names come from any process on the device: only plain names
// (no '/', not "." or "..", not empty) map to a file of the folder.
bool nv_store_file_name_ok(std::string_view file);
bool nv_store_key_ok(std::string_view key);
bool nv_store_value_ok(std::string_view value);

NvStoreStatus nv_store_get(const std::string &dir, std::string_view file, std::string_view key,
                           std::string *value);
NvStoreStatus nv_store_set(const std::string &dir, std::string_view file, std::string_view key,
                           std::string_view value);
