// Whether the open package may be installed on this device: when the device's
// read-only firmware holds public keys, only a package signed with one of them,
// and only with the payloads it was signed with.
#pragma once

#include <cstdint>
#include <span>

// Folder of the device's package keys: one key a file, named *.pub, the 32-byte
// Ed25519 public key as 64 hex digits. A rotation adds a file.
inline constexpr const char *kPackageKeyFolder = "/etc_ro/fota_keys";

// 0 when the device asks for no signature (no key folder, or one without any
// *.pub entry, which is logged) or a signature by one of its keys holds; -1
// otherwise, logged with the reason. Needs an open package. After a good
// check, every payload read from the package is checked against its signed
// digest (check_signed_payload) until the package is closed.
int check_package_signature();

// 0 when no signature is in force, or when bytes are the signed payload name
// stored at offset; -1 otherwise, logged with the payload's name.
int check_signed_payload(const char *name, uint32_t offset, std::span<const uint8_t> bytes);

// Whether check_signed_payload has refused a payload of the open package: a
// caller with a fallback for a missing payload must not take it then.
bool package_payload_refused();

// Ends the checks of check_signed_payload: the package is closed.
void forget_package_signature();
