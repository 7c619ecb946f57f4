/*
 * Signs and checks packages with Ed25519ph over the file's bytes, with the digest field and the
 * signatures themselves read as zeros. A check finds the section's record, parses its entries, and
 * builds a MessageHash from them, since their positions decide what is blanked. The whole file is
 * then streamed through that hash once. Each entry is finally tried against the keys whose id it
 * names, all from the same hash state.
 */
#include "installer/package/signature.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace pkgsig {

namespace {

constexpr size_t kReadBytes = 256 * 1024;
constexpr uint64_t kDigestFieldBegin = offsetof(delta_head_info, hash);
// One past the field's last byte: with the field at offsets 144 to 207, the range is [144, 208).
constexpr uint64_t kDigestFieldEnd = kDigestFieldBegin + sizeof(delta_head_info::hash);

// Reads byte by byte, so neither the alignment of p nor the machine's byte order matters: 02 00 00
// 00 gives 2.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

template <size_t N>
bool parse_hex(std::string_view text, std::array<uint8_t, N> &out) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // The exact length is required after trimming, so 32 bytes need 64 digits. A character inside
  // that is not a hex digit stops the decoder early and got falls short of N.
  if (text.size() != 2 * N) return false;
  size_t got = 0;
  return sodium_hex2bin(out.data(), N, text.data(), text.size(), nullptr, &got, nullptr) == 0 && got == N;
}

