/*
 * Checks the layout parser, the file loader and the two fit functions through the values they
 * return and the errors they throw. Three of the five tests use the local helper, which builds one
 * JSON text from the partition objects a test gives; only the loader's test touches the disk.
 * Refused layouts are compared by the text of the LayoutError, so messages, field names and limits
 * are pinned here, and a change of wording in the layout code needs the same change in these
 * expectations. The tests share no state and can run in any order.
 */
#include "hosttools/pkgbuild/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

using pkgbuild::Layout;
using pkgbuild::LayoutError;
using pkgbuild::PartitionKind;

// Both texts are spliced into the JSON as they are, so more has to begin with its own comma. The
// fixed origin and base folder reappear in the expected values: messages begin with "l.json: " and
// relative paths come out under "/dev/fw/".
Layout parse(const std::string &partitions, const std::string &more = "") {
  return pkgbuild::parse_layout("{\"partitions\": [" + partitions + "]" + more + "}", "l.json", "/dev/fw");
}

// One valid layout with all four kinds. K, M and G count in powers of 1024, and a bare number is
// bytes.
TEST(Layout, SizesDefaultsAndPaths) {
  Layout l = parse(R"({"name": "updateflag", "kind": "mtd", "size": "512K"},
    {"name": "cpuap", "kind": "mtd", "size": "8M", "erase": "256K", "page": 4096, "bad": [3, 0], "margin": 0,
     "image": "old/cpuap.img"},
    {"name": "mmi", "kind": "kftl", "size": 2000, "image": "/abs/mmi.img"},
    {"name": "big", "kind": "mtdblock", "size": "1G"},
    {"name": "userfs", "kind": "fs", "size": "1M", "tree": "old/userfs", "mount_point": "/mnt/userfs",
     "mount_type": "jffs2"})",
                   R"(, "nv": {"cfg": {"cr_inner_version": "V1", "fota_update_space_threshold": "1024"}})");
  ASSERT_EQ(l.partitions.size(), 5u);
  const auto &flag = l.partitions[0];
  EXPECT_EQ(flag.size, 512u << 10);
  EXPECT_EQ(flag.erase, 128u << 10);
  EXPECT_EQ(flag.page, 2048u);
  // The default margin depends on the kind. LayoutPartition starts at 0, so the parser has to put
  // kDefaultMargin in for raw NAND, while the kftl partition below keeps 0.
  EXPECT_EQ(flag.margin, 1u);
  const auto &cpuap = *l.find("cpuap");
  EXPECT_EQ(cpuap.size, 8u << 20);
  EXPECT_EQ(cpuap.erase, 256u << 10);
  EXPECT_EQ(cpuap.page, 4096u);
  // The list keeps the order of the JSON, 3 before 0; it is not sorted.
  EXPECT_EQ(cpuap.bad, (std::vector<uint64_t>{3, 0}));
  EXPECT_EQ(cpuap.margin, 0u);
  EXPECT_EQ(cpuap.image, "/dev/fw/old/cpuap.img");
  EXPECT_EQ(l.find("mmi")->kind, PartitionKind::kftl);
  EXPECT_EQ(l.find("mmi")->size, 2000u);
  EXPECT_EQ(l.find("mmi")->margin, 0u);
  // An absolute path stays as written, where cpuap's relative one got the base folder put before
  // it.
  EXPECT_EQ(l.find("mmi")->image, "/abs/mmi.img");
  EXPECT_EQ(l.find("big")->size, 1u << 30);
  EXPECT_EQ(l.find("userfs")->tree, "/dev/fw/old/userfs");
  EXPECT_EQ(l.find("userfs")->mount_point, "/mnt/userfs");
  // An unknown name gives a null pointer, not an error, so a caller such as the manifest's layout
  // check has to test the result before using it.
  EXPECT_EQ(l.find("nothing"), nullptr);
  EXPECT_EQ(l.nv.at("cfg").at("fota_update_space_threshold"), "1024");
}

