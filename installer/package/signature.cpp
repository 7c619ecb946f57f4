/*
 * Checks the signature section of a delta package and provides the key, digest and signing helpers
 * around that check. In check_package the header and tables held by the caller are parsed, the
 * signature record is found and decoded, and one pass over the file compares the tables and feeds
 * the payload digests. A KSG1 signature covers the file through MessageHash, while a KSG2
 * signature covers the tables plus a list of payload digests. Payload digests are handed back only
 * after a signature has verified. Call init before anything that uses libsodium.
 */
#include "installer/package/signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "common/unique_fd.h"

namespace pkgsig {

namespace {

constexpr size_t kReadBytes = 256 * 1024;
// Half-open range of the header's digest field. Both signature formats put zeros in its place, so
// the digest can be filled in without changing the signed message.
constexpr uint64_t kDigestFieldBegin = offsetof(delta_head_info, hash);
constexpr uint64_t kDigestFieldEnd = kDigestFieldBegin + sizeof(delta_head_info::hash);
constexpr size_t kVersionAt = offsetof(delta_head_info, delta_version);
constexpr size_t kHashTypeAt = offsetof(delta_head_info, hash_type);

// Works at any alignment. Each byte is widened before its shift, since a top byte of 0x80 or more
// would not fit a signed int; bytes 01 02 00 00 give 513.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The reader takes a type byte 0-9 as that digit.
uint8_t type_char(uint8_t value) { return value <= 9 ? static_cast<uint8_t>('0' + value) : value; }

// Surrounding whitespace is dropped, so a key file may end in a newline. What remains must be
// exactly 2 * N digits, 64 for a 32-byte key, with no separators, because sodium_hex2bin gets no
// characters to ignore. On failure out may be partly written.
template <size_t N>
bool parse_hex(std::string_view text, std::array<uint8_t, N> &out) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() != 2 * N) return false;
  size_t got = 0;
  return sodium_hex2bin(out.data(), N, text.data(), text.size(), nullptr, &got, nullptr) == 0 && got == N;
}

