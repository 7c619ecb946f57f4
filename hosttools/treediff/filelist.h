// The file list of a file-system partition: one operation a line, fields
// separated by ";", read on the device with strtok (so no field may be empty).
//
//   D;path                      delete a file or link
//   DD;path                     delete a folder and everything in it
//   AD;path;mode;owner;group    create a folder (an existing one is kept), set its mode
//   A;path;digest;mode;owner;group                        whole file, in the zip as `path`
//   AL;path;target                                        symbolic link (replaces what is there)
//   M;path;patchname;old-digest;new-digest;mode;owner;group   patch, in the zip as `patchname`
//
// Modes are octal permission bits (setuid, setgid and sticky included), owner and
// group decimal, digests lowercase hex of the package's digest type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace treediff {

class FileListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Op { D, DD, AD, A, AL, M };
inline constexpr int kOpCount = 6;
const char *op_name(Op op);

struct Line {
  Op op = Op::D;
  std::string path;
  std::string target;      // AL
  std::string patch_name;  // M
  std::string old_digest;  // M
  std::string digest;      // A; M: the new digest
  uint32_t mode = 0, uid = 0, gid = 0;
};

// The device's bounds.
inline constexpr size_t kMaxLineBytes = 2046;  // with the "\n"
inline constexpr size_t kMaxPathBytes = 512;
inline constexpr size_t kMaxFullPathBytes = 255;  // mount point + "/" + path
inline constexpr size_t kMaxTargetBytes = 255;
inline constexpr size_t kMaxModeChars = 5;

// Checks a path the list names: relative, no empty, "." or ".." component, no
// ";" or line break, at most 512 bytes and at most 255 with the mount point.
// Throws FileListError naming the path.
void check_path(const std::string &path, const std::string &mount_point);

// The line with its "\n". Throws FileListError when a field cannot be written
// as the device reads it.
std::string format_line(const Line &line, const std::string &mount_point, size_t digest_chars);

// Reads one line (without "\n") back; strict: every field present and well formed.
Line parse_line(std::string_view text, size_t digest_chars);

// Every line of a list ending in "\n".
std::vector<Line> parse_list(std::string_view text, size_t digest_chars);

}  // namespace treediff
