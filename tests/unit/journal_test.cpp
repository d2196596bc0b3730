// Tests of the atomic commit and its recovery.
//
// Each test works in a fresh temporary directory with two small data files
// and a list that the commit takes away. One commit overwrites, grows and
// shrinks the data files. Failures are injected at every changing operation
// in turn; stops (a process killed there) are played in a forked child, and
// the parent then settles the journal. Whatever happens, the files must hold
// either the old state (list there) or the new one (list gone), never a mix.
// Journals that do not match their files (replaced, changed, copied) must be
// refused without a byte written, and settled only on the operator's word.
#include "xbase/journal/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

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
}  // namespace xbase
