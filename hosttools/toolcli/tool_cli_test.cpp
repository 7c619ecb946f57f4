/*
 * Checks the shared command-line helpers at two levels. The word matcher is called directly with a
 * small list of commands; the tools are then run as real programs, and their exit status, standard
 * error and standard output are compared with what the helpers should produce. The tools must
 * already be built in the folder that FOTA_BIN_DIR names.
 */
#include "hosttools/toolcli/tool_cli.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace {

TEST(Nearest, TyposPrefixesAndNothingClose) {
  constexpr std::string_view known[] = {"inspect", "dryrun", "keygen", "verify"};
  // "inspct" and "verfy" are one edit away, "dry" matches as a prefix, and "info" only by its
  // first two letters. "x" shares no beginning with a known word.
  struct Case {
    const char *word, *nearest;
  } cases[] = {
      {"inspct", "inspect"}, {"verfy", "verify"}, {"dry", "dryrun"}, {"info", "inspect"},
      {"bogus", ""},         {"", ""},            {"x", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(toolcli::nearest(c.word, known), c.nearest) << c.word;
}

// Every host tool: a usage mistake is one line and where help is, an unknown
// command names the nearest known one, --version the tools' version.
TEST(HostTools, CommandLineHabits) {
  const std::string bin = FOTA_BIN_DIR;
  // The files named in the arguments are not created here, so each mistake has to be found from
  // the arguments alone.
  struct Case {
    const char *tool;
    std::vector<std::string> args;
    int status;
    std::string err;  // whole
  } cases[] = {
      {"fota_pkgbuild", {"info", "p.package"}, 2, "unknown command 'info'; did you mean 'inspect'?"},
      {"fota_pkgbuild", {"--fast"}, 2, "unexpected argument '--fast'"},
      {"flashimg", {"--no-such-option"}, 2, "unknown option '--no-such-option'"},
      {"flashimg", {"creat", "x", "8K"}, 2, "unknown command 'creat'; did you mean 'create'?"},
      {"flashimg", {}, 2, "no command given"},
      {"flashimg", {"write", "x"}, 2, "usage: flashimg write IMAGE INPUT"},
      {"patchgen", {"bsdif", "a", "b", "c"}, 2, "unknown command 'bsdif'; did you mean 'bsdiff'?"},
      {"patchgen", {"--no-such-option"}, 2, "unknown option '--no-such-option'"},
      {"patchgen", {"lzma", "a"}, 2, "lzma needs PLAIN and OUT.lzma"},
      {"fota_treediff", {"--no-such-option"}, 2, "unexpected argument '--no-such-option'"},
      {"fota_treediff", {"a", "b"}, 2, "no mount point given (--mount-point)"},
      {"fota_treediff", {"a", "b", "--mount-point", "/m", "--hash", "crc"}, 2,
       "--hash takes md5, sha256 or sha512, not 'crc'"},
      {"fota_samplefw", {"--no-such-option"}, 2, "unknown option '--no-such-option'"},
      {"fota_samplefw", {}, 2, "no output folder given"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + testing::PrintToString(c.args));
    std::vector<std::string> argv = {bin + "/" + c.tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::RunResult r = testsupport::run(argv);
    EXPECT_EQ(r.status, c.status);
    // The whole of standard error is compared, so one extra line fails the case. The tool is
    // started by its full path, yet the message must carry the bare name.
    EXPECT_EQ(r.err, std::string(c.tool) + ": " + c.err + "\nsee '" + c.tool + " --help'\n");
    EXPECT_EQ(r.out, "");
  }
  for (const char *tool : {"fota_pkgbuild", "flashimg", "patchgen", "fota_treediff", "fota_samplefw"}) {
    SCOPED_TRACE(tool);
    testsupport::RunResult r = testsupport::run({bin + "/" + tool, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string first = std::string(tool) + " " + toolcli::kToolsVersion + "\nwrites ";
    // rfind from position 0 can match only at the start, which makes this a prefix test. The two
    // newlines counted next are the version line and a single "writes" line.
    EXPECT_EQ(r.out.rfind(first, 0), 0u) << r.out;
    EXPECT_EQ(testsupport::count_of(r.out, "\n"), 2u) << r.out;
    r = testsupport::run({bin + "/" + tool, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
  }
}

}  // namespace
