/*
 * Checks package inspection at two levels: in process, by handing bytes or text to the parsing
 * functions, and from outside, by running the command-line program and reading its status, output
 * and error text. The packages all begin as description(), which the package writer turns into
 * bytes, so the reader is held against the writer and no binary sample is kept. Damage is done by
 * overwriting or cutting those bytes at offsets taken from the layout: a 224-byte header,
 * partition records of 192 bytes, then extra records of 48 bytes. Errors are matched by fragments
 * of their text, so rewording a message or moving a field breaks tests here.
 */
#include "hosttools/pkgbuild/inspect.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hosttools/pkgwriter/zip_payload.h"
#include "installer/package/delta_format.h"
#include "tests/support/test_support.h"

namespace {

using pkgcheck::Bytes;
using pkgcheck::Package;
using pkgcheck::PackageError;
using pkgcheck::UpgradeConfig;
using testsupport::TempDir;

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Three lists in a fixed order, each led by its count: one recovery entry, two system entries, one
// mount. A count must be changed together with its lines, or the next entry is read as a count.
const std::string kConfig = "1\nrecovery-kernel,1\n2\ncpuap,1\nuserfs,2\n1\nuserfs,/mnt/userfs,jffs2\n";

// Holds one partition of each style the tests compare: cpuap, stored unzipped with source and
// target digests, and mmi, zipped with a target only. Tests index the partitions by this order and
// compute offsets from there being two of them, so a new partition belongs in a test's own copy of
// the description.
pkgwriter::PackageDescription description() {
  pkgwriter::PackageDescription d;
  d.src_version = "V1";
  d.dst_version = "V2";
  Bytes old_image(3000, 0x11), new_image(4000, 0x22);
  pkgwriter::PartitionEntry cpuap;
  cpuap.name = "cpuap";
  // These 500 filler bytes are no real patch. That is enough because the tests look only at the
  // record and at the length of the stored payload.
  cpuap.payload = Bytes(500, 0x33);
  cpuap.size_src = 3000;
  cpuap.size_dst = 4000;
  cpuap.src_hash = pkgwriter::digest('1', old_image);
  cpuap.dst_hash = pkgwriter::digest('1', new_image);
  pkgwriter::PartitionEntry mmi;
  mmi.name = "mmi";
  mmi.upgrade_type = 4;
  mmi.partition_type = 1;
  mmi.payload = pkgwriter::zip_single_file("mmi", new_image);
  mmi.zipped = 1;
  // Size and digest describe the unpacked image of 4000 bytes, not the zip that is stored as the
  // payload.
  mmi.size_dst = 4000;
  mmi.dst_hash = pkgwriter::digest('1', new_image);
  d.partitions = {cpuap, mmi};
  d.extras.push_back({pkgcheck::kUpgradeConfigSection, pkgwriter::zip_single_file("cfg", text_bytes(kConfig)), 1});
  return d;
}

// Round trip: each value expected here was set in description() or computed again from the same
// filler bytes, so writer and reader must agree on field order, digest length and payload
// position.
TEST(Inspect, ReadsWhatTheWriterWrote) {
  Package p = pkgcheck::parse_package(pkgwriter::build_package(description()), "p");
  EXPECT_EQ(p.delta_version, '3');
  EXPECT_EQ(p.hash_type, '1');
  EXPECT_EQ(p.src_version, "V1");
  EXPECT_EQ(p.dst_version, "V2");
  EXPECT_TRUE(p.digest_holds());
  // Fatal on purpose: the lines below index the vector, which would be undefined behaviour on a
  // shorter one.
  ASSERT_EQ(p.partitions.size(), 2u);
  const pkgcheck::PartitionRecord &cpuap = p.partitions[0];
  EXPECT_EQ(cpuap.name, "cpuap");
  EXPECT_EQ(cpuap.size_src, 3000u);
  EXPECT_EQ(cpuap.size_dst, 4000u);
  EXPECT_EQ(cpuap.src_hash, pkgwriter::digest('1', Bytes(3000, 0x11)));
  EXPECT_EQ(p.stored(cpuap).size(), 500u);
  EXPECT_EQ(p.partitions[1].partition_type, 1u);
  EXPECT_EQ(pkgcheck::unzip_single(p.stored(p.partitions[1]), "mmi"), Bytes(4000, 0x22));
  // The configuration section is zipped here: it is unpacked before it is read.
  ASSERT_TRUE(p.config.from_package) << p.config.problem;
  ASSERT_EQ(p.config.system.size(), 2u);
  EXPECT_EQ(p.config.system[1].name, "userfs");
  EXPECT_EQ(p.config.system[1].upgrade_type, 2);
  // The pointer is null when no mount entry matches, so this must stop the test before the next
  // line dereferences it.
  ASSERT_NE(p.config.mount_point("userfs"), nullptr);
  EXPECT_EQ(*p.config.mount_point("userfs"), "/mnt/userfs");
}

TEST(Inspect, ChangedPayloadByteBreaksTheDigestOnly) {
  Bytes b = pkgwriter::build_package(description());
  // Flipping one bit with XOR is sure to change the byte whatever its value, while assigning a
  // constant might not. The header and tables lie at the front, so they still parse and both
  // records are still there.
  b.back() ^= 1;
  Package p = pkgcheck::parse_package(b, "p");
  EXPECT_FALSE(p.digest_holds());
  EXPECT_EQ(p.partitions.size(), 2u);
}

TEST(Inspect, DamagedPackagesAreNamed) {
  const Bytes good = pkgwriter::build_package(description());
  // As a const integer with a constant initialiser, this can be used in the lambdas below that
  // capture nothing. Were it computed at run time, those lambdas would need a capture to compile.
  const size_t record = kPartitionRecordSizeV3;
  // With two partition records the extra table starts at 224 + 2 * 192 = 608, and its single
  // 48-byte record ends at 656.
  const size_t extras_at = kDeltaHeadSize + 2 * record;
  // Each case damages one thing. The numbers in the messages follow from the layout: a cut at 224
  // + 192 + 10 leaves 426 bytes, while two records need 608. The last case stores 0xfffffff0 so
  // that a range check adding offset and length in 32 bits would wrap: with 0x100 it gives 0xf0,
  // which looks as if it were inside the file.
  struct Case {
    const char *name;
    std::function<void(Bytes &)> damage;
    const char *message;
  } cases[] = {
      {"cut in the header", [](Bytes &b) { b.resize(100); }, "the file is 100 bytes, shorter than the 224-byte header"},
      {"magic", [](Bytes &b) { b[3] = 'B'; }, "header: magic is \"FOTB\", expected \"FOTA\""},
      {"delta version", [](Bytes &b) { b[4] = '7'; }, "header: delta version '7' is neither 2 nor 3"},
      {"hash type", [](Bytes &b) { b[7] = 'x'; }, "header: hash type 'x' is not 0 (md5), 1 (sha256) or 2 (sha512)"},
      {"version 2 with sha256", [](Bytes &b) { b[4] = 2; }, "delta version 2 carries MD5 digests"},
      {"source version without zero", [](Bytes &b) { std::fill(b.begin() + 16, b.begin() + 80, 'v'); },
       "header: source version: no terminating zero within its 64 bytes"},
      {"cut in the partition table", [](Bytes &b) { b.resize(kDeltaHeadSize + record + 10); },
       "partition table: 2 records of 192 bytes end at byte 608, past the end of the file (426 bytes)"},
      {"partition name without zero",
       [](Bytes &b) { std::fill(b.begin() + kDeltaHeadSize, b.begin() + kDeltaHeadSize + 32, 'n'); },
       "partition record 0: name: no terminating zero within its 32 bytes"},
      {"payload past the end",
       [&](Bytes &b) { pkgwriter::put_le32(b, kDeltaHeadSize + record + 32, static_cast<uint32_t>(b.size())); },
       "partition record 1 \"mmi\": payload of"},
      {"cut in the extra table", [&](Bytes &b) { b.resize(extras_at + 20); }, "extra table: 1 records of 48 bytes"},
      {"section past the end", [&](Bytes &b) { pkgwriter::put_le32(b, extras_at + 36, 0xfffffff0u); },
       "extra record 0 \"partition_upgrade_info\": section of"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that damage does not add up and hide which check refused the
    // package.
    Bytes b = good;
    c.damage(b);
    try {
      pkgcheck::parse_package(b, "p");
      // Reached only when parsing did not throw. An exception of another type is not caught below,
      // so it fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const PackageError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(Inspect, CountsOutsideTheRangeMeanNoTableAsForTheInstaller) {
  Bytes b = pkgwriter::build_package(description());
  // 50 partitions: no partition table, so the extra table is read from offset
  // 224, where the first partition record lies: its name is not the section's.
  pkgwriter::put_le32(b, offsetof(delta_head_info, partition_num), 50);
  Package p = pkgcheck::parse_package(b, "p");
  EXPECT_EQ(p.partition_num, 50u);
  EXPECT_TRUE(p.partitions.empty());
  // The extra count in the header is still 1, so one record is read, though from the wrong place.
  // Its name field overlaps that of the first partition record, hence "cpuap" below.
  ASSERT_EQ(p.extras.size(), 1u);
  EXPECT_EQ(p.extras[0].name, "cpuap");
  EXPECT_FALSE(p.config.from_package);
  EXPECT_EQ(p.config.system.size(), 9u) << "the installer's built-in system list";
}

TEST(Inspect, UpgradeConfigurationAsTheInstallerReadsIt) {
  // The sizes 2, 9 and 4 are those of the built-in lists. A refused text replaces all three at
  // once: with the overlong line, the recovery count 0 was already read, yet recovery ends up with
  // 2 entries. Lines are numbered from 1. A count missing at the end of the text reads as 0, but
  // an entry that a count announced must be there.
  struct Case {
    const char *name;
    std::string text;
    bool from_package;
    size_t recovery, system, mounts;
    const char *problem;
  } cases[] = {
      {"all lists empty", "0\n0\n0\n", true, 0, 0, 0, ""},
      {"text ends early: missing counts are 0", "1\nboot,1\n", true, 1, 0, 0, ""},
      {"count 51", "51\n", false, 2, 9, 4, "line 1: recovery count 51 is not 0 to 50"},
      {"negative count", "-1\n", false, 2, 9, 4, "recovery count -1"},
      {"partition line without comma", "1\nboot\n0\n0\n", false, 2, 9, 4, "line 2: recovery entry \"boot\" is not NAME,TYPE"},
      {"missing entry line", "0\n2\ncpuap,1\n", false, 2, 9, 4, "line 4: system entry \"\""},
      {"mount line with two fields", "0\n0\n1\nfs,/mnt\n", false, 2, 9, 4, "line 4: mount entry"},
      {"mount line with four fields", "0\n0\n1\nfs,/mnt,jffs2,extra\n", true, 0, 0, 1, ""},
      {"line longer than 127", "0\n1\n" + std::string(130, 'a') + ",1\n0\n", false, 2, 9, 4, "line 3 is longer than 127"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeConfig cfg = pkgcheck::parse_upgrade_config(c.text);
    EXPECT_EQ(cfg.from_package, c.from_package);
    EXPECT_EQ(cfg.recovery.size(), c.recovery);
    EXPECT_EQ(cfg.system.size(), c.system);
    EXPECT_EQ(cfg.mounts.size(), c.mounts);
    // An empty fragment is found in any string, so for accepted texts this line adds nothing and
    // from_package with the sizes decides.
    EXPECT_NE(cfg.problem.find(c.problem), std::string::npos) << cfg.problem;
  }
  // Fields as the installer splits them: a space after the comma still gives
  // the type, one before the name stays in it, empty fields do not count.
  UpgradeConfig cfg = pkgcheck::parse_upgrade_config("1\n boot, 1\n1\n,,cpuap,,1\n1\nfs,/mnt,jffs2\r\n");
  ASSERT_TRUE(cfg.from_package) << cfg.problem;
  EXPECT_EQ(cfg.recovery[0].name, " boot");
  EXPECT_EQ(cfg.recovery[0].upgrade_type, 1);
  EXPECT_EQ(cfg.system[0].name, "cpuap");
  // Only the newline ends a line, so the carriage return stays in the last field.
  EXPECT_EQ(cfg.mounts[0].mount_type, "jffs2\r");
  // The mount point is found by name prefix, the type by the exact name.
  ASSERT_NE(cfg.mount_point("fsdata"), nullptr);
  // The entry is named "fs", which is a prefix of "fsdata" but not equal to it, so the same entry
  // yields a mount point and no type.
  EXPECT_EQ(cfg.mount_type("fsdata"), nullptr);
}

// Runs the program as a user would, against a package on disk. GoogleTest makes a new fixture
// object for each test, so each has its own directory, and bytes_ keeps the good package for tests
// that derive a damaged copy.
class InspectCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = pkgwriter::build_package(description());
    testsupport::write_bytes(dir_ / "p.package", bytes_);
  }
  // Takes the arguments by value because it puts the program in front of them. A caller passes
  // only what follows the program name, and its own vector stays unchanged.
  testsupport::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), FOTA_PKGBUILD);
    return testsupport::run(args);
  }
  TempDir dir_;
  Bytes bytes_;
};

