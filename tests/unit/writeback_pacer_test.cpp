// Tests of WriteBackPacer: fed the writes of a large change in ascending
// order, it asks for the write-back of whole pages only, never of the page
// the last write may have left partly written (the next write would change
// it again, and it would go to the disk twice), never of a byte twice, and
// it leaves fewer than its step of written bytes not yet asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "xbase/io/fileio.h"

namespace xbase {
namespace {

struct Write {
  std::uint64_t offset = 0, length = 0;
};

struct Range {
  std::uint64_t offset = 0, length = 0;
  bool operator==(const Range&) const = default;
};

// Feeds `writes` to a pacer on a real file and checks the promises above
// after each one; returns the ranges it asked for.
std::vector<Range> pace(const std::vector<Write>& writes, std::uint64_t every) {
  test_support::TempDir dir;
  File file;
  EXPECT_EQ(File::create(dir.file("data.bin"), &file), DB_OK);
  WriteBackPacer pacer(&file, every);
  std::vector<Range> started;
  std::uint64_t started_end = 0;  // where the last range asked for ends
  std::uint64_t unstarted = 0;    // bytes written past it
  for (const Write& w : writes) {
    const std::uint64_t end = w.offset + w.length;
    const WriteBackPacer::Started s = pacer.wrote(w.offset, w.length);
    unstarted += w.length;
    if (s.length != 0) {
      const std::uint64_t s_end = s.offset + s.length;
      EXPECT_EQ(s_end % kSystemPage, 0u) << "a range ends inside a page";
      EXPECT_LE(s_end, end / kSystemPage * kSystemPage) << "the last write's partial page was started";
      EXPECT_GE(s.offset, started_end) << "a byte was asked for twice";
      started.push_back({s.offset, s.length});
      started_end = s_end;
      unstarted = end - s_end;
    }
    EXPECT_LT(unstarted, every) << "after the write at " << w.offset;
  }
  return started;
}

std::vector<Write> contiguous(std::uint64_t from, std::uint64_t piece, std::uint64_t total) {
  std::vector<Write> writes;
  for (std::uint64_t at = from; at < from + total; at += piece) writes.push_back({at, piece});
  return writes;
}

TEST(WriteBackPacerTest, StartsEachStepOfContiguousWrites) {
  const std::uint64_t k = 1024;
  EXPECT_EQ(pace(contiguous(0, 64 * k, 1024 * k), 256 * k),
            (std::vector<Range>{{0, 256 * k}, {256 * k, 256 * k}, {512 * k, 256 * k}, {768 * k, 256 * k}}));
}

TEST(WriteBackPacerTest, LeavesAPartlyWrittenPageForTheNextRange) {
  // The first write ends 1,808 bytes into the third page: that page waits,
  // and the next range starts with it.
  EXPECT_EQ(pace({{0, 10000}, {10000, 7000}}, 8192),
            (std::vector<Range>{{0, 8192}, {8192, 8192}}));
}

TEST(WriteBackPacerTest, AsksForNothingBelowOneStep) {
  EXPECT_TRUE(pace(contiguous(0, 4096, 252 * 1024), 256 * 1024).empty());
  EXPECT_TRUE(pace({{100, 3000}}, 4096).empty());
}

TEST(WriteBackPacerTest, KeepsItsPromisesWhateverTheLayout) {
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::uint64_t every;
  };
  std::vector<Write> spans;  // 3 KiB spans 20 KiB apart, as a purge's flags make them
  for (std::uint64_t at = 500; at < 8 * 1024 * 1024; at += 20 * 1024) spans.push_back({at, 3 * 1024});
  std::vector<Write> odd;  // unaligned pieces of every size up to two pages
  for (std::uint64_t at = 7, n = 1; at < 4 * 1024 * 1024; at += n, n = n * 7 % 8191 + 1)
    odd.push_back({at, n});
  const Case cases[] = {
      {"one write of 1 MiB and a bit", {{0, 1024 * 1024 + 100}}, 256 * 1024},
      {"journal buffers of 1 MiB", contiguous(0, 1024 * 1024, 8 * 1024 * 1024), 1024 * 1024},
      {"spans with gaps", spans, 256 * 1024},
      {"unaligned pieces", odd, 256 * 1024},
      {"unaligned pieces, a step of one page", odd, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(pace(c.writes, c.every).empty());
  }
}

}  // namespace
}  // namespace xbase
