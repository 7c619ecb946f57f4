/*
 * Converts file change lists between records and text, with one operation per line and its fields
 * joined by ";". Writing goes record by record through format_line, while parse_list cuts a whole
 * text at its line breaks and hands each piece to parse_line. Both directions use the same tests
 * for fields, relative paths and digests, and throw FileListError at the first bad value instead
 * of returning a partial result. The length of a path together with its mount point is tested only
 * when writing, because the reader is not given a mount point.
 */
#include "hosttools/treediff/filelist.h"

#include <charconv>

namespace treediff {

namespace {

// Indexed by the numeric value of Op, so both tables must keep the order of that enum.
constexpr const char *kNames[kOpCount] = {"D", "DD", "AD", "A", "AL", "M"};
// The counts include the operation itself: D has 2 with its path, and M has 8 with path, patch
// name, two digests, mode, owner and group.
constexpr size_t kFieldCount[kOpCount] = {2, 2, 5, 6, 3, 8};

// The format has no escaping, so a ";" or line break inside a field would split it when read back.
bool plain_field(std::string_view s) {
  return !s.empty() && s.find_first_of(";\n") == std::string_view::npos;
}

// Looks at each part between slashes. "a//b" and "etc/" fail on an empty part, while "..x/f"
// passes because only the exact names "." and ".." are refused.
bool relative_components(std::string_view s) {
  if (s.empty() || s.front() == '/') return false;
  size_t at = 0;
  for (;;) {
    size_t slash = s.find('/', at);
    std::string_view part = s.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// Accepting lower case only gives each digest one spelling, so digests can be compared as plain
// strings.
bool lower_hex(std::string_view s, size_t chars) {
  if (s.size() != chars) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Writes octal without a leading zero: 0755 becomes "755" and 0 becomes "0". The limit keeps it to
// four digits, well within buf, and r.ptr marks the end because to_chars adds no terminator.
std::string mode_text(uint32_t mode) {
  if (mode > 07777) throw FileListError("mode " + std::to_string(mode) + " has bits beyond 07777");
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, mode, 8);
  return std::string(buf, r.ptr);
}

// The whole field must be digits of the base: from_chars takes no leading space, plus sign or
// prefix, and r.ptr exposes a tail as in "75x". 4294967296 fits in 16 characters but is refused as
// out of range for 32 bits.
uint32_t number(std::string_view s, int base, size_t max_chars, std::string_view what, std::string_view line) {
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || s.size() > max_chars || r.ec != std::errc() || r.ptr != s.data() + s.size())
    throw FileListError("bad " + std::string(what) + " '" + std::string(s) + "' in line '" + std::string(line) + "'");
  return v;
}

}  // namespace

const char *op_name(Op op) { return kNames[static_cast<int>(op)]; }

void check_path(const std::string &path, const std::string &mount_point) {
  auto refuse = [&](const std::string &why) { throw FileListError("path '" + path + "': " + why); };
  if (!plain_field(path)) refuse("empty, or holds \";\" or a line break");
  if (!relative_components(path)) refuse("has a leading \"/\" or an empty, \".\" or \"..\" component");
  if (path.size() > kMaxPathBytes) refuse("longer than " + std::to_string(kMaxPathBytes) + " bytes");
  // The 1 is the slash between the two: "/mnt/userfs" with a path of 20 bytes makes 11 + 1 + 20 =
  // 32.
  if (mount_point.size() + 1 + path.size() > kMaxFullPathBytes)
    refuse("with the mount point " + mount_point + " longer than " + std::to_string(kMaxFullPathBytes) + " bytes");
}

std::string format_line(const Line &l, const std::string &mount_point, size_t digest_chars) {
  check_path(l.path, mount_point);
  auto digest = [&](const std::string &d) {
    if (!lower_hex(d, digest_chars)) throw FileListError("path '" + l.path + "': bad digest '" + d + "'");
    return d;
  };
  auto attributes = [&] { return mode_text(l.mode) + ";" + std::to_string(l.uid) + ";" + std::to_string(l.gid); };
  std::string text = op_name(l.op);
  text += ";" + l.path;
  switch (l.op) {
    case Op::D:
    case Op::DD:
      break;
    case Op::AD:
      text += ";" + attributes();
      break;
    case Op::A:
      text += ";" + digest(l.digest) + ";" + attributes();
      break;
    case Op::AL:
      if (!plain_field(l.target) || l.target.size() > kMaxTargetBytes)
        throw FileListError("link '" + l.path + "': target '" + l.target +
                            "' is empty, holds \";\" or a line break, or is longer than " +
                            std::to_string(kMaxTargetBytes) + " bytes");
      text += ";" + l.target;
      break;
    case Op::M:
      if (!plain_field(l.patch_name) || !relative_components(l.patch_name))
        throw FileListError("path '" + l.path + "': bad patch name '" + l.patch_name + "'");
      if (l.old_digest == l.digest) throw FileListError("path '" + l.path + "': a patch must change the content");
      text += ";" + l.patch_name + ";" + digest(l.old_digest) + ";" + digest(l.digest) + ";" + attributes();
      break;
  }
  text += "\n";
  // The line break is already part of text here. parse_line gets its text without one and adds 1,
  // so both apply the same limit.
  if (text.size() > kMaxLineBytes)
    throw FileListError("path '" + l.path + "': its line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
  return text;
}

Line parse_line(std::string_view text, size_t digest_chars) {
  std::vector<std::string_view> f;
  // Yields at least one field even for empty text, so f[0] exists. A trailing ";" yields an empty
  // last field, which is refused below.
  for (size_t at = 0;;) {
    size_t semi = text.find(';', at);
    f.push_back(text.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  auto bad = [&](const std::string &why) -> FileListError {
    return FileListError(why + " in line '" + std::string(text) + "'");
  };
  int op = -1;
  for (int i = 0; i < kOpCount; ++i)
    if (f[0] == kNames[i]) op = i;
  if (op < 0) throw bad("unknown operation");
  // Has to come before any access by a fixed index: from here on f[1] and the positions used in
  // the switch exist.
  if (f.size() != kFieldCount[op]) throw bad("wrong field count");
  for (std::string_view field : f)
    if (!plain_field(field)) throw bad("empty field");
  if (text.size() + 1 > kMaxLineBytes) throw bad("too long");
  Line l;
  l.op = static_cast<Op>(op);
  l.path = f[1];
  if (!relative_components(l.path) || l.path.size() > kMaxPathBytes) throw bad("bad path");
  auto digest = [&](std::string_view d) {
    if (!lower_hex(d, digest_chars)) throw bad("bad digest");
    return std::string(d);
  };
  // at is the position of the mode, with owner and group right behind it: 2 for AD, 3 after the
  // digest of A, 5 after the patch name and two digests of M.
  auto attributes = [&](size_t at) {
    l.mode = number(f[at], 8, kMaxModeChars, "mode", text);
    l.uid = number(f[at + 1], 10, 16, "owner", text);
    l.gid = number(f[at + 2], 10, 16, "group", text);
  };
  switch (l.op) {
    case Op::D:
    case Op::DD:
      break;
    case Op::AD:
      attributes(2);
      break;
    case Op::A:
      l.digest = digest(f[2]);
      attributes(3);
      break;
    case Op::AL:
      l.target = f[2];
      if (l.target.size() > kMaxTargetBytes) throw bad("target too long");
      break;
    case Op::M:
      l.patch_name = f[2];
      if (!relative_components(l.patch_name)) throw bad("bad patch name");
      l.old_digest = digest(f[3]);
      l.digest = digest(f[4]);
      attributes(5);
      break;
  }
  return l;
}

// Empty text gives an empty list, but a blank line is an error, as its single empty field matches
// no operation. Requiring the final line break means that a list cut off in the middle of a line
// is refused.
std::vector<Line> parse_list(std::string_view text, size_t digest_chars) {
  std::vector<Line> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) throw FileListError("last line has no line break");
    lines.push_back(parse_line(text.substr(0, nl), digest_chars));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace treediff
