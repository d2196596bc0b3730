// The fixture the journal's unit tests share, and the byte helpers behind it.
//
// Each test works in a fresh temporary directory with two small data files
// and a list that the commit takes away. One commit overwrites, grows and
// shrinks the data files; the fixture knows the files' bytes before and
// after it, runs it (also in a forked child killed at a chosen changing
// operation), settles what journal the directory holds and checks the files
// for the old or the new state. The helpers build journal files by hand from
// the documented layout, with a checksum computed bit by bit, independent of
// the engine's own table.
//
// Header-only and inline, like test_support.h: the test files of the one
// unit_tests binary include it, and the fixture is one class for all of them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "xbase/journal/journal.h"

namespace xbase::journal_test {

using test_support::Bytes;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;


inline Bytes pattern(std::size_t size, std::uint8_t start, std::uint8_t step) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(start + step * i);
  return b;
}

inline Bytes filled(std::size_t size, char c) { return Bytes(size, static_cast<std::uint8_t>(c)); }

// A region change as the test states it, applied to a byte vector to get the
// state the commit must produce.
inline void apply_region(Bytes* file, std::uint64_t offset, const Bytes& data) {
  if (file->size() < offset + data.size()) file->resize(offset + data.size());
  std::copy(data.begin(), data.end(), file->begin() + static_cast<std::ptrdiff_t>(offset));
}

inline void put_u16(Bytes* b, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u32(Bytes* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64(Bytes* b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_text(Bytes* b, const std::string& s) {
  put_u16(b, static_cast<std::uint16_t>(s.size()));
  b->insert(b->end(), s.begin(), s.end());
}

// Bit-by-bit CRC-32, independent of the table the engine uses.
inline std::uint32_t reference_crc32(const Bytes& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A journal file around `body`, with a correct checksum. The header starts
// from a string: inserting into an 8-byte vector makes GCC 12 at -O3 report
// a false -Warray-bounds.
inline Bytes make_journal(const std::string& state, const Bytes& body) {
  const std::string head = "XBJRNL02" + state;
  Bytes j(head.begin(), head.end());
  put_u32(&j, static_cast<std::uint32_t>(body.size()));
  put_u32(&j, reference_crc32(body));
  j.resize(32, 0);
  j.insert(j.end(), body.begin(), body.end());
  return j;
}

class JournalTest : public ::testing::Test {
 public:  // the cases of a table change the files through the fixture
  // The commit under test: file a grows (into bytes past its end, and by a
  // region wholly past it), file b shrinks, the list is taken.
  static constexpr std::uint64_t kSizeA = 64, kSizeB = 100, kShrunkB = 40;
  static constexpr const char* kList = "C.DLR";

  void SetUp() override {
    before_a_ = pattern(kSizeA, 1, 3);
    before_b_ = pattern(kSizeB, 200, 7);
    after_a_ = before_a_;
    apply_region(&after_a_, 0, z_);
    apply_region(&after_a_, 10, a_);
    apply_region(&after_a_, 60, g_);
    apply_region(&after_a_, 80, w_);
    after_b_ = before_b_;
    apply_region(&after_b_, 5, b_);
    apply_region(&after_b_, 30, c_);
    after_b_.resize(kShrunkB);
    reset_files();
  }

  void TearDown() override { set_fault(FaultMode::fail, 0); }

  std::string path(const std::string& name) const { return dir_.file(name); }
  void write(const std::string& name, const Bytes& bytes) const { write_bytes(path(name), bytes); }
  Bytes read(const std::string& name) const { return read_bytes(path(name)); }
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

  void reset_files() const {
    std::filesystem::remove(path(kJournalName));
    std::filesystem::remove(path(kTakenListName));
    write("a.dat", before_a_);
    write("b.dat", before_b_);
    write(kList, list_);
  }

  // What a caller of commit() passes for the list as it is now.
  status_t list_to_take(ListToTake* list) const {
    list->path = path(kList);
    list->crc = reference_crc32(read(kList));
    return path_identity(list->path, &list->identity);
  }

  // Runs the commit; returns its status. No test macros here: it also runs
  // in forked children. `before_commit` runs after the list was read.
  status_t run_commit(const std::function<void()>& before_commit = {}) const {
    File a, b;
    if (status_t st = File::open(path("a.dat"), Access::read_write, &a); st != DB_OK) return st;
    if (status_t st = File::open(path("b.dat"), Access::read_write, &b); st != DB_OK) return st;
    ListToTake list;
    if (status_t st = list_to_take(&list); st != DB_OK) return st;
    if (before_commit) before_commit();
    std::vector<FileChange> changes(2);
    changes[0].file = &a;
    changes[0].original_size = kSizeA;
    // The first region brings its own original bytes, the others are read.
    changes[0].regions.push_back(Region{0, z_, std::span(before_a_).first(4)});
    changes[0].regions.push_back(Region{10, a_, {}});
    changes[0].regions.push_back(Region{60, g_, {}});  // crosses the end
    changes[0].regions.push_back(Region{80, w_, {}});  // wholly past it, as appended pages are
    changes[1].file = &b;
    changes[1].original_size = kSizeB;
    changes[1].regions.push_back(Region{5, b_, {}});
    changes[1].regions.push_back(Region{30, c_, {}});
    changes[1].new_size = kShrunkB;
    return commit(changes, &list);
  }

  // Settles whatever journal the directory holds, the files locked by the
  // settling itself.
  status_t settle(JournalReport* report = nullptr) const {
    std::vector<File> held;
    JournalReport ignored;
    return settle_journal(dir_.path(), &held, report ? report : &ignored);
  }

  void expect_before(const std::string& context) const {
    EXPECT_EQ(read("a.dat"), before_a_) << context;
    EXPECT_EQ(read("b.dat"), before_b_) << context;
    EXPECT_EQ(read(kList), list_) << context;
    EXPECT_FALSE(exists(kTakenListName)) << context;
  }

  void expect_after(const std::string& context) const {
    EXPECT_EQ(read("a.dat"), after_a_) << context;
    EXPECT_EQ(read("b.dat"), after_b_) << context;
    EXPECT_FALSE(exists(kList)) << context;
  }

  // Runs the commit in a child killed at changing operation `at`. Returns
  // false if the child finished without reaching it.
  bool crash_commit_at(std::uint64_t at) const {
    pid_t pid = fork();
    if (pid == 0) {
      set_fault(FaultMode::stop, at);
      _exit(run_commit() == DB_OK ? 0 : 1);
    }
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    if (WIFEXITED(wstatus)) {
      EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "commit failed in the child";
      return false;
    }
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);
    return true;
  }

  // The changing operations of a clean commit, counted.
  std::uint64_t clean_commit_ops() {
    const std::uint64_t start = io_stats().changing_ops;
    EXPECT_EQ(run_commit(), DB_OK);
    const std::uint64_t total = io_stats().changing_ops - start;
    reset_files();
    return total;
  }

  TempDir dir_;  // removed after TearDown, with whatever the test left there
  Bytes before_a_, before_b_, after_a_, after_b_;
  const Bytes z_ = filled(4, 'Z'), a_ = filled(8, 'A'), g_ = filled(12, 'G');
  const Bytes b_ = filled(10, 'B'), c_ = filled(5, 'C'), w_ = filled(6, 'W');
  const Bytes list_ = filled(9, 'l');
};

}  // namespace xbase::journal_test
