// Tests of the dBASE III table engine (xbase/format/dbf.h).
//
// Reading is checked against the fixtures' records.txt, written from the
// same data by another program. Refusals are built by mutating one byte
// pattern at a time in a copy of the small fixture. Held-back changes are
// checked twice: as the regions prepare_commit() produces, and by applying
// those regions (plainly, without the journal) and reading the file again.
#include "xbase/format/dbf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agenda/agenda_records.h"
#include "test_support.h"

namespace xbase {
namespace {

using namespace test_support;

constexpr std::uint16_t kHeaderLength = 386;  // every fixture: 11 fields, 0D 00
constexpr std::uint16_t kRecordLength = 157;
constexpr std::uint32_t kSmallCount = 11;

// Each call reads the fixture afresh, so a test may change the bytes it gets without affecting the
// next one.
Bytes small_table() { return read_bytes(fixture_path("small", kTableFile)); }

// Where record `recno` (from 1) starts in the small fixture's table.
std::uint64_t offset_of(std::uint32_t recno) {
  // Record 1 starts at 386 and record 4 at 386 + 3 * 157 = 857. offset_of(12), 2113, is where the
  // eleven stored records end, so it is the place of both the end marker and the next appended
  // record.
  return kHeaderLength + static_cast<std::uint64_t>(recno - 1) * kRecordLength;
}

// Writes the small fixture's table, changed by `mutate` if given, as
// agen40.DBF in `dir`; returns its path.
std::string write_small_table(const TempDir& dir, const std::function<void(Bytes&)>& mutate = {}) {
  Bytes bytes = small_table();
  // An empty std::function converts to false, so the default argument leaves the fixture's bytes
  // as they are.
  if (mutate) mutate(bytes);
  std::string path = dir.file(kTableFile);
  write_bytes(path, bytes);
  return path;
}

// Writes a change the way a commit ends up leaving the file, without a journal.
void apply(const FileChange& change) {
  // An ASSERT that fails in here ends only this helper and not the calling test, which then goes
  // on to its own checks.
  for (const ByteChange& byte : change.bytes) {
    ASSERT_EQ(change.file->write_at(byte.offset, std::span(&byte.value, 1)), DB_OK);
  }
  for (const Region& region : change.regions) {
    ASSERT_EQ(change.file->write_at(region.offset, region.data), DB_OK);
  }
  // The size is set last, after the regions have been written, so that whatever lies past the new
  // end marker is cut off. A change without a new size leaves the length alone.
  if (change.new_size) {
    ASSERT_EQ(change.file->truncate(*change.new_size), DB_OK);
  }
}

Bytes record_of(const Table& table, std::uint32_t recno) {
  Bytes record(table.record_length());
  // ASSERT cannot be used in a function that returns a value, so a failed read is reported with
  // its record number and the test continues.
  EXPECT_EQ(table.read_record(recno, record), DB_OK) << "record " << recno;
  return record;
}

std::string trimmed(std::string text) {
  // Text of blanks alone becomes empty here, since erasing up to npos removes everything. The next
  // line then finds nothing, and npos + 1 wraps to 0, which is a valid place to erase from in an
  // empty string.
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// One line of records.txt for a record, fields trimmed, ORDER as the decimal
// value of its byte.
std::string as_line(const Table& table, const Bytes& record) {
  std::string line;
  for (const FieldInfo& field : table.fields()) {
    // Byte 0 of a record is the deletion flag, so the first field is the one at offset 1, and
    // every other field gets a bar before it.
    if (field.offset != 1) line += '|';
    std::string value(reinterpret_cast<const char*>(record.data()) + field.offset, field.length);
    if (field.name == "ORDER") {
      // The cast to an unsigned byte matters for high values: 0x8E must come out as 142, not as a
      // negative number.
      line += std::to_string(static_cast<std::uint8_t>(value[0]));
    } else {
      line += trimmed(value);
    }
  }
  return line;
}

// The lines of a fixture's records.txt. That file writes a blank ORDER byte
// as an empty field; it is given here as its decimal value, 32, like any other.
std::vector<std::string> expected_lines(const std::string& fixture) {
  // Counted from 0, so ORDER is the eighth field and seven bars stand before it. Each data line
  // must have at least that many.
  constexpr int kOrderField = 7;
  std::ifstream in(fixture_path(fixture, "records.txt"), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t at = 0;
    // After the seventh bar, at is the first character of the ORDER field. If that character is
    // itself a bar, the field is empty, and 32 is put in front of it.
    for (int bars = 0; bars < kOrderField; ++bars) at = line.find('|', at) + 1;
    if (line[at] == '|') line.insert(at, "32");
    lines.push_back(line);
  }
  return lines;
}

Bytes agenda_record(const std::string& agenda, char flag = ' ') {
  // The other fields stay blank. The text goes in from byte 1 and is not cut, so it must be at
  // most 10 characters long to stay within AGENDA.
  Bytes record(kRecordLength, ' ');
  record[0] = static_cast<std::uint8_t>(flag);
  std::copy(agenda.begin(), agenda.end(), record.begin() + 1);
  return record;
}

class FixtureTest : public testing::TestWithParam<std::string> {};

TEST_P(FixtureTest, ReadsEveryRecordAsTheOtherWriterStoredIt) {
  TempDir dir;
  copy_fixture(GetParam(), dir);
  std::string path = dir.file(kTableFile);
  std::unique_ptr<Table> table;
  ASSERT_EQ(Table::open(path, Access::read_only, &table), DB_OK);

  ASSERT_EQ(table->fields().size(), agenda_layout().size());
  // Field offsets are not stored in the layout but follow from the widths: the first field is at
  // 1, after the flag, and each later one starts where the previous one ends, as with AGENDA, 10
  // wide, and the next field at 11.
  std::uint32_t offset = 1;
  for (std::size_t i = 0; i < agenda_layout().size(); ++i) {
    const FieldInfo& field = table->fields()[i];
    EXPECT_EQ(field.name, agenda_layout()[i].name);
    EXPECT_EQ(field.type, agenda_layout()[i].type);
    EXPECT_EQ(field.length, agenda_layout()[i].length);
    EXPECT_EQ(field.offset, offset);
    offset += field.length;
  }
  EXPECT_EQ(table->record_length(), kRecordLength);

  std::vector<std::string> lines = expected_lines(GetParam());
  // This has to be an ASSERT, since the loop uses the record number to index lines. For the empty
  // fixture both counts must be 0 and the loop does not run.
  ASSERT_EQ(table->record_count(), lines.size());
  for (std::uint32_t recno = 1; recno <= table->record_count(); ++recno) {
    Bytes record = record_of(*table, recno);
    EXPECT_EQ(record[0], ' ') << "record " << recno;
    EXPECT_EQ(as_line(*table, record), lines[recno - 1]) << "record " << recno;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest,
                         testing::Values("empty", "small", "large", "dups", "highbytes"));

// A plain function pointer is enough for mutate because the lambdas in the table capture nothing.
struct Refusal {
  const char* what;
  void (*mutate)(Bytes&);
};

// The offsets are 0 for the version, 4 for the record count, 8 for the header length, 10 for the
// record length and 32 for the first descriptor. The overflow case matters because 0xFFFFFFFF *
// 157 + 386 is 229 in 32-bit arithmetic, which would seem to fit in the file of 2114 bytes. A
// header length of 384 ends just before the terminator at 384, and one of 300 leaves 12 bytes of a
// ninth descriptor.
const Refusal kRefusals[] = {
    {"version 0x04", [](Bytes& b) { b[0] = 0x04; }},
    {"version of another dialect", [](Bytes& b) { b[0] = 0x30; }},
    {"last record cut off", [](Bytes& b) { b.resize(b.size() - 2); }},
    {"count one more than the file holds", [](Bytes& b) { put_u32(b, 4, kSmallCount + 1); }},
    {"count that overflows 32-bit size arithmetic", [](Bytes& b) { put_u32(b, 4, 0xFFFFFFFF); }},
    {"record length one short", [](Bytes& b) { put_u16(b, 10, kRecordLength - 1); }},
    {"record length one long", [](Bytes& b) { put_u16(b, 10, kRecordLength + 1); }},
    {"record length of the flag alone", [](Bytes& b) { put_u16(b, 10, 1); }},
    {"no terminator", [](Bytes& b) { b[kHeaderLength - 2] = ' '; }},
    {"terminator just outside the header length", [](Bytes& b) { put_u16(b, 8, 384); }},
    {"header length cutting a descriptor", [](Bytes& b) { put_u16(b, 8, 300); }},
    {"header length below one descriptor", [](Bytes& b) { put_u16(b, 8, 40); }},
    {"header length past the end of the file", [](Bytes& b) { put_u16(b, 8, 0xFFFF); }},
    {"no field", [](Bytes& b) { b[32] = 0x0D; put_u16(b, 10, 2); }},
    {"tiny file", [](Bytes& b) { b.resize(31); }},
    {"empty file", [](Bytes& b) { b.clear(); }},
};

TEST(TableOpen, RefusesWhatIsNotATable) {
  TempDir dir;
  for (const Refusal& refusal : kRefusals) {
    std::string path = write_small_table(dir, refusal.mutate);
    // Declared inside the loop, so the table of one pass is closed before the next pass rewrites
    // the same path.
    std::unique_ptr<Table> table;
    EXPECT_EQ(Table::open(path, Access::read_only, &table), DB_ERR_NOT_TABLE) << refusal.what;
    // A refusal must leave the caller's pointer null, not pointing to a half-opened table.
    EXPECT_EQ(table, nullptr) << refusal.what;
  }
}

TEST(TableOpen, EveryPrefixShorterThanTheCountIsRefused) {
  TempDir dir;
  Bytes whole = small_table();
  // The counted records end at 386 + 11 * 157 = 2113, one byte short of the whole file. Sizes 0 to
  // 2112 are therefore refused, while 2113, which lacks only the end marker, and 2114 both open.
  const std::size_t needed = kHeaderLength + kSmallCount * kRecordLength;
  std::string path = dir.file(kTableFile);
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    write_bytes(path, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
    std::unique_ptr<Table> table;
    EXPECT_EQ(Table::open(path, Access::read_only, &table),
              size < needed ? DB_ERR_NOT_TABLE : DB_OK)
        << "size " << size;
  }
}

TEST(TableOpen, MissingFileIsNotATableRefusal) {
  TempDir dir;
  std::unique_ptr<Table> table;
  // A file that does not exist has its own code, so a caller can tell it from a file that is there
  // but holds no table.
  EXPECT_EQ(Table::open(dir.file("none.DBF"), Access::read_only, &table), DB_ERR_MISSING);
}

// Variants other writers produce, each expected to read like the original.
struct Variant {
  const char* what;
  void (*mutate)(Bytes&);
};

const Variant kVariants[] = {
    {"header length 385: 0D without 00",
     [](Bytes& b) {
       // Removing the 00 at 385 moves every record down by one byte, so the table can read them
       // correctly only by starting from the stored header length.
       b.erase(b.begin() + kHeaderLength - 1);
       put_u16(b, 8, kHeaderLength - 1);
     }},
    {"no 1A after the last record", [](Bytes& b) { b.pop_back(); }},
    {"bytes past the counted records", [](Bytes& b) { b.insert(b.end(), 200, 'x'); }},
    {"version 0x83", [](Bytes& b) { b[0] = 0x83; }},
    {"junk after the NUL of a name and in +12..15 and +18..31",
     [](Bytes& b) {
       // The descriptors start at 32, 64 and so on up to 352; the bound of 384 keeps the
       // terminator out of the loop.
       for (std::size_t d = 32; d < kHeaderLength - 2; d += 32) {
         auto name_end = std::find(b.begin() + d, b.begin() + d + 11, 0);
         // A name takes up to 11 bytes with its NUL. When the NUL is the last of them, nothing
         // follows it to be filled.
         if (name_end < b.begin() + d + 10) std::fill(name_end + 1, b.begin() + d + 11, 'Q');
         // Bytes 16 and 17 are left alone because they hold the field's width and decimals, which
         // the reader does need.
         put_u32(b, d + 12, 0xDEADBEEF);
         b[d + 20] = 0x55;
       }
     }},
};

TEST(TableOpen, ReadsTheVariantsOtherWritersProduce) {
  TempDir dir;
  std::unique_ptr<Table> original;
  // The unchanged table gets its own name because it stays open through the loop while each
  // variant is written over the usual path.
  std::string original_path = dir.file("original.DBF");
  write_bytes(original_path, small_table());
  ASSERT_EQ(Table::open(original_path, Access::read_only, &original), DB_OK);
  for (const Variant& variant : kVariants) {
    std::string path = write_small_table(dir, variant.mutate);
    std::unique_ptr<Table> table;
    ASSERT_EQ(Table::open(path, Access::read_only, &table), DB_OK) << variant.what;
    ASSERT_EQ(table->record_count(), kSmallCount) << variant.what;
    for (std::size_t i = 0; i < agenda_layout().size(); ++i) {
      EXPECT_EQ(table->fields()[i].name, agenda_layout()[i].name) << variant.what;
    }
    for (std::uint32_t recno = 1; recno <= kSmallCount; ++recno) {
      // Whole records are compared, flag included, so a start that is off by even one byte would
      // show.
      EXPECT_EQ(record_of(*table, recno), record_of(*original, recno)) << variant.what;
    }
  }
}

class SmallTableTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = write_small_table(dir_);
    // If this fails, the test body is not run, so the tests below can use table_ without checking
    // it.
    ASSERT_EQ(Table::open(path_, Access::read_write, &table_), DB_OK);
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Table> table_;
};

TEST_F(SmallTableTest, RefusesRecordNumbersAndSizesOutOfRange) {
  // A record number that names no record came from a damaged index; a
  // buffer too small is the caller's mistake.
  Bytes record(kRecordLength);
  EXPECT_EQ(table_->read_record(0, record), DB_ERR_DAMAGED);
  EXPECT_EQ(table_->read_record(kSmallCount + 1, record), DB_ERR_DAMAGED);
  Bytes short_buffer(kRecordLength - 1);
  EXPECT_EQ(table_->read_record(1, short_buffer), DB_ERR_ARGUMENT);
  // With both arguments wrong, the buffer's size decides the result, so the caller's mistake is
  // not reported as damage.
  EXPECT_EQ(table_->read_record(0, short_buffer), DB_ERR_ARGUMENT);
  EXPECT_EQ(table_->set_deleted(0, true), DB_ERR_DAMAGED);
  EXPECT_EQ(table_->set_deleted(kSmallCount + 1, true), DB_ERR_DAMAGED);
  std::uint32_t recno = 0;
  EXPECT_EQ(table_->append_record(Bytes(kRecordLength + 1, ' '), &recno), DB_ERR_ARGUMENT);
  // None of the refused calls may leave a held-back change behind, or a later commit would write
  // it.
  EXPECT_FALSE(table_->changed());
}

TEST_F(SmallTableTest, ReadsSeeHeldBackChangesButTheFileDoesNot) {
  Bytes before = read_bytes(path_);
  std::uint32_t recno = 0;
  ASSERT_EQ(table_->append_record(agenda_record("WEEKLY"), &recno), DB_OK);
  EXPECT_EQ(recno, kSmallCount + 1);
  ASSERT_EQ(table_->set_deleted(3, true), DB_OK);
  // Record 12 exists only in memory at this point, so its flag must be changed in the held-back
  // record itself.
  ASSERT_EQ(table_->set_deleted(recno, true), DB_OK);
  EXPECT_TRUE(table_->changed());
  EXPECT_EQ(table_->record_count(), kSmallCount + 1);

  Bytes third = record_of(*table_, 3);
  EXPECT_EQ(third[0], '*');
  // Apart from the flag, record 3 must still be what the file holds from offset_of(3) + 1 up to
  // the start of record 4.
  EXPECT_EQ(Bytes(third.begin() + 1, third.end()),
            Bytes(before.begin() + offset_of(3) + 1, before.begin() + offset_of(4)));
  EXPECT_EQ(record_of(*table_, recno), agenda_record("WEEKLY", '*'));
  EXPECT_EQ(read_bytes(path_), before);
}

TEST_F(SmallTableTest, CommitRegionsCarryFlagsNewRecordsAndHeader) {
  std::uint32_t first = 0, second = 0;
  ASSERT_EQ(table_->append_record(agenda_record("WEEKLY"), &first), DB_OK);
  ASSERT_EQ(table_->append_record(agenda_record("MONTHLY"), &second), DB_OK);
  // Record 5 is flagged before record 2, so the ascending order checked at the end has to come
  // from prepare_commit().
  ASSERT_EQ(table_->set_deleted(5, true), DB_OK);
  ASSERT_EQ(table_->set_deleted(2, true), DB_OK);
  ASSERT_EQ(table_->set_deleted(second, true), DB_OK);

  FileChange change;
  ASSERT_EQ(table_->prepare_commit(Date{2027, 1, 2}, &change), DB_OK);
  EXPECT_EQ(change.file, &table_->file());
  EXPECT_EQ(change.original_size, small_table().size());
  ASSERT_TRUE(change.new_size.has_value());
  // Two records are added to eleven: 386 + 13 * 157 + 1 = 2428 bytes, the last one being the end
  // marker.
  EXPECT_EQ(*change.new_size, kHeaderLength + 13u * kRecordLength + 1);

  // Both new records and the end marker form one region of 157 + 157 + 1 = 315 bytes, which starts
  // on the old end marker. The deletion of the second record is already in its data, so it needs
  // no byte change of its own.
  Bytes tail = agenda_record("WEEKLY");
  Bytes deleted_second = agenda_record("MONTHLY", '*');
  tail.insert(tail.end(), deleted_second.begin(), deleted_second.end());
  tail.push_back(0x1A);
  struct Expected {
    std::uint64_t offset;
    Bytes data;
  };
  // The first region covers bytes 1 to 7: year, month and day, then the count as four bytes with
  // the lowest first, so 13 is 13, 0, 0, 0.
  const std::vector<Expected> expected = {
      {1, {127, 1, 2, 13, 0, 0, 0}},  // the fixture counts years from 1900
      {offset_of(12), tail},
  };
  ASSERT_EQ(change.regions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(change.regions[i].offset, expected[i].offset) << "region " << i;
    EXPECT_EQ(Bytes(change.regions[i].data.begin(), change.regions[i].data.end()), expected[i].data)
        << "region " << i;
  }
  // The flags of stored records, in record order, each with the flag it replaces.
  ASSERT_EQ(change.bytes.size(), 2u);
  EXPECT_EQ(change.bytes[0].offset, offset_of(2));
  EXPECT_EQ(change.bytes[1].offset, offset_of(5));
  for (const ByteChange& flag : change.bytes) {
    EXPECT_EQ(flag.value, '*');
    EXPECT_EQ(flag.original, ' ');
  }
}

// The commit saves the flag a change replaces from what the table read: it
// must be the byte the file holds, whatever a writer put there, also when
// the same record's flag is set twice.
TEST(TableCommit, FlagsCarryTheBytesTheyReplace) {
  TempDir dir;
  // Three flags that a plain write of blanks and stars would not restore: one already deleted, one
  // with a letter and one with a zero byte.
  const std::string path = write_small_table(dir, [](Bytes& b) {
    b[offset_of(3)] = '*';
    b[offset_of(7)] = 'x';
    b[offset_of(9)] = 0;
  });
  std::unique_ptr<Table> table;
  ASSERT_EQ(Table::open(path, Access::read_write, &table), DB_OK);
  for (std::uint32_t recno : {9u, 3u, 7u, 1u}) {
    record_of(*table, recno);
    // Record 3 is the only one undeleted here, which makes its change run from a star to a blank.
    ASSERT_EQ(table->set_deleted(recno, recno != 3), DB_OK);
  }
  // Record 7 is changed from x to a star and then to a blank. The change must give x as the byte
  // it replaces, not the star, which never reached the file.
  ASSERT_EQ(table->set_deleted(7, false), DB_OK);
  FileChange change;
  ASSERT_EQ(table->prepare_commit(Date{2026, 3, 4}, &change), DB_OK);
  struct Expected {
    std::uint32_t recno;
    std::uint8_t value, original;
  };
  const Expected expected[] = {{1, '*', ' '}, {3, ' ', '*'}, {7, ' ', 'x'}, {9, '*', 0}};
  ASSERT_EQ(change.bytes.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(change.bytes[i].offset, offset_of(expected[i].recno)) << i;
    EXPECT_EQ(change.bytes[i].value, expected[i].value) << i;
    EXPECT_EQ(change.bytes[i].original, expected[i].original) << i;
  }
}

// Flags of records far apart and at the edges of the stretches the table
// keeps its flag bits in, set in no order and some twice, read back as set
// and go to the commit in record order; committed, the file holds them.
TEST(TableCommit, FlagsAnywhereInALargeTableGoInInRecordOrder) {
  TempDir dir;
  const std::string path = dir.file(kTableFile);
  const FieldSpec fields[] = {{"CODE", 'C', 3, 0}};
  ASSERT_EQ(Table::create(path, fields, Date{2026, 3, 4}), DB_OK);
  constexpr std::uint32_t kCount = 9000;
  {
    // The braces close this table before the file is opened for writing again, which would fail on
    // the lock while it is still held.
    std::unique_ptr<Table> table;
    ASSERT_EQ(Table::open(path, Access::read_write, &table), DB_OK);
    const Bytes record = {' ', 'A', 'B', 'C'};
    for (std::uint32_t i = 0; i < kCount; ++i) {
      std::uint32_t recno = 0;
      ASSERT_EQ(table->append_record(record, &recno), DB_OK);
    }
    std::vector<FileChange> changes(1);
    ASSERT_EQ(table->prepare_commit(Date{2026, 3, 4}, &changes[0]), DB_OK);
    ASSERT_EQ(commit(changes, nullptr), DB_OK);
  }
  std::unique_ptr<Table> table;
  ASSERT_EQ(Table::open(path, Access::read_write, &table), DB_OK);
  // These sit on both sides of 4096 and 8192, at the first record and at the last, and are given
  // out of order.
  const std::vector<std::uint32_t> flagged = {8192, 1, 4097, 9000, 4095, 4096, 8191, 2};
  for (std::uint32_t recno : flagged) ASSERT_EQ(table->set_deleted(recno, true), DB_OK) << recno;
  ASSERT_EQ(table->set_deleted(2, false), DB_OK);  // set back: still a change, to ' '
  Bytes record(table->record_length());
  // Records 3 and 4098 were never flagged; they show that setting a flag does not spill over to a
  // neighbour.
  for (std::uint32_t recno : {1u, 2u, 3u, 4095u, 4096u, 4097u, 4098u, 8191u, 8192u, 9000u}) {
    const bool deleted = recno != 2 && std::count(flagged.begin(), flagged.end(), recno) > 0;
    ASSERT_EQ(table->read_record(recno, record), DB_OK);
    EXPECT_EQ(record[0], deleted ? '*' : ' ') << recno;
  }

  std::vector<FileChange> changes(1);
  ASSERT_EQ(table->prepare_commit(Date{2026, 3, 5}, &changes[0]), DB_OK);
  // Record 2 stays in the list although its flag was set back, so eight changes are expected, and
  // the one for record 2 replaces a blank with a blank. Field bytes differ here: those set back
  // are dropped from the commit.
  std::vector<std::uint32_t> expected = flagged;
  std::sort(expected.begin(), expected.end());
  // One field gives 32 + 32 + 2 = 66 bytes of header, and a record is four bytes long, so the flag
  // of record 4097 is at 66 + 4096 * 4 = 16450.
  const std::uint64_t header_length = 32 + 32 + 2;
  ASSERT_EQ(changes[0].bytes.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(changes[0].bytes[k].offset, header_length + (expected[k] - 1) * 4u) << k;
    EXPECT_EQ(changes[0].bytes[k].value, expected[k] == 2 ? ' ' : '*') << k;
    EXPECT_EQ(changes[0].bytes[k].original, ' ') << k;
  }
  ASSERT_EQ(commit(changes, nullptr), DB_OK);
  table.reset();
  const Bytes after = read_bytes(path);
  // All 9000 flags are checked, not just those that were set, so a write to a wrong place would be
  // found as well.
  for (std::uint32_t recno = 1; recno <= kCount; ++recno) {
    const bool deleted = recno != 2 && std::count(flagged.begin(), flagged.end(), recno) > 0;
    ASSERT_EQ(after[header_length + (recno - 1) * 4], deleted ? '*' : ' ') << recno;
  }
}

TEST_F(SmallTableTest, CommittedChangesReadBackAndTheTableStaysUsable) {
  Bytes before = read_bytes(path_);
  std::uint32_t recno = 0;
  ASSERT_EQ(table_->append_record(agenda_record("WEEKLY"), &recno), DB_OK);
  ASSERT_EQ(table_->set_deleted(4, true), DB_OK);
  FileChange change;
  ASSERT_EQ(table_->prepare_commit(Date{2026, 12, 31}, &change), DB_OK);
  apply(change);
  // Called once the prepared change is in the file, this ends the round but keeps the new record:
  // the count stays 12, and record 12 is now read as a stored one.
  table_->clear_changes();
  EXPECT_FALSE(table_->changed());
  EXPECT_EQ(table_->record_count(), kSmallCount + 1);
  EXPECT_EQ(record_of(*table_, recno), agenda_record("WEEKLY"));
  EXPECT_EQ(record_of(*table_, 4)[0], '*');

  // A second round builds on the committed state.
  std::uint32_t next = 0;
  ASSERT_EQ(table_->append_record(agenda_record("YEARLY"), &next), DB_OK);
  EXPECT_EQ(next, kSmallCount + 2);
  ASSERT_EQ(table_->set_deleted(4, false), DB_OK);
  ASSERT_EQ(table_->prepare_commit(Date{2027, 1, 1}, &change), DB_OK);
  // The second round must start from the file as the first one left it: 386 + 12 * 157 + 1 = 2271
  // bytes, with record 13 going in at 2270, over the end marker.
  EXPECT_EQ(change.original_size, kHeaderLength + (kSmallCount + 1) * kRecordLength + 1);
  EXPECT_EQ(change.regions.back().offset, offset_of(kSmallCount + 2));
  apply(change);
  table_->clear_changes();
  table_.reset();

  Bytes after = read_bytes(path_);
  ASSERT_EQ(after.size(), kHeaderLength + (kSmallCount + 2) * kRecordLength + 1);
  EXPECT_EQ(Bytes(after.begin() + 1, after.begin() + 8), (Bytes{127, 1, 1, 13, 0, 0, 0}));
  // Every other header byte, reserved ones included, is kept as found.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(Bytes(after.begin() + 8, after.begin() + kHeaderLength),
            Bytes(before.begin() + 8, before.begin() + kHeaderLength));
  // Record 4 was deleted in the first round and restored in the second, so all eleven old records
  // must equal their first state.
  EXPECT_EQ(Bytes(after.begin() + kHeaderLength, after.begin() + offset_of(kSmallCount + 1)),
            Bytes(before.begin() + kHeaderLength, before.begin() + offset_of(kSmallCount + 1)));
  EXPECT_EQ(after.back(), 0x1A);

  std::unique_ptr<Table> reopened;
  ASSERT_EQ(Table::open(path_, Access::read_only, &reopened), DB_OK);
  EXPECT_EQ(reopened->record_count(), kSmallCount + 2);
  EXPECT_EQ(record_of(*reopened, kSmallCount + 1), agenda_record("WEEKLY"));
  EXPECT_EQ(record_of(*reopened, kSmallCount + 2), agenda_record("YEARLY"));
  EXPECT_EQ(record_of(*reopened, 4)[0], ' ');
}

TEST_F(SmallTableTest, AbandonedChangesAreForgotten) {
  Bytes before = read_bytes(path_);
  std::uint32_t recno = 0;
  ASSERT_EQ(table_->append_record(agenda_record("WEEKLY"), &recno), DB_OK);
  ASSERT_EQ(table_->set_deleted(1, true), DB_OK);
  // Here no commit was prepared or written, so clearing drops the changes: the count falls back to
  // 11, and the number handed out for the new record names nothing any more.
  table_->clear_changes();
  EXPECT_FALSE(table_->changed());
  EXPECT_EQ(table_->record_count(), kSmallCount);
  EXPECT_EQ(record_of(*table_, 1)[0], ' ');
  Bytes record(kRecordLength);
  EXPECT_EQ(table_->read_record(recno, record), DB_ERR_DAMAGED);
  EXPECT_EQ(read_bytes(path_), before);
}

TEST(TableCommit, CutsBytesPastTheCountAndRestoresTheEndMarker) {
  struct Case {
    const char* what;
    void (*mutate)(Bytes&);
  };
  const Case cases[] = {
      {"no 1A", [](Bytes& b) { b.pop_back(); }},
      {"junk after the 1A", [](Bytes& b) { b.insert(b.end(), 500, 'x'); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = write_small_table(dir, c.mutate);
    // The size is taken before the table is opened: 2113 bytes without the marker, 2614 with 500
    // bytes of junk.
    const std::uint64_t written = fs::file_size(path);
    std::unique_ptr<Table> table;
    ASSERT_EQ(Table::open(path, Access::read_write, &table), DB_OK) << c.what;
    ASSERT_EQ(table->set_deleted(1, true), DB_OK);
    FileChange change;
    ASSERT_EQ(table->prepare_commit(Date{2026, 3, 4}, &change), DB_OK);
    EXPECT_EQ(change.original_size, written) << c.what;
    // No record is added, so the last region is the end marker alone, at 2113. It extends the
    // shorter file by a byte, and in the longer one the truncation to 2114 then removes the junk.
    EXPECT_EQ(change.regions.back().offset, kHeaderLength + kSmallCount * kRecordLength);
    EXPECT_EQ(Bytes(change.regions.back().data.begin(), change.regions.back().data.end()),
              Bytes{0x1A})
        << c.what;
    apply(change);
    table.reset();
    Bytes after = read_bytes(path);
    EXPECT_EQ(after.size(), kHeaderLength + kSmallCount * kRecordLength + 1) << c.what;
    EXPECT_EQ(after.back(), 0x1A) << c.what;
  }
}

TEST(TableCommit, KeepsTheYearConventionTheFileShows) {
  struct Case {
    std::uint8_t stored_year;
    Date today;
    std::uint8_t written_year;
  };
  // A stored year of 100 or more is taken as counted from 1900, a smaller one as the last two
  // digits. So 2000 is written as 0 over 99 but as 100 over 100, and a stored 0 counts as two
  // digits, giving 31 for 2031.
  const Case cases[] = {
      {126, {2026, 5, 6}, 126},
      {26, {2026, 5, 6}, 26},
      {99, {2000, 1, 1}, 0},
      {100, {2000, 1, 1}, 100},
      {0, {2031, 1, 1}, 31},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = write_small_table(dir, [&](Bytes& b) { b[1] = c.stored_year; });
    std::unique_ptr<Table> table;
    ASSERT_EQ(Table::open(path, Access::read_write, &table), DB_OK);
    ASSERT_EQ(table->set_deleted(1, true), DB_OK);
    FileChange change;
    ASSERT_EQ(table->prepare_commit(c.today, &change), DB_OK);
    ASSERT_EQ(change.regions.front().offset, 1u);
    EXPECT_EQ(change.regions.front().data[0], c.written_year)
        << "stored " << int(c.stored_year) << ", year " << c.today.year;
    EXPECT_EQ(change.regions.front().data[1], c.today.month);
    EXPECT_EQ(change.regions.front().data[2], c.today.day);
  }
}

TEST(TableCommit, RefusesADateTheFileCannotHold) {
  TempDir dir;
  std::string path = write_small_table(dir);
  std::unique_ptr<Table> table;
  ASSERT_EQ(Table::open(path, Access::read_write, &table), DB_OK);
  ASSERT_EQ(table->set_deleted(1, true), DB_OK);
  FileChange change;
  // The fixture counts years from 1900 in one byte, so 1899 would be -1 and 2156 would be 256;
  // 2155 is the last year that fits. The other two dates have a month and a day out of range.
  for (const Date& date : {Date{2026, 13, 1}, Date{2026, 1, 0}, Date{1899, 1, 1}, Date{2156, 1, 1}}) {
    EXPECT_EQ(table->prepare_commit(date, &change), DB_ERR_ARGUMENT) << date.year;
  }
}

TEST(TableCreate, WritesAnEmptyTableThatOpensAndTakesRecords) {
  TempDir dir;
  std::string path = dir.file(kTableFile);
  ASSERT_EQ(Table::create(path, agenda_layout(), Date{2026, 3, 5}), DB_OK);

  // Byte for byte what the fixtures' writer makes, date and count aside.
  Bytes created = read_bytes(path);
  Bytes expected = read_bytes(fixture_path("empty", kTableFile));
  // The new table has no records, like the empty fixture, so only the three date bytes need
  // adjusting: 126, 3 and 5 for 5 March 2026.
  expected[1] = 126;
  expected[2] = 3;
  expected[3] = 5;
  EXPECT_EQ(created, expected);
  ASSERT_EQ(created.size(), kHeaderLength + 1u);
  EXPECT_EQ(created[kHeaderLength - 2], 0x0D);
  EXPECT_EQ(created[kHeaderLength - 1], 0x00);
  EXPECT_EQ(created[kHeaderLength], 0x1A);

  std::unique_ptr<Table> table;
  ASSERT_EQ(Table::open(path, Access::read_write, &table), DB_OK);
  EXPECT_EQ(table->record_count(), 0u);
  ASSERT_EQ(table->fields().size(), agenda_layout().size());
  for (std::size_t i = 0; i < agenda_layout().size(); ++i) {
    EXPECT_EQ(table->fields()[i].name, agenda_layout()[i].name);
    EXPECT_EQ(table->fields()[i].type, agenda_layout()[i].type);
    EXPECT_EQ(table->fields()[i].length, agenda_layout()[i].length);
  }
  std::uint32_t recno = 0;
  ASSERT_EQ(table->append_record(agenda_record("DAILY"), &recno), DB_OK);
  FileChange change;
  ASSERT_EQ(table->prepare_commit(Date{2026, 3, 6}, &change), DB_OK);
  apply(change);
  // The writing table is closed before the file is opened again, so the record is read from the
  // file and not from held-back changes.
  table.reset();
  ASSERT_EQ(Table::open(path, Access::read_only, &table), DB_OK);
  EXPECT_EQ(table->record_count(), 1u);
  EXPECT_EQ(record_of(*table, 1), agenda_record("DAILY"));
}

TEST(TableCreate, RefusesBadLayoutsAndExistingFiles) {
  TempDir dir;
  std::string path = dir.file(kTableFile);
  EXPECT_EQ(Table::create(path, {}, Date{2026, 1, 1}), DB_ERR_ARGUMENT);
  // Eleven characters leave no room for the NUL in the 11-byte name; the ten of TENBYTESXX below
  // are the most that fit.
  const std::vector<FieldSpec> long_name = {{"ELEVENBYTES", 'C', 5, 0}};
  EXPECT_EQ(Table::create(path, long_name, Date{2026, 1, 1}), DB_ERR_ARGUMENT);
  const std::vector<FieldSpec> no_length = {{"NAME", 'C', 0, 0}};
  EXPECT_EQ(Table::create(path, no_length, Date{2026, 1, 1}), DB_ERR_ARGUMENT);
  // A refused layout must not leave a file behind, or the valid create that follows would fail
  // because the path exists.
  EXPECT_FALSE(file_exists(path));

  const std::vector<FieldSpec> ten_bytes = {{"TENBYTESXX", 'C', 5, 0}};
  ASSERT_EQ(Table::create(path, ten_bytes, Date{2026, 1, 1}), DB_OK);
  EXPECT_EQ(Table::create(path, agenda_layout(), Date{2026, 1, 1}), DB_ERR_EXISTS);
  std::unique_ptr<Table> table;
  ASSERT_EQ(Table::open(path, Access::read_only, &table), DB_OK);
  // The refused second create must not have touched the file, which still has the field of the
  // first.
  EXPECT_EQ(table->fields().front().name, "TENBYTESXX");
}

}  // namespace
}  // namespace xbase
