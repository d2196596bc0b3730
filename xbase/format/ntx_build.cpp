// Bulk NTX build: sort, plan the levels bottom-up, write the pages in order.
//
// The plan works on positions in the sorted entry list. Level 0 lays all
// entries out in leaves of M keys; the entry that follows each leaf but the
// last moves up and becomes an item of level 1, which is laid out the same
// way, until a level's items fit one page: the root. Within a level the items
// alternate with the pages of the level below (page 0, item 0, page 1, ...),
// so a page whose first item is item a of its level and which holds k keys
// has exactly the pages a .. a+k of the level below as its children.
//
// Only the last page of a level can come out short; when it would hold fewer
// than half page keys it shares the keys of the last two pages evenly with
// its left neighbour. Both then hold at least half page, since the two
// together hold at least M.
//
// Pages of a level are numbered in order and the levels follow each other in
// the file, leaves first, so each page's offset and its children's offsets
// are known before anything is written and the file is written front to back.
#include "xbase/format/ntx_build.h"

#include <algorithm>
#include <cstring>

#include "xbase/util/bytes.h"
#include "xbase/io/fileio.h"

namespace xbase {
namespace {

constexpr std::size_t kPagesPerWrite = 64;

// One level of the tree being planned.
struct Level {
  std::vector<std::uint32_t> items;   // positions in the sorted entries, ascending
  std::vector<std::uint32_t> counts;  // keys of each page of the level
  std::uint32_t first_page = 0;       // file offset of the level's page 0
};

// The key counts of the pages that hold `items` items at one level: one page
// if they fit, else full pages with one item moved up between neighbours and
// the tail evened out so that no page holds fewer than `half`.
std::vector<std::uint32_t> page_counts(std::size_t items, std::uint32_t m, std::uint32_t half) {
  if (items <= m) return {static_cast<std::uint32_t>(items)};
  std::size_t pages = (items + 1 + m) / (m + 1);
  std::vector<std::uint32_t> counts(pages, m);
  auto last = static_cast<std::uint32_t>(items - (pages - 1) * (m + 1));
  counts.back() = last;
  if (last < half) {
    std::uint32_t both = m + last;
    counts[pages - 2] = both - both / 2;
    counts[pages - 1] = both / 2;
  }
  return counts;
}

// Writes pages to the file front to back, a batch at a time.
class PageWriter {
 public:
  explicit PageWriter(File* file) : file_(file) { batch_.reserve(kPagesPerWrite * kNtxPageSize); }

  // A zeroed page appended to the batch, to be filled by the caller.
  std::uint8_t* new_page() {
    batch_.resize(batch_.size() + kNtxPageSize, 0);
    return batch_.data() + batch_.size() - kNtxPageSize;
  }
  // Writes the batch out when it is full (or when `all`), keeping the first failure.
  status_t flush(bool all) {
    if (status_ != DB_OK || batch_.empty() || (!all && batch_.size() < kPagesPerWrite * kNtxPageSize))
      return status_;
    status_ = file_->write_at(offset_, batch_);
    offset_ += batch_.size();
    batch_.clear();
    return status_;
  }

