// Tests of settling journals the commit did not just leave behind.
//
// Journals with a correct checksum but a body that does not hold together,
// journals written by hand from the documented layout, and pending or
// committed journals whose files were replaced, changed or copied since, or
// hold any sector mix of old and new bytes after a power cut. Those that do
// not match their files must be refused without a byte written, and settled
// only on the operator's word (journal_test_support.h has the fixture).
#include "xbase/journal/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "journal_test_support.h"

namespace xbase::journal_test {
namespace {

// Journals with a correct checksum whose body does not hold together are not
// ours: settling refuses them and touches nothing, and must not read out of
// bounds.
TEST_F(JournalTest, MalformedBodyIsReportedAndKept) {
  auto one_file = [](const std::string& name, std::uint64_t size, std::uint32_t regions) {
    Bytes b;
    put_u32(&b, 1);
    put_text(&b, name);
    put_u64(&b, 0);  // device
    put_u64(&b, 0);  // inode
    put_u64(&b, size);
    put_u64(&b, size);
    put_u32(&b, regions);
    return b;
  };
  struct Case {
    const char* what;
    Bytes body;
  };
  std::vector<Case> cases;
  cases.push_back({"empty body", {}});
  {
    Bytes b;
    put_u32(&b, 0xFFFFFFFFu);
    cases.push_back({"huge file count", b});
  }
  {
    Bytes b;
    put_u32(&b, 1);
    put_u16(&b, 0xFFFF);
    b.push_back('a');
    cases.push_back({"name longer than the body", b});
  }
  for (const char* name : {"../a.dat", "", "commit.jnl", "commit.lst", "a\\b"}) {
    Bytes b = one_file(name, kSizeA, 0);
    b.push_back(0);
    cases.push_back({"bad name", b});
  }
  cases.push_back({"huge region count", one_file("a.dat", kSizeA, 0xFFFFFFFFu)});
  {
    Bytes b = one_file("a.dat", kSizeA, 1);
    put_u64(&b, 10);
    put_u32(&b, 4);
    put_u32(&b, 0xFFFFFFF0u);
    b.push_back(1);
    cases.push_back({"region longer than the body", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 1);
    put_u64(&b, kSizeA - 2);
    put_u32(&b, 4);
    put_u32(&b, 4);
    b.insert(b.end(), 4, 'x');
    put_u32(&b, 0);
    b.push_back(0);
    cases.push_back({"region past the original size", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 1);
    put_u64(&b, 500);
    put_u32(&b, 600);  // three sector pieces, but no CRC follows
    put_u32(&b, 0);
    b.push_back(0);
    cases.push_back({"sector CRCs missing", b});
  }
  {
    // Offsets near the top of the range once made the cutting into sector
    // pieces wrap around and never end.
    Bytes b = one_file("a.dat", ~std::uint64_t{0}, 1);
    put_u64(&b, ~std::uint64_t{0} - 10);
    put_u32(&b, 0xFFFFFFFFu);
    put_u32(&b, 0);
    b.push_back(0);
    cases.push_back({"sizes and offsets near 2^64", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 0);
    b.push_back(2);
    cases.push_back({"bad list flag", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 0);
    b.push_back(1);
    put_text(&b, "C.DLR");
    put_u64(&b, 1);
    cases.push_back({"list cut short", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 0);
    b.push_back(1);
    put_text(&b, "a.dat");
    put_u64(&b, 1);
    put_u32(&b, 0);
    cases.push_back({"list names a changed file", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 0);
    b.push_back(0);
    b.push_back(0);
    cases.push_back({"trailing byte", b});
  }
  for (const Case& c : cases) {
    reset_files();
    write("a.dat", filled(80, 'q'));
    const Bytes journal = make_journal("ROLL", c.body);
    write(kJournalName, journal);
    EXPECT_EQ(settle(), DB_ERR_JOURNAL) << c.what;
    EXPECT_EQ(read(kJournalName), journal) << c.what;
    EXPECT_EQ(read("a.dat"), filled(80, 'q')) << c.what;
    EXPECT_EQ(read(kList), list_) << c.what;
  }
}

// A journal written by hand from the documented layout is understood: the
// format is the one other tools may rely on.
TEST_F(JournalTest, SettlesHandWrittenJournals) {
  File::Identity a_identity;
  ASSERT_EQ(path_identity(path("a.dat"), &a_identity), DB_OK);
  const Bytes x = filled(4, 'x'), y = filled(20, 'y');
  Bytes body;
  put_u32(&body, 1);
  put_text(&body, "a.dat");
  put_u64(&body, a_identity.device);
  put_u64(&body, a_identity.inode);
  put_u64(&body, kSizeA);
  put_u64(&body, 80);
  put_u32(&body, 2);
  put_u64(&body, 10);
  put_u32(&body, 4);
  put_u32(&body, 4);
  body.insert(body.end(), before_a_.begin() + 10, before_a_.begin() + 14);
  put_u32(&body, reference_crc32(x));
  put_u64(&body, 60);
  put_u32(&body, 20);
  put_u32(&body, 4);
  body.insert(body.end(), before_a_.begin() + 60, before_a_.begin() + 64);
  // Pieces are cut at the original size too: bytes 60..63, then 64..79.
  put_u32(&body, reference_crc32(Bytes(y.begin(), y.begin() + 4)));
  put_u32(&body, reference_crc32(Bytes(y.begin() + 4, y.end())));
  body.push_back(0);
  Bytes a = before_a_;
  apply_region(&a, 10, x);
  apply_region(&a, 60, y);
  write("a.dat", a);
  write(kJournalName, make_journal("ROLL", body));
  JournalReport report;
  ASSERT_EQ(settle(&report), DB_OK) << report.problem;
  EXPECT_EQ(report.state, "pending");
  EXPECT_EQ(read("a.dat"), before_a_);
  EXPECT_FALSE(exists(kJournalName));

  // Committed, with the list taken: the taken list goes, the files stay.
  write("a.dat", a);
  write(kTakenListName, list_);
  std::filesystem::remove(path(kList));
  body.pop_back();
  body.push_back(1);
  put_text(&body, kList);
  put_u64(&body, list_.size());
  put_u32(&body, reference_crc32(list_));
  write(kJournalName, make_journal("DONE", body));
  ASSERT_EQ(settle(&report), DB_OK) << report.problem;
  EXPECT_EQ(report.state, "committed");
  EXPECT_EQ(read("a.dat"), a);
  EXPECT_FALSE(exists(kTakenListName));
  EXPECT_FALSE(exists(kList));
  EXPECT_FALSE(exists(kJournalName));
}

// A pending journal whose files are not the ones it was made for, or were
// changed since, is never applied; apply_journal() and discard_journal()
// settle it on the operator's word. Neither leaves a table half rolled
// forward with its list back: discarding rolls the files that are there
// back where their bytes allow it, and refuses where another program wrote
// over part of the run.
TEST_F(JournalTest, PendingJournalIsAppliedOnlyToItsOwnFiles) {
  SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    const char* what;
    std::function<void(JournalTest&)> change;
    bool apply_succeeds;  // the bytes still match: the directory was copied or restored as is
    bool discard_succeeds = true;  // else other bytes over part of the run: refused
  };
  const std::vector<Case> cases = {
      {"a.dat missing", [](JournalTest& t) { std::filesystem::remove(t.path("a.dat")); }, false},
      {"a.dat replaced by a new file", [](JournalTest& t) {
         // The old inode stays taken, so the new file cannot reuse its number.
         std::filesystem::remove(t.path("old.keep"));
         std::filesystem::create_hard_link(t.path("a.dat"), t.path("old.keep"));
         std::filesystem::remove(t.path("a.dat"));
         t.write("a.dat", t.before_a_);
       }, true},
      {"a.dat replaced by a copy moved into place", [](JournalTest& t) {
         t.write("copy", t.read("a.dat"));
         std::filesystem::rename(t.path("copy"), t.path("a.dat"));
       }, true},
      {"b.dat overwritten in place by another program", [](JournalTest& t) {
         t.write("b.dat", filled(kSizeB, 'w'));
       }, false, false},
      {"a.dat grown by another program", [](JournalTest& t) {
         Bytes a = t.read("a.dat");
         a.resize(200, 'w');
         t.write("a.dat", a);
       }, false, false},
      {"one byte of a region changed", [](JournalTest& t) {
         Bytes a = t.read("a.dat");
         a[12] ^= 0x40;
         t.write("a.dat", a);
       }, false, false},
  };
  for (const Case& c : cases) {
    for (const char* action : {"apply", "discard"}) {
      const std::string context = std::string(c.what) + ", " + action;
      reset_files();
      ASSERT_TRUE(crash_commit_at(11)) << context;  // a.dat written, b.dat half done
      ASSERT_TRUE(exists(kJournalName));
      c.change(*this);
      std::map<std::string, Bytes> files;
      for (const char* name : {"a.dat", "b.dat", kJournalName})
        if (exists(name)) files[name] = read(name);
      JournalReport report;
      EXPECT_EQ(settle(&report), DB_ERR_JOURNAL) << context;
      EXPECT_FALSE(report.problem.empty()) << context;
      for (const auto& [name, bytes] : files) EXPECT_EQ(read(name), bytes) << context << " " << name;

      std::vector<File> held;
      if (std::string(action) == "apply") {
        const status_t st = apply_journal(dir_.path(), &held, &report);
        if (c.apply_succeeds) {
          EXPECT_EQ(st, DB_OK) << context << ": " << report.problem;
          expect_before(context);
        } else {
          EXPECT_EQ(st, DB_ERR_JOURNAL) << context;
          for (const auto& [name, bytes] : files) EXPECT_EQ(read(name), bytes) << context;
        }
      } else if (c.discard_succeeds) {
        EXPECT_EQ(discard_journal(dir_.path(), &held, &report), DB_OK) << context;
        EXPECT_FALSE(exists(kJournalName)) << context;
        // Rolled back, whatever file holds the bytes now.
        if (exists("a.dat")) {
          EXPECT_EQ(read("a.dat"), before_a_) << context;
        }
        EXPECT_EQ(read("b.dat"), before_b_) << context;
        EXPECT_EQ(read(kList), list_) << context << ": the list comes back";
        EXPECT_FALSE(exists(kTakenListName)) << context;
      } else {
        EXPECT_EQ(discard_journal(dir_.path(), &held, &report), DB_ERR_JOURNAL) << context;
        EXPECT_NE(report.problem.find("from a backup"), std::string::npos) << report.problem;
        for (const auto& [name, bytes] : files) EXPECT_EQ(read(name), bytes) << context;
        EXPECT_EQ(read(kList), list_) << context << ": not yet taken, left alone";
      }
    }
  }
}

// Every sector piece of a region may hold its old or its new bytes after a
// power cut: any such mix is rolled back; a piece holding a third value is not.
TEST_F(JournalTest, PendingJournalAcceptsEverySectorMixOfOldAndNew) {
  SKIP_WITHOUT_TEST_HOOKS();
  Bytes before(2048), after(2048);
  for (std::size_t i = 0; i < before.size(); ++i) {
    before[i] = static_cast<std::uint8_t>(i * 7);
    after[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  // mix 16: the first sector holds a byte that is neither old nor new.
  for (unsigned mix = 0; mix <= 16; ++mix) {
    const std::string context = "sector mix " + std::to_string(mix);
    reset_files();
    write("a.dat", before);
    pid_t pid = fork();
    if (pid == 0) {
      File a;
      if (File::open(path("a.dat"), Access::read_write, &a) != DB_OK) _exit(1);
      std::vector<FileChange> changes(1);
      changes[0].file = &a;
      changes[0].original_size = before.size();
      changes[0].regions.push_back(Region{100, std::span(after).subspan(100, 1800), {}});
      set_fault(FaultMode::stop, 6);  // the first write to a.dat: the test writes the mix
      commit(changes, nullptr);
      _exit(2);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << context;
    // Sectors 0..3 of the region (bytes 100..1899) land by the bits of `mix`.
    Bytes now = before;
    for (int sector = 0; sector < 4; ++sector) {
      if ((mix >> sector & 1) == 0) continue;
      const std::size_t from = std::max<std::size_t>(100, sector * 512);
      const std::size_t to = std::min<std::size_t>(1900, (sector + 1) * 512);
      std::copy(after.begin() + from, after.begin() + to, now.begin() + from);
    }
    if (mix == 16) now[150] = static_cast<std::uint8_t>(before[150] + 2);
    write("a.dat", now);
    JournalReport report;
    if (mix == 16) {
      EXPECT_EQ(settle(&report), DB_ERR_JOURNAL) << context;
      EXPECT_EQ(read("a.dat"), now) << context;
      continue;
    }
    ASSERT_EQ(settle(&report), DB_OK) << context << ": " << report.problem;
    EXPECT_EQ(read("a.dat"), before) << context;
  }
}

TEST_F(JournalTest, CommittedJournalIsFinishedOnlyOverItsNewBytes) {
  SKIP_WITHOUT_TEST_HOOKS();
  const std::uint64_t total = clean_commit_ops();
  // Stopped just before the taken list is removed: the commit is in.
  ASSERT_TRUE(crash_commit_at(total - 1));
  ASSERT_TRUE(exists(kTakenListName));
  // A backup of the old a.dat copied back over it: the items the commit
  // added are not in it, so the taken list must not be thrown away.
  write("a.dat", before_a_);
  JournalReport report;
  EXPECT_EQ(settle(&report), DB_ERR_JOURNAL);
  EXPECT_EQ(report.state, "committed");
  EXPECT_TRUE(exists(kTakenListName));
  {
    // b.dat still holds the change: bringing the list back would add its
    // names twice there, dropping it would lose them from a.dat.
    std::vector<File> held;
    EXPECT_EQ(discard_journal(dir_.path(), &held, &report), DB_ERR_JOURNAL);
    EXPECT_TRUE(exists(kTakenListName));
  }
  write("b.dat", before_b_);  // the whole backup is back: nothing of the run is in
  {
    std::vector<File> held;  // locked by the discarding until the end of this block
    ASSERT_EQ(discard_journal(dir_.path(), &held, &report), DB_OK) << report.problem;
  }
  EXPECT_EQ(read(kList), list_);  // back, to be added again
  EXPECT_FALSE(exists(kJournalName));

  reset_files();
  ASSERT_TRUE(crash_commit_at(total - 1));
  ASSERT_EQ(settle(&report), DB_OK) << report.problem;
  expect_after("committed journal finished");
  EXPECT_FALSE(exists(kTakenListName));
}

}  // namespace
}  // namespace xbase::journal_test