// Reads exactly len bytes at offset.
bool read_at(int fd, uint64_t offset, uint8_t *to, size_t len) {
  // pread may return less than asked, so the loop moves on by what it got. End of file before len
  // bytes counts as failure, and a len of 0 succeeds without reading. The descriptor's own file
  // position does not move.
  while (len > 0) {
    ssize_t n = pread(fd, to, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Stops at the field's end when there is no terminator, so a name filling the whole field is kept
// complete.
std::string name_of(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

bool is_section(const extra_info &e) { return is_section_name(name_of(e.name, sizeof e.name)); }

// One key file: empty when it gave a key, otherwise why it counts as none.
std::string read_key_file(const std::string &path, std::vector<PublicKey> &keys) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test below
  // then turns it away.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::string("cannot open: ") + std::strerror(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::string("cannot stat: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // A key file is one line; anything longer is not a key.
  char text[256];
  size_t got = 0;
  while (got < sizeof text) {
    ssize_t n = read(fd.get(), text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read: ") + std::strerror(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  PublicKey key{};
  // A full buffer means the file has 256 bytes or more, so its text may be cut off and is refused
  // without parsing. 255 bytes is the longest file that reaches the parser.
  if (got == sizeof text || !parse_public_key(std::string_view(text, got), key)) return "not a public key";
  keys.push_back(key);
  return {};
}

}  // namespace

bool is_section_name(std::string_view name) { return name == kRecordName; }

void init() {
  // sodium_init returns 1 when the library is already running, so repeated calls are accepted and
  // only a negative result throws.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

// The id is the leading part of the key's SHA-512 digest. It only selects candidate keys in
// check_package; the signature check itself uses the full key.
KeyId key_id(const PublicKey &key) {
  std::array<uint8_t, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512(digest.data(), key.data(), key.size());
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::string hex(std::span<const uint8_t> bytes) {
  // sodium_bin2hex also writes a terminating zero, hence the extra byte that is popped afterwards:
  // two bytes need a buffer of 5 and yield 4 characters.
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

// Unkeyed BLAKE2b. The output length enters the hash itself, so a digest built up in pieces equals
// this one only if it was started with the same length, as check_package does with kDigestBytes.
Digest payload_digest(std::span<const uint8_t> bytes) {
  Digest d{};
  crypto_generichash(d.data(), d.size(), bytes.data(), bytes.size(), nullptr, 0);
  return d;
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

// Lets the caller tell a missing folder, where exists stays false and no problem is listed, from
// one that is present but unreadable. A bad key file adds a problem and does not stop the scan.
// Keys come in readdir order, which is not sorted.
KeyFolder load_key_folder(const std::string &path) {
  KeyFolder folder;
  UniqueDir dir(opendir(path.c_str()));
  if (!dir) {
    if (errno == ENOENT) return folder;
    folder.exists = true;
    folder.problems.push_back(path + ": cannot read the folder: " + std::strerror(errno));
    return folder;
  }
  folder.exists = true;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    const dirent *entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) folder.problems.push_back(path + ": cannot read the folder: " + std::strerror(errno));
      break;
    }
    std::string name = entry->d_name;
    // A file called just ".pub" is skipped; at least one character must precede the suffix.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pub") != 0) continue;
    // Counted before reading, so key_files can exceed the number of keys loaded.
    ++folder.key_files;
    std::string file = path + "/" + name;
    if (std::string why = read_key_file(file, folder.keys); !why.empty())
      folder.problems.push_back(file + ": " + why);
  }
  return folder;
}

// An empty why means success. The prefix must hold the header and both tables exactly, with
// nothing after them; after a failure the record vectors are empty.
Tables parse_tables(std::span<const uint8_t> prefix) {
  Tables t;
  if (prefix.size() < kDeltaHeadSize) {
    t.why = "header of " + std::to_string(prefix.size()) + " bytes";
    return t;
  }
  uint32_t parts = le32(&prefix[offsetof(delta_head_info, partition_num)]);
  uint32_t extras = le32(&prefix[offsetof(delta_head_info, extra_num)]);
  // The counts come from the package, so they are limited before they are used in a size or an
  // allocation.
  if (parts > kMaxRecordCount || extras > kMaxRecordCount) {
    t.why = "record counts " + std::to_string(parts) + " and " + std::to_string(extras) + ", at most " +
            std::to_string(kMaxRecordCount) + " each";
    return t;
  }
  // The version decides how far apart partition records lie. type_char makes a raw byte 3 and the
  // character '3' select the same size.
  const size_t record = partition_record_size(static_cast<char>(type_char(prefix[kVersionAt])));
  t.bytes = kDeltaHeadSize + parts * record + extras * kExtraRecordSize;
  // This exact match is also what keeps the copies below inside prefix.
  if (prefix.size() != t.bytes) {
    t.why = "record tables of " + std::to_string(prefix.size()) + " bytes, " + std::to_string(t.bytes) + " expected";
    return t;
  }
  // Records are stepped through by the version's record size while each copy fills one struct;
  // with 2 partitions the first extra starts at kDeltaHeadSize + 2 * record.
  t.partitions.resize(parts);
  for (uint32_t i = 0; i < parts; ++i)
    std::memcpy(&t.partitions[i], &prefix[kDeltaHeadSize + i * record], sizeof(partition_head_info));
  t.extras.resize(extras);
  for (uint32_t i = 0; i < extras; ++i)
    std::memcpy(&t.extras[i], &prefix[kDeltaHeadSize + parts * record + i * kExtraRecordSize], sizeof(extra_info));
  return t;
}

// The order matters: partitions first, then extras without the signature section, each in table
// order. match_regions pairs signed digests with this list by index, so a KSG2 section must list
// them the same way. Digests are left blank here.
std::vector<Region> payload_regions(const Tables &tables) {
  std::vector<Region> regions;
  for (const partition_head_info &p : tables.partitions)
    regions.push_back({name_of(p.name, sizeof p.name), p.offset, p.len, {}});
  for (const extra_info &e : tables.extras)
    if (!is_section(e)) regions.push_back({name_of(e.name, sizeof e.name), e.offset, e.len, {}});
  return regions;
}

// Returns an empty string on success, otherwise the reason, and then section may be partly filled.
// The length must equal what the counts call for, so trailing bytes are refused and the loops
// below stay inside bytes.
std::string parse_section(std::span<const uint8_t> bytes, uint32_t offset, Section &section) {
  section = {};
  section.offset = offset;
  if (bytes.size() < kHeaderBytes) return "section of " + std::to_string(bytes.size()) + " bytes is too short";
  if (std::equal(kMagicV2.begin(), kMagicV2.end(), bytes.begin()))
    section.version = 2;
  else if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin()))
    return "section does not start with KSG1 or KSG2";
  uint32_t count = le32(bytes.data() + 4);
  if (count == 0 || count > kMaxSignatures)
    return "section names " + std::to_string(count) + " signatures, 1 to " + std::to_string(kMaxSignatures) +
           " allowed";
  size_t at = kHeaderBytes;
  if (section.version == 2) {
    // The KSG2 header is longer, so its size is tested again before the region count at byte 8 is
    // read.
    if (bytes.size() < kHeaderBytesV2) return "section of " + std::to_string(bytes.size()) + " bytes is too short";
    uint32_t regions = le32(bytes.data() + 8);
    if (regions > kMaxRegions)
      return "section names " + std::to_string(regions) + " payload digests, at most " + std::to_string(kMaxRegions);
    at = kHeaderBytesV2 + regions * kRegionBytes;
    if (bytes.size() != at + count * kEntryBytes)
      return "section of " + std::to_string(bytes.size()) + " bytes does not hold " + std::to_string(regions) +
             " payload digests and " + std::to_string(count) + " signatures";
    for (uint32_t i = 0; i < regions; ++i) {
      const uint8_t *r = bytes.data() + kHeaderBytesV2 + i * kRegionBytes;
      Region region;
      region.offset = le32(r);
      region.len = le32(r + 4);
      std::copy_n(r + 8, kDigestBytes, region.digest.begin());
      section.regions.push_back(region);
    }
    // The signed part ends where the signature entries begin. It takes in the magic, both counts
    // and the payload digests.
    section.signed_bytes = at;
  } else if (bytes.size() != kHeaderBytes + count * kEntryBytes) {
    return "section of " + std::to_string(bytes.size()) + " bytes does not hold " + std::to_string(count) +
           " signatures";
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *e = bytes.data() + at + i * kEntryBytes;
    Entry entry;
    std::copy_n(e, kKeyIdBytes, entry.id.begin());
    std::copy_n(e + kKeyIdBytes, kSignatureBytes, entry.signature.begin());
    section.entries.push_back(entry);
  }
  return {};
}

std::vector<uint8_t> signed_message(std::span<const uint8_t> prefix, std::span<const uint8_t> section,
                                    size_t signed_bytes) {
  // Works on a copy, so the caller's prefix keeps its digest. The signature entries stay out of
  // the message, but the signature count at byte 4 of the section is in it, so adding a signer
  // changes the message for the existing ones as well.
  std::vector<uint8_t> message(prefix.begin(), prefix.end());
  if (message.size() >= kDigestFieldEnd)
    std::fill(message.begin() + kDigestFieldBegin, message.begin() + kDigestFieldEnd, uint8_t{0});
  message.insert(message.end(), section.begin(), section.begin() + static_cast<std::ptrdiff_t>(signed_bytes));
  return message;
}

// Lists the byte ranges that count as zero in a KSG1 message: the header's digest field and each
// entry's signature. The key ids next to the signatures stay covered.
MessageHash::MessageHash(const Section &section) {
  zeroed_.emplace_back(kDigestFieldBegin, kDigestFieldEnd);
  for (size_t i = 0; i < section.entries.size(); ++i) {
    // Computed in 64 bits so that a section near the 4 GiB mark does not wrap to a low position.
    uint64_t at = uint64_t{section.offset} + kHeaderBytes + i * kEntryBytes + kKeyIdBytes;
    zeroed_.emplace_back(at, at + kSignatureBytes);
  }
  crypto_sign_ed25519ph_init(&state_);
}

// Blocks must arrive in file order without gaps, because they feed one running hash; offset serves
// only to find the ranges to blank. A block that meets no such range is hashed without a copy.
void MessageHash::update(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t end = offset + bytes.size();
  bool touched = std::any_of(zeroed_.begin(), zeroed_.end(),
                             [&](const auto &r) { return r.first < end && r.second > offset; });
  if (!touched) {
    crypto_sign_ed25519ph_update(&state_, bytes.data(), bytes.size());
    return;
  }
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  for (const auto &[begin, stop] : zeroed_) {
    if (begin >= end || stop <= offset) continue;
    // Clips the range to this block. For a range of 100 to 164 and a 64-byte block at 128, from is
    // 128 and to is 164, so the first 36 bytes of the copy become zero and the rest of the range
    // belongs to the preceding block.
    uint64_t from = std::max(begin, offset), to = std::min(stop, end);
    std::fill(copy.begin() + static_cast<std::ptrdiff_t>(from - offset),
              copy.begin() + static_cast<std::ptrdiff_t>(to - offset), uint8_t{0});
  }
  crypto_sign_ed25519ph_update(&state_, copy.data(), copy.size());
}

// Working on a copy lets one pass over the file serve several signatures and keys.
bool MessageHash::verify(const Signature &signature, const PublicKey &key) const {
  crypto_sign_ed25519ph_state state = state_;  // finishing consumes the state
  return crypto_sign_ed25519ph_final_verify(&state, signature.data(), key.data()) == 0;
}

// The signature can be written into the file afterwards without changing the hash, provided the
// Section given to the constructor already contained its entry.
Signature MessageHash::sign(const SecretKey &key) const {
  crypto_sign_ed25519ph_state state = state_;
  Signature signature{};
  crypto_sign_ed25519ph_final_create(&state, signature.data(), nullptr, key.data());
  return signature;
}

// The signed message has zeros for the whole digest field, so bytes behind a shorter digest are
// not covered by the signature. They must be zero: a 32-byte digest requires that of every field
// byte from 32 on.
std::string check_digest_padding(std::span<const uint8_t> header) {
  if (header.size() < kDigestFieldEnd) return "header too short";
  const size_t used = static_cast<size_t>(hash_type_length(static_cast<char>(type_char(header[kHashTypeAt]))));
  if (used == 0) return "unknown hash type";
  auto padding = header.subspan(kDigestFieldBegin + used, kDigestFieldEnd - kDigestFieldBegin - used);
  if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; }))
    return "the digest field's " + std::to_string(padding.size()) + " bytes past the " + std::to_string(used) +
           "-byte digest are not zero";
  return {};
}

