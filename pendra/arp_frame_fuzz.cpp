// Feeds arbitrary frames to the reply decision. The first byte picks the bridge
// mode; the rest is the frame, in a buffer of exactly its length.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pendra/pendra.h"

namespace {

bool g_bridge = false;

int fuzz_get_item(const char *, char *buf, int len) {
  if (len < 2) return -1;
  std::strcpy(buf, g_bridge ? "1" : "0");
  return 0;
}

int fuzz_send(const unsigned char *, int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::freopen("/dev/null", "w", stdout);
  std::snprintf(g_pendra.ifname, sizeof(g_pendra.ifname), "lan0");
  const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
  std::memcpy(g_pendra.mac, mac, 6);
  g_pendra.ip.s_addr = htonl(0xc0a84d01);    // 192.168.77.1
  g_pendra.mask.s_addr = htonl(0xffffff00);  // /24
  g_pendra_io = {fuzz_get_item, fuzz_send};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > kPendraFrameBytes + 1) return 0;
  g_bridge = data[0] & 1;
  std::vector<unsigned char> frame(data + 1, data + size);
  process_arp_frame(frame.empty() ? nullptr : frame.data(), static_cast<int>(frame.size()));
  return 0;
}
