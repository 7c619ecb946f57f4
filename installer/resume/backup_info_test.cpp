// The resume record, its two copies and the data backup, inside a device root.
// The same cases run in two roots: one with every digest tool (version 3
// packages, sha form) and one without sha256sum/sha512sum (version 2, md5 form).
#include "installer/resume/backup_info.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installer/resume/fail_counter.h"
#include "installer/resume/hash_helpers.h"
#include "tests/support/package_helpers.h"
#include "tests/support/test_support.h"

namespace {

using pkgwriter::Bytes;
using testsupport::LogWatch;
using testsupport::exists;
using testsupport::read_bytes;
using testsupport::TempDir;
using testsupport::write_bytes;

// The names are written out in full rather than built from kPrivateInfoName and its siblings, so
// renaming a work-folder file shows up as failing tests.
const std::string kMain = "/cache/kovo_fota/upgrade_temp/ulo_fota_private_info";
const std::string kBak = "/cache/kovo_fota/upgrade_temp/ulo_fota_private_info_bak";
const std::string kData = "/cache/kovo_fota/upgrade_temp/ulo_fota_data_backup";

// Both tools must be absent for the md5 form; a root with just one of them still runs the sha
// cases.
bool md5_device() { return access("/usr/bin/sha256sum", F_OK) != 0 && access("/usr/bin/sha512sum", F_OK) != 0; }

// Package forms this device supports: version and hash type.
std::vector<std::pair<char, char>> forms() {
  // Tests that use just forms().front() run once per root: the md5 form here, version 3 with hash
  // type '0' in the other root.
  if (md5_device()) return {{'2', '0'}};
  return {{'3', '0'}, {'3', '1'}, {'3', '2'}};
}

// The failure count of the record in memory raised to n.
void with_fail_count(int n) {
  while (get_system_fail_count() < n) ASSERT_EQ(add_system_fail_count(), 0);
}

// n-form digest of text by the open package's hash type, through the device's tool.
Bytes digest_of(const std::string &text) {
  // Room for the 128 hex digits of a 64-byte digest plus a terminator. The zero fill ends the
  // string, so strlen gives 2n whatever the hash type: 64 digits make 32 raw bytes.
  char hex[129] = {};
  EXPECT_EQ(get_data_hash_2n(text.data(), static_cast<uint32_t>(text.size()), hex), 0);
  Bytes raw(std::strlen(hex) / 2);
  EXPECT_EQ(invert_hash_2n_to_n(raw.data(), hex), 0);
  return raw;
}

// The cast keeps the bit pattern, so -1 would be stored as four 0xFF bytes, as the record does for
// "none".
void put32(Bytes &b, size_t at, int32_t v) { pkgwriter::put_le32(b, at, static_cast<uint32_t>(v)); }

// The resume functions work on one process-wide record and one open package, so the fixture drops
// both between cases. It leaves the work-folder files alone, which is why the tests begin with
// remove_all.
class ResumeRecord : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so the next test does not inherit a record in memory.
  void TearDown() override {
    deinit_backup_info();
    deinit_delta_info();
  }
  // Opens a package of the form; the payload varies the package digest.
  void open(char version, char hash_type, const std::string &payload = "payload") {
    // The record in memory is tied to the previous package's digest and has to go before another
    // one is opened. Until init_backup_info runs again there is no record, but the files of the
    // last one are still on disk.
    deinit_backup_info();
    pkgwriter::PackageDescription d = testsupport::minimal_package(version, hash_type);
    // A different payload changes the package digest, which is enough to make the resume code see
    // another package.
    d.partitions[0].payload = testsupport::bytes_of(payload);
    ASSERT_TRUE(testsupport::open_package(d, dir_ / "delta.package"));
  }
  // Missing files are ignored. unlink does not remove folders, so a test that puts a folder at one
  // of these paths must remove it itself.
  void remove_all() {
    for (const std::string &p : {kMain, kBak, kData}) unlink(p.c_str());
  }
  // The package's own digest as the record stores it.
  Bytes package_digest(char version, char hash_type) const {
    // Version 2 has 16 digest bytes whatever its hash type field says; in other versions the hash
    // type sets the length.
    int n = version == kDeltaVersionMd5 ? 16 : hash_type_length(hash_type);
    const unsigned char *h = get_delta_hash();
    return Bytes(h, h + n);
  }
  TempDir dir_;
};

