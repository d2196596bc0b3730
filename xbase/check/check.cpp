// Structural check of a table and its NTX index (see check.h).
//
// The check reads both files itself through the file layer and shares no code
// with the table and B-tree modules, so a fault in those cannot hide itself;
// only the reading of the index's signature word is common to all, so that
// every program accepts and refuses the same signature flags.
// This file reads the two headers, just enough to locate records, pages and
// the fields the key expression names, and then runs the passes in order
// (check_parts.h):
//
//  1. the headers against each other and against the file sizes;
//  2. the in-order walk of the tree, each entry checked as it is met;
//  3. the free chain, stopped by the page bits of the walk;
//  4. a sequential pass over the records: live records not indexed;
//  5. pages neither in the tree nor free.
//
// Every value read from the files is bounds-checked before use: whatever the
// bytes, the check ends, reads nothing outside the files, and reports.
#include "xbase/check/check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "xbase/check/check_parts.h"
#include "xbase/format/ntx_signature.h"

namespace xbase {
namespace checking {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The fields a key expression names, or nothing if it is not a plain list of
// field names joined by '+'.
std::optional<std::vector<const Field*>> key_fields(const TableLayout& table,
                                                    std::string_view expression) {
  std::vector<const Field*> fields;
  for (;;) {
    const std::size_t plus = expression.find('+');
    const std::string name = upper(trim_blanks(expression.substr(0, plus)));
    auto found = std::find_if(table.fields.begin(), table.fields.end(),
                              [&](const Field& f) { return f.name == name; });
    if (name.empty() || found == table.fields.end()) return std::nullopt;
    fields.push_back(&*found);
    if (plus == std::string_view::npos) break;
    expression.remove_prefix(plus + 1);
  }
  return fields;
}

// Pass 1: the facts of the two headers. Returns the fields the key
// expression joins, or none (with a note) when the expression is not
// understood and keys cannot be compared with records.
std::vector<const Field*> check_headers(CheckState& state) {
  const TableLayout& table = state.table;
  const IndexHeader& header = state.header;
  state.report->records = table.count;
  if (table.readable < table.count) {
    state.faults.add_table("table: header counts " + std::to_string(table.count) +
                     " records, the file holds " + std::to_string(table.readable));
  }
  if (state.index.size() % kPageSize != 0) {
    state.faults.add("index: size " + std::to_string(state.index.size()) +
                     " is not a multiple of 1024");
  }
  if (header.half != header.max_keys / 2) {
    state.faults.add("index header: half page " + std::to_string(header.half) + " is not max " +
                     std::to_string(header.max_keys) + " / 2");
  }
  if (auto fields = key_fields(table, header.expression)) return std::move(*fields);
  state.report->notes.push_back("key expression '" + header.expression +
                                "' not understood; keys not compared with records");
  return {};
}

// Runs every pass over a table already read and an open index.
status_t check_opened(const TableLayout& table, const File& index, CheckReport* report) {
  IndexHeader header;
  if (status_t status = read_index_header(index, &header); status != DB_OK) {
    if (status == DB_ERR_UNSUPPORTED)
      report->index_refusal = ntx_signature_refusal(header.signature);
    return status;
  }
  if (std::string kept = ntx_signature_note(header.signature); !kept.empty())
    report->notes.push_back(std::move(kept));
  CheckState state(table, index, header, report);
  EntryCheck entries(state, check_headers(state));
  walk_tree(state, entries);
  walk_free_chain(state);
  entries.check_records();
  check_unused_pages(state);
  state.faults.finish();
  return DB_OK;
}

}  // namespace

status_t read_table_layout(const File& file, TableLayout* table) {
  table->file = &file;
  const std::uint64_t size = file.size();
  if (size < 32 + 32 + 1) return DB_ERR_NOT_TABLE;
  std::array<std::uint8_t, 32> head{};
  status_t status = file.read_at(0, head);
  if (status != DB_OK) return status;
  if (head[0] != 0x03 && head[0] != 0x83) return DB_ERR_NOT_TABLE;
  table->count = get_u32(head, 4);
  table->header_length = get_u16(head, 8);
  table->record_length = get_u16(head, 10);
  if (table->header_length < 32 + 32 + 1 || table->header_length > size ||
      table->record_length < 2) {
    return DB_ERR_NOT_TABLE;
  }
  std::vector<std::uint8_t> descriptors(table->header_length - 32);
  status = file.read_at(32, descriptors);
  if (status != DB_OK) return status;
  std::uint32_t offset = 1;
  std::size_t at = 0;
  for (;;) {
    if (at >= descriptors.size()) return DB_ERR_NOT_TABLE;  // no terminator
    if (descriptors[at] == 0x0D) break;
    if (at + 32 > descriptors.size()) return DB_ERR_NOT_TABLE;
    const char* name = reinterpret_cast<const char*>(&descriptors[at]);
    Field field;
    field.name = upper(std::string_view(name, strnlen(name, 11)));
    field.offset = offset;
    field.length = descriptors[at + 16];
    offset += field.length;
    table->fields.push_back(std::move(field));
    at += 32;
  }
  if (table->fields.empty() || offset > table->record_length) return DB_ERR_NOT_TABLE;
  const std::uint64_t whole = (size - table->header_length) / table->record_length;
  table->readable = static_cast<std::uint32_t>(std::min<std::uint64_t>(whole, table->count));
  return DB_OK;
}

status_t read_index_header(const File& file, IndexHeader* header) {
  if (file.size() < 2 * kPageSize) return DB_ERR_NOT_INDEX;
  std::array<std::uint8_t, kPageSize> page{};
  status_t status = file.read_at(0, page);
  if (status != DB_OK) return status;
  header->signature = get_u16(page, 0);
  if (status_t st = parse_ntx_signature(header->signature).status; st != DB_OK) return st;
  header->root = get_u32(page, 4);
  header->free_head = get_u32(page, 8);
  header->item_size = get_u16(page, 12);
  header->key_size = get_u16(page, 14);
  header->max_keys = get_u16(page, 18);
  header->half = get_u16(page, 20);
  if (header->key_size == 0 || header->item_size != header->key_size + 8 ||
      header->max_keys < 2) {
    return DB_ERR_NOT_INDEX;
  }
  const std::uint64_t slots = header->max_keys + 1;
  if (2 + 2 * slots + slots * header->item_size > kPageSize) return DB_ERR_NOT_INDEX;
  const char* text = reinterpret_cast<const char*>(&page[22]);
  header->expression.assign(text, strnlen(text, 256));
  header->unique = page[278] != 0;
  return DB_OK;
}

std::string CheckState::bad_reference(std::uint32_t offset) const {
  if (offset % kPageSize != 0) return "not on a page boundary";
  if (offset == 0) return "names the header page";
  if (offset / kPageSize >= page_count) {
    return "outside the file (size " + std::to_string(index.size()) + ")";
  }
  return {};
}

}  // namespace checking

status_t check_pair(const File& table, const File& index, CheckReport* report) {
  *report = CheckReport{};
  checking::TableLayout layout;
  if (status_t status = checking::read_table_layout(table, &layout); status != DB_OK) return status;
  return checking::check_opened(layout, index, report);
}

status_t check_pair(const std::string& table_path, const std::string& index_path,
                    CheckReport* report) {
  *report = CheckReport{};
  File table, index;
  if (status_t status = File::open(table_path, Access::read_only, &table); status != DB_OK) {
    return status;
  }
  if (status_t status = File::open(index_path, Access::read_only, &index); status != DB_OK) {
    return status;
  }
  return check_pair(table, index, report);
}

}  // namespace xbase
