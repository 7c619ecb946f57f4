// writeprobe [-s] FILE SIZE...: one write(2) per SIZE at the end of FILE
// (created if missing), the k-th of SIZE bytes 'a' + k; -s opens it O_DSYNC.
// Prints each result on a line: the count, or -1 and the error's name. Lets
// the power-loss tests see synchronous writes and short writes as programs do.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
  int i = 1, flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (i < argc && std::strcmp(argv[i], "-s") == 0) {
    flags |= O_DSYNC;
    ++i;
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: writeprobe [-s] FILE SIZE...\n");
    return 2;
  }
  int fd = open(argv[i], flags, 0644);
  if (fd < 0) {
    std::perror(argv[i]);
    return 1;
  }
  for (int k = 0; ++i < argc; ++k) {
    std::vector<char> buf(std::strtoul(argv[i], nullptr, 10), static_cast<char>('a' + k % 26));
    ssize_t n = write(fd, buf.data(), buf.size());
    if (n < 0) {
      std::printf("-1 %s\n", strerrorname_np(errno));
    } else {
      std::printf("%zd\n", n);
    }
  }
  return close(fd) == 0 ? 0 : 1;
}