// Reads exactly len bytes at offset.
bool read_at(int fd, uint64_t offset, uint8_t *to, size_t len) {
  // pread may deliver less than asked, so the loop goes on from where it stopped. A return of 0
  // means the file ended too soon and counts as a failure.
  while (len > 0) {
    ssize_t n = pread(fd, to, len, static_cast<off_t>(offset));
    if (n <= 0) return false;
    to += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void init() {
  // sodium_init gives 1 when the library is already running, so only a negative result is an error
  // and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

// The id is a short label, not proof of a key: two keys could share its 8 bytes, so check_package
// tries each key that matches.
KeyId key_id(const PublicKey &key) {
  std::array<uint8_t, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512(digest.data(), key.data(), key.size());
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::string hex(std::span<const uint8_t> bytes) {
  // sodium_bin2hex writes a terminating zero and needs room for it; an 8-byte id takes 17
  // characters, and pop_back leaves 16.
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

bool parse_public_key(std::string_view text, PublicKey &key) { return parse_hex(text, key); }

bool parse_secret_key(std::string_view text, SecretKey &key) {
  if (!parse_hex(text, key)) return false;
  // The second half is the public key; a pair that does not match would sign
  // with one key and name another.
  PublicKey derived{};
  crypto_sign_ed25519_sk_to_pk(derived.data(), key.data());
  return std::equal(derived.begin(), derived.end(), key.begin() + crypto_sign_ed25519_SEEDBYTES);
}

// Entries are added only after all checks have passed, so a refused section has none. The offset
// is just stored, for MessageHash to find the signatures in the file.
std::string parse_section(std::span<const uint8_t> bytes, uint32_t offset, Section &section) {
  section = {};
  section.offset = offset;
  if (bytes.size() < kHeaderBytes) return "section of " + std::to_string(bytes.size()) + " bytes is too short";
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return "section does not start with KSG1";
  uint32_t count = le32(bytes.data() + 4);
  // Bounded before the multiplication below, which keeps the expected size small whatever the file
  // says.
  if (count == 0 || count > kMaxSignatures)
    return "section names " + std::to_string(count) + " signatures, 1 to " + std::to_string(kMaxSignatures) +
           " allowed";
  // The size must match exactly, so no unexplained bytes can trail the entries: one signature
  // makes 80 bytes, eight make 584.
  if (bytes.size() != kHeaderBytes + count * kEntryBytes)
    return "section of " + std::to_string(bytes.size()) + " bytes does not hold " + std::to_string(count) +
           " signatures";
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *at = bytes.data() + kHeaderBytes + i * kEntryBytes;
    Entry e;
    std::copy_n(at, kKeyIdBytes, e.id.begin());
    std::copy_n(at + kKeyIdBytes, kSignatureBytes, e.signature.begin());
    section.entries.push_back(e);
  }
  return {};
}

// Only the 64 signature bytes of an entry are blanked; magic, count and key ids are hashed as they
// stand, so they must be final before signing. For a section at offset 1000 the ranges are [1016,
// 1080), [1088, 1152) and so on.
MessageHash::MessageHash(const Section &section) {
  zeroed_.emplace_back(kDigestFieldBegin, kDigestFieldEnd);
  for (size_t i = 0; i < section.entries.size(); ++i) {
    // Widened to 64 bits first, because a 32-bit sum could wrap for a section near 4 GiB.
    uint64_t at = uint64_t{section.offset} + kHeaderBytes + i * kEntryBytes + kKeyIdBytes;
    zeroed_.emplace_back(at, at + kSignatureBytes);
  }
  crypto_sign_ed25519ph_init(&state_);
}

// The offset only places the blanked ranges; the hash takes bytes in call order, so pieces must
// come in file order without gaps. Their sizes do not affect the result.
void MessageHash::update(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t end = offset + bytes.size();
  bool touched = std::any_of(zeroed_.begin(), zeroed_.end(),
                             [&](const auto &r) { return r.first < end && r.second > offset; });
  if (!touched) {
    crypto_sign_ed25519ph_update(&state_, bytes.data(), bytes.size());
    return;
  }
  // The input is read-only and belongs to the caller, so the blanking is done on a copy; pieces
  // outside the ranges skip this cost.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  for (const auto &[begin, stop] : zeroed_) {
    if (begin >= end || stop <= offset) continue;
    // Clips the range to this piece. With a piece starting at 262144 and a range [262100, 262164),
    // indexes 0 to 19 are cleared here; the piece before cleared the rest.
    uint64_t from = std::max(begin, offset), to = std::min(stop, end);
    std::fill(copy.begin() + static_cast<std::ptrdiff_t>(from - offset),
              copy.begin() + static_cast<std::ptrdiff_t>(to - offset), uint8_t{0});
  }
  crypto_sign_ed25519ph_update(&state_, copy.data(), copy.size());
}

bool MessageHash::verify(const Signature &signature, const PublicKey &key) const {
  crypto_sign_ed25519ph_state state = state_;  // finishing consumes the state
  return crypto_sign_ed25519ph_final_verify(&state, signature.data(), key.data()) == 0;
}

// Works on a copy like verify, so several keys can sign the same message after one pass over the
// file.
Signature MessageHash::sign(const SecretKey &key) const {
  crypto_sign_ed25519ph_state state = state_;
  Signature signature{};
  crypto_sign_ed25519ph_final_create(&state, signature.data(), nullptr, key.data());
  return signature;
}

const char *verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok: return "signature good";
    case Verdict::no_signature: return "no signature";
    case Verdict::unknown_key: return "unknown key";
    case Verdict::bad_signature: return "bad signature";
    case Verdict::malformed: return "malformed signature section";
    case Verdict::unreadable: return "package unreadable";
  }
  return "?";
}

// Null has two meanings, told apart by why, so a caller must look at why first.
const extra_info *find_section(std::span<const extra_info> extras, uint64_t file_size, std::string &why) {
  why.clear();
  const extra_info *record = nullptr;
  for (const extra_info &e : extras) {
    // The length is taken within the field, since a full 32-byte name has no terminator. Comparing
    // it with 17 also rejects longer names that merely begin the same way.
    if (strnlen(e.name, sizeof e.name) != std::strlen(kRecordName) ||
        std::memcmp(e.name, kRecordName, std::strlen(kRecordName)) != 0)
      continue;
    // Two candidates are refused instead of taking the first, so it is never unclear which section
    // counts.
    if (record != nullptr) {
      why = "more than one signature section";
      return nullptr;
    }
    record = &e;
  }
  if (record == nullptr) return nullptr;
  // A zipped section is refused because the blanked ranges are positions in the file, which only
  // hold for entries stored as they are.
  if (record->zipped != 0)
    why = "section is zipped";
  else if (record->len > kMaxSectionBytes)
    why = "section of " + std::to_string(record->len) + " bytes, at most " + std::to_string(kMaxSectionBytes);
  else if (record->offset < kDeltaHeadSize || uint64_t{record->offset} + record->len > file_size)
    why = "section lies outside the package";
  return why.empty() ? record : nullptr;
}

Check check_package(int fd, uint64_t file_size, std::span<const extra_info> extras,
                    std::span<const PublicKey> keys) {
  Check check;
  auto malformed = [&](std::string why) {
    check.verdict = Verdict::malformed;
    check.detail = std::move(why);
    return check;
  };
  std::string why;
  const extra_info *record = find_section(extras, file_size, why);
  // Must come before the null test: record is null here too, and a broken section would otherwise
  // be reported as no signature.
  if (!why.empty()) return malformed(why);
  if (record == nullptr) return check;  // no_signature
  // At most 584 bytes, as find_section has bounded len. A length of 0 gets this far and is refused
  // by parse_section as too short.
  std::vector<uint8_t> bytes(record->len);
  if (!read_at(fd, record->offset, bytes.data(), bytes.size())) {
    check.verdict = Verdict::unreadable;
    check.detail = "cannot read the signature section";
    return check;
  }
  Section section;
  if (std::string why = parse_section(bytes, record->offset, section); !why.empty()) return malformed(why);

  MessageHash hash(section);
  std::vector<uint8_t> buffer(kReadBytes);
  // Covers the file from 0 to file_size, section included. A file of 600000 bytes goes in pieces
  // of 262144, 262144 and 75712; one shorter than file_size ends as unreadable.
  for (uint64_t at = 0; at < file_size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), file_size - at));
    if (!read_at(fd, at, buffer.data(), n)) {
      check.verdict = Verdict::unreadable;
      check.detail = "read failed at offset " + std::to_string(at);
      return check;
    }
    hash.update(at, std::span(buffer.data(), n));
    at += n;
  }

  // Hashed once per key, not once per entry; ids[k] belongs to keys[k].
  std::vector<KeyId> ids;
  for (const PublicKey &key : keys) ids.push_back(key_id(key));
  bool good = false, known = false;
  for (const Entry &e : section.entries) {
    std::string outcome = "unknown key";
    for (size_t k = 0; k < keys.size(); ++k) {
      const PublicKey &key = keys[k];
      if (ids[k] != e.id) continue;
      known = true;
      if (hash.verify(e.signature, key)) {
        good = true;
        outcome = "good";
        // Ends the search for this entry only. The remaining entries are still checked, so each
        // gets its line in the log.
        break;
      }
      outcome = "bad signature";
    }
    check.signatures.push_back("key " + hex(e.id) + ": " + outcome);
  }
  // One good signature outweighs any bad or unknown ones. Without one, a matching key id makes it
  // bad_signature, even if other entries name unknown keys; with no match at all, or no keys, it
  // is unknown_key.
  check.verdict = good ? Verdict::ok : known ? Verdict::bad_signature : Verdict::unknown_key;
  return check;
}

}  // namespace pkgsig
