// Bulk NTX build: plan the levels from the entry count, then stream the
// sorted entries into them.
//
// Level 0 lays all entries out in leaves of M keys; the entry that follows
// each leaf but the last moves up and becomes an item of level 1, which is
// laid out the same way, until a level's items fit one page: the root.
// Within a level the items alternate with the pages of the level below
// (page 0, item 0, page 1, ...), so the item numbered g of a level (counting
// the ones moved up) has page g of the level below as its left child, and a
// page's rightmost child is the page numbered like the item that follows it.
//
// Only the last page of a level can come out short; when it would hold fewer
// than half page keys it shares the keys of the last two pages evenly with
// its left neighbour. Both then hold at least half page, since the two
// together hold at least M. A level is thus known by its item count alone.
//
// Pages of a level are numbered in order and the levels follow each other in
// the file, leaves first, the root last, so every page's offset is known
// before anything is written. Each level fills one page at a time and writes
// its pages in batches, front to back within the level's stretch.
//
// BulkIndexBuilder sorts entries as fixed-width records, the key, then the
// record number big-endian, then zeros up to a multiple of 8 bytes, so that
// comparing them 8 bytes at a time as big-endian words orders them; runs
// that do not fit one chunk go to a scratch file and are merged from it.
#include "xbase/format/ntx_build.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "xbase/format/ntx_signature.h"
#include "xbase/util/bytes.h"
#include "xbase/io/fileio.h"

namespace xbase {
namespace {

constexpr std::size_t kPagesPerWrite = 64;
constexpr std::size_t kRunBuffer = 64 * 1024;

// One level of the tree: its plan, and the page being filled.
struct Level {
  std::uint64_t items = 0, pages = 0;
  std::uint32_t second_last = 0, last = 0;  // keys of the last two pages
  std::uint64_t first_page = 0;             // file offset of the level's page 0
  std::uint64_t page = 0;                   // the page being filled
  std::uint32_t keys = 0;                   // keys in it so far
  std::uint64_t seen = 0;                   // items of this level handed in so far
  std::uint64_t batch_first = 0;            // the page the batch starts with
  std::vector<std::uint8_t> batch;          // pages not yet written, the last one being filled

  std::uint32_t count_of(std::uint64_t p, std::uint32_t m) const {
    if (p + 1 == pages) return last;
    return p + 2 == pages ? second_last : m;
  }
};

// Plans a level of `items` items: one page if they fit, else full pages with
// one item moved up between neighbours and the tail evened out so that no
// page holds fewer than `half`.
Level plan_level(std::uint64_t items, std::uint32_t m, std::uint32_t half) {
  Level level;
  level.items = items;
  if (items <= m) {
    level.pages = 1;
    level.last = static_cast<std::uint32_t>(items);
    return level;
  }
  level.pages = (items + 1 + m) / (m + 1);
  level.second_last = m;
  level.last = static_cast<std::uint32_t>(items - (level.pages - 1) * (m + 1));
  if (level.last < half) {
    const std::uint32_t both = m + level.last;
    level.second_last = both - both / 2;
    level.last = both / 2;
  }
  return level;
}

// Writes a tree planned for a known number of entries as they are handed
// in, in order.
class TreeWriter {
 public:
  TreeWriter(File* file, const IndexSpec& layout) : file_(file), layout_(layout) {
    m_ = Index::max_keys_for(layout.key_size);
    half_ = m_ / 2;
    item_size_ = layout.key_size + 8u;
    first_slot_ = 2 + 2 * (m_ + 1);
  }

  // Plans the levels for `count` entries. DB_ERR_TOO_LARGE past the 32-bit
  // page offsets of the format.
  status_t plan(std::uint64_t count) {
    std::uint64_t next_page = kNtxPageSize;
    for (std::uint64_t items = count;;) {
      Level level = plan_level(items, m_, half_);
      level.first_page = next_page;
      next_page += level.pages * kNtxPageSize;
      if (next_page > 0xFFFFFFFFull) return DB_ERR_TOO_LARGE;
      levels_.push_back(std::move(level));
      if (levels_.back().pages == 1) break;
      items = levels_.back().pages - 1;
    }
    expected_ = count;
    return DB_OK;
  }

