// Tests of the bulk index builder (xbase/format/ntx_build.h).
//
// Each build is checked three ways: the engine's own Index walks it and must
// hand out exactly the sorted input; a raw reader written here walks the
// pages and checks the shape every writer must keep (counts within [half, M]
// off the root, one leaf depth, fresh offset tables, zeroed rightmost slots,
// every page of the file in the tree once); and the independent Perl reader
// lists it. The sizes sit on the boundaries of the plan: one leaf, two
// leaves with an evened-out tail, a second and a third level.
#include "xbase/format/ntx_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace xbase {
namespace {

using namespace test_support;

const std::string kReaders = TWOKLEN_READERS;
constexpr std::uint16_t kKeySize = 19;
const IndexSpec kSpec{"AGENDA+ID+ORDER", kKeySize, false};

std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
std::uint32_t get32(const std::uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

bool entry_less(const IndexEntry& a, const IndexEntry& b) {
  int c = std::memcmp(a.key.data(), b.key.data(), a.key.size());
  return c != 0 ? c < 0 : a.recno < b.recno;
}

bool same_entries(const std::vector<IndexEntry>& a, const std::vector<IndexEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const IndexEntry& x, const IndexEntry& y) {
                      return x.key == y.key && x.recno == y.recno;
                    });
}

// `count` entries in shuffled order with record numbers 1..count. Keys come
// from a small alphabet that includes bytes 0, blank and 255, so equal keys
// are common and unsigned order matters.
std::vector<IndexEntry> random_entries(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  const std::uint8_t alphabet[] = {0x00, 0x20, 'A', 'B', 'a', 0x7F, 0x80, 0xFF};
  // Few distinct keys for small counts (many duplicates), more for large ones.
  std::size_t distinct = std::max<std::size_t>(3, count / 4);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < distinct; ++i) {
    std::string key(kKeySize, ' ');
    for (char& c : key) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
    keys.push_back(key);
  }
  std::vector<IndexEntry> entries;
  for (std::size_t i = 0; i < count; ++i)
    entries.push_back({keys[random() % keys.size()], static_cast<std::uint32_t>(i + 1)});
  std::shuffle(entries.begin(), entries.end(), random);
  return entries;
}

// Walks the file's pages without the engine and checks their shape; appends
// the entries in walk order.
class RawWalk {
 public:
  explicit RawWalk(Bytes bytes) : bytes_(std::move(bytes)) {
    m_ = get16(&bytes_[18]);
    half_ = get16(&bytes_[20]);
    item_size_ = get16(&bytes_[12]);
  }

  void walk(std::vector<IndexEntry>* out) {
    ASSERT_EQ(bytes_.size() % kNtxPageSize, 0u);
    walk_page(get32(&bytes_[4]), 0, true, out);
    EXPECT_EQ(visited_.size(), bytes_.size() / kNtxPageSize - 1) << "pages outside the tree";
  }
  std::set<int> leaf_depths;

 private:
  void walk_page(std::uint32_t offset, int depth, bool root, std::vector<IndexEntry>* out) {
    ASSERT_TRUE(offset >= kNtxPageSize && offset % kNtxPageSize == 0 && offset < bytes_.size())
        << "page offset " << offset;
    ASSERT_TRUE(visited_.insert(offset).second) << "page " << offset << " reached twice";
    const std::uint8_t* page = &bytes_[offset];
    std::uint16_t n = get16(page);
    ASSERT_LE(n, m_);
    if (!root) {
      EXPECT_GE(n, half_) << "page " << offset << " under half";
    }
    const std::uint32_t first_slot = 2 + 2 * (m_ + 1u);
    for (std::uint32_t e = 0; e <= m_; ++e)
      ASSERT_EQ(get16(page + 2 + 2 * e), first_slot + e * item_size_) << "offset table entry " << e;
    auto slot = [&](std::uint32_t e) { return page + first_slot + e * item_size_; };
    bool leaf = get32(slot(0)) == 0;
    for (std::uint32_t e = 0; e <= n; ++e)
      ASSERT_EQ(get32(slot(e)) == 0, leaf) << "page " << offset << " mixes children";
    const std::uint8_t* rightmost = slot(n);
    EXPECT_TRUE(std::all_of(rightmost + 4, rightmost + item_size_, [](std::uint8_t b) { return b == 0; }))
        << "rightmost slot of page " << offset << " not zeroed";
    if (leaf) leaf_depths.insert(depth);
    for (std::uint32_t e = 0; e < n; ++e) {
      if (!leaf) walk_page(get32(slot(e)), depth + 1, false, out);
      out->push_back({std::string(reinterpret_cast<const char*>(slot(e) + 8), item_size_ - 8),
                      get32(slot(e) + 4)});
    }
    if (!leaf) walk_page(get32(slot(n)), depth + 1, false, out);
  }

