/*
 * Moves ARP frames between one interface and process_arp_frame through a raw packet socket.
 * init_sockets opens and binds the socket and keeps it in g_pendra.sock; poll_loop waits on it,
 * reads with receive_frame and hands each frame on, and send_frame writes to the same socket.
 * g_pendra.ifindex must be set before the first open. After a socket error the loop closes the
 * socket and opens a new one.
 */
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pendra/pendra.h"

namespace {

// Serves both bind and sendmsg. The hardware address stays zero because a SOCK_RAW frame carries
// its own Ethernet header.
sockaddr_ll link_address() {
  sockaddr_ll addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ARP);
  addr.sll_ifindex = g_pendra.ifindex;
  return addr;
}

}  // namespace

int open_packet_socket() {
  int fd = ::socket(PF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (fd < 0) {
    std::printf("Can't create socket(PF_PACKET): %s\n", std::strerror(errno));
    return -1;
  }
  std::printf("Created PF_PACKET socket OK.\n");
  sockaddr_ll addr = link_address();
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    std::printf("packet socket bind to interface %d failed: %s\n", g_pendra.ifindex,
                std::strerror(errno));
    ::close(fd);
    return -1;
  }
  std::printf("packet socket bind to interface %d OK\n", g_pendra.ifindex);
  return fd;
}

int init_sockets() {
  g_pendra.sock = open_packet_socket();
  if (g_pendra.sock < 0) {
    std::printf("open_packet_socket: failed.\n");
    return 1;
  }
  std::printf("open_packet_socket: OK.\n");
  return 0;
}

// Returns the frame length, or -1 when waiting or reading fails, a signal interrupts, or the frame
// is too long.
int receive_frame(unsigned char *buf) {
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(g_pendra.sock, &readable);
    int rc = ::select(g_pendra.sock + 1, &readable, nullptr, nullptr, nullptr);
    if (rc > 0) break;
    if (rc < 0) {
      if (errno != EINTR) std::printf("select failed with: %s", std::strerror(errno));
      return -1;
    }
  }
  sockaddr_ll from;
  iovec iov = {buf, static_cast<size_t>(kPendraFrameBytes)};
  msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // MSG_TRUNC reports the real frame length, so an oversized frame is seen as such.
  ssize_t n = ::recvmsg(g_pendra.sock, &msg, MSG_TRUNC);
  if (n < 0) {
    if (errno != EINTR) std::printf("recvmsg failed with: %s", std::strerror(errno));
    return -1;
  }
  // A 1600-byte frame gives n = 1600 although just 1514 bytes were stored, so it is dropped rather
  // than handled cut off.
  if (n > kPendraFrameBytes) {
    std::printf("Read more data from socket than we can handle. Ignoring it.");
    return -1;
  }
  return static_cast<int>(n);
}

int send_frame(const unsigned char *frame, int len) {
  sockaddr_ll to = link_address();
  // iovec has no const pointer; sendmsg only reads through it.
  iovec iov = {const_cast<unsigned char *>(frame), static_cast<size_t>(len)};
  msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_name = &to;
  msg.msg_namelen = sizeof(to);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (::sendmsg(g_pendra.sock, &msg, 0) < 0) {
    if (errno != EINTR) std::printf("sendmsg failed with: %s", std::strerror(errno));
    return -1;
  }
  return 0;
}

void poll_loop() {
  static unsigned char frame[kPendraFrameBytes];
  std::memset(frame, 0, sizeof(frame));
  // poll ignores a negative descriptor and sets its revents to 0, so the second slot stays silent.
  pollfd fds[2] = {{g_pendra.sock, POLLIN, 0}, {-1, POLLIN, 0}};
  for (;;) {
    std::fflush(stdout);
    int rc = ::poll(fds, 2, 60000);
    if (rc == 0) {
      std::printf("Timer event\n");
      continue;
    }
    if (rc < 0) {
      if (rc == -1)
        std::printf("Weird poll error: %s\n", std::strerror(errno));
      else
        std::printf("poll return  rc= %d error: %s\n", rc, std::strerror(errno));
      continue;
    }
    // poll reports these even though only POLLIN was requested. Taking the interface down raises
    // POLLERR on a packet socket.
    constexpr short kBroken = POLLERR | POLLHUP | POLLNVAL;
    if ((fds[0].revents & kBroken) || (fds[1].revents & kBroken)) {
      std::printf("Major socket error on fds[0 or 1].fd\n");
      ::close(g_pendra.sock);
      ::sleep(2);
      if (init_sockets() != 0) {
        std::printf("init_sockets: failed to reinitialise one or both sockets.\n");
        std::fflush(stdout);
        std::exit(1);
      }
      // The new socket may have another descriptor number, so the copy in fds has to follow.
      fds[0] = {g_pendra.sock, POLLIN, 0};
      fds[1] = {-1, POLLIN, 0};
      continue;
    }
    if (fds[0].revents & POLLIN) {
      int len = receive_frame(frame);
      std::printf("recv arp msg with len = %d\n", len);
      if (len > 0) process_arp_frame(frame, len);
    }
  }
}
