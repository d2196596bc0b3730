// The NTX signature word: which flags are kept, which refused and how the
// refusal reads; that an index with the extended-lock flag opens, changes
// and is rebuilt with its word as it was; that the check agrees.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "xbase/check/check.h"
#include "xbase/format/ntx.h"
#include "xbase/format/ntx_build.h"
#include "xbase/format/ntx_signature.h"
#include "xbase/journal/journal.h"

#include "test_support.h"

using namespace xbase;
using namespace test_support;

namespace {

struct WordCase {
  std::uint16_t word;
  status_t status;
  std::uint16_t kept;
  std::uint16_t refused;
  const char* refusal;  // what ntx_signature_refusal() says
};

TEST(NtxSignature, ParsesEveryKindOfWord) {
  const WordCase cases[] = {
      {0x0006, DB_OK, 0, 0, ""},
      {0x0003, DB_OK, 0, 0, ""},
      {0x0016, DB_OK, 0x10, 0, ""},
      {0x0007, DB_ERR_UNSUPPORTED, 0, 0x01,
       "signature 0x0007: flag 0x01 (a FOR condition) is not supported"},
      {0x000E, DB_ERR_UNSUPPORTED, 0, 0x08,
       "signature 0x000E: flag 0x08 (a partial index) is not supported"},
      {0x0017, DB_ERR_UNSUPPORTED, 0x10, 0x01,
       "signature 0x0017: flag 0x01 (a FOR condition) is not supported"},
      {0x001F, DB_ERR_UNSUPPORTED, 0x10, 0x09,
       "signature 0x001F: flags 0x01 (a FOR condition), 0x08 (a partial index) are not supported"},
      {0x0026, DB_ERR_UNSUPPORTED, 0, 0x20,
       "signature 0x0026: flag 0x20 (reserved, meaning unknown) is not supported"},
      {0x0086, DB_ERR_UNSUPPORTED, 0, 0x80,
       "signature 0x0086: flag 0x80 (reserved, meaning unknown) is not supported"},
      {0x0106, DB_ERR_UNSUPPORTED, 0, 0x0100,
       "signature 0x0106: flag 0x0100 (reserved, meaning unknown) is not supported"},
      // Not NTX signatures at all: no flag to name.
      {0x0000, DB_ERR_NOT_INDEX, 0, 0, ""},
      {0x0005, DB_ERR_NOT_INDEX, 0, 0, ""},
      {0x0013, DB_ERR_NOT_INDEX, 0, 0, ""},
      {0x0099, DB_ERR_NOT_INDEX, 0, 0, ""},
      {0x0600, DB_ERR_NOT_INDEX, 0, 0, ""},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.word);
    const NtxSignature parsed = parse_ntx_signature(c.word);
    EXPECT_EQ(parsed.status, c.status);
    if (c.status != DB_ERR_NOT_INDEX) {
      EXPECT_EQ(parsed.kept_flags, c.kept);
      EXPECT_EQ(parsed.refused_flags, c.refused);
    }
    EXPECT_EQ(ntx_signature_refusal(c.word), c.refusal);
  }
}

TEST(NtxSignature, NewWordsCarryOnlyKeptFlags) {
  EXPECT_EQ(ntx_signature_with(0), 0x0006);
  EXPECT_EQ(ntx_signature_with(0x10), 0x0016);
  EXPECT_EQ(ntx_signature_with(0x11), 0x0016);
  EXPECT_EQ(ntx_signature_note(0x0016),
            "signature 0x0016: flag 0x10 (the extended lock) is kept on every write");
  EXPECT_EQ(ntx_signature_note(0x0006), "");
  EXPECT_EQ(ntx_signature_note(0x0007), "");
}

std::uint16_t signature_of(const std::string& path) { return get_u16(read_bytes(path), 0); }

// A copy of small's index with another signature word.
std::string patched_small(const TempDir& dir, std::uint16_t word) {
  Bytes bytes = read_bytes(fixture_path("small", kIndexFile));
  put_u16(bytes, 0, word);
  const std::string path = dir.file("x.ntx");
  write_bytes(path, bytes);
  return path;
}