  // Hands in the next entry in order: `key` of key_size bytes.
  status_t add(const std::uint8_t* key, std::uint32_t recno) {
    if (added_ == expected_) return DB_ERR_ARGUMENT;
    ++added_;
    for (std::size_t l = 0; l < levels_.size(); ++l) {
      Level& level = levels_[l];
      if (level.keys < level.count_of(level.page, m_)) {
        std::uint8_t* page = current_page(level);
        std::uint8_t* slot = page + first_slot_ + level.keys * item_size_;
        put_u32(slot, child_of(l, level.seen));
        put_u32(slot + 4, recno);
        std::memcpy(slot + 8, key, layout_.key_size);
        ++level.keys;
        ++level.seen;
        return DB_OK;
      }
      // The page is full: this entry moves up, after the page's rightmost child.
      if (status_t st = close_page(l); st != DB_OK) return st;
      ++level.seen;
    }
    return DB_ERR_ARGUMENT;  // more entries than the plan has room for
  }

  // Closes the last page of every level and writes the header.
  status_t finish(std::uint16_t update_counter) {
    if (added_ != expected_) return DB_ERR_ARGUMENT;
    for (std::size_t l = 0; l < levels_.size(); ++l)
      if (status_t st = close_page(l, true); st != DB_OK) return st;
    std::vector<std::uint8_t> header(kNtxPageSize, 0);
    std::uint8_t* h = header.data();
    put_u16(h, ntx_signature_with(layout_.signature_flags));
    put_u16(h + 2, update_counter);
    put_u32(h + 4, static_cast<std::uint32_t>(levels_.back().first_page));
    put_u32(h + 8, 0);
    put_u16(h + 12, static_cast<std::uint16_t>(item_size_));
    put_u16(h + 14, layout_.key_size);
    put_u16(h + 18, m_);
    put_u16(h + 20, half_);
    std::memcpy(h + kNtxKeyExpressionOffset, layout_.key_expression.data(),
                layout_.key_expression.size());
    h[kNtxUniqueFlagOffset] = layout_.unique ? 1 : 0;
    return file_->write_at(0, header);
  }

 private:
  // The page being filled at `level`, started (zeroed, with a fresh offset
  // table naming slot i in entry i) if it has no key yet.
  std::uint8_t* current_page(Level& level) {
    const std::size_t at = static_cast<std::size_t>(level.page - level.batch_first) * kNtxPageSize;
    if (level.batch.size() == at) {
      level.batch.resize(at + kNtxPageSize, 0);
      std::uint8_t* page = level.batch.data() + at;
      for (std::uint32_t e = 0; e <= m_; ++e)
        put_u16(page + 2 + 2 * e, static_cast<std::uint16_t>(first_slot_ + e * item_size_));
    }
    return level.batch.data() + at;
  }

  std::uint32_t child_of(std::size_t l, std::uint64_t item) const {
    return l == 0 ? 0 : static_cast<std::uint32_t>(levels_[l - 1].first_page + item * kNtxPageSize);
  }

  // Gives the page being filled its count and rightmost child, and writes
  // the batch when it is full (or when `all`).
  status_t close_page(std::size_t l, bool all = false) {
    Level& level = levels_[l];
    std::uint8_t* page = current_page(level);
    put_u16(page, static_cast<std::uint16_t>(level.keys));
    // The rightmost slot carries only its child; record number and key stay zero.
    put_u32(page + first_slot_ + level.keys * item_size_, child_of(l, level.seen));
    ++level.page;
    level.keys = 0;
    if (!all && level.batch.size() < kPagesPerWrite * kNtxPageSize) return DB_OK;
    const std::uint64_t offset = level.first_page + level.batch_first * kNtxPageSize;
    const status_t st = file_->write_at(offset, level.batch);
    level.batch.clear();
    level.batch_first = level.page;
    return st;
  }

  File* file_;
  IndexSpec layout_;
  std::uint32_t m_ = 0, half_ = 0, item_size_ = 0, first_slot_ = 0;
  std::vector<Level> levels_;
  std::uint64_t expected_ = 0, added_ = 0;
};

bool entry_less(const IndexEntry& a, const IndexEntry& b) {
  int c = std::memcmp(a.key.data(), b.key.data(), a.key.size());
  return c != 0 ? c < 0 : a.recno < b.recno;
}

bool valid_layout(const IndexSpec& layout) {
  return layout.key_size != 0 && layout.key_size <= 250 &&
         layout.key_expression.size() < kNtxKeyExpressionLength;
}

// Reads one sorted run of the scratch file back, a buffer at a time.
class RunReader {
 public:
  RunReader(const File* file, std::uint64_t offset, std::uint64_t entries, std::size_t width)
      : file_(file), offset_(offset), left_(entries), width_(width) {}

