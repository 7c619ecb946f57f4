/*
 * Reads and writes whole partition images, with write_partition_data choosing the way by partition
 * type. MTD images go out block by block through write_blocks, which reports the block that
 * failed, so that its caller can mark it bad and continue from there. KFTL images are written as a
 * plain stream in small pieces and end with fsync. The MTD functions leave the device's descriptor
 * alone, while the KFTL writer closes it.
 */
#include "installer/engine/partition_io.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

#include "devices/flash_seam.h"
#include "installer/util/fota_log.h"

namespace {

constexpr int32_t kKftlPiece = 1024;

}  // namespace

// The caller provides room for size bytes and sets buf->len beforehand, since each block read adds
// to it. After a failed read it shows how much arrived. A size of zero or less succeeds without
// looking at the buffer.
int read_mtd_partition_data(partition_update_info *info, int32_t size, data_buffer *buf) {
  uint32_t block_size = 0;
  if (PELK_GetBlockSize(info, &block_size) != 0) {
    fota_log("Get block size failed!\n");
    return -1;
  }
  if (size <= 0) return 0;
  if (!buf || !buf->data || block_size == 0) return -1;
  uint32_t offset = 0;
  uint32_t left = static_cast<uint32_t>(size);
  while (left > 0) {
    uint32_t n = left < block_size ? left : block_size;
    if (PELK_ReadBlock(info, buf->data + offset, offset, n) != 0) return -1;
    buf->len += n;
    offset += n;
    left -= n;
  }
  return 0;
}

namespace {

// Writes the image from logical block first on; on a failed block write its
// logical block number goes to *failed. 0 or -1 (after "Write data to mtd fail!").
int write_blocks(partition_update_info *info, int32_t length, const uint8_t *bytes, uint32_t first,
                 uint32_t *failed) {
  uint32_t block_size = 0;
  if (PELK_GetBlockSize(info, &block_size) != 0) {
    fota_log_as("write_mtd_partition_data", "Get block size failed!\n");
    return -1;
  }
  if (length <= 0) return 0;
  if (!bytes || block_size == 0) return -1;
  std::unique_ptr<uint8_t[]> last;  // only the short last block is copied
  const uint32_t total = static_cast<uint32_t>(length);
  // The product is formed in 64 bits so that it cannot wrap near the top of the range and keep the
  // loop running.
  for (uint32_t k = first; uint64_t{k} * block_size < total; ++k) {
    const uint32_t offset = k * block_size;
    const uint8_t *block = bytes + offset;
    const uint32_t left = total - offset;
    // A write takes a full block, so a short end is padded with 0xFF, the value of erased flash.
    // With blocks of 131072, an image of 300000 bytes leaves 37856 for the third block and 93216
    // bytes of padding.
    if (left < block_size) {
      last.reset(new (std::nothrow) uint8_t[block_size]);
      if (!last) {
        fota_log_as("write_mtd_partition_data", "Malloc for the lash block fail!\n");
        return -1;
      }
      memset(last.get(), 0xFF, block_size);
      memcpy(last.get(), block, left);
      block = last.get();
    }
    if (PELK_WriteBlock(info, offset, block) != 0) {
      fota_log_as("write_mtd_partition_data", "Write data to mtd fail!\n");
      if (failed) *failed = k;
      return -1;
    }
  }
  return 0;
}

}  // namespace

int write_mtd_partition_data(partition_update_info *info, int32_t length, const uint8_t *bytes) {
  return write_blocks(info, length, bytes, 0, nullptr);
}

int write_mtd_image_marking_bad(partition_update_info *info, int32_t length, const uint8_t *bytes) {
  uint32_t from = 0;
  for (;;) {
    // This value survives when the failure came before any block write, such as a missing block
    // size or no memory. No block is to blame then, so none is marked.
    uint32_t failed = UINT32_MAX;
    if (write_blocks(info, length, bytes, from, &failed) == 0) return 0;
    if (failed == UINT32_MAX) return -1;
    // As nandwrite --markbad: the block is retired and the image goes on from
    // the same logical block, which now maps to the next good one. The blocks
    // before it keep their places.
    if (PELK_MarkBadBlock(info, failed * info->block_size) != 0) {
      fota_log("mark bad block %u failed\n", failed);
      return -1;
    }
    fota_log("logical block %u failed and is marked bad, writing on\n", failed);
    uint32_t good = 0;
    if (mtd_good_block_count(info, &good) != 0) return -1;
    // Each marked block takes room away, which also ends the loop. For 300000 bytes and blocks of
    // 131072, three good blocks suffice, but two hold only 262144 and give -2.
    if (uint64_t{good} * info->block_size < static_cast<uint64_t>(length)) {
      fota_log("image of %d bytes no longer fits the %u good blocks\n", length, good);
      return -2;
    }
    from = failed;
  }
}

int write_kftl_partition_data(partition_update_info *info, int32_t length, const uint8_t *bytes) {
  int fd = -1;
  if (PELK_GetFileDesc(info, &fd) != 0) {
    fota_log("Get File desc failed!\n");
    return -1;
  }
  if (fd < 0) {
    fota_log("parti file desc error:%d\n", fd);
    return -1;
  }
  // The descriptor ends here whatever happens: the engine finds nothing left to close.
  struct Closer {
    partition_update_info *info;
    ~Closer() {
      close(info->fd);
      info->fd = -1;
    }
  } closer{info};

  // Checked after the closer is set up, so this return closes the descriptor too.
  if (length > 0 && !bytes) return -1;
  for (int32_t done = 0; done < length;) {
    int32_t piece = length - done < kKftlPiece ? length - done : kKftlPiece;
    ssize_t n = block_write(fd, bytes + done, static_cast<size_t>(piece));
    // A short write counts as a failure. It sets no errno, so EIO is reported in its place.
    if (n != piece) {
      fota_log("write failed, error:%s\n", strerror(n < 0 ? errno : EIO));
      return -1;
    }
    done += piece;
  }
  fota_log("before fsync\n");
  int ret = fsync(fd);
  if (ret != 0) fota_log("fsync Failed with return value: %d\n", ret);
  fota_log("after fsync\n");
  return ret;
}

// Callers see just 0 or -1: the -2 for an image that no longer fits becomes -1 here, as does an
// unknown partition type.
int write_partition_data(partition_device_data *data, int32_t length, const uint8_t *bytes) {
  if (!data) return -1;
  int ret = -1;
  switch (data->partition_type) {
    case PARTITION_TYPE_MTD:
      ret = write_mtd_image_marking_bad(data->device, length, bytes);
      if (ret == 0) fota_log("Write data to mtd success!\n");
      break;
    case PARTITION_TYPE_KFTL:
      ret = write_kftl_partition_data(data->device, length, bytes);
      if (ret == 0) fota_log("Write data to kftl success!\n");
      break;
    default:
      break;
  }
  if (ret != 0) {
    fota_log("Write data to [%d] fail!\n", data->partition_type);
    return -1;
  }
  return 0;
}
