// agendadb reindex: rebuilds the index from the table, in bulk, atomically;
// and the opening both reindex and pack start from.
//
// Both files are opened read-write, which locks them exclusively, and stay
// open for the whole rebuild, so no run can change either in between. Every
// record not marked deleted gets its key, what the old index's key
// expression gives: field names joined by '+', the raw field bytes side by
// side. Deleted records get none: the run takes a purged item's key out
// when it marks its record deleted, and a rebuild must not bring the item
// back. The new index keeps the old key expression, key size, unique flag
// and the signature flags that change nothing of the layout (the extended
// lock, which other programs choose their lock byte by), with the update
// counter one above the old one. An index that is missing, or that cannot
// be read as an index (not an NTX signature, a damaged header or root), is
// built anew from the table alone with the agenda key. An index whose
// signature carries a flag that changes its layout or keys (a FOR
// condition, a partial index) is refused like a table that cannot be read:
// a plain index in its place would drop what the other program stored.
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

// Whether a failure to read the index as one means it is unreadable (to be
// built anew) rather than unreachable (an error of the system).
bool unreadable(xbase::status_t st) {
  return st == xbase::DB_ERR_NOT_INDEX || st == xbase::DB_ERR_DAMAGED ||
         st == xbase::DB_ERR_LAYOUT;
}

}  // namespace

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

bool open_for_rebuild(const std::string& dir, RebuildBase* out) {
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  const std::string index_name = shown_path(dir, AGENDA_INDEX_NAME);
  // A new pair a stopped import left half in place is put in place first.
  if (!settle_missing_pair(dir)) return false;
  // The table, and the index if there is one, locked before the journal is
  // looked at: no commit can start, and none be settled, until we are done.
  std::vector<xbase::File>& held = out->held;
  held.resize(2);
  std::string path;
  xbase::status_t st = xbase::resolve_name(xbase::join_path(dir, AGENDA_TABLE_NAME), &path);
  if (st == xbase::DB_OK) st = xbase::File::open(path, xbase::Access::read_write, &held[0]);
  if (st != xbase::DB_OK) {
    open_failed(dir, table_name, st);
    return false;
  }
  st = xbase::resolve_name(xbase::join_path(dir, AGENDA_INDEX_NAME), &out->index_path);
  if (st == xbase::DB_ERR_MISSING) {
    out->index_path = xbase::join_path(dir, AGENDA_INDEX_NAME);
  } else {
    if (st == xbase::DB_OK) st = xbase::File::open(out->index_path, xbase::Access::read_write, &held[1]);
    if (st != xbase::DB_OK) {
      fail("open", index_name, st);
      return false;
    }
  }
  if (!settle_held(dir, &held)) return false;

  if (st = xbase::Table::adopt(std::move(held[0]), &out->table); st != xbase::DB_OK) {
    fail("open", table_name, st);
    return false;
  }
  // A table of other fields is not the agenda table: its records would be
  // packed, or keyed, as agenda records.
  if (const std::string differs = xbase::layout_difference(out->table->fields(), agenda_layout());
      !differs.empty()) {
    not_agenda_table(table_name, differs);
    return false;
  }
  // The old index gives the layout when it can be read; otherwise the new
  // one gets the agenda key. Its file stays held either way.
  out->layout = xbase::IndexSpec{AGENDA_KEY_EXPRESSION, AGENDA_KEY_SIZE, false};
  out->counter = 0;
  if (!held[1].is_open()) {
    out->index_problem = "is missing";
  } else {
    std::unique_ptr<xbase::Index> index;
    std::string refusal;
    st = xbase::Index::adopt(std::move(held[1]), &index, &refusal);
    if (st == xbase::DB_ERR_UNSUPPORTED) {
      refused_index(index_name, refusal);
      return false;
    }
    if (st == xbase::DB_OK) {
      std::uint8_t counter_bytes[2];
      if (st = index->file().read_at(2, counter_bytes); st != xbase::DB_OK) {
        fail("read", index_name, st);
        return false;
      }
      out->counter = static_cast<std::uint16_t>(counter_bytes[0] | counter_bytes[1] << 8);
      out->layout = xbase::IndexSpec{index->key_expression(), index->key_size(), index->unique(),
                                     index->signature_flags()};
      out->index = std::move(index->file());
    } else if (unreadable(st)) {
      out->index_problem = std::string("cannot be read (") + xbase::status_text(st) + ", " +
                           std::to_string(st) + ")";
      st = xbase::File::open(out->index_path, xbase::Access::read_write, &out->index);
    }
    if (st != xbase::DB_OK) {
      fail("open", index_name, st);
      return false;
    }
  }
  std::string why;
  if (!key_fields(out->layout.key_expression, out->table->fields(), out->layout.key_size,
                  &out->parts, &why)) {
    std::fprintf(stderr, "agendadb: cannot rebuild %s: %s\n", index_name.c_str(), why.c_str());
    return false;
  }
  return true;
}

