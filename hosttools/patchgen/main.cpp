// patchgen: the package builder's patch generators as a command.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "hosttools/patchgen/patchgen.h"
#include "hosttools/toolcli/tool_cli.h"

namespace {

const char kUsage[] =
    "usage: patchgen bsdiff OLD NEW PATCH [--dict-cap BYTES] [--settings LC/LP/PB,...]\n"
    "       patchgen imgdiff OLD NEW PATCH [--split BYTES] [--in-place] [--dict-cap BYTES]\n"
    "                [--settings LC/LP/PB,...]\n"
    "       patchgen lzma PLAIN OUT.lzma [--lc N] [--lp N] [--pb N] [--dict BYTES]\n"
    "       patchgen --help | --version\n";

// Opens at the end, so that tellg gives the length, then goes back to the start to read. An empty
// file succeeds with no bytes; a read that comes up short sets the stream's fail state and returns
// false.
bool read_file(const char *path, patchgen::Bytes &out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  // Sized up front: growing the buffer would double the builder's peak memory.
  out.resize(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(out.data()), std::streamsize(out.size()));
  return bool(in);
}

// The stream is closed before its state is tested, because buffered bytes may fail to reach the
// disk only then. A failed open also ends up as false, since the state stays failed through write
// and close.
bool write_file(const char *path, const patchgen::Bytes &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
  out.close();
  return bool(out);
}

// Accepts the text only if all of it is one number up to max. The minus is refused because
// strtoull would wrap it to a huge value. value is set even on failure, so callers must look at
// the result first.
bool parse_number(const char *text, unsigned long long max, unsigned long long &value) {
  char *end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && *text != '-' && value <= max;
}

// "3/0/2,1/0/0": the streams' settings to try, lc + lp at most 4, pb at most 4.
bool parse_settings(const std::string &text, std::vector<patchgen::StreamSetting> &out) {
  out.clear();
  size_t at = 0;
  // At at == size the loop still runs once, so an empty text or a trailing comma gives an empty
  // item, which sscanf refuses. After the last real item at is size + 1 and the loop ends.
  while (at <= text.size()) {
    const size_t end = std::min(text.find(',', at), text.size());
    int lc = -1, lp = -1, pb = -1, used = 0;
    const std::string one = text.substr(at, end - at);
    // A width of 1 takes a single digit per field, which also rules out negative values. %n stores
    // how far the match got: for "3/0/2x" that is 5 of 6 characters, so the item is refused.
    if (std::sscanf(one.c_str(), "%1d/%1d/%1d%n", &lc, &lp, &pb, &used) != 3 ||
        size_t(used) != one.size() || lc + lp > 4 || pb > 4)
      return false;
    out.push_back({lc, lp, pb});
    at = end + 1;
  }
  return true;
}

int usage_error(const std::string &why) { return toolcli::usage_error("patchgen", why); }

constexpr std::string_view kCommands[] = {"bsdiff", "imgdiff", "lzma"};

// One option with a number: where it applies and the values it takes.
struct NumberOption {
  const char *name;
  const char *commands;  // the commands it belongs to, space-separated
  // Both bounds are allowed values. range repeats them in words by hand, so the two have to be
  // changed together.
  unsigned long long min, max;
  const char *range;     // the rule, as the message states it
};

// Each row also needs its branch in the assignments in main, where a name without one would end up
// in the dictionary size. The upper bounds keep the values within the types they are cast to
// there.
constexpr NumberOption kOptions[] = {
    {"--dict-cap", "bsdiff imgdiff", 4096, 1ull << 27, "from 4096 to 134217728 bytes"},
    {"--split", "imgdiff", 1, 0xffffffffu, "from 1 to 4294967295 bytes"},
    {"--switch-gain", "bsdiff imgdiff", 1, 1u << 20, "from 1 to 1048576 bytes"},
    {"--lc", "lzma", 0, 8, "from 0 to 8"},
    {"--lp", "lzma", 0, 4, "from 0 to 4"},
    {"--pb", "lzma", 0, 4, "from 0 to 4"},
    {"--dict", "lzma", 0, 0xffffffffu, "from 0 to 4294967295 bytes"},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0)
    return toolcli::print_version("patchgen",
                                  "writes BSDIFF40 patches (LZMA-coded streams), IMGDIFF2 image diffs and .lzma files "
                                  "as the installer applies and re-encodes them");
  if (argc < 2) return usage_error("no command given");
  const std::string cmd = argv[1];
  if (cmd != "bsdiff" && cmd != "imgdiff" && cmd != "lzma") {
    if (cmd.starts_with("-")) return usage_error(std::string("unknown option '").append(cmd).append("'"));
    return toolcli::unknown_command("patchgen", cmd, kCommands);
  }
  patchgen::ImgdiffOptions img;
  patchgen::LzmaFileSettings lzma;
  // Index of the first option: program, command and two paths for lzma, three paths for the
  // others.
  const int fixed = cmd == "lzma" ? 4 : 5;
  if (argc < fixed)
    return usage_error(cmd + (cmd == "lzma" ? " needs PLAIN and OUT.lzma" : " needs OLD, NEW and PATCH"));
  for (int i = fixed; i < argc; i++) {
    const std::string opt = argv[i];
    // With another command, --in-place falls through to the table, which does not list it, and is
    // reported as unknown; so is --settings with lzma.
    if (opt == "--in-place" && cmd == "imgdiff") {
      img.in_place = true;
      continue;
    }
    if (opt == "--settings" && cmd != "lzma") {
      if (i + 1 >= argc) return usage_error(opt + " needs a value");
      if (!parse_settings(argv[++i], img.bsdiff.settings))
        return usage_error(std::string("--settings takes LC/LP/PB,... with lc + lp at most 4 and pb at most 4, not '") +
                           argv[i] + "'");
      continue;
    }
    const NumberOption *o = nullptr;
    for (const NumberOption &candidate : kOptions)
      if (opt == candidate.name) o = &candidate;
    if (o == nullptr) return usage_error("unknown option '" + opt + "'");
    // The spaces around both strings make this a match of whole words.
    if ((" " + std::string(o->commands) + " ").find(" " + cmd + " ") == std::string::npos)
      return usage_error(opt + " is not an option of " + cmd);
    if (i + 1 >= argc) return usage_error(opt + " needs a value");
    const char *arg = argv[++i];
    unsigned long long v = 0;
    // parse_number checks only the upper bound, so the lower one is tested here.
    if (!parse_number(arg, o->max, v) || v < o->min)
      return usage_error(opt + " takes a whole number " + o->range + ", not '" + arg + "'");
    if (opt == "--dict-cap") img.bsdiff.dict_cap = uint32_t(v);
    else if (opt == "--split") img.split_size = uint32_t(v);
    else if (opt == "--switch-gain") img.bsdiff.switch_gain = int64_t(v);
    else if (opt == "--lc") lzma.lc = int(v);
    else if (opt == "--lp") lzma.lp = int(v);
    else if (opt == "--pb") lzma.pb = int(v);
    else lzma.dict_field = uint32_t(v);
  }

