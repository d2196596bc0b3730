// The NTX B-tree against a sorted model, against the fixtures, and against
// damaged files.
//
// Model tests keep a table with one key field beside the index (each entry
// names a record holding its key), so after every batch the pair can be
// committed and put through the independent structural check.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "xbase/check/check.h"
#include "xbase/format/dbf.h"
#include "xbase/journal/journal.h"
#include "xbase/format/ntx.h"

#include "test_support.h"

using namespace xbase;
using namespace test_support;

namespace {

using Entry = std::pair<std::string, std::uint32_t>;
using Model = std::set<Entry>;

std::vector<Entry> walk(Index& index) {
  std::vector<Entry> out;
  IndexEntry e;
  status_t st = index.seek("", &e);
  while (st == DB_OK) {
    out.emplace_back(e.key, e.recno);
    st = index.next(&e);
  }
  EXPECT_TRUE(st == DB_END || st == DB_NOT_FOUND) << "walk ended with " << st;
  return out;
}

// A table of one key field and its index, opened together, committed together.
class KeyedPair {
 public:
  KeyedPair(const TempDir& dir, std::uint16_t key_size, bool unique = false)
      : table_path_(dir.file("keys.dbf")), index_path_(dir.file("keys.ntx")), key_size_(key_size) {
    FieldSpec field{"K", 'C', static_cast<std::uint8_t>(key_size), 0};
    EXPECT_EQ(Table::create(table_path_, std::span(&field, 1), Date{2026, 12, 20}), DB_OK);
    EXPECT_EQ(Index::create(index_path_, IndexSpec{"K", key_size, unique}), DB_OK);
    reopen();
  }

  void reopen() {
    index_.reset();
    table_.reset();
    ASSERT_EQ(Table::open(table_path_, Access::read_write, &table_), DB_OK);
    ASSERT_EQ(Index::open(index_path_, Access::read_write, &index_), DB_OK);
  }

  std::uint32_t append(const std::string& key) {
    std::vector<std::uint8_t> record(1 + key_size_, ' ');
    std::memcpy(record.data() + 1, key.data(), key.size());
    std::uint32_t recno = 0;
    EXPECT_EQ(table_->append_record(record, &recno), DB_OK);
    return recno;
  }

  void commit_and_reopen() {
    std::vector<FileChange> changes;
    if (table_->changed()) {
      changes.emplace_back();
      ASSERT_EQ(table_->prepare_commit(Date{2026, 12, 20}, &changes.back()), DB_OK);
    }
    if (index_->changed()) {
      changes.emplace_back();
      ASSERT_EQ(index_->prepare_commit(&changes.back()), DB_OK);
    }
    ASSERT_EQ(commit(changes, nullptr), DB_OK);
    reopen();
  }

  // Runs the structural check; it needs the files closed (they are locked).
  void expect_clean_check() {
    index_.reset();
    table_.reset();
    CheckReport report;
    ASSERT_EQ(check_pair(table_path_, index_path_, &report), DB_OK);
    for (const auto& fault : report.faults) ADD_FAILURE() << fault;
    reopen();
  }

  Table& table() { return *table_; }
  Index& index() { return *index_; }
  const std::string& index_path() const { return index_path_; }

