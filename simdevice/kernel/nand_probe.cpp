// One fixed sequence of flash operations on /dev/mtdN through the flash seam,
// one line each: "operation<TAB>result". The same ARM program runs on the
// simulated device (the NAND model) and on the kernel (nandsim), and the two
// outputs must be equal (tests/kernel/nand_agreement_test.cpp).
//
// Made for a partition of at least 8 erase blocks, block 2 bad, erased.
// Offsets are the partition's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/flash_seam.h"

namespace {

int fd = -1, ro_fd = -1;
uint64_t size = 0, block = 0, page = 0;

void line(const std::string &op, const std::string &result) { std::printf("%s\t%s\n", op.c_str(), result.c_str()); }

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// "-1 EIO" on failure, else the value.
std::string result(long long rc, int err) {
  if (rc >= 0) return std::to_string(rc);
  const char *name = strerrorname_np(err);
  return std::to_string(rc) + " " + (name ? name : std::to_string(err));
}

uint32_t crc32(const unsigned char *p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string digest(const std::vector<unsigned char> &d, size_t n) {
  size_t ff = 0;
  for (size_t i = 0; i < n; ++i) ff += d[i] == 0xFF;
  char b[96];
  std::snprintf(b, sizeof b, " ff=%zu crc=%08x head=", ff, crc32(d.data(), n));
  std::string out = b;
  for (size_t i = 0; i < n && i < 4; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// The position after a transfer: where the next one starts.
std::string position() { return " pos=" + hex(static_cast<uint64_t>(lseek(fd, 0, SEEK_CUR))); }

// Data as an image holds it, without the regularity that lets a Hamming
// code's parities cancel out.
std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> d(n);
  uint32_t x = 2463534242u ^ (seed * 0x9E3779B9u);
  for (unsigned char &c : d) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<unsigned char>(x >> 24);
  }
  return d;
}

bool seek(const std::string &op, uint64_t at) {
  if (lseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(at)) return true;
  line(op, "lseek " + result(-1, errno));
  return false;
}

void write_data(uint64_t at, const std::vector<unsigned char> &d, const std::string &what) {
  const std::string op = "write " + std::to_string(d.size()) + " @" + hex(at) + " (" + what + ")";
  if (!seek(op, at)) return;
  errno = 0;
  const ssize_t rc = flash_write(fd, d.data(), d.size());
  line(op, result(rc, errno) + (rc >= 0 ? position() : ""));
}

void write_at(uint64_t at, size_t n, unsigned seed, const std::string &what) { write_data(at, pattern(n, seed), what); }

// A read succeeds over ECC errors; the statistics before and after tell, as
// the installer reads them. The data of a read with errors is left out: it is
// what the ECC engine made of the page, and nandsim's Hamming code "corrects"
// single bits of a page programmed twice, which a chip's BCH engine leaves
// as read.
void read_at(uint64_t at, size_t n, const std::string &what = "") {
  const std::string op = "read " + std::to_string(n) + " @" + hex(at) + (what.empty() ? "" : " (" + what + ")");
  if (!seek(op, at)) return;
  std::vector<unsigned char> d(n);
  mtd_ecc_stats before{}, after{};
  const bool stats = flash_get_ecc_stats(fd, &before) == 0;
  errno = 0;
  const ssize_t rc = flash_read(fd, d.data(), n);
  std::string r = result(rc, errno);
  std::string ecc;
  if (!stats || flash_get_ecc_stats(fd, &after) != 0) ecc = " ecc=unknown";
  else if (after.failed != before.failed) ecc = " ecc=failed";
  else if (after.corrected != before.corrected) ecc = " ecc=corrected";
  if (rc >= 0) r += (ecc.empty() ? digest(d, static_cast<size_t>(rc)) : "") + position();
  line(op, r + ecc);
}

void erase(uint64_t start, uint64_t length, const std::string &what, int on = -1) {
  erase_info_user e{static_cast<uint32_t>(start), static_cast<uint32_t>(length)};
  errno = 0;
  const int rc = flash_erase(on < 0 ? fd : on, &e);
  line("erase " + hex(start) + "+" + hex(length) + " (" + what + ")", result(rc, errno));
}

void is_bad(int64_t at, const std::string &what = "") {
  errno = 0;
  const int rc = flash_get_bad_block(fd, at);
  line("isbad " + (at < 0 ? std::to_string(at) : hex(static_cast<uint64_t>(at))) + (what.empty() ? "" : " (" + what + ")"),
       result(rc, errno));
}

void mark_bad(int64_t at, const std::string &what, int on = -1) {
  errno = 0;
  const int rc = flash_mark_bad(on < 0 ? fd : on, at);
  line("markbad " + hex(static_cast<uint64_t>(at)) + " (" + what + ")", result(rc, errno));
}

// How many errors one bad page counts is the ECC engine's (nandsim's Hamming
// code: one for each 256 bytes), so only whether there were any. Corrected
// bitflips are left to the reads: here they come only from the Hamming code's
// "corrections" of pages programmed twice.
void ecc_stats(const std::string &when) {
  mtd_ecc_stats s{};
  errno = 0;
  const int rc = flash_get_ecc_stats(fd, &s);
  std::string r = result(rc, errno);
  if (rc == 0)
    r += std::string(" failed") + (s.failed ? ">0" : "=0") + " badblocks=" + std::to_string(s.badblocks) +
         " bbtblocks=" + std::to_string(s.bbtblocks);
  line("eccstats (" + when + ")", r);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nand_probe N (for /dev/mtdN)\n");
    return 2;
  }
  const std::string dev = std::string("/dev/mtd") + argv[1];
  fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
  ro_fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ro_fd < 0) {
    std::fprintf(stderr, "nand_probe: %s: %s\n", dev.c_str(), std::strerror(errno));
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  mtd_info_user info{};
  errno = 0;
  const int rc = flash_get_info(fd, &info);
  std::string g = result(rc, errno);
  if (rc == 0)
    g += " size=" + hex(info.size) + " erasesize=" + hex(info.erasesize) + " writesize=" + hex(info.writesize) +
         " oobsize=" + std::to_string(info.oobsize) + " type=" + std::to_string(info.type) + " flags=" + hex(info.flags) +
         " padding=" + std::to_string(info.padding);
  line("info", g);
  if (rc != 0) return 1;
  size = info.size, block = info.erasesize, page = info.writesize;
  if (size < 8 * block) {
    std::fprintf(stderr, "nand_probe: %s has fewer than 8 erase blocks\n", dev.c_str());
    return 2;
  }
  ecc_stats("before");

  for (uint64_t b = 0; b < size / block; ++b) is_bad(static_cast<int64_t>(b * block));
  is_bad(static_cast<int64_t>(2 * block + page + 5), "inside a bad block");
  is_bad(static_cast<int64_t>(size), "at the end");
  is_bad(-1, "negative");

  erase(0, block, "good block");
  erase(2 * block, block, "bad block");
  erase(page, block, "unaligned start");
  erase(0, block + page, "unaligned length");
  erase(size - block, 2 * block, "past the end");
  erase(size, block, "at the end");
  erase(0, 0, "nothing");
  erase(0, block, "read-only descriptor", ro_fd);

  write_at(0, page, 1, "a page");
  write_at(2 * page, 3 * page, 2, "three pages");
  write_at(page + 0x100, page, 3, "unaligned offset");
  write_at(page, 1000, 4, "short length");
  write_at(block - page, 2 * page, 5, "across blocks 0 and 1");
  write_at(0, page, 6, "same page again, no erase");
  write_at(3 * block, page, 7, "block 3");
  write_at(5 * block, page, 8, "block 5");
  write_at(size - page, 2 * page, 9, "over the end");
  write_at(size, page, 10, "at the end");
  write_at(0, 0, 11, "nothing");
  write_at(size, 0, 12, "nothing at the end");
  // Pages of block 4 programmed twice: the same bytes, all ones, more ones.
  std::vector<unsigned char> more_ones = pattern(page, 13);
  const std::vector<unsigned char> m1 = pattern(page, 15), m2 = pattern(page, 16);
  for (size_t i = 0; i < page; ++i) more_ones[i] |= m1[i] & m2[i];  // a quarter of the bits
  for (uint64_t p = 4; p < 7; ++p) write_at(4 * block + p * page, page, 13, "block 4 page " + std::to_string(p));
  write_at(4 * block + 4 * page, page, 13, "the same again");
  write_data(4 * block + 5 * page, std::vector<unsigned char>(page, 0xFF), "all ones over it");
  write_data(4 * block + 6 * page, more_ones, "only more ones over it");
  // Not here: a write into a bad block. The kernel's NAND layer does not
  // refuse it (nandsim programs the page); a real chip's bad block programs
  // or fails as that chip has it. The model refuses it (EIO), the stricter.

  read_at(0, page, "written twice");
  read_at(3 * page, page, "middle of three");
  read_at(page, page, "after the refused writes");
  read_at(4 * block, page, "erased");
  read_at(2 * block, page, "bad block");
  read_at(block - page, 2 * page, "across blocks 0 and 1");
  read_at(2 * page + 0x123, 1000, "unaligned");
  read_at(size - page, page, "last page");
  read_at(size - 1024, 4096, "over the end");
  read_at(size, page, "at the end");
  read_at(4 * block + 4 * page, page, "the same again");
  read_at(4 * block + 5 * page, page, "all ones over it");
  read_at(4 * block + 6 * page, page, "only more ones over it");
  read_at(4 * block + 7 * page, page, "after those");
  // Not here: a seek past the end. The character device refuses it (EINVAL),
  // a regular file does not, and lseek is no call of the seam.

  // An erase over a bad block stops there: block 1 erased, block 3 kept.
  erase(block, 3 * block, "blocks 1 to 3, 2 bad");
  read_at(block, page, "block 1 after");
  read_at(3 * block, page, "block 3 after");
  // An erase makes a page written twice whole again.
  erase(0, block, "block 0 again");
  read_at(0, page, "erased again");
  write_at(0, page, 14, "a page after the erase");
  read_at(0, page, "a page after the erase");

  mark_bad(static_cast<int64_t>(5 * block), "read-only descriptor", ro_fd);
  mark_bad(static_cast<int64_t>(5 * block + page), "good block 5");
  is_bad(static_cast<int64_t>(5 * block), "marked");
  erase(5 * block, block, "marked block");
  read_at(5 * block, page, "marked block");
  mark_bad(static_cast<int64_t>(size), "at the end");
  ecc_stats("after");
  mark_bad(static_cast<int64_t>(2 * block), "bad block 2 again");
  ecc_stats("after marking a bad block again");
  return 0;
}
