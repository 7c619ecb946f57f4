// modcore_recv [-t TIMEOUT_MS] [-n COUNT]: prints the messages queued through
// libmodcore.so, one line each:
//   src=<module> dst=<module> id=<id> len=<length> flag=<flag> data=<hex bytes>
// Stops after COUNT messages (default: all) or when none arrives within the
// time-out (default 0: only what is queued already). Exit 0, or 1 on a queue error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "simdevice/modcore/modcore_queue.h"

int main(int argc, char **argv) {
  int timeout_ms = 0;
  long count = -1;
  int opt;
  while ((opt = ::getopt(argc, argv, "t:n:")) != -1) {
    if (opt == 't') {
      timeout_ms = std::atoi(optarg);
    } else if (opt == 'n') {
      count = std::atol(optarg);
    } else {
      std::fprintf(stderr, "usage: modcore_recv [-t TIMEOUT_MS] [-n COUNT]\n");
      return 2;
    }
  }
  modcore_message m;
  for (long i = 0; count < 0 || i < count; ++i) {
    int rc = modcore_receive(timeout_ms, &m);
    if (rc == 1) break;
    if (rc != 0) return 1;
    std::printf("src=%d dst=%d id=%d len=%u flag=%d data=", m.src_module, m.dst_module, m.msg_id,
                m.len, m.flag);
    for (unsigned char c : m.data) std::printf("%02x", c);
    std::printf("\n");
  }
  return 0;
}
