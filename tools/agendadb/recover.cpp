// agendadb journal discard, where a plain rollback cannot put the files
// back: a run stopped before its commit mark, and another program wrote
// into the pair since (it appended a record and its key, marked an item the
// run had added). Byte for byte, a rollback would cut the other program's
// records off with the run's, or refuse. This one rolls the run back record
// by record:
//
//   * bytes the run changed inside the table as it was (deletion flags of
//     purged items, the header) go back where they still hold the run's new
//     bytes; where another program wrote over them since, its bytes stay;
//   * the records the run appended go, whatever was written into them since
//     (a DONE mark another program set on them is dropped with them, and
//     said so); the records appended after them stay, moved down to follow
//     the table as it was;
//   * the index is built anew from the table, as reindex builds it (a key
//     for every record not marked deleted).
//
// The new table and index are written beside the old ones and synced, the
// list the run took comes back under its name (the journal still stands),
// and then one replacement puts both files in place, its journal renamed
// over the run's: a stop anywhere leaves either the run's journal, which
// the same command settles again, or the replacement, which the next open
// finishes. It refuses a table another program cut below the records the
// run left (a pack), where records cannot be told apart by place.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agenda/agenda_records.h"
#include "tools/agendadb/commands.h"
#include "xbase/format/ntx.h"
#include "xbase/format/ntx_build.h"
#include "xbase/io/fileio.h"
#include "xbase/journal/journal.h"

namespace agendadb {
namespace {

constexpr const char* kRecoverSuffix = ".recover";

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// A field of the table, from its descriptor.
struct Field {
  std::string name;
  std::size_t offset = 0, length = 0;
};

// The fields the header `bytes` of length `header_length` describes.
std::vector<Field> fields_of(const std::vector<std::uint8_t>& bytes, std::size_t header_length) {
  std::vector<Field> fields;
  std::size_t offset = 1;  // after the deletion flag
  for (std::size_t at = 32; at + 32 <= header_length && bytes[at] != 0x0D; at += 32) {
    std::string name;
    for (std::size_t i = 0; i < 11 && bytes[at + i] != 0; ++i) name += static_cast<char>(bytes[at + i]);
    fields.push_back(Field{name, offset, bytes[at + 16]});
    offset += bytes[at + 16];
  }
  return fields;
}

std::string field_text(const std::uint8_t* record, const std::vector<Field>& fields,
                       const char* name) {
  for (const Field& f : fields) {
    if (f.name != name) continue;
    std::string text(reinterpret_cast<const char*>(record + f.offset), f.length);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  return {};
}

// How an item is named in the report.
std::string item_words(const std::uint8_t* record, const std::vector<Field>& fields) {
  std::string order = field_text(record, fields, "ORDER");
  const std::string code = order.empty() ? "-" : std::to_string(static_cast<unsigned char>(order[0]));
  return printable(field_text(record, fields, "AGENDA")) + " " +
         printable(field_text(record, fields, "ID")) + " " + code + " " +
         printable(field_text(record, fields, "CMDSTR"));
}

// Whether two names are the same but for ASCII case, as the pair's names
// are found.
bool same_name(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return upper(x) == upper(y);
         });
}

int refuse(const std::string& dir, const std::string& why) {
  std::fprintf(stderr, "agendadb: cannot discard %s: %s; nothing changed\n",
               shown_path(dir, xbase::kJournalName).c_str(), why.c_str());
  return 1;
}

}  // namespace

