// "M" lines rewritten in place segment by segment (an image diff of several
// chunks): only the segment being written is in the data backup, and the
// record says which segment that is and what it held and will hold.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sodium.h>

#include "installer/engine/fs_internal.h"
#include "installer/engine/fs_paths.h"
#include "installer/package/delta_format.h"
#include "installer/package/delta_package.h"
#include "installer/patch/imgpatch.h"
#include "installer/resume/backup_info.h"
#include "installer/resume/hash_helpers.h"
#include "installer/util/file_helpers.h"
#include "installer/util/fota_log.h"
#include "installer/util/pelk_file.h"

using namespace fs_internal;

namespace {

struct stream_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};

long file_size_of(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

int truncate_synced(const char *path, off_t size) {
  if (truncate(path, size) != 0) return -1;
  return sync_path(path);
}

// The digest of the new file, taken segment by segment as the patch makes
// them. MD5 packages have no such digest here: their segments are only made
// and sized.
class segment_digest {
 public:
  segment_digest() : type_(get_hash_type()) {
    if (type_ == kHashTypeSha256) crypto_hash_sha256_init(&sha256_);
    if (type_ == kHashTypeSha512) crypto_hash_sha512_init(&sha512_);
  }
  void add(const unsigned char *bytes, size_t len) {
    if (type_ == kHashTypeSha256) crypto_hash_sha256_update(&sha256_, bytes, len);
    if (type_ == kHashTypeSha512) crypto_hash_sha512_update(&sha512_, bytes, len);
  }
  // Whether the digest equals the text form expected; true when it cannot be taken.
  bool matches(const char *expected) {
    unsigned char raw[crypto_hash_sha512_BYTES] = {};
    if (type_ == kHashTypeSha256)
      crypto_hash_sha256_final(&sha256_, raw);
    else if (type_ == kHashTypeSha512)
      crypto_hash_sha512_final(&sha512_, raw);
    else
      return true;
    char text[kHashTextBytes] = {};
    return invert_hash_n_to_2n(raw, text) == 0 && same_digest(text, expected);
  }

 private:
  char type_;
  crypto_hash_sha256_state sha256_{};
  crypto_hash_sha512_state sha512_{};
};

int prove_segmented_patch(const line_para *para, const data_buffer &old_file, const data_buffer &patch,
                          size_t split_size, int chunk_count) {
  segment_digest digest;
  for (int k = 0; k < chunk_count; ++k) {
    owned_image out;
    if (ApplyImagePatch(old_file.data, old_file.len, patch.data, patch.len, &out.data, &out.size, k) != 0 ||
        (k + 1 < chunk_count && out.size != split_size)) {
      fota_log("Line %d: the patch of %s does not make segment %d, nothing is written\n", para->line_num,
               para->path, k);
      return -1;
    }
    digest.add(out.data, out.size);
  }
  if (!digest.matches(new_digest(para))) {
    fota_log("Line %d: the patch of %s does not make the new file, nothing is written\n", para->line_num,
             para->path);
    return -1;
  }
  return 0;
}

}  // namespace

int get_seg_content_from_file(const char *file_path, int chunk_count, int seg, size_t split_size, data_buffer *buf) {
  buf->data = nullptr;
  buf->len = 0;
  fota_log("Get seg content from:%s\n", file_path);
  int32_t fd = -1;
  if (PELK_OpenFile(nullptr, file_path, PELK_OPEN_RDWR | PELK_OPEN_CREATE, &fd) != 0) {
    fota_log("open %s failed\n", file_path);
    return -1;
  }
  int32_t size = PELK_GetFileSize(nullptr, fd);
  if (size < 0) {
    fota_log("file %s file_size < 0\n", file_path);
    PELK_CloseFile(nullptr, fd);
    return -1;
  }
  const uint64_t position = static_cast<uint64_t>(seg) * split_size;
  uint64_t length = 0;
  if (position >= static_cast<uint64_t>(size)) {
    // Also a file smaller than one segment: only segment 0 has its bytes.
    if (seg < chunk_count) fota_log("Source file size:%d, so seg %d is null!\n", size, seg);
  } else {
    length = std::min<uint64_t>(split_size, static_cast<uint64_t>(size) - position);
  }
  if (length == 0) {
    fota_log("get size  == 0\n");
    PELK_CloseFile(nullptr, fd);
    return 0;
  }
  fota_log("Read content from file(%s), file len:%d, chunk_num:%d, seg index:%d, read len:%d, position:%d\n",
           file_path, size, chunk_count, seg, static_cast<int>(length), static_cast<int>(position));
  buf->data = static_cast<uint8_t *>(std::malloc(length));
  if (buf->data == nullptr) {
    fota_log("malloc src_file_data failed\n");
    PELK_CloseFile(nullptr, fd);
    return -1;
  }
  if (PELK_ReadFile(nullptr, fd, static_cast<int32_t>(position), buf->data, static_cast<int32_t>(length)) !=
      static_cast<int32_t>(length)) {
    fota_log("read src_file_data failed\n");
    free_data_buffer(buf);
    PELK_CloseFile(nullptr, fd);
    return -1;
  }
  if (PELK_CloseFile(nullptr, fd) != 0) {
    fota_log("close file failed\n");
    free_data_buffer(buf);
    return -1;
  }
  buf->len = static_cast<uint32_t>(length);
  return 0;
}

