// Writes delta packages on the host: header, record tables, payloads at their
// offsets and the package digest. The same description always gives the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "installer/package/delta_format.h"
#include "installer/package/signature.h"

namespace pkgwriter {

using Bytes = std::vector<uint8_t>;

struct PartitionEntry {
  std::string name;
  Bytes payload;
  uint32_t upgrade_type = 1;
  uint32_t zipped = 0;
  uint32_t size_src = 0;
  uint32_t size_dst = 0;
  uint32_t partition_type = 0;
  Bytes src_hash;  // raw digest, at most the record's field width
  Bytes dst_hash;
};

struct ExtraEntry {
  std::string name;
  Bytes payload;
  uint32_t zipped = 0;
};

struct PackageDescription {
  char delta_version = kDeltaVersionSha;  // kDeltaVersionMd5: 96-byte records with MD5 fields
  char hash_type = kHashTypeSha256;
  std::string src_version;
  std::string dst_version;
  std::vector<PartitionEntry> partitions;
  std::vector<ExtraEntry> extras;
  // Each key adds a signature to the package's signature section.
  std::vector<pkgsig::SecretKey> signing_keys;
  // 2: a signed digest of every payload (KSG2); 1: the whole file signed as a stream (KSG1).
  int signature_layout = 2;
};

// Raw digest of the hash type ('0', '1', '2'); empty for another type.
Bytes digest(char hash_type, std::span<const uint8_t> data);

// The whole package. Throws std::invalid_argument for a description that
// cannot be written (name too long, digest too wide, more than 49 records).
Bytes build_package(const PackageDescription &description);

// Writes the package to a new file, syncs it and moves it into place.
void write_package(const PackageDescription &description, const std::string &path);

// Helpers for tests that need malformed packages.
void put_le32(Bytes &bytes, size_t offset, uint32_t value);
uint32_t get_le32(std::span<const uint8_t> bytes, size_t offset);

}  // namespace pkgwriter
