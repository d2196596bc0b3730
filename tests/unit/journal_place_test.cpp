// Tests of place_files(): two new files put under free names together, and
// the settling of the journal a stop left, at the open of either name.
//
// The files are written beside their names in a forked child, which is
// stopped at every changing operation of the placement in turn; the parent
// then settles the journal. Both names must then hold their new files, or
// neither any file, and no journal may be left to block the next placement.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "xbase/journal/journal.h"

namespace xbase {
namespace {

using test_support::Bytes;
using test_support::read_bytes;
using test_support::TempDir;

const Bytes kTable(700, 0x41);
const Bytes kIndex(1024, 0x42);

class PlaceFilesTest : public ::testing::Test {
 protected:
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_.file(name)); }

  // Writes both new files and puts them in place; DB_OK or the first failure.
  status_t place() const {
    File table, index;
    status_t st = File::create(dir_.file("t.dbf.new"), &table);
    if (st == DB_OK) st = table.write_at(0, kTable);
    if (st == DB_OK) st = File::create(dir_.file("i.ntx.new"), &index);
    if (st == DB_OK) st = index.write_at(0, kIndex);
    if (st != DB_OK) return st;
    const Placement placements[] = {{&table, dir_.file("t.dbf")}, {&index, dir_.file("i.ntx")}};
    return place_files(placements);
  }

  // Places in a child stopped at changing operation `at`; false when the
  // child finished first.
  bool stopped_at(std::uint64_t at) const {
    const pid_t pid = fork();
    if (pid == 0) {
      set_fault(FaultMode::stop, at);
      _exit(place() == DB_OK ? 0 : 1);
    }
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    if (WIFEXITED(wstatus)) {
      EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the placement failed in the child";
      return false;
    }
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);
    return true;
  }

  void clear() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      std::filesystem::remove(entry.path());
  }

  TempDir dir_;
};

TEST_F(PlaceFilesTest, PutsBothInPlaceAndLeavesNoJournal) {
  ASSERT_EQ(place(), DB_OK);
  EXPECT_EQ(read_bytes(dir_.file("t.dbf")), kTable);
  EXPECT_EQ(read_bytes(dir_.file("i.ntx")), kIndex);
  for (const char* gone : {"t.dbf.new", "i.ntx.new", kJournalName}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
}

TEST_F(PlaceFilesTest, NeverOverAFileThere) {
  test_support::write_bytes(dir_.file("i.ntx"), Bytes{1, 2, 3});
  EXPECT_EQ(place(), DB_ERR_EXISTS);
  EXPECT_EQ(read_bytes(dir_.file("i.ntx")), (Bytes{1, 2, 3}));
  // The journal stands, and refuses to put anything over that file.
  std::vector<File> held;
  JournalReport report;
  EXPECT_EQ(settle_journal(dir_.path(), &held, &report), DB_ERR_JOURNAL);
  EXPECT_EQ(report.state, "placing");
  EXPECT_NE(report.problem.find("i.ntx holds a file the journal did not put there"), std::string::npos)
      << report.problem;
  EXPECT_EQ(read_bytes(dir_.file("i.ntx")), (Bytes{1, 2, 3}));
}

TEST_F(PlaceFilesTest, AStopAtEveryOperationLeavesBothOrNeither) {
  SKIP_WITHOUT_TEST_HOOKS();
  bool saw_one_placed = false;
  std::uint64_t at = 1;
  for (; at < 100; ++at) {
    const std::string context = "stop at " + std::to_string(at);
    clear();
    if (!stopped_at(at)) break;
    saw_one_placed = saw_one_placed || exists("t.dbf") != exists("i.ntx");
    // A program that finds a name missing asks, then settles.
    EXPECT_EQ(settles_at_missing_name(dir_.path()), exists(kJournalName)) << context;
    std::vector<File> held;
    JournalReport report;
    ASSERT_EQ(settle_journal(dir_.path(), &held, &report), DB_OK) << context << ": " << report.problem;
    held.clear();
    EXPECT_EQ(exists("t.dbf"), exists("i.ntx")) << context;
    if (exists("t.dbf")) {
      EXPECT_EQ(read_bytes(dir_.file("t.dbf")), kTable) << context;
      EXPECT_EQ(read_bytes(dir_.file("i.ntx")), kIndex) << context;
    }
    EXPECT_FALSE(has_unsettled_journal(dir_.path())) << context;
    // Nothing left keeps the next placement from going through.
    for (const char* stale : {"t.dbf.new", "i.ntx.new"})
      if (!exists("t.dbf") && exists(stale)) std::filesystem::remove(dir_.file(stale));
    if (!exists("t.dbf")) {
      EXPECT_EQ(place(), DB_OK) << context;
    }
  }
  EXPECT_LT(at, 100u) << "the placement never finished";
  EXPECT_TRUE(saw_one_placed) << "no stop fell between the two renames";
}

}  // namespace
}  // namespace xbase
