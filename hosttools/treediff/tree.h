// File trees for the file-list method: a folder on the host, or a tar or cpio
// archive (any compression libarchive reads). Owners, groups, modes and link
// targets come from the archive itself, or from lstat for a folder.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace treediff {

using Bytes = std::vector<uint8_t>;

class TreeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Kind { file, folder, link };

struct Node {
  Kind kind = Kind::file;
  uint32_t mode = 0;  // permission bits with setuid, setgid and sticky
  uint32_t uid = 0, gid = 0;
  Bytes content;       // a file's data
  std::string target;  // a link's target text
  bool operator==(const Node &) const = default;
};

// Paths relative to the tree's top, no leading or trailing "/", in byte order.
// Folders that an archive only implies are present with mode 755, owner 0.
using Tree = std::map<std::string, Node>;

// Reads a folder (when `path` is one) or an archive. Refuses entries that are
// neither file, folder nor symbolic link, names with "." or ".." components and
// entries below something that is not a folder.
Tree read_tree(const std::string &path);

// Adds the folders that the paths imply (an archive need not list them) and
// checks that every entry's parent is a folder. `source` names the tree in errors.
void complete_tree(Tree &tree, const std::string &source);

}  // namespace treediff
