/*
 * Creates Ed25519 key pairs, reads key files back, and reports on or checks the signature section
 * of a package. The two commands parse their arguments first and return 2 for a usage error; after
 * that, failures travel as exceptions to one handler that prints them and returns 1. Verification
 * reads the keys, then the package, and hands the open file and its table prefix to
 * pkgsig::check_package. signature_info only decodes the section: it takes no keys and so gives no
 * verdict.
 */
#include "hosttools/pkgbuild/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/unique_fd.h"

namespace pkgcheck {

namespace {

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw PackageError("cannot read key file " + path + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written whole or not at all; never over an existing file.
void write_new(const std::string &path, const std::string &text, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) throw PackageError("cannot create " + path + ": " + std::strerror(errno));
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(fd.get()) != 0) {
    // unlink may overwrite errno, so the cause of the failed write or sync is saved before the
    // partial file is removed.
    int e = errno;
    unlink(path.c_str());
    throw PackageError("cannot write " + path + ": " + std::strerror(e));
  }
}

// The package's extra records in the installer's form.
std::vector<extra_info> extra_records(const Package &package) {
  std::vector<extra_info> records;
  for (const ExtraRecord &r : package.extras) {
    // Value initialisation zeroes whatever the assignments below do not set. snprintf then cuts a
    // name that is too long for the fixed array and still terminates it.
    extra_info e{};
    std::snprintf(e.name, sizeof e.name, "%s", r.name.c_str());
    e.len = r.len;
    e.offset = r.offset;
    e.zipped = r.zipped;
    records.push_back(e);
  }
  return records;
}

int usage_error(const char *usage, const std::string &why) {
  std::fprintf(stderr, "fota_pkgbuild: %s\nusage: %s\n", why.c_str(), usage);
  return 2;
}

}  // namespace

pkgsig::SecretKey read_secret_key(const std::string &path) {
  pkgsig::init();
  pkgsig::SecretKey key{};
  if (!pkgsig::parse_secret_key(read_text(path), key))
    throw PackageError(path + ": not a signing key (128 hex digits of an Ed25519 secret key and its public half)");
  return key;
}

pkgsig::PublicKey read_public_key(const std::string &path) {
  pkgsig::PublicKey key{};
  if (!pkgsig::parse_public_key(read_text(path), key))
    throw PackageError(path + ": not a public key (64 hex digits of an Ed25519 public key)");
  return key;
}

// The length follows from the header's own counts, which may claim more than the file holds, so it
// is capped: counts asking for 900 bytes of a 600-byte file give a 600-byte view. size_t{} widens
// each count before the multiplication. The view points into package.bytes, so the package must
// outlive it.
ByteView table_prefix(const Package &package) {
  size_t bytes = kDeltaHeadSize + size_t{package.partition_num} * partition_record_size(package.delta_version) +
                 size_t{package.extra_num} * kExtraRecordSize;
  return ByteView(package.bytes).first(std::min(bytes, package.bytes.size()));
}

SignatureInfo signature_info(const Package &package) {
  SignatureInfo info;
  std::vector<extra_info> records = extra_records(package);
  pkgsig::Section section;
  const extra_info *r = pkgsig::find_section(records, package.bytes.size(), info.problem);
  if (r != nullptr)
    info.problem = pkgsig::parse_section(ByteView(package.bytes).subspan(r->offset, r->len), r->offset, section);
  // An unsigned package and an unreadable section both leave here with layout 0 and no key ids;
  // only a non-empty problem tells them apart.
  if (r == nullptr || !info.problem.empty()) return info;
  info.layout = section.version;
  for (const pkgsig::Entry &e : section.entries) info.key_ids.push_back(pkgsig::hex(e.id));
  if (section.version == 2) {
    std::vector<pkgsig::Region> named = pkgsig::payload_regions(pkgsig::parse_tables(table_prefix(package)));
    // Names come from the package's tables and are matched to the signed regions by position, so
    // both lists must keep the same order. A region beyond the end of the table list keeps the
    // name it was parsed with.
    for (size_t i = 0; i < section.regions.size(); ++i) {
      pkgsig::Region region = section.regions[i];
      if (i < named.size()) region.name = named[i].name;
      info.payloads.push_back(region);
    }
  }
  return info;
}