// The expected image is built from literal offsets and not through the structs, so a moved or
// resized field fails here even when writer and reader still agree with each other.
TEST_F(ResumeRecord, BothCopiesHoldTheLayoutByteForByte) {
  for (auto [version, hash_type] : forms()) {
    SCOPED_TRACE(std::string(1, version) + hash_type);
    remove_all();
    open(version, hash_type);
    ASSERT_EQ(init_backup_info(), 0);
    EXPECT_FALSE(exists(kMain));  // a fresh record waits for the first step

    const bool md5 = version == kDeltaVersionMd5;
    const int n = md5 ? 16 : hash_type_length(hash_type);
    const int hex = md5 ? 32 : 2 * n;
    Bytes backup_digest(n);
    // Even at n = 64 the last byte is 0xC0 + 63 = 0xFF, so the bytes are all different and none is
    // zero: a shifted or shortened copy cannot match.
    for (int i = 0; i < n; ++i) backup_digest[i] = static_cast<uint8_t>(0xC0 + i);
    std::string src_hex(hex, 'a'), dst_hex(hex, 'b');
    // The odd digit at the start of one hash and at the end of the other reveals a copy that is
    // off by one or mixes up the two.
    src_hex[0] = '1';
    dst_hex[hex - 1] = '9';

    // The three calls build up one record. The segment call and the counter must leave the
    // partition, file and digest fields as the first call set them.
    ASSERT_EQ(set_private_info_partition_upgrading_and_backup_hash(nullptr, 3, 2, 7, backup_digest.data()), 0);
    ASSERT_EQ(set_private_info_seg_hash_and_backup(nullptr, 4, src_hex.c_str(), dst_hex.c_str(), 1), 0);
    ASSERT_EQ(add_system_fail_count(), 0);

    // The zero fill is part of the check: bytes the form does not use must be zero. With n = 32
    // the package digest ends at 44 and zeros follow up to 76, and the segment hashes end at 280
    // with zeros up to 408.
    Bytes expected(md5 ? 128 : 416, 0);
    put32(expected, 0, 3);   // partition_num
    put32(expected, 4, 2);   // upgrade_type
    put32(expected, 8, 7);   // file_num
    Bytes delta = package_digest(version, hash_type);
    std::copy(delta.begin(), delta.end(), expected.begin() + 12);
    // The package digest starts at 12 and takes 16 bytes in the md5 form but a fixed 64 in the sha
    // form: 12 + 16 = 28, 12 + 64 = 76.
    size_t backup_at = md5 ? 28 : 76;
    std::copy(backup_digest.begin(), backup_digest.end(), expected.begin() + backup_at);
    size_t ops_at = md5 ? 44 : 140;
    put32(expected, ops_at, 1);      // operation
    put32(expected, ops_at + 4, 1);  // file_operation
    put32(expected, ops_at + 8, 4);  // seg_num
    size_t src_at = md5 ? 56 : 152;
    // In the sha form the target hash follows the source hash directly, so its place moves with
    // the digest length.
    size_t dst_at = md5 ? 88 : 152 + 2 * n;
    // dst_at comes from hash_type_length, which the record code may share. The literal 216 = 152 +
    // 2 * 32 catches a wrong length that would shift both sides alike.
    if (!md5 && hash_type == kHashTypeSha256) {
      EXPECT_EQ(dst_at, 216u);
    }
    if (!md5 && hash_type == kHashTypeSha512) {
      EXPECT_EQ(dst_at, 280u);
    }
    std::copy(src_hex.begin(), src_hex.end(), expected.begin() + src_at);
    std::copy(dst_hex.begin(), dst_hex.end(), expected.begin() + dst_at);
    put32(expected, md5 ? 120 : 408, 1);  // seg_operation
    put32(expected, md5 ? 124 : 412, 1);  // update_system_fail_count

    EXPECT_EQ(read_bytes(kMain), expected);
    EXPECT_EQ(read_bytes(kBak), expected);

    int file_num = 0, seg_num = 0, seg_op = 0;
    // The buffers hold exactly 2n digits with no place for a terminator, because the record stores
    // none.
    std::string src_out(hex, '\0'), dst_out(hex, '\0');
    ASSERT_EQ(get_private_info_seg_info_hash(&file_num, &seg_num, src_out.data(), dst_out.data(), &seg_op), 0);
    EXPECT_EQ(file_num, 7);
    EXPECT_EQ(seg_num, 4);
    EXPECT_EQ(seg_op, 1);
    EXPECT_EQ(src_out, src_hex);
    EXPECT_EQ(dst_out, dst_hex);

    // A rerun restores the same record from the files.
    deinit_backup_info();
    ASSERT_EQ(init_backup_info(), 0);
    // Writing the main copy again from memory is what proves the restore: the bytes compared next
    // come from the restored record and not from the earlier run.
    ASSERT_EQ(write_private_info_to_backup_file(0), 0);
    EXPECT_EQ(read_bytes(kMain), expected);
  }
}

