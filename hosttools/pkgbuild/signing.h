// Package signing on the host: key pairs, signing keys read from files, and
// the check of a package's signatures against public keys.
#pragma once

#include <string>
#include <vector>

#include "hosttools/pkgbuild/inspect.h"
#include "installer/package/signature.h"

namespace pkgcheck {

// A key file as `fota_pkgbuild keygen` writes it. Throw PackageError naming
// the file and what is wrong.
pkgsig::SecretKey read_secret_key(const std::string &path);
pkgsig::PublicKey read_public_key(const std::string &path);

// The header and record tables as the installer reads them, the block its
// signature check compares with the file.
ByteView table_prefix(const Package &package);

// What a package's signature section holds: its layout (0 when unsigned), the
// key ids in hex, and with KSG2 the signed digest of every payload. `problem`
// says why the section cannot be read, when it cannot.
struct SignatureInfo {
  int layout = 0;
  std::vector<std::string> key_ids;
  std::vector<pkgsig::Region> payloads;
  std::string problem;
};
SignatureInfo signature_info(const Package &package);

// `fota_pkgbuild keygen NAME`: NAME.key (secret, mode 0600) and NAME.pub.
int keygen_command(const std::vector<std::string> &args);
// `fota_pkgbuild verify PACKAGE --key PUB...`: 0 when a signature by one of the
// keys holds (as a device holding them would accept), 1 otherwise.
int verify_command(const std::vector<std::string> &args);

}  // namespace pkgcheck
