// pendra against real ARP peers. Each test builds two network namespaces of its
// own joined by a veth pair:
//
//   namespace A (device)                     namespace B (attached computer)
//   lan0 192.168.77.1/24  <--- veth --->     peer0 192.168.77.100/24
//   02:aa:00:00:00:01                        default route on peer0
//   pendra -i lan0 in a device root          arping, kernel ARP, raw frames
//
// The kernel of A is told never to answer ARP (arp_ignore 8), so every reply B
// sees comes from pendra. Only addresses inside these namespaces are used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char **environ;

namespace {

// SetUp assigns this address to lan0. It is in lower case because it is compared with output from
// lower() and mac_at.
constexpr const char *kOwnMac = "02:aa:00:00:00:01";
constexpr const char *kBridgeMac = "06:16:26:36:46:56";

// A file that does not exist or cannot be read gives an empty string, so callers can poll a log
// before its writer has created it.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command; returns its exit status and, if asked, its output.
int shell(const std::string &cmd, std::string *out = nullptr) {
  // popen captures stdout alone; the redirection adds error text, which the assertions print on
  // failure.
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  // A shell ended by a signal has no exit status and gives -1, as a failed popen does, so a
  // comparison with 0 fails in both cases.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline catches a condition that became true during the final 50 ms
  // sleep.
  return cond();
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A received frame with its Ethernet header. Offsets count from the start of that header: 0 and 6
// are destination and source MAC, 20 the operation, 22 and 28 the sender's MAC and IP, 32 and 38
// the target's. The accessors check no bounds, so at least 42 bytes must be present.
struct Frame {
  std::vector<unsigned char> bytes;
  uint16_t op() const { return static_cast<uint16_t>(bytes[20] << 8 | bytes[21]); }
  std::string mac_at(int off) const {
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    char t[18];
    std::snprintf(t, sizeof(t), "%02x:%02x:%02x:%02x:%02x:%02x", bytes[off], bytes[off + 1],
                  bytes[off + 2], bytes[off + 3], bytes[off + 4], bytes[off + 5]);
    return t;
  }
  std::string ip_at(int off) const {
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &bytes[off], t, sizeof(t));
    return t;
  }
};

class PendraNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here happens before anything is created. TearDown still runs, and finds both flags
    // false, no process groups and an empty dir_.
    if (geteuid() != 0 || shell("ip netns list") != 0 || shell("command -v arping") != 0)
      GTEST_SKIP() << "needs root, ip netns and arping";
    static int counter = 0;
    // The process id separates concurrent runs of the program, the counter separates tests within
    // one run; namespace names are shared by the whole machine.
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
    ns_a_ = "pendraA-" + tag;
    ns_b_ = "pendraB-" + tag;
    dir_ = fs::temp_directory_path() / ("pendra_netns." + tag);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    root_ = dir_ / "root";

    const std::string a = "ip -n " + ns_a_ + " ", b = "ip -n " + ns_b_ + " ";
    ASSERT_EQ(shell("ip netns add " + ns_a_), 0);
    // Set directly after the namespace exists, so TearDown removes exactly what was made even if a
    // later step fails.
    created_a_ = true;
    ASSERT_EQ(shell("ip netns add " + ns_b_), 0);
    created_b_ = true;
    const std::string setup[] = {
        a + "link add lan0 type veth peer name peer0 netns " + ns_b_,
        a + "link set lan0 address " + kOwnMac,
        a + "addr add 192.168.77.1/24 dev lan0",
        "ip netns exec " + ns_a_ +
            " sh -c 'echo 8 > /proc/sys/net/ipv4/conf/all/arp_ignore;"
            " echo 8 > /proc/sys/net/ipv4/conf/lan0/arp_ignore'",
        a + "link set lo up",
        a + "link set lan0 up",
        b + "addr add 192.168.77.100/24 dev peer0",
        b + "link set lo up",
        b + "link set peer0 up",
        b + "route add default dev peer0",
    };
    for (const auto &cmd : setup) ASSERT_EQ(shell(cmd), 0) << cmd;