 private:
  std::string table_path_, index_path_;
  std::uint16_t key_size_;
  std::unique_ptr<Table> table_;
  std::unique_ptr<Index> index_;
};

// Keys from a small alphabet with long shared prefixes, so there are many
// duplicates and many keys that differ only at the end.
std::string random_key(std::mt19937& rng, std::uint16_t key_size) {
  static const char alphabet[] = {' ', 'A', 'B', '\x01', '\xFF'};
  std::string key(key_size, 'P');
  std::size_t tail = std::min<std::size_t>(key_size, 3);
  for (std::size_t i = key_size - tail; i < key_size; ++i)
    key[i] = alphabet[rng() % sizeof alphabet];
  if (rng() % 4 == 0) key[0] = alphabet[rng() % sizeof alphabet];
  return key;
}

struct ModelCase {
  const char* name;
  std::uint16_t key_size;  // sets M: 19 -> 34, 100 -> 8, 240 -> 2
  int batches;
  int ops_per_batch;
  int add_percent;
};

class NtxModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(NtxModelTest, RandomAddsAndRemovesMatchSortedModel) {
  const ModelCase& c = GetParam();
  TempDir dir;
  KeyedPair pair(dir, c.key_size);
  std::mt19937 rng(12345u + c.key_size);
  Model model;
  for (int batch = 0; batch < c.batches; ++batch) {
    // Later batches shrink the tree again, down through merges and root collapses.
    int add_percent = batch < c.batches / 2 ? c.add_percent : 100 - c.add_percent;
    for (int op = 0; op < c.ops_per_batch; ++op) {
      if (model.empty() || static_cast<int>(rng() % 100) < add_percent) {
        std::string key = random_key(rng, c.key_size);
        std::uint32_t recno = pair.append(key);
        ASSERT_EQ(pair.index().add(key, recno), DB_OK);
        model.emplace(key, recno);
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        ASSERT_EQ(pair.index().remove(it->first, it->second), DB_OK);
        ASSERT_EQ(pair.table().set_deleted(it->second, true), DB_OK);
        model.erase(it);
      }
    }
    ASSERT_EQ(walk(pair.index()), std::vector<Entry>(model.begin(), model.end())) << "batch " << batch;
    pair.commit_and_reopen();
    pair.expect_clean_check();
    ASSERT_EQ(walk(pair.index()), std::vector<Entry>(model.begin(), model.end())) << "after reopen";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, NtxModelTest,
    ::testing::Values(ModelCase{"tiny_one_leaf", 19, 6, 20, 60},
                      ModelCase{"two_levels", 19, 8, 400, 70},
                      ModelCase{"three_levels_m8", 100, 8, 600, 70},
                      ModelCase{"four_levels_m2", 240, 10, 150, 65}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NtxTest, MillionKeysThenHalfRemoved) {
  TempDir dir;
  KeyedPair pair(dir, 19);
  std::mt19937 rng(7);
  Model model;
  for (int i = 0; i < 1000000; ++i) {
    char key[20];
    std::snprintf(key, sizeof key, "AG%08u      %03u", static_cast<unsigned>(rng() % 50000),
                  static_cast<unsigned>(rng() % 1000));
    std::string k(key, 19);
    std::uint32_t recno = pair.append(k);
    ASSERT_EQ(pair.index().add(k, recno), DB_OK);
    model.emplace(k, recno);
  }
  for (auto it = model.begin(); it != model.end();) {
    if (rng() % 2 == 0) {
      ASSERT_EQ(pair.index().remove(it->first, it->second), DB_OK);
      ASSERT_EQ(pair.table().set_deleted(it->second, true), DB_OK);
      it = model.erase(it);
    } else {
      ++it;
    }
  }
  pair.commit_and_reopen();
  ASSERT_EQ(walk(pair.index()), std::vector<Entry>(model.begin(), model.end()));
  pair.expect_clean_check();
}

// `count` entries with keys "K00000".."K<count/2>" padded to the key size,
// each key twice, into the pair and the model.
void add_doubled_keys(KeyedPair& pair, Model& model, std::uint16_t key_size, int count) {
  for (int i = 0; i < count; ++i) {
    std::string key(key_size, ' ');
    char text[16];
    std::snprintf(text, sizeof text, "K%05d", i % (count / 2));
    key.replace(0, 6, text);
    std::uint32_t recno = pair.append(key);
    ASSERT_EQ(pair.index().add(key, recno), DB_OK);
    model.emplace(key, recno);
  }
}

TEST(NtxTest, NextAfterRemoveGivesTheFollowingEntryThroughRebalancing) {
  // The run's scan: walk a range and remove entries as it goes, by key or
  // at the cursor. Removing entries of a deep tree makes pages borrow and
  // merge under the cursor; the removal at the cursor keeps its path through
  // that, and runs of removals and of plain steps take next()'s short way
  // along it, which must give the same entries as a descent.
  const std::vector<std::function<bool(int)>> removals = {
      [](int position) { return position % 2 == 0; },
      [](int) { return true; },
      [](int position) { return position % 3 != 2; },
      [](int position) { return (position / 7) % 2 == 0; },
  };
  for (std::uint16_t key_size : {19, 100, 240}) {  // M = 34, 8, 2
    for (bool at_cursor : {false, true}) {
      for (std::size_t pattern = 0; pattern < removals.size(); ++pattern) {
        SCOPED_TRACE("key size " + std::to_string(key_size) + (at_cursor ? ", at cursor" : ", by key") +
                     ", removal pattern " + std::to_string(pattern));
        const auto& removed = removals[pattern];
        TempDir dir;
        KeyedPair pair(dir, key_size);
        Model model;
        add_doubled_keys(pair, model, key_size, 3000);
        IndexEntry e;
        ASSERT_EQ(pair.index().seek("K00", &e), DB_OK);
        int position = 0;
        Model expected = model;
        status_t st = DB_OK;
        while (st == DB_OK && e.key.compare(0, 3, "K00") == 0) {
          if (removed(position++)) {
            ASSERT_EQ(at_cursor ? pair.index().remove_current() : pair.index().remove(e.key, e.recno),
                      DB_OK);
            expected.erase({e.key, e.recno});
          }
          Entry current(e.key, e.recno);
          st = pair.index().next(&e);
          ASSERT_EQ(st, DB_OK);
          auto after = model.upper_bound(current);
          ASSERT_EQ(Entry(e.key, e.recno), *after);
        }
        for (const auto& [key, recno] : model)
          if (!expected.contains({key, recno})) pair.table().set_deleted(recno, true);
        pair.commit_and_reopen();
        EXPECT_EQ(walk(pair.index()), std::vector<Entry>(expected.begin(), expected.end()));
        pair.expect_clean_check();
      }
    }
  }
}

TEST(NtxTest, FollowingRecnosAreWhatTheWalkHandsOutNext) {
  // What following_recnos() tells must be the record numbers of the entries
  // that follow the cursor's, in order, also while a walk removes entries at
  // the cursor and pages borrow and merge under it; after another edit it
  // tells nothing until the next step.
  for (std::uint16_t key_size : {19, 100, 240}) {  // M = 34, 8, 2
    SCOPED_TRACE("key size " + std::to_string(key_size));
    TempDir dir;
    KeyedPair pair(dir, key_size);
    Model model;
    add_doubled_keys(pair, model, key_size, 3000);
    pair.commit_and_reopen();
    Index& index = pair.index();
    std::uint32_t known[64];
    std::size_t steps = 0, told = 0;
    IndexEntry e;
    for (status_t st = index.seek("", &e); st == DB_OK; st = index.next(&e), ++steps) {
      const std::size_t n = index.following_recnos(known);
      auto after = model.upper_bound({e.key, e.recno});
      for (std::size_t i = 0; i < n; ++i, ++after) {
        ASSERT_NE(after, model.end()) << "told of an entry past the last";
        ASSERT_EQ(known[i], after->second) << "entry " << i << " after step " << steps;
      }
      told += n;
      if (steps % 3 == 0) {
        ASSERT_EQ(index.remove_current(), DB_OK);
        model.erase({e.key, e.recno});
        EXPECT_EQ(index.following_recnos(known), 0u) << "the cursor names no entry now";
      }
    }
    EXPECT_EQ(steps, 3000u);
    if (key_size == 19) {
      EXPECT_GT(told, 5 * steps) << "leaves of up to 34 keys tell of too few";
    }

    ASSERT_EQ(index.seek("", &e), DB_OK);
    ASSERT_GT(index.following_recnos(known), 0u);
    std::string key(key_size, ' ');
    key.replace(0, 6, "K00000");
    ASSERT_EQ(index.add(key, pair.append(key)), DB_OK);
    EXPECT_EQ(index.following_recnos(known), 0u) << "an edit may have moved what follows";
  }
}

TEST(NtxTest, RemovingARangeAtTheCursorEmptiesItInADeepTree) {
  // M = 2: a tree of 3000 entries is about ten levels deep, and removing a
  // range borrows and merges at every level, up to root collapses when the
  // whole tree goes.
  struct Range {
    const char* name;
    std::string prefix;  // the range: every entry whose key begins with it
  };
  const Range ranges[] = {{"middle", "K007"}, {"first", "K000"}, {"last", "K014"}, {"all", ""}};
  for (const Range& range : ranges) {
    SCOPED_TRACE(range.name);
    TempDir dir;
    KeyedPair pair(dir, 240);
    Model model;
    add_doubled_keys(pair, model, 240, 3000);
    pair.commit_and_reopen();
    IndexEntry e;
    ASSERT_EQ(pair.index().seek(range.prefix, &e), DB_OK);
    status_t st = DB_OK;
    while (st == DB_OK && e.key.starts_with(range.prefix)) {
      const Entry removed(e.key, e.recno);
      ASSERT_EQ(pair.index().remove_current(), DB_OK);
      ASSERT_EQ(pair.table().set_deleted(e.recno, true), DB_OK);
      model.erase(removed);
      st = pair.index().next(&e);
      auto after = model.upper_bound(removed);
      if (after == model.end()) {
        ASSERT_EQ(st, DB_END);
      } else {
        ASSERT_EQ(st, DB_OK);
        ASSERT_EQ(Entry(e.key, e.recno), *after);
      }
    }
    ASSERT_EQ(walk(pair.index()), std::vector<Entry>(model.begin(), model.end()));
    pair.commit_and_reopen();
    pair.expect_clean_check();
    ASSERT_EQ(walk(pair.index()), std::vector<Entry>(model.begin(), model.end()));
    // The tree takes new entries again where the range was.
    std::string key(240, ' ');
    key.replace(0, range.prefix.size(), range.prefix);
    std::uint32_t recno = pair.append(key);
    ASSERT_EQ(pair.index().add(key, recno), DB_OK);
    model.emplace(key, recno);
    pair.commit_and_reopen();
    pair.expect_clean_check();
    EXPECT_EQ(walk(pair.index()), std::vector<Entry>(model.begin(), model.end()));
  }
}

TEST(NtxTest, RemoveCurrentTakesOnlyTheEntryTheCursorNames) {
  TempDir dir;
  KeyedPair pair(dir, 100);  // M = 8: 40 entries make three levels
  Model model;
  add_doubled_keys(pair, model, 100, 40);
  const std::vector<Entry> all(model.begin(), model.end());
  IndexEntry e;
  EXPECT_EQ(pair.index().remove_current(), DB_NOT_FOUND);  // nothing handed out yet
  EXPECT_EQ(pair.index().seek("KX", &e), DB_NOT_FOUND);
  EXPECT_EQ(pair.index().remove_current(), DB_NOT_FOUND);  // a miss names no entry

  // Removed once, the entry is gone; the cursor then names none.
  ASSERT_EQ(pair.index().seek("K00003", &e), DB_OK);
  ASSERT_EQ(Entry(e.key, e.recno), all[6]);
  ASSERT_EQ(pair.index().remove_current(), DB_OK);
  EXPECT_EQ(pair.index().remove_current(), DB_NOT_FOUND);
  ASSERT_EQ(pair.index().next(&e), DB_OK);
  EXPECT_EQ(Entry(e.key, e.recno), all[7]);

  // After another edit the cursor's entry is looked up again.
  ASSERT_EQ(pair.index().next(&e), DB_OK);
  ASSERT_EQ(Entry(e.key, e.recno), all[8]);
  ASSERT_EQ(pair.index().remove(all[20].first, all[20].second), DB_OK);
  std::string key(100, ' ');
  key.replace(0, 6, "K00004");  // goes after all[9], right after the cursor's
  const std::uint32_t added = pair.append(key);
  ASSERT_EQ(pair.index().add(key, added), DB_OK);
  ASSERT_EQ(pair.index().remove_current(), DB_OK);
  ASSERT_EQ(pair.index().next(&e), DB_OK);
  EXPECT_EQ(Entry(e.key, e.recno), all[9]);
  ASSERT_EQ(pair.index().next(&e), DB_OK);
  EXPECT_EQ(Entry(e.key, e.recno), Entry(key, added));

  // An entry removed by key while the cursor names it is the cursor's too.
  ASSERT_EQ(pair.index().remove(e.key, e.recno), DB_OK);
  EXPECT_EQ(pair.index().remove_current(), DB_NOT_FOUND);

  // Past the end the cursor still names the last entry.
  ASSERT_EQ(pair.index().seek(all.back().first, &e), DB_OK);
  ASSERT_EQ(pair.index().next(&e), DB_OK);
  ASSERT_EQ(Entry(e.key, e.recno), all.back());
  ASSERT_EQ(pair.index().next(&e), DB_END);
  ASSERT_EQ(pair.index().remove_current(), DB_OK);
  EXPECT_EQ(pair.index().next(&e), DB_END);

  Model left(all.begin(), all.end());
  for (const Entry& gone : {all[6], all[8], all[20], all.back()}) left.erase(gone);
  EXPECT_EQ(walk(pair.index()), std::vector<Entry>(left.begin(), left.end()));
}

TEST(NtxTest, EqualKeysGoAfterEqualOnesAndUniqueRefusesThem) {
  TempDir dir;
  KeyedPair pair(dir, 19);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(pair.index().add("SAME", pair.append("SAME")), DB_OK);
  std::vector<Entry> all = walk(pair.index());
  ASSERT_EQ(all.size(), 100u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].second, i + 1);
  IndexEntry e;
  ASSERT_EQ(pair.index().seek("SAME", &e), DB_OK);
  EXPECT_EQ(e.recno, 1u);  // the first of the equal keys, from the left subtree
  EXPECT_EQ(pair.index().add("SAME", 5), DB_ERR_DUPLICATE);  // the very same entry

  TempDir unique_dir;
  KeyedPair unique(unique_dir, 19, /*unique=*/true);
  ASSERT_EQ(unique.index().add("ONE", unique.append("ONE")), DB_OK);
  EXPECT_EQ(unique.index().add("ONE", unique.append("ONE")), DB_ERR_DUPLICATE);
  EXPECT_EQ(unique.index().add("ONE ", 9), DB_ERR_DUPLICATE);  // padded, it is the same key
}

TEST(NtxTest, SeekMissAndNextPastEndAreAnswers) {
  TempDir dir;
  KeyedPair pair(dir, 19);
  IndexEntry e;
  EXPECT_EQ(pair.index().seek("X", &e), DB_NOT_FOUND);  // empty tree
  EXPECT_EQ(pair.index().next(&e), DB_END);
  for (const char* k : {"B", "D", "F"}) pair.index().add(k, pair.append(k));
  EXPECT_EQ(pair.index().seek("C", &e), DB_NOT_FOUND);
  ASSERT_EQ(pair.index().next(&e), DB_OK);  // the cursor waits before the first key above
  EXPECT_EQ(e.key.substr(0, 1), "D");
  ASSERT_EQ(pair.index().seek("F", &e), DB_OK);
  EXPECT_EQ(pair.index().next(&e), DB_END);
  EXPECT_EQ(pair.index().remove("Q", 1), DB_NOT_FOUND);
  EXPECT_EQ(pair.index().seek(std::string(20, 'A'), &e), DB_ERR_ARGUMENT);
}

TEST(NtxTest, FreedPagesAreReusedBeforeTheFileGrows) {
  TempDir dir;
  KeyedPair pair(dir, 100);  // M = 8: a few hundred keys make many pages
  Model model;
  // Keys are built in two steps: GCC 12 at -O3 reports a false -Wrestrict
  // on a literal + std::to_string().
  for (int i = 0; i < 400; ++i) {
    std::string key = "K";
    key += std::to_string(1000 + i);
    std::uint32_t recno = pair.append(key);
    pair.index().add(key, recno);
    model.emplace(std::string(key).append(100 - key.size(), ' '), recno);
  }
  pair.commit_and_reopen();
  auto grown = fs::file_size(pair.index_path());
  int removed = 0;
  for (auto it = model.begin(); it != model.end() && removed < 300; ++removed) {
    ASSERT_EQ(pair.index().remove(it->first, it->second), DB_OK);
    pair.table().set_deleted(it->second, true);
    it = model.erase(it);
  }
  pair.commit_and_reopen();
  pair.expect_clean_check();
  EXPECT_EQ(fs::file_size(pair.index_path()), grown);  // the file never shrinks
  for (int i = 0; i < 250; ++i) {
    std::string key = "N";
    key += std::to_string(1000 + i);
    pair.index().add(key, pair.append(key));
  }
  pair.commit_and_reopen();
  EXPECT_EQ(fs::file_size(pair.index_path()), grown);  // the adds took the freed pages
  pair.expect_clean_check();
}

// Keys of the agenda table: AGENDA (10) + ID (8) + ORDER (1).
std::vector<Entry> expected_fixture_entries(Table& table) {
  std::vector<Entry> out;
  std::vector<std::uint8_t> record(table.record_length());
  for (std::uint32_t r = 1; r <= table.record_count(); ++r) {
    EXPECT_EQ(table.read_record(r, record), DB_OK);
    std::string key(reinterpret_cast<const char*>(record.data()) + 1, 10);
    key.append(reinterpret_cast<const char*>(record.data()) + 12, 8);
    key.push_back(static_cast<char>(record[128]));
    out.emplace_back(key, r);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class NtxFixtureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NtxFixtureTest, WalksInKeyOrderAndSeeksFindTheFirstOfEachPrefix) {
  std::unique_ptr<Table> table;
  std::unique_ptr<Index> index;
  ASSERT_EQ(Table::open(fixture_path(GetParam(), kTableFile), Access::read_only, &table), DB_OK);
  ASSERT_EQ(Index::open(fixture_path(GetParam(), kIndexFile), Access::read_only, &index), DB_OK);
  EXPECT_EQ(index->key_size(), 19);
  EXPECT_EQ(index->max_keys(), 34);
  std::vector<Entry> expected = expected_fixture_entries(*table);
  ASSERT_EQ(walk(*index), expected);
  for (std::size_t length : {1u, 10u, 18u, 19u}) {
    for (std::size_t i = 0; i < expected.size(); i += std::max<std::size_t>(1, expected.size() / 300)) {
      std::string prefix = expected[i].first.substr(0, length);
      auto first = std::find_if(expected.begin(), expected.end(),
                                [&](const Entry& e) { return e.first.compare(0, length, prefix) == 0; });
      IndexEntry e;
      ASSERT_EQ(index->seek(prefix, &e), DB_OK);
      EXPECT_EQ(Entry(e.key, e.recno), *first) << "prefix length " << length;
    }
  }
}

TEST_P(NtxFixtureTest, ChangesKeepTheCheckClean) {
  TempDir dir;
  copy_fixture(GetParam(), dir);
  std::unique_ptr<Table> table;
  std::unique_ptr<Index> index;
  ASSERT_EQ(Table::open(dir.file(kTableFile), Access::read_write, &table), DB_OK);
  ASSERT_EQ(Index::open(dir.file(kIndexFile), Access::read_write, &index), DB_OK);
  std::vector<Entry> entries = expected_fixture_entries(*table);
  Model model(entries.begin(), entries.end());
  std::mt19937 rng(99);
  std::vector<std::uint8_t> record(table->record_length(), ' ');
  for (int op = 0; op < static_cast<int>(entries.size() / 2) + 40; ++op) {
    if (model.empty() || rng() % 3 == 0) {
      std::string key = random_key(rng, 19);
      std::memcpy(record.data() + 1, key.data(), 10);
      std::memcpy(record.data() + 12, key.data() + 10, 8);
      record[128] = static_cast<std::uint8_t>(key[18]);
      std::uint32_t recno = 0;
      ASSERT_EQ(table->append_record(record, &recno), DB_OK);
      ASSERT_EQ(index->add(key, recno), DB_OK);
      model.emplace(key, recno);
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      ASSERT_EQ(index->remove(it->first, it->second), DB_OK);
      ASSERT_EQ(table->set_deleted(it->second, true), DB_OK);
      model.erase(it);
    }
  }
  std::vector<FileChange> changes(2);
  ASSERT_EQ(table->prepare_commit(Date{2026, 12, 20}, &changes[0]), DB_OK);
  ASSERT_EQ(index->prepare_commit(&changes[1]), DB_OK);
  ASSERT_EQ(commit(changes, nullptr), DB_OK);
  index.reset();
  table.reset();
  ASSERT_EQ(Index::open(dir.file(kIndexFile), Access::read_only, &index), DB_OK);
  EXPECT_EQ(walk(*index), std::vector<Entry>(model.begin(), model.end()));
  CheckReport report;
  ASSERT_EQ(check_pair(dir.file(kTableFile), dir.file(kIndexFile), &report), DB_OK);
  for (const auto& fault : report.faults) ADD_FAILURE() << fault;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NtxFixtureTest,
                         ::testing::Values("empty", "small", "large", "dups", "highbytes",
                                           "extlock"));

// Byte patches of a copy of small/agendas.NTX (one root leaf at 1024).
struct Patch {
  const char* name;
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
  status_t open_status;
};

class NtxRefusalTest : public ::testing::TestWithParam<Patch> {};

TEST_P(NtxRefusalTest, OpenRefusesFilesThatAreNotPlainIndexes) {
  const Patch& p = GetParam();
  TempDir dir;
  std::vector<std::uint8_t> bytes = read_bytes(fixture_path("small", kIndexFile));
  if (p.offset == SIZE_MAX) bytes.resize(bytes.size() - 1);
  else std::copy(p.bytes.begin(), p.bytes.end(), bytes.begin() + static_cast<long>(p.offset));
  write_bytes(dir.file("x.ntx"), bytes);
  std::unique_ptr<Index> index;
  EXPECT_EQ(Index::open(dir.file("x.ntx"), Access::read_only, &index), p.open_status);
}

INSTANTIATE_TEST_SUITE_P(
    Patches, NtxRefusalTest,
    ::testing::Values(Patch{"signature_7", 0, {7, 0}, DB_ERR_UNSUPPORTED},
                      Patch{"signature_0x0E", 0, {0x0E, 0}, DB_ERR_UNSUPPORTED},
                      Patch{"signature_5", 0, {5, 0}, DB_ERR_NOT_INDEX},
                      Patch{"root_outside", 4, {0, 0x10, 0, 0}, DB_ERR_NOT_INDEX},
                      Patch{"root_unaligned", 4, {0x10, 0x04, 0, 0}, DB_ERR_NOT_INDEX},
                      Patch{"free_outside", 8, {0, 0x20, 0, 0}, DB_ERR_NOT_INDEX},
                      Patch{"item_size_wrong", 12, {28, 0}, DB_ERR_NOT_INDEX},
                      Patch{"key_size_zero", 12, {8, 0, 0, 0}, DB_ERR_NOT_INDEX},
                      Patch{"max_keys_too_many", 18, {60, 0, 30, 0}, DB_ERR_NOT_INDEX},
                      Patch{"half_above_max", 20, {30, 0}, DB_ERR_NOT_INDEX},
                      Patch{"root_count_above_max", 1024, {35, 0}, DB_ERR_NOT_INDEX},
                      Patch{"offset_table_repeat", 1026, {0x63, 0}, DB_ERR_NOT_INDEX},
                      Patch{"size_not_whole_pages", SIZE_MAX, {}, DB_ERR_NOT_INDEX}),
    [](const auto& info) { return std::string(info.param.name); });

// Damage below the root shows when an operation reaches it.
TEST(NtxTest, DamageFoundLaterFailsTheOperation) {
  std::vector<std::uint8_t> original = read_bytes(fixture_path("large", kIndexFile));
  std::uint32_t root = original[4] | original[5] << 8 | original[6] << 16 | original[7] << 24;
  auto slot_of = [&](std::uint32_t page, int entry) {
    return page + (original[page + 2 + 2 * entry] | original[page + 3 + 2 * entry] << 8);
  };
  auto child_of = [&](std::uint32_t page, int entry) {
    std::uint32_t slot = slot_of(page, entry);
    return static_cast<std::uint32_t>(original[slot] | original[slot + 1] << 8 |
                                      original[slot + 2] << 16 | original[slot + 3] << 24);
  };
  // The root is checked at open; the damage sits one and two levels below it.
  std::uint32_t child = child_of(root, 0);
  std::uint32_t first_child_slot = slot_of(child, 0);
  std::uint32_t grandchild = child_of(child, 0);
  struct Damage {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  auto le32 = [](std::uint32_t v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  };
  const Damage cases[] = {
      {"child_outside_file", first_child_slot, le32(0x7FFFFC00)},
      {"child_is_root_cycle", first_child_slot, le32(root)},
      {"child_count_above_max", grandchild, {35, 0}},
      {"child_keys_out_of_order", slot_of(grandchild, 0) + 8, {0xFF, 0xFF}},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    std::vector<std::uint8_t> bytes = original;
    std::copy(d.bytes.begin(), d.bytes.end(), bytes.begin() + static_cast<long>(d.offset));
    write_bytes(dir.file("x.ntx"), bytes);
    std::unique_ptr<Index> index;
    ASSERT_EQ(Index::open(dir.file("x.ntx"), Access::read_write, &index), DB_OK);
    IndexEntry e;
    EXPECT_EQ(index->seek("", &e), DB_ERR_DAMAGED);
    EXPECT_EQ(index->add("", 1), DB_ERR_DAMAGED);
  }
}

}  // namespace
