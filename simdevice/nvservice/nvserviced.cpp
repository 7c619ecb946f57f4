// nvserviced [-d DIR] [-r FILE]: the simulated device's NV service. Owns the NV
// message queue, answers reads from the settings files in DIR (default
// /etc_rw/nv) and performs writes; with -r, appends every message it takes and
// sends to FILE in the device's 32-bit layout. Runs in the foreground; the
// device-root tool starts it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "simdevice/nvservice/nv_service.h"

int main(int argc, char **argv) {
  std::string dir = kNvServiceDir;
  std::string record;
  int opt;
  while ((opt = ::getopt(argc, argv, "d:r:")) != -1) {
    if (opt == 'd') {
      dir = optarg;
    } else if (opt == 'r') {
      record = optarg;
    } else {
      std::fprintf(stderr, "usage: nvserviced [-d DIR] [-r FILE]\n");
      return 2;
    }
  }
  ::mkdir(dir.c_str(), 0700);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return nv_service_run(dir, record) == 0 ? 0 : 1;
}