    std::string out;
    // Builds the directory tree the daemon runs in, with the two binaries and a settings store
    // that starts with bridge mode off.
    ASSERT_EQ(shell(std::string(DEVROOT_TOOL) + " create " + root_.string() + " --bin " +
                        PENDRA_BIN + ":/usr/bin/pendra --bin " + NVSERVICED_BIN +
                        ":/sbin/nvserviced --nv cfg:lte_bridge_enable=0",
                    &out),
              0)
        << out;
  }

  void TearDown() override {
    for (pid_t pgid : groups_) {
      // The negative id signals the whole group, so background daemons and the long sleeps of the
      // scripts end as well. They go before the namespaces, because a namespace lives on while a
      // process is still inside it. waitpid then reaps the group's leader, the direct child.
      kill(-pgid, SIGKILL);
      waitpid(pgid, nullptr, 0);
    }
    if (created_a_) shell("ip netns del " + ns_a_);
    if (created_b_) shell("ip netns del " + ns_b_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes one setting into the device's NV store, the way the service itself
  // replaces it (the service reads the file again on every request).
  void set_nv(const std::string &key, const std::string &value) {
    // Keeps the other settings, drops the key's old line and appends the new one. The = is part of
    // the comparison, so a key that is merely the beginning of another one does not remove it.
    fs::path file = root_ / "etc_rw/nv/cfg";
    std::string text = slurp(file), kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(key + "=", 0) != 0) kept += line + "\n";
    kept += key + "=" + value + "\n";
    // The temporary stream is flushed and closed at the end of this statement, before the rename.
    // Renaming replaces the file in one step, so a reader sees either the old contents or the new,
    // not half of them.
    std::ofstream(file.string() + ".new", std::ios::binary) << kept;
    fs::rename(file.string() + ".new", file);
  }

  std::string nv_file() { return slurp(root_ / "etc_rw/nv/cfg"); }

  // Starts a shell script inside the device root, in namespace A, in a process
  // group of its own; its output goes to `log`.
  void start_in_root(const std::string &script, const fs::path &log) {
    std::vector<std::string> args = {DEVROOT_TOOL, "run",  root_.string(), "--netns", ns_a_,
                                     "--",         "/bin/sh", "-c",        script};
    // These pointers refer into args, which must stay unchanged until the spawn. The list has to
    // end with a null pointer.
    std::vector<char *> argv;
    for (auto &s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 must be opened on the log before it is duplicated to 2, or stderr would go to
    // the test's own stdout. Append mode keeps what an earlier start wrote.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child leads a new group whose id is its own pid, which is why groups_ can
    // store the pid and TearDown can use it as a group id.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number directly. pid is meaningful on success alone, so the
    // check comes before it is stored.
    ASSERT_EQ(rc, 0);
    groups_.push_back(pid);
  }

  // One pendra for lan0, answering once its socket is bound.
  void start_pendra() {
    // exec puts the daemon in the shell's place, so no extra process stands between it and the
    // group leader.
    start_in_root("exec /usr/bin/pendra -i lan0", log_);
    // The message is printed after bind has succeeded, so requests sent from then on are queued
    // for the daemon even if it has not reached its loop. log_ must be set by the test beforehand.
    ASSERT_TRUE(eventually([&] { return slurp(log_).find("open_packet_socket: OK.") != std::string::npos; }))
        << slurp(log_);
  }

  // Result of one arping from B: the MAC that answered, "" when none did.
  std::string arping(const std::string &target, const std::string &extra = "") {
    std::string out;
    // Stops after one answer or two seconds, so each check that expects silence costs about two
    // seconds.
    int rc = shell("ip netns exec " + ns_b_ + " arping -c 1 -w 2 -I peer0 " + extra + " " + target,
                   &out);
    auto at = out.find("reply from " + target + " [");
    if (rc != 0 || at == std::string::npos) return "";
    return lower(out.substr(out.find('[', at) + 1, 17));
  }

  // A packet socket bound to peer0 inside namespace B.
  int open_b_socket() {
    // The test's own namespace is opened first, as the way back. setns moves the calling thread,
    // and a socket stays in the namespace it was created in, so fd goes on belonging to B after
    // the return.
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int other = open(("/run/netns/" + ns_b_).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && other >= 0 && setns(other, CLONE_NEWNET) == 0) {
      fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
      // Interface indexes belong to a namespace, so the lookup has to run while the thread is
      // inside B.
      b_ifindex_ = static_cast<int>(if_nametoindex("peer0"));
      sockaddr_ll addr{};
      addr.sll_family = AF_PACKET;
      addr.sll_protocol = htons(ETH_P_ARP);
      addr.sll_ifindex = b_ifindex_;
      if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        fd = -1;
      }
      if (setns(self, CLONE_NEWNET) != 0) std::abort();  // the test would run in the wrong place
    }
    if (self >= 0) close(self);
    if (other >= 0) close(other);
    return fd;
  }

  // Sends an ARP frame from B and collects the ARP replies arriving within `wait`.
  std::vector<Frame> exchange(int fd, std::vector<unsigned char> frame,
                              std::chrono::milliseconds wait = 700ms) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = b_ifindex_;
    EXPECT_EQ(sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(frame.size()));
    std::vector<Frame> replies;
    // A fixed end time, with the remainder worked out anew for each poll, keeps unrelated ARP
    // traffic from prolonging the wait. The function does not stop at the first reply, so a
    // duplicate answer would be counted too.
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      unsigned char buf[2000];
      sockaddr_ll from{};
      socklen_t flen = sizeof(from);
      ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen);
      // Fewer than 42 bytes would make the Frame accessors read past the end; frames marked as
      // outgoing are B's own.
      if (n < 42 || from.sll_pkttype == PACKET_OUTGOING) continue;
      Frame f{std::vector<unsigned char>(buf, buf + n)};
      // Requests seen on the link are no answer, so just operation 2 is collected.
      if (f.op() == 2) replies.push_back(f);
    }
    return replies;
  }

  static std::vector<unsigned char> request(const char *sender, const char *target, int length = 60,
                                            uint16_t op = 1) {
    std::vector<unsigned char> f(static_cast<size_t>(length < 42 ? 42 : length), 0);
    // SetUp does not assign this address to peer0. Replies sent to it are still seen, because a
    // packet socket also receives frames addressed to other hosts.
    const unsigned char src[6] = {0x02, 0xbb, 0, 0, 0, 0x64};
    std::memset(&f[0], 0xff, 6);
    std::memcpy(&f[6], src, 6);
    // EtherType 0806, hardware type 1, protocol 0800, address lengths 6 and 4: the header of a
    // valid ARP frame for IPv4 over Ethernet.
    f[12] = 0x08, f[13] = 0x06, f[14] = 0, f[15] = 1, f[16] = 0x08, f[17] = 0, f[18] = 6, f[19] = 4;
    f[20] = static_cast<unsigned char>(op >> 8), f[21] = static_cast<unsigned char>(op);
    std::memcpy(&f[22], src, 6);
    inet_pton(AF_INET, sender, &f[28]);
    inet_pton(AF_INET, target, &f[38]);
    // Padding runs from 0xca at offset 42 to 0xdb at offset 59. None of it is zero, so freshly
    // added zero padding cannot pass for padding that was kept.
    for (int i = 42; i < length; ++i) f[i] = static_cast<unsigned char>(0xa0 + i);
    f.resize(static_cast<size_t>(length));  // a short frame is cut inside the target address
    return f;
  }

  std::string ns_a_, ns_b_;
  bool created_a_ = false, created_b_ = false;
  fs::path dir_, root_;
  fs::path log_ = fs::temp_directory_path() / "unset";
  // Leaders of the process groups started by start_in_root, killed in TearDown.
  std::vector<pid_t> groups_;
  // Filled by open_b_socket and read by exchange, so the socket has to be opened first.
  int b_ifindex_ = 0;

 public:
  PendraNetnsTest() = default;
};

