// Removal from the NTX B-tree, and the rebalancing that keeps every page but
// the root at least half full (the half-page count of the header).
//
// A key leaves a leaf directly; an interior key is replaced by its
// predecessor, which then leaves its leaf. A page left below the minimum
// borrows from a sibling through the parent, or merges with one; a merge
// takes a key from the parent, which may then rebalance in turn, up to the
// root, which gives way to its only child when it is left empty.
//
// A purge walks a range and removes the entries it is handed, so the
// removal keeps the path to the removed entry's position up to date through
// every borrow and merge: the cursor path (ntx.h) then leads to the entry
// after it, and neither the removal nor the next step needs a descent.
#include <algorithm>
#include <cstring>
#include <utility>

#include "xbase/format/ntx.h"
#include "xbase/format/ntx_page.h"

namespace xbase {

using ntx_page::kMaxDepth;

status_t Index::remove(std::string_view key, std::uint32_t recno) {
  trim_cache();
  ++edits_;
  std::string& full = removed_key_;  // its capacity reused from one removal to the next
  pad(key, &full);
  std::vector<PathStep>& path = edit_path_;
  int level = -1;
  if (status_t st = locate(full, recno, &path, &level); st != DB_OK) return st;
  if (level < 0) return DB_NOT_FOUND;
  const bool at_cursor =
      cursor_set_ && cursor_is_entry_ && cursor_.recno == recno && cursor_.key == full;
  return remove_entry(path, level, at_cursor);
}

status_t Index::remove_current() {
  trim_cache();
  if (!cursor_set_ || !cursor_is_entry_) return DB_NOT_FOUND;
  if (!path_current()) {
    // An edit since the cursor was set may have moved its entry: look it up.
    return remove(cursor_.key, cursor_.recno);
  }
  ++edits_;  // the cursor path is stale until the removal has kept it up
  return remove_entry(cursor_path_, static_cast<int>(cursor_path_.size()) - 1, true);
}

// Removes the entry at step `level` of `path`, a path from the root as
// descend() leaves it (its pages may have left the cache since). With
// `at_cursor` (the entry is the cursor's) a leaf removal leaves the cursor
// path leading to the entry after it.
status_t Index::remove_entry(std::vector<PathStep>& path, int level, bool at_cursor) {
  CachedPage* cached = nullptr;
  if (status_t st = load(path[level].page, &cached); st != DB_OK) return st;
  PageView page = view(cached);
  int e = path[level].index;
  path.resize(level + 1);
  mark_dirty(cached);
  if (at_cursor) cursor_is_entry_ = false;

  if (page.is_leaf()) {
    page.remove_at(e);  // the entry after it is now at e, or above the leaf
    status_t st = level == 0 || page.count() >= half_page_ ? DB_OK : rebalance(path);
    if (st == DB_OK && at_cursor) {
      if (&path != &cursor_path_) std::swap(path, cursor_path_);
      path_edits_ = edits_;
    }
    return st;
  }
  // An interior entry is replaced by its predecessor, the last entry of the
  // rightmost leaf of its left subtree, which is then taken out of that leaf.
  std::uint32_t offset = page.child(e);
  while (true) {
    if (path.size() >= kMaxDepth) return DB_ERR_DAMAGED;
    CachedPage* below = nullptr;
    if (status_t s = load(offset, &below); s != DB_OK) return s;
    PageView down = view(below);
    if (down.count() == 0) return DB_ERR_DAMAGED;
    if (down.is_leaf()) {
      path.push_back({offset, static_cast<std::uint16_t>(down.count() - 1)});
      mark_dirty(below);
      page.set_entry(e, down.recno(down.count() - 1), down.key(down.count() - 1));
      down.remove_at(down.count() - 1);
      return rebalance(path);
    }
    path.push_back({offset, down.count()});
    offset = down.child(down.count());
  }
}

// Restores the half-page minimum from the last step of `path` upward: a page
// below it borrows keys from a sibling through the parent until the two are
// about even, or merges with a sibling at the minimum and the emptied page
// goes onto the free chain. An
// interior root left without keys gives way to its only child.
//
// The path follows the moves: each step keeps naming the same position (an
// interior step its child, the leaf step its entry, or its count when the
// position is past the last entry) in the page that now holds it.
status_t Index::rebalance(std::vector<PathStep>& path) {
  for (int level = static_cast<int>(path.size()) - 1; level > 0; --level) {
    CachedPage* cached = nullptr;
    if (status_t st = load(path[level].page, &cached); st != DB_OK) return st;
    if (view(cached).count() >= half_page_) return DB_OK;
    CachedPage* parent_cached = nullptr;
    if (status_t st = load(path[level - 1].page, &parent_cached); st != DB_OK) return st;
    int j = path[level - 1].index;
    PageView parent = view(parent_cached);

    CachedPage* left_cached = nullptr;
    CachedPage* right_cached = nullptr;
    if (j > 0)
      if (status_t st = load(parent.child(j - 1), &left_cached); st != DB_OK) return st;
    if (j < parent.count())
      if (status_t st = load(parent.child(j + 1), &right_cached); st != DB_OK) return st;
    PageView page = view(cached);
    for (CachedPage* sibling : {left_cached, right_cached})
      if (sibling && view(sibling).is_leaf() != page.is_leaf()) return DB_ERR_DAMAGED;

    mark_dirty(cached);
    mark_dirty(parent_cached);
    // A sibling above the minimum evens the pair out: keys move one by one
    // through the parent, so each page ends up with about half of them.
    const int n = page.count();
    if (left_cached && view(left_cached).count() > half_page_) {
      PageView left = view(left_cached);
      mark_dirty(left_cached);
      for (int moves = std::max(1, (left.count() - n) / 2); moves > 0; --moves) {
        int nl = left.count();
        page.insert_at(0, left.child(nl), parent.recno(j - 1), parent.key(j - 1));
        parent.set_entry(j - 1, left.recno(nl - 1), left.key(nl - 1));
        std::uint32_t new_rightmost = left.child(nl - 1);
        left.remove_at(nl - 1);
        left.set_child(nl - 1, new_rightmost);
        ++path[level].index;
      }
      return DB_OK;
    }
    if (right_cached && view(right_cached).count() > half_page_) {
      PageView right = view(right_cached);
      mark_dirty(right_cached);
      for (int moves = std::max(1, (right.count() - n) / 2); moves > 0; --moves) {
        int np = page.count();
        page.insert_at(np, page.child(np), parent.recno(j), parent.key(j));
        page.set_child(np + 1, right.child(0));
        parent.set_entry(j, right.recno(0), right.key(0));
        right.remove_at(0);
      }
      return DB_OK;
    }
    // Merge the pair around separator `sep` into its left page; free the right one.
    int sep = left_cached ? j - 1 : j;
    CachedPage* into_cached = left_cached ? left_cached : cached;
    CachedPage* from_cached = left_cached ? cached : right_cached;
    if (from_cached == nullptr) return DB_ERR_DAMAGED;  // a non-root page with no sibling
    PageView into = view(into_cached);
    PageView from = view(from_cached);
    if (into.count() + 1 + from.count() > max_keys_) return DB_ERR_DAMAGED;
    mark_dirty(into_cached);
    std::uint32_t into_offset = parent.child(sep);
    std::uint32_t from_offset = parent.child(sep + 1);
    if (left_cached) {
      // This page's positions move behind the left page's keys and the separator.
      path[level] = {into_offset, static_cast<std::uint16_t>(path[level].index + into.count() + 1)};
      path[level - 1].index = static_cast<std::uint16_t>(sep);
    }
    into.insert_at(into.count(), into.child(into.count()), parent.recno(sep), parent.key(sep));
    for (int e = 0; e < from.count(); ++e)
      into.insert_at(into.count(), from.child(e), from.recno(e), from.key(e));
    into.set_child(into.count(), from.child(from.count()));
    parent.remove_at(sep);
    parent.set_child(sep, into_offset);
    if (status_t st = free_page(from_offset); st != DB_OK) return st;
  }
  CachedPage* root = nullptr;
  if (status_t st = load(root_, &root); st != DB_OK) return st;
  PageView root_page = view(root);
  if (root_page.count() == 0 && !root_page.is_leaf()) {
    std::uint32_t old_root = root_;
    root_ = root_page.child(0);
    path.erase(path.begin());
    return free_page(old_root);
  }
  return DB_OK;
}

}  // namespace xbase
