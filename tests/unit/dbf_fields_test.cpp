// Tests of held-back field bytes (Table::set_field_bytes) and of the naming
// of a table's layout difference (layout_difference), in xbase/format/dbf.h.
//
// The changes are checked as the byte changes prepare_commit() hands the
// commit (ascending, apart, each with the byte it replaces), and through a
// real commit (journal.h) by reading the file again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "test_support.h"
#include "xbase/format/dbf.h"
#include "xbase/journal/journal.h"

namespace xbase {
namespace {

using namespace test_support;

// The header is 32 fixed bytes, eleven field descriptors of 32 bytes and a two-byte end: 32 + 352
// + 2 = 386. Every offset computed below depends on the small fixture having this layout.
constexpr std::uint16_t kHeaderLength = 386;
constexpr std::uint16_t kRecordLength = 157;
constexpr std::uint32_t kDoneAt = 11;  // after the flag and AGENDA (10)

// Record numbers start at 1, so record 3 starts at 386 + 2 * 157 = 700. Zero must not be passed,
// because recno - 1 would wrap around before it is widened.
std::uint64_t offset_of(std::uint32_t recno) {
  return kHeaderLength + static_cast<std::uint64_t>(recno - 1) * kRecordLength;
}

Bytes one(char c) { return Bytes{static_cast<std::uint8_t>(c)}; }

class FieldBytesTest : public testing::Test {
 protected:
  // The bytes are saved before the table is opened, so before_ is the state that both the
  // untouched file and the committed one are compared with.
  void SetUp() override {
    copy_fixture("small", dir_);
    before_ = read_bytes(dir_.file(kTableFile));
    ASSERT_EQ(Table::open(dir_.file(kTableFile), Access::read_write, &table_), DB_OK);
  }
  Bytes record(std::uint32_t recno) {
    Bytes out(kRecordLength);
    EXPECT_EQ(table_->read_record(recno, out), DB_OK);
    return out;
  }
  // Members are destroyed in reverse order, so table_ goes before the directory its file lies in.
  TempDir dir_;
  Bytes before_;
  std::unique_ptr<Table> table_;
};

TEST_F(FieldBytesTest, ReadsSeeThemAndTheCommitWritesOnlyThem) {
  // Record 3 is a pending item (N), record 7 a finished one (Y).
  ASSERT_EQ(table_->set_field_bytes(3, kDoneAt, one('Y')), DB_OK);
  ASSERT_EQ(table_->set_field_bytes(7, kDoneAt, one('N')), DB_OK);
  ASSERT_EQ(table_->set_deleted(5, true), DB_OK);
  // Record 3 now has a changed flag as well as a changed field byte, and its flag is set after
  // that of record 5, so the ascending order checked below cannot come from the order of the
  // calls.
  ASSERT_EQ(table_->set_deleted(3, true), DB_OK);
  std::uint32_t appended = 0;
  ASSERT_EQ(table_->append_record(Bytes(kRecordLength, ' '), &appended), DB_OK);
  // The new record is held only in memory, yet it takes field bytes like a stored one. It adds
  // nothing to the byte changes, which list only places the file already has.
  ASSERT_EQ(table_->set_field_bytes(appended, 1, Bytes{'W', 'E', 'E', 'K'}), DB_OK);
  EXPECT_EQ(record(3)[kDoneAt], 'Y');
  EXPECT_EQ(record(3)[0], '*');
  EXPECT_EQ(record(7)[kDoneAt], 'N');
  const Bytes added = record(appended);
  EXPECT_EQ(Bytes(added.begin() + 1, added.begin() + 5), (Bytes{'W', 'E', 'E', 'K'}));
  EXPECT_EQ(read_bytes(dir_.file(kTableFile)), before_);

  std::vector<FileChange> changes(1);
  ASSERT_EQ(table_->prepare_commit(Date{2027, 1, 2}, &changes[0]), DB_OK);
  const std::vector<ByteChange>& bytes = changes[0].bytes;
  ASSERT_EQ(bytes.size(), 4u);
  // In numbers these are 700, 711, 1014 and 1339: the flag and DONE of record 3, the flag of
  // record 5 and DONE of record 7.
  const std::vector<std::uint64_t> offsets = {offset_of(3), offset_of(3) + kDoneAt, offset_of(5),
                                              offset_of(7) + kDoneAt};
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i].offset, offsets[i]) << i;
  EXPECT_EQ(bytes[1].value, 'Y');
  EXPECT_EQ(bytes[1].original, 'N');
  EXPECT_EQ(bytes[3].value, 'N');
  EXPECT_EQ(bytes[3].original, 'Y');
  ASSERT_EQ(commit(changes, nullptr), DB_OK);
  table_->clear_changes();
  table_.reset();

  Bytes expected = before_;
  expected[offset_of(3)] = '*';
  expected[offset_of(3) + kDoneAt] = 'Y';
  expected[offset_of(5)] = '*';
  expected[offset_of(7) + kDoneAt] = 'N';
  Bytes after = read_bytes(dir_.file(kTableFile));
  ASSERT_EQ(after.size(), before_.size() + kRecordLength);
  // The last old byte, at 2113, is left out too: it held the end marker, and record 12 now starts
  // there.
  for (std::size_t i = 8; i < before_.size() - 1; ++i)  // past the date and count
    ASSERT_EQ(after[i], expected[i]) << "byte " << i;
  EXPECT_EQ(Bytes(after.begin() + offset_of(12) + 1, after.begin() + offset_of(12) + 5),
            (Bytes{'W', 'E', 'E', 'K'}));
}

