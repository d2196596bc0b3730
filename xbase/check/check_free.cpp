// The structural check's free chain and unused pages (check_parts.h).
//
// The chain is followed from the header page through the child field of
// each free page's first item, as writers link it. The bits of the tree walk
// and of the chain itself stop it at a cycle or where it runs into the tree,
// so it ends whatever the bytes say.
#include <array>

#include "xbase/check/check_parts.h"

namespace xbase::checking {

void walk_free_chain(CheckState& state) {
  std::uint32_t offset = state.header.free_head;
  std::string referrer = "free chain: index header";
  while (offset != 0) {
    if (std::string why = state.bad_reference(offset); !why.empty()) {
      state.faults.add(referrer + " names offset " + std::to_string(offset) + ", " + why);
      return;
    }
    const std::uint32_t page = offset / kPageSize;
    if (state.free_pages.test(page)) {
      state.faults.add("free chain: cycle at " + page_name(offset));
      return;
    }
    if (state.tree_pages.test(page)) {
      state.faults.add("free chain: " + page_name(offset) + " is also in the tree");
      return;
    }
    state.free_pages.set(page);
    ++state.report->free_pages;
    std::array<std::uint8_t, kPageSize> bytes{};
    if (status_t status = state.index.read_at(offset, bytes); status != DB_OK) {
      state.faults.add("free chain: " + page_name(offset) + ": read failed: " +
                       status_text(status));
      return;
    }
    if (const std::uint16_t n = get_u16(bytes, 0); n != 0) {
      state.faults.add("free chain: " + page_name(offset) + " has count " + std::to_string(n));
    }
    const std::uint32_t item = get_u16(bytes, 2);
    if (!state.header.is_slot_start(item)) {
      state.faults.add("free chain: " + page_name(offset) + ": offset table entry 0 names slot " +
                       std::to_string(item) + ", not a slot start");
      return;
    }
    offset = get_u32(bytes, item);
    referrer = "free chain: " + page_name(page * kPageSize);
  }
}

void check_unused_pages(CheckState& state) {
  for (std::uint64_t page = 1; page < state.page_count; ++page) {
    if (!state.tree_pages.test(page) && !state.free_pages.test(page)) {
      state.faults.add(page_name(static_cast<std::uint32_t>(page * kPageSize)) +
                       " is neither in the tree nor on the free chain");
    }
  }
}

}  // namespace xbase::checking