TEST(NtxSignature, IndexRefusesWithTheFlagNamed) {
  TempDir dir;
  std::unique_ptr<Index> index;
  std::string refusal;
  EXPECT_EQ(Index::open(patched_small(dir, 0x0007), Access::read_only, &index, &refusal),
            DB_ERR_UNSUPPORTED);
  EXPECT_EQ(refusal, "signature 0x0007: flag 0x01 (a FOR condition) is not supported");
  refusal = "stale";
  EXPECT_EQ(Index::open(patched_small(dir, 0x0005), Access::read_only, &index, &refusal),
            DB_ERR_NOT_INDEX);
  EXPECT_EQ(refusal, "");
}

// The extended-lock fixture is small with 16 00 for 06 00: it reads alike,
// and a committed change leaves the word as it was.
TEST(NtxSignature, ExtendedLockIndexReadsAndWritesAsPlainAndKeepsItsWord) {
  TempDir dir;
  copy_fixture("extlock", dir);
  std::unique_ptr<Index> plain, index;
  ASSERT_EQ(Index::open(fixture_path("small", kIndexFile), Access::read_only, &plain), DB_OK);
  ASSERT_EQ(Index::open(dir.file(kIndexFile), Access::read_write, &index), DB_OK);
  EXPECT_EQ(plain->signature_flags(), 0);
  EXPECT_EQ(index->signature_flags(), kNtxExtendedLockFlag);
  IndexEntry a, b;
  while (plain->next(&a) == DB_OK) {
    ASSERT_EQ(index->next(&b), DB_OK);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.recno, b.recno);
  }
  EXPECT_EQ(index->next(&b), DB_END);

  ASSERT_EQ(index->add("DAILY     HUB     \x07", 12), DB_OK);
  std::vector<FileChange> changes(1);
  ASSERT_EQ(index->prepare_commit(&changes[0]), DB_OK);
  ASSERT_EQ(commit(changes, nullptr), DB_OK);
  index.reset();
  EXPECT_EQ(signature_of(dir.file(kIndexFile)), 0x0016);
  EXPECT_EQ(get_u16(read_bytes(dir.file(kIndexFile)), 2), 2);  // the update counter moved on
}

TEST(NtxSignature, BuildsWriteTheKeptFlags) {
  TempDir dir;
  IndexSpec layout{"AGENDA+ID+ORDER", 19, false};
  ASSERT_EQ(Index::create(dir.file("plain.ntx"), layout), DB_OK);
  EXPECT_EQ(signature_of(dir.file("plain.ntx")), 0x0006);

  layout.signature_flags = kNtxExtendedLockFlag;
  ASSERT_EQ(build_index(dir.file("built.ntx"), layout, {{std::string(19, 'A'), 1}}, 1), DB_OK);
  EXPECT_EQ(signature_of(dir.file("built.ntx")), 0x0016);

  BulkIndexBuilder builder(layout, dir.file("scratch"), 2);
  const std::string key(19, 'B');
  for (std::uint32_t recno = 1; recno <= 5; ++recno)
    ASSERT_EQ(builder.add(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                          recno),
              DB_OK);
  File file;
  ASSERT_EQ(File::create(dir.file("bulk.ntx"), &file), DB_OK);
  std::uint64_t entries = 0;
  ASSERT_EQ(builder.write(&file, 3, &entries), DB_OK);
  file.close();
  EXPECT_EQ(entries, 5u);
  EXPECT_EQ(signature_of(dir.file("bulk.ntx")), 0x0016);
  std::unique_ptr<Index> index;
  ASSERT_EQ(Index::open(dir.file("bulk.ntx"), Access::read_only, &index), DB_OK);
  EXPECT_EQ(index->signature_flags(), kNtxExtendedLockFlag);
}

TEST(NtxSignature, CheckAcceptsAndRefusesTheSameWords) {
  CheckReport report;
  ASSERT_EQ(check_pair(fixture_path("extlock", kTableFile), fixture_path("extlock", kIndexFile),
                       &report),
            DB_OK);
  EXPECT_TRUE(report.faults.empty());
  EXPECT_EQ(report.entries, 11u);
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0], ntx_signature_note(0x0016));

  for (std::uint16_t word : {0x0007, 0x000E, 0x0026}) {
    SCOPED_TRACE(word);
    TempDir dir;
    CheckReport refused;
    EXPECT_EQ(check_pair(fixture_path("small", kTableFile), patched_small(dir, word), &refused),
              DB_ERR_UNSUPPORTED);
    EXPECT_EQ(refused.index_refusal, ntx_signature_refusal(word));
  }
}

}  // namespace
