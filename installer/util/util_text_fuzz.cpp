// Fuzzes the text helpers that need no file system: shell_word must give back
// exactly its input when the shell reads the word, and split_file_extension
// must split without losing or inventing characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "installer/util/file_helpers.h"
#include "installer/util/shell_cmd.h"

namespace {

// Reads a word the way a POSIX shell does for the only forms that may appear:
// single-quoted runs and backslash-escaped characters. Anything else outside
// quotes would be interpreted by the shell, so it fails the check.
bool unquote(const std::string &word, std::string *out) {
  size_t i = 0;
  while (i < word.size()) {
    char c = word[i];
    if (c == '\'') {
      size_t end = word.find('\'', i + 1);
      if (end == std::string::npos) return false;
      out->append(word, i + 1, end - i - 1);
      i = end + 1;
    } else if (c == '\\' && i + 1 < word.size()) {
      out->push_back(word[i + 1]);
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A path is a C string: it ends at the first NUL.
  std::string path(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

  std::string word = shell_word(path);
  std::string back;
  if (!unquote(word, &back)) std::abort();
  std::string expected = (!path.empty() && path[0] == '-') ? "./" + path : path;
  if (back != expected) std::abort();

  char base[256];
  char ext[64];
  split_file_extension(path.c_str(), base, ext);
  if (std::strlen(base) > 255 || std::strlen(ext) > 63) std::abort();
  if (path.size() < 64 && std::string(base) + ext != path) std::abort();
  if (ext[0] != '\0' && (ext[0] != '.' || std::strchr(ext + 1, '.') != nullptr)) std::abort();
  return 0;
}
