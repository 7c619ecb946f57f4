// Patch generators of the package builder: the installer's bsdiff variant
// ("BSDIFF40" with LZMA-coded diff and extra streams), its image diff
// ("IMGDIFF2") and ".lzma" files as the installer re-encodes them.
//
// Every generator is deterministic: the same inputs and options give the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace patchgen {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Literal-context settings of the two streams. The format has one property block
// for both, so a patch uses one setting for the diff and the extra stream alike.
struct StreamSetting {
  int lc = 3, lp = 0, pb = 2;
  bool operator==(const StreamSetting &) const = default;
};

struct BsdiffOptions {
  // Upper bound of the streams' dictionary: the device holds two decoders with
  // a dictionary each while it applies the patch.
  uint32_t dict_cap = 4u << 20;
  // The dictionary the builder wants below the cap: on firmware pairs a larger
  // one shrinks the patch by well under 1 % while each of the two encoders
  // needs about ten bytes per dictionary byte. The streams' dictionary is the
  // extra block's length within these bounds, at least the diff coder's window
  // (64 KiB, or the target's length rounded up when shorter).
  uint32_t dict_preferred = 512u << 10;
  // How many bytes more than the current alignment a new match must cover to
  // start a new triple. 0: 8, as bsdiff does, and 32 as well when the control
  // data comes out a quarter of the patch or more; the smaller patch is kept.
  int64_t switch_gain = 0;
  // Triples weighed against what they cost the patch: one whose match costs less
  // re-diffed under the alignment before is folded into the triple before, and a
  // run of 8 or more changed bytes in a diff stretch goes to the extra block.
  // false: bsdiff 4.3's triples as its scan finds them.
  bool costed_cover = true;
  // Settings coded side by side; the patch takes the one whose two streams come
  // out shortest (the first on a tie). No one setting wins everywhere: pb 0 takes
  // the diff block of most programs and libraries best (their changes fall at any
  // byte), and a 32-bit ARM kernel wants its 4-byte positions (lp 2, pb 2). Each
  // setting costs one more diff coder beside the scan (about 2 MB). An extra
  // block over 256 KiB is tried on a sample of it. Empty, or a setting with
  // lc + lp above 4 (the device's decoder tables grow with them) or pb above 4:
  // nothing is made.
  std::vector<StreamSetting> settings = {{2, 0, 0}, {0, 2, 2}};
};

// Returns the patch, or nothing when an input is too large for the format's
// 32-bit lengths (2 GiB).
std::optional<Bytes> bsdiff_generate(ByteView old_data, ByteView new_data,
                                     const BsdiffOptions &options = {});

struct ImgdiffOptions {
  uint32_t split_size = 1u << 20;
  // Every chunk's source range starts at or after its own segment's start, so
  // the target can be written over the source segment by segment.
  bool in_place = false;
  BsdiffOptions bsdiff;
};

std::optional<Bytes> imgdiff_generate(ByteView old_data, ByteView new_data,
                                      const ImgdiffOptions &options);

struct LzmaFileSettings {
  int lc = 3;
  int lp = 0;
  int pb = 2;
  // Written to the header as given; coding uses it with bit 0 cleared.
  uint32_t dict_field = 1u << 23;
};

// The ".lzma" file that the installer's lzma_encode writes for this data after
// decoding a file of these settings. Nothing when the settings are out of range
// or the installer could not reproduce the file (coded form above twice the data).
std::optional<Bytes> lzma_file_write(ByteView data, const LzmaFileSettings &settings);

// Length of data as raw deflate at level (9: as a zip entry stores it); data's
// own length when deflate fails.
size_t deflated_size(ByteView data, int level = 9);

// The dictionary size for streams of these lengths: the longest rounded up to a
// size the decoder keeps (2^n or 3 * 2^n, at least 4 KiB), at most cap.
uint32_t stream_dict_size(uint64_t longest, uint32_t cap);

}  // namespace patchgen
