/*
 * Feeds hand-built ARP frames to process_arp_frame and made-up command lines to
 * pendra_serves_interface, without a socket or a real process. The first fixture fills g_pendra
 * and points g_pendra_io at two fakes, so the fate of a frame shows in the return value, the
 * captured stdout and the copies kept in g_sent. ArpFrame describes a request field by field and
 * lays it out as wire bytes. The second fixture imitates /proc in a temporary directory. Settings
 * and sent frames are globals, so they outlive a test unless SetUp clears them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pendra/pendra.h"

namespace fs = std::filesystem;

namespace {

using Mac = std::array<unsigned char, 6>;
constexpr Mac kOwnMac = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
// A first byte of 0x02 marks a locally administered unicast address, so the value cannot clash
// with a vendor-assigned one.
constexpr Mac kAskerMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Repeats the value of kBridgeModeMac instead of using it, so a change to the daemon's constant
// makes the bridge cases fail.
constexpr Mac kBridge = {0x06, 0x16, 0x26, 0x36, 0x46, 0x56};

// Fakes behind the daemon's NV read and send.
std::map<std::string, std::string> g_settings;
// Holds copies, because the request buffer is local to a test and the daemon answers inside that
// same buffer.
std::vector<std::vector<unsigned char>> g_sent;
bool g_send_fails = false;

// Fails with -1 and leaves buf untouched when the key is missing or the value does not fit
// together with its terminator: "11" needs a len of at least 3.
int fake_get_item(const char *key, char *buf, int len) {
  auto it = g_settings.find(key);
  if (it == g_settings.end() || static_cast<int>(it->second.size()) >= len) return -1;
  std::strcpy(buf, it->second.c_str());
  return 0;
}

// A simulated failure returns before recording, so g_sent counts successful sends alone.
int fake_send(const unsigned char *frame, int len) {
  if (g_send_fails) return -1;
  g_sent.emplace_back(frame, frame + len);
  return 0;
}

// inet_addr yields network byte order, the order g_pendra and the wire both use, so addresses can
// be copied into a frame without swapping.
in_addr_t ip(const char *text) { return inet_addr(text); }

struct ArpFrame {
  Mac eth_dst = kBroadcast, eth_src = kAskerMac;
  uint16_t hrd = 1, pro = 0x0800;
  uint8_t hln = 6, pln = 4;
  uint16_t op = 1;
  Mac sha = kAskerMac;
  in_addr_t spa = ip("192.168.77.100");
  Mac tha = {};
  in_addr_t tpa = ip("192.168.77.50");
  int length = 60;  // minimum Ethernet frame, zero padded

  std::vector<unsigned char> bytes() const {
    // Every field is written into at least 42 bytes (14 of Ethernet header, 28 of ARP) and the cut
    // to the wanted length comes last. A length of 41 thus loses the final byte of the target
    // address instead of writing past the buffer.
    std::vector<unsigned char> f(static_cast<size_t>(length < 42 ? 42 : length), 0);
    // Writes the high byte first whatever the host's byte order: 0x0806 becomes 08 06.
    auto put16 = [&](int at, uint16_t v) { f[at] = v >> 8, f[at + 1] = v & 0xff; };
    std::memcpy(&f[0], eth_dst.data(), 6);
    std::memcpy(&f[6], eth_src.data(), 6);
    put16(12, 0x0806);
    put16(14, hrd);
    put16(16, pro);
    f[18] = hln;
    f[19] = pln;
    put16(20, op);
    std::memcpy(&f[22], sha.data(), 6);
    std::memcpy(&f[28], &spa, 4);
    std::memcpy(&f[32], tha.data(), 6);
    std::memcpy(&f[38], &tpa, 4);
    f.resize(static_cast<size_t>(length));
    return f;
  }
};

class ArpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(g_pendra.ifname, sizeof(g_pendra.ifname), "lan0");
    std::memcpy(g_pendra.mac, kOwnMac.data(), 6);
    g_pendra.ip.s_addr = ip("192.168.77.1");
    g_pendra.mask.s_addr = ip("255.255.255.0");
    g_pendra_io = {fake_get_item, fake_send};
    g_settings.clear();
    g_sent.clear();
    g_send_fails = false;
  }

  // Runs one frame; returns the printed text.
  std::string run(std::vector<unsigned char> &frame, int *result) {
    testing::internal::CaptureStdout();
    *result = process_arp_frame(frame.data(), static_cast<int>(frame.size()));
    // Text still in the stdio buffer has to reach the captured descriptor before the capture ends.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

// Bridge mode lifts the subnet rule and changes the MAC in the reply. The own address, probes,
// gratuitous requests and malformed headers stay unanswered in either mode.
TEST_F(ArpProxyTest, ReplyRulesDecideWhoIsAnswered) {
  struct Case {
    const char *name;
    const char *bridge;  // lte_bridge_enable, null: not set
    ArpFrame frame;
    bool answered;
    Mac reply_mac;
  };
  // Applies one change to a default frame and returns it, which lets each row of the const table
  // stay a single expression.
  auto with = [](auto change) {
    ArpFrame f;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"other address in subnet", "0", ArpFrame{}, true, kOwnMac},
      {"bridge setting absent", nullptr, ArpFrame{}, true, kOwnMac},
      {"own address", "0", with([](ArpFrame &f) { f.tpa = ip("192.168.77.1"); }), false, {}},
      {"outside subnet", "0", with([](ArpFrame &f) { f.tpa = ip("10.1.2.3"); }), false, {}},
      {"bridge: outside subnet", "1", with([](ArpFrame &f) { f.tpa = ip("10.1.2.3"); }), true,
       kBridge},
      {"bridge: in subnet", "1", ArpFrame{}, true, kBridge},
      {"bridge: own address", "1", with([](ArpFrame &f) { f.tpa = ip("192.168.77.1"); }), false,
       {}},
      {"bridge value not exactly 1", "11", with([](ArpFrame &f) { f.tpa = ip("10.1.2.3"); }),
       false, {}},
      {"duplicate address probe", "1", with([](ArpFrame &f) { f.spa = 0; }), false, {}},
      {"gratuitous", "1", with([](ArpFrame &f) { f.spa = f.tpa; }), false, {}},
      {"reply operation", "0", with([](ArpFrame &f) { f.op = 2; }), false, {}},
      {"bridge: reply operation", "1", with([](ArpFrame &f) { f.op = 2; }), false, {}},
      {"hardware type", "1", with([](ArpFrame &f) { f.hrd = 6; }), false, {}},
      {"protocol type", "1", with([](ArpFrame &f) { f.pro = 0x86dd; }), false, {}},
      {"hardware length", "1", with([](ArpFrame &f) { f.hln = 8; }), false, {}},
      {"protocol length", "1", with([](ArpFrame &f) { f.pln = 16; }), false, {}},
      {"exactly 42 bytes", "0", with([](ArpFrame &f) { f.length = 42; }), true, kOwnMac},
      {"41 bytes", "1", with([](ArpFrame &f) { f.length = 41; }), false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the row that leaves the setting out would still see the "0" stored by the row
    // before it.
    g_settings.clear();
    if (c.bridge) g_settings["lte_bridge_enable"] = c.bridge;
    g_sent.clear();
    auto frame = c.frame.bytes();
    // Has to be copied before run, since the daemon builds its reply in the buffer it is given.
    auto original = frame;
    int result;
    run(frame, &result);
    EXPECT_EQ(result, c.answered ? 1 : 0);
    // Fatal on mismatch, because g_sent[0] is read below.
    ASSERT_EQ(g_sent.size(), c.answered ? 1u : 0u);
    if (!c.answered) continue;

    // The reply is the request turned around, same length, padding kept.
    ArpFrame want = c.frame;
    // No row changes the sender's MAC, so the reply must go to kAskerMac in both the Ethernet
    // header and the ARP target field.
    want.eth_dst = kAskerMac;
    want.eth_src = c.reply_mac;
    want.op = 2;
    want.sha = c.reply_mac;
    // The two IP addresses change places: a request from .100 for .50 comes back as sender .50,
    // target .100.
    want.spa = c.frame.tpa;
    want.tha = kAskerMac;
    want.tpa = c.frame.spa;
    auto expected = want.bytes();
    // bytes() fills everything after offset 42 with zeros, so the request's own padding is put
    // back before comparing. For the 42-byte row the loop does nothing.
    for (size_t i = 42; i < expected.size(); ++i) expected[i] = original[i];
    EXPECT_EQ(g_sent[0], expected);
  }
}

TEST_F(ArpProxyTest, PaddedRequestGetsReplyOfTheSameLengthWithPaddingKept) {
  ArpFrame req;
  auto frame = req.bytes();
  // Each padding byte holds its own offset, 42 to 59, so padding that was zeroed or shifted shows
  // up, which zero padding could not reveal.
  for (size_t i = 42; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i);
  int result;
  run(frame, &result);
  ASSERT_EQ(result, 1);
  ASSERT_EQ(g_sent.size(), 1u);
  ASSERT_EQ(g_sent[0].size(), 60u);
  for (size_t i = 42; i < 60; ++i) EXPECT_EQ(g_sent[0][i], i) << "byte " << i;
}

// Output is matched literally, odd spellings included, so rewording a message in the daemon means
// changing the row here too.
TEST_F(ArpProxyTest, MessagesShowTheDecision) {
  struct Case {
    const char *name;
    ArpFrame frame;
    const char *bridge;
    // The absent texts show where processing stopped: a short frame must be dropped before its
    // source MAC is printed, a probe before its target address is.
    std::vector<std::string> present, absent;
  };
  ArpFrame short_frame;
  short_frame.length = 41;
  ArpFrame dad;
  dad.spa = 0;
  ArpFrame foreign;
  foreign.pro = 0x86dd;
  ArpFrame own;
  own.tpa = ip("192.168.77.1");
  ArpFrame outside;
  outside.tpa = ip("10.0.0.9");
  // In the "not IPv4" row, 1544 is 0x0608 (6 * 256 + 8), the EtherType bytes 08 06 read as a
  // number with the low byte first.
  const Case cases[] = {
      {"short", short_frame, "0", {"the length of arp msg is not vaild!!!"}, {"the src mac"}},
      {"probe", dad, "0",
       {"the src ip address is:\n", "Special case: IPv4 duplicate address detection packet (RFC2131)\n"},
       {"the target ip address"}},
      {"not IPv4", foreign, "0", {"mac type is 1544 \n", "RFC 826 :Packet Reception"},
       {"the src ip address"}},
      {"own", own, "0", {"The target is in same network!!!!!!!!!\n"}, {"for us"}},
      {"outside", outside, "0", {"the target ip address is:\n"}, {"same network"}},
      {"answered", ArpFrame{}, "0",
       {"the src mac is mac addr is 02:11:22:33:44:55\n", "the dest mac is mac addr is ff:ff:ff:ff:ff:ff\n",
        "ip addr in netorder is 192:168:77:50\nip addr in hostorder is 192.168.77.50\n",
        "for us :the target is shoted!!\n"},
       {"lte_bridge_enable=1"}},
      {"bridge", outside, "1", {"lte_bridge_enable=1 :dipaddr.s_addr != IfInetAddr.s_addr!!\n"},
       {"same network"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_settings["lte_bridge_enable"] = c.bridge;
    auto frame = c.frame.bytes();
    int result;
    std::string out = run(frame, &result);
    for (const auto &p : c.present) EXPECT_NE(out.find(p), std::string::npos) << p << "\n--\n" << out;
    for (const auto &a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << "\n--\n" << out;
  }
}

// A failed send must give -1, distinct from the 0 of a frame dropped by the rules.
TEST_F(ArpProxyTest, SendFailureIsReported) {
  g_send_fails = true;
  auto frame = ArpFrame{}.bytes();
  int result;
  run(frame, &result);
  EXPECT_EQ(result, -1);
}

// The length check has to come before any access to the frame, since lengths of 0 and below arrive
// here with a null pointer.
TEST_F(ArpProxyTest, ShortOrMissingFramesAreDroppedWithoutReading) {
  for (int len : {-1, 0, 1, 14, 41}) {
    SCOPED_TRACE(len);
    // Exactly `len` bytes on the heap, so a read past them shows under ASan.
    std::vector<unsigned char> frame(static_cast<size_t>(len > 0 ? len : 0), 0xff);
    // Captures by hand because run takes the length from the vector and so cannot pass -1 or a
    // null pointer.
    testing::internal::CaptureStdout();
    EXPECT_EQ(process_arp_frame(len > 0 ? frame.data() : nullptr, len), 0);
    std::fflush(stdout);
    // Compared as a whole: the message has no newline and nothing else may be printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "the length of arp msg is not vaild!!!");
  }
  EXPECT_TRUE(g_sent.empty());
}

class ServesInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. Removing the directory first clears
    // leftovers of an earlier run that had the same id.
    dir_ = fs::temp_directory_path() /
           ("pendra_proc." + std::to_string(getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the arguments as /proc does, each followed by a NUL byte. An empty argv leaves an empty
  // file, which is what a zombie shows.
  void process(int pid, const std::vector<std::string> &argv) {
    fs::create_directories(dir_ / std::to_string(pid));
    std::ofstream out(dir_ / std::to_string(pid) / "cmdline", std::ios::binary);
    for (const auto &a : argv) out << a << '\0';
  }

  fs::path dir_;
};

// Covers the spellings getopt accepts for -i as well as near misses. Names are compared after the
// cut to 11 characters, so the 14-letter abcdefghijklmn matches abcdefghijk, while usb must not
// match usb0.
TEST_F(ServesInterfaceTest, OnlyARunningPendraForTheSameInterfaceQualifies) {
  struct Case {
    const char *name;
    std::vector<std::string> argv;  // empty: exited, cmdline empty
    const char *ifname;
    bool serves;
  } cases[] = {
      {"same interface", {"/usr/bin/pendra", "-i", "usb0"}, "usb0", true},
      {"plain name", {"pendra", "-i", "usb0"}, "usb0", true},
      {"joined option", {"pendra", "-iusb0"}, "usb0", true},
      {"grouped options", {"pendra", "-hi", "usb0"}, "usb0", true},
      {"last -i counts", {"pendra", "-i", "eth0", "-i", "usb0"}, "usb0", true},
      {"long name cut at 11", {"pendra", "-i", "abcdefghijklmn"}, "abcdefghijk", true},
      {"other interface", {"pendra", "-i", "usb1"}, "usb0", false},
      {"prefix of the name", {"pendra", "-i", "usb"}, "usb0", false},
      {"other program", {"/bin/sleep", "1000"}, "usb0", false},
      {"program with the interface", {"/sbin/udhcpc", "-i", "usb0"}, "usb0", false},
      {"name ending in pendra", {"/usr/bin/notpendra", "-i", "usb0"}, "usb0", false},
      {"zombie", {}, "usb0", false},
      {"no interface", {"pendra", "-h"}, "usb0", false},
  };
  int pid = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets an id of its own, 101 to 113, so no row reads a command line written for
    // another.
    process(++pid, c.argv);
    EXPECT_EQ(pendra_serves_interface(dir_.c_str(), pid, c.ifname), c.serves);
  }
  EXPECT_FALSE(pendra_serves_interface(dir_.c_str(), 99999, "usb0")) << "no such process";
}

}  // namespace
