#include "hosttools/treediff/patch_way.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "hosttools/treediff/quiet_stdout.h"
#include "installer/patch/imgpatch.h"

namespace treediff {

namespace {

constexpr uint32_t kMaxDictSize = 1u << 27;  // the device's decoder limit
constexpr uint64_t kMaxLength = 0x7fffffff;
// Segment sizes tried for an in-place patch, largest (fewest chunks) first.
constexpr uint32_t kInPlaceSplits[] = {1u << 20, 256u << 10, 64u << 10, 16u << 10};

uint32_t le32(ByteView b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// One segment as the device builds it, from the whole current file.
std::optional<Bytes> apply_segment(ByteView current, ByteView patch, uint32_t seg) {
  static const unsigned char none = 0;
  unsigned char *out = nullptr;
  size_t size = 0;
  int r = ApplyImagePatch(current.empty() ? &none : current.data(), current.size(), patch.data(), patch.size(), &out,
                          &size, static_cast<int>(seg));
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(out, std::free);
  if (r != 0) return std::nullopt;
  return Bytes(out, out + size);
}

struct ImgdiffShape {
  uint32_t split = 0, count = 0;
  uint64_t largest_dict = 0;  // of the chunks' bsdiff streams
};

std::optional<ImgdiffShape> imgdiff_shape(ByteView patch) {
  if (patch.size() < kImgdiffHeaderSize || std::memcmp(patch.data(), kImgdiffMagic, 8) != 0) return std::nullopt;
  ImgdiffShape s{le32(patch, 8), le32(patch, 12), 0};
  size_t pos = kImgdiffHeaderSize;
  for (uint32_t i = 0; i < s.count; ++i) {
    if (patch.size() - pos < 4) return std::nullopt;
    const uint32_t type = le32(patch, pos);
    if (type == kImgdiffChunkNormal) {
      if (patch.size() - pos < kImgdiffNormalRecordSize) return std::nullopt;
      const size_t at = le32(patch, pos + 20);
      if (at > patch.size() || patch.size() - at < 37) return std::nullopt;
      s.largest_dict = std::max<uint64_t>(s.largest_dict, le32(patch, at + 33));
      pos += kImgdiffNormalRecordSize;
    } else if (type == kImgdiffChunkRaw) {
      if (patch.size() - pos < kImgdiffRawHeadSize) return std::nullopt;
      const size_t n = le32(patch, pos + 4);
      if (patch.size() - pos - kImgdiffRawHeadSize < n) return std::nullopt;
      pos += kImgdiffRawHeadSize + n;
    } else {
      return std::nullopt;
    }
  }
  return s;
}

// Every chunk applied to the whole source and the segments joined, as the device
// does for a ".lzma" file's decoded content.
bool proves_joined(ByteView old_data, ByteView new_data, ByteView patch) {
  std::optional<ImgdiffShape> shape = imgdiff_shape(patch);
  if (!shape) return false;
  QuietStdout quiet;
  Bytes joined;
  for (uint32_t k = 0; k < shape->count; ++k) {
    std::optional<Bytes> seg = apply_segment(old_data, patch, k);
    if (!seg) return false;
    joined.insert(joined.end(), seg->begin(), seg->end());
  }
  return std::equal(joined.begin(), joined.end(), new_data.begin(), new_data.end());
}

bool ends_with(const std::string &s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::optional<Choice> lzma_way(ByteView old_data, ByteView new_data, const WayOptions &options) {
  std::optional<LzmaDecoded> old_plain = lzma_file_read(old_data);
  std::optional<LzmaDecoded> new_plain = lzma_file_read(new_data);
  if (!old_plain || !new_plain || new_plain->data.empty()) return std::nullopt;
  // The device writes the new file itself, with the old file's settings: only a
  // new file that this gives byte for byte can be patched.
  std::optional<Bytes> rewritten = patchgen::lzma_file_write(new_plain->data, old_plain->settings);
  if (!rewritten || !std::equal(rewritten->begin(), rewritten->end(), new_data.begin(), new_data.end()))
    return std::nullopt;
  patchgen::ImgdiffOptions img;
  img.split_size = static_cast<uint32_t>(new_plain->data.size());
  img.bsdiff = options.bsdiff;
  std::optional<Bytes> patch = options.imgdiff(old_plain->data, new_plain->data, img);
  if (!patch || !proves_joined(old_plain->data, new_plain->data, *patch)) return std::nullopt;
  return Choice{Way::lzma, std::move(*patch), img.split_size};
}

std::optional<Choice> in_memory_way(ByteView old_data, ByteView new_data, const WayOptions &options) {
  if (old_data.size() + new_data.size() > options.memory_budget) return std::nullopt;
  std::optional<Bytes> patch = patchgen::bsdiff_generate(old_data, new_data, options.bsdiff);
  if (!patch || in_memory_patch_memory(old_data, new_data, *patch) > options.memory_budget) return std::nullopt;
  return Choice{Way::in_memory, std::move(*patch), 0};
}

std::optional<Choice> in_place_way(ByteView old_data, ByteView new_data, const WayOptions &options) {
  // The device holds the whole current file, the patch, the segment it keeps as
  // a backup and the one it builds, and the chunk's two decoder dictionaries.
  const uint64_t file = std::max(old_data.size(), new_data.size());
  for (uint32_t split : kInPlaceSplits) {
    if (split >= new_data.size() || file + 2ull * split > options.memory_budget) continue;
    patchgen::ImgdiffOptions img;
    img.split_size = split;
    img.in_place = true;
    img.bsdiff = options.bsdiff;
    std::optional<Bytes> patch = options.imgdiff(old_data, new_data, img);
    if (!patch) continue;
    std::optional<ImgdiffShape> shape = imgdiff_shape(*patch);
    if (!shape || shape->count < 2) continue;
    if (file + patch->size() + 2ull * split + 2 * shape->largest_dict > options.memory_budget) continue;
    if (!proves_in_place(old_data, new_data, *patch)) continue;
    return Choice{Way::in_place, std::move(*patch), split};
  }
  return std::nullopt;
}

}  // namespace

const char *way_name(Way way) {
  switch (way) {
    case Way::add: return "whole file";
    case Way::lzma: return "lzma image diff";
    case Way::in_memory: return "bsdiff";
    case Way::in_place: return "in-place image diff";
  }
  return "?";
}

uint64_t in_memory_patch_memory(ByteView old_data, ByteView new_data, ByteView patch) {
  const uint64_t dict = patch.size() >= 37 ? le32(patch, 33) : 0;
  return old_data.size() + new_data.size() + patch.size() + 2 * dict;
}

bool proves_in_place(ByteView old_data, ByteView new_data, ByteView patch) {
  std::optional<ImgdiffShape> shape = imgdiff_shape(patch);
  if (!shape || shape->split == 0 || shape->count == 0) return false;
  const uint64_t split = shape->split, count = shape->count;
  // Every segment but the last is exactly split bytes long.
  if ((count - 1) * split >= new_data.size() || count * split < new_data.size()) return false;
  auto expected = [&](uint64_t k) {
    const size_t from = static_cast<size_t>(k * split);
    return new_data.subspan(from, std::min<size_t>(static_cast<size_t>(split), new_data.size() - from));
  };
  QuietStdout quiet;

  // Straight through: each segment is written over the current file before the next is built.
  Bytes current(old_data.begin(), old_data.end());
  for (uint64_t k = 0; k < count; ++k) {
    std::optional<Bytes> seg = apply_segment(current, patch, static_cast<uint32_t>(k));
    if (!seg || !std::ranges::equal(*seg, expected(k))) return false;
    const size_t at = static_cast<size_t>(k * split);
    if (current.size() < at + seg->size()) current.resize(at + seg->size());
    std::copy(seg->begin(), seg->end(), current.begin() + static_cast<long>(at));
  }
  current.resize(new_data.size());
  if (!std::ranges::equal(current, new_data)) return false;

  // Resumed at segment k after a cut: new data before k * split, old data from there.
  // Segment k built from that content equals the target, so the content before
  // k + 1 is the resumption state of k + 1: every run from k on reaches new_data.
  for (uint64_t k = 1; k < count; ++k) {
    const size_t at = static_cast<size_t>(k * split);
    Bytes state(new_data.begin(), new_data.begin() + static_cast<long>(at));
    if (at < old_data.size()) state.insert(state.end(), old_data.begin() + static_cast<long>(at), old_data.end());
    std::optional<Bytes> seg = apply_segment(state, patch, static_cast<uint32_t>(k));
    if (!seg || !std::ranges::equal(*seg, expected(k))) return false;
  }
  return true;
}

std::optional<LzmaDecoded> lzma_file_read(ByteView file) {
  if (file.size() < 13) return std::nullopt;
  const unsigned d = file[0];
  LzmaDecoded out;
  out.settings.pb = static_cast<int>(d / 45);
  out.settings.lp = static_cast<int>(d % 45 / 9);
  out.settings.lc = static_cast<int>(d % 45 % 9);
  out.settings.dict_field = le32(file, 1);
  const size_t expected = le32(file, 5);

  // The device decodes with the property block its encoder writes for these settings.
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 9;
  props.dictSize = out.settings.dict_field & ~1u;
  props.fb = 273;
  props.lc = out.settings.lc;
  props.lp = out.settings.lp;
  props.pb = out.settings.pb;
  if (props.dictSize > kMaxDictSize) return std::nullopt;
  ISzAlloc alloc = {[](void *, size_t n) { return n == 0 ? nullptr : std::malloc(n); },
                    [](void *, void *p) { std::free(p); }};
  unsigned char block[LZMA_PROPS_SIZE];
  {
    CLzmaEncHandle enc = LzmaEnc_Create(&alloc);
    if (enc == nullptr) return std::nullopt;
    SizeT block_size = sizeof block;
    const bool ok = LzmaEnc_SetProps(enc, &props) == SZ_OK && LzmaEnc_WriteProperties(enc, block, &block_size) == SZ_OK;
    LzmaEnc_Destroy(enc, &alloc, &alloc);
    if (!ok) return std::nullopt;
  }
  if (expected > kMaxLength) return std::nullopt;
  out.data.resize(expected);
  SizeT out_len = expected, in_len = file.size() - 13;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  static unsigned char none;
  SRes res = LzmaDecode(expected != 0 ? out.data.data() : &none, &out_len, file.data() + 13, &in_len, block,
                        LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &alloc);
  if (res != SZ_OK || status == LZMA_STATUS_NOT_FINISHED || out_len != expected) return std::nullopt;
  return out;
}

std::optional<Choice> choose_way(const std::string &name, ByteView old_data, ByteView new_data,
                                 const WayOptions &options, bool allow_add) {
  const bool same = std::ranges::equal(old_data, new_data);
  std::optional<Choice> best;
  auto consider = [&](std::optional<Choice> c) {
    if (c && (!best || c->patch.size() < best->patch.size())) best = std::move(c);
  };
  if (!same && old_data.size() <= kMaxLength && new_data.size() <= kMaxLength) {
    if (ends_with(name, ".lzma")) {
      // The device takes the ".lzma" way for every patch of such a file.
      consider(lzma_way(old_data, new_data, options));
    } else {
      consider(in_memory_way(old_data, new_data, options));
      // In place only when the whole way does not fit: its chunks may not look
      // back, so it never beats a whole-file patch that fits.
      if (!best) consider(in_place_way(old_data, new_data, options));
    }
  }
  if (!allow_add) return best;
  if (best && best->patch.size() < patchgen::deflated_size(new_data)) return best;
  return Choice{};
}

}  // namespace treediff
