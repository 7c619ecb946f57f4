// Cost of one partition digest through the device's digest tool (copy of the
// partition to /tmp through one erase block, the generated script, the tool)
// against running sha256sum directly on a file of the same bytes. Runs inside
// a device root: lays out its own 16 MiB partition.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "devices/mtd_partition.h"
#include "installer/package/delta_format.h"
#include "installer/package/delta_package.h"
#include "installer/resume/hash_helpers.h"
#include "simdevice/flash/sim_flash.h"

namespace {

constexpr uint32_t kBlock = 128 * 1024;
constexpr uint32_t kBlocks = 128;  // 16 MiB
constexpr const char *kDirect = "/tmp/bench_direct.bin";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The bytes go out in one write call, and a short count is a failure, not a reason to continue.
// close is evaluated first in the return, so the descriptor is closed even when the write failed.
bool write_file(const char *path, const void *data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
  return close(fd) == 0 && ok;
}

int run_direct() {
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    execl("/usr/bin/sha256sum", "sha256sum", kDirect, static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit leaves the stdio buffers copied from the parent
    // unflushed, and the 127 makes main stop instead of timing a tool that never ran.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char **argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  simflash::Partition fw{"bench", kBlocks, kBlock, 2048, {}};
  if (!simflash::install({fw})) return std::fprintf(stderr, "flash layout failed\n"), 1;

  std::vector<unsigned char> image(static_cast<size_t>(kBlock) * kBlocks);
  // The multiplication binds before the shift, and the cast keeps the low 8 bits: i = 1 gives
  // 2654435761 >> 13 = 324027, whose low byte is 187. The bytes depend only on i, so runs hash the
  // same content.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  partition_update_info info{};
  info.fd = -1;
  if (get_mtd_partition_update_info("bench", &info) != 0) return 1;
  // The largest offset, 127 * 131072 = 16646144, fits the 32-bit product.
  for (uint32_t b = 0; b < kBlocks; ++b) PELK_WriteBlock(&info, b * kBlock, image.data() + b * kBlock);
  close(info.fd);
  if (!write_file(kDirect, image.data(), image.size())) return 1;

  // A header-only package selects SHA-256.
  delta_head_info head{};
  std::memcpy(head.magic, kDeltaMagic, sizeof head.magic);
  head.delta_version = '3';
  head.hash_type = kHashTypeSha256;
  if (!write_file("/tmp/bench.package", &head, sizeof head) || init_delta_info("/tmp/bench.package") != 0) return 1;

  // Starting values above any real time, so the first repetition replaces them. The minimum is
  // kept because other load on the machine can only lengthen a run.
  double best_tool = 1e9, best_direct = 1e9;
  for (int r = 0; r < reps; ++r) {
    unsigned char digest[32];
    auto t0 = std::chrono::steady_clock::now();
    // The 32-byte buffer is the length of a SHA-256 digest, so it depends on the hash type chosen
    // in the package header above.
    if (get_partition_hash("bench", static_cast<uint32_t>(image.size()), digest) != 0) return 1;
    best_tool = std::min(best_tool, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    // The time includes fork, exec and the wait, not only the hashing.
    if (run_direct() != 0) return 1;
    best_direct = std::min(best_direct, seconds_since(t0));
  }
  std::fprintf(stderr, "digest of a 16 MiB partition (SHA-256), best of %d:\n", reps);
  std::fprintf(stderr, "  get_partition_hash      %.3f s\n", best_tool);
  std::fprintf(stderr, "  sha256sum on the bytes  %.3f s\n", best_direct);
  std::fprintf(stderr, "  ratio                   %.2f\n", best_tool / best_direct);
  return 0;
}
