// Tests of how the commit saves the originals of many regions: regions that
// lie close together share one read, and whatever the layout (one-byte
// flags a record apart, as regions or as one-byte changes, gaps wider than a
// shared read reaches, a region larger than one shared read, overlaps,
// regions out of order, originals the caller hands in, a region reaching
// past the file's end), a commit must leave the bytes the changes make, and
// one that fails at its commit mark must put back exactly the bytes that
// were there.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"

namespace xbase {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFileSize = 300 * 1024;

// How the flags a record apart are handed to the commit.
enum class Flags {
  regions,
  bytes,               // one-byte changes, apart from the regions
  bytes_under_region,  // the same, and one more under a region, which wins
};

class JournalSpansTest : public ::testing::TestWithParam<Flags> {
 protected:
  void SetUp() override {
    path_ = dir_.file("data.bin");
    before_.resize(kFileSize);
    for (std::size_t i = 0; i < kFileSize; ++i)
      before_[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xFF);
  }
  void TearDown() override { set_fault(FaultMode::fail, 0); }

  // The file as it was, and no journal: each commit starts the same way.
  void write_before() const {
    test_support::write_bytes(path_, before_);
    std::filesystem::remove(journal_path(dir_.path()));
  }
  Bytes read_file() const { return test_support::read_bytes(path_); }

  // The changes of the commit and, in *after, the file they make.
  void make_change(FileChange* change, Bytes* after) const {
    std::vector<Region>& out = change->regions;
    auto add = [&](std::uint64_t offset, Bytes data, bool give_original) {
      Region region{offset, storage_.emplace_back(data), {}};
      if (give_original) {
        const std::size_t inside = std::min<std::size_t>(data.size(), kFileSize - offset);
        region.original = std::span(before_).subspan(offset, inside);
      }
      if (after->size() < offset + data.size()) after->resize(offset + data.size());
      std::copy(data.begin(), data.end(), after->begin() + static_cast<std::ptrdiff_t>(offset));
      out.push_back(std::move(region));
    };
    add(1, Bytes(7, 'H'), false);                        // a header update
    for (std::uint64_t at = 386; at < 386 + 60 * 157; at += 157) {  // flags a record apart
      if (GetParam() == Flags::regions) {
        add(at, Bytes{'*'}, at % 5 == 0);
      } else {
        change->bytes.push_back(ByteChange{at, '*', before_[at]});
        (*after)[at] = '*';
      }
    }
    if (GetParam() == Flags::bytes_under_region)
      change->bytes.push_back(ByteChange{40001, '!', before_[40001]});
    add(40000, Bytes(3, 'G'), false);                    // past a wide gap
    add(40002, Bytes(5, 'O'), false);                    // overlapping the one before
    add(50000, Bytes(100 * 1024, 'L'), false);           // larger than one shared read
    add(200000, Bytes(16, 'D'), false);
    add(190000, Bytes(16, 'U'), false);                  // out of order
    add(kFileSize - 10, Bytes(30, 'T'), false);          // reaching past the end
  }

  status_t run_commit(Bytes* after) {
    File file;
    if (status_t st = File::open(path_, Access::read_write, &file); st != DB_OK) return st;
    std::vector<FileChange> changes(1);
    changes[0].file = &file;
    changes[0].original_size = kFileSize;
    make_change(&changes[0], after);
    return commit(changes, nullptr);
  }

  test_support::TempDir dir_;
  std::string path_;
  Bytes before_;
  mutable std::deque<Bytes> storage_;  // what the regions point at
};

TEST_P(JournalSpansTest, FailedCommitPutsBackEveryOriginal) {
  SKIP_WITHOUT_TEST_HOOKS();
  write_before();
  Bytes after = before_;
  const std::uint64_t start = io_stats().changing_ops;
  ASSERT_EQ(run_commit(&after), DB_OK);
  EXPECT_EQ(read_file(), after);
  // The last three operations are the commit mark, its sync and the idle header.
  const std::uint64_t mark = io_stats().changing_ops - start - 2;

  for (std::uint64_t at : {mark, mark + 1}) {
    write_before();
    set_fault(FaultMode::fail, at);
    Bytes ignored = before_;
    EXPECT_EQ(run_commit(&ignored), DB_ERR_IO) << "fault at " << at;
    set_fault(FaultMode::fail, 0);
    EXPECT_TRUE(read_file() == before_) << "fault at " << at;
    EXPECT_FALSE(has_unsettled_journal(dir_.path())) << "fault at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, JournalSpansTest,
                         ::testing::Values(Flags::regions, Flags::bytes, Flags::bytes_under_region));

}  // namespace
}  // namespace xbase