TEST_F(InspectCommand, TableAndJson) {
  auto r = run({"inspect", dir_ / "p.package"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *shown : {"V1 -> V2", "delta version 3, hash type 1 (sha256)", "digest      holds",
                            "cpuap", "image_diff", "overwrite", "kftl", "partition_upgrade_info",
                            "upgrade configuration (from the package)", "userfs (fs)", "userfs at /mnt/userfs (jffs2)"})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;

  // The option stands before the path here, while the usage text shows it after: both orders must
  // work.
  r = run({"inspect", "--json", dir_ / "p.package"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["delta_version"], 3);
  EXPECT_EQ(j["hash"], "sha256");
  EXPECT_EQ(j["digest"]["holds"], true);
  // Needed before the null check: operator[] on a non-const JSON object inserts a null for a
  // missing key, so is_null() alone would also pass with no "damaged" key at all.
  ASSERT_TRUE(j.contains("damaged"));
  EXPECT_TRUE(j["damaged"].is_null());
  ASSERT_EQ(j["partitions"].size(), 2u);
  EXPECT_EQ(j["partitions"][1]["name"], "mmi");
  EXPECT_EQ(j["partitions"][1]["method"], "overwrite");
  EXPECT_EQ(j["partitions"][1]["device"], "kftl");
  EXPECT_EQ(j["partitions"][1]["zipped"], true);
  EXPECT_EQ(j["partitions"][0]["src_digest"], pkgcheck::hex(pkgwriter::digest('1', Bytes(3000, 0x11))));
  EXPECT_EQ(j["extras"][0]["name"], "partition_upgrade_info");
  EXPECT_EQ(j["upgrade_config"]["from_package"], true);
  EXPECT_EQ(j["upgrade_config"]["system"][1]["type"], "fs");
  EXPECT_EQ(j["upgrade_config"]["mounts"][0]["mount_point"], "/mnt/userfs");
}

// A file list's record says partition type 0, which no installer reads: the
// partition is a mounted file system, not a raw NAND image.
TEST_F(InspectCommand, FileListRecordIsShownAsAFileSystem) {
  pkgwriter::PackageDescription d = description();
  pkgwriter::PartitionEntry userfs;
  userfs.name = "userfs";
  userfs.upgrade_type = PARTITION_UPGRADE_FS;
  userfs.payload = pkgwriter::zip_single_file("list", text_bytes("M,etc/a,,\n"));
  userfs.zipped = 1;
  // Unlike mmi, a file list has no single target image, so this record's size and digest cover the
  // zipped payload itself.
  userfs.size_dst = static_cast<uint32_t>(userfs.payload.size());
  userfs.dst_hash = pkgwriter::digest('1', userfs.payload);
  d.partitions.push_back(userfs);
  testsupport::write_bytes(dir_ / "fs.package", pkgwriter::build_package(d));
  auto r = run({"inspect", dir_ / "fs.package"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Pins the column widths as well as the words, so a change to the table's layout has to be made
  // here too.
  EXPECT_NE(r.out.find(" userfs               file_list  fs       yes"), std::string::npos) << r.out;
  r = run({"inspect", "--json", dir_ / "fs.package"});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["partitions"][2]["method"], "file_list");
  EXPECT_EQ(j["partitions"][2]["device"], "fs");
  EXPECT_EQ(j["partitions"][2]["partition_type"], 0);
  // cpuap leaves partition_type unset just as userfs does, yet is shown as "mtd": the upgrade
  // method decides whether the type is looked at.
  EXPECT_EQ(j["partitions"][0]["device"], "mtd");
}

// Separates a digest that fails, where the table is still printed, from a package that cannot be
// read, where standard output stays empty unless JSON was asked for. All of them exit with 1.
TEST_F(InspectCommand, DamageExitsOne) {
  Bytes changed = bytes_;
  changed.back() ^= 1;
  testsupport::write_bytes(dir_ / "changed.package", changed);
  auto r = run({"inspect", dir_ / "changed.package"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("DOES NOT HOLD"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the package digest does not hold"), std::string::npos) << r.err;

  // 300 bytes hold the whole 224-byte header but only 76 bytes of the first record, so the failure
  // comes from the partition table and not from the header.
  Bytes cut(bytes_.begin(), bytes_.begin() + 300);
  testsupport::write_bytes(dir_ / "cut.package", cut);
  r = run({"inspect", dir_ / "cut.package"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("cut.package: partition table: 2 records"), std::string::npos) << r.err;

  // Scripts get JSON for a damaged package too, with the reason.
  r = run({"inspect", "--json", dir_ / "cut.package"});
  EXPECT_EQ(r.status, 1);
  // With exceptions turned off, bad JSON gives a discarded value, and the next line can then show
  // the output that failed to parse.
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["path"], dir_ / "cut.package");
  EXPECT_EQ(j["bytes"], 300);
  EXPECT_EQ(j["digest"]["holds"], false);
  ASSERT_TRUE(j["damaged"].is_string()) << r.out;
  // The reason goes to the error stream even with --json, in the same words as in the JSON.
  EXPECT_NE(r.err.find(j["damaged"].get<std::string>()), std::string::npos) << r.err;
  EXPECT_NE(j["damaged"].get<std::string>().find("partition table: 2 records"), std::string::npos) << r.out;

  // A file that cannot be opened counts as a damaged package, status 1, and not as a usage error,
  // status 2.
  r = run({"inspect", dir_ / "missing.package"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.package: cannot read"), std::string::npos) << r.err;
}

// None of the paths named here exist, so a status of 2 also shows that the arguments are checked
// before a file is opened. An unknown option is worded differently when no subcommand comes first,
// as in the "m.json" cases.
TEST_F(InspectCommand, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *text;  // in the output (status 0) or the error
  } cases[] = {
      {{"--help"}, 0, "fota_pkgbuild inspect PACKAGE [--json]"},
      {{"inspect", "--help"}, 0, "fota_pkgbuild dryrun PACKAGE"},
      {{"inspect", "--yaml", "p"}, 2, "unknown option '--yaml'"},
      {{"inspect"}, 2, "no package given"},
      {{"dryrun", "p"}, 2, "one of --images DIR or --device ROOT"},
      {{"dryrun", "p", "--images", "a", "--device", "b"}, 2, "one of --images DIR or --device ROOT"},
      {{"dryrun", "p", "--images"}, 2, "--images needs a path"},
      {{"dryrun", "p", "--fast"}, 2, "unknown option '--fast'"},
      {{"m.json", "--fast"}, 2, "unexpected argument '--fast'"},
      {{"m.json"}, 2, "no output package given (-o)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    const std::string &where = c.status == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.text), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
