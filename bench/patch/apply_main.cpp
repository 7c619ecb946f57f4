// bspatch_run OLD PATCH NEW: applies a bsdiff patch with the installer's applier,
// as the device does: source and patch whole in memory, target built in memory.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "installer/patch/bspatch.h"

struct Buffer {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
};

// Not zero-filled first: that would add a pass over the image to the time measured.
static bool read_file(const char *path, Buffer &out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  out.size = size_t(in.tellg());
  out.data.reset(new unsigned char[out.size + 1]);
  in.seekg(0);
  in.read(reinterpret_cast<char *>(out.data.get()), std::streamsize(out.size));
  return bool(in);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bspatch_run OLD PATCH NEW\n");
    return 2;
  }
  Buffer old_data, patch;
  if (!read_file(argv[1], old_data) || !read_file(argv[2], patch)) {
    std::fprintf(stderr, "bspatch_run: cannot read the inputs\n");
    return 1;
  }
  // The applier's console lines would cost more than the work being measured.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  unsigned char *out = nullptr;
  size_t size = 0;
  int ret = ApplyBSDiffPatch(old_data.data.get(), old_data.size, patch.data.get(), patch.size, 0,
                             &out, &size);
  if (ret == 0) {
    std::FILE *f = std::fopen(argv[3], "wb");
    if (f == nullptr || std::fwrite(out, 1, size, f) != size || std::fclose(f) != 0) ret = -1;
  }
  std::free(out);
  return ret == 0 ? 0 : 1;
}
