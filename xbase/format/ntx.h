// Clipper NTX indexes: a B-tree of (key, record number) entries in 1024-byte pages.
//
// Page 0 is the header (root offset, free chain, key size, max keys M, half
// page M/2, key expression, unique flag). Every other page holds n <= M keys
// in M+1 item slots reached through an offset table: entries 0..n-1 name the
// keys in ascending order, entry n names the slot whose child field is the
// rightmost child, the rest name free slots. An item is child page offset,
// record number, key bytes. It is a true B-tree: interior keys are entries.
// The header's signature word may carry flags (ntx_signature.h): the
// extended lock changes nothing here and every write keeps it; the others
// make open() refuse the file.
// Entries are ordered by key bytes (unsigned) and then by record number, so
// (key, record number) is a strict total order and every entry is unique.
//
// Index keeps a cache of the pages it has read. Changed pages stay in the
// cache, with a copy of their original bytes, until prepare_commit() hands
// them to the commit (journal.h): a page changed many times is written once,
// and nothing reaches the file before the commit. Clean pages are dropped
// when the cache grows past a bound, so a walk over a huge index runs in
// bounded memory.
//
// Every page is validated when it is read (count within M, offset table a
// permutation of the slots, children all zero or all inside the file), and
// every descent checks that keys stay within the bounds their parent sets
// and that the path has no cycle. A violation makes the operation return
// DB_ERR_DAMAGED; no byte of the file can make it read out of bounds or loop.
//
// The cursor is the last entry handed out. Beside it the index keeps the
// path from the root to it, good until the next edit: next() steps along
// that path, and remove_current() takes the entry out without a descent and
// keeps the path to the entry after it through the rebalancing. Once another
// edit has been made, next() looks up the smallest entry above the cursor,
// so it stays right whatever removals and rebalancing did in between.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"
#include "xbase/util/status.h"

namespace xbase {

inline constexpr std::uint32_t kNtxPageSize = 1024;
// Places in the header page.
inline constexpr std::size_t kNtxKeyExpressionOffset = 22;
inline constexpr std::size_t kNtxKeyExpressionLength = 256;  // NUL-terminated within
inline constexpr std::size_t kNtxUniqueFlagOffset = 278;

struct IndexEntry {
  std::string key;  // key_size() bytes
  std::uint32_t recno = 0;
};

struct IndexSpec {
  std::string key_expression;
  std::uint16_t key_size = 0;
  bool unique = false;
  // Signature flags that change nothing of the layout (ntx_signature.h),
  // written into the new index's signature: those of the index it replaces.
  std::uint16_t signature_flags = 0;
};

class Index {
 public:
  // Opens and validates an index: an NTX signature (6 or 3) with no flag
  // but those kept (ntx_signature.h), a whole number of pages, plausible key
  // size, item size, M and half page, root and free offsets inside the file.
  // DB_ERR_NOT_INDEX, or DB_ERR_UNSUPPORTED for a signature flag that
  // changes the layout or the keys; then `refusal`, when given, receives the
  // words that name the flag.
  static status_t open(const std::string& path, Access access, std::unique_ptr<Index>* out,
                       std::string* refusal = nullptr);
  // The same, for a file the caller has opened and locked already.
  static status_t adopt(File file, std::unique_ptr<Index>* out, std::string* refusal = nullptr);
  // Writes a new empty index: the header page and one empty root leaf.
  static status_t create(const std::string& path, const IndexSpec& layout);
  // Max keys per page for a new index of this key size.
  static std::uint16_t max_keys_for(std::uint16_t key_size);

  std::uint16_t key_size() const { return key_size_; }
  std::uint16_t max_keys() const { return max_keys_; }
  std::uint16_t half_page() const { return half_page_; }
  bool unique() const { return unique_; }
  // The signature flags the file carries that change nothing of the layout;
  // every write leaves the signature word as it was.
  std::uint16_t signature_flags() const { return signature_flags_; }
  const std::string& key_expression() const { return key_expression_; }
  File& file() { return file_; }

  // First entry whose key begins with `prefix` (at most key_size() bytes).
  // DB_NOT_FOUND if none; the cursor then sits before the first key above.
  status_t seek(std::string_view prefix, IndexEntry* out);
  // The entry after the cursor; DB_END after the last one.
  status_t next(IndexEntry* out);
  // Adds an entry; a key shorter than key_size() is padded with blanks.
  // DB_ERR_DUPLICATE if the index is unique and the key is there already.
  status_t add(std::string_view key, std::uint32_t recno);
  // Removes the entry (key, recno); DB_NOT_FOUND if there is none.
  status_t remove(std::string_view key, std::uint32_t recno);
  // Removes the entry the cursor names, the last one seek() or next()
  // handed out; next() then hands out the entry that followed it.
  // DB_NOT_FOUND if the cursor names none (nothing handed out yet, a seek
  // without a match, or the entry was removed already).
  status_t remove_current();
  // The record numbers of the entries after the cursor's, in key order, as
  // far as the pages in memory show them: the rest of the cursor's leaf,
  // the entry that follows the leaf in its parent, and the leaf after that
  // if it is in memory. Up to out.size() of them go into `out`; returns how
  // many. 0 when the cursor names no entry or an edit has been made since
  // it was set. Reads nothing.
  std::size_t following_recnos(std::span<std::uint32_t> out) const;

