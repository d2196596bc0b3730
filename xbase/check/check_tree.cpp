// The structural check's walk of the tree (check_parts.h).
//
// An in-order walk with an explicit stack of at most kMaxDepth pages, so a
// deep or cyclic tree cannot exhaust the call stack. Each page is checked
// for its own layout when it is entered; a bit per page (state.tree_pages)
// catches cycles and pages reached twice. Every entry goes to EntryCheck in
// the order met, which is key order in a sound tree.
#include <algorithm>
#include <array>
#include <vector>

#include "xbase/check/check_parts.h"

namespace xbase::checking {
namespace {

constexpr std::size_t kMaxDepth = 64;

// One page on the walk's path, with the state of its in-order visit.
struct Frame {
  std::uint32_t offset = 0;
  std::array<std::uint8_t, kPageSize> bytes{};
  std::uint32_t n = 0;
  std::uint32_t next = 0;   // entry to take next, 0..n
  bool child_done = false;  // child of entry `next` already walked
  bool leaf = true;
  std::uint32_t depth = 0;  // the root is depth 1
};

class TreeWalk {
 public:
  TreeWalk(CheckState& state, EntryCheck& entries)
      : state_(state), header_(state.header), entries_(entries) {}

  void run() {
    path_.reserve(kMaxDepth);
    enter(header_.root, "index header: root");
    while (!path_.empty()) {
      Frame& frame = path_.back();
      if (frame.next > frame.n) {
        path_.pop_back();
        continue;
      }
      const std::uint32_t item = item_at(frame, frame.next);
      if (!frame.leaf && !frame.child_done) {
        frame.child_done = true;
        const std::uint32_t child = get_u32(frame.bytes, item);
        // A zero child of a mixed page is reported already; nothing hangs there.
        if (child != 0) {
          enter(child, page_name(frame.offset) + ": child of entry " + std::to_string(frame.next));
        }
        continue;  // `frame` may be invalid now
      }
      if (frame.next < frame.n) {
        entries_.visit(std::span(frame.bytes).subspan(item + 8, header_.key_size),
                       get_u32(frame.bytes, item + 4), frame.offset, header_.slot_of(item));
      }
      ++frame.next;
      frame.child_done = false;
    }
  }

 private:
  // Byte offset of the item named by offset table entry i; valid after load_page.
  static std::uint32_t item_at(const Frame& frame, std::uint32_t i) {
    return get_u16(frame.bytes, 2 + 2 * i);
  }

  // Enters the page a reference names, if it may be entered.
  void enter(std::uint32_t offset, const std::string& referrer) {
    if (std::string why = state_.bad_reference(offset); !why.empty()) {
      state_.faults.add(referrer + " offset " + std::to_string(offset) + " " + why);
      return;
    }
    if (state_.tree_pages.test(offset / kPageSize)) {
      state_.faults.add(referrer + " names " + page_name(offset) +
                        ", already reached (a cycle or a shared page)");
      return;
    }
    if (path_.size() >= kMaxDepth) {
      state_.faults.add(referrer + " names " + page_name(offset) + " deeper than " +
                        std::to_string(kMaxDepth) + " levels");
      return;
    }
    state_.tree_pages.set(offset / kPageSize);
    ++state_.report->tree_pages;
    const auto depth = static_cast<std::uint32_t>(path_.size() + 1);
    path_.emplace_back();
    if (!load_page(offset, depth, &path_.back())) {
      path_.pop_back();
      return;
    }
    if (path_.back().leaf) note_leaf_depth(depth);
  }

  // Reads a tree page and checks its own layout. False when the page cannot
  // be walked (its count or its offset table is broken).
  bool load_page(std::uint32_t offset, std::uint32_t depth, Frame* frame) {
    frame->offset = offset;
    frame->depth = depth;
    frame->next = 0;
    frame->child_done = false;
    if (status_t status = state_.index.read_at(offset, frame->bytes); status != DB_OK) {
      state_.faults.add(page_name(offset) + ": read failed: " + status_text(status));
      return false;
    }
    frame->n = get_u16(frame->bytes, 0);
    const std::uint32_t slots = header_.max_keys + 1;
    if (frame->n > header_.max_keys) {
      state_.faults.add(page_name(offset) + ": count " + std::to_string(frame->n) +
                        " above max " + std::to_string(header_.max_keys));
      return false;
    }
    bool usable = true;
    std::vector<bool> named(slots, false);
    for (std::uint32_t i = 0; i < slots; ++i) {
      const std::uint32_t item = item_at(*frame, i);
      if (!header_.is_slot_start(item)) {
        state_.faults.add(page_name(offset) + ": offset table entry " + std::to_string(i) +
                          " names slot " + std::to_string(item) + ", not a slot start");
        if (i <= frame->n) usable = false;
        continue;
      }
      if (named[header_.slot_of(item)]) {
        state_.faults.add(page_name(offset) + ": offset table names slot " +
                          std::to_string(item) + " twice");
      }
      named[header_.slot_of(item)] = true;
    }
    if (!usable) return false;
    std::uint32_t zero_children = 0;
    for (std::uint32_t i = 0; i <= frame->n; ++i) {
      if (get_u32(frame->bytes, item_at(*frame, i)) == 0) ++zero_children;
    }
    frame->leaf = zero_children == frame->n + 1;
    if (zero_children != 0 && !frame->leaf) {
      state_.faults.add(page_name(offset) + ": mixes zero and non-zero children");
    }
    if (depth > 1 && frame->n < header_.half) {
      state_.faults.add(page_name(offset) + ": count " + std::to_string(frame->n) +
                        " below half page " + std::to_string(header_.half));
    }
    if (!frame->leaf && frame->n == 0) {
      state_.faults.add(page_name(offset) + ": interior page with no key");
    }
    return true;
  }

  void note_leaf_depth(std::uint32_t depth) {
    CheckReport& report = *state_.report;
    if (report.depth == 0) {
      report.depth = depth;
    } else if (depth != report.depth && !mixed_depths_reported_) {
      state_.faults.add("leaves at depths " + std::to_string(report.depth) + " and " +
                        std::to_string(depth));
      mixed_depths_reported_ = true;
      report.depth = std::max(report.depth, depth);
    }
  }

  CheckState& state_;
  const IndexHeader& header_;
  EntryCheck& entries_;
  std::vector<Frame> path_;
  bool mixed_depths_reported_ = false;
};

}  // namespace

void walk_tree(CheckState& state, EntryCheck& entries) { TreeWalk(state, entries).run(); }

}  // namespace xbase::checking