TEST_F(ResumeRecord, RestoresFromWhicheverCopyIsWhole) {
  // Size 100 is below both record sizes, 128 and 416, so a cut copy is too short in either form.
  struct Case {
    const char *name;
    bool keep_main;
    size_t main_size;  // 0: the whole record
    bool keep_bak;
    size_t bak_size;
    bool restored;
  } cases[] = {
      {"main missing", false, 0, true, 0, true},
      {"main short", true, 100, true, 0, true},
      {"backup missing", true, 0, false, 0, true},
      {"backup short", true, 0, true, 100, true},
      {"both short", true, 100, true, 100, false},
  };
  for (auto [version, hash_type] : forms()) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(1, version) + hash_type + " " + c.name);
      remove_all();
      open(version, hash_type);
      ASSERT_EQ(init_backup_info(), 0);
      ASSERT_EQ(set_private_info_partition_upgrading_and_backup_hash(nullptr, 5, 1, 0, nullptr), 0);
      // One step writes both copies, so this image stands for either of them and also serves as
      // the source of the shortened ones.
      const Bytes whole = read_bytes(kMain);
      deinit_backup_info();

      // Three outcomes: the copy is removed, cut to its first size bytes, or left as the step
      // wrote it when size is 0.
      auto shape = [&](const std::string &path, bool keep, size_t size) {
        if (!keep)
          unlink(path.c_str());
        else if (size != 0)
          write_bytes(path, Bytes(whole.begin(), whole.begin() + size));
      };
      shape(kMain, c.keep_main, c.main_size);
      shape(kBak, c.keep_bak, c.bak_size);

      // Created before init_backup_info so that the messages of the restore are captured.
      LogWatch log;
      ASSERT_EQ(init_backup_info(), 0);
      if (c.restored) {
        // A fresh record would answer 0 here, so 1 shows that partition 5 was really read from the
        // surviving copy.
        EXPECT_EQ(check_image_half_upgrade(5), 1);
        // The whole copy is copied over the other path.
        EXPECT_EQ(read_bytes(kMain), whole);
        // Restoring must also repair the damaged copy. Otherwise the next step could be
        // interrupted while rewriting the last whole one, and both would be lost.
        EXPECT_EQ(read_bytes(kBak), whole);
      } else {
        EXPECT_TRUE(log.has("set_upgrade_private_info_from_backup_file",
                            "Main back up file and minor backup fail are all invalid!\n"))
            << log.text();
        // With no usable copy init_backup_info still succeeds, but with a fresh record: no
        // partition in work and a count of zero.
        EXPECT_EQ(check_image_half_upgrade(5), 0);
        EXPECT_EQ(get_system_fail_count(), 0);
      }
      deinit_backup_info();
    }
  }
}