const char *verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok: return "signature good";
    case Verdict::no_signature: return "no signature";
    case Verdict::unknown_key: return "unknown key";
    case Verdict::bad_signature: return "bad signature";
    case Verdict::malformed: return "malformed signature section";
    case Verdict::unreadable: return "package unreadable";
    case Verdict::changed: return "package changed";
    case Verdict::bad_payload: return "payload not as signed";
    case Verdict::digest_padding: return "unsigned bytes in the header";
  }
  return "?";
}

// Has three outcomes: a record, null with an empty why for an unsigned package, and null with a
// reason for a malformed one. The result points into extras and lives no longer than that storage.
const extra_info *find_section(std::span<const extra_info> extras, uint64_t file_size, std::string &why) {
  why.clear();
  const extra_info *record = nullptr;
  for (const extra_info &e : extras) {
    if (!is_section(e)) continue;
    // A second section is an error, not a case of first match wins, so there is no doubt about
    // which one was checked.
    if (record != nullptr) {
      why = "more than one signature section";
      return nullptr;
    }
    record = &e;
  }
  if (record == nullptr) return nullptr;
  // The end is summed in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits
  // and seem to lie inside the file.
  if (record->zipped != 0)
    why = "section is zipped";
  else if (record->len > kMaxSectionBytes)
    why = "section of " + std::to_string(record->len) + " bytes, at most " + std::to_string(kMaxSectionBytes);
  else if (record->offset < kDeltaHeadSize || uint64_t{record->offset} + record->len > file_size)
    why = "section lies outside the package";
  return why.empty() ? record : nullptr;
}

