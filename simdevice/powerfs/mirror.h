// Whole-tree copies between the live and the durable folder of the power-loss layer.
#pragma once

#include <cstdint>

namespace powerfs {

// Makes the tree under the folder dst equal to the one under src: names, types,
// contents, modes, owners, times, symbolic and hard links. Files already equal
// are left in place, so a mirror of a nearly equal tree writes little.
// False when some entry could not be copied (each failure is reported on stderr).
bool mirror_tree(int src, int dst);

// Removes everything under the folder, leaving it empty.
bool empty_tree(int dir);

// Bytes of regular-file data under the folder, each inode counted once.
uint64_t data_bytes(int dir);

}  // namespace powerfs
