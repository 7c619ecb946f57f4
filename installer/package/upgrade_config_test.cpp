// The partition upgrade configuration from package sections, inside a device
// root (the package is opened as the installer's current one).
#include "installer/package/upgrade_config.h"

#include <gtest/gtest.h>

#include <string>

#include "hosttools/pkgwriter/zip_payload.h"
#include "tests/support/package_helpers.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::bytes_of;
using testsupport::LogWatch;
using testsupport::TempDir;

// The built-in tables in dump's form. The cases for unusable sections compare with the whole
// string, so a change to a built-in table must be repeated here.
const std::string kDefaults =
    "R:recovery=2,recovery-kernel=1|"
    "S:cpurpm=1,cpuphy=1,cpups=1,mmi=1,cpuap=1,cpfs=2,userdata=2,securefs=2,nvrw=1|"
    "F:userdata>/cache/userdata>(null),securefs>/cache/securefs>(null),recovery>/cache/recovery>(null),"
    "cpfs>/cache/cpfs>(null)";

// The configuration as one line: R:name=type,...|S:...|F:name>mount point>type,...
std::string dump(const cfg_info *cfg) {
  if (cfg == nullptr) return "none";
  std::string s = "R:";
  for (int i = 0; i < cfg->recovery_num; ++i)
    s += (i ? "," : "") + std::string(cfg->recovery_upgrade_info_list[i].partition_name) + "=" +
         std::to_string(cfg->recovery_upgrade_info_list[i].upgrade_type);
  s += "|S:";
  for (int i = 0; i < cfg->system_num; ++i)
    s += (i ? "," : "") + std::string(cfg->system_upgrade_info_list[i].partition_name) + "=" +
         std::to_string(cfg->system_upgrade_info_list[i].upgrade_type);
  s += "|F:";
  for (int i = 0; i < cfg->fs_num; ++i) {
    const fs_mp_info &e = cfg->fs_mp_info_list[i];
    // The built-in entries have no mount type, and a null pointer must not be appended to a
    // string.
    s += (i ? "," : "") + std::string(e.partition_name) + ">" + e.fs_mount_point + ">" +
         (e.fs_mount_type ? e.fs_mount_type : "(null)");
  }
  return s;
}

class UpgradeConfig : public ::testing::Test {
 protected:
  // The configuration and the open package are global and would otherwise carry over into the next
  // test.
  void TearDown() override {
    deinit_partition_config_info(nullptr);
    deinit_delta_info();
  }
  // Opens a package carrying the section text (zipped when asked) and loads
  // the configuration from it.
  int load(const std::string &text, bool zipped = false) {
    // Drops the configuration of the previous load, so that a failing init cannot leave it behind
    // to be taken for the new one.
    deinit_partition_config_info(nullptr);
    pkgwriter::PackageDescription d = testsupport::minimal_package('3', '1');
    pkgwriter::Bytes section = bytes_of(text);
    if (zipped) section = pkgwriter::zip_single_file("partition_upgrade_info", section);
    d.extras = {{"partition_upgrade_info", section, zipped ? 1u : 0u}};
    // -2 keeps a package that could not be opened apart from the -1 of a failed init.
    if (!testsupport::open_package(d, dir_ / "delta.package")) return -2;
    return init_partition_config_info();
  }
  TempDir dir_;
};

// Each case gives a section text and the configuration it must lead to. An error anywhere in the
// text must give the complete built-in set, even when earlier lists were good, as in "fs count
// 51". A text that merely ends early is accepted where a count is missing, but not where an entry
// is.
TEST_F(UpgradeConfig, SectionGrammar) {
  // One character over the limit of 127; substr(1) below drops one "n", which makes 125 + 2 = 127
  // and just fits.
  const std::string long_name(126, 'n');  // with ",1" the line is 128 characters
  struct Case {
    const char *name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"example", "2\nrecovery,2\nrecovery-kernel,1\n1\ncpuap,1\n1\ncpfs,/cache/cpfs,jffs2",
       "R:recovery=2,recovery-kernel=1|S:cpuap=1|F:cpfs>/cache/cpfs>jffs2"},
      {"counts 0 0 0", "0\n0\n0\n", "R:|S:|F:"},
      {"empty text", "", "R:|S:|F:"},
      {"count 51", "51\n0\n0\n", kDefaults},
      {"count -1", "-1\n0\n0\n", kDefaults},
      {"system count 51", "0\n51\n0\n", kDefaults},
      {"fs count 51", "1\nboot,1\n0\n51\n", kDefaults},
      {"partition line without comma", "1\nboot\n0\n0\n", kDefaults},
      {"partition line of commas", "1\n,,,\n0\n0\n", kDefaults},
      {"mount line of two fields", "0\n0\n1\ncpfs,/cache/cpfs\n", kDefaults},
      {"mount line of four fields", "0\n0\n1\ncpfs,/cache/cpfs,jffs2,extra\n", "R:|S:|F:cpfs>/cache/cpfs>jffs2"},
      {"carriage return kept", "0\r\n0\r\n1\r\ncpfs,/cache/cpfs,jffs2\r\n", "R:|S:|F:cpfs>/cache/cpfs>jffs2\r"},
      {"space after comma", "1\nboot, 2\n0\n0\n", "R:boot=2|S:|F:"},
      {"space before name", "1\n boot,1\n0\n0\n", "R: boot=1|S:|F:"},
      {"consecutive commas", "1\n,,boot,,3,x\n0\n0\n", "R:boot=3|S:|F:"},
      {"type not a number", "1\nboot,x\n0\n0\n", "R:boot=0|S:|F:"},
      {"missing count lines", "1\nboot,1\n", "R:boot=1|S:|F:"},
      {"missing entry line", "2\nboot,1\n", kDefaults},
      {"trailing text ignored", "0\n0\n0\nwhatever\n", "R:|S:|F:"},
      {"line of 128 characters", "1\n" + long_name + ",1\n0\n0\n", kDefaults},
      {"line of 127 characters", "1\n" + long_name.substr(1) + ",1\n0\n0\n",
       "R:" + long_name.substr(1) + "=1|S:|F:"},
      {"huge count", "99999999999999999999\n", kDefaults},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // 0 is expected for the bad texts too, because falling back to the built-in tables counts as
    // success.
    ASSERT_EQ(load(c.text), 0);
    EXPECT_EQ(dump(get_partition_config_info()), c.expected);
  }
}