TEST_F(FieldBytesTest, BytesSetToWhatTheFileHoldsAreNoChange) {
  ASSERT_EQ(table_->set_field_bytes(3, kDoneAt, one('N')), DB_OK);  // as stored
  EXPECT_FALSE(table_->changed());
  // Set and set back: the commit carries no byte of that record.
  ASSERT_EQ(table_->set_field_bytes(4, kDoneAt, one('Y')), DB_OK);
  // Unlike the first call, this pair is not checked with changed(); what counts is that the commit
  // gets no byte whose value equals the stored one.
  ASSERT_EQ(table_->set_field_bytes(4, kDoneAt, one('N')), DB_OK);
  const Bytes sixth = record(6);
  ASSERT_EQ(table_->set_field_bytes(6, 1, Bytes(sixth.begin() + 1, sixth.end())), DB_OK);
  FileChange change;
  ASSERT_EQ(table_->prepare_commit(Date{2027, 1, 2}, &change), DB_OK);
  EXPECT_TRUE(change.bytes.empty());
}

TEST_F(FieldBytesTest, RefusesPlacesOutsideTheFields) {
  // The small fixture has 11 records, so 0 and 12 name none and count as damage, while a bad
  // offset or length is the caller's error.
  EXPECT_EQ(table_->set_field_bytes(0, kDoneAt, one('Y')), DB_ERR_DAMAGED);
  EXPECT_EQ(table_->set_field_bytes(12, kDoneAt, one('Y')), DB_ERR_DAMAGED);
  EXPECT_EQ(table_->set_field_bytes(3, 0, one('*')), DB_ERR_ARGUMENT);  // the flag
  EXPECT_EQ(table_->set_field_bytes(3, kRecordLength, one('x')), DB_ERR_ARGUMENT);
  // Two bytes from 156 would end at 158, one past the record; the single byte at 156 is the last
  // that fits.
  EXPECT_EQ(table_->set_field_bytes(3, kRecordLength - 1, Bytes{'x', 'y'}), DB_ERR_ARGUMENT);
  EXPECT_EQ(table_->set_field_bytes(3, kRecordLength - 1, one('x')), DB_OK);
}

std::vector<FieldInfo> fields_of(std::vector<FieldSpec> specs) {
  std::vector<FieldInfo> out;
  // Every field gets offset 0, so the expected texts cannot depend on where fields lie in a
  // record.
  for (const FieldSpec& field : specs) out.push_back(FieldInfo{field.name, field.type, field.length, field.decimals, 0});
  return out;
}

TEST(LayoutDifference, NamesTheFirstDifference) {
  const std::vector<FieldSpec> want = {{"AGENDA", 'C', 10, 0}, {"DONE", 'C', 1, 0}, {"SUM", 'N', 8, 2}};
  struct Case {
    std::vector<FieldSpec> have;
    std::string said;
  };
  // Only the first difference is named: with SUM and DONE swapped, just DONE is reported. Names
  // match whatever their case, decimals are shown only when not zero (8.2 against 8), and
  // unprintable bytes are written as \x and two hex digits.
  const std::vector<Case> cases = {
      {want, ""},
      {{{"agenda", 'C', 10, 0}, {"Done", 'C', 1, 0}, {"sum", 'N', 8, 2}}, ""},
      {{{"AGENDA", 'C', 10, 0}, {"DONE", 'C', 2, 0}, {"SUM", 'N', 8, 2}},
       "has field DONE of type C width 2, not C width 1"},
      {{{"AGENDA", 'C', 10, 0}, {"DONE", 'L', 1, 0}, {"SUM", 'N', 8, 2}},
       "has field DONE of type L width 1, not C width 1"},
      {{{"AGENDA", 'C', 10, 0}, {"DONE", 'C', 1, 0}, {"SUM", 'N', 8, 0}},
       "has field SUM of type N width 8, not N width 8.2"},
      {{{"AGENDA", 'C', 10, 0}, {"STATE", 'C', 1, 0}, {"SUM", 'N', 8, 2}},
       "has no field DONE (field 2 is STATE)"},
      {{{"AGENDA", 'C', 10, 0}, {"SUM", 'N', 8, 2}, {"DONE", 'C', 1, 0}},
       "has field DONE as field 3, not 2"},
      {{{"AGENDA", 'C', 10, 0}, {"DONE", 'C', 1, 0}}, "has no field SUM (field 3)"},
      {{{"AGENDA", 'C', 10, 0}, {"DONE", 'C', 1, 0}, {"SUM", 'N', 8, 2}, {"X\x8E", 'C', 1, 0}},
       "has an extra field X\\x8E (field 4)"},
      {{{"AGENDA", '\x01', 10, 0}, {"DONE", 'C', 1, 0}, {"SUM", 'N', 8, 2}},
       "has field AGENDA of type \\x01 width 10, not C width 10"},
  };
  for (const Case& c : cases) EXPECT_EQ(layout_difference(fields_of(c.have), want), c.said) << c.said;
}

}  // namespace
}  // namespace xbase