TEST_F(PendraNetnsTest, ArpingAndKernelResolutionAreAnsweredByTheRules) {
  log_ = dir_ / "pendra.log";
  start_pendra();
  EXPECT_NE(nv_file().find("lan0_arp_pid="), std::string::npos) << "own id recorded";

  // Three targets, one for each rule with bridge mode off: inside the /24, the interface's own
  // address, and an address beyond the netmask.
  EXPECT_EQ(arping("192.168.77.50"), kOwnMac) << "in-subnet address answered with own MAC";
  EXPECT_EQ(arping("192.168.77.1"), "") << "own address left to the system";
  EXPECT_EQ(arping("10.20.30.40"), "") << "outside the subnet";

  // Duplicate-address probe: sender 0.0.0.0; exit 0 in this mode means nobody answered.
  std::string out;
  EXPECT_EQ(shell("ip netns exec " + ns_b_ + " arping -D -c 1 -w 2 -I peer0 192.168.77.60", &out), 0)
      << out;

  // The kernel's own neighbour resolution from B learns pendra's answer.
  int udp = -1;
  {
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int other = open(("/run/netns/" + ns_b_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(other, CLONE_NEWNET), 0);
    // Created while the thread is in B, so the datagram leaves through peer0 although it is sent
    // after the switch back.
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(setns(self, CLONE_NEWNET), 0);
    close(self);
    close(other);
  }
  ASSERT_GE(udp, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9);
  inet_pton(AF_INET, "192.168.77.51", &dst.sin_addr);
  sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst));
  close(udp);
  // The entry is filled in after sendto has returned, hence the polling.
  EXPECT_TRUE(eventually([&] {
    std::string neigh;
    shell("ip -n " + ns_b_ + " neigh show 192.168.77.51", &neigh);
    return neigh.find(std::string("lladdr ") + kOwnMac) != std::string::npos;
  }, 5s));
}

