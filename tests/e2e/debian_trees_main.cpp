// debian_trees OUTDIR: the pair of real trees of debian_trees.h into OUTDIR
// (old.tar, new.tar, versions, the .debs in debs/), the report on standard output.
//   DEBIAN_TREES_PACKAGES  space-separated list replacing the default one
//   DEBIAN_TREES_MIN       packages with two versions needed (default 5)
#include <cstdio>
#include <exception>

#include "tests/e2e/debian_trees.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: debian_trees OUTDIR\n", stderr);
    return 2;
  }
  try {
    const debiantrees::Trees trees = debiantrees::make_trees(argv[1], debiantrees::Options::from_environment());
    std::fputs(trees.report.c_str(), stdout);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "debian_trees: %s\n", e.what());
    return 1;
  }
  return 0;
}
