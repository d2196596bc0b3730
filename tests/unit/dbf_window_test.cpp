// Tests of the table's read window: records read through it must be the
// file's bytes wherever they lie (across window edges, at the end of the
// stored records, in any order), and a commit must not leave stale bytes in
// it: a flag committed after a record was read must read back as committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "xbase/format/dbf.h"
#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"

namespace xbase {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRecords = 300;  // 157-byte records: several windows
const FieldSpec kFields[] = {{"NAME", 'C', 100, 0}, {"NOTE", 'C', 56, 0}};

class TableWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("t.dbf");
    ASSERT_EQ(Table::create(path_, kFields, Date{2026, 3, 4}), DB_OK);
    std::unique_ptr<Table> table;
    ASSERT_EQ(Table::open(path_, Access::read_write, &table), DB_OK);
    for (std::uint32_t i = 1; i <= kRecords; ++i) {
      Bytes record(table->record_length(), ' ');
      for (std::size_t b = 1; b < record.size(); ++b)
        record[b] = static_cast<std::uint8_t>('A' + (i * 7 + b) % 26);
      std::uint32_t recno = 0;
      ASSERT_EQ(table->append_record(record, &recno), DB_OK);
    }
    commit_table(*table);
  }

  void commit_table(Table& table) {
    std::vector<FileChange> changes(1);
    ASSERT_EQ(table.prepare_commit(Date{2026, 3, 5}, &changes[0]), DB_OK);
    ASSERT_EQ(commit(changes, nullptr), DB_OK);
    table.clear_changes();
  }

  // The table file, read without the engine.
  Bytes file_bytes() const { return test_support::read_bytes(path_); }

  test_support::TempDir dir_;
  std::string path_;
};

TEST_F(TableWindowTest, RecordsReadInAnyOrderAreTheStoredBytes) {
  std::unique_ptr<Table> table;
  ASSERT_EQ(Table::open(path_, Access::read_only, &table), DB_OK);
  const std::uint16_t header_length = 32 + 32 * 2 + 2;
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 1; i <= kRecords; ++i) order.push_back(i);
  for (std::uint32_t i = kRecords; i >= 1; --i) order.push_back(i);
  std::mt19937 random(5);
  for (int i = 0; i < 300; ++i) order.push_back(1 + random() % kRecords);
  const Bytes file = file_bytes();
  const std::uint16_t length = table->record_length();
  Bytes record(length);
  for (std::uint32_t recno : order) {
    ASSERT_EQ(table->read_record(recno, record), DB_OK) << recno;
    const auto stored = file.begin() + header_length + static_cast<std::ptrdiff_t>(recno - 1) * length;
    ASSERT_TRUE(std::equal(record.begin(), record.end(), stored)) << recno;
  }
}