void key_of(const RebuildBase& base, std::span<const std::uint8_t> record, std::string* key) {
  key->clear();
  for (const xbase::FieldInfo* part : base.parts)
    key->append(reinterpret_cast<const char*>(record.data() + part->offset), part->length);
}

int run_reindex(const std::string& dir) {
  const std::string table_name = shown_path(dir, AGENDA_TABLE_NAME);
  const std::string index_name = shown_path(dir, AGENDA_INDEX_NAME);
  RebuildBase base;
  if (!open_for_rebuild(dir, &base)) return 1;
  if (!base.index_problem.empty())
    std::printf("agendadb: %s %s: building it from %s\n", index_name.c_str(),
                base.index_problem.c_str(), table_name.c_str());

  // A file left by a rebuild that was stopped is stale: the lock on the
  // table shows no rebuild is running now.
  const std::string new_path = base.index_path + kRebuildSuffix;
  const std::string scratch_path = base.index_path + kScratchSuffix;
  for (const std::string& stale : {new_path, scratch_path}) {
    if (!xbase::file_exists(stale)) continue;
    if (xbase::status_t st = xbase::remove_file(stale); st != xbase::DB_OK)
      return fail("remove", shown_path(dir, xbase::name_of(stale)), st);
  }

  xbase::Table& table = *base.table;
  xbase::BulkIndexBuilder builder(base.layout, scratch_path);
  std::vector<std::uint8_t> record(table.record_length());
  std::string key;
  xbase::status_t st = xbase::DB_OK;
  std::uint32_t deleted = 0;
  for (std::uint32_t recno = 1; recno <= table.record_count(); ++recno) {
    if (st = table.read_record(recno, record); st != xbase::DB_OK)
      return fail(("read record " + std::to_string(recno) + " of").c_str(), table_name, st);
    if (xbase::record_is_deleted(record)) {
      ++deleted;
      continue;
    }
    key_of(base, record, &key);
    if (st = builder.add(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                         recno);
        st != xbase::DB_OK)
      return fail("write", shown_path(dir, xbase::name_of(scratch_path)), st);
  }

  // The new index gets the old one's permissions, or the table's.
  xbase::File built;
  st = xbase::File::create(new_path, &built, base.index.is_open() ? &base.index : &table.file());
  std::uint64_t count = 0;
  if (st == xbase::DB_OK) st = builder.write(&built, static_cast<std::uint16_t>(base.counter + 1), &count);
  if (st == xbase::DB_OK) st = built.sync();
  built.close();
  if (st != xbase::DB_OK) {
    (void)xbase::remove_file(new_path);
    return fail("write", shown_path(dir, xbase::name_of(new_path)), st);
  }
  // An open file cannot be replaced on Windows, so the old index is closed
  // first; the table stays locked, and a run locks the table before the index.
  base.index.close();
  if (st = xbase::rename_file(new_path, base.index_path); st != xbase::DB_OK) {
    xbase::remove_file(new_path);
    return fail("replace", index_name, st);
  }
  history_note("", "", 0, 0, "index rebuilt");
  if (st = xbase::sync_directory(xbase::directory_of(base.index_path)); st != xbase::DB_OK)
    return fail("sync the directory of", index_name, st);
  std::printf("agendadb: rebuilt %s from %s: %llu entries", index_name.c_str(),
              table_name.c_str(), static_cast<unsigned long long>(count));
  if (deleted > 0)
    std::printf(" (%u record%s marked deleted left out)", deleted, deleted == 1 ? "" : "s");
  std::printf("\n");
  return 0;
}

}  // namespace agendadb
