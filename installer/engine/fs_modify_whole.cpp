// "M" lines patched as one piece (bsdiff, or an image diff of one chunk): the
// new file is made in memory and proven before the old one, kept whole in the
// data backup, is overwritten.
#include <cstring>

#include "installer/engine/fs_internal.h"
#include "installer/engine/fs_paths.h"
#include "installer/patch/bspatch.h"
#include "installer/patch/imgpatch.h"
#include "installer/resume/hash_helpers.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"

using namespace fs_internal;

int upgrade_fs_handle_modify_file_uncompressed_single(line_para *para, const char *mount_point,
                                                      partition_device_data *d, int partition_num, int state,
                                                      int patch_type) {
  char target[kFsPathBytes];
  char backup[kFsPathBytes] = {};
  if (fs_target_path(para, mount_point, target, sizeof target) != 0 || data_backup_path(backup, sizeof backup) != 0)
    return -1;
  const char *source = nullptr;
  if (int got = whole_file_source(para, state, target, backup, &source); got != 0) return got > 0 ? 0 : -1;
  // A file left half written by an earlier pass is put back if this one fails
  // too; a fresh one only once its writing has begun.
  bool touched = state == FILE_STATE_HALF_WRITTEN;
  auto fail = [&] {
    if (touched) (void)put_back_old_file(para, partition_num, target, backup);
    return -1;
  };
  fota_log("start modify file\n");
  owned_buffer src;
  if (read_content_from_file(source, &src.buf) != 0) {
    fota_log("Get file system source file fail, file path:%s\n", source);
    return fail();
  }
  if (!good_hash_type()) return fail();
  if (check_buffer_hash_2n_for_str(src.buf.data, src.buf.len, old_digest(para), nullptr) != 0) {
    fota_log("check src_file_data hash failed\n");
    return fail();
  }
  owned_buffer patch;
  if (read_line_patch(d, para, "Get file system patch file fail", &patch) != 0) return fail();
  owned_image result;
  int ret = -1;
  if (patch_type == PATCH_TYPE_BSDIFF) {
    ret = ApplyBSDiffPatch(src.buf.data, src.buf.len, patch.buf.data, patch.buf.len, 0, &result.data, &result.size);
  } else if (patch_type == PATCH_TYPE_IMGDIFF) {
    ret = ApplyImagePatch(src.buf.data, src.buf.len, patch.buf.data, patch.buf.len, &result.data, &result.size, 0);
  } else {
    fota_log("Invalid patch type(%d)!\n", patch_type);
    return fail();
  }
  if (ret != 0) {
    fota_log("ApplyBSDiffPatch failed\n");
    return fail();
  }
  if (check_buffer_hash_2n_for_str(result.data, static_cast<uint32_t>(result.size), new_digest(para), nullptr) != 0) {
    fota_log("check dst_file_data hash failed\n");
    return fail();
  }
  // In progress from here: the file itself is about to change.
  if (mark_upgrading(para, partition_num, old_digest(para)) != 0) return fail();
  touched = true;
  if (apply_attributes(para, target) != 0) return fail();
  const uint32_t len = static_cast<uint32_t>(result.size);
  if (write_content_to_file(target, result.data, &len) != 0) {
    fota_log("Write dst file fail! file path:%s\n", target);
    return fail();
  }
  if (sync_parent_folder(target) != 0) return fail();
  return mark_finished(para, partition_num);
}
