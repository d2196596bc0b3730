// Tests of the atomic commit and its failures.
//
// Each test works in a fresh temporary directory with two small data files
// and a list that the commit takes away (journal_test_support.h). One commit
// overwrites, grows and shrinks the data files. Failures are injected at
// every changing operation in turn; stops (a process killed there) are
// played in a forked child, and the parent then settles the journal.
// Whatever happens, the files must hold either the old state (list there) or
// the new one (list gone), never a mix. A torn journal is dropped, a changed
// list fails the commit, and settling refuses while another holds the files.
#include "xbase/journal/journal.h"

#include <gtest/gtest.h>

#include "journal_test_support.h"

namespace xbase::journal_test {
namespace {

// A clean commit waits for three sync rounds: the journal with its
// directory entry, the files with the list's rename, the commit mark. It
// keeps the journal, idle, and the next commit writes over it without
// syncing the directory for it; a journal copied in from elsewhere (another
// file, whose name nobody synced) is synced with its directory again.
TEST_F(JournalTest, CommitAppliesAllChangesInThreeSyncRounds) {
  struct Case {
    const char* what;
    std::uint64_t syncs;  // journal (and directory), files and directory, mark
  };
  const Case cases[] = {{"first commit", 6}, {"over the kept journal", 5},
                        {"over a copied journal", 6}};
  for (const Case& c : cases) {
    if (std::string(c.what) == "over a copied journal") {
      write("copy.jnl", read(kJournalName));  // a new file while the old one is there
      std::filesystem::rename(path("copy.jnl"), path(kJournalName));
    }
    const IoStats start = io_stats();
    ASSERT_EQ(run_commit(), DB_OK) << c.what;
    expect_after(c.what);
    EXPECT_TRUE(exists(kJournalName)) << c.what;
    EXPECT_FALSE(has_unsettled_journal(dir_.path())) << c.what;
    EXPECT_FALSE(exists(kTakenListName)) << c.what;
    EXPECT_EQ(io_stats().sync_rounds - start.sync_rounds, 3u) << c.what;
    EXPECT_EQ(io_stats().syncs - start.syncs, c.syncs) << c.what;
    JournalReport report;
    EXPECT_EQ(settle(&report), DB_OK) << c.what;
    EXPECT_FALSE(report.found) << c.what << ": an idle journal is no journal";
    EXPECT_TRUE(exists(kJournalName)) << c.what;
    write("a.dat", before_a_);
    write("b.dat", before_b_);
    write(kList, list_);
  }
}

// A very large change does not leave its journal's size on disk for good.
TEST_F(JournalTest, KeptJournalIsCutBackAfterALargeChange) {
  File a;
  ASSERT_EQ(File::open(path("a.dat"), Access::read_write, &a), DB_OK);
  const Bytes big = filled(3 << 20, 'W');
  std::vector<FileChange> changes(1);
  changes[0].file = &a;
  changes[0].original_size = kSizeA;
  changes[0].regions.push_back(Region{0, big, {}});
  ASSERT_EQ(commit(changes, nullptr), DB_OK);
  EXPECT_EQ(read("a.dat"), big);
  EXPECT_LE(std::filesystem::file_size(path(kJournalName)), std::uintmax_t{1} << 20);
  EXPECT_FALSE(has_unsettled_journal(dir_.path()));
}

// A journal larger than the writer's buffer, which grows and then goes to
// the file a buffer at a time, reads back whole: a failure at any step of
// the commit leaves the old bytes or the new ones, never a mix.
TEST_F(JournalTest, JournalLargerThanItsBufferRollsBackWhole) {
  SKIP_WITHOUT_TEST_HOOKS();
  const Bytes old_a = pattern(3 << 20, 7, 13);
  const Bytes changed = filled((5 << 20) / 2, 'N');
  Bytes new_a = old_a;
  apply_region(&new_a, 1000, changed);
  const auto commit_big = [&] {
    File a;
    if (status_t st = File::open(path("a.dat"), Access::read_write, &a); st != DB_OK) return st;
    std::vector<FileChange> changes(1);
    changes[0].file = &a;
    changes[0].original_size = old_a.size();
    changes[0].regions.push_back(Region{1000, changed, {}});  // originals read from the file
    return commit(changes, nullptr);
  };
  write("a.dat", old_a);
  const std::uint64_t start = io_stats().changing_ops;
  ASSERT_EQ(commit_big(), DB_OK);
  const std::uint64_t total = io_stats().changing_ops - start;
  for (std::uint64_t at = 1; at <= total; ++at) {
    const std::string context = "fault at " + std::to_string(at);
    write("a.dat", old_a);
    set_fault(FaultMode::fail, at);
    const status_t st = commit_big();
    set_fault(FaultMode::fail, 0);
    EXPECT_TRUE(read("a.dat") == (st == DB_OK ? new_a : old_a)) << context << ": " << st;
    JournalReport report;
    EXPECT_EQ(settle(&report), DB_OK) << context << ": " << report.problem;
    EXPECT_TRUE(read("a.dat") == (st == DB_OK ? new_a : old_a)) << context << ", settled";
  }
}

TEST_F(JournalTest, InjectedFailureLeavesOldOrNewState) {
  SKIP_WITHOUT_TEST_HOOKS();
  const std::uint64_t total = clean_commit_ops();
  const std::uint64_t mark_sync = total - 2;  // then: remove the taken list, the journal

  for (FaultMode mode : {FaultMode::fail, FaultMode::disk_full}) {
    const status_t injected = mode == FaultMode::fail ? DB_ERR_IO : DB_ERR_DISK_FULL;
    for (std::uint64_t at = 1; at <= total; ++at) {
      const std::string context = "fault " + std::to_string(static_cast<int>(mode)) + " at " +
                                  std::to_string(at);
      reset_files();
      set_fault(mode, at);
      const status_t st = run_commit();
      set_fault(mode, 0);
      if (at <= mark_sync) {
        // The rename of the list says why it failed in its own words.
        EXPECT_TRUE(st == injected || st == DB_ERR_NOT_REMOVABLE) << context << ": " << st;
        expect_before(context);
        EXPECT_FALSE(exists(kJournalName)) << context;
      } else {
        EXPECT_EQ(st, DB_OK) << context;
        expect_after(context);
        JournalReport report;
        EXPECT_EQ(settle(&report), DB_OK) << context;
        EXPECT_EQ(report.found, at >= total - 1)
            << context << ": only a failed removal of the taken list or the journal leaves it";
        expect_after(context + ", settled");
        // A taken list whose removal failed stays recorded, all of it read,
        // and the next commit removes it.
        File a;
        ASSERT_EQ(File::open(path("a.dat"), Access::read_write, &a), DB_OK);
        std::vector<FileChange> unchanged(1);
        unchanged[0].file = &a;
        unchanged[0].original_size = a.size();
        EXPECT_EQ(commit(unchanged, nullptr), DB_OK) << context;
        EXPECT_FALSE(exists(kTakenListName)) << context;
      }
    }
  }
}

TEST_F(JournalTest, SettlingAfterStopAtEveryOperation) {
  SKIP_WITHOUT_TEST_HOOKS();
  const std::uint64_t total = clean_commit_ops();
  const std::uint64_t mark_write = total - 3;
  for (std::uint64_t at = 1; at <= total; ++at) {
    const std::string context = "stop at " + std::to_string(at);
    reset_files();
    ASSERT_TRUE(crash_commit_at(at)) << context;
    JournalReport report;
    ASSERT_EQ(settle(&report), DB_OK) << context << ": " << report.problem;
    EXPECT_EQ(report.found, at > 1) << context << ": the journal exists from its creation on";
    EXPECT_FALSE(exists(kJournalName)) << context;
    EXPECT_FALSE(exists(kTakenListName)) << context;
    if (at <= mark_write) {
      expect_before(context);
    } else {
      expect_after(context);
    }
  }
}

TEST_F(JournalTest, TornJournalIsDroppedAndFilesLeftAlone) {
  SKIP_WITHOUT_TEST_HOOKS();
  struct Damage {
    const char* what;
    std::function<void(Bytes*)> apply;
  };
  const std::vector<Damage> damages = {
      {"emptied", [](Bytes* j) { j->clear(); }},
      {"cut inside the header", [](Bytes* j) { j->resize(31); }},
      {"cut inside the body", [](Bytes* j) { j->resize(520); }},
      {"last byte missing", [](Bytes* j) { j->pop_back(); }},
      {"body byte flipped", [](Bytes* j) { (*j)[515] ^= 0x01; }},
      {"checksum byte flipped", [](Bytes* j) { (*j)[16] ^= 0x80; }},
      {"magic changed", [](Bytes* j) { (*j)[0] = 'Y'; }},
      {"unknown state", [](Bytes* j) { (*j)[8] = 'X'; }},
      {"body length too large", [](Bytes* j) { (*j)[15] = 0xFF; }},
  };
  for (const Damage& damage : damages) {
    reset_files();
    // Stopped after the first write to a.dat: rolling back would undo it.
    ASSERT_TRUE(crash_commit_at(7));
    Bytes journal = read(kJournalName);
    ASSERT_GT(journal.size(), 515u);
    damage.apply(&journal);
    write(kJournalName, journal);
    const Bytes a = read("a.dat"), b = read("b.dat");
    ASSERT_NE(a, before_a_);

    JournalReport report;
    EXPECT_EQ(settle(&report), DB_OK) << damage.what;
    EXPECT_TRUE(report.found) << damage.what;
    EXPECT_EQ(report.state, "torn") << damage.what;
    EXPECT_FALSE(exists(kJournalName)) << damage.what;
    EXPECT_EQ(read("a.dat"), a) << damage.what;
    EXPECT_EQ(read("b.dat"), b) << damage.what;
  }
}

// A list that is no longer what was read is not taken, and nothing changes.
TEST_F(JournalTest, ChangedListFailsTheCommit) {
  const Bytes replaced = filled(20, 'n');
  EXPECT_EQ(run_commit([&] { write(kList, replaced); }), DB_ERR_FILE_CHANGED);
  EXPECT_EQ(read("a.dat"), before_a_);
  EXPECT_EQ(read("b.dat"), before_b_);
  EXPECT_EQ(read(kList), replaced);
  EXPECT_FALSE(exists(kJournalName));
  EXPECT_FALSE(exists(kTakenListName));
}

// A list with nothing to add is taken as any other: a program may still
// hold it and write into it.
TEST_F(JournalTest, ListOnlyIsTakenThroughTheJournal) {
  ListToTake list;
  ASSERT_EQ(list_to_take(&list), DB_OK);
  std::vector<FileChange> none;
  write(kList, filled(3, 'm'));  // rewritten: the bytes read are not its bytes now
  EXPECT_EQ(commit(none, &list), DB_ERR_FILE_CHANGED);
  EXPECT_EQ(read(kList), filled(3, 'm'));

  ASSERT_EQ(list_to_take(&list), DB_OK);
  EXPECT_EQ(commit(none, &list), DB_OK);
  EXPECT_FALSE(exists(kList));
  EXPECT_FALSE(exists(kTakenListName));  // nobody held it: removed
}

// An idle journal of the earlier layout names the one list its commit took;
// a power cut brought that list back at commit.lst. It is known by its
// inode and bytes, never in the way, and the next commit removes it.
TEST_F(JournalTest, LeftoverOfAnEarlierLayoutIsRemovedByTheNextCommit) {
  write(kTakenListName, list_);
  File::Identity taken;
  ASSERT_EQ(path_identity(path(kTakenListName), &taken), DB_OK);
  Bytes journal = make_journal("IDLE", {});
  journal.resize(32, 0);
  const std::string magic = "TOOK";
  journal.insert(journal.end(), magic.begin(), magic.end());
  put_u64(&journal, taken.device);
  put_u64(&journal, taken.inode);
  put_u64(&journal, list_.size());
  put_u32(&journal, reference_crc32(list_));
  write(kJournalName, journal);
  EXPECT_FALSE(has_unsettled_journal(dir_.path()));
  ASSERT_EQ(run_commit(), DB_OK);
  expect_after("a commit beside the leftover");
  EXPECT_FALSE(exists(kTakenListName));
}

TEST_F(JournalTest, UnchangedFilesWriteNothing) {
  File a;
  ASSERT_EQ(File::open(path("a.dat"), Access::read_write, &a), DB_OK);
  std::vector<FileChange> changes(1);
  changes[0].file = &a;
  changes[0].original_size = kSizeA;
  changes[0].new_size = kSizeA;
  const std::uint64_t start = io_stats().changing_ops;
  EXPECT_EQ(commit(changes, nullptr), DB_OK);
  EXPECT_EQ(io_stats().changing_ops, start);
  EXPECT_FALSE(exists(kJournalName));
}

TEST_F(JournalTest, LeftoverJournalBlocksCommit) {
  write(kJournalName, filled(5, 'j'));
  EXPECT_TRUE(has_unsettled_journal(dir_.path()));
  EXPECT_EQ(run_commit(), DB_ERR_JOURNAL);
  expect_before("commit over a leftover journal");
  EXPECT_EQ(read(kJournalName), filled(5, 'j'));
}

TEST_F(JournalTest, FilesInDifferentDirectoriesAreRefused) {
  std::filesystem::create_directory(path("sub"));
  write("sub/d.dat", filled(8, 'd'));
  File a, d;
  ASSERT_EQ(File::open(path("a.dat"), Access::read_write, &a), DB_OK);
  ASSERT_EQ(File::open(path("sub/d.dat"), Access::read_write, &d), DB_OK);
  const Bytes x = filled(2, 'x');
  std::vector<FileChange> changes(2);
  changes[0].file = &a;
  changes[0].original_size = kSizeA;
  changes[0].regions.push_back(Region{0, x, {}});
  changes[1].file = &d;
  changes[1].original_size = 8;
  changes[1].regions.push_back(Region{0, x, {}});
  EXPECT_EQ(commit(changes, nullptr), DB_ERR_ARGUMENT);

  changes.pop_back();
  ListToTake list;
  list.path = path("sub/d.dat");
  ASSERT_EQ(path_identity(list.path, &list.identity), DB_OK);
  EXPECT_EQ(commit(changes, &list), DB_ERR_ARGUMENT);
  expect_before("refused commits");
  EXPECT_TRUE(exists("sub/d.dat"));
}

TEST_F(JournalTest, SettleWithoutJournalFindsNothing) {
  JournalReport report;
  EXPECT_EQ(settle(&report), DB_OK);
  EXPECT_FALSE(report.found);
}

TEST_F(JournalTest, SettleRefusesWhileACommitRuns) {
  File held;
  ASSERT_EQ(File::create(path(kJournalName), &held), DB_OK);
  EXPECT_EQ(settle(), DB_ERR_LOCKED);
  EXPECT_TRUE(exists(kJournalName));
}

TEST_F(JournalTest, SettleRefusesWhileAFileItNamesIsHeld) {
  SKIP_WITHOUT_TEST_HOOKS();
  ASSERT_TRUE(crash_commit_at(9));  // stopped inside the writes to the files
  const Bytes a = read("a.dat"), journal = read(kJournalName);
  File other;
  ASSERT_EQ(File::open(path("b.dat"), Access::read_write, &other), DB_OK);
  // Another holder of b.dat: in this process that is another descriptor,
  // which conflicts with the settling's own lock just like another program.
  EXPECT_EQ(settle(), DB_ERR_LOCKED);
  EXPECT_EQ(read("a.dat"), a);
  EXPECT_EQ(read(kJournalName), journal);
}

}  // namespace
}  // namespace xbase::journal_test
