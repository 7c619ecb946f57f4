// "M" lines of a .lzma file: decoded, patched chunk by chunk as one plain
// image, encoded again. The whole old file is in the data backup first.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "installer/engine/fs_internal.h"
#include "installer/engine/fs_paths.h"
#include "installer/patch/imgpatch.h"
#include "installer/patch/lzma_adapter.h"
#include "installer/resume/hash_helpers.h"
#include "installer/util/fota_log.h"

using namespace fs_internal;

int upgrade_fs_handle_modify_file_compressed(line_para *para, const char *mount_point, partition_device_data *d,
                                             int partition_num) {
  char target[kFsPathBytes];
  char backup[kFsPathBytes] = {};
  if (fs_target_path(para, mount_point, target, sizeof target) != 0 || data_backup_path(backup, sizeof backup) != 0)
    return -1;
  const char *source = nullptr;
  const int state = get_file_upgrade_state(para, target);
  if (int got = whole_file_source(para, state, target, backup, &source); got != 0) return got > 0 ? 0 : -1;
  // As in the plain way: a file an earlier pass left half written is put back
  // when this pass cannot finish it either.
  auto fail = [&] {
    if (state == FILE_STATE_HALF_WRITTEN) (void)put_back_old_file(para, partition_num, target, backup);
    return -1;
  };
  if (!good_hash_type()) return fail();
  char computed[kHashTextBytes] = {};
  if (get_file_hash_2n(source, computed) != 0 || !same_digest(computed, old_digest(para))) {
    fota_log("hash: expect != calc : %s != %s\n", old_digest(para), computed);
    return fail();
  }
  owned_buffer patch;
  if (read_line_patch(d, para, "Get file system source file fail", &patch) != 0) return fail();
  if (patch.buf.len <= 15) {
    fota_log("Invalid patch len:%d\n", static_cast<int>(patch.buf.len));
    return fail();
  }
  if (std::memcmp(patch.buf.data, kImgdiffMagic, 8) != 0) {
    fota_log("corrupt patch file header (magic number)\n");
    return fail();
  }
  const uint8_t *h = patch.buf.data;
  size_t split = static_cast<size_t>(h[8]) | static_cast<size_t>(h[9]) << 8 | static_cast<size_t>(h[10]) << 16 |
                 static_cast<size_t>(h[11]) << 24;
  uint32_t chunks = static_cast<uint32_t>(h[12]) | static_cast<uint32_t>(h[13]) << 8 |
                    static_cast<uint32_t>(h[14]) << 16 | static_cast<uint32_t>(h[15]) << 24;
  if (chunks >= 2147483647u) {
    fota_log("chunks_num failed\n\n");
    return fail();
  }
  owned_image plain;
  plain.data = lzma_decode(source, &plain.size);
  if (plain.data == nullptr || plain.size == 0) {
    fota_log("lzma_decode failed\n\n");
    return fail();
  }
  owned_image result;
  for (uint32_t i = 0; i < chunks; ++i) {
    owned_image seg;
    if (ApplyImagePatch(plain.data, plain.size, patch.buf.data, patch.buf.len, &seg.data, &seg.size,
                        static_cast<int>(i)) != 0) {
      fota_log("ApplyImagePatch failed\n");
      return fail();
    }
    if (i + 1 < chunks && seg.size != split) {
      fota_log("new_size(%zu) error, shoud be split_size(%zu)\n", seg.size, split);
      return fail();
    }
    auto *grown = static_cast<unsigned char *>(std::realloc(result.data, result.size + seg.size + 1));
    if (grown == nullptr) {
      if (i == 0)
        fota_log("malloc %d bytes failed\n", static_cast<int>(seg.size));
      else
        fota_log("realloc %d bytes failed\n", static_cast<int>(result.size + seg.size));
      return fail();
    }
    result.data = grown;
    if (seg.size > 0) std::memcpy(result.data + result.size, seg.data, seg.size);
    result.size += seg.size;
  }
  plain.reset();
  fota_log("compressed target_file size:%zu \n\n", result.size);

  if (mark_upgrading(para, partition_num, old_digest(para)) != 0) return fail();
  if (lzma_encode(result.data, result.size, target) != 0) {
    fota_log("Lzma dst file (%s) failed\n", target);
  } else if (apply_attributes(para, target) != 0 || sync_path(target) != 0 || sync_parent_folder(target) != 0) {
    // The re-encoded file is created anew: without this it would keep the
    // creation mode instead of the new firmware's.
  } else if (get_file_hash_2n(target, computed) != 0 || !same_digest(computed, new_digest(para))) {
    fota_log("hash: expect != calc : %s != %s\n", new_digest(para), computed);
  } else {
    return mark_finished(para, partition_num);
  }
  (void)put_back_old_file(para, partition_num, target, backup);
  return -1;
}
