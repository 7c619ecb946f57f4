// Package verification (fota_ulo -u verify): may this package be installed on
// this device now? Checked in order, stopping at the first failure: free space
// on "/cache/" (a package that does not fit is deleted), the package header,
// the package digest, the installed software version, and the installed
// content of every image partition the package patches.
//
// The answer: 0 / -1, the update status (verify_success / verify_fail), and
// "/tmp/check_fota_package" holding "1" exactly when the package passed.
#pragma once

#include "installer/package/delta_format.h"
#include "installer/package/delta_package.h"

inline constexpr const char *kVerifySpacePath = "/cache/";
inline constexpr unsigned long long kVerifySpaceFloorKb = 200;
inline constexpr const char *kSpaceThresholdKey = "fota_update_space_threshold";
inline constexpr const char *kInnerVersionKey = "cr_inner_version";

int ulo_verify();
int verify_space_for_update();
int verify_delta(delta_info *info);
int verify_src_version(delta_info *info);
int verify_partition_info(delta_info *info);
// 0 when the partition's installed content must be checked, -1 when skipped.
int is_need_verify(const partition_head_info *record);
// 0 when the first size_src bytes of the partition have the record's source digest.
int verify_partition_fw(const partition_head_info *record);