// Walks the window grows on (consecutive records, steps shorter and longer
// than the gap a walk may skip), past its largest size, over tables of
// small and of page-sized records.
TEST(TableWindowWalkTest, WalksOfEveryStrideReadTheStoredBytes) {
  struct Case {
    const char* name;
    int fields;  // each 250 bytes wide
    std::uint32_t records;
  };
  const Case cases[] = {{"short_records", 1, 2000}, {"page_sized_records", 17, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::string path = dir.file("t.dbf");
    std::vector<FieldSpec> fields;
    for (int f = 0; f < c.fields; ++f) {
      std::string name = std::to_string(f);
      name.insert(name.begin(), 'F');  // not "F" + ...: GCC 12 at -O3 warns of it (-Wrestrict)
      fields.push_back({name, 'C', 250, 0});
    }
    ASSERT_EQ(Table::create(path, fields, Date{2026, 3, 4}), DB_OK);
    {
      std::unique_ptr<Table> table;
      ASSERT_EQ(Table::open(path, Access::read_write, &table), DB_OK);
      for (std::uint32_t i = 1; i <= c.records; ++i) {
        Bytes record(table->record_length(), ' ');
        for (std::size_t b = 1; b < record.size(); ++b)
          record[b] = static_cast<std::uint8_t>('A' + (i * 7 + b) % 26);
        std::uint32_t recno = 0;
        ASSERT_EQ(table->append_record(record, &recno), DB_OK);
      }
      std::vector<FileChange> changes(1);
      ASSERT_EQ(table->prepare_commit(Date{2026, 3, 5}, &changes[0]), DB_OK);
      ASSERT_EQ(commit(changes, nullptr), DB_OK);
    }
    const Bytes file = test_support::read_bytes(path);
    std::unique_ptr<Table> table;
    ASSERT_EQ(Table::open(path, Access::read_only, &table), DB_OK);
    const std::uint16_t length = table->record_length();
    const std::size_t header_length = 32 + 32 * fields.size() + 2;
    Bytes record(length);
    for (std::uint32_t stride : {1u, 5u, 40u}) {
      for (std::uint32_t first = 1; first <= stride && first <= 3; ++first) {
        for (std::uint32_t recno = first; recno <= c.records; recno += stride) {
          ASSERT_EQ(table->read_record(recno, record), DB_OK) << recno;
          const auto stored =
              file.begin() + static_cast<std::ptrdiff_t>(header_length + (recno - 1) * length);
          ASSERT_TRUE(std::equal(record.begin(), record.end(), stored))
              << "stride " << stride << ", recno " << recno;
        }
      }
    }
  }
}

// A walk that tells the table which records it reads next (as an index walk
// does): a read stops after the last of them it takes when the walk then
// leaves it, the walk takes no more reads for being told, and every record
// is the stored one whatever the table is told.
TEST_F(TableWindowTest, RecordsKnownAheadCutReadsToWhatTheWalkTakes) {
  const Bytes file = file_bytes();
  const std::uint16_t header_length = 32 + 32 * 2 + 2;
  struct Reads {
    std::uint64_t calls = 0, bytes = 0;
  };
  // Reads `walk` in order, telling the table up to `ahead` of the records
  // that come next (from told(i), the whole rest of the walk by default).
  auto read_walk = [&](const std::vector<std::uint32_t>& walk, std::size_t ahead,
                       const std::vector<std::uint32_t>* told = nullptr) {
    std::unique_ptr<Table> table;
    EXPECT_EQ(Table::open(path_, Access::read_only, &table), DB_OK);
    const IoStats before = io_stats();
    Bytes record(table->record_length());
    for (std::size_t i = 0; i < walk.size(); ++i) {
      const std::vector<std::uint32_t>& source = told ? *told : walk;
      const std::size_t from = std::min(i + 1, source.size());
      const std::span<const std::uint32_t> upcoming(
          source.data() + from, std::min(ahead, source.size() - from));
      EXPECT_EQ(table->read_record(walk[i], record, upcoming), DB_OK);
      const auto stored =
          file.begin() + header_length + static_cast<std::ptrdiff_t>(walk[i] - 1) * record.size();
      EXPECT_TRUE(std::equal(record.begin(), record.end(), stored)) << walk[i];
    }
    return Reads{io_stats().reads - before.reads, io_stats().bytes_read - before.bytes_read};
  };
  const std::uint64_t length = 157;

  // Batches of three records, 100 records (15,700 bytes) apart: far enough
  // apart that a read does not go on from one to the next.
  std::vector<std::uint32_t> batches;
  for (std::uint32_t first = 1; first + 2 <= kRecords; first += 100)
    for (std::uint32_t k = 0; k < 3; ++k) batches.push_back(first + k);
  const std::size_t count = batches.size() / 3;
  const Reads plain = read_walk(batches, 0);
  const Reads guided = read_walk(batches, 64);
  ASSERT_EQ(plain.calls, count);
  EXPECT_EQ(guided.calls, count);
  // Each batch but the last, after which the walk is not known, takes its
  // three records alone; the last takes what a read takes untold.
  EXPECT_EQ(guided.bytes, (count - 1) * 3 * length + plain.bytes / count);

  // A walk over every record in order, told of the next 64: no more reads,
  // and about the same bytes, as untold.
  std::vector<std::uint32_t> all;
  for (std::uint32_t r = 1; r <= kRecords; ++r) all.push_back(r);
  const Reads all_plain = read_walk(all, 0), all_guided = read_walk(all, 64);
  EXPECT_LE(all_guided.calls, all_plain.calls);
  EXPECT_LE(all_guided.bytes, all_plain.bytes);
  EXPECT_GE(all_guided.bytes, kRecords * length);

  // Told wrongly: records never read, records past the stored ones, record 0,
  // the walk backwards. Every record still reads as stored.
  const std::vector<std::uint32_t> wrong = {kRecords, 7, 0, kRecords + 5, 2, 1, 250, 3};
  read_walk(batches, 64, &wrong);
  std::vector<std::uint32_t> backwards(all.rbegin(), all.rend());
  read_walk(all, 64, &backwards);
}

TEST_F(TableWindowTest, FlagsCommittedAfterAReadReadBackAsCommitted) {
  std::unique_ptr<Table> table;
  ASSERT_EQ(Table::open(path_, Access::read_write, &table), DB_OK);
  Bytes record(table->record_length());
  for (std::uint32_t recno : {1u, 2u, 150u, kRecords}) {
    ASSERT_EQ(table->read_record(recno, record), DB_OK);
    ASSERT_EQ(record[0], ' ');
    ASSERT_EQ(table->set_deleted(recno, true), DB_OK);
    ASSERT_EQ(table->read_record(recno, record), DB_OK);
    EXPECT_EQ(record[0], '*') << "held back, recno " << recno;
  }
  // The first read after the commit is of the record read last before it.
  commit_table(*table);
  for (std::uint32_t recno : {kRecords, 1u, 2u, 3u, 150u}) {
    ASSERT_EQ(table->read_record(recno, record), DB_OK);
    EXPECT_EQ(record[0], recno == 3 ? ' ' : '*') << "committed, recno " << recno;
  }
  // Undelete the record read last: its committed flag is in the window.
  ASSERT_EQ(table->set_deleted(150, false), DB_OK);
  commit_table(*table);
  ASSERT_EQ(table->read_record(150, record), DB_OK);
  EXPECT_EQ(record[0], ' ');
  std::unique_ptr<Table> reopened;
  table.reset();
  ASSERT_EQ(Table::open(path_, Access::read_only, &reopened), DB_OK);
  ASSERT_EQ(reopened->read_record(150, record), DB_OK);
  EXPECT_EQ(record[0], ' ');
  ASSERT_EQ(reopened->read_record(2, record), DB_OK);
  EXPECT_EQ(record[0], '*');
}

}  // namespace
}  // namespace xbase