TEST_F(ResumeRecord, RecordOfAnotherPackage) {
  // A finished step of another package is stale and cleared away; one in
  // progress may hold the only good copy of a half-rewritten partition, so its
  // files stay (the new package may share the source and finish it).
  struct Case {
    const char *name;
    bool finished;
    bool kept;
  } cases[] = {{"step finished", true, false}, {"step in progress", false, true}};
  for (auto [version, hash_type] : forms()) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(1, version) + hash_type + " " + c.name);
      remove_all();
      open(version, hash_type, "OLD");
      ASSERT_EQ(init_backup_info(), 0);
      // The data backup is taken before the record says the partition is in work, the order a real
      // step needs: a record naming a backup that does not exist yet could not be resumed.
      ASSERT_EQ(backup_partition_or_file_data(nullptr, "source", 6), 0);
      ASSERT_EQ(set_private_info_partition_upgrading_and_backup_hash(nullptr, 1, 1, 0, nullptr), 0);
      if (c.finished) {
        ASSERT_EQ(set_private_info_finished_and_backup(nullptr, 1, 1, -1), 0);
      }
      // Raises the old record's count to 1, so that the 0 expected at the end shows the new
      // package starts its own count.
      ASSERT_EQ(add_system_fail_count(), 0);

      // Only the package in memory changes; the record files on disk still carry the digest of OLD
      // when init_backup_info reads them.
      open(version, hash_type, "NEW");
      ASSERT_EQ(init_backup_info(), 0);
      EXPECT_EQ(exists(kMain), c.kept);
      EXPECT_EQ(exists(kBak), c.kept);
      EXPECT_EQ(exists(kData), c.kept);
      EXPECT_EQ(check_image_half_upgrade(1), 0);  // nothing of it is taken over
      EXPECT_EQ(get_system_fail_count(), 0);
    }
  }
}

// The main copy is whole and of the right size but carries another package's digest. The restore
// must look at the backup copy before it decides that the record is foreign.
TEST_F(ResumeRecord, SpoiledMainCopyFallsBackToTheBackupCopy) {
  for (auto [version, hash_type] : forms()) {
    SCOPED_TRACE(std::string(1, version) + hash_type);
    remove_all();
    open(version, hash_type, "OTHER");
    ASSERT_EQ(init_backup_info(), 0);
    ASSERT_EQ(set_private_info_partition_upgrading_and_backup_hash(nullptr, 4, 1, 0, nullptr), 0);
    const Bytes other = read_bytes(kMain);

    open(version, hash_type);
    ASSERT_EQ(init_backup_info(), 0);
    // The step that follows overwrites both copies, so from there on the files describe partition
    // 2 of this package and no longer partition 4 of OTHER.
    ASSERT_EQ(backup_partition_or_file_data(nullptr, "source", 6), 0);
    ASSERT_EQ(set_private_info_partition_upgrading_and_backup_hash(nullptr, 2, 1, 0, nullptr), 0);
    const Bytes good = read_bytes(kBak);
    write_bytes(kMain, other);  // the main copy now names another package
    deinit_backup_info();

    ASSERT_EQ(init_backup_info(), 0);
    EXPECT_EQ(check_image_half_upgrade(2), 1);
    EXPECT_EQ(read_bytes(kMain), good);
    EXPECT_EQ(read_bytes(kBak), good);
    // The six bytes of "source" are still there: the foreign main copy did not cause the data
    // backup to be cleared away.
    EXPECT_EQ(get_backup_file_size(), 6);
  }
}

