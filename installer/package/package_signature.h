// Whether the open package may be installed on this device: when the device's
// read-only firmware holds public keys, only a package signed with one of them.
#pragma once

// Folder of the device's package keys: one key a file, named *.pub, the 32-byte
// Ed25519 public key as 64 hex digits. A rotation adds a file.
inline constexpr const char *kPackageKeyFolder = "/etc_ro/fota_keys";

// 0 when the folder holds no key file (nothing is asked for; nothing is
// logged) or a signature by one of its keys holds; -1 otherwise, logged with
// the reason. Needs an open package.
int check_package_signature();
