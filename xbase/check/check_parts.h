// The pieces of the structural check (check.h), for its own files only.
//
// check.cpp reads the two headers and runs the passes in order over one
// CheckState; each pass has a file of its own:
//
//   check_tree.cpp     the in-order walk of the tree: each page's layout,
//                      fill and depth, and every entry handed to EntryCheck;
//   check_entries.cpp  EntryCheck: each entry against the one before it
//                      (order, the unique flag) and against the record it
//                      names; then the record pass over the whole table;
//   check_free.cpp     the free chain, and pages neither in the tree nor free.
//
// The passes share what they found through CheckState: the pages of the
// tree (the free chain must not reach them), the pages on the chain, and the
// report with its capped fault list.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "xbase/check/check.h"
#include "xbase/io/fileio.h"

namespace xbase::checking {

inline constexpr std::uint32_t kPageSize = 1024;
inline constexpr std::size_t kMaxFaultLines = 1000;

inline std::uint16_t get_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

inline std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) |
         (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// A fixed-size set of small integers, one bit each.
class Bitmap {
 public:
  explicit Bitmap(std::uint64_t size) : bits_((size + 63) / 64, 0) {}
  bool test(std::uint64_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  void set(std::uint64_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  std::vector<std::uint64_t> bits_;
};

// Collects fault lines, keeping at most kMaxFaultLines and counting the rest.
class Faults {
 public:
  explicit Faults(CheckReport* report) : report_(report) {}
  void add(std::string line) {
    if (report_->faults.size() < kMaxFaultLines) {
      report_->faults.push_back(std::move(line));
    } else {
      ++dropped_;
    }
  }
  // A fault of the table itself, not of the index or of how the two agree.
  void add_table(std::string line) {
    ++report_->table_faults;
    add(std::move(line));
  }
  // Appends the line that tells how many faults were not listed, if any.
  void finish() {
    if (dropped_ > 0) report_->faults.push_back("... " + std::to_string(dropped_) + " more faults");
  }

 private:
  CheckReport* report_;
  std::uint64_t dropped_ = 0;
};

struct Field {
  std::string name;          // upper case
  std::uint32_t offset = 0;  // within the record, the flag byte being offset 0
  std::uint32_t length = 0;
};

// What the table's header says, as far as the check needs it.
struct TableLayout {
  const File* file = nullptr;
  std::uint32_t header_length = 0;
  std::uint32_t record_length = 0;
  std::uint32_t count = 0;     // as the header says
  std::uint32_t readable = 0;  // records the file really holds, at most count
  std::vector<Field> fields;
};

struct IndexHeader {
  std::uint32_t root = 0;
  std::uint32_t free_head = 0;
  std::uint32_t item_size = 0;
  std::uint16_t signature = 0;
  std::uint32_t key_size = 0;
  std::uint32_t max_keys = 0;
  std::uint32_t half = 0;
  bool unique = false;  // no two entries may have equal keys
  std::string expression;

  // Byte offset within a page of item slot `slot`.
  std::uint32_t slot_offset(std::uint32_t slot) const {
    return 2 + 2 * (max_keys + 1) + slot * item_size;
  }
  // Whether a byte offset within a page is where one of its slots starts.
  bool is_slot_start(std::uint32_t item) const {
    return item >= slot_offset(0) && (item - slot_offset(0)) % item_size == 0 &&
           slot_of(item) <= max_keys;
  }
  // The slot a slot start belongs to.
  std::uint32_t slot_of(std::uint32_t item) const { return (item - slot_offset(0)) / item_size; }
};

// Reads the table's header and field list. DB_ERR_NOT_TABLE when it cannot
// describe a dBASE III table.
status_t read_table_layout(const File& file, TableLayout* table);
// Reads the index's header page. DB_ERR_NOT_INDEX when its signature is no
// NTX one or its sizes cannot lay out a page, DB_ERR_UNSUPPORTED for a
// signature flag that changes the layout or the keys (ntx_signature.h).
// header->signature is set whenever the header page could be read.
status_t read_index_header(const File& file, IndexHeader* header);

// The state the passes share, and where their findings go.
struct CheckState {
  CheckState(const TableLayout& table, const File& index, const IndexHeader& header,
             CheckReport* report)
      : table(table),
        index(index),
        header(header),
        report(report),
        faults(report),
        page_count(index.size() / kPageSize),
        tree_pages(page_count),
        free_pages(page_count) {}

  // Why a page reference cannot be followed, or empty if it can.
  std::string bad_reference(std::uint32_t offset) const;

  const TableLayout& table;
  const File& index;
  const IndexHeader& header;
  CheckReport* report;
  Faults faults;
  std::uint64_t page_count;
  Bitmap tree_pages;  // by page number
  Bitmap free_pages;
};

inline std::string page_name(std::uint32_t offset) { return "page " + std::to_string(offset); }

// Checks each entry as the walk meets it, then the table's records against
// the entries met. Keys are compared with the records when `key_fields` is
// not empty (the fields the key expression joins).
class EntryCheck {
 public:
  EntryCheck(CheckState& state, std::vector<const Field*> key_fields);

  // The entry in slot `slot` of the page at `page`: after the one visited
  // before it in (key, record number) order, and no equal key in a unique
  // index; it names a record of the table, with the key the expression gives.
  void visit(std::span<const std::uint8_t> key, std::uint32_t recno, std::uint32_t page,
             std::uint32_t slot);
  // The record pass, once every entry was visited: counts deleted records,
  // reports live ones with no entry and records indexed more than once.
  void check_records();

 private:
  std::vector<std::uint8_t> key_of(std::span<const std::uint8_t> record) const;

  CheckState& state_;
  std::vector<const Field*> key_fields_;
  Bitmap indexed_;                                        // by record number
  std::map<std::uint32_t, std::uint32_t> extra_entries_;  // record -> entries past the first
  std::vector<std::uint8_t> previous_key_;
  std::uint32_t previous_recno_ = 0;
  std::vector<std::uint8_t> record_;  // the record an entry names, read anew for each
};

// Walks the tree from the root in key order, checking every page it reaches
// and handing each entry to `entries`. Marks the pages reached in
// state.tree_pages and sets the report's depth and tree page count.
void walk_tree(CheckState& state, EntryCheck& entries);
// Follows the free chain from the header; marks its pages in state.free_pages.
void walk_free_chain(CheckState& state);
// Reports every page but the header that is neither in the tree nor free.
void check_unused_pages(CheckState& state);

}  // namespace xbase::checking
