// Whether old/new ".lzma" pairs qualify for an "M" line: the builder's own check
// (treediff::choose_way on a file named *.lzma), with the reason when a pair does
// not: the device cannot decode a side, or its re-encoding of the new content
// with the old file's settings differs from the new file.
//
//   bench_lzma_check OLD.lzma NEW.lzma [OLD NEW ...]
//
// One line per pair, tab-separated: yes|no, the way the builder chose, the reason.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "hosttools/patchgen/patchgen.h"
#include "hosttools/treediff/patch_way.h"

namespace {

using treediff::Bytes;
using treediff::ByteView;

bool read_file(const char *path, Bytes &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

uint64_t le64(ByteView b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
  return v;
}

// Why the device's decoder refuses a file that lzma_file_read gave nothing for.
std::string undecodable(ByteView file) {
  if (file.size() < 13) return "shorter than the 13-byte header";
  if (le64(file, 5) == UINT64_MAX) return "size field unknown (end-marker stream, -eos)";
  if (le64(file, 5) > 0x7fffffff) return "size field above 2 GiB";
  uint32_t dict = uint32_t(file[1]) | uint32_t(file[2]) << 8 | uint32_t(file[3]) << 16 | uint32_t(file[4]) << 24;
  if ((dict & ~1u) > (1u << 27)) return "dictionary above the device's 128 MiB";
  if (file[0] >= 9 * 5 * 5) return "bad lc/lp/pb byte";
  return "stream does not decode to the header's size";
}

std::string check(ByteView old_file, ByteView new_file, bool &qualifies) {
  qualifies = false;
  auto old_plain = treediff::lzma_file_read(old_file);
  if (!old_plain) return "old file: " + undecodable(old_file);
  auto new_plain = treediff::lzma_file_read(new_file);
  if (!new_plain) return "new file: " + undecodable(new_file);
  if (new_plain->data.empty()) return "new content empty";
  auto again = patchgen::lzma_file_write(new_plain->data, old_plain->settings);
  if (!again) return "device encoder refuses (coded form above twice the data)";
  if (std::ranges::equal(*again, new_file)) {
    qualifies = true;
    return "re-encoding equal";
  }
  const size_t n = std::min(again->size(), new_file.size());
  const size_t at = size_t(std::mismatch(again->begin(), again->begin() + long(n), new_file.begin()).first -
                           again->begin());
  char why[160];
  if (at < 13)
    std::snprintf(why, sizeof why, "header differs at byte %zu", at);
  else
    std::snprintf(why, sizeof why, "re-encoded stream differs from byte %zu on (%zu vs %zu bytes)", at - 13,
                  again->size(), new_file.size());
  return why;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || (argc - 1) % 2 != 0) {
    std::fprintf(stderr, "usage: bench_lzma_check OLD.lzma NEW.lzma [OLD NEW ...]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    Bytes old_file, new_file;
    if (!read_file(argv[i], old_file) || !read_file(argv[i + 1], new_file)) {
      std::fprintf(stderr, "bench_lzma_check: cannot read %s or %s\n", argv[i], argv[i + 1]);
      return 1;
    }
    bool qualifies = false;
    const std::string why = check(old_file, new_file, qualifies);
    auto choice = treediff::choose_way("file.lzma", old_file, new_file, treediff::WayOptions{});
    std::printf("%s\t%s\t%s\n", qualifies ? "yes" : "no", treediff::way_name(choice ? choice->way : treediff::Way::add),
                why.c_str());
    std::fflush(stdout);
  }
  return 0;
}