  // The current entry, or null when the run is done; status() tells a failure.
  const std::uint8_t* current() {
    if (at_ == buffer_.size()) {
      if (left_ == 0 || status_ != DB_OK) return nullptr;
      const std::uint64_t n = std::min<std::uint64_t>(left_, kRunBuffer / width_);
      buffer_.resize(static_cast<std::size_t>(n * width_));
      status_ = file_->read_at(offset_, buffer_);
      if (status_ != DB_OK) return nullptr;
      offset_ += buffer_.size();
      left_ -= n;
      at_ = 0;
    }
    return buffer_.data() + at_;
  }
  void next() { at_ += width_; }
  status_t status() const { return status_; }

 private:
  const File* file_;
  std::uint64_t offset_, left_;
  std::size_t width_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
  status_t status_ = DB_OK;
};

// The 8 bytes at `p` as a big-endian number.
std::uint64_t word_at(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Whether entry a sorts before entry b: their bytes compared, unsigned, a
// word at a time (width is a multiple of 8).
bool entry_before(const std::uint8_t* a, const std::uint8_t* b, std::size_t width) {
  for (std::size_t at = 0; at < width; at += 8) {
    const std::uint64_t x = word_at(a + at), y = word_at(b + at);
    if (x != y) return x < y;
  }
  return false;
}

// The positions of a chunk's entries in sorted order.
std::vector<std::uint32_t> sorted_positions(const std::vector<std::uint8_t>& chunk, std::size_t width) {
  std::vector<std::uint32_t> order(chunk.size() / width);
  std::iota(order.begin(), order.end(), 0u);
  const std::uint8_t* base = chunk.data();
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return entry_before(base + std::size_t{a} * width, base + std::size_t{b} * width, width);
  });
  return order;
}

std::uint32_t recno_of(const std::uint8_t* entry, std::size_t key_size) {
  const std::uint8_t* r = entry + key_size;
  return static_cast<std::uint32_t>(r[0]) << 24 | static_cast<std::uint32_t>(r[1]) << 16 |
         static_cast<std::uint32_t>(r[2]) << 8 | r[3];
}

}  // namespace

status_t build_index(const std::string& path, const IndexSpec& layout,
                     std::vector<IndexEntry> entries, std::uint16_t update_counter,
                     const File* like) {
  if (!valid_layout(layout)) return DB_ERR_ARGUMENT;
  for (const IndexEntry& entry : entries)
    if (entry.key.size() != layout.key_size || entry.recno == 0) return DB_ERR_ARGUMENT;
  std::sort(entries.begin(), entries.end(), entry_less);
  if (layout.unique) {
    auto same_key = [](const IndexEntry& a, const IndexEntry& b) { return a.key == b.key; };
    if (std::adjacent_find(entries.begin(), entries.end(), same_key) != entries.end())
      return DB_ERR_DUPLICATE;
  }
  File file;
  if (status_t st = File::create(path, &file, like); st != DB_OK) return st;
  TreeWriter writer(&file, layout);
  status_t st = writer.plan(entries.size());
  for (std::size_t i = 0; i < entries.size() && st == DB_OK; ++i)
    st = writer.add(reinterpret_cast<const std::uint8_t*>(entries[i].key.data()), entries[i].recno);
  if (st == DB_OK) st = writer.finish(update_counter);
  if (st == DB_OK) st = file.sync();
  if (st != DB_OK) {
    file.close();
    remove_file(path);
  }
  return st;
}

BulkIndexBuilder::BulkIndexBuilder(const IndexSpec& layout, std::string scratch_path,
                                   std::size_t chunk_entries)
    : layout_(layout),
      scratch_path_(std::move(scratch_path)),
      chunk_entries_(std::max<std::size_t>(chunk_entries, 1)),
      width_((layout.key_size + 4u + 7u) / 8u * 8u) {
  if (!valid_layout(layout)) status_ = DB_ERR_ARGUMENT;
}

BulkIndexBuilder::~BulkIndexBuilder() { drop_scratch(); }

void BulkIndexBuilder::drop_scratch() {
  if (!scratch_.is_open()) return;
  scratch_.close();
  (void)remove_file(scratch_path_);
}