namespace {

// KSG2: the signed digests name the payloads the tables name, and together
// with the section they leave no byte after the tables unsigned.
std::string match_regions(const Section &section, const extra_info &record, const Tables &tables,
                          uint64_t file_size, std::vector<Region> &payloads) {
  // Equal counts are needed before the loop below can pair the two lists by index.
  if (section.regions.size() != payloads.size())
    return "section has " + std::to_string(section.regions.size()) + " payload digests for " +
           std::to_string(payloads.size()) + " payloads";
  std::vector<std::pair<uint64_t, uint64_t>> spans{{record.offset, uint64_t{record.offset} + record.len}};
  for (size_t i = 0; i < payloads.size(); ++i) {
    const Region &r = section.regions[i];
    if (r.offset != payloads[i].offset || r.len != payloads[i].len)
      return "digest " + std::to_string(i) + " is not of payload " + payloads[i].name;
    payloads[i].digest = r.digest;
    // An empty payload covers no byte, so its offset must not take part in the coverage sweep.
    if (r.len > 0) spans.emplace_back(r.offset, uint64_t{r.offset} + r.len);
  }
  // Sorted by start, the spans can be swept once, overlaps included. With tables of 500 bytes and
  // spans 500-700, 650-900 and 1000-1200, covered grows to 900 and stops at the gap, so a
  // 1200-byte file is refused at offset 900.
  std::sort(spans.begin(), spans.end());
  uint64_t covered = tables.bytes;
  for (const auto &[begin, end] : spans) {
    if (begin > covered) break;
    covered = std::max(covered, end);
  }
  if (covered < file_size)
    return "bytes from offset " + std::to_string(covered) + " are in no signed payload";
  return {};
}

}  // namespace

