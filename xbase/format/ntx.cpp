#include "xbase/format/ntx.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "xbase/util/bytes.h"
#include "xbase/format/ntx_build.h"
#include "xbase/format/ntx_page.h"
#include "xbase/format/ntx_signature.h"

namespace xbase {
namespace {

using ntx_page::compare;
using ntx_page::kMaxDepth;

constexpr std::size_t kCleanPageLimit = 1024;  // clean pages kept before the cache is trimmed

}  // namespace

std::uint16_t Index::max_keys_for(std::uint16_t key_size) {
  int m = 1020 / (key_size + 10) - 1;
  m -= m % 2;
  return static_cast<std::uint16_t>(std::max(m, 2));
}

status_t Index::open(const std::string& path, Access access, std::unique_ptr<Index>* out,
                     std::string* refusal) {
  File file;
  if (status_t st = File::open(path, access, &file); st != DB_OK) return st;
  return adopt(std::move(file), out, refusal);
}

status_t Index::adopt(File file, std::unique_ptr<Index>* out, std::string* refusal) {
  auto index = std::make_unique<Index>();
  index->file_ = std::move(file);
  std::uint64_t size = index->file_.size();
  if (size < 2 * kNtxPageSize || size % kNtxPageSize != 0 || size > 0xFFFFFFFFull)
    return DB_ERR_NOT_INDEX;
  if (status_t st = index->file_.read_at(0, index->header_); st != DB_OK) return st;

  const std::uint8_t* h = index->header_;
  const std::uint16_t word = get_u16(h);
  const NtxSignature signature = parse_ntx_signature(word);
  if (signature.status != DB_OK) {
    if (refusal != nullptr) *refusal = ntx_signature_refusal(word);
    return signature.status;
  }
  index->signature_flags_ = signature.kept_flags;
  index->root_ = get_u32(h + 4);
  index->free_head_ = get_u32(h + 8);
  index->item_size_ = get_u16(h + 12);
  index->key_size_ = get_u16(h + 14);
  index->max_keys_ = get_u16(h + 18);
  index->half_page_ = get_u16(h + 20);
  std::uint32_t m = index->max_keys_;
  if (index->key_size_ == 0 || index->item_size_ != index->key_size_ + 8 || m < 2 ||
      2 + (m + 1) * (2u + index->item_size_) > kNtxPageSize || index->half_page_ < 1 ||
      index->half_page_ > m / 2)
    return DB_ERR_NOT_INDEX;
  auto page_ok = [size](std::uint32_t off) {
    return off >= kNtxPageSize && off % kNtxPageSize == 0 && off < size;
  };
  if (!page_ok(index->root_) || (index->free_head_ != 0 && !page_ok(index->free_head_)))
    return DB_ERR_NOT_INDEX;
  const char* expr = reinterpret_cast<const char*>(h + kNtxKeyExpressionOffset);
  index->key_expression_.assign(expr, strnlen(expr, kNtxKeyExpressionLength));
  index->unique_ = h[kNtxUniqueFlagOffset] != 0;
  index->original_size_ = index->end_ = size;

  CachedPage* root = nullptr;
  if (status_t st = index->load(index->root_, &root); st != DB_OK)
    return st == DB_ERR_DAMAGED ? DB_ERR_NOT_INDEX : st;
  *out = std::move(index);
  return DB_OK;
}

status_t Index::create(const std::string& path, const IndexSpec& layout) {
  return build_index(path, layout, {}, 1);
}

status_t Index::validate(const std::uint8_t* bytes) const {
  const PageView page = read_view(bytes);
  int n = page.count();
  if (n > max_keys_) return DB_ERR_DAMAGED;
  std::bitset<kNtxPageSize / 8> seen;  // slots are at least 9 bytes apart
  for (int e = 0; e <= max_keys_; ++e) {
    int rel = page.slot(e) - page.first_slot();
    if (rel < 0 || rel % item_size_ != 0 || rel / item_size_ > max_keys_) return DB_ERR_DAMAGED;
    if (seen.test(static_cast<std::size_t>(rel / item_size_))) return DB_ERR_DAMAGED;
    seen.set(static_cast<std::size_t>(rel / item_size_));
  }
  bool leaf = page.is_leaf();
  for (int e = 0; e <= n; ++e) {
    std::uint32_t child = page.child(e);
    if ((child == 0) != leaf) return DB_ERR_DAMAGED;
    if (!leaf && (child % kNtxPageSize != 0 || child < kNtxPageSize || child >= end_))
      return DB_ERR_DAMAGED;
  }
  for (int e = 1; e < n; ++e)
    if (compare(page.key(e - 1), page.recno(e - 1), page.key(e), page.recno(e)) >= 0)
      return DB_ERR_DAMAGED;
  return DB_OK;
}

status_t Index::load(std::uint32_t offset, CachedPage** out) {
  // A walk asks for the same page several times in a row (next, then
  // remove, then rebalance): the last page found costs no lookup.
  if (last_loaded_ != nullptr && last_offset_ == offset) {
    *out = last_loaded_;
    return DB_OK;
  }
  if (auto it = cache_.find(offset); it != cache_.end()) {
    *out = last_loaded_ = &it->second;
    last_offset_ = offset;
    return DB_OK;
  }
  if (offset < kNtxPageSize || offset % kNtxPageSize != 0 || offset >= original_size_)
    return DB_ERR_DAMAGED;
  CachedPage page;
  if (status_t st = file_.read_at(offset, page.bytes); st != DB_OK) return st;
  ++pages_read_;
  if (status_t st = validate(page.bytes); st != DB_OK) return st;
  *out = &cache_.emplace(offset, std::move(page)).first->second;
  ++clean_pages_;
  return DB_OK;
}

void Index::trim_cache() {
  if (clean_pages_ <= kCleanPageLimit) return;
  std::erase_if(cache_, [](const auto& entry) { return !entry.second.dirty; });
  last_loaded_ = nullptr;
  clean_pages_ = 0;
}

void Index::mark_dirty(CachedPage* page) {
  if (!page->dirty && !page->is_new) {
    --clean_pages_;
    page->original = std::make_unique<std::uint8_t[]>(kNtxPageSize);
    std::memcpy(page->original.get(), page->bytes, kNtxPageSize);
  }
  page->dirty = true;
  changed_ = true;
}

status_t Index::allocate_page(std::uint32_t* offset, CachedPage** out) {
  if (free_head_ != 0) {
    CachedPage* page = nullptr;
    if (status_t st = load(free_head_, &page); st != DB_OK) return st;
    PageView free_page = view(page);
    std::uint32_t next = free_page.child(0);
    // A page on the chain holds no key; a chain that leads back to a page
    // taken from it in this run (and not freed again since) has a cycle.
    if (free_page.count() != 0 || taken_from_chain_.contains(free_head_) ||
        (next != 0 && (next % kNtxPageSize != 0 || next < kNtxPageSize || next >= end_)))
      return DB_ERR_DAMAGED;
    taken_from_chain_.insert(free_head_);
    *offset = free_head_;
    free_head_ = next;
    mark_dirty(page);
    view(page).init_empty();
    *out = page;
    return DB_OK;
  }
  if (end_ + kNtxPageSize > 0xFFFFFFFFull) return DB_ERR_TOO_LARGE;
  *offset = static_cast<std::uint32_t>(end_);
  end_ += kNtxPageSize;
  CachedPage& page = cache_[*offset];
  page.is_new = true;
  mark_dirty(&page);
  view(&page).init_empty();
  *out = &page;
  return DB_OK;
}

status_t Index::free_page(std::uint32_t offset) {
  CachedPage* page = nullptr;
  if (status_t st = load(offset, &page); st != DB_OK) return st;
  mark_dirty(page);
  PageView free_page = view(page);
  free_page.init_empty();
  free_page.set_child(0, free_head_);
  free_head_ = offset;
  taken_from_chain_.erase(offset);
  return DB_OK;
}

// Walks from the root to a leaf. At each page the step's index is the first
// entry that `at_or_above` accepts (count() if none), and the walk goes on
// into that entry's child. Checks on the way that each page's keys lie
// between the parent entries around it and that no page repeats.
template <class Pred>
status_t Index::descend(Pred at_or_above, std::vector<PathStep>* path) {
  path->clear();
  // The bounds a page's keys must lie between: entries of the pages above,
  // which stay in the cache (and in place) for the whole descent.
  struct Bound {
    std::string_view key;
    std::uint32_t recno;
  };
  std::uint32_t offset = root_;
  std::optional<Bound> lower, upper;
  while (true) {
    if (path->size() >= kMaxDepth) return DB_ERR_DAMAGED;
    for (const PathStep& step : *path)
      if (step.page == offset) return DB_ERR_DAMAGED;
    CachedPage* cached = nullptr;
    if (status_t st = load(offset, &cached); st != DB_OK) return st;
    PageView page = view(cached);
    int n = page.count();
    if (n > 0) {
      if (lower && compare(page.key(0), page.recno(0), lower->key, lower->recno) <= 0)
        return DB_ERR_DAMAGED;
      if (upper && compare(page.key(n - 1), page.recno(n - 1), upper->key, upper->recno) >= 0)
        return DB_ERR_DAMAGED;
    }
    int lo = 0, hi = n;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (at_or_above(page, mid)) hi = mid;
      else lo = mid + 1;
    }
    path->push_back({offset, static_cast<std::uint16_t>(lo)});
    if (page.is_leaf()) return DB_OK;
    if (lo > 0) lower = Bound{page.key(lo - 1), page.recno(lo - 1)};
    if (lo < n) upper = Bound{page.key(lo), page.recno(lo)};
    offset = page.child(lo);
  }
}