int keygen_command(const std::vector<std::string> &args) {
  static const char *kUsage = "fota_pkgbuild keygen NAME";
  // A leading '-' is refused so that a mistyped option does not become a file name. With several
  // arguments the last one is reported: for "a b" the message names 'b'.
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-')
    return usage_error(kUsage, args.empty() ? "no key name given" : "unexpected argument '" + args.back() + "'");
  try {
    pkgsig::init();
    pkgsig::PublicKey pub{};
    pkgsig::SecretKey sec{};
    crypto_sign_ed25519_keypair(pub.data(), sec.data());
    const std::string &name = args[0];
    // This call stays outside the inner try: when NAME.key already exists it throws here, and the
    // cleanup below, which would delete that older key, is never reached.
    write_new(name + ".key", pkgsig::hex(sec) + "\n", 0600);
    try {
      write_new(name + ".pub", pkgsig::hex(pub) + "\n", 0644);
    } catch (...) {
      // Without its public half the new secret file would only block a retry, since write_new
      // refuses an existing path.
      unlink((name + ".key").c_str());
      throw;
    }
    sodium_memzero(sec.data(), sec.size());
    std::printf("wrote %s.key (keep it secret) and %s.pub (key id %s)\n", name.c_str(), name.c_str(),
                pkgsig::hex(pkgsig::key_id(pub)).c_str());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fota_pkgbuild: %s\n", e.what());
    return 1;
  }
  return 0;
}

int verify_command(const std::vector<std::string> &args) {
  static const char *kUsage = "fota_pkgbuild verify PACKAGE --key PUB [--key PUB...]";
  std::string package_path;
  std::vector<std::string> key_paths;
  for (size_t i = 0; i < args.size(); ++i) {
    // A trailing --key with no value fails this test and ends up in the last branch, reported as
    // an unexpected argument. A second package path ends up there too.
    if (args[i] == "--key" && i + 1 < args.size()) {
      key_paths.push_back(args[++i]);
    } else if (!args[i].empty() && args[i][0] != '-' && package_path.empty()) {
      package_path = args[i];
    } else {
      return usage_error(kUsage, "unexpected argument '" + args[i] + "'");
    }
  }
  if (package_path.empty()) return usage_error(kUsage, "no package given");
  if (key_paths.empty()) return usage_error(kUsage, "no public key given (--key)");
  try {
    std::vector<pkgsig::PublicKey> keys;
    // Keys are read before the package, so a bad key file is reported even when the package does
    // not exist.
    for (const std::string &p : key_paths) keys.push_back(read_public_key(p));
    Package package = read_package(package_path);
    UniqueFd fd(open(package_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw PackageError("cannot open " + package_path + ": " + std::strerror(errno));
    pkgsig::Check check = pkgsig::check_package(fd.get(), package.bytes.size(), table_prefix(package), keys);
    for (const std::string &line : check.signatures) std::printf("%s\n", line.c_str());
    std::printf("%s%s%s\n", pkgsig::verdict_text(check.verdict), check.detail.empty() ? "" : ": ",
                check.detail.c_str());
    if (!package.digest_holds()) std::printf("package digest does not hold\n");
    // Two independent conditions: a good signature still gives 1 when the package digest does not
    // hold. The verdict goes to stdout in either case, while exceptions go to stderr.
    return check.verdict == pkgsig::Verdict::ok && package.digest_holds() ? 0 : 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "fota_pkgbuild: %s\n", e.what());
    return 1;
  }
}

}  // namespace pkgcheck
