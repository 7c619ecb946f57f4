// What the file-list engine's own sources share: the line's digests, the
// resume record's steps of a modified file and the helpers every way of
// modifying one uses. Not for use outside installer/engine.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "installer/engine/fs_upgrade.h"
#include "installer/engine/owned_buffers.h"

namespace fs_internal {

// Text length of one digest in the package's hash type; 0 for an unknown type.
int digest_chars();
bool good_hash_type();
bool same_digest(const char *a, const char *b);
inline const char *old_digest(const line_para *p) { return p->digests; }
inline const char *new_digest(const line_para *p) { return line_second_digest(p); }
bool line_digests_whole(const line_para *p);

int data_backup_path(char *out, size_t size);
// The record's steps of a modified file: in progress (with the digest of what
// the data backup holds, when it holds the whole old file), then done.
int mark_upgrading(const line_para *p, int partition_num, const char *source_digest);
int mark_finished(const line_para *p, int partition_num);
int put_back_old_file(const line_para *p, int partition_num, const char *target, const char *backup);
void unmark_untouched(const line_para *p, int partition_num);
int apply_attributes(const line_para *p, const char *path);

int whole_file_source(const line_para *para, int state, const char *target, const char *backup,
                      const char **source);
int read_line_patch(const partition_device_data *d, const line_para *para, const char *failure,
                    owned_buffer *patch);

}  // namespace fs_internal