// The deepest step of a path whose index names an entry: the smallest entry
// the predicate accepted. -1 if there is none.
int Index::deepest_match(const std::vector<PathStep>& path) {
  for (int level = static_cast<int>(path.size()) - 1; level >= 0; --level) {
    CachedPage* cached = &cache_.at(path[level].page);
    if (path[level].index < view(cached).count()) return level;
  }
  return -1;
}

template <class Pred>
status_t Index::first_accepted(Pred at_or_above, IndexEntry* out, bool set_cursor) {
  std::vector<PathStep>& path = lookup_path_;
  if (status_t st = descend(at_or_above, &path); st != DB_OK) return st;
  int level = deepest_match(path);
  if (level < 0) return DB_END;
  PageView page = view(&cache_.at(path[level].page));
  out->key.assign(page.key(path[level].index));  // into the capacity it has
  out->recno = page.recno(path[level].index);
  if (set_cursor) {
    cursor_path_.assign(path.begin(), path.begin() + level + 1);
    path_edits_ = edits_;
  }
  return DB_OK;
}

void Index::pad(std::string_view key, std::string* out) const {
  out->assign(key.substr(0, key_size_));
  out->resize(key_size_, ' ');
}

status_t Index::seek(std::string_view prefix, IndexEntry* out) {
  trim_cache();
  if (prefix.size() > key_size_) return DB_ERR_ARGUMENT;
  IndexEntry found;
  status_t st = first_accepted(
      [prefix](const PageView& page, int e) { return page.key(e).substr(0, prefix.size()) >= prefix; },
      &found, true);
  if (st < 0) return st;
  if (st == DB_OK && std::string_view(found.key).substr(0, prefix.size()) == prefix) {
    cursor_ = found;
    cursor_set_ = cursor_is_entry_ = true;
    *out = std::move(found);
    return DB_OK;
  }
  // No match: the cursor sits just before the first key above the prefix.
  path_edits_ = ~std::uint64_t{0};
  cursor_.key = std::string(prefix);
  cursor_.key.resize(key_size_, '\0');
  cursor_.recno = 0;
  cursor_set_ = true;
  cursor_is_entry_ = false;
  return DB_NOT_FOUND;
}

