// pendra: proxy-ARP daemon. Answers ARP requests on one interface on behalf of
// other addresses of the interface's network, or, in LTE bridge mode, of any
// address with a fixed MAC.
#pragma once

#include <netinet/in.h>

#include <cstdint>

inline constexpr int kPendraFrameBytes = 1514;
inline constexpr int kPendraIfNameChars = 11;
inline constexpr unsigned char kBridgeModeMac[6] = {0x06, 0x16, 0x26, 0x36, 0x46, 0x56};

// Process-wide state, set at start-up.
struct pendra_state {
  char ifname[kPendraIfNameChars + 1];
  int ifindex;
  unsigned char mac[6];
  in_addr ip;    // network order
  in_addr mask;  // network order
  int sock;      // ARP packet socket, renewed after socket errors
};
extern pendra_state g_pendra;

// What a frame decision needs from the outside: the NV read of the bridge-mode
// setting and the sending of the reply. Start-up installs cfg_get_item and
// send_frame.
struct pendra_io {
  int (*get_item)(const char *key, char *buf, int len);
  int (*send)(const unsigned char *frame, int len);
};
extern pendra_io g_pendra_io;

// Decides on one received frame and answers it in place. 1 when a reply was
// sent, 0 when the frame was dropped, -1 when sending the reply failed.
int process_arp_frame(unsigned char *frame, int len);

void print_mac(const unsigned char *mac);
void print_ip(in_addr addr);

// Socket side.
int open_packet_socket();
int init_sockets();
int receive_frame(unsigned char *buf);
int send_frame(const unsigned char *frame, int len);
[[noreturn]] void poll_loop();

// True when `pid` is a running pendra started for `ifname` (compared on its
// first 11 characters), judged from <proc_dir>/<pid>/cmdline.
bool pendra_serves_interface(const char *proc_dir, int pid, const char *ifname);

// The whole daemon: argv as main receives it. Returns only on start-up
// failures (exit status 1).
int pendra_main(int argc, char **argv);
