/*
 * Starts the daemon: reads the options, deals with an earlier instance, fills g_pendra with the
 * interface's index, MAC, address and netmask, opens the socket and enters poll_loop, which does
 * not return. The order matters: the name from -i forms the key of the stored process id and goes
 * into every interface query, and the index must be known before the socket is bound.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "nvclient/nv_client.h"
#include "pendra/pendra.h"

namespace {

void usage() {
  std::printf("the arp proxy showusage:\n\n");
  std::printf("\t-i :  add arp proxy to device\n");
  std::printf("\t-h :  show useage help\n");
  std::printf("\nfor example: \n");
  std::printf("\tadd arp proxy to usb0 :  pendra -i usb0 \n");
}

// The interface a pendra command line asks for, read the way getopt("i:h")
// reads it: "-i NAME", "-iNAME", "-hi NAME"; the last one counts.
std::string interface_of(const std::vector<std::string> &args) {
  std::string found;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    auto pos = a.find('i', 1);
    if (pos == std::string::npos) continue;
    // Text after the i is the name, as in -iusb0. When i ends the group, as in -hi, the next
    // argument is the name and is skipped as an option.
    if (pos + 1 < a.size()) {
      found = a.substr(pos + 1);
    } else if (i + 1 < args.size()) {
      found = args[++i];
    }
  }
  return found.substr(0, kPendraIfNameChars);
}

// Throw-away IPv4 socket for one interface query; -1 when it cannot be created.
int query_socket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }

// Takes over fd and closes it on success and failure alike, so each query needs a new socket.
bool query_interface(int fd, unsigned long request, ifreq *req) {
  std::memset(req, 0, sizeof(*req));
  std::snprintf(req->ifr_name, sizeof(req->ifr_name), "%s", g_pendra.ifname);
  bool ok = ::ioctl(fd, request, req) == 0;
  ::close(fd);
  return ok;
}

in_addr address_of(const sockaddr &sa) {
  sockaddr_in in;
  // Copying avoids reading a sockaddr object through a sockaddr_in pointer.
  std::memcpy(&in, &sa, sizeof(in));
  return in.sin_addr;
}

[[noreturn]] void fail_startup() {
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace

bool pendra_serves_interface(const char *proc_dir, int pid, const char *ifname) {
  std::ifstream in(std::string(proc_dir) + "/" + std::to_string(pid) + "/cmdline",
                   std::ios::binary);
  if (!in) return false;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    // A last argument without a closing NUL still counts.
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  if (args.empty()) return false;  // exited (zombie) or a kernel thread
  std::string_view prog = args[0];
  if (auto slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
  if (prog != "pendra") return false;
  std::string want = std::string(ifname).substr(0, kPendraIfNameChars);
  // An empty name must not match, or a pendra started without -i would count as serving it.
  return !want.empty() && interface_of(args) == want;
}

int pendra_main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    usage();
    return 1;
  }
  int opt;
  while ((opt = ::getopt(argc, argv, "i:h")) != -1) {
    if (opt == 'i') {
      // Cuts the name to 11 characters, the same limit interface_of applies, so both sides compare
      // equal. A later -i overwrites an earlier one.
      std::snprintf(g_pendra.ifname, sizeof(g_pendra.ifname), "%s", optarg);
    } else {
      usage();
      return 1;
    }
  }

  char quick_dial[4] = "";
  char pid_key[32];
  char stored_pid[16] = "";
  // lan0 gives lan0_arp_pid. The longest key takes 11 + 8 characters plus the terminator, 20 of
  // the 32 bytes.
  std::snprintf(pid_key, sizeof(pid_key), "%s_arp_pid", g_pendra.ifname);
  cfg_get_item("quick_dial", quick_dial, sizeof(quick_dial));
  cfg_get_item(pid_key, stored_pid, sizeof(stored_pid));
  int old_pid = std::atoi(stored_pid);
  int own_pid = static_cast<int>(::getpid());
  // An empty or non-numeric stored id becomes 0 and is skipped. The comparison with own_pid keeps
  // the process from killing itself when its id was reused.
  if (old_pid > 0 && old_pid != own_pid && quick_dial[0] == '1') {
    // The stored id may be stale (a reboot, a crash): only an instance serving
    // this interface is ours to kill.
    if (pendra_serves_interface("/proc", old_pid, g_pendra.ifname)) {
      std::printf("pendra kill pid=%d \n", old_pid);
      ::kill(old_pid, SIGKILL);
    } else {
      std::printf("pendra pid=%d is not a pendra for %s, not killed \n", old_pid,
                  g_pendra.ifname);
    }
  }
  char own[16];
  std::snprintf(own, sizeof(own), "%d", own_pid);
  // Stored after the old id was read, which it replaces, and before the interface lookup, so it is
  // written even when start-up fails below.
  cfg_set(pid_key, own);

  g_pendra.ifindex = static_cast<int>(if_nametoindex(g_pendra.ifname));
  std::printf("devname with arp proxy is %s , ifindex  =  %d \n", g_pendra.ifname,
              g_pendra.ifindex);
  if (g_pendra.ifindex == 0) {
    std::printf("Could not get ifIndex for interface %s\n", g_pendra.ifname);
    fail_startup();
  }

  ifreq req;
  int fd = query_socket(SOCK_STREAM);
  if (fd < 0) std::printf("failed to open a test SOCK_STREAM.\n");
  if (fd < 0 || !query_interface(fd, SIOCGIFHWADDR, &req)) {
    if (fd >= 0) std::printf("octl failed to obtain link address\n");
    std::printf("failed to convert interface specified to a link-level address.\n");
    fail_startup();
  }
  std::memcpy(g_pendra.mac, req.ifr_hwaddr.sa_data, 6);
  print_mac(g_pendra.mac);

  fd = query_socket(SOCK_DGRAM);
  if (fd < 0 || !query_interface(fd, SIOCGIFADDR, &req)) {
    std::printf("failed to get interface addr.\n");
    fail_startup();
  }
  // Copied out at once because the next query clears req.
  g_pendra.ip = address_of(req.ifr_addr);
  print_ip(g_pendra.ip);

  fd = query_socket(SOCK_DGRAM);
  if (fd < 0 || !query_interface(fd, SIOCGIFNETMASK, &req)) {
    std::printf("failed to get interface netmask.\n");
    fail_startup();
  }
  g_pendra.mask = address_of(req.ifr_netmask);
  print_ip(g_pendra.mask);

  if (init_sockets() != 0) {
    std::printf("init_sockets: failed to initialise one or both sockets.\n");
    fail_startup();
  }
  poll_loop();
}