// The entry after the cursor from the cursor path: the next one in the
// cursor's leaf, or, past the leaf's last, the entry of the nearest page
// above whose step names one; *st is DB_END if there is none. False when
// that entry is not on the path (the cursor's entry is in an interior page,
// the entry after it at the bottom of its right subtree): a descent finds it.
bool Index::next_on_path(IndexEntry* out, status_t* st) {
  *st = DB_END;
  int skip = cursor_is_entry_ ? 1 : 0;  // past the cursor's own entry
  for (int level = static_cast<int>(cursor_path_.size()) - 1; level >= 0; --level, skip = 0) {
    CachedPage* cached = nullptr;
    if (*st = load(cursor_path_[level].page, &cached); *st != DB_OK) return true;
    PageView page = view(cached);
    if (skip != 0 && !page.is_leaf()) return false;
    const int e = cursor_path_[level].index + skip;
    if (e < page.count()) {
      out->key.assign(page.key(e));
      out->recno = page.recno(e);
      cursor_path_.resize(level + 1);
      cursor_path_[level].index = static_cast<std::uint16_t>(e);
      return true;
    }
    *st = DB_END;
  }
  return true;
}

std::size_t Index::following_recnos(std::span<std::uint32_t> out) const {
  if (!cursor_set_ || !cursor_is_entry_ || !path_current() || cursor_path_.empty()) return 0;
  // The page of a step, if it is still in memory; only read here.
  auto cached_view = [this](const PathStep& step) -> std::optional<PageView> {
    auto it = cache_.find(step.page);
    if (it == cache_.end()) return std::nullopt;
    return read_view(it->second.bytes);
  };
  const std::optional<PageView> leaf = cached_view(cursor_path_.back());
  if (!leaf || !leaf->is_leaf()) return 0;
  std::size_t n = 0;
  for (int e = cursor_path_.back().index + 1; e < leaf->count() && n < out.size(); ++e)
    out[n++] = leaf->recno(e);
  if (n == out.size() || cursor_path_.size() < 2) return n;
  const PathStep& up = cursor_path_[cursor_path_.size() - 2];
  const std::optional<PageView> parent = cached_view(up);
  if (!parent || up.index >= parent->count()) return n;
  out[n++] = parent->recno(up.index);
  const std::optional<PageView> next_leaf = cached_view({parent->child(up.index + 1), 0});
  if (!next_leaf || !next_leaf->is_leaf()) return n;
  for (int e = 0; e < next_leaf->count() && n < out.size(); ++e) out[n++] = next_leaf->recno(e);
  return n;
}