// The prefix must be the header and tables as the caller will use them, with the version and hash
// type already in character form. File reads go through pread, so the position of fd does not
// matter. The payload list in the result is filled only for Verdict::ok.
Check check_package(int fd, uint64_t file_size, std::span<const uint8_t> prefix, std::span<const PublicKey> keys) {
  Check check;
  // Keeps what check has gathered so far, so a bad_payload result still lists the signature
  // outcomes.
  auto fail = [&](Verdict verdict, std::string why) {
    check.verdict = verdict;
    check.detail = std::move(why);
    return check;
  };
  Tables tables = parse_tables(prefix);
  if (!tables.why.empty()) return fail(Verdict::malformed, tables.why);
  std::string why;
  const extra_info *record = find_section(tables.extras, file_size, why);
  if (!why.empty()) return fail(Verdict::malformed, why);
  if (record == nullptr) return check;  // no_signature
  // Otherwise the comparison during the file pass would end with the file and leave the rest of
  // the tables uncompared.
  if (tables.bytes > file_size) return fail(Verdict::malformed, "record tables pass the end of the package");
  // find_section has already limited len, which bounds this allocation.
  std::vector<uint8_t> bytes(record->len);
  if (!read_at(fd, record->offset, bytes.data(), bytes.size()))
    return fail(Verdict::unreadable, "cannot read the signature section");
  Section section;
  if (std::string why = parse_section(bytes, record->offset, section); !why.empty())
    return fail(Verdict::malformed, why);
  std::vector<Region> payloads = payload_regions(tables);
  if (section.version == 2)
    if (std::string why = match_regions(section, *record, tables, file_size, payloads); !why.empty())
      return fail(Verdict::malformed, why);

  // One read of the file: the tables must be the ones the caller holds, and
  // every payload gets its digest.
  MessageHash hash(section);
  std::vector<crypto_generichash_state> states(payloads.size());
  for (crypto_generichash_state &s : states) crypto_generichash_init(&s, nullptr, 0, kDigestBytes);
  std::vector<uint8_t> buffer(kReadBytes);
  for (uint64_t at = 0; at < file_size;) {
    // The last block is shorter: 600000 bytes are read as 262144, 262144 and 75712.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), file_size - at));
    if (!read_at(fd, at, buffer.data(), n)) return fail(Verdict::unreadable, "read failed at offset " + std::to_string(at));
    const uint64_t end = at + n;
    for (uint64_t i = at; i < std::min<uint64_t>(end, tables.bytes); ++i) {
      uint8_t held = prefix[i], read = buffer[i - at];
      // Only the file's byte is converted, since prefix already holds the character: a raw 3 in
      // the file equals a held '3'. The buffer stays as read, so KSG1 hashes the raw byte, while
      // KSG2 signs the prefix as held.
      if (i == kVersionAt || i == kHashTypeAt) read = type_char(read);
      if (held != read) return fail(Verdict::changed, "header or record tables differ at offset " + std::to_string(i));
    }
    if (section.version == 1) hash.update(at, std::span(buffer.data(), n));
    for (size_t p = 0; p < payloads.size(); ++p) {
      // Takes the part of the payload inside this block. For a payload of 1000 bytes at 300000 and
      // the block starting at 262144, from is 300000 and to is 301000, read from buffer position
      // 37856. Each payload has its own state, so overlapping payloads are hashed independently.
      uint64_t from = std::max<uint64_t>(payloads[p].offset, at);
      uint64_t to = std::min<uint64_t>(uint64_t{payloads[p].offset} + payloads[p].len, end);
      if (from < to) crypto_generichash_update(&states[p], buffer.data() + (from - at), to - from);
    }
    at = end;
  }
  // Comes before the signatures are tried, so this verdict is given whatever they would have
  // shown.
  if (std::string why = check_digest_padding(prefix); !why.empty()) return fail(Verdict::digest_padding, why);

  std::vector<uint8_t> message;
  if (section.version == 2) message = signed_message(prefix, bytes, section.signed_bytes);
  std::vector<KeyId> ids;
  for (const PublicKey &key : keys) ids.push_back(key_id(key));
  bool good = false, known = false;
  for (const Entry &e : section.entries) {
    std::string outcome = "unknown key";
    for (size_t k = 0; k < keys.size(); ++k) {
      const PublicKey &key = keys[k];
      // The search goes on after a failed attempt because two keys may share an id; it ends at the
      // first key that verifies.
      if (ids[k] != e.id) continue;
      known = true;
      bool holds = section.version == 1
                       ? hash.verify(e.signature, key)
                       : crypto_sign_ed25519_verify_detached(e.signature.data(), message.data(), message.size(),
                                                             key.data()) == 0;
      if (holds) {
        good = true;
        outcome = "good";
        break;
      }
      outcome = "bad signature";
    }
    check.signatures.push_back("key " + hex(e.id) + ": " + outcome);
  }
  // One good signature is enough, whatever the others gave. Without one, bad_signature means at
  // least one entry named a key we hold, and unknown_key means none did.
  check.verdict = good ? Verdict::ok : known ? Verdict::bad_signature : Verdict::unknown_key;
  if (!good) return check;

  for (size_t p = 0; p < payloads.size(); ++p) {
    Digest computed{};
    crypto_generichash_final(&states[p], computed.data(), computed.size());
    // A KSG2 signature covers the digest list and not the payload bytes, so this comparison ties
    // the bytes to the signature. For KSG1 the whole-file hash has already done that, and the
    // computed digest is simply recorded.
    if (section.version == 2 && sodium_memcmp(computed.data(), payloads[p].digest.data(), kDigestBytes) != 0)
      return fail(Verdict::bad_payload, payloads[p].name);
    payloads[p].digest = computed;
  }
  // Moved only after the whole loop has passed, so a single mismatch leaves the caller with no
  // payload digests at all.
  check.payloads = std::move(payloads);
  return check;
}

}  // namespace pkgsig