// Covers the path where the stored bytes are a zip: the parser must see the same text as from a
// plain section.
TEST_F(UpgradeConfig, ZippedSectionReadsLikeAPlainOne) {
  ASSERT_EQ(load("1\nrecovery,2\n1\ncpuap,1\n0\n", true), 0);
  EXPECT_EQ(dump(get_partition_config_info()), "R:recovery=2|S:cpuap=1|F:");
}

// Two cases that look alike but differ: extras without the wanted section give the built-in
// tables, while a package with no extras at all makes init fail.
TEST_F(UpgradeConfig, DefaultsWhenTheSectionIsMissingButNotWithoutExtras) {
  pkgwriter::PackageDescription d = testsupport::minimal_package('3', '1');
  d.extras = {{"other_section", bytes_of("0\n0\n0\n"), 0}};
  ASSERT_TRUE(testsupport::open_package(d, dir_ / "delta.package"));
  LogWatch log;
  ASSERT_EQ(init_partition_config_info(), 0);
  EXPECT_EQ(dump(get_partition_config_info()), kDefaults);
  EXPECT_TRUE(log.has("init_partition_config_info",
                      "Get partition config info from delta fail!, begin to get default info!\n"));
  EXPECT_TRUE(log.has("show_config_info", "fs\t\t : 0: userdata: /cache/userdata: (null)\n")) << log.text();
  // Needed for the last check: a failing init leaves the current configuration alone, so the
  // defaults would still be there.
  deinit_partition_config_info(nullptr);

  d.extras.clear();
  ASSERT_TRUE(testsupport::open_package(d, dir_ / "delta.package"));
  EXPECT_EQ(init_partition_config_info(), -1);
  EXPECT_TRUE(log.has("init_partition_config_info", "There is no extra info\n"));
  EXPECT_EQ(get_partition_config_info(), nullptr);
}

// "both" stands in both lists with different types, and 2 shows that the recovery list is searched
// first. "bot" shows that a part of a name is not enough for a type.
TEST_F(UpgradeConfig, Lookups) {
  ASSERT_EQ(load("2\nboth,2\nrec,1\n2\nboth,1\nsys,7\n2\nuserdata,/cache/userdata,jffs2\nuser,/cache/user,ubifs\n"), 0);
  struct TypeCase {
    const char *name;
    int type;
  } types[] = {{"both", 2}, {"rec", 1}, {"sys", 7}, {"bot", 0}, {"nosuch", 0}};
  for (const TypeCase &c : types) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    // A result of 0 must come with the log message and other results without it, hence the
    // comparison with c.type == 0 below.
    EXPECT_EQ(get_partition_type(c.name), c.type);
    EXPECT_EQ(log.has("get_partition_type", std::string("There is no partition [") + c.name + "] in upgrade config info\n"),
              c.type == 0);
  }
  // The mount point matches by the entry's name as a prefix, the type exactly.
  ASSERT_NE(get_fs_mount_point("userdata2"), nullptr);
  // "userdata" is a prefix of "userdata2". "user" is one as well, but it stands second in the list
  // and the first match wins.
  EXPECT_STREQ(get_fs_mount_point("userdata2"), "/cache/userdata");
  EXPECT_EQ(get_fs_mount_type("userdata2"), nullptr);
  EXPECT_STREQ(get_fs_mount_type("userdata"), "jffs2");
  // The entry "userdata" comes first but is longer than the wanted name, so it does not match and
  // the search goes on to "user".
  EXPECT_STREQ(get_fs_mount_point("user"), "/cache/user");
  EXPECT_STREQ(get_fs_mount_type("user"), "ubifs");
  // The prefix rule works one way only: the wanted name may be longer than the entry's, not
  // shorter.
  EXPECT_EQ(get_fs_mount_point("use"), nullptr);
}

// The first release must clear the global pointer; the second then finds nothing, logs that and
// still returns 0. The lookups afterwards must answer as for an empty configuration.
TEST_F(UpgradeConfig, ReleasingTwiceIsHarmless) {
  ASSERT_EQ(load("1\nboot,1\n0\n0\n"), 0);
  EXPECT_EQ(deinit_partition_config_info(nullptr), 0);
  LogWatch log;
  EXPECT_EQ(deinit_partition_config_info(nullptr), 0);
  EXPECT_TRUE(log.has("deinit_partition_config_info", "Input cfg_info  is null point!\n"));
  EXPECT_EQ(get_partition_type("boot"), 0);
  EXPECT_EQ(get_fs_mount_point("boot"), nullptr);
}

}  // namespace