  // No file is touched until every option has been accepted.
  patchgen::Bytes first, second;
  if (!read_file(argv[2], first)) {
    std::fprintf(stderr, "patchgen: cannot read %s\n", argv[2]);
    return 1;
  }
  std::optional<patchgen::Bytes> out;
  // For lzma the second path is the output; for the other two it is NEW, and the output path moves
  // to argv[4].
  const char *out_path = argv[3];
  if (cmd == "lzma") {
    out = patchgen::lzma_file_write(first, lzma);
  } else {
    if (!read_file(argv[3], second)) {
      std::fprintf(stderr, "patchgen: cannot read %s\n", argv[3]);
      return 1;
    }
    out_path = argv[4];
    // bsdiff gets only the nested settings, the same ones imgdiff carries, so options common to
    // both are stored in one place.
    out = cmd == "bsdiff" ? patchgen::bsdiff_generate(first, second, img.bsdiff)
                          : patchgen::imgdiff_generate(first, second, img);
  }
  if (!out) {
    std::fprintf(stderr, "patchgen: %s cannot be made from these inputs\n", cmd.c_str());
    return 1;
  }
  // The output is opened only once the result is complete, so a failed generation leaves an
  // existing file as it was.
  if (!write_file(out_path, *out)) {
    std::fprintf(stderr, "patchgen: cannot write %s\n", out_path);
    return 1;
  }
  return 0;
}
