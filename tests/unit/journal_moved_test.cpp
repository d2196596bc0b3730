// The search for bytes a commit appended, moved elsewhere in the file by
// another program's pack: a sliding CRC-32 over every place in the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "xbase/journal/journal_internal.h"
#include "xbase/util/crc32.h"

namespace xbase {
namespace {

using journal_internal::holds_moved_bytes;
using journal_internal::SavedFile;
using journal_internal::SavedRegion;
using test_support::Bytes;
using test_support::TempDir;
using test_support::write_bytes;

// A file of `size` bytes grown by the commit to `new_size` with `appended`
// at `original_end`: what the journal says of it.
SavedFile appended_file(std::uint64_t original_size, std::uint64_t offset, const Bytes& appended) {
  SavedFile saved;
  saved.name = "t.dat";
  saved.original_size = original_size;
  saved.new_size = offset + appended.size();
  SavedRegion region;
  region.offset = offset;
  region.new_length = static_cast<std::uint32_t>(appended.size());
  journal_internal::for_each_piece(offset, appended.size(), saved.original_size, saved.new_size,
                                   [&](std::uint64_t a, std::uint64_t b) {
                                     region.crcs.push_back(crc32(std::span(appended).subspan(
                                         a - offset, b - a)));
                                   });
  saved.regions.push_back(region);
  return saved;
}

TEST(JournalMovedTest, FindsAppendedBytesWhereverAPackMovedThem) {
  Bytes appended(150);
  for (std::size_t i = 0; i < appended.size(); ++i) appended[i] = static_cast<std::uint8_t>(i * 13 + 5);
  const SavedFile saved = appended_file(1000, 999, appended);
  struct Case {
    const char* what;
    std::size_t at;  // where the appended bytes lie in the file now, or SIZE_MAX for nowhere
    std::size_t size;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"moved down by a record", 999 - 157, 1000, true},
      {"at the very start", 0, 1000, true},
      {"ending at the file's end", 1000 - 150, 1000, true},
      {"nowhere: the file from before the run", SIZE_MAX, 1000, false},
      {"a file shorter than the bytes", SIZE_MAX, 100, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Bytes file(c.size, 0x20);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i % 7 + 'a');
    ASSERT_TRUE(c.at == SIZE_MAX || c.at + appended.size() <= file.size()) << c.what;
    if (c.at != SIZE_MAX) std::copy(appended.begin(), appended.end(), file.begin() + static_cast<std::ptrdiff_t>(c.at));
    write_bytes(dir.path() + "/t.dat", file);
    File opened;
    ASSERT_EQ(File::open(dir.path() + "/t.dat", Access::read_only, &opened), DB_OK);
    bool moved = !c.moved;
    ASSERT_EQ(holds_moved_bytes(opened, saved, &moved), DB_OK) << c.what;
    EXPECT_EQ(moved, c.moved) << c.what;
  }
}

TEST(JournalMovedTest, AShortPieceProvesNothing) {
  const Bytes appended = {'x', 'y', 'z'};
  const SavedFile saved = appended_file(100, 99, appended);
  TempDir dir;
  Bytes file(100, 'x');
  file[10] = 'y';
  file[11] = 'z';
  write_bytes(dir.path() + "/t.dat", file);
  File opened;
  ASSERT_EQ(File::open(dir.path() + "/t.dat", Access::read_only, &opened), DB_OK);
  bool moved = true;
  ASSERT_EQ(holds_moved_bytes(opened, saved, &moved), DB_OK);
  EXPECT_FALSE(moved);
}

}  // namespace
}  // namespace xbase
