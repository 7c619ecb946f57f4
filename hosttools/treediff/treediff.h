// The tree diff of a file-system partition: the file list that turns the old
// tree into the new one, and the zip payload that carries it with the whole
// files and patches its lines name.
//
// Line order: deletions (children before parents, reverse byte order of paths;
// a path whose kind changes is deleted here too), then "AD" (parents first),
// "A", "AL" and "M", each in byte order of paths. Owners and groups are written
// from the new tree but only modes are applied on the device, so an owner change
// alone gives no line.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "hosttools/pkgwriter/zip_payload.h"
#include "installer/package/delta_format.h"
#include "hosttools/treediff/filelist.h"
#include "hosttools/treediff/patch_way.h"
#include "hosttools/treediff/tree.h"

namespace treediff {

inline constexpr const char *kFileListName = "filelist";
inline constexpr const char *kPatchFolder = ".fota_patches";

struct DiffOptions {
  char hash_type = kHashTypeSha256;
  std::string mount_point;
  // Where the device unpacks the zip ("/tmp/<partition>"): every member's path
  // there must fit its 255-byte buffers. Empty: not checked.
  std::string payload_root;
  WayOptions ways;
  // Changed files diffed at once; 0: one per core, at most 4 (each holds its
  // pair's suffix array). The result does not depend on it.
  unsigned jobs = 0;
};

struct FileList {
  std::vector<Line> lines;
  std::string text;
  // "filelist" first, then the whole files and patches the lines name, by name.
  std::vector<pkgwriter::ZipEntry> entries;
  std::array<size_t, kOpCount> counts{};
  std::array<size_t, 4> ways{};  // changed files by Way
};

// Throws FileListError (naming the path) when the list cannot express the change.
FileList diff_trees(const Tree &old_tree, const Tree &new_tree, const DiffOptions &options);

// The payload: the entries as a deterministic zip archive.
Bytes file_list_zip(const FileList &list);

// Lowercase hex digest of the hash type.
std::string hex_digest(char hash_type, ByteView data);
size_t digest_chars(char hash_type);

}  // namespace treediff
