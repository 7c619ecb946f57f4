// patchgen: the package builder's patch generators as a command.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hosttools/patchgen/patchgen.h"

namespace {

const char kUsage[] =
    "usage: patchgen bsdiff OLD NEW PATCH [--dict-cap BYTES]\n"
    "       patchgen imgdiff OLD NEW PATCH [--split BYTES] [--in-place] [--dict-cap BYTES]\n"
    "       patchgen lzma PLAIN OUT.lzma [--lc N] [--lp N] [--pb N] [--dict BYTES]\n";

bool read_file(const char *path, patchgen::Bytes &out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  // Sized up front: growing the buffer would double the builder's peak memory.
  out.resize(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(out.data()), std::streamsize(out.size()));
  return bool(in);
}

bool write_file(const char *path, const patchgen::Bytes &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
  out.close();
  return bool(out);
}

bool parse_number(const char *text, unsigned long long max, unsigned long long &value) {
  char *end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && value <= max;
}

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return usage();
  const std::string cmd = argv[1];
  patchgen::ImgdiffOptions img;
  patchgen::LzmaFileSettings lzma;
  const int fixed = cmd == "lzma" ? 4 : 5;
  if (argc < fixed || (cmd != "bsdiff" && cmd != "imgdiff" && cmd != "lzma")) return usage();
  for (int i = fixed; i < argc; i++) {
    const std::string opt = argv[i];
    unsigned long long v = 0;
    if (opt == "--in-place" && cmd == "imgdiff") {
      img.in_place = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char *arg = argv[++i];
    if (opt == "--dict-cap" && cmd != "lzma" && parse_number(arg, 1ull << 27, v) && v >= 4096)
      img.bsdiff.dict_cap = uint32_t(v);
    else if (opt == "--split" && cmd == "imgdiff" && parse_number(arg, 0xffffffffu, v) && v > 0)
      img.split_size = uint32_t(v);
    else if (opt == "--lc" && cmd == "lzma" && parse_number(arg, 8, v))
      lzma.lc = int(v);
    else if (opt == "--lp" && cmd == "lzma" && parse_number(arg, 4, v))
      lzma.lp = int(v);
    else if (opt == "--pb" && cmd == "lzma" && parse_number(arg, 4, v))
      lzma.pb = int(v);
    else if (opt == "--dict" && cmd == "lzma" && parse_number(arg, 0xffffffffu, v))
      lzma.dict_field = uint32_t(v);
    else
      return usage();
  }

  patchgen::Bytes first, second;
  if (!read_file(argv[2], first)) {
    std::fprintf(stderr, "patchgen: cannot read %s\n", argv[2]);
    return 1;
  }
  std::optional<patchgen::Bytes> out;
  const char *out_path = argv[3];
  if (cmd == "lzma") {
    out = patchgen::lzma_file_write(first, lzma);
  } else {
    if (!read_file(argv[3], second)) {
      std::fprintf(stderr, "patchgen: cannot read %s\n", argv[3]);
      return 1;
    }
    out_path = argv[4];
    out = cmd == "bsdiff" ? patchgen::bsdiff_generate(first, second, img.bsdiff)
                          : patchgen::imgdiff_generate(first, second, img);
  }
  if (!out) {
    std::fprintf(stderr, "patchgen: %s cannot be made from these inputs\n", cmd.c_str());
    return 1;
  }
  if (!write_file(out_path, *out)) {
    std::fprintf(stderr, "patchgen: cannot write %s\n", out_path);
    return 1;
  }
  return 0;
}