status_t Index::next(IndexEntry* out) {
  trim_cache();
  // Both ways write the entry into the cursor only once they found it.
  status_t st = DB_OK;
  if (!cursor_set_ || !path_current() || !next_on_path(&cursor_, &st)) {
    if (!cursor_set_) {
      st = first_accepted([](const PageView&, int) { return true; }, &cursor_, true);
    } else {
      const IndexEntry& at = cursor_;
      st = first_accepted(
          [&at](const PageView& page, int e) {
            return compare(page.key(e), page.recno(e), at.key, at.recno) > 0;
          },
          &cursor_, true);
    }
  }
  if (st != DB_OK) return st;
  cursor_set_ = cursor_is_entry_ = true;
  out->key.assign(cursor_.key);
  out->recno = cursor_.recno;
  return DB_OK;
}

status_t Index::add(std::string_view key, std::uint32_t recno) {
  trim_cache();
  ++edits_;
  std::string full;
  pad(key, &full);
  std::vector<PathStep> path;
  if (unique_) {
    IndexEntry same;
    status_t st = first_accepted(
        [&full](const PageView& page, int e) { return page.key(e) >= full; }, &same);
    if (st < 0) return st;
    if (st == DB_OK && same.key == full) return DB_ERR_DUPLICATE;
  }
  int level = -1;
  if (status_t st = locate(full, recno, &path, &level); st != DB_OK) return st;
  if (level >= 0) return DB_ERR_DUPLICATE;  // the very same entry is there already
  return insert_upward(path, Item{0, recno, std::move(full)});
}

