// agendadb reindex: rebuilds the index from the table, in bulk, atomically.
//
// Both files are opened read-write, which locks them exclusively, and stay
// open for the whole rebuild, so no run can change either in between. The
// key of every record, deleted ones included (other xBase programs index
// them too), is what the old index's key expression gives: field names
// joined by '+', the raw field bytes side by side. The new index keeps the
// old key expression, key size and unique flag, with the update counter one
// above the old one.
//
// The new index is built in a file of its own beside the old one and synced;
// renaming it over the old one is the moment of change, and syncing the
// directory makes that stick. A failure or a crash before the rename leaves
// the old index as it was. The old index is closed just before the rename
// (Windows replaces no open file); the table's lock, held to the end, still
// keeps every run out.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "agenda/agenda_records.h"
#include "tools/agendadb/commands.h"
#include "xbase/format/dbf.h"
#include "xbase/io/fileio.h"
#include "xbase/format/ntx.h"
#include "xbase/format/ntx_build.h"

namespace agendadb {
namespace {

// Suffix of the file the new index is built in before it replaces the old one.
constexpr const char* kRebuildSuffix = ".rebuild";

bool same_name(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return upper(x) == upper(y);
         });
}

// The fields the key expression names, in order; false (with the reason in
// *why) if it names something that is not a field, or gives keys of another size.
bool key_fields(const std::string& expression, const std::vector<xbase::FieldInfo>& fields,
                std::uint16_t key_size, std::vector<const xbase::FieldInfo*>* out,
                std::string* why) {
  std::size_t total = 0;
  std::string_view rest = expression;
  for (;;) {
    std::size_t plus = rest.find('+');
    std::string_view name = rest.substr(0, plus);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const xbase::FieldInfo& f) { return same_name(f.name, name); });
    if (it == fields.end()) {
      *why = "key expression '" + expression + "' names no field '" + std::string(name) + "'";
      return false;
    }
    out->push_back(&*it);
    total += it->length;
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (total != key_size) {
    *why = "key expression '" + expression + "' gives " + std::to_string(total) +
           "-byte keys, the index holds " + std::to_string(key_size);
    return false;
  }
  return true;
}

}  // namespace

int run_reindex(const std::string& dir) {
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  const std::string index_name = shown_path(dir, AGENDA_INDEX_NAME);
  // Both files locked before the journal is looked at, and kept so through
  // the rebuild: no commit can start, and none be settled, in between.
  std::vector<xbase::File> held;
  if (!hold_pair(dir, &held, false)) return 1;
  const std::string index_path = held[1].path();
  std::unique_ptr<xbase::Table> table;
  std::unique_ptr<xbase::Index> index;
  xbase::status_t st = xbase::Table::adopt(std::move(held[0]), &table);
  if (st != xbase::DB_OK) return fail("open", table_name, st);
  st = xbase::Index::adopt(std::move(held[1]), &index);
  if (st != xbase::DB_OK) return fail("open", index_name, st);

  std::uint8_t counter_bytes[2];
  if (st = index->file().read_at(2, counter_bytes); st != xbase::DB_OK)
    return fail("read", index_name, st);
  const auto counter = static_cast<std::uint16_t>(counter_bytes[0] | counter_bytes[1] << 8);
  const xbase::IndexSpec layout{index->key_expression(), index->key_size(), index->unique()};

  std::vector<const xbase::FieldInfo*> parts;
  std::string why;
  if (!key_fields(layout.key_expression, table->fields(), layout.key_size, &parts, &why)) {
    std::fprintf(stderr, "agendadb: cannot rebuild %s: %s\n", index_name.c_str(), why.c_str());
    return 1;
  }

  std::vector<xbase::IndexEntry> entries;
  entries.reserve(table->record_count());
  std::vector<std::uint8_t> record(table->record_length());
  for (std::uint32_t recno = 1; recno <= table->record_count(); ++recno) {
    if (st = table->read_record(recno, record); st != xbase::DB_OK)
      return fail(("read record " + std::to_string(recno) + " of").c_str(), table_name, st);
    xbase::IndexEntry entry{std::string(), recno};
    for (const xbase::FieldInfo* part : parts)
      entry.key.append(reinterpret_cast<const char*>(record.data() + part->offset), part->length);
    entries.push_back(std::move(entry));
  }
  if (layout.unique) {
    // A unique index holds the first record of each key only.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.key < b.key; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const auto& a, const auto& b) { return a.key == b.key; }),
                  entries.end());
  }
  const std::size_t count = entries.size();

  // A file left by a rebuild that was stopped is stale: the lock on the
  // index shows no rebuild is running now.
  const std::string new_path = index_path + kRebuildSuffix;
  if (xbase::file_exists(new_path)) {
    if (st = xbase::remove_file(new_path); st != xbase::DB_OK)
      return fail("remove", shown_path(dir, xbase::name_of(new_path)), st);
  }
  st = xbase::build_index(new_path, layout, std::move(entries), static_cast<std::uint16_t>(counter + 1));
  if (st != xbase::DB_OK) return fail("write", shown_path(dir, xbase::name_of(new_path)), st);
  // An open file cannot be replaced on Windows, so the old index is closed
  // first; the table stays locked, and a run locks the table before the index.
  index.reset();
  if (st = xbase::rename_file(new_path, index_path); st != xbase::DB_OK) {
    xbase::remove_file(new_path);
    return fail("replace", index_name, st);
  }
  if (st = xbase::sync_directory(xbase::directory_of(index_path)); st != xbase::DB_OK)
    return fail("sync the directory of", index_name, st);
  std::printf("agendadb: rebuilt %s from %s: %zu entries\n", index_name.c_str(),
              table_name.c_str(), count);
  return 0;
}

}  // namespace agendadb