  bool changed() const { return changed_; }
  // The changed pages (rightmost slots zeroed) and the header, with the
  // update counter raised once, as a FileChange whose regions point into
  // the index, valid until the next change or clear_changes().
  status_t prepare_commit(FileChange* out);
  // Forgets held-back changes after they were committed (or abandoned).
  void clear_changes();

  // Pages read from the file so far; a benchmark figure.
  std::uint64_t pages_read() const { return pages_read_; }

 private:
  struct CachedPage {
    std::uint8_t bytes[kNtxPageSize];
    std::unique_ptr<std::uint8_t[]> original;  // set once the page is changed
    bool dirty = false;
    bool is_new = false;  // past the original end of the file
  };
  class PageView;
  struct Item;
  struct PathStep {
    std::uint32_t page;
    std::uint16_t index;
  };

  status_t load(std::uint32_t offset, CachedPage** out);
  status_t validate(const std::uint8_t* bytes) const;
  PageView view(CachedPage* page) const;
  // A view of page bytes that are only read through it.
  PageView read_view(const std::uint8_t* bytes) const;
  void mark_dirty(CachedPage* page);
  status_t allocate_page(std::uint32_t* offset, CachedPage** out);
  status_t free_page(std::uint32_t offset);
  void trim_cache();
  // The key cut or blank-padded to key_size(), into *out.
  void pad(std::string_view key, std::string* out) const;

  template <class Pred>
  status_t descend(Pred at_or_above, std::vector<PathStep>* path);
  // The smallest entry the predicate accepts, into *out; with `set_cursor`
  // the cursor path then leads to it.
  template <class Pred>
  status_t first_accepted(Pred at_or_above, IndexEntry* out, bool set_cursor = false);
  int deepest_match(const std::vector<PathStep>& path);
  status_t locate(const std::string& key, std::uint32_t recno, std::vector<PathStep>* path,
                  int* level);
  status_t insert_upward(std::vector<PathStep>& path, Item item);
  bool path_current() const { return path_edits_ == edits_; }
  bool next_on_path(IndexEntry* out, status_t* st);
  status_t remove_entry(std::vector<PathStep>& path, int level, bool at_cursor);
  status_t rebalance(std::vector<PathStep>& path);

  File file_;
  std::uint8_t header_[kNtxPageSize] = {};
  std::uint8_t commit_header_[kNtxPageSize] = {};  // the header prepare_commit() hands out
  std::uint16_t key_size_ = 0, item_size_ = 0, max_keys_ = 0, half_page_ = 0;
  bool unique_ = false;
  std::uint16_t signature_flags_ = 0;
  std::string key_expression_;
  std::uint32_t root_ = 0, free_head_ = 0;
  std::uint64_t original_size_ = 0, end_ = 0;  // end_: file size with the pages added
  bool changed_ = false;

  std::unordered_map<std::uint32_t, CachedPage> cache_;
  std::size_t clean_pages_ = 0;  // cached pages that could be dropped
  CachedPage* last_loaded_ = nullptr;  // the page load() found last, at last_offset_
  std::uint32_t last_offset_ = 0;
  std::uint64_t pages_read_ = 0;

  std::unordered_set<std::uint32_t> taken_from_chain_;  // free pages reused in this run

  bool cursor_set_ = false;
  bool cursor_is_entry_ = false;  // cursor_ names an entry of the index
  IndexEntry cursor_;  // the last entry handed out, or the position a failed seek left

  // While no edit has been made since it was set (edits_ counts them), the
  // steps from the root to the cursor: the last step names the cursor's
  // entry. Once that entry is removed, the path is where a descent to it
  // would end: the entry after the cursor is at its deepest step that names
  // an entry (in a leaf, the index may be the count, the entry being above).
  std::vector<PathStep> cursor_path_;
  std::uint64_t path_edits_ = ~std::uint64_t{0};
  std::uint64_t edits_ = 0;

  // Buffers the walks reuse, so that a long scan allocates nothing per entry.
  std::vector<PathStep> lookup_path_, edit_path_;
  std::string removed_key_;
};

}  // namespace xbase