  Bytes bytes_;
  std::uint16_t m_ = 0, half_ = 0, item_size_ = 0;
  std::set<std::uint32_t> visited_;
};

std::vector<IndexEntry> engine_walk(const std::string& path) {
  std::unique_ptr<Index> index;
  EXPECT_EQ(Index::open(path, Access::read_only, &index), DB_OK);
  std::vector<IndexEntry> out;
  if (!index) return out;
  IndexEntry entry;
  status_t st = index->seek("", &entry);
  while (st == DB_OK) {
    out.push_back(entry);
    st = index->next(&entry);
  }
  EXPECT_EQ(st, out.empty() ? DB_NOT_FOUND : DB_END);
  return out;
}

const std::uint16_t kM = Index::max_keys_for(kKeySize);

class BuildSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BuildSizes, WalksAsSortedInputWithValidPages) {
  const std::size_t count = GetParam();
  TempDir dir;
  const std::string path = dir.file("built.NTX");
  std::vector<IndexEntry> input = random_entries(count, static_cast<unsigned>(count));
  ASSERT_EQ(build_index(path, kSpec, input, 7), DB_OK);

  std::vector<IndexEntry> sorted = input;
  std::sort(sorted.begin(), sorted.end(), entry_less);

  EXPECT_TRUE(same_entries(engine_walk(path), sorted)) << "engine walk differs from the sorted input";

  Bytes bytes = read_bytes(path);
  ASSERT_GE(bytes.size(), 2 * kNtxPageSize);
  EXPECT_EQ(get16(&bytes[0]), 6);
  EXPECT_EQ(get16(&bytes[2]), 7);
  EXPECT_EQ(get32(&bytes[8]), 0u);
  EXPECT_EQ(get16(&bytes[12]), kKeySize + 8);
  EXPECT_EQ(get16(&bytes[14]), kKeySize);
  EXPECT_EQ(get16(&bytes[18]), kM);
  EXPECT_EQ(get16(&bytes[20]), kM / 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[22]), "AGENDA+ID+ORDER");
  EXPECT_EQ(bytes[278], 0);
  RawWalk raw(bytes);
  std::vector<IndexEntry> walked;
  raw.walk(&walked);
  EXPECT_TRUE(same_entries(walked, sorted)) << "raw walk differs from the sorted input";
  EXPECT_EQ(raw.leaf_depths.size(), 1u) << "leaves at several depths";
  if (count == 0) {
    EXPECT_EQ(bytes.size(), 2 * kNtxPageSize);
  }
}

// M = 34: one full leaf; M+1 leaves two leaves sharing 34 keys; 2M+1 fills two;
// 40 and 74 leave short tails; 1224/1225 and 42874/42875 are where a level is added.
INSTANTIATE_TEST_SUITE_P(Sizes, BuildSizes,
                         ::testing::Values(0, 1, 2, 33, kM, kM + 1, kM + 2, 40, 2 * kM + 1,
                                           2 * kM + 2, 74, 1189, 1224, 1225, 1226, 42874, 42875,
                                           100000));

TEST(BuildIndex, IndependentReaderListsTheSameEntries) {
  TempDir dir;
  const std::string path = dir.file("built.NTX");
  std::vector<IndexEntry> input = random_entries(3000, 11);
  ASSERT_EQ(build_index(path, kSpec, input, 1), DB_OK);
  std::sort(input.begin(), input.end(), entry_less);

  std::string listing;
  ASSERT_TRUE(run_command("perl " + kReaders + "/ntx_walk.pl " + path + " 2>&1", &listing)) << listing;

  std::string expected;
  for (const IndexEntry& entry : input) expected += listing_line(entry.key, entry.recno);
  EXPECT_TRUE(listing == expected) << "the Perl reader lists other entries";
}

TEST(BuildIndex, UniqueFlagKeptAndEqualKeysRefused) {
  TempDir dir;
  IndexSpec unique = kSpec;
  unique.unique = true;
  std::vector<IndexEntry> distinct = {{std::string(kKeySize, 'B'), 2}, {std::string(kKeySize, 'A'), 1}};
  ASSERT_EQ(build_index(dir.file("u.NTX"), unique, distinct, 1), DB_OK);
  EXPECT_EQ(read_bytes(dir.file("u.NTX"))[278], 1);

  std::vector<IndexEntry> equal = {{std::string(kKeySize, 'A'), 2}, {std::string(kKeySize, 'A'), 1}};
  EXPECT_EQ(build_index(dir.file("d.NTX"), unique, equal, 1), DB_ERR_DUPLICATE);
  EXPECT_FALSE(fs::exists(dir.file("d.NTX")));
}