int discard_around_foreign_writes(const std::string& dir, std::vector<xbase::File>* held) {
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  const std::string index_name = shown_path(dir, AGENDA_INDEX_NAME);
  std::vector<xbase::ChangedFile> changes;
  xbase::JournalReport report;
  xbase::status_t st = xbase::read_pending_change(dir, held, &changes, &report);
  if (st == xbase::DB_ERR_JOURNAL) return refuse(dir, report.problem);
  if (st != xbase::DB_OK) return fail("read", shown_path(dir, xbase::kJournalName), st);

  // The journal must be the agenda pair's, and both must be held.
  xbase::File* table_file = nullptr;
  xbase::File* index_file = nullptr;
  const xbase::ChangedFile* table_change = nullptr;
  for (xbase::File& file : *held) {
    const std::string name = xbase::name_of(file.path());
    if (same_name(name, AGENDA_TABLE_NAME)) table_file = &file;
    if (same_name(name, AGENDA_INDEX_NAME)) index_file = &file;
  }
  for (const xbase::ChangedFile& change : changes) {
    if (same_name(change.name, AGENDA_TABLE_NAME)) table_change = &change;
    else if (!same_name(change.name, AGENDA_INDEX_NAME))
      return refuse(dir, "it names " + change.name + ", not a file of the agenda pair");
  }
  if (table_file == nullptr || index_file == nullptr)
    return refuse(dir, "it does not name both " + table_name + " and " + index_name);

  // The table as it is now.
  std::vector<std::uint8_t> bytes(table_file->size());
  if (st = table_file->read_at(0, bytes); st != xbase::DB_OK) return fail("read", table_name, st);
  if (bytes.size() < 32) return refuse(dir, table_name + " is shorter than a table header");
  const std::uint32_t count = u32_at(bytes, 4);
  const std::size_t header_length = u16_at(bytes, 8), record_length = u16_at(bytes, 10);
  if (record_length < 2 || header_length < 33 || header_length + std::uint64_t{count} * record_length > bytes.size())
    return refuse(dir, table_name + " is no sound table now (its header does not fit its size)");
  auto records_in = [&](std::uint64_t size) -> std::uint32_t {
    return size <= header_length ? 0 : static_cast<std::uint32_t>((size - header_length) / record_length);
  };
  const std::uint32_t before = table_change ? records_in(table_change->original_size) : count;
  const std::uint32_t left = table_change ? records_in(table_change->new_size) : count;
  if (count < left)
    return refuse(dir, table_name + " holds fewer records (" + std::to_string(count) +
                           ") than the interrupted run left (" + std::to_string(left) +
                           "): another program packed or cut it; put back " + table_name +
                           " and " + index_name + " from a backup made before the run, then "
                           "discard again");
  const std::vector<Field> fields = fields_of(bytes, header_length);
  const std::string table_path = table_file->path(), index_path = index_file->path();
  std::vector<std::string> said;

  // What the run changed inside the table as it was goes back where the
  // run's bytes are still there.
  const std::uint64_t kept_end = header_length + std::uint64_t{before} * record_length;
  if (table_change != nullptr) {
    for (const xbase::ChangedPiece& piece : table_change->pieces) {
      if (piece.offset >= kept_end || piece.original.empty()) continue;
      const std::uint64_t end = std::min<std::uint64_t>(piece.offset + piece.original.size(), kept_end);
      if (piece.holds_new && !piece.holds_original) {
        std::copy(piece.original.begin(), piece.original.begin() + static_cast<std::ptrdiff_t>(end - piece.offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(piece.offset));
      } else if (!piece.holds_new && !piece.holds_original && piece.offset >= header_length) {
        const auto recno = static_cast<std::uint32_t>((piece.offset - header_length) / record_length + 1);
        said.push_back("kept another program's change to record " + std::to_string(recno) + " (" +
                       item_words(bytes.data() + header_length + (recno - 1) * record_length, fields) + ")");
      }
    }
  }
  // The run's records go; those after them move down.
  std::vector<std::uint8_t> table(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept_end));
  for (std::uint32_t recno = before + 1; recno <= count; ++recno) {
    const std::uint8_t* record = bytes.data() + header_length + std::uint64_t{recno - 1} * record_length;
    if (recno <= left) {
      std::string line = "dropped the run's record " + std::to_string(recno) + " (" + item_words(record, fields) + ")";
      if (field_text(record, fields, "DONE") == "Y")
        line += ", marked done by another program since: the mark goes with it";
      said.push_back(line);
      continue;
    }
    table.insert(table.end(), record, record + record_length);
    said.push_back("kept record " + std::to_string(recno) + " of another program (" +
                   item_words(record, fields) + ") as record " +
                   std::to_string(before + (recno - left)));
  }
  const std::uint32_t new_count = before + (count - left);
  for (int i = 0; i < 4; ++i) table[4 + i] = static_cast<std::uint8_t>(new_count >> (8 * i));
  table.push_back(0x1A);

  // The new table and index, beside the old ones.
  xbase::File new_table, new_index;
  for (const std::string& stale : {table_path + kRecoverSuffix, index_path + kRecoverSuffix,
                                   index_path + kScratchSuffix})
    if (xbase::file_exists(stale)) (void)xbase::remove_file(stale);
  st = xbase::File::create(table_path + kRecoverSuffix, &new_table, table_file);
  if (st == xbase::DB_OK) st = new_table.write_at(0, table);
  if (st == xbase::DB_OK) st = new_table.sync();
  if (st != xbase::DB_OK) return fail("write", table_name + kRecoverSuffix, st);

  // The old index's layout where it can still be read as an index (its
  // key expression, unique flag and the signature flags kept by rebuilds),
  // else the agenda key; one whose signature stores more than a plain index
  // holds (a condition) is not replaced by a plain one.
  xbase::IndexSpec layout{AGENDA_KEY_EXPRESSION, AGENDA_KEY_SIZE, false};
  std::uint16_t counter = 0;
  {
    std::unique_ptr<xbase::Index> old;
    std::string refusal;
    st = xbase::Index::adopt(std::move(*index_file), &old, &refusal);
    if (st == xbase::DB_ERR_UNSUPPORTED)
      return refuse(dir, index_name + " has " + refusal + ", which a rebuilt index would drop");
    if (st == xbase::DB_OK) {
      if (old->key_size() == AGENDA_KEY_SIZE)
        layout = xbase::IndexSpec{old->key_expression(), old->key_size(), old->unique(),
                                  old->signature_flags()};
      *index_file = std::move(old->file());
    } else if (st = xbase::File::open(index_path, xbase::Access::read_write, index_file);
               st != xbase::DB_OK) {
      return fail("open", index_name, st);
    }
    if (std::vector<std::uint8_t> head(4);
        index_file->size() >= 4 && index_file->read_at(0, head) == xbase::DB_OK)
      counter = u16_at(head, 2);
  }
  std::vector<const Field*> parts;
  std::string_view rest = layout.key_expression;
  for (std::size_t total = 0;;) {
    const std::size_t plus = rest.find('+');
    std::string_view name = rest.substr(0, plus);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    const Field* found = nullptr;
    for (const Field& f : fields)
      if (same_name(f.name, name)) found = &f;
    if (found == nullptr)
      return refuse(dir, index_name + "'s key names no field '" + std::string(name) + "' of " + table_name);
    parts.push_back(found);
    total += found->length;
    if (plus == std::string_view::npos) {
      if (total != layout.key_size) return refuse(dir, index_name + "'s key does not fit its size");
      break;
    }
    rest.remove_prefix(plus + 1);
  }
  xbase::BulkIndexBuilder builder(layout, index_path + kScratchSuffix);
  std::string key;
  for (std::uint32_t recno = 1; recno <= new_count; ++recno) {
    const std::uint8_t* record = table.data() + header_length + std::uint64_t{recno - 1} * record_length;
    if (record[0] == '*') continue;  // a deleted record gets no key, as reindex builds it
    key.clear();
    for (const Field* part : parts) key.append(reinterpret_cast<const char*>(record + part->offset), part->length);
    if (st = builder.add(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), recno);
        st != xbase::DB_OK)
      return fail("write", index_name + kScratchSuffix, st);
  }
  std::uint64_t entries = 0;
  st = xbase::File::create(index_path + kRecoverSuffix, &new_index, index_file);
  if (st == xbase::DB_OK) st = builder.write(&new_index, static_cast<std::uint16_t>(counter + 1), &entries);
  if (st == xbase::DB_OK) st = new_index.sync();
  if (st != xbase::DB_OK) return fail("write", index_name + kRecoverSuffix, st);

  // The list back first, while the run's journal still stands; then both
  // files at once, the replacement's journal renamed over the run's.
  if (st = xbase::return_taken_list(dir); st != xbase::DB_OK)
    return fail("put back the list of", shown_path(dir, xbase::kJournalName), st);
  const xbase::Replacement replacements[] = {{table_file, &new_table}, {index_file, &new_index}};
  if (st = xbase::replace_files(replacements, nullptr, true); st != xbase::DB_OK)
    return fail("replace", table_name + " and " + index_name, st);
  for (const std::string& line : said) std::printf("agendadb: %s\n", line.c_str());
  std::printf("agendadb: journal %s discarded: the run was rolled back record by record around "
              "another program's writes, %s rebuilt (%llu entries); the list the run had taken "
              "comes back\n",
              shown_path(dir, xbase::kJournalName).c_str(), index_name.c_str(),
              static_cast<unsigned long long>(entries));
  return 0;
}

}  // namespace agendadb
