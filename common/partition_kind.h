// Device kind of a partition, as a package record's partition_type and the
// upgrade configuration carry it; the number in the device path is the
// partition's index in /proc/mtd whatever the kind.
#pragma once

enum {
  PARTITION_TYPE_MTD = 0,        // "/dev/mtd%d", raw NAND
  PARTITION_TYPE_KFTL = 1,       // "/dev/kftl%d", flash-translation-layer block device
  PARTITION_TYPE_MTD_BLOCK = 2,  // "/dev/mtdblock%d", used for mounting
};
