// Package signatures. A signed package carries the extra section
// "package_signature", which an installer without keys skips like any section
// it does not know:
//    0  4   magic "KSG1"
//    4  4   number of signatures, 1 to 8 (little-endian)
//    8  72  per signature: key id (the first 8 bytes of the SHA-512 of the
//           32-byte Ed25519 public key), then the Ed25519ph signature (64 bytes)
// Every signature covers the whole package file read with the header's digest
// field (offsets 144 to 207) and every signature's 64 bytes as zeros. The
// package digest, computed last, covers the section too. Ed25519ph hashes the
// message first, so a package is checked in one streaming pass.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "installer/package/delta_format.h"

namespace pkgsig {

inline constexpr const char *kRecordName = "package_signature";
inline constexpr std::array<uint8_t, 4> kMagic = {'K', 'S', 'G', '1'};
inline constexpr size_t kHeaderBytes = 8;
inline constexpr size_t kKeyIdBytes = 8;
inline constexpr size_t kSignatureBytes = crypto_sign_ed25519_BYTES;
inline constexpr size_t kEntryBytes = kKeyIdBytes + kSignatureBytes;
inline constexpr size_t kMaxSignatures = 8;
inline constexpr size_t kMaxSectionBytes = kHeaderBytes + kMaxSignatures * kEntryBytes;

using KeyId = std::array<uint8_t, kKeyIdBytes>;
using PublicKey = std::array<uint8_t, crypto_sign_ed25519_PUBLICKEYBYTES>;
using SecretKey = std::array<uint8_t, crypto_sign_ed25519_SECRETKEYBYTES>;
using Signature = std::array<uint8_t, kSignatureBytes>;

// Starts libsodium for making keys and signing; throws std::runtime_error when
// it cannot (no entropy source). Checking needs none of it: the device never
// calls this, which keeps the library's other algorithms out of the installer.
void init();
KeyId key_id(const PublicKey &key);
std::string hex(std::span<const uint8_t> bytes);

// A key file holds the key as hex (64 digits for a public key, 128 for a
// secret key), surrounding white space allowed. False when it does not.
bool parse_public_key(std::string_view text, PublicKey &key);
bool parse_secret_key(std::string_view text, SecretKey &key);

struct Entry {
  KeyId id{};
  Signature signature{};
};

struct Section {
  uint32_t offset = 0;  // file offset of the section
  std::vector<Entry> entries;
};

// The signature section's record among the extra records. Null with `why`
// empty when the package is unsigned; null with `why` saying what is wrong when
// the records cannot hold a signature section (two of them, zipped, too large,
// outside the file).
const extra_info *find_section(std::span<const extra_info> extras, uint64_t file_size, std::string &why);

// Checks the section's bytes: empty when good, otherwise what is wrong.
std::string parse_section(std::span<const uint8_t> bytes, uint32_t offset, Section &section);

// The signed message, fed in file order: the excluded bytes are read as zeros.
class MessageHash {
 public:
  explicit MessageHash(const Section &section);
  void update(uint64_t offset, std::span<const uint8_t> bytes);
  bool verify(const Signature &signature, const PublicKey &key) const;
  Signature sign(const SecretKey &key) const;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> zeroed_;  // [begin, end) in file order
  crypto_sign_ed25519ph_state state_{};
};

enum class Verdict { ok, no_signature, unknown_key, bad_signature, malformed, unreadable };

struct Check {
  Verdict verdict = Verdict::no_signature;
  std::string detail;                  // for malformed and unreadable
  std::vector<std::string> signatures;  // one line per signature: key id and outcome
};

// Finds the section among the extra records, reads the file once and checks
// every signature whose key id is among the keys. One that holds is enough.
Check check_package(int fd, uint64_t file_size, std::span<const extra_info> extras,
                    std::span<const PublicKey> keys);
const char *verdict_text(Verdict verdict);

}  // namespace pkgsig