int replace_content_to_file(const char *file_path, long offset, const unsigned char *bytes, size_t len) {
  std::unique_ptr<FILE, stream_closer> f(std::fopen(file_path, "r+b"));
  if (!f) {
    fota_log("open %s failed\n", file_path);
    return -1;
  }
  auto fail = [&](void) {
    if (std::fclose(f.release()) != 0) fota_log("fclose error\n");
    return -1;
  };
  if (fseeko(f.get(), offset, SEEK_SET) != 0) {
    fota_log("fseeko error\n");
    return fail();
  }
  if (len == 0 || std::fwrite(bytes, len, 1, f.get()) != 1) {
    fota_log("fwrite error\n");
    return fail();
  }
  if (std::fflush(f.get()) != 0) {
    fota_log("fflush Failed:%s, file path:%s\n", std::strerror(errno), file_path);
    return fail();
  }
  int fd = fileno(f.get());
  if (fd < 0) {
    fota_log("ERROR! fileno() failed! error:%s \n", std::strerror(errno));
    return fail();
  }
  if (fsync(fd) != 0) {
    fota_log("Sync Failed:%s, file path:%s\n", std::strerror(errno), file_path);
    return fail();
  }
  if (std::fclose(f.release()) != 0) {
    fota_log("fclose error, error:%s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

int truncate_src_file_to_bak_seg(const char *file_path, size_t split_size, int seg) {
  const uint64_t want = static_cast<uint64_t>(seg) * split_size;
  struct stat st {};
  if (stat(file_path, &st) != 0) {
    fota_log("Get file(%s) stat failed\n", file_path);
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) == want) {
    fota_log("src_path file len(%zu) is ok\n", static_cast<size_t>(want));
    return 0;
  }
  if (truncate_synced(file_path, static_cast<off_t>(want)) != 0) {
    fota_log("truncate src file failed\n");
    return -1;
  }
  if (stat(file_path, &st) != 0) {
    fota_log("Truncate file(%s) stat failed\n", file_path);
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) != want) {
    fota_log("Truncate file failed, stat_buf.st_size(%ld) not equal file_new_len(%zu)\n", static_cast<long>(st.st_size),
             static_cast<size_t>(want));
    return -1;
  }
  return 0;
}

int backup_fs_src_file_seg_content(const char *backup, const unsigned char *bytes, uint32_t len) {
  for (int failed = 0; failed < kBackupTries; ++failed) {
    if (write_content_to_file(backup, bytes, &len) != 0) continue;
    // Read back: only a backup that holds the whole segment may stand for it.
    owned_buffer back;
    if (read_content_from_file(backup, &back.buf) != 0 || back.buf.len != len ||
        std::memcmp(back.buf.data, bytes, len) != 0)
      continue;
    fota_log("Write data to bakup file(%s) success in count:%d!\n", backup, failed);
    return 0;
  }
  fota_log("Write data to bakup file(%s) fail!\n", backup);
  return -1;
}

int get_current_update_seg(const line_para *para, const char *file_path, size_t split_size, int chunk_count,
                           int *start_seg) {
  const int n2 = digest_chars();
  if (n2 == 0) {
    fota_log("Wrong hash type:%c\n", get_hash_type());
    return -1;
  }
  (void)para;
  int file_num = -1, r = -1, seg_op = 0;
  char src[kHashTextBytes] = {};
  char dst[kHashTextBytes] = {};
  if (get_private_info_seg_info_hash(&file_num, &r, src, dst, &seg_op) != 0) return -1;
  if (r < 0 || r >= chunk_count) {
    fota_log("Recorded seg %d is not one of %d\n", r, chunk_count);
    return -1;
  }
  const std::string marker(static_cast<size_t>(n2), 'f');
  if (std::strncmp(src, marker.c_str(), n2) == 0) {
    fota_log("Back source hash is all f, so the seg is all dst! Back seg is:%d\n", r);
    if (truncate_src_file_to_bak_seg(file_path, split_size, r) != 0) {
      fota_log("truncate src file failed\n");
      return -1;
    }
    *start_seg = r;
    return 0;
  }
  // Only the recorded segment can be half-written: every segment before it was
  // written and synced before the record moved on to it. Looking further would
  // let an equal segment elsewhere (padding, say) pass for this one.
  owned_buffer seg;
  if (get_seg_content_from_file(file_path, chunk_count, r, split_size, &seg.buf) != 0) {
    fota_log("Get file content(%d seg) fail!\n", r);
    return -1;
  }
  if (seg.buf.len > 0) {
    char digest[kHashTextBytes] = {};
    if (get_data_hash_2n(seg.buf.data, seg.buf.len, digest) != 0) return -1;
    fota_log("seg %d hash:%s,  bak src hash:%s, bak dst hash:%s\n", r, digest, src, dst);
    if (std::strncmp(digest, src, n2) == 0) {
      fota_log("%d Seg is not update!\n", r);
      *start_seg = r;
      return 0;
    }
    if (std::strncmp(digest, dst, n2) == 0 && seg_op != RECORD_STEP_NOT_STARTED) {
      fota_log("%d Seg is already upgraded!\n", r);
      if (r + 1 >= chunk_count) return -1;
      *start_seg = r + 1;
      return 0;
    }
  }
  char backup[kFsPathBytes] = {};
  owned_buffer bak;
  if (data_backup_path(backup, sizeof backup) != 0 || read_content_from_file(backup, &bak.buf) != 0) {
    fota_log("Get file fail, file path:%s\n", backup);
    return -1;
  }
  char digest[kHashTextBytes] = {};
  if (bak.buf.len == 0 || get_data_hash_2n(bak.buf.data, bak.buf.len, digest) != 0 ||
      std::strncmp(digest, src, n2) != 0) {
    fota_log("Back seg content does not match, seg:%d\n", r);
    return -1;
  }
  fota_log("%d Seg is not update! src_hash:%s, bak src hash:%s\n", r, digest, src);
  const long at = static_cast<long>(static_cast<uint64_t>(r) * split_size);
  if (replace_content_to_file(file_path, at, bak.buf.data, bak.buf.len) != 0) {
    fota_log("replace bak seg content to src file fail!\n");
    return -1;
  }
  // A short backup was the old last segment: what a torn write left past it goes too.
  long size = file_size_of(file_path);
  if (bak.buf.len < split_size && size > at + static_cast<long>(bak.buf.len) &&
      truncate_synced(file_path, at + static_cast<long>(bak.buf.len)) != 0) {
    fota_log("truncate src file failed\n");
    return -1;
  }
  *start_seg = r;
  return 0;
}

int upgrade_fs_handle_modify_file_uncompressed_multi(line_para *para, const char *mount_point,
                                                     partition_device_data *d, int partition_num, int state,
                                                     size_t split_size, int chunk_count) {
  char target[kFsPathBytes];
  char backup[kFsPathBytes] = {};
  if (fs_target_path(para, mount_point, target, sizeof target) != 0 || data_backup_path(backup, sizeof backup) != 0)
    return -1;
  int start = 0;
  if (state == FILE_STATE_NEW) {
    fota_log("file (%s) already upgraded\n", para->path);
    return 0;
  }
  if (state != FILE_STATE_OLD && get_current_update_seg(para, target, split_size, chunk_count, &start) != 0) {
    fota_log("Get private info fail, update fail, current_seg(%d) invalid!\n", start);
    return -1;
  }
  owned_buffer whole;
  if (read_content_from_file(target, &whole.buf) != 0) {
    fota_log("Get file system source file fail, file path:%s\n", target);
    return -1;
  }
  owned_buffer patch;
  if (read_line_patch(d, para, "Get file system patch file fail", &patch) != 0) return -1;
  // A rewrite in place cannot be undone from a one-segment backup: the whole
  // patch must be known to give the new file before the first segment changes.
  if (state == FILE_STATE_OLD && prove_segmented_patch(para, whole.buf, patch.buf, split_size, chunk_count) != 0) return -1;
  if (mark_upgrading(para, partition_num, nullptr) != 0) return -1;
  // Until a segment of the file is written, a failure leaves the file old and
  // nothing for the backup to finish.
  bool written = state != FILE_STATE_OLD;
  auto fail = [&] {
    if (!written) unmark_untouched(para, partition_num);
    return -1;
  };
  const int n2 = digest_chars();
  const std::string marker(static_cast<size_t>(n2), 'f');
  char none[kHashTextBytes] = {};
  if (state == FILE_STATE_OLD &&
      set_private_info_seg_hash_and_backup(nullptr, -1, none, none, RECORD_STEP_NOT_STARTED) != 0) {
    // A segment record left by an earlier file must not steer this one's resumption.
    fota_log("Write seg src hash fail!\n");
    return fail();
  }
  fota_log("Begin to update every seg!\n");
  const size_t old_size = whole.buf.len;
  char prev_dst[kHashTextBytes] = {};
  for (int k = start; k < chunk_count; ++k) {
    const long at = static_cast<long>(static_cast<uint64_t>(k) * split_size);
    owned_buffer seg;
    if (get_seg_content_from_file(target, chunk_count, k, split_size, &seg.buf) != 0) {
      fota_log("Get file content(%d seg) fail!\n", k);
      return fail();
    }
    char src_digest[kHashTextBytes] = {};
    if (seg.buf.len > 0) {
      fota_log("Bak %d seg content to backup file!\n", k);
      if (backup_fs_src_file_seg_content(backup, seg.buf.data, seg.buf.len) != 0) return fail();
      power_down_test(22);
      fota_log("Get %d seg content hash!\n", k);
      if (get_data_hash_2n(seg.buf.data, seg.buf.len, src_digest) != 0) return fail();
    } else {
      fota_log("Current seg:%d, only dst!\n", k);
      std::memcpy(src_digest, marker.data(), marker.size());
    }
    if (set_private_info_seg_hash_and_backup(nullptr, k, src_digest, prev_dst, RECORD_STEP_UPGRADING) != 0) {
      fota_log("Write seg src hash fail!\n");
      return fail();
    }
    fota_log("Begin patch %d seg, content hash:%s!\n", k, src_digest);
    owned_image out;
    if (ApplyImagePatch(whole.buf.data, whole.buf.len, patch.buf.data, patch.buf.len, &out.data, &out.size, k) != 0) {
      fota_log("ApplyImagePatch failed\n");
      return fail();
    }
    fota_log("Get %d seg dst content hash!\n", k);
    char dst_digest[kHashTextBytes] = {};
    if (get_data_hash_2n(out.data, static_cast<uint32_t>(out.size), dst_digest) != 0) return fail();
    if (set_private_info_seg_hash_and_backup(nullptr, k, src_digest, dst_digest, RECORD_STEP_UPGRADING) != 0) {
      fota_log("Write seg src hash fail!\n");
      return fail();
    }
    fota_log("To save %d seg dst content, src content hash:%s, dst content hash :%s!\n", k, src_digest, dst_digest);
    const bool last = k == chunk_count - 1;
    if (!last && out.size != split_size) {
      fota_log("new_size(%zu) error, shoud be split_size(%zu)\n", out.size, split_size);
      return fail();
    }
    written = written || out.size > 0;
    if (out.size > 0 && replace_content_to_file(target, at, out.data, out.size) != 0) {
      fota_log("replace_content_to_file failed\n");
      return fail();
    }
    if (last) {
      const size_t new_size = static_cast<size_t>(at) + out.size;
      fota_log("replace_content_to_file old_size:%zu, new_size:%zu\n", old_size, new_size);
      long now = file_size_of(target);
      if (now < 0) {
        fota_log("truncate src file failed\n");
        return fail();
      }
      if (static_cast<size_t>(now) > new_size) {
        fota_log("new_size is less than old_size\n");
        if (truncate_synced(target, static_cast<off_t>(new_size)) != 0) {
          fota_log("truncate src file failed\n");
          return fail();
        }
        now = file_size_of(target);
      }
      if (now < 0 || static_cast<size_t>(now) != new_size) {
        fota_log("stat_buf.st_size(%ld) not equal new_totol_size(%zu)\n", now, new_size);
        return fail();
      }
    }
    fota_log("To save bak info begin: %d seg dst content, src content hash:%s, dst content hash :%s!\n", k,
             src_digest, dst_digest);
    if (set_private_info_seg_hash_and_backup(nullptr, k, src_digest, dst_digest, RECORD_STEP_FINISHED) != 0) {
      fota_log("Write seg src hash fail!\n");
      return fail();
    }
    fota_log("To save bak info end: %d seg dst content, src content hash:%s, dst content hash :%s!\n", k, src_digest,
             dst_digest);
    std::memcpy(prev_dst, dst_digest, sizeof prev_dst);
  }
  if (apply_attributes(para, target) != 0 || sync_path(target) != 0) return -1;
  if (check_file_hash_2n(target, new_digest(para)) != 0) {
    fota_log("check dst_file_data hash failed\n");
    return -1;
  }
  power_down_test(27);
  if (mark_finished(para, partition_num) != 0) return -1;
  power_down_test(28);
  return 0;
}
