// Tests of the structural check: every fixture checks clean, each kind of
// damage, made by patching bytes of a copy of a fixture, is named by a fault
// line, and arbitrary damage never crashes the check. Also runs the
// independent reader scripts on the fixtures against records.txt, which ties
// the fixtures, the readers and the check's notion of order together.
#include "xbase/check/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace xbase {
namespace {

using namespace test_support;

const std::string kReaders = TWOKLEN_READERS;
constexpr std::uint32_t kRecordLength = 157;
constexpr std::uint32_t kHeaderLength = 386;
constexpr std::uint32_t kLargeRoot = 604160;

// Byte offset in the index file of the item named by offset table entry i of a page.
std::size_t item_of(const Bytes& index, std::uint32_t page, int i) {
  return page + get_u16(index, page + 2 + 2 * i);
}

// Appends a copy of record 1 (flag byte `flag`) to a table and raises its count.
void append_record(Bytes& table, std::uint8_t flag) {
  const std::uint32_t count = table[4] | (table[5] << 8) | (table[6] << 16) | (table[7] << 24);
  Bytes record(table.begin() + kHeaderLength,
                                   table.begin() + kHeaderLength + kRecordLength);
  record[0] = flag;
  table.resize(kHeaderLength + std::size_t{count} * kRecordLength);  // drops the 1A
  table.insert(table.end(), record.begin(), record.end());
  table.push_back(0x1A);
  put_u32(table, 4, count + 1);
}

bool has_fault(const CheckReport& report, const std::string& text) {
  return std::any_of(report.faults.begin(), report.faults.end(),
                     [&](const std::string& f) { return f.find(text) != std::string::npos; });
}

std::string all_faults(const CheckReport& report) {
  std::string out;
  for (const auto& f : report.faults) out += f + "\n";
  return out;
}

// A damage: changes the bytes of a copied table and index.
using Damage = std::function<void(Bytes& table, Bytes& index)>;

// Applies `damage` to the table and index copied into `dir`.
void damage_copy(const TempDir& dir, const Damage& damage) {
  Bytes table = read_bytes(dir.file(kTableFile));
  Bytes index = read_bytes(dir.file(kIndexFile));
  damage(table, index);
  write_bytes(dir.file(kTableFile), table);
  write_bytes(dir.file(kIndexFile), index);
}

// The check of the pair copied into `dir`.
status_t check_copy(const TempDir& dir, CheckReport* report) {
  return check_pair(dir.file(kTableFile), dir.file(kIndexFile), report);
}

struct CleanCase {
  const char* fixture;
  std::uint64_t records;
  std::uint32_t depth;
  std::uint64_t tree_pages;
};

TEST(CheckTest, EveryFixtureChecksClean) {
  const CleanCase cases[] = {
      {"empty", 0, 1, 1},   {"small", 11, 1, 1},     {"dups", 17, 1, 1},
      {"highbytes", 23, 1, 1}, {"large", 20000, 3, 590},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    CheckReport report;
    ASSERT_EQ(check_pair(fixture_path(c.fixture, kTableFile), fixture_path(c.fixture, kIndexFile),
                         &report),
              DB_OK);
    EXPECT_TRUE(report.faults.empty()) << all_faults(report);
    EXPECT_TRUE(report.notes.empty());
    EXPECT_EQ(report.records, c.records);
    EXPECT_EQ(report.entries, c.records);
    EXPECT_EQ(report.deleted_records, 0u);
    EXPECT_EQ(report.entries_of_deleted, 0u);
    EXPECT_EQ(report.depth, c.depth);
    EXPECT_EQ(report.tree_pages, c.tree_pages);
    EXPECT_EQ(report.free_pages, 0u);
  }
}

struct DamageCase {
  const char* name;
  const char* fixture;
  Damage damage;
  const char* fault;  // a fault line must contain this
};

const DamageCase kDamageCases[] = {
    {"count above max", "small",
     [](auto&, auto& index) { put_u16(index, 1024, 40); },
     "page 1024: count 40 above max 34"},
    {"offset table entry off a slot start", "small",
     [](auto&, auto& index) { put_u16(index, 1024 + 2 + 2 * 5, 80); },
     "page 1024: offset table entry 5 names slot 80, not a slot start"},
    {"offset table names a slot twice", "small",
     [](auto&, auto& index) { put_u16(index, 1024 + 2 + 2 * 1, get_u16(index, 1024 + 2)); },
     "page 1024: offset table names slot 72 twice"},
    {"key order broken by swapped entries", "small",
     [](auto&, auto& index) {
       const std::uint16_t first = get_u16(index, 1024 + 2);
       put_u16(index, 1024 + 2, get_u16(index, 1024 + 4));
       put_u16(index, 1024 + 4, first);
     },
     "entry 2 (page 1024 slot 0): key/record order not ascending"},
    {"equal keys out of record order", "dups",
     [](auto&, auto& index) {
       // Entries 2 and 3 are DAILY headers with equal keys: swap them.
       const std::uint16_t second = get_u16(index, 1024 + 2 + 2);
       put_u16(index, 1024 + 2 + 2, get_u16(index, 1024 + 2 + 4));
       put_u16(index, 1024 + 2 + 4, second);
     },
     "key/record order not ascending"},
    {"child outside the file", "large",
     [](auto&, auto& index) { put_u32(index, item_of(index, kLargeRoot, 0), 1024 * 5000); },
     "child of entry 0 offset 5120000 outside the file"},
    {"child not on a page boundary", "large",
     [](auto&, auto& index) { put_u32(index, item_of(index, kLargeRoot, 3), 36865); },
     "child of entry 3 offset 36865 not on a page boundary"},
    {"child naming the header page", "large",
     [](auto&, auto& index) { put_u32(index, item_of(index, 36864, 7), 0); },
     "page 36864: mixes zero and non-zero children"},
    {"page cycle: child names the root", "large",
     [](auto&, auto& index) { put_u32(index, item_of(index, 36864, 2), kLargeRoot); },
     "names page 604160, already reached"},
    {"root outside the file", "small",
     [](auto&, auto& index) { put_u32(index, 4, 8192); },
     "root offset 8192 outside the file"},
    {"mixed children in a leaf", "small",
     [](auto&, auto& index) { put_u32(index, item_of(index, 1024, 4), 1024); },
     "page 1024: mixes zero and non-zero children"},
    {"leaves at different depths", "large",
     // The root's first child becomes a leaf of the level below.
     [](auto&, auto& index) { put_u32(index, item_of(index, kLargeRoot, 0), 1024); },
     "leaves at depths 2 and 3"},
    {"count below half page", "large",
     [](auto&, auto& index) { put_u16(index, 1024, 10); },
     "page 1024: count 10 below half page 17"},
    {"page lost: file grown by one page", "small",
     [](auto&, auto& index) { index.resize(index.size() + 1024, 0); },
     "page 2048 is neither in the tree nor on the free chain"},
    {"free chain cycle", "small",
     [](auto&, auto& index) {
       Bytes page(1024, 0);
       put_u16(page, 2, 72);  // entry 0 names the first slot
       put_u32(page, 72, 2048);  // whose child links back to this page
       index.insert(index.end(), page.begin(), page.end());
       put_u32(index, 8, 2048);
     },
     "free chain: cycle at page 2048"},
    {"free chain runs into the tree", "small",
     [](auto&, auto& index) { put_u32(index, 8, 1024); },
     "free chain: page 1024 is also in the tree"},
    {"entry names a record beyond count", "small",
     [](auto&, auto& index) { put_u32(index, item_of(index, 1024, 0) + 4, 999); },
     "names record 999 beyond count 11"},
    {"entry names record 0", "small",
     [](auto&, auto& index) { put_u32(index, item_of(index, 1024, 0) + 4, 0); },
     "names record 0 beyond count 11"},
    {"live record not indexed", "small",
     [](auto& table, auto&) { append_record(table, ' '); },
     "record 12 (live) not indexed"},
    {"record indexed twice", "small",
     // Entry 1 names record 3; make it name record 1, which entry 0 names.
     [](auto&, auto& index) { put_u32(index, item_of(index, 1024, 1) + 4, 1); },
     "record 1 indexed 2 times"},
    {"key mismatch", "small",
     [](auto& table, auto&) { table.at(kHeaderLength + 4 * kRecordLength + 1) = 'X'; },
     "entry for record 5: key does not match AGENDA+ID+ORDER of the record"},
    {"key mismatch in the large tree", "large",
     // A byte of the ID field of record 12345.
     [](auto& table, auto&) { table.at(kHeaderLength + 12344 * kRecordLength + 12) ^= 0x01; },
     "entry for record 12345: key does not match"},
    {"table shorter than its count", "small",
     [](auto& table, auto&) { table.resize(kHeaderLength + 5 * kRecordLength); },
     "table: header counts 11 records, the file holds 5"},
    {"bad deletion flag", "small",
     [](auto& table, auto&) { table.at(kHeaderLength + 2 * kRecordLength) = 'x'; },
     "record 3: deletion flag 120 is neither blank nor '*'"},
};

TEST(CheckTest, EachDamageIsNamed) {
  for (const auto& c : kDamageCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copy_fixture(c.fixture, dir);
    damage_copy(dir, c.damage);
    CheckReport report;
    ASSERT_EQ(check_copy(dir, &report), DB_OK);
    EXPECT_TRUE(has_fault(report, c.fault)) << "expected \"" << c.fault << "\" in\n"
                                            << all_faults(report);
    // A rebuilt index mends every fault but those of the table itself.
    const std::string fault = c.fault;
    const bool of_table = fault.starts_with("table:") || fault.find("deletion flag") != fault.npos;
    EXPECT_EQ(report.table_faults > 0, of_table) << all_faults(report);
  }
}

TEST(CheckTest, EntriesOfDeletedRecordsAreNotesNotFaults) {
  TempDir dir;
  copy_fixture("small", dir);
  damage_copy(dir, [](auto& table, auto&) {
    table.at(kHeaderLength + 2 * kRecordLength) = '*';  // record 3 keeps its entry
    append_record(table, '*');                          // record 12 has none
  });
  CheckReport report;
  ASSERT_EQ(check_copy(dir, &report), DB_OK);
  EXPECT_TRUE(report.faults.empty()) << all_faults(report);
  EXPECT_EQ(report.records, 12u);
  EXPECT_EQ(report.deleted_records, 2u);
  EXPECT_EQ(report.entries, 11u);
  EXPECT_EQ(report.entries_of_deleted, 1u);
  EXPECT_EQ(report.table_faults, 0u);
}

TEST(CheckTest, FreeChainPagesAreCounted) {
  TempDir dir;
  copy_fixture("small", dir);
  damage_copy(dir, [](auto&, auto& index) {
    // Two free pages, 3072 -> 2048 -> end, the link in the slot entry 0 names.
    for (std::uint32_t next : {0u, 2048u}) {
      Bytes page(1024, 0);
      put_u16(page, 2, 99);
      put_u32(page, 99, next);
      index.insert(index.end(), page.begin(), page.end());
    }
    put_u32(index, 8, 3072);
  });
  CheckReport report;
  ASSERT_EQ(check_copy(dir, &report), DB_OK);
  EXPECT_TRUE(report.faults.empty()) << all_faults(report);
  EXPECT_EQ(report.free_pages, 2u);
}

TEST(CheckTest, UnknownKeyExpressionSkipsKeyComparison) {
  TempDir dir;
  copy_fixture("small", dir);
  damage_copy(dir, [](auto& table, auto& index) {
    const char expression[] = "UPPER(AGENDA)+ID";
    std::copy(std::begin(expression), std::end(expression), index.begin() + 22);
    table.at(kHeaderLength + 4 * kRecordLength + 1) = 'X';  // would be a key mismatch
  });
  CheckReport report;
  ASSERT_EQ(check_copy(dir, &report), DB_OK);
  EXPECT_TRUE(report.faults.empty()) << all_faults(report);
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_NE(report.notes[0].find("not understood"), std::string::npos);
}

TEST(CheckTest, KeyExpressionIsCaseInsensitiveAndTrimmed) {
  TempDir dir;
  copy_fixture("small", dir);
  damage_copy(dir, [](auto&, auto& index) {
    const char expression[] = " agenda + Id+order ";
    std::copy(std::begin(expression), std::end(expression), index.begin() + 22);
  });
  CheckReport report;
  ASSERT_EQ(check_copy(dir, &report), DB_OK);
  EXPECT_TRUE(report.faults.empty()) << all_faults(report);
  EXPECT_TRUE(report.notes.empty());
}

TEST(CheckTest, FilesThatAreNotATableOrAnIndexAreRefused) {
  struct Case {
    const char* name;
    Damage damage;
    status_t status;
  };
  const Case cases[] = {
      {"table version", [](auto& table, auto&) { table[0] = 0x30; }, DB_ERR_NOT_TABLE},
      {"table header length beyond the file",
       [](auto& table, auto&) { put_u16(table, 8, 60000); }, DB_ERR_NOT_TABLE},
      {"table fields without terminator",
       [](auto& table, auto&) { table[kHeaderLength - 2] = 0; }, DB_ERR_NOT_TABLE},
      {"table too short", [](auto& table, auto&) { table.resize(40); }, DB_ERR_NOT_TABLE},
      {"index signature", [](auto&, auto& index) { put_u16(index, 0, 5); }, DB_ERR_NOT_INDEX},
      {"index signature with a FOR condition",
       [](auto&, auto& index) { put_u16(index, 0, 7); }, DB_ERR_UNSUPPORTED},
      {"index item size", [](auto&, auto& index) { put_u16(index, 12, 40); }, DB_ERR_NOT_INDEX},
      {"index max too large for a page",
       [](auto&, auto& index) { put_u16(index, 18, 60); }, DB_ERR_NOT_INDEX},
      {"index of one page", [](auto&, auto& index) { index.resize(1024); }, DB_ERR_NOT_INDEX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    copy_fixture("small", dir);
    damage_copy(dir, c.damage);
    CheckReport report;
    EXPECT_EQ(check_copy(dir, &report), c.status);
  }
  CheckReport report;
  EXPECT_EQ(check_pair("/nonexistent/agen40.DBF", "/nonexistent/agendas.NTX", &report),
            DB_ERR_MISSING);
}

// Random byte damage to the index pages and the table: the check must finish
// and report without reading outside the files (the sanitizers watch that).
TEST(CheckTest, RandomDamageNeverCrashes) {
  const std::pair<const char*, int> runs[] = {{"small", 300}, {"large", 20}};
  for (const auto& [fixture, rounds] : runs) {
    SCOPED_TRACE(fixture);
    TempDir dir;
    copy_fixture(fixture, dir);
    const Bytes table_bytes = read_bytes(dir.file(kTableFile));
    const Bytes index_bytes = read_bytes(dir.file(kIndexFile));
    std::mt19937 random(12345);
    for (int round = 0; round < rounds; ++round) {
      auto table = table_bytes;
      auto index = index_bytes;
      const int patches = 1 + static_cast<int>(random() % 40);
      for (int p = 0; p < patches; ++p) {
        // Mostly the index past its header, now and then anywhere.
        const bool in_table = random() % 8 == 0;
        auto& bytes = in_table ? table : index;
        const std::size_t low = in_table || random() % 4 == 0 ? 0 : 1024;
        bytes[low + random() % (bytes.size() - low)] = static_cast<std::uint8_t>(random());
      }
      write_bytes(dir.file(kTableFile), table);
      write_bytes(dir.file(kIndexFile), index);
      CheckReport report;
      const status_t status = check_copy(dir, &report);
      EXPECT_TRUE(status == DB_OK || status == DB_ERR_NOT_TABLE || status == DB_ERR_NOT_INDEX ||
                  status == DB_ERR_UNSUPPORTED)
          << status;
      EXPECT_LE(report.faults.size(), 1001u);
    }
  }
}

TEST(CheckTest, FaultOutputIsCapped) {
  TempDir dir;
  copy_fixture("large", dir);
  damage_copy(dir, [](auto&, auto& index) {
    put_u32(index, 4, 1024);  // root is now one leaf: 589 pages lost, 19966 records unindexed
  });
  CheckReport report;
  ASSERT_EQ(check_copy(dir, &report), DB_OK);
  ASSERT_EQ(report.faults.size(), 1001u);
  EXPECT_EQ(report.faults.back().rfind("... ", 0), 0u);
  EXPECT_NE(report.faults.back().find(" more faults"), std::string::npos);
}

// --- The independent reader scripts -------------------------------------

// The reader scripts as shell command prefixes; the file to read follows.
const std::string kNtxWalk = "perl " + kReaders + "/ntx_walk.pl ";
const std::string kDbfDump = "/usr/bin/python3 " + kReaders + "/dbf_dump.py ";

bool available(const std::string& probe) {
  std::string ignored;
  return run_command(probe + " >/dev/null 2>&1", &ignored);
}

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

// records.txt without its comment lines.
std::vector<std::string> record_lines(const std::string& fixture) {
  std::ifstream in(fixture_path(fixture, "records.txt"), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

// The index listing records.txt implies: key AGENDA(10)+ID(8)+ORDER(1) as
// hex with the record number, in (key, record number) order.
std::string expected_walk(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::size_t>> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto fields = split_fields(lines[i]);
    std::string agenda = fields.at(0), id = fields.at(2);
    agenda.resize(10, ' ');
    id.resize(8, ' ');
    const char order = fields.at(7).empty() ? ' ' : static_cast<char>(std::stoi(fields.at(7)));
    entries.emplace_back(agenda + id + order, i + 1);
  }
  // std::string compares as unsigned bytes through char_traits<char>.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& [key, recno] : entries) out += listing_line(key, recno);
  return out;
}

const char* const kFixtureNames[] = {"empty", "small", "dups", "highbytes", "large"};

TEST(ReaderScriptsTest, NtxWalkListsTheOrderRecordsImply) {
  if (!available("perl -MXBase::Index -e 1")) GTEST_SKIP() << "perl XBase not importable";
  for (const char* fixture : kFixtureNames) {
    SCOPED_TRACE(fixture);
    std::string out;
    ASSERT_TRUE(run_command(kNtxWalk + fixture_path(fixture, kIndexFile) + " 2>/dev/null", &out));
    EXPECT_EQ(out, expected_walk(record_lines(fixture)));
  }
}

TEST(ReaderScriptsTest, NtxWalkPrefixFindsFirstEntryAtOrAbove) {
  if (!available("perl -MXBase::Index -e 1")) GTEST_SKIP() << "perl XBase not importable";
  const std::string script = kNtxWalk + fixture_path("small", kIndexFile) + " ";
  std::string out;
  ASSERT_TRUE(run_command(script + "4e45575320", &out));  // "NEWS "
  EXPECT_EQ(out, "4e455753202020202020202020202020202020 2\n");
  ASSERT_TRUE(run_command(script + "4441494c592020202020485542202020202003", &out));  // DAILY HUB 3
  EXPECT_EQ(out, "4441494c592020202020485542202020202003 6\n");
}

TEST(ReaderScriptsTest, DbfDumpReproducesRecords) {
  if (!available("/usr/bin/python3 -c 'import dbfread'")) GTEST_SKIP() << "dbfread not importable";
  for (const char* fixture : kFixtureNames) {
    SCOPED_TRACE(fixture);
    std::string out;
    ASSERT_TRUE(run_command(kDbfDump + fixture_path(fixture, kTableFile), &out));
    std::string expected;
    for (const auto& line : record_lines(fixture)) expected += line + "\n";
    EXPECT_EQ(out, expected);
  }
}

TEST(ReaderScriptsTest, DbfDumpMarksDeletedRecords) {
  if (!available("/usr/bin/python3 -c 'import dbfread'")) GTEST_SKIP() << "dbfread not importable";
  TempDir dir;
  copy_fixture("small", dir);
  damage_copy(dir, [](auto& table, auto&) {
    table.at(kHeaderLength + 2 * kRecordLength) = '*';  // record 3
  });
  std::string out;
  ASSERT_TRUE(run_command(kDbfDump + dir.file(kTableFile), &out));
  auto lines = record_lines("small");
  lines[2] = "*" + lines[2];
  std::string expected;
  for (const auto& line : lines) expected += line + "\n";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace xbase
