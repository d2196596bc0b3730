// Tests of the atomic commit and its recovery.
//
// Each test works in a fresh temporary directory with two small data files
// and a third file that the commit removes. One commit overwrites, grows and
// shrinks the data files. Failures are injected at every changing operation
// in turn; stops (a power cut, as far as the files are concerned) are played
// in a forked child that is killed at that operation, and the parent then
// recovers. Whatever happens, the files must hold either the old state or
// the new one, never a mix.
#include "xbase/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "test_support.h"

namespace xbase {
namespace {

using test_support::Bytes;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

Bytes pattern(std::size_t size, std::uint8_t start, std::uint8_t step) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(start + step * i);
  return b;
}

Bytes filled(std::size_t size, char c) { return Bytes(size, static_cast<std::uint8_t>(c)); }

// A region change as the test states it, applied to a byte vector to get the
// state the commit must produce.
void apply_region(Bytes* file, std::uint64_t offset, const Bytes& data) {
  if (file->size() < offset + data.size()) file->resize(offset + data.size());
  std::copy(data.begin(), data.end(), file->begin() + static_cast<std::ptrdiff_t>(offset));
}

void put_u16(Bytes* b, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes* b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(Bytes* b, const std::string& s) {
  put_u16(b, static_cast<std::uint16_t>(s.size()));
  b->insert(b->end(), s.begin(), s.end());
}

// Bit-by-bit CRC-32, independent of the table the engine uses.
std::uint32_t reference_crc32(const Bytes& bytes) {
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
Bytes make_journal(const std::string& state, const Bytes& body) {
  const std::string head = "XBJRNL01" + state;
  Bytes j(head.begin(), head.end());
  put_u32(&j, static_cast<std::uint32_t>(body.size()));
  put_u32(&j, reference_crc32(body));
  j.resize(32, 0);
  j.insert(j.end(), body.begin(), body.end());
  return j;
}

class JournalTest : public ::testing::Test {
 protected:
  // The commit under test: file a grows, file b shrinks, c is removed.
  static constexpr std::uint64_t kSizeA = 64, kSizeB = 100, kShrunkB = 40;
  static constexpr std::uint64_t kDoneWriteOp = 13;  // create, write, sync, dirsync, 4 on a,
                                                     // 4 on b, then the commit mark

  void SetUp() override {
    before_a_ = pattern(kSizeA, 1, 3);
    before_b_ = pattern(kSizeB, 200, 7);
    after_a_ = before_a_;
    apply_region(&after_a_, 0, filled(4, 'Z'));
    apply_region(&after_a_, 10, filled(8, 'A'));
    apply_region(&after_a_, 60, filled(12, 'G'));
    after_b_ = before_b_;
    apply_region(&after_b_, 5, filled(10, 'B'));
    apply_region(&after_b_, 30, filled(5, 'C'));
    after_b_.resize(kShrunkB);
    reset_files();
  }

  void TearDown() override {
    set_fault(FaultMode::fail, 0);
  }

  std::string path(const std::string& name) const { return dir_.file(name); }
  void write(const std::string& name, const Bytes& bytes) const { write_bytes(path(name), bytes); }
  Bytes read(const std::string& name) const { return read_bytes(path(name)); }

  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

  void reset_files() const {
    std::filesystem::remove(path(kJournalName));
    write("a.dat", before_a_);
    write("b.dat", before_b_);
    write("c.old", filled(9, 'c'));
  }

  // Runs the commit; returns its status. No test macros here: it also runs
  // in forked children. `before_commit` runs after c's identity is taken.
  status_t run_commit(const std::function<void()>& before_commit = {}) const {
    File a, b;
    if (status_t st = File::open(path("a.dat"), Access::read_write, &a); st != DB_OK) return st;
    if (status_t st = File::open(path("b.dat"), Access::read_write, &b); st != DB_OK) return st;
    RemoveOnCommit remove{path("c.old"), {}};
    if (status_t st = path_identity(remove.path, &remove.identity); st != DB_OK) return st;
    if (before_commit) before_commit();
    std::vector<FileChange> changes(2);
    changes[0].file = &a;
    changes[0].original_size = kSizeA;
    // The first region brings its own original bytes, the others are read.
    changes[0].regions.push_back(Region{0, filled(4, 'Z'), Bytes(before_a_.begin(), before_a_.begin() + 4)});
    changes[0].regions.push_back(Region{10, filled(8, 'A'), {}});
    changes[0].regions.push_back(Region{60, filled(12, 'G'), {}});  // crosses the end
    changes[1].file = &b;
    changes[1].original_size = kSizeB;
    changes[1].regions.push_back(Region{5, filled(10, 'B'), {}});
    changes[1].regions.push_back(Region{30, filled(5, 'C'), {}});
    changes[1].new_size = kShrunkB;
    return commit(changes, &remove);
  }

  void expect_before(const std::string& context) const {
    EXPECT_EQ(read("a.dat"), before_a_) << context;
    EXPECT_EQ(read("b.dat"), before_b_) << context;
    EXPECT_TRUE(exists("c.old")) << context;
  }

  void expect_after(const std::string& context) const {
    EXPECT_EQ(read("a.dat"), after_a_) << context;
    EXPECT_EQ(read("b.dat"), after_b_) << context;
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

  TempDir dir_;  // removed after TearDown, with whatever the test left there
  Bytes before_a_, before_b_, after_a_, after_b_;
};

TEST_F(JournalTest, CommitAppliesAllChangesWithFewSyncs) {
  const IoStats start = io_stats();
  ASSERT_EQ(run_commit(), DB_OK);
  expect_after("clean commit");
  EXPECT_FALSE(exists("c.old"));
  EXPECT_FALSE(exists(kJournalName));
  EXPECT_LE(io_stats().syncs - start.syncs, 5u);
  EXPECT_EQ(io_stats().changing_ops - start.changing_ops, kDoneWriteOp + 3);
}

TEST_F(JournalTest, InjectedFailureLeavesOldOrNewState) {
  reset_files();
  const std::uint64_t start = io_stats().changing_ops;
  ASSERT_EQ(run_commit(), DB_OK);
  const std::uint64_t total = io_stats().changing_ops - start;
  const std::uint64_t commit_sync = total - 2;  // then: remove c, remove journal

  for (FaultMode mode : {FaultMode::fail, FaultMode::disk_full}) {
    const status_t injected = mode == FaultMode::fail ? DB_ERR_IO : DB_ERR_DISK_FULL;
    bool reached = true;
    for (std::uint64_t at = 1; reached && at < 100; ++at) {
      const std::string context = "fault " + std::to_string(static_cast<int>(mode)) + " at " +
                                  std::to_string(at);
      reset_files();
      set_fault(mode, at);
      const std::uint64_t before_ops = io_stats().changing_ops;
      const status_t st = run_commit();
      reached = io_stats().changing_ops - before_ops >= at;
      set_fault(mode, 0);
      if (!reached) {
        EXPECT_EQ(st, DB_OK) << context;
        EXPECT_GT(at, total) << context;
        break;
      }
      if (at <= commit_sync) {
        EXPECT_EQ(st, injected) << context;
        expect_before(context);
        EXPECT_FALSE(exists(kJournalName)) << context;
      } else {
        EXPECT_GE(st, DB_OK) << context;
        expect_after(context);
        EXPECT_EQ(exists("c.old"), st == DB_FILE_KEPT) << context;
        bool found = false;
        EXPECT_EQ(recover(dir_.path(), &found), DB_OK) << context;
        EXPECT_EQ(found, at == total) << context << ": only a failed journal removal leaves it";
        expect_after(context + ", recovered");
      }
    }
    EXPECT_FALSE(reached);
  }
}

TEST_F(JournalTest, RecoveryAfterStopAtEveryOperation) {
  bool crashed = true;
  for (std::uint64_t at = 1; crashed && at < 100; ++at) {
    const std::string context = "stop at " + std::to_string(at);
    reset_files();
    crashed = crash_commit_at(at);
    if (!crashed) {
      expect_after(context + ", ran through");
      break;
    }
    bool found = false;
    ASSERT_EQ(recover(dir_.path(), &found), DB_OK) << context;
    EXPECT_EQ(found, at > 1) << context << ": the journal exists from its creation on";
    EXPECT_FALSE(exists(kJournalName)) << context;
    if (at <= kDoneWriteOp) {
      expect_before(context);
    } else {
      expect_after(context);
      EXPECT_FALSE(exists("c.old")) << context;
    }
  }
  EXPECT_FALSE(crashed);
}

TEST_F(JournalTest, TornJournalIsDroppedAndFilesLeftAlone) {
  struct Damage {
    const char* what;
    std::function<void(Bytes*)> apply;
  };
  const std::vector<Damage> damages = {
      {"emptied", [](Bytes* j) { j->clear(); }},
      {"cut inside the header", [](Bytes* j) { j->resize(31); }},
      {"cut inside the body", [](Bytes* j) { j->resize(40); }},
      {"last byte missing", [](Bytes* j) { j->pop_back(); }},
      {"body byte flipped", [](Bytes* j) { (*j)[45] ^= 0x01; }},
      {"checksum byte flipped", [](Bytes* j) { (*j)[16] ^= 0x80; }},
      {"magic changed", [](Bytes* j) { (*j)[0] = 'Y'; }},
      {"unknown state", [](Bytes* j) { (*j)[8] = 'X'; }},
      {"body length too large", [](Bytes* j) { (*j)[15] = 0xFF; }},
  };
  for (const Damage& damage : damages) {
    reset_files();
    // Stopped after the first write to a.dat: rolling back would undo it.
    ASSERT_TRUE(crash_commit_at(6));
    Bytes journal = read(kJournalName);
    ASSERT_GT(journal.size(), 45u);
    damage.apply(&journal);
    write(kJournalName, journal);
    const Bytes a = read("a.dat"), b = read("b.dat");
    ASSERT_NE(a, before_a_);

    bool found = false;
    EXPECT_EQ(recover(dir_.path(), &found), DB_OK) << damage.what;
    EXPECT_TRUE(found) << damage.what;
    EXPECT_FALSE(exists(kJournalName)) << damage.what;
    EXPECT_EQ(read("a.dat"), a) << damage.what;
    EXPECT_EQ(read("b.dat"), b) << damage.what;
    EXPECT_TRUE(exists("c.old")) << damage.what;
  }
}

// Journals with a correct checksum whose body does not hold together are not
// ours: recovery keeps them and touches nothing, and must not read out of bounds.
TEST_F(JournalTest, MalformedBodyIsReportedAndKept) {
  auto one_file = [](const std::string& name, std::uint64_t size, std::uint32_t regions) {
    Bytes b;
    put_u32(&b, 1);
    put_text(&b, name);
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
  {
    Bytes b = one_file("../a.dat", kSizeA, 0);
    b.push_back(0);
    cases.push_back({"name leaves the directory", b});
  }
  {
    Bytes b = one_file("", kSizeA, 0);
    b.push_back(0);
    cases.push_back({"empty name", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 0xFFFFFFFFu);
    cases.push_back({"huge region count", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 1);
    put_u64(&b, 10);
    put_u32(&b, 0xFFFFFFF0u);
    b.push_back(1);
    cases.push_back({"region longer than the body", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 1);
    put_u64(&b, kSizeA - 2);
    put_u32(&b, 4);
    b.insert(b.end(), 4, 'x');
    b.push_back(0);
    cases.push_back({"region past the original size", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 0);
    b.push_back(2);
    cases.push_back({"bad remove flag", b});
  }
  {
    Bytes b = one_file("a.dat", kSizeA, 0);
    b.push_back(1);
    put_text(&b, "c.old");
    put_u64(&b, 1);
    cases.push_back({"remove identity cut short", b});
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
    bool found = false;
    EXPECT_EQ(recover(dir_.path(), &found), DB_ERR_DAMAGED) << c.what;
    EXPECT_EQ(read(kJournalName), journal) << c.what;
    EXPECT_EQ(read("a.dat"), filled(80, 'q')) << c.what;
    EXPECT_TRUE(exists("c.old")) << c.what;
  }
}

// A journal written by hand from the documented layout is understood: the
// format is the one other tools may rely on.
TEST_F(JournalTest, RecoversHandWrittenJournals) {
  Bytes body;
  put_u32(&body, 1);
  put_text(&body, "a.dat");
  put_u64(&body, kSizeA);
  put_u32(&body, 2);
  put_u64(&body, 10);
  put_u32(&body, 4);
  body.insert(body.end(), before_a_.begin() + 10, before_a_.begin() + 14);
  put_u64(&body, 60);
  put_u32(&body, 4);
  body.insert(body.end(), before_a_.begin() + 60, before_a_.begin() + 64);
  body.push_back(0);
  Bytes a = before_a_;
  apply_region(&a, 10, filled(4, 'x'));
  apply_region(&a, 60, filled(20, 'y'));
  write("a.dat", a);
  write(kJournalName, make_journal("ROLL", body));
  bool found = false;
  ASSERT_EQ(recover(dir_.path(), &found), DB_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(read("a.dat"), before_a_);
  EXPECT_FALSE(exists(kJournalName));

  File::Identity c_identity;
  ASSERT_EQ(path_identity(path("c.old"), &c_identity), DB_OK);
  Bytes done_body;
  put_u32(&done_body, 0);
  done_body.push_back(1);
  put_text(&done_body, "c.old");
  put_u64(&done_body, c_identity.device);
  put_u64(&done_body, c_identity.inode);
  put_u64(&done_body, c_identity.size);
  put_u64(&done_body, static_cast<std::uint64_t>(c_identity.mtime_ns));
  write(kJournalName, make_journal("DONE", done_body));
  ASSERT_EQ(recover(dir_.path(), &found), DB_OK);
  EXPECT_TRUE(found);
  EXPECT_FALSE(exists("c.old"));
  EXPECT_FALSE(exists(kJournalName));
}

TEST_F(JournalTest, ChangedFileToRemoveIsKept) {
  const Bytes replaced = filled(20, 'n');
  EXPECT_EQ(run_commit([&] { write("c.old", replaced); }), DB_FILE_KEPT);
  expect_after("commit with c replaced");
  EXPECT_EQ(read("c.old"), replaced);
  EXPECT_FALSE(exists(kJournalName));
}

TEST_F(JournalTest, CommittedJournalKeepsChangedFileToRemove) {
  // Stopped just before removing c: the commit is in, c still there.
  ASSERT_TRUE(crash_commit_at(kDoneWriteOp + 2));
  write("c.old", filled(20, 'n'));
  bool found = false;
  ASSERT_EQ(recover(dir_.path(), &found), DB_OK);
  EXPECT_TRUE(found);
  expect_after("recovered committed journal");
  EXPECT_TRUE(exists("c.old"));
  EXPECT_FALSE(exists(kJournalName));
}

TEST_F(JournalTest, RemoveOnlyNeedsNoJournal) {
  RemoveOnCommit remove{path("c.old"), {}};
  ASSERT_EQ(path_identity(remove.path, &remove.identity), DB_OK);
  std::vector<FileChange> none;
  write("c.old", filled(3, 'm'));  // the identity no longer matches
  EXPECT_EQ(commit(none, &remove), DB_FILE_KEPT);
  EXPECT_TRUE(exists("c.old"));

  ASSERT_EQ(path_identity(remove.path, &remove.identity), DB_OK);
  const std::uint64_t start = io_stats().changing_ops;
  EXPECT_EQ(commit(none, &remove), DB_OK);
  EXPECT_EQ(io_stats().changing_ops - start, 1u);  // just the removal
  EXPECT_FALSE(exists("c.old"));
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
  EXPECT_EQ(run_commit(), DB_ERR_EXISTS);
  expect_before("commit over a leftover journal");
  EXPECT_EQ(read(kJournalName), filled(5, 'j'));
}

TEST_F(JournalTest, FilesInDifferentDirectoriesAreRefused) {
  std::filesystem::create_directory(path("sub"));
  write("sub/d.dat", filled(8, 'd'));
  File a, d;
  ASSERT_EQ(File::open(path("a.dat"), Access::read_write, &a), DB_OK);
  ASSERT_EQ(File::open(path("sub/d.dat"), Access::read_write, &d), DB_OK);
  std::vector<FileChange> changes(2);
  changes[0].file = &a;
  changes[0].original_size = kSizeA;
  changes[0].regions.push_back(Region{0, filled(2, 'x'), {}});
  changes[1].file = &d;
  changes[1].original_size = 8;
  changes[1].regions.push_back(Region{0, filled(2, 'x'), {}});
  EXPECT_EQ(commit(changes, nullptr), DB_ERR_ARGUMENT);

  changes.pop_back();
  RemoveOnCommit remove{path("sub/d.dat"), {}};
  ASSERT_EQ(path_identity(remove.path, &remove.identity), DB_OK);
  EXPECT_EQ(commit(changes, &remove), DB_ERR_ARGUMENT);
  expect_before("refused commits");
  EXPECT_TRUE(exists("sub/d.dat"));
}

TEST_F(JournalTest, RecoverWithoutJournalFindsNothing) {
  bool found = true;
  EXPECT_EQ(recover(dir_.path(), &found), DB_OK);
  EXPECT_FALSE(found);
}

TEST_F(JournalTest, RecoverWaitsForRunningCommit) {
  File held;
  ASSERT_EQ(File::create(path(kJournalName), &held), DB_OK);
  bool found = false;
  EXPECT_EQ(recover(dir_.path(), &found), DB_ERR_LOCKED);
  EXPECT_TRUE(exists(kJournalName));
}

TEST_F(JournalTest, PendingJournalWithMissingFileIsKept) {
  ASSERT_TRUE(crash_commit_at(10));  // stopped inside the writes to b.dat
  std::filesystem::remove(path("b.dat"));
  const Bytes a = read("a.dat");
  bool found = false;
  EXPECT_EQ(recover(dir_.path(), &found), DB_ERR_DAMAGED);
  EXPECT_TRUE(exists(kJournalName));
  EXPECT_EQ(read("a.dat"), a);  // nothing restored unless every file is there
}

}  // namespace
}  // namespace xbase
