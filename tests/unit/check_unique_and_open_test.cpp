// Tests of the structural check's unique flag and of its entry point for
// files the caller already holds open.
//
// The open-files entry point exists for callers that hold the pair open
// read-write and exclusively locked (a second open of such a file in the
// same process fails on its own lock), so the tests hold the files that way
// and compare with what the path entry point finds on the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "test_support.h"
#include "xbase/check/check.h"
#include "xbase/io/fileio.h"

namespace xbase {
namespace {

using namespace test_support;

constexpr std::size_t kUniqueFlag = 278;
constexpr const char* kUniqueFault = ": key equals the previous entry's in a unique index";

std::size_t count_with(const CheckReport& report, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(report.faults.begin(), report.faults.end(),
                    [&](const std::string& f) { return f.find(text) != std::string::npos; }));
}

// Copies a fixture into `dir` and sets the index's unique flag to `flag`.
void copy_with_unique_flag(const std::string& fixture, const TempDir& dir, std::uint8_t flag) {
  copy_fixture(fixture, dir);
  Bytes index = read_bytes(dir.file(kIndexFile));
  index.at(kUniqueFlag) = flag;
  write_bytes(dir.file(kIndexFile), index);
}

TEST(CheckUniqueTest, EachEntryRepeatingAKeyIsOneFault) {
  // dups: DAILY HUB 1 five times, the DAILY header twice, NEWS NODE2 7
  // three times: 4 + 1 + 2 entries repeat the key before them.
  struct Case {
    const char* fixture;
    std::uint8_t flag;
    std::size_t faults;
  };
  const Case cases[] = {{"dups", 1, 7}, {"dups", 0xFF, 7}, {"dups", 0, 0}, {"small", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " flag " + std::to_string(c.flag));
    TempDir dir;
    copy_with_unique_flag(c.fixture, dir, c.flag);
    CheckReport report;
    ASSERT_EQ(check_pair(dir.file(kTableFile), dir.file(kIndexFile), &report), DB_OK);
    EXPECT_EQ(report.faults.size(), c.faults);
    EXPECT_EQ(count_with(report, kUniqueFault), c.faults);
  }
}

TEST(CheckOpenFilesTest, ChecksFilesHeldOpenExclusively) {
  // A damaged unique copy, so that the two entry points have faults to agree on.
  TempDir dir;
  copy_with_unique_flag("dups", dir, 1);
  Bytes table = read_bytes(dir.file(kTableFile));
  table.at(386 + 1) = 'X';  // record 1's AGENDA field: its key no longer matches
  write_bytes(dir.file(kTableFile), table);
  CheckReport by_path;
  ASSERT_EQ(check_pair(dir.file(kTableFile), dir.file(kIndexFile), &by_path), DB_OK);
  ASSERT_EQ(by_path.faults.size(), 8u);

  File held_table, held_index;
  ASSERT_EQ(File::open(dir.file(kTableFile), Access::read_write, &held_table), DB_OK);
  ASSERT_EQ(File::open(dir.file(kIndexFile), Access::read_write, &held_index), DB_OK);
  CheckReport report;
  EXPECT_EQ(check_pair(dir.file(kTableFile), dir.file(kIndexFile), &report), DB_ERR_LOCKED);
  ASSERT_EQ(check_pair(held_table, held_index, &report), DB_OK);
  EXPECT_EQ(report.faults, by_path.faults);
  EXPECT_EQ(report.notes, by_path.notes);
  EXPECT_EQ(report.entries, by_path.entries);
  EXPECT_EQ(report.records, by_path.records);
  EXPECT_EQ(report.tree_pages, by_path.tree_pages);
  EXPECT_EQ(report.depth, by_path.depth);
  // The check only reads.
  EXPECT_EQ(read_bytes(dir.file(kTableFile)), table);
}

TEST(CheckOpenFilesTest, RefusesHeadersThatDescribeNoTableOrIndex) {
  TempDir dir;
  copy_fixture("small", dir);
  File table, index;
  ASSERT_EQ(File::open(dir.file(kTableFile), Access::read_only, &table), DB_OK);
  ASSERT_EQ(File::open(dir.file(kIndexFile), Access::read_only, &index), DB_OK);
  CheckReport report;
  // Each file in the other's place.
  EXPECT_EQ(check_pair(index, table, &report), DB_ERR_NOT_TABLE);
  EXPECT_EQ(check_pair(table, table, &report), DB_ERR_NOT_INDEX);
  ASSERT_EQ(check_pair(table, index, &report), DB_OK);
  EXPECT_TRUE(report.faults.empty());
  EXPECT_EQ(report.entries, 11u);
}

}  // namespace
}  // namespace xbase