TEST(BuildIndex, RefusesBadInputAndExistingFile) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<IndexEntry> entries;
  };
  const Case cases[] = {
      {"short key", {{std::string(kKeySize - 1, 'A'), 1}}},
      {"long key", {{std::string(kKeySize + 1, 'A'), 1}}},
      {"record number 0", {{std::string(kKeySize, 'A'), 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_index(dir.file("bad.NTX"), kSpec, c.entries, 1), DB_ERR_ARGUMENT) << c.what;
    EXPECT_FALSE(fs::exists(dir.file("bad.NTX"))) << c.what;
  }

  { std::ofstream(dir.file("old.NTX")) << "keep me"; }
  EXPECT_EQ(build_index(dir.file("old.NTX"), kSpec, {}, 1), DB_ERR_EXISTS);
  Bytes kept = read_bytes(dir.file("old.NTX"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
}

// The bounded builder must write the very bytes the in-memory build writes,
// whether its entries fit one chunk or are spilled in runs and merged, and
// leave no scratch file behind. Chunk sizes: one entry a run, a few runs
// with a short last one, and everything in memory.
struct BulkCase {
  std::size_t count, chunk;
  bool unique;
};

class BulkBuild : public ::testing::TestWithParam<BulkCase> {};

TEST_P(BulkBuild, WritesWhatTheInMemoryBuildWrites) {
  const BulkCase c = GetParam();
  TempDir dir;
  IndexSpec layout = kSpec;
  layout.unique = c.unique;
  std::vector<IndexEntry> input = random_entries(c.count, static_cast<unsigned>(c.count + c.chunk));
  std::vector<IndexEntry> expected = input;
  if (c.unique) {
    // A unique index keeps the first record of each key.
    std::sort(expected.begin(), expected.end(), entry_less);
    expected.erase(std::unique(expected.begin(), expected.end(),
                               [](const auto& a, const auto& b) { return a.key == b.key; }),
                   expected.end());
  }
  ASSERT_EQ(build_index(dir.file("ref.NTX"), layout, expected, 5), DB_OK);

  File file;
  ASSERT_EQ(File::create(dir.file("bulk.NTX"), &file), DB_OK);
  std::uint64_t written = 0;
  {
    BulkIndexBuilder builder(layout, dir.file("bulk.sort"), c.chunk);
    for (const IndexEntry& entry : input)
      ASSERT_EQ(builder.add(std::span(reinterpret_cast<const std::uint8_t*>(entry.key.data()),
                                      entry.key.size()),
                            entry.recno),
                DB_OK);
    ASSERT_EQ(builder.write(&file, 5, &written), DB_OK);
    EXPECT_FALSE(fs::exists(dir.file("bulk.sort"))) << "scratch file left behind";
  }
  file.close();
  EXPECT_EQ(written, expected.size());
  EXPECT_TRUE(read_bytes(dir.file("bulk.NTX")) == read_bytes(dir.file("ref.NTX")))
      << "bulk build differs from the in-memory build";
}

INSTANTIATE_TEST_SUITE_P(Chunks, BulkBuild,
                         ::testing::Values(BulkCase{0, 4, false}, BulkCase{1, 1, false},
                                           BulkCase{35, 1, false}, BulkCase{1225, 100, false},
                                           BulkCase{5000, 777, false}, BulkCase{5000, 777, true},
                                           BulkCase{5000, 100000, false},
                                           BulkCase{5000, 100000, true}));

TEST(BulkBuild, RefusesBadEntries) {
  TempDir dir;
  BulkIndexBuilder builder(kSpec, dir.file("s"), 4);
  const std::string short_key(kKeySize - 1, 'A'), key(kKeySize, 'A');
  EXPECT_EQ(builder.add(std::span(reinterpret_cast<const std::uint8_t*>(short_key.data()),
                                  short_key.size()), 1),
            DB_ERR_ARGUMENT);
  BulkIndexBuilder zero(kSpec, dir.file("z"), 4);
  EXPECT_EQ(zero.add(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), 0),
            DB_ERR_ARGUMENT);
}

}  // namespace
}  // namespace xbase
