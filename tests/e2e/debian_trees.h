// Two real file trees to upgrade: the installed files of a fixed set of Debian
// packages at the lowest and at the highest version the machine's apt sources
// offer, chosen at run time so that the pair follows the mirror.
//
// OUTDIR/old.tar and OUTDIR/new.tar are the packages' data unpacked in list
// order into one tree per version, archived with numeric owners, the
// packages' modes, links and hard links, names sorted and times fixed, so
// that the same downloads give the same bytes. The .debs stay in OUTDIR/debs
// and are not fetched again. OUTDIR/versions lists "package old new" per line.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace debiantrees {

// What cannot be made; the text says why and what to check.
class TreesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::vector<std::string> packages;
  size_t min = 5;  // packages with two downloadable versions needed
  // From DEBIAN_TREES_PACKAGES (space-separated, replacing the default list)
  // and DEBIAN_TREES_MIN.
  static Options from_environment();
};

struct Trees {
  std::string old_tar, new_tar;
  // "package old new" rows under a heading, then a line per tree: its files,
  // bytes, links, folders and archive size.
  std::string report;
};

// Makes OUTDIR's archives, or keeps them when they already hold the versions
// chosen. Notes (a package left out, a download retried) go to standard
// error. Throws TreesError.
Trees make_trees(const std::string &out_dir, const Options &options);

}  // namespace debiantrees