TEST_F(PendraNetnsTest, RawFramesPaddingProbesAndReplies) {
  log_ = dir_ / "pendra.log";
  start_pendra();
  int fd = open_b_socket();
  ASSERT_GE(fd, 0);

  auto padded = request("192.168.77.100", "192.168.77.50", 60);
  auto replies = exchange(fd, padded);
  // Exactly one reply, checked fatally because the reference below needs the element to exist.
  ASSERT_EQ(replies.size(), 1u);
  const Frame &r = replies[0];
  EXPECT_EQ(r.bytes.size(), 60u) << "same length as the padded request";
  EXPECT_EQ(r.mac_at(0), "02:bb:00:00:00:64");
  EXPECT_EQ(r.mac_at(6), kOwnMac);
  EXPECT_EQ(r.mac_at(22), kOwnMac);
  EXPECT_EQ(r.ip_at(28), "192.168.77.50");
  EXPECT_EQ(r.mac_at(32), "02:bb:00:00:00:64");
  EXPECT_EQ(r.ip_at(38), "192.168.77.100");
  EXPECT_TRUE(std::equal(r.bytes.begin() + 42, r.bytes.end(), padded.begin() + 42)) << "padding kept";

  // Frames that must get no answer. Each is given the full 700 ms of exchange before its silence
  // counts.
  struct Silent {
    const char *name;
    std::vector<unsigned char> frame;
  } silent[] = {
      {"duplicate-address probe", request("0.0.0.0", "192.168.77.50")},
      {"gratuitous", request("192.168.77.60", "192.168.77.60")},
      {"reply", request("192.168.77.100", "192.168.77.50", 60, 2)},
      {"41 bytes", request("192.168.77.100", "192.168.77.50", 41)},
      {"own address", request("192.168.77.100", "192.168.77.1")},
  };
  for (const auto &s : silent) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(exchange(fd, s.frame).empty());
  }
  // A valid request after the silent ones shows that the daemon was still running and that their
  // silence was a decision.
  EXPECT_EQ(exchange(fd, request("192.168.77.100", "192.168.77.52", 42)).size(), 1u)
      << "still answering; a 42-byte request is answered too";
  close(fd);
  // Proves that the 41-byte frame reached the daemon and was dropped for its length, not lost on
  // the way.
  EXPECT_NE(slurp(log_).find("the length of arp msg is not vaild!!!"), std::string::npos);
}

TEST_F(PendraNetnsTest, BridgeModeIsReadForEveryFrame) {
  log_ = dir_ / "pendra.log";
  start_pendra();
  // Changed while the daemon runs and without a restart, so the next answer shows whether the
  // setting is read anew.
  set_nv("lte_bridge_enable", "1");
  // Outside the /24, so it is answered in bridge mode alone; the same address must fall silent
  // again once the setting returns to 0.
  EXPECT_EQ(arping("10.20.30.40"), kBridgeMac);
  EXPECT_EQ(arping("192.168.77.50"), kBridgeMac);
  EXPECT_EQ(arping("192.168.77.1"), "") << "own address never answered";
  std::string out;
  shell("ip netns exec " + ns_b_ + " arping -D -c 1 -w 2 -I peer0 10.20.30.41", &out);
  EXPECT_NE(out.find("Received 0 response"), std::string::npos) << out;
  set_nv("lte_bridge_enable", "0");
  EXPECT_EQ(arping("192.168.77.50"), kOwnMac);
  EXPECT_EQ(arping("10.20.30.40"), "");
}

