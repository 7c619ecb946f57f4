/*
 * Answers ARP requests on behalf of other hosts. process_arp_frame checks the header, reads the
 * bridge setting through g_pendra_io, chooses the MAC to answer with, then rewrites the request
 * into a reply in the same buffer and sends it. The decision depends on the address, mask and MAC
 * in g_pendra, which must be filled in before the first frame. Both outside calls go through
 * g_pendra_io, so they can be replaced without touching the decision.
 */
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "nvclient/nv_client.h"
#include "pendra/pendra.h"

pendra_state g_pendra = {"", 0, {}, {}, {}, -1};
pendra_io g_pendra_io = {cfg_get_item, send_frame};

namespace {

// Offsets in an Ethernet frame carrying an ARP packet.
constexpr int kEthDst = 0, kEthSrc = 6, kEthType = 12;
constexpr int kArpHrd = 14, kArpPro = 16, kArpHln = 18, kArpPln = 19, kArpOp = 20;
constexpr int kArpSha = 22, kArpSpa = 28, kArpTha = 32, kArpTpa = 38;
// 14 bytes of Ethernet header plus 28 of ARP for IPv4, ending after the target address at 38.
constexpr int kArpMinFrame = 42;

uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Copies bytewise because the field may be unaligned; the result stays in network order, like the
// addresses in g_pendra.
in_addr ip_at(const unsigned char *p) {
  in_addr a;
  std::memcpy(&a.s_addr, p, 4);
  return a;
}

}  // namespace

void print_mac(const unsigned char *mac) {
  std::printf("mac addr is ");
  for (int i = 0; i < 5; ++i) std::printf("%02x:", mac[i]);
  std::printf("%02x\n", mac[5]);
}

void print_ip(in_addr addr) {
  const auto *b = reinterpret_cast<const unsigned char *>(&addr.s_addr);
  std::printf("ip addr in netorder is %d:%d:%d:%d\n", b[0], b[1], b[2], b[3]);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr, text, sizeof(text));
  std::printf("ip addr in hostorder is %s\n", text);
}

// Returns 1 when a reply was sent, 0 when the frame needs none and -1 when sending failed. The
// caller's buffer is overwritten once a reply is built.
int process_arp_frame(unsigned char *frame, int len) {
  if (frame == nullptr || len < kArpMinFrame) {
    std::printf("the length of arp msg is not vaild!!!");
    return 0;
  }
  std::printf("the src mac is ");
  print_mac(frame + kEthSrc);
  std::printf("the dest mac is ");
  print_mac(frame + kEthDst);
  uint16_t ether_type;
  std::memcpy(&ether_type, frame + kEthType, 2);
  std::printf("the mac type is %d \n", ether_type);

  if (be16(frame + kArpHrd) != 1 || be16(frame + kArpPro) != 0x0800 || frame[kArpHln] != 6 ||
      frame[kArpPln] != 4) {
    std::printf("RFC 826 :Packet Reception");
    return 0;
  }

  in_addr sender = ip_at(frame + kArpSpa);
  in_addr target = ip_at(frame + kArpTpa);
  std::printf("the src ip address is:\n");
  print_ip(sender);
  if (sender.s_addr == 0 || sender.s_addr == target.s_addr) {
    std::printf("Special case: IPv4 duplicate address detection packet (RFC2131)\n");
    return 0;
  }
  std::printf("the target ip address is:\n");
  print_ip(target);

  // Read per frame: bridge mode may be switched while the daemon runs.
  char bridge[8] = "";
  // A failed read leaves the buffer empty, which counts as bridge mode off.
  g_pendra_io.get_item("lte_bridge_enable", bridge, sizeof(bridge));
  const unsigned char *reply_mac;
  // In bridge mode a target outside our subnet is answered too, since the mask is tested only in
  // the other branch.
  if (std::strcmp(bridge, "1") == 0 && target.s_addr != g_pendra.ip.s_addr) {
    std::printf("lte_bridge_enable=1 :dipaddr.s_addr != IfInetAddr.s_addr!!\n");
    reply_mac = kBridgeModeMac;
  } else {
    if (((target.s_addr ^ g_pendra.ip.s_addr) & g_pendra.mask.s_addr) != 0) return 0;
    std::printf("The target is in same network!!!!!!!!!\n");
    if (target.s_addr == g_pendra.ip.s_addr) return 0;  // the system answers for itself
    std::printf("for us :the target is shoted!!\n");
    reply_mac = g_pendra.mac;
  }
  if (be16(frame + kArpOp) != 1) return 0;

  unsigned char asker_mac[6];
  // Saved first, because the sender MAC field is overwritten below; sender and target are already
  // copies, so the addresses can be swapped in place.
  std::memcpy(asker_mac, frame + kArpSha, 6);
  frame[kArpOp] = 0;
  frame[kArpOp + 1] = 2;
  std::memcpy(frame + kArpSpa, &target.s_addr, 4);
  std::memcpy(frame + kArpTpa, &sender.s_addr, 4);
  std::memcpy(frame + kArpTha, asker_mac, 6);
  std::memcpy(frame + kEthDst, asker_mac, 6);
  std::memcpy(frame + kArpSha, reply_mac, 6);
  std::memcpy(frame + kEthSrc, reply_mac, 6);
  return g_pendra_io.send(frame, len) < 0 ? -1 : 1;
}