// The expected value is checked twice: as the answer of is_upgrade_in_progress, and as whether the
// data backup outlives clear_backup_on_fail_limit.
TEST_F(ResumeRecord, StepInProgress) {
  auto [version, hash_type] = forms().front();
  struct Case {
    const char *name;
    std::function<void()> arrange;  // after a fresh record of the package
    bool loaded;                    // the record stays in memory
    int expected;
  } cases[] = {
      {"fresh record", [] {}, true, 0},
      {"partition upgrading", [] { set_private_info_partition_upgrading_and_backup_hash(nullptr, 1, 1, 0, nullptr); },
       true, 1},
      {"partition finished",
       [] {
         set_private_info_partition_upgrading_and_backup_hash(nullptr, 1, 1, 0, nullptr);
         set_private_info_finished_and_backup(nullptr, 1, 1, -1);
       },
       true, 0},
      {"taken back before its data was touched",
       [] {
         set_private_info_partition_upgrading_and_backup_hash(nullptr, 1, 1, 0, nullptr);
         set_private_info_partition_not_started(1);
       },
       true, 0},
      {"file of a file system upgrading",
       [] { set_private_info_partition_upgrading_and_backup_hash(nullptr, 1, 2, 3, nullptr); }, true, 1},
      {"no record loaded, files say upgrading",
       [] { set_private_info_partition_upgrading_and_backup_hash(nullptr, 1, 1, 0, nullptr); }, false, 1},
      {"no record loaded, files say finished",
       [] {
         set_private_info_partition_upgrading_and_backup_hash(nullptr, 1, 1, 0, nullptr);
         set_private_info_finished_and_backup(nullptr, 1, 1, -1);
       },
       false, 0},
      {"no record loaded, no files", [] {}, false, 0},
      {"no record loaded, files unreadable",
       [] {
         set_private_info_partition_upgrading_and_backup_hash(nullptr, 1, 1, 0, nullptr);
         // 100 and 7 bytes fit neither record form. Files that exist but say nothing count as in
         // progress, since dropping the backup could lose the only way to finish a partition.
         write_bytes(kMain, Bytes(100, 0));
         write_bytes(kBak, Bytes(7, 0));
       },
       false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    remove_all();
    open(version, hash_type);
    ASSERT_EQ(init_backup_info(), 0);
    c.arrange();
    // Drops only the record in memory; the files stay, so the answer has to come from them.
    if (!c.loaded) deinit_backup_info();
    EXPECT_EQ(is_upgrade_in_progress(), c.expected);
    // At the failure limit the backups go only when no step is in progress.
    if (!c.loaded) continue;
    ASSERT_EQ(backup_partition_or_file_data(nullptr, "source", 6), 0);
    // Two failures reach the limit, because clearing needs a count above 1. What then decides is
    // whether a step is in progress.
    with_fail_count(2);
    EXPECT_EQ(clear_backup_on_fail_limit(), 0);
    EXPECT_EQ(exists(kData), c.expected == 1);
  }
}

TEST_F(ResumeRecord, DataBackupIsCheckedBeforeItIsTrusted) {
  auto [version, hash_type] = forms().front();
  remove_all();
  open(version, hash_type);
  ASSERT_EQ(init_backup_info(), 0);
  const std::string source = "partition source image";
  const Bytes digest = digest_of(source);
  const uint32_t len = static_cast<uint32_t>(source.size());

  ASSERT_EQ(backup_partition_or_file_data(nullptr, source.data(), len), 0);
  EXPECT_EQ(check_data_backup(len, digest.data()), 0);
  EXPECT_EQ(check_data_backup(len + 1, digest.data()), -1);
  Bytes other = digest;
  // Flipping one bit of the last byte shows that the comparison covers the digest to its end.
  other.back() ^= 1;
  EXPECT_EQ(check_data_backup(len, other.data()), -1);
  // The file now holds 21 bytes of the 22 asked for, which must fail although all of them are
  // right.
  ASSERT_EQ(backup_partition_or_file_data(nullptr, source.data(), len - 1), 0);
  EXPECT_EQ(check_data_backup(len, digest.data()), -1);

  // A work folder that fills up mid-write: the short backup is a failure.
  struct rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be put back without privileges. At most 10 of the 22
  // bytes fit.
  small.rlim_cur = 10;
  // Writing past the limit raises SIGXFSZ, which would end the test process; when it is ignored,
  // the write fails with an error instead.
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  LogWatch log;
  // The result is kept and checked later, because the limit covers the whole process and must be
  // lifted before anything else writes a file.
  int short_backup = backup_partition_or_file_data(nullptr, source.data(), len);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(short_backup, -1);
  EXPECT_FALSE(log.has("backup_partition_or_file_data", "data backuped successfully\n")) << log.text();
  EXPECT_FALSE(exists(kData));  // the partial copy gives its room back
  EXPECT_EQ(check_data_backup(len, digest.data()), -1);
}

TEST_F(ResumeRecord, ProgressQueries) {
  auto [version, hash_type] = forms().front();
  remove_all();
  open(version, hash_type);
  ASSERT_EQ(init_backup_info(), 0);

  // Record: partition 3 upgrading.
  ASSERT_EQ(set_private_info_partition_upgrading_and_backup_hash(nullptr, 3, 1, 0, nullptr), 0);
  // Partitions are worked through in order, so with partition 3 in work a lower index is finished,
  // 3 itself was interrupted and a higher one has not begun.
  struct PartitionCase {
    int index;
    int done;
    const char *message;
  } partitions[] = {
      {2, 1, "partition_num is upgraded already!\n"},
      {3, 0, "partition_name=p partition_num=3 is upgrading last time!\n"},
      {4, 0, "partition_name=p partition_num=4 need update!\n"},
  };
  for (const PartitionCase &c : partitions) {
    SCOPED_TRACE(c.index);
    LogWatch log;
    EXPECT_EQ(check_partition_upgrade_already("p", c.index), c.done);
    EXPECT_TRUE(log.has("check_partition_upgrade_already", c.message)) << log.text();
  }
  EXPECT_EQ(check_image_half_upgrade(3), 1);
  EXPECT_EQ(check_image_half_upgrade(2), 0);

  // Record: partition 2, file 5 finished.
  ASSERT_EQ(set_private_info_partition_upgrading_and_backup_hash(nullptr, 2, 2, 5, nullptr), 0);
  ASSERT_EQ(set_private_info_finished_and_backup(nullptr, 2, 2, 5), 0);
  struct FileCase {
    int partition;
    int file;
    // File 5 is done, so file 4 before it is too, and 6 is not. The record speaks of partition 2,
    // so it says nothing about file 5 of partition 1.
    int done;
  } files[] = {{2, 5, 1}, {2, 4, 1}, {2, 6, 0}, {1, 5, 0}};
  for (const FileCase &c : files) {
    SCOPED_TRACE(std::to_string(c.partition) + "/" + std::to_string(c.file));
    EXPECT_EQ(check_file_upgrade_already(c.partition, c.file), c.done);
  }
  EXPECT_EQ(check_partition_upgrade_already("p", 2), 0);  // its files are not all done

  // File system finished as a whole: file_num -1.
  ASSERT_EQ(set_private_info_finished_and_backup(nullptr, 2, 2, -1), 0);
  EXPECT_EQ(check_partition_upgrade_already("p", 2), 1);
  // With file_num -1 no single line is reported as done, so this query cannot stand in for
  // check_partition_upgrade_already.
  EXPECT_EQ(check_file_upgrade_already(2, 0), 0);
  EXPECT_EQ(check_image_half_upgrade(2), 0);
}

TEST_F(ResumeRecord, DataBackupFile) {
  auto [version, hash_type] = forms().front();
  remove_all();
  open(version, hash_type);
  ASSERT_EQ(init_backup_info(), 0);

  EXPECT_EQ(get_backup_file_size(), 0);  // created empty
  EXPECT_TRUE(exists(kData));

  const std::string source = "source image bytes";
  ASSERT_EQ(backup_partition_or_file_data(nullptr, source.data(), static_cast<uint32_t>(source.size())), 0);
  // The first backup has 18 bytes. Appending would give 24 and overwriting without truncation
  // would leave 18, so the 6 below proves a replacement.
  ASSERT_EQ(backup_partition_or_file_data(nullptr, source.data(), 6), 0);  // replaces, not appends
  EXPECT_EQ(get_backup_file_size(), 6);

  // The 0xEE fill makes bytes that were never read differ from the backup's content.
  std::vector<uint8_t> memory(32, 0xEE);
  data_buffer buf{memory.data(), 0};
  ASSERT_EQ(get_data_from_backup_file(6, &buf), 0);
  EXPECT_EQ(buf.len, 6u);
  EXPECT_EQ(std::string(memory.begin(), memory.begin() + 6), "source");

  // More than the backup holds is refused rather than padded with stale bytes.
  buf.len = 0;
  EXPECT_EQ(get_data_from_backup_file(10, &buf), -1);
  EXPECT_EQ(buf.len, 0u);
}

TEST_F(ResumeRecord, FailureCounterStopsAtTwo) {
  auto [version, hash_type] = forms().front();
  remove_all();
  deinit_backup_info();
  EXPECT_EQ(get_system_fail_count(), kMaxSystemFailCount);  // no record yet
  EXPECT_EQ(is_update_system_fail_to_recovery(), 1);
  // With no record and no record files no step is in progress, so the count of 2 ends the call
  // before it looks for a record to change.
  EXPECT_EQ(add_system_fail_count(), 0);  // read as the maximum: nothing to add

  open(version, hash_type);
  ASSERT_EQ(init_backup_info(), 0);
  EXPECT_EQ(get_system_fail_count(), 0);
  EXPECT_EQ(clear_backup_on_fail_limit(), 0);

  for (int expected : {1, 2}) {
    SCOPED_TRACE(expected);
    // Asked before each increase, at counts 0 and 1: one failure does not yet send the update to
    // recovery.
    EXPECT_EQ(is_update_system_fail_to_recovery(), 0);
    ASSERT_EQ(add_system_fail_count(), 0);
    EXPECT_EQ(get_system_fail_count(), expected);
    // The count survives a restart with the record files.
    deinit_backup_info();
    ASSERT_EQ(init_backup_info(), 0);
    EXPECT_EQ(get_system_fail_count(), expected);
  }
  EXPECT_EQ(is_update_system_fail_to_recovery(), 1);

  // At the limit the call must not touch the files, so the main copy is compared byte for byte.
  const Bytes before = read_bytes(kMain);
  LogWatch log;
  EXPECT_EQ(add_system_fail_count(), 0);
  EXPECT_TRUE(log.has("add_system_fail_count", "Current Failed count:2, do not need add!\n")) << log.text();
  EXPECT_EQ(get_system_fail_count(), 2);
  EXPECT_EQ(read_bytes(kMain), before);

  // At the limit the backup files go.
  EXPECT_EQ(clear_backup_on_fail_limit(), 0);
  // Clearing is allowed because this record never had a step in progress.
  EXPECT_FALSE(exists(kMain));
  EXPECT_FALSE(exists(kBak));
}

TEST_F(ResumeRecord, AStepFailsOnlyWhenBothCopiesFail) {
  auto [version, hash_type] = forms().front();
  remove_all();
  open(version, hash_type);
  ASSERT_EQ(init_backup_info(), 0);
  // A folder in a copy's place cannot be replaced by the file.
  std::filesystem::create_directories(kBak + "/blocker");
  EXPECT_EQ(set_private_info_partition_upgrading_and_backup_hash(nullptr, 0, 1, 0, nullptr), 0);
  EXPECT_EQ(read_bytes(kMain).size(), private_info_size());

  unlink(kMain.c_str());
  // The folder inside makes this one non-empty, so it cannot be replaced by a rename or removed as
  // an empty folder.
  std::filesystem::create_directories(kMain + "/blocker");
  EXPECT_EQ(set_private_info_finished_and_backup(nullptr, 0, 1, -1), -1);
  // The count goes up in memory, but with neither copy written it would not survive a restart, so
  // the call reports failure.
  EXPECT_EQ(add_system_fail_count(), -1);
  // The fixture's remove_all cannot remove folders, and left in place they would block the record
  // files of later tests.
  std::filesystem::remove_all(kMain);
  std::filesystem::remove_all(kBak);
}

}  // namespace
