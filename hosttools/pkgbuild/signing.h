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

// The signatures a package carries, as key ids in hex; empty when unsigned.
// `problem` says why the section cannot be read, when it cannot.
std::vector<std::string> signature_key_ids(const Package &package, std::string *problem);

// `fota_pkgbuild keygen NAME`: NAME.key (secret, mode 0600) and NAME.pub.
int keygen_command(const std::vector<std::string> &args);
// `fota_pkgbuild verify PACKAGE --key PUB...`: 0 when a signature by one of the
// keys holds (as a device holding them would accept), 1 otherwise.
int verify_command(const std::vector<std::string> &args);

}  // namespace pkgcheck