TEST_F(PendraNetnsTest, QuickDialKillsTheEarlierInstanceForTheSameInterface) {
  // qemu-user shows its own command line in /proc/PID/cmdline to other
  // processes, so under the emulator no instance can recognise another.
  if (slurp(root_ / "usr/bin/pendra").starts_with("#!"))
    GTEST_SKIP() << "pendra runs under an emulator: /proc/PID/cmdline is the emulator's";
  // Has to be set before the second start, because the daemon reads quick_dial once, at start-up.
  set_nv("quick_dial", "1");
  fs::path log = dir_ / "script.log";
  // The script waits until the first id is stored before it starts the second instance, which
  // reads that id at start-up. The wait on p1 returns when the first one has ended, so the
  // "second" line appears after the kill. The closing sleep keeps the shell, and with it the
  // group, alive until TearDown.
  start_in_root(
      "pendra -i lan0 >/tmp/p1.log 2>&1 & p1=$!\n"
      "until grep -qx \"lan0_arp_pid=$p1\" /etc_rw/nv/cfg; do sleep 0.05; done\n"
      "pendra -i lan0 >/tmp/p2.log 2>&1 & p2=$!\n"
      "until grep -qx \"lan0_arp_pid=$p2\" /etc_rw/nv/cfg; do sleep 0.05; done\n"
      "wait $p1; echo \"first ended $?\"\n"
      "echo \"second $p2\"\n"
      "sleep 1000\n",
      log);
  ASSERT_TRUE(eventually([&] { return slurp(log).find("second ") != std::string::npos; }))
      << slurp(log);
  // A shell reports death by a signal as 128 plus its number: 128 + 9 = 137 for SIGKILL.
  EXPECT_NE(slurp(log).find("first ended 137"), std::string::npos) << "killed with SIGKILL";
  // The script's /tmp is the tmp directory of the device root, so its logs can be read from
  // outside.
  std::string p2_log = slurp(root_ / "tmp/p2.log");
  EXPECT_NE(p2_log.find("pendra kill pid="), std::string::npos) << p2_log;
  // The second instance kills the first before it opens its own socket, so an answer after this
  // point comes from the second.
  ASSERT_TRUE(eventually([&] { return slurp(root_ / "tmp/p2.log").find("open_packet_socket: OK.") != std::string::npos; }));
  EXPECT_EQ(arping("192.168.77.50"), kOwnMac) << "the second instance answers";
}

TEST_F(PendraNetnsTest, WithoutQuickDialBothRunAndTheNewerIdIsKept) {
  set_nv("quick_dial", "0");
  fs::path log = dir_ / "script.log";
  // Both ids must have been stored, one after the other, before the states are read; the extra
  // half second leaves time for a kill to show.
  start_in_root(
      "pendra -i lan0 >/tmp/p1.log 2>&1 & p1=$!\n"
      "until grep -qx \"lan0_arp_pid=$p1\" /etc_rw/nv/cfg; do sleep 0.05; done\n"
      "pendra -i lan0 >/tmp/p2.log 2>&1 & p2=$!\n"
      "until grep -qx \"lan0_arp_pid=$p2\" /etc_rw/nv/cfg; do sleep 0.05; done\n"
      "sleep 0.5\n"
      "echo \"first $(grep State /proc/$p1/status)\"\n"
      "echo \"second $(grep State /proc/$p2/status)\"\n"
      "sleep 1000\n",
      log);
  ASSERT_TRUE(eventually([&] { return slurp(log).find("second ") != std::string::npos; }))
      << slurp(log);
  std::string out = slurp(log);
  // A killed instance would remain in /proc as a zombie until the script's shell collects it. The
  // presence of a State line alone would therefore not prove that the process is alive.
  EXPECT_EQ(out.find("Z (zombie)"), std::string::npos) << out;
  EXPECT_NE(out.find("first State:"), std::string::npos) << out;
}