status_t BulkIndexBuilder::add(std::span<const std::uint8_t> key, std::uint32_t recno) {
  if (status_ != DB_OK) return status_;
  if (key.size() != layout_.key_size || recno == 0) return status_ = DB_ERR_ARGUMENT;
  if (chunk_.empty()) chunk_.reserve(std::min(chunk_entries_, std::size_t{4096}) * width_);
  chunk_.insert(chunk_.end(), key.begin(), key.end());
  for (int shift = 24; shift >= 0; shift -= 8) chunk_.push_back(static_cast<std::uint8_t>(recno >> shift));
  chunk_.resize(chunk_.size() + width_ - key.size() - 4, 0);
  if (chunk_.size() >= chunk_entries_ * width_) status_ = spill();
  return status_;
}

// Sorts the chunk and appends it to the scratch file as one more run.
status_t BulkIndexBuilder::spill() {
  if (!scratch_.is_open()) {
    if (status_t st = File::create(scratch_path_, &scratch_); st != DB_OK) return st;
  }
  const std::vector<std::uint32_t> order = sorted_positions(chunk_, width_);
  std::vector<std::uint8_t> out;
  out.reserve(std::min(chunk_.size(), kRunBuffer));
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint8_t* entry = chunk_.data() + std::size_t{order[i]} * width_;
    out.insert(out.end(), entry, entry + width_);
    if (out.size() + width_ > kRunBuffer || i + 1 == order.size()) {
      if (status_t st = scratch_.write_at(scratch_size_, out); st != DB_OK) return st;
      scratch_size_ += out.size();
      out.clear();
    }
  }
  runs_.push_back(order.size());
  chunk_.clear();
  return DB_OK;
}

status_t BulkIndexBuilder::write(File* file, std::uint16_t update_counter, std::uint64_t* entries) {
  *entries = 0;
  if (status_ != DB_OK) return status_;
  if (!runs_.empty() && !chunk_.empty()) {
    if (status_t st = spill(); st != DB_OK) return status_ = st;
  }
  const std::size_t key_size = layout_.key_size;
  // Calls visit(entry) for every entry in order, the first of each key only
  // in a unique index.
  auto merge = [&](auto visit) -> status_t {
    const std::uint8_t* previous = nullptr;
    std::vector<std::uint8_t> kept(width_);
    auto hand = [&](const std::uint8_t* entry) -> status_t {
      if (layout_.unique && previous != nullptr && std::memcmp(previous, entry, key_size) == 0)
        return DB_OK;
      std::memcpy(kept.data(), entry, width_);
      previous = kept.data();
      return visit(entry);
    };
    if (runs_.empty()) {
      for (std::uint32_t p : sorted_positions(chunk_, width_))
        if (status_t st = hand(chunk_.data() + std::size_t{p} * width_); st != DB_OK) return st;
      return DB_OK;
    }
    std::vector<RunReader> readers;
    std::uint64_t offset = 0;
    for (std::uint64_t run : runs_) {
      readers.emplace_back(&scratch_, offset, run, width_);
      offset += run * width_;
    }
    for (;;) {
      RunReader* least = nullptr;
      for (RunReader& reader : readers) {
        const std::uint8_t* entry = reader.current();
        if (reader.status() != DB_OK) return reader.status();
        if (entry != nullptr && (least == nullptr || entry_before(entry, least->current(), width_)))
          least = &reader;
      }
      if (least == nullptr) return DB_OK;
      if (status_t st = hand(least->current()); st != DB_OK) return st;
      least->next();
    }
  };

  std::uint64_t count = 0;
  if (layout_.unique) {
    if (status_t st = merge([&](const std::uint8_t*) { ++count; return DB_OK; }); st != DB_OK)
      return status_ = st;
  } else {
    count = chunk_.size() / width_;
    for (std::uint64_t run : runs_) count += run;
  }
  TreeWriter tree(file, layout_);
  status_t st = tree.plan(count);
  if (st == DB_OK)
    st = merge([&](const std::uint8_t* entry) { return tree.add(entry, recno_of(entry, key_size)); });
  if (st == DB_OK) st = tree.finish(update_counter);
  drop_scratch();
  if (st != DB_OK) return status_ = st;
  *entries = count;
  return DB_OK;
}

}  // namespace xbase