// Walks to where (key, recno) is or would go. *level is the path step that
// holds the entry itself, or -1 if there is none; the last step is then the
// leaf position where it belongs.
status_t Index::locate(const std::string& key, std::uint32_t recno, std::vector<PathStep>* path,
                       int* level) {
  status_t st = descend(
      [&key, recno](const PageView& page, int e) {
        return compare(page.key(e), page.recno(e), key, recno) >= 0;
      },
      path);
  if (st != DB_OK) return st;
  *level = deepest_match(*path);
  if (*level >= 0) {
    PageView page = view(&cache_.at((*path)[*level].page));
    int e = (*path)[*level].index;
    if (page.key(e) != key || page.recno(e) != recno) *level = -1;
  }
  return DB_OK;
}

// Inserts `item` at the last step of `path`; a full page splits around its
// median, the lower half going to a new page and the median up to the parent,
// up to a new root when the old root splits.
status_t Index::insert_upward(std::vector<PathStep>& path, Item item) {
  for (int level = static_cast<int>(path.size()) - 1; level >= 0; --level) {
    CachedPage* cached = &cache_.at(path[level].page);
    PageView page = view(cached);
    int pos = path[level].index;
    mark_dirty(cached);
    if (page.count() < max_keys_) {
      page.insert_at(pos, item);
      return DB_OK;
    }
    std::vector<Item> items;
    items.reserve(max_keys_ + 1u);
    for (int e = 0; e < page.count(); ++e) items.push_back(page.item(e));
    items.insert(items.begin() + pos, std::move(item));
    std::uint32_t rightmost = page.child(page.count());
    std::size_t left_count = items.size() / 2;

    std::uint32_t left_offset = 0;
    CachedPage* left_cached = nullptr;
    if (status_t st = allocate_page(&left_offset, &left_cached); st != DB_OK) return st;
    PageView left = view(left_cached);
    for (std::size_t i = 0; i < left_count; ++i) left.insert_at(static_cast<int>(i), items[i]);
    left.set_child(static_cast<int>(left_count), items[left_count].child);

    page.init_empty();
    for (std::size_t i = left_count + 1; i < items.size(); ++i)
      page.insert_at(page.count(), items[i]);
    page.set_child(page.count(), rightmost);

    item = Item{left_offset, items[left_count].recno, std::move(items[left_count].key)};
  }
  // The root split: a new root holds the median alone.
  std::uint32_t root_offset = 0;
  CachedPage* root = nullptr;
  if (status_t st = allocate_page(&root_offset, &root); st != DB_OK) return st;
  PageView new_root = view(root);
  new_root.insert_at(0, item);
  new_root.set_child(1, root_);
  root_ = root_offset;
  return DB_OK;
}

status_t Index::prepare_commit(FileChange* out) {
  out->file = &file_;
  out->original_size = original_size_;
  out->regions.clear();
  std::vector<std::uint32_t> dirty;
  for (const auto& [offset, page] : cache_)
    if (page.dirty) dirty.push_back(offset);
  std::sort(dirty.begin(), dirty.end());

  std::memcpy(commit_header_, header_, kNtxPageSize);
  put_u16(commit_header_ + 2, static_cast<std::uint16_t>(get_u16(header_ + 2) + 1));
  put_u32(commit_header_ + 4, root_);
  put_u32(commit_header_ + 8, free_head_);
  out->regions.push_back(Region{0, commit_header_, header_});

  // The pages go out as they are cached, with the bytes of each rightmost
  // slot that mean nothing made zero first: no copy of the change is made.
  for (std::uint32_t offset : dirty) {
    CachedPage& page = cache_.at(offset);
    view(&page).zero_rightmost_entry();
    std::span<const std::uint8_t> original;
    if (page.original) original = std::span(page.original.get(), kNtxPageSize);
    out->regions.push_back(Region{offset, page.bytes, original});
  }
  out->new_size = end_;
  return DB_OK;
}

void Index::clear_changes() {
  if (changed_) {
    put_u16(header_ + 2, static_cast<std::uint16_t>(get_u16(header_ + 2) + 1));
    put_u32(header_ + 4, root_);
    put_u32(header_ + 8, free_head_);
  }
  for (auto& [offset, page] : cache_) {
    page.dirty = false;
    page.is_new = false;
    page.original.reset();
  }
  clean_pages_ = cache_.size();
  original_size_ = end_;
  taken_from_chain_.clear();
  changed_ = false;
}

}  // namespace xbase
