// Package signatures. A signed package carries the extra section
// "package_signature", which an installer without keys skips like any section
// it does not know. Two layouts; the builder writes the second.
//
// "KSG1", the whole package signed as a stream:
//    0  4   magic "KSG1"
//    4  4   number of signatures, 1 to 8 (little-endian)
//    8  72  per signature: key id (the first 8 bytes of the SHA-512 of the
//           32-byte Ed25519 public key), then the Ed25519ph signature (64 bytes)
// Every signature covers the whole package file read with the header's digest
// field (offsets 144 to 207) and every signature's 64 bytes as zeros.
//
// "KSG2", a signed digest for every payload, so that a payload can be checked
// again each time the installer reads it:
//    0  4   magic "KSG2"
//    4  4   number of signatures, 1 to 8
//    8  4   number of payload digests: one per partition record, then one per
//           extra record but this section, in table order
//   12  40  per payload: offset, length (as its record says), BLAKE2b-256 digest
//   then 72 per signature: key id, then the Ed25519 signature (64 bytes) of the
//           header and record tables (digest field as zeros) followed by the
//           section's bytes up to the first signature
// The payloads and this section must cover every byte after the record tables.
//
// In both, the digest field's bytes past the digest of the package's hash type
// must be zero, and the package digest, computed last, covers the section.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "installer/package/delta_format.h"

namespace pkgsig {

inline constexpr const char *kRecordName = "package_signature";
inline constexpr std::array<uint8_t, 4> kMagic = {'K', 'S', 'G', '1'};
inline constexpr std::array<uint8_t, 4> kMagicV2 = {'K', 'S', 'G', '2'};
inline constexpr size_t kHeaderBytes = 8;
inline constexpr size_t kHeaderBytesV2 = 12;
inline constexpr size_t kKeyIdBytes = 8;
inline constexpr size_t kSignatureBytes = crypto_sign_ed25519_BYTES;
inline constexpr size_t kEntryBytes = kKeyIdBytes + kSignatureBytes;
inline constexpr size_t kMaxSignatures = 8;
inline constexpr size_t kDigestBytes = crypto_generichash_BYTES;
inline constexpr size_t kRegionBytes = 8 + kDigestBytes;
inline constexpr size_t kMaxRegions = 2 * kMaxRecordCount;
inline constexpr size_t kMaxSectionBytes = kHeaderBytesV2 + kMaxRegions * kRegionBytes + kMaxSignatures * kEntryBytes;

using KeyId = std::array<uint8_t, kKeyIdBytes>;
using PublicKey = std::array<uint8_t, crypto_sign_ed25519_PUBLICKEYBYTES>;
using SecretKey = std::array<uint8_t, crypto_sign_ed25519_SECRETKEYBYTES>;
using Signature = std::array<uint8_t, kSignatureBytes>;
using Digest = std::array<uint8_t, kDigestBytes>;

// Starts libsodium for making keys and signing; throws std::runtime_error when
// it cannot (no entropy source). Checking needs none of it: the device never
// calls this, which keeps the library's other algorithms out of the installer.
void init();
KeyId key_id(const PublicKey &key);
std::string hex(std::span<const uint8_t> bytes);
Digest payload_digest(std::span<const uint8_t> bytes);

// A key file holds the key as hex (64 digits for a public key, 128 for a
// secret key), surrounding white space allowed. False when it does not.
bool parse_public_key(std::string_view text, PublicKey &key);
bool parse_secret_key(std::string_view text, SecretKey &key);

// The public keys of a key folder, one *.pub file each. Only a folder that
// does not exist means that nothing is asked for; a folder or an entry that
// cannot be read, or a file that is no key, counts as a key that matches
// nothing and is one of `problems`.
struct KeyFolder {
  bool exists = false;
  size_t key_files = 0;  // *.pub entries, usable or not
  std::vector<PublicKey> keys;
  std::vector<std::string> problems;
  // Whether packages must be signed: an existing folder without any *.pub
  // entry asks for nothing (a firmware built without keys may ship it empty).
  bool required() const { return key_files > 0 || !problems.empty(); }
};
KeyFolder load_key_folder(const std::string &path);

struct Entry {
  KeyId id{};
  Signature signature{};
};

// One payload of the package: a partition's or an extra section's stored bytes.
struct Region {
  std::string name;
  uint32_t offset = 0;
  uint32_t len = 0;
  Digest digest{};
};

struct Section {
  int version = 1;
  uint32_t offset = 0;  // file offset of the section
  std::vector<Region> regions;  // KSG2: the signed digests, in table order (no names)
  size_t signed_bytes = 0;      // KSG2: the section's bytes before the first signature
  std::vector<Entry> entries;
};

// The header and record tables of a package as one block, parsed: the blocks
// the signature knows of. `why` is empty when the block is whole.
struct Tables {
  std::vector<partition_head_info> partitions;
  std::vector<extra_info> extras;
  size_t bytes = 0;  // header and both tables
  std::string why;
};
Tables parse_tables(std::span<const uint8_t> prefix);

// The payloads a KSG2 section must have digests of, in its order: every
// partition record, then every extra record but the signature section (an
// extra record named as is_section_name says).
std::vector<Region> payload_regions(const Tables &tables);
bool is_section_name(std::string_view name);

// The signature section's record among the extra records. Null with `why`
// empty when the package is unsigned; null with `why` saying what is wrong when
// the records cannot hold a signature section (two of them, zipped, too large,
// outside the file).
const extra_info *find_section(std::span<const extra_info> extras, uint64_t file_size, std::string &why);

// Checks the section's bytes: empty when good, otherwise what is wrong.
std::string parse_section(std::span<const uint8_t> bytes, uint32_t offset, Section &section);

// What a KSG2 signature signs: the header and tables with the digest field as
// zeros, then the section up to its first signature.
std::vector<uint8_t> signed_message(std::span<const uint8_t> prefix, std::span<const uint8_t> section,
                                    size_t signed_bytes);

// KSG1: the signed message, fed in file order: the excluded bytes are read as zeros.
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

// Empty when the header's digest field holds zeros past the digest of its hash
// type, otherwise what is wrong.
std::string check_digest_padding(std::span<const uint8_t> header);

enum class Verdict {
  ok,
  no_signature,
  unknown_key,
  bad_signature,
  malformed,
  unreadable,
  changed,         // the file's tables are not those the reader holds
  bad_payload,     // a payload is not the one the signature vouches for
  digest_padding,  // bytes past the package digest are not zero
};

struct Check {
  Verdict verdict = Verdict::no_signature;
  std::string detail;                  // what is wrong, where there is more to say
  std::vector<std::string> signatures;  // one line per signature: key id and outcome
  // With verdict ok: every payload with the digest of its bytes as signed,
  // for checking them again when they are read.
  std::vector<Region> payloads;
};

// Reads the file once and checks every signature whose key id is among the
// keys (one that holds is enough), that the header and tables in the file are
// `prefix` (what the reader acts on), and that every payload is as signed.
Check check_package(int fd, uint64_t file_size, std::span<const uint8_t> prefix, std::span<const PublicKey> keys);
const char *verdict_text(Verdict verdict);

}  // namespace pkgsig
