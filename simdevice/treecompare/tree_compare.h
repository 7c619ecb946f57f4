// A file tree compared with the one it should be, for the device checks: the
// set of entries, each one's type, permission bits (the top folder's too),
// the bytes of regular files, link targets, device numbers and, when asked,
// owners. Links are never followed; hard links and times do not count.
#pragma once

#include <string>
#include <vector>

namespace simdevice {

struct TreeCompareOptions {
  bool owners = false;  // owners and groups count too
};

// The differences of tree from wanted, one line each, in path order:
//   extra PATH                 in tree only (a folder is one line)
//   missing PATH               in wanted only
//   type PATH: file, want link
//   mode PATH: 0644, want 0755
//   content PATH: 12 bytes, want 14 bytes   (or: same size)
//   target PATH: -> a, want -> b
//   device PATH: 1:3, want 1:5
//   owner PATH: 0:0, want 1000:100
// The top folder is ".". When an entry cannot be read, *why says which and
// why; the comparison stops there. "" in *why otherwise.
std::vector<std::string> compare_trees(const std::string &tree, const std::string &wanted,
                                       const TreeCompareOptions &options, std::string *why);

// For a report: the first max differences, one a line, and their count
// ("N differences"); the reason when the comparison stopped; "" when equal.
std::string tree_differences(const std::string &tree, const std::string &wanted, size_t max,
                             const TreeCompareOptions &options = {});

// A tree against the two it should be one of, entry by entry (a missing
// entry is an entry too; each compared by kind, permission bits, content and
// link target): after an update that gave up, every entry is old or new.
struct TreeState {
  std::vector<std::string> neither;  // entries neither old nor new
  size_t old_ones = 0;               // entries old and not new
};
TreeState tree_state(const std::string &old_tree, const std::string &new_tree, const std::string &tree);

// A tree to compare: a folder as it stands, or a tar or cpio archive unpacked
// into a fresh temporary folder that lives as long as this.
class TreeSource {
 public:
  TreeSource() = default;
  ~TreeSource();
  TreeSource(const TreeSource &) = delete;
  TreeSource &operator=(const TreeSource &) = delete;

  // false, with *why ("ARG: ..."), when arg is missing, neither a folder nor
  // a regular file, or does not unpack. A link is neither.
  bool open(const std::string &arg, std::string *why);
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string temp_;  // the unpacked archive, removed by the destructor
};

}  // namespace simdevice
