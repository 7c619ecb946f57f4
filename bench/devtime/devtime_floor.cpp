// devtime_floor: the flash work a system pass on a raw NAND partition cannot
// avoid, timed inside the device: read the old image once, erase every good
// block, program the new image, through the MTD character device as the
// installer does. The images sit in the good blocks in order, bad ones
// skipped. Runs on the device (ARM, static).
//
//   devtime_floor MTD OLD_BYTES NEW_IMAGE
// Prints one line a phase, "read pages=N seconds=S", "erase blocks=N
// seconds=S", "program pages=N seconds=S", then "total seconds=S".
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int fail(const char *what, const char *arg) {
  std::fprintf(stderr, "devtime_floor: %s %s: %s\n", what, arg, std::strerror(errno));
  return 1;
}

// The whole file in memory before any timing starts: the floor is the flash's alone.
bool load(const char *path, std::vector<char> *out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[1 << 16];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0) {
      close(fd);
      return false;
    }
    out->insert(out->end(), chunk, chunk + n);
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fputs("usage: devtime_floor MTD OLD_BYTES NEW_IMAGE\n", stderr);
    return 2;
  }
  char *end = nullptr;
  const uint64_t old_bytes = std::strtoull(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0') {
    std::fprintf(stderr, "devtime_floor: OLD_BYTES is not a number: '%s'\n", argv[2]);
    return 2;
  }
  std::vector<char> image;
  if (!load(argv[3], &image)) return fail("cannot read", argv[3]);
  const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("cannot open", argv[1]);
  mtd_info_t info{};
  if (ioctl(fd, MEMGETINFO, &info) != 0) return fail("MEMGETINFO on", argv[1]);
  std::vector<uint32_t> good;
  for (uint32_t off = 0; off < info.size; off += info.erasesize) {
    loff_t at = off;
    const int bad = ioctl(fd, MEMGETBADBLOCK, &at);
    if (bad < 0) return fail("MEMGETBADBLOCK on", argv[1]);
    if (bad == 0) good.push_back(off);
  }
  const uint64_t page = info.writesize, block = info.erasesize;
  const uint64_t read_pages = (old_bytes + page - 1) / page, program_pages = (image.size() + page - 1) / page;
  if (std::max(read_pages, program_pages) * page > good.size() * block) {
    std::fprintf(stderr, "devtime_floor: the images do not fit the %zu good blocks of %s\n", good.size(), argv[1]);
    return 1;
  }
  // Whole pages, erased bytes after the image's end, as a page is programmed.
  image.resize(program_pages * page, '\xff');
  std::vector<char> buf(block);

  const double t0 = now();
  for (uint64_t left = read_pages * page, i = 0; left > 0; ++i) {
    const uint64_t n = std::min(left, block);
    if (pread(fd, buf.data(), n, good[i]) != static_cast<ssize_t>(n)) return fail("cannot read", argv[1]);
    left -= n;
  }
  const double t1 = now();
  for (uint32_t off : good) {
    erase_info_t e{off, info.erasesize};
    if (ioctl(fd, MEMERASE, &e) != 0) return fail("MEMERASE on", argv[1]);
  }
  const double t2 = now();
  for (uint64_t done = 0, i = 0; done < image.size(); ++i) {
    const uint64_t n = std::min<uint64_t>(image.size() - done, block);
    if (pwrite(fd, image.data() + done, n, good[i]) != static_cast<ssize_t>(n)) return fail("cannot write", argv[1]);
    done += n;
  }
  const double t3 = now();
  close(fd);
  std::printf("read pages=%llu seconds=%.6f\n", static_cast<unsigned long long>(read_pages), t1 - t0);
  std::printf("erase blocks=%zu seconds=%.6f\n", good.size(), t2 - t1);
  std::printf("program pages=%llu seconds=%.6f\n", static_cast<unsigned long long>(program_pages), t3 - t2);
  std::printf("total seconds=%.6f\n", t3 - t0);
  return 0;
}
