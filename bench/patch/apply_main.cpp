// bspatch_run OLD PATCH NEW: applies a bsdiff patch with the installer's applier,
// as the device does: source and patch whole in memory, target built in memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "installer/patch/bspatch.h"
#include "installer/util/large_buffer.h"

// The source is read into memory, as the device reads a partition; the patch is
// mapped. Both stay whole in memory for the applier.
struct Input {
  unsigned char *data = nullptr;
  size_t size = 0;
  size_t mapped = 0;
  ~Input() {
    if (data != nullptr) munmap(data, mapped);
  }
};

// copy: read into an anonymous mapping of its own (so that the kernel can place it
// for huge pages), else map the file.
static bool load_file(const char *path, bool copy, Input &out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    out.size = size_t(st.st_size);
    out.mapped = out.size != 0 ? out.size : 1;
    void *p = copy ? mmap(nullptr, out.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                   : mmap(nullptr, out.mapped, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ok = p != MAP_FAILED;
    if (ok) out.data = static_cast<unsigned char *>(p);
  }
  if (ok && copy) advise_large_buffer(out.data, out.mapped);
  for (size_t done = 0; ok && copy && done < out.size;) {
    ssize_t n = read(fd, out.data + done, out.size - done);
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  close(fd);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bspatch_run OLD PATCH NEW\n");
    return 2;
  }
  Input old_data, patch;
  if (!load_file(argv[1], true, old_data) || !load_file(argv[2], false, patch)) {
    std::fprintf(stderr, "bspatch_run: cannot read the inputs\n");
    return 1;
  }
  // The applier's console lines would cost more than the work being measured.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  unsigned char *out = nullptr;
  size_t size = 0;
  int ret = ApplyBSDiffPatch(old_data.data, old_data.size, patch.data, patch.size, 0,
                             &out, &size);
  if (ret == 0) {
    std::FILE *f = std::fopen(argv[3], "wb");
    if (f == nullptr || std::fwrite(out, 1, size, f) != size || std::fclose(f) != 0) ret = -1;
  }
  std::free(out);
  return ret == 0 ? 0 : 1;
}
