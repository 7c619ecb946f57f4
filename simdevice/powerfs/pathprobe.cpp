// pathprobe beneath TOP REL | nofollow PATH: opens REL below the folder TOP
// with openat2 and RESOLVE_BENEATH, or PATH with O_NOFOLLOW, as an installer
// keeping to a tree does, and prints "ok SIZE" or the error's name. Lets the
// power-loss tests see path resolution on the layer from inside the device.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int report(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::printf("%s\n", strerrorname_np(errno));
    return 1;
  }
  std::printf("ok %lld\n", static_cast<long long>(st.st_size));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "beneath") == 0) {
    int top = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return report(top);
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    // EAGAIN: a rename or mount anywhere on the host raced the check of a ".."
    // (busy test runs mount all the time); openat2(2) says to try again.
    long fd = -1;
    for (int tries = 0; tries < 100; tries++) {
      fd = syscall(SYS_openat2, top, argv[3], &how, sizeof how);
      if (fd >= 0 || errno != EAGAIN) break;
    }
    return report(static_cast<int>(fd));
  }
  if (argc == 3 && std::strcmp(argv[1], "nofollow") == 0) return report(open(argv[2], O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::fprintf(stderr, "usage: pathprobe beneath TOP REL | nofollow PATH\n");
  return 2;
}
