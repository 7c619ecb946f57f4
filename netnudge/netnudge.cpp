#include "netnudge/netnudge.h"

#include <cstdio>
#include <cstring>

#include "netnudge/modcore_api.h"

int netnudge_main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    slog("[net]", 3, "KOVO_netnudge parameter num error ");
    return -1;
  }
  char keyword[64] = {};
  char parameter[64] = {};
  std::snprintf(keyword, sizeof(keyword), "%s", argv[1]);
  // snprintf keeps at most 63 characters plus the terminator, so a 70-character parameter goes out
  // with len 63.
  if (argc == 3) std::snprintf(parameter, sizeof(parameter), "%s", argv[2]);

  for (const netnudge_keyword &k : kNetnudgeKeywords) {
    if (std::strcmp(keyword, k.keyword) == 0) {
      auto len = static_cast<uint16_t>(std::strlen(parameter));
      ipc_send_message(k.src_module, k.dst_module, k.msg_id, len, parameter, 0);
      break;
    }
  }
  return 0;
}
