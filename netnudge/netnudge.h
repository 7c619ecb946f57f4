// netnudge keyword [parameter]: turns one WAN-control keyword into one message
// to another module of the router.
#pragma once

#include <cstdint>

struct netnudge_keyword {
  const char *keyword;
  int src_module;
  int dst_module;
  int msg_id;
};

inline constexpr netnudge_keyword kNetnudgeKeywords[] = {
    {"ipv4", 0x1016, 0x1016, 0x1021},
    {"ipv6", 0x1016, 0x1016, 0x1022},
    {"del_timer", 0x1016, 0x1016, 0x1023},
    {"default_route", 0x1016, 0x1016, 0x1035},
    {"firewall_ddos", 0x1016, 0x1016, 0x1036},
    {"qos_choose", 0x1001, 0x1016, 0x1037},
};

// The whole command: argv as main receives it. Returns the exit status
// (0, or -1 after a wrong argument count).
int netnudge_main(int argc, char **argv);
