// Whole-partition reads and writes for the partition upgrade: an image is laid
// out from logical offset 0, one erase block per logical block (bad blocks are
// skipped by the block layer); the last raw NAND block is padded with 0xFF.
#pragma once

#include <cstdint>

#include "devices/mtd_partition.h"
#include "installer/util/file_helpers.h"

// Reads size bytes from logical offset 0 into buf->data + 0 ... and adds them to buf->len.
int read_mtd_partition_data(partition_update_info *info, int32_t size, data_buffer *buf);
// Writes the image block by block; each block is erased before it is written.
int write_mtd_partition_data(partition_update_info *info, int32_t length, const uint8_t *bytes);
// write_mtd_partition_data that survives blocks failing for good: a block whose
// erase or program fails is marked bad and the write goes on from it while the
// image still fits the good blocks. 0, -1 failed, -2 no longer fits.
int write_mtd_image_marking_bad(partition_update_info *info, int32_t length, const uint8_t *bytes);
// Writes the image as a byte stream and syncs it; closes the descriptor on every
// path (info->fd becomes -1). 0, -1, or the negative fsync result.
int write_kftl_partition_data(partition_update_info *info, int32_t length, const uint8_t *bytes);
// Chooses the writer by the record's partition_type.
int write_partition_data(partition_device_data *data, int32_t length, const uint8_t *bytes);
