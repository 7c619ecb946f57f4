// The sample firmware's file-system partition: an old and a new file tree of a
// few hundred entries with the changes a firmware release brings (programs
// rebuilt, configuration edited, .lzma files recoded, links retargeted, folders
// added and removed, modes changed, large files grown and shrunk).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

#include "hosttools/samplefw/content.h"

namespace samplefw {

struct TreeEntry {
  enum Kind { kFile, kFolder, kLink };
  Kind kind = kFile;
  mode_t mode = 0644;  // permission bits of files and folders
  Bytes data = {};
  std::string target = {};  // links
};

// Relative path to entry; every folder of a path is an entry of its own. The
// top folder is 0755.
using Tree = std::map<std::string, TreeEntry>;

struct TreePair {
  Tree old_tree, new_tree;
};

// lzma_alone: the lzma_alone program, or empty when there is none; the few
// files it makes are then left out of both trees. work: a folder for its files.
TreePair make_sample_trees(const std::string &lzma_alone, const std::filesystem::path &work);

// Writes the tree to dir, replacing what dir held; modes are set exactly
// (whatever the umask), times fixed.
void write_tree(const Tree &tree, const std::filesystem::path &dir);

}  // namespace samplefw