TEST(Layout, ErrorsNameTheField) {
  struct Case {
    const char *name;
    std::string partitions, more, message;
  };
  // The numbers follow from the default erase block of 131072 bytes. 512K is 4 blocks, so 4 is the
  // first bad block number outside, and a margin of 4 would leave no block. 128K is 1 block, used
  // up by the default margin of 1; as the JSON has no margin field, the message names size. 131000
  // lies between 63 pages of 2048 (129024) and 64 (131072).
  const Case cases[] = {
      {"no partitions", "", "", "l.json: partitions: expected at least one partition"},
      {"unknown field", R"({"name": "a", "kind": "mtd", "size": "1M", "bad_blocks": [1]})", "",
       "l.json: partitions[0].bad_blocks: unknown field (known: name, kind, size, erase, page, bad, margin, image, "
       "tree, mount_point, mount_type); did you mean \"bad\"?"},
      {"unknown top field", R"({"name": "a", "kind": "mtd", "size": "1M"})", R"(, "settings": {})",
       "l.json: settings: unknown field (known: partitions, nv)"},
      {"no size", R"({"name": "a", "kind": "mtd"})", "", "l.json: partitions[0].size: missing"},
      {"unknown kind", R"({"name": "a", "kind": "ubi", "size": "1M"})", "",
       "l.json: partitions[0].kind: expected \"mtd\", \"kftl\", \"mtdblock\" or \"fs\", got the string \"ubi\""},
      {"size suffix", R"({"name": "a", "kind": "kftl", "size": "1MB"})", "",
       "l.json: partitions[0].size: expected a number of bytes or digits with a K, M or G suffix (\"512K\"), got the "
       "string \"1MB\""},
      {"size zero", R"({"name": "a", "kind": "kftl", "size": 0})", "",
       "l.json: partitions[0].size: expected 1 byte to 1T; for \"mtd\" and \"fs\" whole erase blocks, got 0"},
      {"size as a float", R"({"name": "a", "kind": "kftl", "size": 1.5})", "",
       "l.json: partitions[0].size: expected a number of bytes or a string such as \"512K\""},
      {"part of a block", R"({"name": "a", "kind": "fs", "size": "100K"})", "",
       "l.json: partitions[0].size: 102400 bytes is not a whole number of erase blocks of 131072"},
      {"part of a page", R"({"name": "a", "kind": "mtd", "size": "1M", "erase": 131000})", "",
       "l.json: partitions[0].erase: 131000 bytes is not a whole number of pages of 2048"},
      {"erase of KFTL", R"({"name": "a", "kind": "kftl", "size": "1M", "erase": "64K"})", "",
       "l.json: partitions[0].erase: applies to kinds \"mtd\" and \"fs\" only, not \"kftl\""},
      {"margin of a file system", R"({"name": "a", "kind": "fs", "size": "1M", "margin": 2})", "",
       "l.json: partitions[0].margin: applies to kind \"mtd\" only, not \"fs\""},
      {"tree of an image", R"({"name": "a", "kind": "mtd", "size": "1M", "tree": "t"})", "",
       "l.json: partitions[0].tree: applies to kind \"fs\" only, not \"mtd\""},
      {"bad block outside", R"({"name": "a", "kind": "mtd", "size": "512K", "bad": [4]})", "",
       "l.json: partitions[0].bad[0]: expected a block number below 4, each once, got 4"},
      {"bad block twice", R"({"name": "a", "kind": "mtd", "size": "512K", "bad": [1, 1]})", "",
       "l.json: partitions[0].bad[1]: expected a block number below 4, each once, got 1"},
      {"margin of every block", R"({"name": "a", "kind": "mtd", "size": "512K", "margin": 4})", "",
       "l.json: partitions[0].margin: expected 0 to the partition's blocks less one; \"mtd\" only, got 4"},
      {"one block and the default margin", R"({"name": "a", "kind": "mtd", "size": "128K"})", "",
       "l.json: partitions[0].size: a partition of 1 block(s) leaves nothing beside a margin of 1"},
      {"name twice", R"({"name": "a", "kind": "kftl", "size": "1M"}, {"name": "a", "kind": "kftl", "size": "1M"})", "",
       "l.json: partitions[1].name: \"a\" is already partitions[0]"},
      {"comma in a name", R"({"name": "a,b", "kind": "kftl", "size": "1M"})", "",
       "l.json: partitions[0].name: expected 1 to 31 characters without comma or line break, unique, got the string "
       "\"a,b\""},
      {"setting not a string", R"({"name": "a", "kind": "kftl", "size": "1M"})", R"(, "nv": {"cfg": {"x": 1}})",
       "l.json: nv.cfg.x: expected a string, got 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.partitions, c.more);
      // Reached only when nothing was thrown. It records a failure without leaving the test, so
      // the remaining cases still run, and the trace above tells which case it was.
      ADD_FAILURE() << "accepted";
    } catch (const LayoutError &e) {
      // Searching backwards from position 0 can match only at the start, so the expected text is a
      // prefix and a message may go on after it.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

// The prefix goes between the origin and the field path, which is how a manifest with an inline
// layout gets errors that name its own field. Here the whole message is compared, not just its
// start.
TEST(Layout, InlineErrorsCarryThePrefix) {
  try {
    pkgbuild::parse_layout(R"({"partitions": [{"name": "a", "kind": "kftl", "size": "1M", "page": "2K"}]})", "m.json",
                           "/", "layout.");
    ADD_FAILURE() << "accepted";
  } catch (const LayoutError &e) {
    EXPECT_STREQ(e.what(), "m.json: layout.partitions[0].page: applies to kinds \"mtd\" and \"fs\" only, not \"kftl\"");
  }
}

// What fits: raw NAND whole blocks less the margin, bad blocks of the layout
// not counted (the builder does not know a real device's).
//   cpuap: | 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7 |  8 blocks of 128K, margin 1: 7 x 128K
TEST(Layout, Fit) {
  Layout l = parse(R"({"name": "cpuap", "kind": "mtd", "size": "1M", "bad": [2]},
                      {"name": "bare", "kind": "mtd", "size": "1M", "margin": 0},
                      {"name": "mmi", "kind": "kftl", "size": "512K"})");
  const auto &cpuap = *l.find("cpuap");
  // 8 blocks less 1 leave 7 x 131072 = 917504 bytes. Subtracting bad block 2 as well would give 6
  // blocks and fail here.
  EXPECT_EQ(pkgbuild::image_capacity(cpuap), 7u * 131072);
  EXPECT_EQ(pkgbuild::fit_problem(cpuap, 7 * 131072), "");
  // One byte more takes an eighth block. The excess of 1 also checks the singular "byte", where
  // the mmi case below has "bytes".
  EXPECT_EQ(pkgbuild::fit_problem(cpuap, 7 * 131072 + 1),
            "the image of 917505 bytes is 1 byte too large for partition \"cpuap\": it needs 8 blocks of 131072 bytes; "
            "the partition's 8 less a margin of 1 hold 917504 bytes");
  EXPECT_EQ(pkgbuild::image_capacity(*l.find("bare")), 1u << 20);
  EXPECT_EQ(pkgbuild::fit_problem(*l.find("mmi"), 512 * 1024), "");
  // For kftl neither blocks nor a margin enter the sum: the limit is the size itself, 524288, and
  // the message has no block part.
  EXPECT_EQ(pkgbuild::fit_problem(*l.find("mmi"), 512 * 1024 + 10),
            "the image of 524298 bytes is 10 bytes too large for partition \"mmi\" of 524288 bytes");
}

TEST(Layout, LoadReadsPathsRelativeToTheFile) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "layout.json",
                          R"({"partitions": [{"name": "mmi", "kind": "kftl", "size": "1M", "image": "old/mmi.img"}]})");
  Layout l = pkgbuild::load_layout(dir / "layout.json");
  EXPECT_EQ(l.path, dir / "layout.json");
  // The base folder comes from where the layout file lies, not from the working directory of the
  // test.
  EXPECT_EQ(l.partitions[0].image, dir / "old/mmi.img");
  // A missing file is reported with the same error type as a bad field, so one catch covers both.
  EXPECT_THROW(pkgbuild::load_layout(dir / "none.json"), LayoutError);
}

}  // namespace