TEST_F(PendraNetnsTest, UnrelatedProcessWithTheStoredIdIsLeftAlive) {
  set_nv("quick_dial", "1");
  fs::path log = dir_ / "script.log";
  // A stale id may name any process: here a sleep, then a pendra for another
  // interface. Neither may be killed.
  start_in_root(
      "sleep 1000 & s=$!\n"
      "pendra -i lo >/tmp/lo.log 2>&1 & lo=$!\n"
      "until grep -qx \"lo_arp_pid=$lo\" /etc_rw/nv/cfg; do sleep 0.05; done\n"
      "for victim in $s $lo; do\n"
      "  grep -v '^lan0_arp_pid=' /etc_rw/nv/cfg > /tmp/cfg; echo \"lan0_arp_pid=$victim\" >> /tmp/cfg\n"
      "  cat /tmp/cfg > /etc_rw/nv/cfg\n"
      "  pendra -i lan0 >/tmp/lan0.$victim.log 2>&1 & p=$!\n"
      "  until grep -qx \"lan0_arp_pid=$p\" /etc_rw/nv/cfg; do sleep 0.05; done\n"
      "  sleep 0.3\n"
      "  echo \"victim $victim $(grep State /proc/$victim/status)\"\n"
      "  kill -9 $p; wait $p\n"
      "done\n"
      "echo done\n"
      "sleep 1000\n",
      log);
  // Allows more than the default 10 seconds because the script runs through two victims, each with
  // a start, a pause and a kill.
  ASSERT_TRUE(eventually([&] { return slurp(log).find("done") != std::string::npos; }, 20s))
      << slurp(log);
  std::string out = slurp(log);
  // Both victims are children of the script's shell, so a killed one could still show up here as a
  // zombie.
  EXPECT_EQ(out.find("Z (zombie)"), std::string::npos) << out;
  EXPECT_EQ(out.find("victim  "), std::string::npos) << out;
  std::string lan0_logs;
  // The prefix lan0. selects the log of each round's daemon and leaves out lo.log, which belongs
  // to the second victim.
  for (auto &e : fs::directory_iterator(root_ / "tmp"))
    if (e.path().filename().string().rfind("lan0.", 0) == 0) lan0_logs += slurp(e.path());
  EXPECT_EQ(lan0_logs.find("pendra kill pid="), std::string::npos) << lan0_logs;
  // The refusal must be logged as well: without it the victims could have survived simply because
  // the stored id was not looked at.
  EXPECT_NE(lan0_logs.find("not killed"), std::string::npos) << lan0_logs;
}

TEST_F(PendraNetnsTest, SocketErrorReopensTheSocketAndKeepsAnswering) {
  log_ = dir_ / "pendra.log";
  start_pendra();
  // Taking the link down puts an error on the daemon's packet socket, which its poll reports. The
  // pause that follows gives the daemon time to notice before the link returns.
  ASSERT_EQ(shell("ip -n " + ns_a_ + " link set lan0 down"), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(shell("ip -n " + ns_a_ + " link set lan0 up"), 0);
  ASSERT_TRUE(eventually([&] {
    std::string text = slurp(log_);
    auto err = text.find("Major socket error on fds[0 or 1].fd\n");
    // The search for the success message starts at the error, because start-up has already written
    // the same message once.
    return err != std::string::npos && text.find("open_packet_socket: OK.", err) != std::string::npos;
  })) << slurp(log_);
  // Retried because the link may need a moment after coming up. One unanswered arping takes about
  // two seconds, so the limit leaves room for several attempts.
  EXPECT_TRUE(eventually([&] { return arping("192.168.77.50") == kOwnMac; }, 8s));
}

// The command line and start-up failures, in a device root of their own.
TEST(PendraCommandLine, UsageAndStartupFailuresExitWithStatus1) {
  // Spelled exactly as the daemon prints it, odd wording included, because the rows look for the
  // text literally.
  const std::string usage =
      "the arp proxy showusage:\n\n\t-i :  add arp proxy to device\n\t-h :  show useage help\n"
      "\nfor example: \n\tadd arp proxy to usb0 :  pendra -i usb0 \n";
  struct Case {
    const char *name;
    std::string args;
    std::string output;  // expected within the output
  } cases[] = {
      {"no argument", "", usage},
      {"help", "-h", usage},
      {"unknown option", "-x", usage},
      {"help after interface", "-i lo -h", usage},
      {"no such interface", "-i nosuch0",
       "devname with arp proxy is nosuch0 , ifindex  =  0 \nCould not get ifIndex for interface nosuch0\n"},
      {"name cut at 11", "-i nosuchinterface",
       "Could not get ifIndex for interface nosuchinter\n"},
  };
  // Every row ends before a socket is opened: by the usage text, or by a name without an interface
  // index. The 15-letter nosuchinterface is reported as nosuchinter, its first 11 characters.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The arguments are appended unquoted, so the shell splits "-i lo -h" into three, and the
    // empty row starts pendra with none.
    int rc = shell(std::string(DEVROOT_TOOL) + " exec --bin " + PENDRA_BIN + ":/usr/bin/pendra --bin " +
                       NVSERVICED_BIN + ":/sbin/nvserviced -- /usr/bin/pendra " + c.args,
                   &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
  }
}

}  // namespace
