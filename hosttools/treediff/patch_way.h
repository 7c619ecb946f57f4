// How one changed file travels in a file list: whole ("A") or as a patch ("M")
// the device applies in one of three ways, chosen by the file's name and the
// patch header:
//   lzma      name ends in ".lzma": image diff of the decoded contents; the device
//             re-encodes with the old file's settings
//   in_memory "BSDIFF40": old, new and patch in memory at once
//   in_place  "IMGDIFF2" of several chunks: the file is rewritten segment by
//             segment and a power cut resumes at the segment it stopped in
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hosttools/patchgen/patchgen.h"

namespace treediff {

using patchgen::ByteView;
using patchgen::Bytes;

enum class Way { add, lzma, in_memory, in_place };
const char *way_name(Way way);

struct WayOptions {
  // What the device may hold while it patches one file.
  uint64_t memory_budget = 8u << 20;
  patchgen::BsdiffOptions bsdiff;
  // The image-diff generator; tests put in faulty ones to see the proof refuse them.
  std::function<std::optional<Bytes>(ByteView, ByteView, const patchgen::ImgdiffOptions &)> imgdiff =
      patchgen::imgdiff_generate;
};

struct Choice {
  Way way = Way::add;
  Bytes patch;  // empty for Way::add
  uint32_t split_size = 0;  // Way::in_place
};

// The cheapest valid way for a file whose content changed (or not: then "A").
// `name` is the file's last path component. `allow_add` false (the file cannot
// travel whole) gives any valid patch, or nothing when there is none.
std::optional<Choice> choose_way(const std::string &name, ByteView old_data, ByteView new_data,
                                 const WayOptions &options, bool allow_add = true);

// Device memory for a whole-file patch: old + new + patch + its two decoder dictionaries.
uint64_t in_memory_patch_memory(ByteView old_data, ByteView new_data, ByteView patch);

// Applies a several-chunk image diff as the device rewrites a file in place: from
// the start, and from every segment k onwards on the content a power cut leaves
// (new before k * split, old from there). True when every run gives new_data.
bool proves_in_place(ByteView old_data, ByteView new_data, ByteView patch);

// Decodes a ".lzma" file the way the device does; nothing when it would fail.
struct LzmaDecoded {
  Bytes data;
  patchgen::LzmaFileSettings settings;
};
std::optional<LzmaDecoded> lzma_file_read(ByteView file);

}  // namespace treediff
