// Packages written with the host writer and opened as the installer's current
// package, for the tests of the integrity, payload, configuration and file-system
// code (link pkgwriter and installer_package).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hosttools/pkgwriter/package_writer.h"
#include "installer/package/delta_package.h"
#include "tests/support/test_support.h"

namespace testsupport {

using pkgwriter::Bytes;

inline Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline std::string hex_of(const Bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// A package of one partition and no configuration section, for code that only
// needs the open package's version and hash type.
inline pkgwriter::PackageDescription minimal_package(char version, char hash_type) {
  pkgwriter::PackageDescription d;
  d.delta_version = version;
  d.hash_type = hash_type;
  d.src_version = "SRC";
  d.dst_version = "DST";
  pkgwriter::PartitionEntry p;
  p.name = "boot";
  p.payload = bytes_of("payload");
  d.partitions = {p};
  d.extras = {{"note", bytes_of("x"), 0}};
  return d;
}

// The package bytes. The writer has no digest for an unknown hash type:
// build with MD5 and put the type into the header afterwards.
inline Bytes package_bytes(pkgwriter::PackageDescription d) {
  const char hash_type = d.hash_type;
  if (hash_type_length(hash_type) == 0) d.hash_type = kHashTypeMd5;
  Bytes bytes = pkgwriter::build_package(d);
  bytes[offsetof(delta_head_info, hash_type)] = static_cast<uint8_t>(hash_type);
  return bytes;
}

// Writes the package to path and makes it the installer's open package.
inline bool open_package(const pkgwriter::PackageDescription &d, const std::string &path) {
  deinit_delta_info();
  write_bytes(path, package_bytes(d));
  return init_delta_info(path.c_str()) == 0;
}

}  // namespace testsupport
