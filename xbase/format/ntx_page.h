// The page layout of the NTX B-tree, for the files of Index (ntx.cpp,
// ntx_remove.cpp) only: the entry order, an item as it moves between pages,
// and PageView, which reads and edits one page through its offset table.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "xbase/util/bytes.h"
#include "xbase/format/ntx.h"

namespace xbase::ntx_page {

inline constexpr std::uint32_t kMaxDepth = 64;  // no sound tree of 1024-byte pages comes close

// Orders (key, recno) pairs: key bytes unsigned, then record number.
inline int compare(std::string_view a_key, std::uint32_t a_recno, std::string_view b_key,
                   std::uint32_t b_recno) {
  int c = a_key.compare(b_key);  // char_traits<char>::compare compares as unsigned char
  if (c != 0) return c < 0 ? -1 : 1;
  if (a_recno != b_recno) return a_recno < b_recno ? -1 : 1;
  return 0;
}

}  // namespace xbase::ntx_page

namespace xbase {

// One entry with its left child, as it moves between pages.
struct Index::Item {
  std::uint32_t child = 0;
  std::uint32_t recno = 0;
  std::string key;
};

// Reads and edits one page through its offset table. Keys move by permuting
// the table; item bytes stay in their slots, as other writers do it.
class Index::PageView {
 public:
  PageView(std::uint8_t* bytes, std::uint16_t max_keys, std::uint16_t item_size,
           std::uint16_t key_size)
      : b_(bytes), m_(max_keys), item_size_(item_size), key_size_(key_size) {}

  std::uint16_t count() const { return get_u16(b_); }
  std::uint16_t slot(int e) const { return get_u16(b_ + 2 + 2 * e); }
  std::uint32_t child(int e) const { return get_u32(b_ + slot(e)); }
  std::uint32_t recno(int e) const { return get_u32(b_ + slot(e) + 4); }
  std::string_view key(int e) const {
    return {reinterpret_cast<const char*>(b_ + slot(e) + 8), key_size_};
  }
  bool is_leaf() const { return child(0) == 0; }
  Item item(int e) const { return {child(e), recno(e), std::string(key(e))}; }

  void set_child(int e, std::uint32_t child) { put_u32(b_ + slot(e), child); }
  void set_entry(int e, std::uint32_t recno, std::string_view key) {
    put_u32(b_ + slot(e) + 4, recno);
    std::memcpy(b_ + slot(e) + 8, key.data(), key_size_);
  }

  // A fresh empty page: every slot named in order, every byte zero.
  void init_empty() {
    std::memset(b_, 0, kNtxPageSize);
    for (int e = 0; e <= m_; ++e) put_u16(b_ + 2 + 2 * e, first_slot() + e * item_size_);
  }
  std::uint16_t first_slot() const { return static_cast<std::uint16_t>(2 + 2 * (m_ + 1)); }

  // Puts a key at position e with `child` as its left child. Needs count() < M.
  // The key may lie in another page: it is copied before anything else changes.
  void insert_at(int e, std::uint32_t child, std::uint32_t recno, std::string_view key) {
    int n = count();
    std::uint16_t free_slot = slot(n + 1);
    // Table entries e..n move up by one, over the free slot's.
    std::memmove(b_ + 2 + 2 * (e + 1), b_ + 2 + 2 * e, 2 * static_cast<std::size_t>(n + 1 - e));
    put_u16(b_ + 2 + 2 * e, free_slot);
    put_u32(b_ + free_slot, child);
    set_entry(e, recno, key);
    put_u16(b_, static_cast<std::uint16_t>(n + 1));
  }
  void insert_at(int e, const Item& it) { insert_at(e, it.child, it.recno, it.key); }

  // Takes out key e together with its left child; the child right of it moves to e.
  void remove_at(int e) {
    int n = count();
    std::uint16_t freed = slot(e);
    // Table entries e+1..M move down by one; the freed slot goes last.
    std::memmove(b_ + 2 + 2 * e, b_ + 2 + 2 * (e + 1), 2 * static_cast<std::size_t>(m_ - e));
    put_u16(b_ + 2 + 2 * m_, freed);
    std::memset(b_ + freed, 0, item_size_);
    put_u16(b_, static_cast<std::uint16_t>(n - 1));
  }

  // The item bytes that mean nothing in the rightmost slot, written as zeros.
  void zero_rightmost_entry() {
    std::memset(b_ + slot(count()) + 4, 0, static_cast<std::size_t>(item_size_) - 4);
  }

 private:
  std::uint8_t* b_;
  std::uint16_t m_, item_size_, key_size_;
};

inline Index::PageView Index::view(CachedPage* page) const {
  return PageView(page->bytes, max_keys_, item_size_, key_size_);
}

inline Index::PageView Index::read_view(const std::uint8_t* bytes) const {
  // PageView serves reads and writes alike; the caller only reads.
  return PageView(const_cast<std::uint8_t*>(bytes), max_keys_, item_size_, key_size_);
}

}  // namespace xbase