 private:
  File* file_;
  std::vector<std::uint8_t> batch_;
  std::uint64_t offset_ = 0;
  status_t status_ = DB_OK;
};

bool entry_less(const IndexEntry& a, const IndexEntry& b) {
  int c = std::memcmp(a.key.data(), b.key.data(), a.key.size());
  return c != 0 ? c < 0 : a.recno < b.recno;
}

// Fills one page: `count` keys taken from level items starting at `first`,
// each with the child below it (0 for a leaf), the rightmost child in entry
// `count`, and a fresh offset table naming slot i in entry i.
void fill_page(std::uint8_t* page, const std::vector<IndexEntry>& entries, const Level& level,
               std::size_t first, std::uint32_t count, const Level* below, std::uint32_t m,
               std::uint16_t key_size) {
  const std::uint32_t item_size = key_size + 8u;
  const std::uint32_t first_slot = 2 + 2 * (m + 1);
  put_u16(page, static_cast<std::uint16_t>(count));
  for (std::uint32_t e = 0; e <= m; ++e)
    put_u16(page + 2 + 2 * e, static_cast<std::uint16_t>(first_slot + e * item_size));
  auto child_of = [&](std::size_t i) -> std::uint32_t {
    return below ? below->first_page + static_cast<std::uint32_t>(first + i) * kNtxPageSize : 0;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* slot = page + first_slot + i * item_size;
    const IndexEntry& entry = entries[level.items[first + i]];
    put_u32(slot, child_of(i));
    put_u32(slot + 4, entry.recno);
    std::memcpy(slot + 8, entry.key.data(), key_size);
  }
  // The rightmost slot carries only its child; record number and key stay zero.
  put_u32(page + first_slot + count * item_size, child_of(count));
}

}  // namespace

status_t build_index(const std::string& path, const IndexSpec& layout,
                     std::vector<IndexEntry> entries, std::uint16_t update_counter) {
  if (layout.key_size == 0 || layout.key_size > 250 ||
      layout.key_expression.size() >= kNtxKeyExpressionLength)
    return DB_ERR_ARGUMENT;
  for (const IndexEntry& entry : entries)
    if (entry.key.size() != layout.key_size || entry.recno == 0) return DB_ERR_ARGUMENT;
  std::sort(entries.begin(), entries.end(), entry_less);
  if (layout.unique) {
    auto same_key = [](const IndexEntry& a, const IndexEntry& b) { return a.key == b.key; };
    if (std::adjacent_find(entries.begin(), entries.end(), same_key) != entries.end())
      return DB_ERR_DUPLICATE;
  }

  const std::uint16_t m = Index::max_keys_for(layout.key_size);
  const std::uint16_t half = m / 2;

  // Plan the levels, leaves first, until one holds a single page: the root.
  std::vector<Level> levels(1);
  levels[0].items.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) levels[0].items[i] = static_cast<std::uint32_t>(i);
  std::uint64_t next_page = kNtxPageSize;
  for (;;) {
    Level& level = levels.back();
    level.counts = page_counts(level.items.size(), m, half);
    level.first_page = static_cast<std::uint32_t>(next_page);
    next_page += std::uint64_t{level.counts.size()} * kNtxPageSize;
    if (next_page > 0xFFFFFFFFull) return DB_ERR_TOO_LARGE;
    if (level.counts.size() == 1) break;
    Level up;
    std::size_t first = 0;
    for (std::size_t p = 0; p + 1 < level.counts.size(); ++p) {
      first += level.counts[p];
      up.items.push_back(level.items[first]);
      ++first;
    }
    levels.push_back(std::move(up));
  }

  File file;
  if (status_t st = File::create(path, &file); st != DB_OK) return st;
  PageWriter writer(&file);

  std::uint8_t* h = writer.new_page();
  put_u16(h, 6);
  put_u16(h + 2, update_counter);
  put_u32(h + 4, levels.back().first_page);
  put_u32(h + 8, 0);
  put_u16(h + 12, static_cast<std::uint16_t>(layout.key_size + 8));
  put_u16(h + 14, layout.key_size);
  put_u16(h + 18, m);
  put_u16(h + 20, half);
  std::memcpy(h + kNtxKeyExpressionOffset, layout.key_expression.data(), layout.key_expression.size());
  h[kNtxUniqueFlagOffset] = layout.unique ? 1 : 0;

  status_t st = DB_OK;
  for (std::size_t l = 0; l < levels.size() && st == DB_OK; ++l) {
    const Level& level = levels[l];
    const Level* below = l == 0 ? nullptr : &levels[l - 1];
    std::size_t first = 0;
    for (std::uint32_t count : level.counts) {
      fill_page(writer.new_page(), entries, level, first, count, below, m, layout.key_size);
      first += count + 1;
      if ((st = writer.flush(false)) != DB_OK) break;
    }
  }
  if (st == DB_OK) st = writer.flush(true);
  if (st == DB_OK) st = file.sync();
  if (st != DB_OK) {
    file.close();
    remove_file(path);
  }
  return st;
}

}  // namespace xbase
