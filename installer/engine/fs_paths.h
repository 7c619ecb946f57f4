// Paths of file-list lines, kept beneath their top folder (the mount point, or
// the unpacked archive). A line's path may run through symbolic links that stay
// inside the tree, but never through one that leads out of it, whether an
// earlier line planted it or the device already had it.
#pragma once

#include <cstddef>

enum class last_link {
  kept,      // a link at the last component is the object itself (delete, replace)
  followed,  // a link at the last component is resolved too, and must stay beneath
};

// Writes top + "/" + the path rel resolves to into out (size bytes): every
// component but the last is a real folder or does not exist yet, so later calls
// by path cannot be led out of the tree. Fails (-1, logged) when rel leads out
// of top, through an absolute link, a ".." above top or a link loop, or when the
// result does not fit; a cut path could name another file.
int resolve_beneath(const char *top, const char *rel, last_link last, char *out, size_t size);

// Make a change durable before the resume record moves past it: the record
// lives on another file system, whose syncs do not carry this one's changes.
// sync_path syncs the entry itself (never through a link); sync_parent_folder
// the folder holding it, which carries creations, removals and new links.
int sync_path(const char *path);
int sync_parent_folder(const char *path);
