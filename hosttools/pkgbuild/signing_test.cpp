// Signing from the command line: key pairs, signed builds, and the check a
// device holding the public keys would make.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

// GoogleTest builds a new fixture object for each test, so each has its own directory and both can
// create a "vendor" pair without a clash.
class SigningCommands : public ::testing::Test {
 protected:
  // The argument list is taken by value, so putting the program in front leaves the caller's
  // vector unchanged.
  RunResult pkgbuild(std::vector<std::string> args) {
    args.insert(args.begin(), FOTA_PKGBUILD);
    return testsupport::run(args);
  }
  std::string at(const std::string &name) const { return dir_ / name; }
  TempDir dir_;
};

TEST_F(SigningCommands, KeygenSignAndVerify) {
  ASSERT_EQ(pkgbuild({"keygen", at("vendor")}).status, 0);
  ASSERT_EQ(pkgbuild({"keygen", at("other")}).status, 0);
  struct stat st {};
  ASSERT_EQ(stat(at("vendor.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a secret key readable by others";
  // The second run must fail on the existing vendor.key and leave the pair alone; the signing and
  // verifying below still depend on both files matching.
  RunResult again = pkgbuild({"keygen", at("vendor")});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;

  ASSERT_EQ(testsupport::run({SAMPLEFW, at("fw"), "--no-fs"}).status, 0);
  std::string manifest = at("fw/manifest.json");
  RunResult r = pkgbuild({manifest, "-o", at("signed.package"), "--sign", at("vendor.key")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 signature)"), std::string::npos) << r.out;
  // "other" signs first and "vendor" second, so verifying with vendor.pub alone shows that one
  // known key is enough, whatever its place among the signatures.
  ASSERT_EQ(pkgbuild({manifest, "-o", at("two.package"), "--sign", at("other.key"), "--sign", at("vendor.key"),
                      "--quiet"}).status, 0);
  ASSERT_EQ(pkgbuild({manifest, "-o", at("plain.package"), "--quiet"}).status, 0);
  std::vector<uint8_t> changed = testsupport::read_bytes(at("signed.package"));
  // Because the package digest does not cover this byte, only the signature can reveal the change,
  // which is why this case expects "bad signature".
  changed[92] ^= 1;  // the destination version: outside the package digest
  testsupport::write_bytes(at("changed.package"), changed);
  // A second XOR with 1 restores the byte (4 becomes 5, then 4 again), so payload.package differs
  // from the signed file in its middle byte alone.
  changed[92] ^= 1;
  changed[changed.size() / 2] ^= 1;  // inside a payload
  testsupport::write_bytes(at("payload.package"), changed);

  struct Case {
    const char *package;
    std::vector<std::string> keys;
    int status;
    const char *says;
  } cases[] = {
      {"signed.package", {"vendor.pub"}, 0, "signature good"},
      {"two.package", {"vendor.pub"}, 0, "signature good"},
      {"two.package", {"other.pub", "vendor.pub"}, 0, "signature good"},
      {"signed.package", {"other.pub"}, 1, "unknown key"},
      {"plain.package", {"vendor.pub"}, 1, "no signature"},
      {"changed.package", {"vendor.pub"}, 1, "bad signature"},
      {"payload.package", {"vendor.pub"}, 1, "payload not as signed: "},
  };
  // Verdicts are looked for in stdout, where verify prints them even when it returns 1; stderr is
  // added to the message only to explain an unexpected status.
  for (const Case &c : cases) {
    std::vector<std::string> args = {"verify", at(c.package)};
    for (const std::string &k : c.keys) args.insert(args.end(), {"--key", at(k)});
    r = pkgbuild(args);
    EXPECT_EQ(r.status, c.status) << c.package << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.package << "\n" << r.out;
  }

  // inspect names the signers and the signed digest of every payload (the
  // partitions and the configuration); only verify, with the keys, says
  // whether they hold.
  r = pkgbuild({"inspect", at("two.package")});
  EXPECT_EQ(testsupport::count_of(r.out, "key "), 2u) << r.out;
  EXPECT_NE(r.out.find("signatures  KSG2, a signed digest of every payload"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("payload partition_upgrade_info "), std::string::npos) << r.out;
  // The leading spaces matter: the heading matched above also contains the word "payload", but
  // after a single space, so it is not counted.
  EXPECT_EQ(testsupport::count_of(r.out, "            payload "), 5u) << r.out;
  r = pkgbuild({"inspect", at("two.package"), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json signatures = nlohmann::json::parse(r.out)["signatures"];
  EXPECT_EQ(signatures["layout"], "KSG2");
  ASSERT_EQ(signatures["payload_digests"].size(), 5u) << r.out;
  // Index 4 is the last of the five entries, so the configuration comes after the four partitions.
  EXPECT_EQ(signatures["payload_digests"][4]["name"], "partition_upgrade_info");
  // 64 hex digits stand for a 32-byte digest.
  EXPECT_EQ(signatures["payload_digests"][4]["digest"].get<std::string>().size(), 64u);
}

// Separates the two kinds of failure: status 1 for key files that cannot be used, 2 for arguments
// that are incomplete. Both explain themselves on stderr, so the loop searches err and not out.
TEST_F(SigningCommands, WrongKeyFilesAndArguments) {
  ASSERT_EQ(pkgbuild({"keygen", at("vendor")}).status, 0);
  // Valid hex but only 4 digits, 2 bytes where a public key has 32, so the refusal is due to
  // length.
  testsupport::write_file(at("short.pub"), "abcd\n");
  ASSERT_EQ(testsupport::run({SAMPLEFW, at("fw"), "--no-fs"}).status, 0);
  std::string manifest = at("fw/manifest.json");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      // A public key given to sign with: the builder must not sign with half a key.
      {{manifest, "-o", at("p"), "--sign", at("vendor.pub")}, 1, "not a signing key"},
      {{manifest, "-o", at("p"), "--sign", at("missing.key")}, 1, "cannot read key file"},
      {{"verify", at("p"), "--key", at("short.pub")}, 1, "not a public key"},
      {{"verify", at("p")}, 2, "no public key given"},
      {{"keygen"}, 2, "no key name given"},
  };
  // No case creates "p", yet the verify cases name it: they pass because verify checks its
  // arguments and reads its keys before it opens the package.
  for (const Case &c : cases) {
    RunResult r = pkgbuild(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Checked after the loop, so it covers both failed signing runs: neither may leave an output
  // file behind.
  EXPECT_FALSE(testsupport::exists(at("p"))) << "a package written with an unusable key";
}

}  // namespace
